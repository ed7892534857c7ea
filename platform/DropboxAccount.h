#pragma once
// A Dropbox account linked to Murmelo, made by DropboxAccountManager.
//
// Tokens. The refresh token is kept in the desktop keyring (SecretStore), never in settings
// or files; the access token lives in memory only and is refreshed when less than 5 minutes
// of it remain. None of them is ever logged, shown or put in a URL. After a restart the
// refresh token is read from the keyring on first use, on the calling (sync) thread.
//
// Threads. isLinked() and userId() may be called on any thread and never wait for the
// network. unlink() is meant for the main thread: it reports the account as not linked to
// the manager's observers before it returns (on the main thread; from another thread the
// notice is queued to the main thread), removes the refresh token from the keyring and
// revokes the tokens in the background. accessToken() is for the thread that makes the
// calls (the sync thread); it may block on the token endpoint and the keyring, within
// their deadlines. When the token endpoint answers invalid_grant (the user removed the
// application's access), or the keyring no longer holds the refresh token, the account
// becomes unlinked on its own: its file systems shut down at once, and the observers are
// told on the main thread, queued, after the call that found it.

#include "DropboxConfig.h"
#include "DropboxHttp.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>

class DropboxAccountManager;
class SecretStore;

class DropboxAccount : public std::enable_shared_from_this<DropboxAccount> {
public:
    enum class TokenStatus { Ok, Unavailable, Unlinked, Throttled };

    QString userId() const { return m_accountId; }
    bool isLinked() const;
    void unlink();

    // A current access token; with forceRefresh a new one even when the old one seems good
    // (after a 401). Throttled gives the token endpoint's Retry-After in seconds.
    TokenStatus accessToken(QByteArray* token, bool forceRefresh, int* retryAfterSeconds);

    const DropboxConfig& config() const { return m_config; }
    // The keyring key under which the refresh token of an account is kept.
    static QString secretKey(const QString& accountId);

    // Internal: made by the manager only.
    struct PrivateTag {};
    DropboxAccount(PrivateTag, std::weak_ptr<DropboxAccountManager> manager, const DropboxConfig& config,
                   std::shared_ptr<SecretStore> store, const QString& accountId);
    ~DropboxAccount();
    // The longest an access token is taken to live, whatever the server said.
    static constexpr qint64 kMaxTokenLifetimeSeconds = 24 * 3600;

    void setTokens(const QByteArray& refreshToken, const QByteArray& accessToken, qint64 expiresIn);

private:
    void becomeUnlinked(bool revoke, bool queuedNotice);

    std::weak_ptr<DropboxAccountManager> m_manager;
    DropboxConfig m_config;
    std::shared_ptr<SecretStore> m_store;
    QString m_accountId;

    mutable std::mutex m_mutex; // guards the fields below; never held across a request
    bool m_linked = true;
    quint64 m_generation = 0;
    QByteArray m_refreshToken;
    QByteArray m_accessToken;
    std::chrono::steady_clock::time_point m_expiry;

    std::mutex m_refreshMutex; // one refresh at a time; guards m_http
    DropboxHttp m_http;
};
