/*
 * Leads the user through linking a Dropbox account and hands the resulting tokens to a handler.
 * start() settles the redirect address, listening on a loopback port if one is configured, and
 * opens the browser. The code then arrives by paste or through that port, and both ways meet in
 * submitCode(), which exchanges it on a pool thread and returns to onExchanged() on the main
 * thread. finish() reports the outcome once, whether the dialog succeeds, is cancelled or is
 * destroyed.
 */
#include "DropboxLinkDialog.h"

#include "TKLog.h"
#include "TKMainThread.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QUrlQuery>
#include <QVBoxLayout>

DropboxLinkDialog::DropboxLinkDialog(QWidget* parent, std::shared_ptr<DropboxAuthorization> authorization,
                                     UrlOpener opener)
    : QDialog(parent)
    , m_authorization(std::move(authorization))
    , m_opener(std::move(opener))
{
    setObjectName(QStringLiteral("dropboxLinkDialog"));
    setWindowTitle(QStringLiteral("Link to Dropbox"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Murmelo opened Dropbox in your browser. Allow Murmelo access "
                                            "there, then paste the code that Dropbox shows here."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    m_code = new QLineEdit(this);
    m_code->setObjectName(QStringLiteral("codeField"));
    m_code->setPlaceholderText(QStringLiteral("Code from Dropbox"));
    layout->addWidget(m_code);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setWordWrap(true);
    // The status may show the web address when no browser could be opened, so its text has to be
    // selectable for copying.
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_status);
    auto* buttons = new QHBoxLayout;
    auto* open = new QPushButton(QStringLiteral("Open Dropbox Again"), this);
    open->setObjectName(QStringLiteral("openBrowserButton"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    m_link = new QPushButton(QStringLiteral("Link"), this);
    m_link->setObjectName(QStringLiteral("linkButton"));
    m_link->setDefault(true);
    buttons->addWidget(open);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(m_link);
    layout->addLayout(buttons);

    connect(open, &QPushButton::clicked, this, &DropboxLinkDialog::openBrowser);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // A pasted code often brings spaces or a line break along, which trimmed() removes.
    connect(m_link, &QPushButton::clicked, this, [this] { submitCode(m_code->text().trimmed().toUtf8()); });
}

// Covers a dialog destroyed without being closed; after an earlier outcome this does nothing.
DropboxLinkDialog::~DropboxLinkDialog()
{
    finish(nullptr);
}

// The redirect address is settled before the browser opens, because listening may change its port.
// Whenever listening is not possible, the address is emptied and the user pastes the code.
void DropboxLinkDialog::start()
{
    const QString redirect = m_authorization->redirectUrl();
    if (!redirect.isEmpty()) {
        QUrl url(redirect);
        const QString host = url.host();
        if (url.scheme() == QLatin1String("http") && (host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost"))) {
            m_server = new QTcpServer(this);
            if (m_server->listen(QHostAddress::LocalHost, quint16(qMax(0, url.port(0))))) {
                url.setPort(m_server->serverPort()); // the chosen one, when the setting gave 0
                // A browser requests "/" for an address without a path, so the stored path must
                // say the same to match later.
                m_redirectPath = url.path().isEmpty() ? QStringLiteral("/") : url.path();
                m_authorization->setRedirectUrl(url.toString());
                connect(m_server, &QTcpServer::newConnection, this, &DropboxLinkDialog::onLoopbackConnection);
            } else {
                TKLog::log("DROPBOX::Unable to listen on the redirect address; the code is pasted instead");
                m_authorization->setRedirectUrl(QString());
            }
        } else {
            TKLog::log("DROPBOX::The redirect address is not a loopback http address; the code is pasted instead");
            m_authorization->setRedirectUrl(QString());
        }
    }
    openBrowser();
}

void DropboxLinkDialog::openBrowser()
{
    const QUrl url = m_authorization->authorizeUrl();
    // Only scheme, host and port are checked, so the path and the query are removed first.
    if (!DropboxConfig::isAcceptableBaseUrl(url.toString(QUrl::RemovePath | QUrl::RemoveQuery))) {
        m_status->setText(QStringLiteral("The Dropbox web address in Murmelo's settings is not an https address."));
        return;
    }
    // Without an opener, or when it fails, the user can still copy the address from the status
    // text.
    if (!m_opener || !m_opener(url))
        m_status->setText(QStringLiteral("Open this address in your browser: ") + url.toString(QUrl::FullyEncoded));
}

void DropboxLinkDialog::onLoopbackConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            // A request may arrive in pieces, so what came so far is kept in a property of the
            // socket until the blank line after the headers is there. Beyond 16384 bytes the
            // connection is dropped.
            QByteArray request = socket->property("request").toByteArray() + socket->readAll();
            if (request.size() > 16384) {
                socket->abort();
                return;
            }
            socket->setProperty("request", request);
            const int end = request.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The request line "GET /cb?state=s&code=c HTTP/1.1" splits into three parts, of which
            // the second is the target.
            const QList<QByteArray> parts = request.left(request.indexOf("\r\n")).split(' ');
            bool accepted = false;
            QString answer = QStringLiteral("This page does not belong to a link in progress.");
            if (parts.size() >= 2 && parts[0] == "GET") {
                const QUrl target(QString::fromLatin1(parts[1]));
                const QUrlQuery query(target);
                const QByteArray state = query.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded).toUtf8();
                // The state ties the answer to this link attempt. Other requests of a browser,
                // such as one for an icon, fail here and get the default answer. An empty state
                // never matches.
                if (target.path() == m_redirectPath && !state.isEmpty() && state == m_authorization->state()) {
                    // After a refusal on Dropbox the dialog stays open, so the user can open the
                    // browser again.
                    if (query.hasQueryItem(QStringLiteral("error"))) {
                        answer = QStringLiteral("Linking was cancelled on Dropbox. You can close this page.");
                        m_status->setText(QStringLiteral("Linking was cancelled on Dropbox."));
                    } else {
                        const QByteArray code = query.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded).toUtf8();
                        if (!code.isEmpty() && !m_busy) {
                            accepted = true;
                            answer = QStringLiteral("Murmelo received the answer of Dropbox. You can close this page.");
                            // Returns at once, since the exchange runs on another thread; the page
                            // therefore says only that the answer was received.
                            submitCode(code);
                        }
                    }
                }
            }
            // Content-Length counts bytes, so the text is turned into UTF-8 before its size is
            // taken.
            const QByteArray body = "<!DOCTYPE html><html><body><p>" + answer.toHtmlEscaped().toUtf8() + "</p></body></html>";
            socket->write(QByteArray(accepted ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n")
                          + "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Closes only after the written answer has been sent, whereas abort() would discard
            // it.
            socket->disconnectFromHost();
        });
    }
}

