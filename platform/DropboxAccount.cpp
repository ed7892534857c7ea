/*
 * Holds one linked account's tokens and hands out a usable access token, refreshing it when
 * needed. accessToken() tries the cached token, then the refresh token from memory or the keyring,
 * then asks Dropbox. Unlinking clears the tokens, removes the stored secret, optionally revokes
 * access in the background and tells the manager. m_refreshMutex serialises refreshes and is taken
 * before m_mutex, which guards the fields briefly and is not held during keyring or network calls.
 * A generation number, raised by unlinking, lets a slow refresh discover that its result is
 * outdated.
 */
#include "DropboxAccount.h"

#include "DropboxAccountManager.h"
#include "DropboxAuthorization.h"
#include "SecretStore.h"
#include "TKLog.h"

#include <QRunnable>
#include <QThreadPool>

namespace {

// When a token given now for `seconds` expires; bounded, so the clock arithmetic cannot
// overflow.
std::chrono::steady_clock::time_point expiryAfter(qint64 seconds)
{
    // A negative lifetime becomes 0, so such a token counts as expired at once.
    return std::chrono::steady_clock::now()
        + std::chrono::seconds(qBound<qint64>(0, seconds, DropboxAccount::kMaxTokenLifetimeSeconds));
}

// A token with 4 minutes left is replaced, one with 6 is still handed out, so callers get one that
// will not lapse right after.
constexpr auto kRefreshMargin = std::chrono::minutes(5);

QThreadPool* backgroundPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool; // never destroyed, like every singleton here
        // A single thread runs the revocations one after another; it ends after two idle seconds.
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(2000);
        return p;
    }();
    return pool;
}

void wipe(QByteArray& secret)
{
    // Overwrites the bytes before releasing them. fill() detaches a shared QByteArray first, so
    // another copy of the same value keeps its content.
    secret.fill('\0');
    secret.clear();
}

} // namespace

DropboxAccount::DropboxAccount(PrivateTag, std::weak_ptr<DropboxAccountManager> manager,
                               const DropboxConfig& config, std::shared_ptr<SecretStore> store,
                               const QString& accountId)
    : m_manager(std::move(manager))
    , m_config(config)
    , m_store(std::move(store))
    , m_accountId(accountId)
{
}

DropboxAccount::~DropboxAccount()
{
    wipe(m_refreshToken);
    wipe(m_accessToken);
}

QString DropboxAccount::secretKey(const QString& accountId)
{
    return QStringLiteral("dropbox-refresh-token/") + accountId;
}

bool DropboxAccount::isLinked() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linked;
}

void DropboxAccount::setTokens(const QByteArray& refreshToken, const QByteArray& accessToken, qint64 expiresIn)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refreshToken = refreshToken;
    m_accessToken = accessToken;
    m_expiry = expiryAfter(expiresIn);
}

