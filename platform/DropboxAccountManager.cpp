/*
 * Keeps the list of Dropbox accounts, restores the stored one at start and carries a link attempt
 * from the dialog to a saved sign-in. The dialog's handler passes good tokens to finishLink(),
 * which unlinks the old accounts, adds the new one, starts the keyring write and tells the
 * observers. The way back starts in an account and goes through accountBecameUnlinked(), which
 * drops it from m_accounts and the settings before the observers hear of it. Callbacks hold the
 * manager weakly, so a late answer does not keep it alive.
 */
#include "DropboxAccountManager.h"

#include "DropboxAccount.h"
#include "DropboxLinkDialog.h"
#include "SecretStore.h"
#include "TKLog.h"
#include "TKMainThread.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QSettings>
#include <QThread>

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<DropboxAccountManager> g_shared;

const char* kAccountKey = "DropboxAccountID";

} // namespace

DropboxAccountManager::DropboxAccountManager(PrivateTag, const DropboxConfig& config, std::shared_ptr<SecretStore> store)
    : m_config(config)
    , m_store(std::move(store))
{
    m_urlOpener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

std::shared_ptr<DropboxAccountManager> DropboxAccountManager::create(const QString& appKey, const DropboxConfig& config,
                                                                     std::shared_ptr<SecretStore> store)
{
    DropboxConfig c = config;
    c.appKey = appKey;
    if (!store)
        store = std::make_shared<KeychainSecretStore>();
    // Has to be owned by a shared_ptr, because linking and the notices call shared_from_this().
    auto manager = std::make_shared<DropboxAccountManager>(PrivateTag {}, c, store);
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    const QString accountId = settings.value(QLatin1String(kAccountKey)).toString();
    if (!accountId.isEmpty()) {
        // Restored from its id alone: no tokens are set and no observer is told, so code that
        // needs this account at start asks linkedAccount(). The account holds the manager as a
        // weak_ptr, which avoids an ownership cycle with m_accounts.
        auto account = std::make_shared<DropboxAccount>(DropboxAccount::PrivateTag {}, manager, c, store, accountId);
        manager->m_accounts.append(account);
    }
    return manager;
}

std::shared_ptr<DropboxAccountManager> DropboxAccountManager::sharedManager()
{
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    return g_shared;
}

void DropboxAccountManager::setSharedManager(std::shared_ptr<DropboxAccountManager> manager)
{
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    g_shared = std::move(manager);
}

std::shared_ptr<DropboxAccount> DropboxAccountManager::linkedAccount() const
{
    // isLinked() runs with m_mutex held, so an account must not call the manager while it holds
    // the mutex guarding its own m_linked; the opposite lock order could deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& account : m_accounts)
        if (account->isLinked())
            return account;
    return nullptr;
}

QList<std::shared_ptr<DropboxAccount>> DropboxAccountManager::linkedAccounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<std::shared_ptr<DropboxAccount>> list;
    for (const auto& account : m_accounts)
        if (account->isLinked())
            list.append(account);
    return list;
}

void DropboxAccountManager::addObserver(const void* owner, AccountObserver observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.append({owner, std::move(observer)});
}

void DropboxAccountManager::removeObserver(const void* owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observers.removeIf([owner](const Observer& o) { return o.owner == owner; });
}

void DropboxAccountManager::notifyObservers(const std::shared_ptr<DropboxAccount>& account)
{
    QList<Observer> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Observers run on a copy, outside the lock: std::mutex is not recursive, so one that
        // calls addObserver(), removeObserver() or linkedAccount() would otherwise block on
        // itself.
        observers = m_observers;
    }
    for (const Observer& o : observers)
        if (o.fn)
            o.fn(account);
}

void DropboxAccountManager::accountBecameUnlinked(const std::shared_ptr<DropboxAccount>& account, bool queuedNotice)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accounts.removeAll(account);
    }
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    // The setting is removed only while it still names this account, so unlinking one account does
    // not make the next start forget another.
    if (settings.value(QLatin1String(kAccountKey)).toString() == account->userId()) {
        settings.remove(QLatin1String(kAccountKey));
        settings.sync();
    }
    TKLog::log("DROPBOX::Account unlinked");
    std::weak_ptr<DropboxAccountManager> weakSelf = shared_from_this();
    // The strong account pointer keeps the account alive until a queued notice has run, even when
    // m_accounts held the last other reference.
    TKMainThread::post([weakSelf, account] {
        if (auto self = weakSelf.lock())
            self->notifyObservers(account);
    }, queuedNotice ? TKMainThread::MainThreadPolicy::Queue : TKMainThread::MainThreadPolicy::RunNow);
}

QString DropboxAccountManager::noApplicationKeyMessage()
{
    return QStringLiteral("Murmelo cannot link to Dropbox: no valid Dropbox application key is set. "
                          "The key is 15 lowercase letters and digits; set it as \"DropboxAppKey\" in "
                          "Murmelo's settings, or build Murmelo with MURMELO_DROPBOX_APP_KEY.");
}

QString DropboxAccountManager::keyringWriteMessage()
{
    return QStringLiteral("The desktop keyring did not answer, so Murmelo cannot remember the link to "
                          "Dropbox. Dropbox stays linked until Murmelo quits; link it again after the "
                          "next start.");
}

