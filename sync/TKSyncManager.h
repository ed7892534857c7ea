#pragma once
// The process-wide registry of sync services: builds them through the factory, is the
// delegate of each, hands them the library's data source, counts the running passes and
// relays the services' events to its listeners.

#include "TKSyncService.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <memory>
#include <vector>

// Listeners of the registry: the library manager and the preferences screen. Every
// operation is optional.
class TKSyncManagerDelegate {
public:
    virtual ~TKSyncManagerDelegate() = default;
    // The first service began a pass.
    virtual void syncStarted() {}
    // The last running pass ended.
    virtual void syncEnded() {}
    virtual void syncServiceLinked(const QString& serviceID) { Q_UNUSED(serviceID); }
    virtual void syncServiceUnlinked(const QString& serviceID) { Q_UNUSED(serviceID); }
    // A service wrote files into the library folder.
    virtual void changesInDocumentFolder() {}
    // A service has something to tell the user (a translated text, for a message or the
    // status line).
    virtual void syncNotice(const QString& serviceID, const QString& text) { Q_UNUSED(serviceID); Q_UNUSED(text); }
};

// Adds nothing to the service data source.
class TKSyncManagerDataSource : public TKSyncServiceDataSource {};

class TKSyncManager : public TKSyncServiceDelegate {
public:
    // Made on first use, on the main thread; never destroyed.
    static TKSyncManager& instance();

    // Appended unless null or present; listeners are not owned.
    void addDelegate(TKSyncManagerDelegate* delegate);
    // For listeners that go away before the process ends (tests, closed screens).
    void removeDelegate(TKSyncManagerDelegate* delegate);
    std::vector<TKSyncManagerDelegate*> delegates() const { return m_delegates; }

    // Kept (not owned) and handed to every registered service.
    void setDataSource(TKSyncServiceDataSource* dataSource);
    TKSyncServiceDataSource* dataSource() const { return m_dataSource; }

    // Tells every service that a switch of the library folder is pending (true) or has run
    // (false); see TKSyncService::setFolderSwitchPending. Any thread.
    void setFolderSwitchPending(bool pending);
    // Asks every service to end synchronisation: running passes end between two items and
    // no new pass begins (TKSyncService::requestStop). Any thread.
    void requestStop();

    // Null for an empty identifier or one under which no service is registered.
    TKSyncService* serviceByID(const QString& serviceID) const;
    const QHash<QString, TKSyncService*>& services() const { return m_services; }
    const QSet<QString>& syncServices() const { return m_syncServices; }

    // Service events. The pass notices arrive on the main thread; serviceLinked and
    // serviceUnlinked may arrive on any thread and reach the listeners on the main thread.
    void syncStarted(const QString& serviceID) override;
    void syncEnded(const QString& serviceID) override;
    void serviceLinked(const QString& serviceID) override;
    void serviceUnlinked(const QString& serviceID) override;
    void changesInDocumentFolder(const QString& serviceID) override;
    void syncNotice(const QString& serviceID, const QString& text) override;

    // A registry over the given services (the instance uses the factory's); for tests.
    explicit TKSyncManager(const QHash<QString, TKSyncService*>& services);

private:
    TKSyncManager(const TKSyncManager&) = delete;
    TKSyncManager& operator=(const TKSyncManager&) = delete;
    template <typename Fn>
    void notify(Fn fn);

    std::vector<TKSyncManagerDelegate*> m_delegates;
    TKSyncServiceDataSource* m_dataSource = nullptr;
    QHash<QString, TKSyncService*> m_services;
    QSet<QString> m_syncServices;
};