DropboxAccount::TokenStatus DropboxAccount::accessToken(QByteArray* token, bool forceRefresh, int* retryAfterSeconds)
{
    // Callers arriving during a refresh wait here and then usually find the new token cached,
    // unless they force a refresh. *token is written only when the result is Ok.
    std::lock_guard<std::mutex> refreshLock(m_refreshMutex);
    QByteArray refreshToken;
    quint64 generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_linked)
            return TokenStatus::Unlinked;
        if (!forceRefresh && !m_accessToken.isEmpty()
            && m_expiry - std::chrono::steady_clock::now() > kRefreshMargin) {
            *token = m_accessToken;
            return TokenStatus::Ok;
        }
        refreshToken = m_refreshToken;
        // Remembered so that an unlink during the unlocked calls below can be recognised.
        generation = m_generation;
    }
    if (!m_config.hasValidAppKey())
        return TokenStatus::Unavailable;

    if (refreshToken.isEmpty()) {
        if (!m_store)
            return TokenStatus::Unavailable;
        const SecretStore::Status status = m_store->read(secretKey(m_accountId), &refreshToken, m_config.keyringTimeoutMs);
        // An empty secret counts as missing. Both mean the sign-in is gone for good, unlike the
        // other failures below, which leave the account linked for a later try.
        if (status == SecretStore::Status::NotFound || (status == SecretStore::Status::Ok && refreshToken.isEmpty())) {
            TKLog::log("DROPBOX::The keyring holds no sign-in for the linked account; it is unlinked");
            becomeUnlinked(false, true);
            return TokenStatus::Unlinked;
        }
        if (status != SecretStore::Status::Ok) {
            if (auto manager = m_manager.lock())
                manager->tellUserOnce(DropboxAccountManager::keyringReadMessage());
            return TokenStatus::Unavailable;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The account may have been unlinked during the keyring read; storing the token now would
        // bring a cleared secret back into memory.
        if (!m_linked || generation != m_generation) {
            wipe(refreshToken);
            return TokenStatus::Unlinked;
        }
        m_refreshToken = refreshToken;
    }

    DropboxTokens tokens = DropboxAuthorization::refresh(m_config, m_http, refreshToken);
    wipe(refreshToken);
    switch (tokens.outcome) {
    case DropboxTokens::Outcome::InvalidGrant: {
        bool same = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The refusal unlinks the account only if it is still the link this refresh began
            // with. The lock is released before becomeUnlinked(), which takes the same
            // non-recursive mutex.
            same = m_linked && generation == m_generation;
        }
        if (same) {
            TKLog::log("DROPBOX::Dropbox no longer accepts the sign-in (invalid_grant); the account is unlinked");
            becomeUnlinked(false, true);
        }
        return TokenStatus::Unlinked;
    }
    case DropboxTokens::Outcome::Throttled:
        // Throttling says nothing about the sign-in, so the link stays and the caller learns how
        // long to wait.
        if (retryAfterSeconds)
            *retryAfterSeconds = tokens.retryAfterSeconds;
        return TokenStatus::Throttled;
    case DropboxTokens::Outcome::Failed:
        TKLog::log("DROPBOX::Unable to refresh the access token");
        return TokenStatus::Unavailable;
    case DropboxTokens::Outcome::Ok:
        break;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The same test after the network call: a token obtained for an ended link is dropped, not
    // cached.
    if (!m_linked || generation != m_generation) {
        wipe(tokens.accessToken);
        return TokenStatus::Unlinked;
    }
    wipe(m_accessToken);
    m_accessToken = tokens.accessToken;
    m_expiry = expiryAfter(tokens.expiresIn);
    *token = m_accessToken;
    wipe(tokens.accessToken);
    return TokenStatus::Ok;
}

void DropboxAccount::unlink()
{
    becomeUnlinked(true, false);
}

void DropboxAccount::becomeUnlinked(bool revoke, bool queuedNotice)
{
    QByteArray access, refresh;
    bool accessFresh = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first caller proceeds and later ones return, so the manager is told once per account
        // object.
        if (!m_linked)
            return;
        m_linked = false;
        ++m_generation;
        // Copies are taken before the members are wiped, because the revocation below still needs
        // a token.
        access = m_accessToken;
        refresh = m_refreshToken;
        accessFresh = !access.isEmpty() && m_expiry > std::chrono::steady_clock::now();
        wipe(m_accessToken);
        wipe(m_refreshToken);
    }
    if (m_store)
        m_store->remove(secretKey(m_accountId), {});
    // Revoking needs a live access token or a refresh token to obtain one; with neither, the
    // removal stays local.
    if (revoke && (accessFresh || !refresh.isEmpty()) && m_config.hasValidAppKey()) {
        // The task works on copies, since it may outlive this account.
        const DropboxConfig config = m_config;
        QByteArray a = accessFresh ? access : QByteArray();
        QByteArray r = refresh;
        backgroundPool()->start([config, a, r]() mutable {
            DropboxHttp http;
            // The access token had expired, so a new one is fetched just to be revoked; if that
            // fails, nothing is sent.
            if (a.isEmpty()) {
                DropboxTokens t = DropboxAuthorization::refresh(config, http, r);
                a = t.accessToken;
                wipe(t.accessToken);
            }
            if (!a.isEmpty())
                DropboxAuthorization::revoke(config, http, a);
            wipe(a);
            wipe(r);
        });
    }
    wipe(access);
    wipe(refresh);
    // A manager already gone gets no notice. shared_from_this() requires a living shared_ptr
    // owner, so this function cannot be called from the destructor.
    if (auto manager = m_manager.lock())
        manager->accountBecameUnlinked(shared_from_this(), queuedNotice);
}