QString DropboxAccountManager::keyringReadMessage()
{
    return QStringLiteral("The desktop keyring did not answer, so Murmelo cannot read its link to "
                          "Dropbox. Synchronisation with Dropbox waits until the keyring is available.");
}

void DropboxAccountManager::present(QWidget* window, const QString& message)
{
    if (m_presenter) {
        m_presenter(window, message);
        return;
    }
    // Widgets need a QApplication; under a plain QCoreApplication the cast gives null and the
    // message goes to the log instead.
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Murmelo"), message,
                                    QMessageBox::Ok, window);
        box->setObjectName(QStringLiteral("dropboxMessage"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
        return;
    }
    TKLog::log("DROPBOX::%@", message);
}

void DropboxAccountManager::tellUserOnce(const QString& message)
{
    // exchange() sets the flag and returns its old value in one step, so of two threads arriving
    // together just one goes on. The flag is shared by all texts: after one message, a different
    // one is dropped too.
    if (m_toldUser.exchange(true))
        return;
    std::weak_ptr<DropboxAccountManager> weakSelf = shared_from_this();
    auto show = [weakSelf, message] {
        if (auto self = weakSelf.lock())
            self->present(nullptr, message);
    };
    TKMainThread::post(show, TKMainThread::MainThreadPolicy::RunNow);
}

void DropboxAccountManager::linkFromWindow(QWidget* window, LinkCompletion completion)
{
    if (!hasValidApplicationKey()) {
        present(window, noApplicationKeyMessage());
        if (completion)
            completion(nullptr);
        return;
    }
    // m_dialog is a QPointer and turns null when the closed dialog is deleted, which makes a new
    // attempt possible. While it is set, a second caller gets null at once and the first attempt
    // goes on with its own completion.
    if (m_dialog) {
        m_dialog->raise();
        m_dialog->activateWindow();
        if (completion)
            completion(nullptr);
        return;
    }
    auto authorization = std::make_shared<DropboxAuthorization>(m_config);
    auto* dialog = new DropboxLinkDialog(window, authorization, m_urlOpener);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    std::weak_ptr<DropboxAccountManager> weakSelf = shared_from_this();
    // Installed before start(), so that no result can arrive without a handler. The completion is
    // called even when the manager is gone or the tokens are null or failed; it then gets a null
    // account.
    dialog->setFinishedHandler([weakSelf, completion](const DropboxTokens* tokens) {
        std::shared_ptr<DropboxAccount> account;
        if (auto self = weakSelf.lock(); self && tokens && tokens->ok())
            account = self->finishLink(*tokens);
        if (completion)
            completion(account);
    });
    m_dialog = dialog;
    dialog->show();
    dialog->start();
}

std::shared_ptr<DropboxAccount> DropboxAccountManager::finishLink(const DropboxTokens& tokens)
{
    // ok() vouches only for the access token. Without a refresh token the link could not be
    // renewed, and without an account id there would be no keyring key or setting to store it
    // under.
    if (!tokens.ok() || tokens.refreshToken.isEmpty() || tokens.accountId.isEmpty())
        return nullptr;
    // linkedAccounts() returns a copy, so the loop stays valid while unlink() leads to removals
    // from m_accounts. Doing this first also lets observers hear of the old account's end before
    // the new link.
    for (const auto& old : linkedAccounts())
        old->unlink();

    auto account = std::make_shared<DropboxAccount>(DropboxAccount::PrivateTag {}, shared_from_this(), m_config,
                                                    m_store, tokens.accountId);
    // The tokens are set before the account enters m_accounts, so whoever finds it there can use
    // it.
    account->setTokens(tokens.refreshToken, tokens.accessToken, tokens.expiresIn);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accounts.append(account);
    }
    std::weak_ptr<DropboxAccountManager> weakSelf = shared_from_this();
    std::weak_ptr<DropboxAccount> weakAccount = account;
    const QString accountId = tokens.accountId;
    std::shared_ptr<SecretStore> store = m_store;
    // The callback holds the account weakly, so a slow keyring does not prolong its life, but the
    // store strongly, so the token can still be removed after the manager is gone.
    m_store->write(DropboxAccount::secretKey(accountId), tokens.refreshToken,
                   [weakSelf, weakAccount, accountId, store](SecretStore::Status status) {
        auto acc = weakAccount.lock();
        if (!acc || !acc->isLinked()) {
            // Unlinked meanwhile: do not leave the token behind.
            if (status == SecretStore::Status::Ok)
                store->remove(DropboxAccount::secretKey(accountId), {});
            return;
        }
        // The id is saved only once the keyring has the token; saved earlier, a failed write would
        // make the next start restore an account that has no refresh token.
        if (status == SecretStore::Status::Ok) {
            QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
            settings.setValue(QLatin1String(kAccountKey), accountId);
            settings.sync();
        } else if (auto self = weakSelf.lock()) {
            TKLog::log("DROPBOX::The keyring did not take the sign-in; the link lasts for this run only");
            self->tellUserOnce(keyringWriteMessage());
        }
    });
    TKLog::log("DROPBOX::Account linked");
    // Called directly, without waiting for the keyring and without a post to the main thread, so
    // finishLink() itself must run there.
    notifyObservers(account);
    return account;
}
