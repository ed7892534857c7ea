#pragma once
// The Dropbox account manager: made once with the application key, then the process-wide
// shared manager. It knows the linked account (one at a time: linking another replaces it),
// opens the link window, and tells its observers about every account that becomes linked
// or unlinked.
//
// Threads. Everything here is for the main thread. Observers are always called on the main
// thread: at once for links and for unlink() on the main thread, queued when the account
// became unlinked on the sync thread (see DropboxAccount).
//
// Linking. linkFromWindow() opens DropboxLinkDialog, which opens the authorisation page in
// the browser and takes the code that the page shows, or, when "DropboxRedirectURL" names a
// loopback address, receives the code there itself (checking `state`). The tokens are then
// fetched with the PKCE verifier; the refresh token goes to the keyring and the account id
// to the setting "DropboxAccountID". Where no keyring answers, the link lasts for this run
// only, and the user is told once. Without a valid application key (15 lowercase letters and
// digits) linking only shows a message saying so.

#include "DropboxAuthorization.h"
#include "DropboxConfig.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class DropboxAccount;
#include "DropboxLinkDialog.h"
class QWidget;
class SecretStore;

class DropboxAccountManager : public std::enable_shared_from_this<DropboxAccountManager> {
public:
    using AccountObserver = std::function<void(std::shared_ptr<DropboxAccount> account)>;
    using LinkCompletion = std::function<void(std::shared_ptr<DropboxAccount> account)>;
    using UrlOpener = std::function<bool(const QUrl& url)>;
    using MessagePresenter = std::function<void(QWidget* window, const QString& message)>;

    // `appKey` replaces the config's key. Without a store, the desktop keyring is used.
    // The account linked in an earlier run (setting "DropboxAccountID") is linked at once;
    // its refresh token is read from the keyring when it is first needed.
    static std::shared_ptr<DropboxAccountManager> create(const QString& appKey,
                                                         const DropboxConfig& config = DropboxConfig::fromSettings(),
                                                         std::shared_ptr<SecretStore> store = nullptr);

    static std::shared_ptr<DropboxAccountManager> sharedManager();
    static void setSharedManager(std::shared_ptr<DropboxAccountManager> manager);

    std::shared_ptr<DropboxAccount> linkedAccount() const;
    QList<std::shared_ptr<DropboxAccount>> linkedAccounts() const;

    void addObserver(const void* owner, AccountObserver observer);
    void removeObserver(const void* owner);

    // Shows the link window (parented to `window`, which may be null). The completion gets
    // the linked account, or null when linking failed, was cancelled or is not possible.
    void linkFromWindow(QWidget* window, LinkCompletion completion);
    // The open link window, if any.
    DropboxLinkDialog* linkDialog() const { return m_dialog.data(); }

    // Links the account of a successful token answer (the link window calls this).
    std::shared_ptr<DropboxAccount> finishLink(const DropboxTokens& tokens);

    QString applicationKey() const { return m_config.appKey; }
    bool hasValidApplicationKey() const { return m_config.hasValidAppKey(); }
    const DropboxConfig& config() const { return m_config; }
    std::shared_ptr<SecretStore> secretStore() const { return m_store; }

    // How the browser is opened (QDesktopServices by default) and how a message reaches the
    // user (a non-modal message box by default); tests replace them.
    void setUrlOpener(UrlOpener opener) { m_urlOpener = std::move(opener); }
    void setMessagePresenter(MessagePresenter presenter) { m_presenter = std::move(presenter); }

    // Internal, for DropboxAccount.
    void accountBecameUnlinked(const std::shared_ptr<DropboxAccount>& account, bool queuedNotice);
    void tellUserOnce(const QString& message);

    static QString noApplicationKeyMessage();
    static QString keyringWriteMessage();
    static QString keyringReadMessage();

    struct PrivateTag {};
    DropboxAccountManager(PrivateTag, const DropboxConfig& config, std::shared_ptr<SecretStore> store);

private:
    void notifyObservers(const std::shared_ptr<DropboxAccount>& account);
    void present(QWidget* window, const QString& message);

    DropboxConfig m_config;
    std::shared_ptr<SecretStore> m_store;
    mutable std::mutex m_mutex; // guards m_accounts and m_observers
    QList<std::shared_ptr<DropboxAccount>> m_accounts;
    struct Observer {
        const void* owner;
        AccountObserver fn;
    };
    QList<Observer> m_observers;
    QPointer<DropboxLinkDialog> m_dialog;
    UrlOpener m_urlOpener;
    MessagePresenter m_presenter;
    std::atomic<bool> m_toldUser {false};
};
