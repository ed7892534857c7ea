#pragma once
// The window that links a Dropbox account (opened by DropboxAccountManager::linkFromWindow).
//
// When it starts it opens Dropbox's authorisation page in the browser. Without a redirect
// address the page shows a code, which the user pastes into the window; with a loopback
// redirect address ("DropboxRedirectURL", http://127.0.0.1:PORT/PATH) the window listens on
// 127.0.0.1 itself, takes the code from the redirected request and checks that its `state`
// is the one it sent. The code is then exchanged for tokens on a worker thread, so the
// window stays responsive; the tokens go only to the finished handler. Nothing secret is
// shown or logged. Child object names: "codeField", "linkButton", "openBrowserButton",
// "cancelButton", "statusLabel".

#include "DropboxAuthorization.h"

#include <QDialog>
#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTcpServer;

class DropboxLinkDialog : public QDialog {
    Q_OBJECT
public:
    using FinishedHandler = std::function<void(const DropboxTokens* tokens)>; // null: no link
    using UrlOpener = std::function<bool(const QUrl& url)>;

    DropboxLinkDialog(QWidget* parent, std::shared_ptr<DropboxAuthorization> authorization, UrlOpener opener);
    ~DropboxLinkDialog() override;

    void setFinishedHandler(FinishedHandler handler) { m_handler = std::move(handler); }
    // Starts the loopback receiver (when configured) and opens the authorisation page.
    void start();
    // The address the loopback receiver listens on; empty without one.
    QString redirectUrl() const { return m_authorization->redirectUrl(); }
    // Exchanges a code as if the user had pasted it.
    void submitCode(const QByteArray& code);

protected:
    void done(int result) override;

private:
    void openBrowser();
    void onLoopbackConnection();
    void onExchanged(const DropboxTokens& tokens);
    void finish(const DropboxTokens* tokens);

    std::shared_ptr<DropboxAuthorization> m_authorization;
    UrlOpener m_opener;
    FinishedHandler m_handler;
    QLabel* m_status = nullptr;
    QLineEdit* m_code = nullptr;
    QPushButton* m_link = nullptr;
    QTcpServer* m_server = nullptr;
    QString m_redirectPath;
    bool m_busy = false;
    bool m_finished = false;
};