// Takes the code from either source. m_busy allows one exchange at a time, and nothing starts
// after the outcome was reported.
void DropboxLinkDialog::submitCode(const QByteArray& code)
{
    if (m_busy || m_finished)
        return;
    if (code.isEmpty()) {
        m_status->setText(QStringLiteral("Paste the code that Dropbox shows."));
        return;
    }
    m_busy = true;
    m_link->setEnabled(false);
    m_status->setText(QStringLiteral("Linking…"));
    // The dialog may be gone before the exchange ends. The worker therefore shares ownership of
    // the authorization and only carries the guard along, which is tested in the posted function
    // and not on the pool thread.
    QPointer<DropboxLinkDialog> guard(this);
    std::shared_ptr<DropboxAuthorization> authorization = m_authorization;
    QThreadPool::globalInstance()->start([guard, authorization, code] {
        DropboxTokens tokens = authorization->exchangeCode(code);
        TKMainThread::post([guard, tokens] {
            if (guard)
                guard->onExchanged(tokens);
        }, TKMainThread::MainThreadPolicy::Queue);
    });
}

void DropboxLinkDialog::onExchanged(const DropboxTokens& tokens)
{
    m_busy = false;
    // An answer without a refresh token counts as a failure, even if it is otherwise ok.
    if (tokens.ok() && !tokens.refreshToken.isEmpty()) {
        // The handler gets the tokens before the dialog closes; the finish(nullptr) of the
        // destructor then finds the outcome already reported.
        finish(&tokens);
        accept();
        return;
    }
    TKLog::log("DROPBOX::Dropbox did not accept the code");
    m_link->setEnabled(true);
    m_status->setText(QStringLiteral("Dropbox did not accept the code. Open Dropbox again and paste the new code."));
}

// The first outcome wins: tokens that arrive after a cancel do not reach the handler. A null
// pointer means that no link was made; otherwise the tokens are lent for the duration of the call.
void DropboxLinkDialog::finish(const DropboxTokens* tokens)
{
    if (m_finished)
        return;
    // Set before the handler runs, so a handler that closes the dialog does not get a second call.
    m_finished = true;
    if (m_server)
        m_server->close();
    FinishedHandler handler = std::move(m_handler);
    m_handler = nullptr;
    if (handler)
        handler(tokens);
}

// Cancel and Escape come through here, so the handler hears of them before the dialog closes. For
// an accepted dialog, onExchanged() has already reported the tokens.
void DropboxLinkDialog::done(int result)
{
    if (result != QDialog::Accepted)
        finish(nullptr);
    QDialog::done(result);
}
