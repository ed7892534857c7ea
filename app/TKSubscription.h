#pragma once
// The one-time offer of the maker's newsletter: decides whether to offer the form, opens it
// and sends the subscription to the newsletter server.
//
// The request is a GET of <scheme>://<host>/subscription/subscribe.php with the query keys
// st, email, name and app in this order. st is the newsletter token, a build setting
// (MURMELO_NEWSLETTER_TOKEN, 9 lowercase letters and digits); every other value is
// percent-encoded in UTF-8 except the unreserved characters, so that no text of the user's
// can add a query key or change one. Scheme and host are settings ("NewsletterScheme",
// http or https, https by default; "NewsletterHost", a host with an optional port, by
// default the "WebSiteHost" setting or www.tarnwick.com). Without a valid token or address
// nothing is offered and nothing is sent. The user counts as subscribed only once the
// server answered with a 2xx status. Neither the address nor the token is ever logged.
//
// Settings (each write synchronised): "WAS" the offer was shown, "SS" the user subscribed.
// Main thread only; the request runs asynchronously.

#include "SubscriptionWindowController.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QSettings;

class TKSubscription : public QObject, public SubscriptionWindowDelegate {
    Q_OBJECT
public:
    struct Config {
        // An INI file for the settings; empty means the application's settings.
        QString settingsFile;
        // The newsletter token; empty means the build setting.
        QString token;
        // The reachability question, with an alert when asked for; by default
        // Reachability::checkReachabilityWithMessage.
        std::function<bool(bool show)> checkReachability;
        // A whole request may take this long.
        int timeoutMs = 30000;
    };

    static constexpr int kLaunchMarketingMs = 300;

    // The offer of the process, made on first use, never destroyed.
    static TKSubscription& instance();
    // The application's offer once its popover has first been made (once per process): with
    // the check, not as a sheet.
    static void launchMarketing();
    explicit TKSubscription(Config config, QObject* parent = nullptr);
    ~TKSubscription() override;

    // Offers the form; true when it was shown. With `check` the form is offered only once and
    // skipped silently when offline; `sheet` opens it over the main window and returns at once,
    // otherwise the form runs modally and this returns once it has closed.
    bool askWithCheck(bool check, bool sheet);
    // True while the offer has not been shown.
    bool needToOfferSubscription() const;
    // The server accepted a subscription.
    bool alreadySubscribed() const;

    // SubscriptionWindowDelegate
    // Sends the request (nothing without a valid token and address) and closes the form.
    void subscribeName(const QString& name, const QString& email) override;
    void cancelSubscription() override;
    bool validateEmail(const QString& text) override;

    // The request for the texts; an invalid URL when the token or the address is not usable.
    QUrl subscriptionURL(const QString& name, const QString& email) const;
    // 9 characters, each a lowercase ASCII letter or a digit.
    static bool isValidToken(const QString& token);

    // The form of the current offer; null before the first.
    SubscriptionWindowController* windowController() const { return m_windowController; }

signals:
    // A request has ended; `subscribed` when the server accepted it.
    void requestFinished(bool subscribed);

private:
    void sync();

    Config m_config;
    std::unique_ptr<QSettings> m_settings;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<SubscriptionWindowController> m_windowController;
};
