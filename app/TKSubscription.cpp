/*
 * Offers a newsletter form, sends the subscription as a GET request and remembers the outcome in
 * the settings. askWithCheck decides whether a form may appear and shows it with this object as
 * its delegate. subscribeName then builds the address with subscriptionURL, starts the request and
 * closes the form without waiting for the reply. Two stored flags are kept apart: one says that a
 * form was shown, the other that the server accepted a subscription.
 */
#include "TKSubscription.h"

#include "Reachability.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>

#ifndef MURMELO_NEWSLETTER_TOKEN
#define MURMELO_NEWSLETTER_TOKEN ""
#endif

namespace {
const QString kWasAskedSubscription = QStringLiteral("WAS");
const QString kSubscribed = QStringLiteral("SS");
constexpr int kTokenLength = 9;

// A query value: UTF-8, every byte outside the unreserved characters escaped.
QString queryValue(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}
} // namespace

TKSubscription& TKSubscription::instance()
{
    // Never deleted, so its destructor cannot run after the application object is gone.
    static TKSubscription* subscription = new TKSubscription(Config{});
    return *subscription;
}

void TKSubscription::launchMarketing()
{
    static bool launched = false;
    if (launched)
        return;
    // Set before the call, because the form runs its own event loop in which launchMarketing could
    // be called again.
    launched = true;
    instance().askWithCheck(true, false);
}

TKSubscription::TKSubscription(Config config, QObject* parent)
    : QObject(parent),
      m_config(std::move(config))
{
    // A token from the config wins over the one built in.
    if (m_config.token.isEmpty())
        m_config.token = QString::fromUtf8(MURMELO_NEWSLETTER_TOKEN);
    if (!m_config.checkReachability)
        m_config.checkReachability = &Reachability::checkReachabilityWithMessage;
    m_settings = m_config.settingsFile.isEmpty()
        ? std::make_unique<QSettings>(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"))
        : std::make_unique<QSettings>(m_config.settingsFile, QSettings::IniFormat);
    m_network = new QNetworkAccessManager(this);
}

TKSubscription::~TKSubscription()
{
    // A form opened without a parent has no other owner.
    delete m_windowController;
}

void TKSubscription::sync()
{
    m_settings->sync();
}

bool TKSubscription::needToOfferSubscription() const
{
    // A missing key reads as false, so a fresh installation gets the offer.
    return !m_settings->value(kWasAskedSubscription).toBool();
}

bool TKSubscription::alreadySubscribed() const
{
    return m_settings->value(kSubscribed).toBool();
}

bool TKSubscription::isValidToken(const QString& token)
{
    if (token.size() != kTokenLength)
        return false;
    // The token goes into the query unescaped, so only lowercase ASCII letters and digits pass:
    // "abc123xyz" does, "ABC123xyz" does not.
    for (QChar c : token) {
        const char16_t u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

QUrl TKSubscription::subscriptionURL(const QString& name, const QString& email) const
{
    if (!isValidToken(m_config.token))
        return {};
    const QString scheme = m_settings->value(QStringLiteral("NewsletterScheme"), QStringLiteral("https")).toString();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return {};
    QString host = m_settings->value(QStringLiteral("NewsletterHost")).toString();
    // NewsletterHost comes first, then WebSiteHost, then the default. The default stands in only
    // for a missing key; a WebSiteHost stored as empty leaves no host and is refused below.
    if (host.isEmpty())
        host = m_settings->value(QStringLiteral("WebSiteHost"), QStringLiteral("www.tarnwick.com")).toString();
    QUrl url;
    url.setScheme(scheme);
    url.setAuthority(host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return {};
    url.setPath(QStringLiteral("/subscription/subscribe.php"));
    url.setQuery(QStringLiteral("st=") + m_config.token + QStringLiteral("&email=") + queryValue(email)
                     + QStringLiteral("&name=") + queryValue(name) + QStringLiteral("&app=")
                     + queryValue(QStringLiteral("OS X - %1").arg(appName())),
                 QUrl::StrictMode);
    return url.isValid() ? url : QUrl();
}

bool TKSubscription::askWithCheck(bool check, bool sheet)
{
    TKLog::log("VIEW::Newsletter offer (check %d, sheet %d)", int(check), int(sheet));
    if (check && !needToOfferSubscription())
        return false;
    // One form at a time.
    if (m_windowController && m_windowController->isVisible())
        return false;
    // A form whose subscription could not be sent is not offered.
    if (!subscriptionURL({}, QStringLiteral("a@b.cd")).isValid()) {
        TKLog::log("VIEW::Newsletter not configured: no offer");
        return false;
    }
    if (!m_config.checkReachability(!check))
        return false;

    // An earlier form is deleted here and not in cancelSubscription, which may be running inside a
    // call from that very form.
    delete m_windowController;
    m_windowController = new SubscriptionWindowController(alreadySubscribed(), sheet ? appMainWindow() : nullptr);
    m_windowController->setDelegate(this);
    if (sheet) {
        m_windowController->setWindowModality(m_windowController->parentWidget() ? Qt::WindowModal
                                                                                  : Qt::ApplicationModal);
        m_windowController->open();
    } else {
        // Returns only when the form has closed, whereas open() above returns at once.
        m_windowController->exec();
    }
    // The early returns skip this, so an offer that never appeared is made again next time.
    m_settings->setValue(kWasAskedSubscription, true);
    sync();
    return true;
}

bool TKSubscription::validateEmail(const QString& text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,6}")));
    return pattern.match(text).hasMatch();
}

void TKSubscription::subscribeName(const QString& name, const QString& email)
{
    const QUrl url = subscriptionURL(name, email);
    // The form closes in this case too, but requestFinished is emitted only for a request that was
    // sent.
    if (!url.isValid()) {
        TKLog::log("VIEW::Newsletter request not sent: no valid address or token");
    } else {
        QNetworkRequest request(url);
        request.setTransferTimeout(m_config.timeoutMs);
        QNetworkReply* reply = m_network->get(request);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Without an HTTP answer, for instance after the timeout, the status is 0 and the
            // request counts as not accepted.
            const bool accepted = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
            // The error text would carry the address: only the codes are logged.
            TKLog::log("VIEW::Newsletter request ended: status %d, error %d", status, int(reply->error()));
            if (accepted) {
                m_settings->setValue(kSubscribed, true);
                sync();
            }
            // Emitted after the flag is stored, so a receiver asking alreadySubscribed() gets the
            // new state.
            emit requestFinished(accepted);
        });
    }
    cancelSubscription();
}

void TKSubscription::cancelSubscription()
{
    if (m_windowController)
        m_windowController->done(QDialog::Rejected);
}
