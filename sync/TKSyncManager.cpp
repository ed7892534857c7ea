/*
 * Fans requests out to the sync services and merges what they report into one stream of notices
 * for the registered listeners. The manager makes itself the delegate of each service, so service
 * events arrive here, update the set of running services and go on through notify(). That set
 * turns overlapping passes of several services into one start and one end. Link changes and user
 * notices are posted to the main thread, while start, end and folder changes are delivered on the
 * caller's thread. The listener list and the running set have no lock here, so those direct calls
 * must come from the thread that registers listeners.
 */
#include "TKSyncManager.h"

#include "TKLog.h"
#include "TKMainThread.h"
#include "TKSyncServiceFactory.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>

TKSyncManager& TKSyncManager::instance()
{
    static TKSyncManager* manager = new TKSyncManager(TKSyncServiceFactory::createServices());
    return *manager;
}

TKSyncManager::TKSyncManager(const QHash<QString, TKSyncService*>& services)
    : m_services(services)
{
    // Setting the delegate can already make a service schedule a pass, as the Dropbox service
    // does.
    for (TKSyncService* service : std::as_const(m_services))
        service->setDelegate(this);
}

void TKSyncManager::addDelegate(TKSyncManagerDelegate* delegate)
{
    // A listener registered twice would get each notice twice.
    if (!delegate || std::find(m_delegates.begin(), m_delegates.end(), delegate) != m_delegates.end())
        return;
    m_delegates.push_back(delegate);
}

void TKSyncManager::removeDelegate(TKSyncManagerDelegate* delegate)
{
    m_delegates.erase(std::remove(m_delegates.begin(), m_delegates.end(), delegate), m_delegates.end());
}

void TKSyncManager::setDataSource(TKSyncServiceDataSource* dataSource)
{
    m_dataSource = dataSource;
    for (TKSyncService* service : std::as_const(m_services))
        service->setDataSource(dataSource);
}

// Calls must come in pairs, true then false: the Dropbox service counts pending switches, and an
// unmatched true would keep ending its passes early.
void TKSyncManager::setFolderSwitchPending(bool pending)
{
    // The services are fixed at construction: reading them needs no lock.
    for (TKSyncService* service : std::as_const(m_services))
        service->setFolderSwitchPending(pending);
}

void TKSyncManager::requestStop()
{
    for (TKSyncService* service : std::as_const(m_services))
        service->requestStop();
}

TKSyncService* TKSyncManager::serviceByID(const QString& serviceID) const
{
    if (serviceID.isEmpty())
        return nullptr;
    return m_services.value(serviceID, nullptr);
}

template <typename Fn>
void TKSyncManager::notify(Fn fn)
{
    // A listener may register another one while it is called: walk a snapshot.
    const std::vector<TKSyncManagerDelegate*> listeners = m_delegates;
    // The live list is checked before each call: if the first listener removes the second, the
    // second is skipped, since it may already be destroyed. One added meanwhile waits for the next
    // notice.
    for (TKSyncManagerDelegate* listener : listeners)
        if (std::find(m_delegates.begin(), m_delegates.end(), listener) != m_delegates.end())
            fn(listener);
}

void TKSyncManager::syncStarted(const QString& serviceID)
{
    if (serviceID.isEmpty())
        return;
    // Must be read before the insert, after which it would always be true. With services A and B,
    // A starting notifies (size 1), B starting does not (size 2), A ending does not, and B ending
    // empties the set and sends syncEnded.
    const bool wasRunning = m_syncServices.contains(serviceID);
    m_syncServices.insert(serviceID);
    TKLog::log("SYNC::Started %@ sync", serviceID);
    // A repeated start of a running service is not a new first start.
    if (!wasRunning && m_syncServices.size() == 1)
        notify([](TKSyncManagerDelegate* d) { d->syncStarted(); });
}

void TKSyncManager::syncEnded(const QString& serviceID)
{
    if (serviceID.isEmpty())
        return;
    m_syncServices.remove(serviceID);
    TKLog::log("SYNC::Stoped %@ sync", serviceID);
    if (m_syncServices.isEmpty())
        notify([](TKSyncManagerDelegate* d) { d->syncEnded(); });
}

void TKSyncManager::serviceLinked(const QString& serviceID)
{
    if (serviceID.isNull())
        return;
    TKMainThread::post([this, serviceID] {
        TKLog::log("SYNC::Service %@ is linked", serviceID);
        notify([&](TKSyncManagerDelegate* d) { d->syncServiceLinked(serviceID); });
    }, TKMainThread::MainThreadPolicy::RunNow);
}

void TKSyncManager::serviceUnlinked(const QString& serviceID)
{
    if (serviceID.isNull())
        return;
    // The ID is captured by value because the posted work may outlive the caller's reference.
    TKMainThread::post([this, serviceID] {
        TKLog::log("SYNC::Service %@ is unlinked", serviceID);
        notify([&](TKSyncManagerDelegate* d) { d->syncServiceUnlinked(serviceID); });
    }, TKMainThread::MainThreadPolicy::RunNow);
}

void TKSyncManager::changesInDocumentFolder(const QString& serviceID)
{
    if (serviceID.isNull())
        return;
    TKLog::log("SYNC::Service %@ changed files in docs folder", serviceID);
    notify([](TKSyncManagerDelegate* d) { d->changesInDocumentFolder(); });
}

void TKSyncManager::syncNotice(const QString& serviceID, const QString& text)
{
    if (serviceID.isNull() || text.isEmpty())
        return;
    TKMainThread::post([this, serviceID, text] {
        TKLog::log("SYNC::Service %@ tells the user: %@", serviceID, text);
        notify([&](TKSyncManagerDelegate* d) { d->syncNotice(serviceID, text); });
    }, TKMainThread::MainThreadPolicy::RunNow);
}
