#pragma once
// The base of a sync service and the protocols between a service, the registry
// (TKSyncManager) and the library (the data source).

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>

class QWidget;

// The library's side of synchronisation. Every operation but the last is called directly on
// the sync thread while a pass runs: it reads the disk, never the live library tree. Full
// paths are absolute local paths inside the library folder; relative paths start with "/".
class TKSyncServiceDataSource {
public:
    virtual ~TKSyncServiceDataSource() = default;
    // The library folder's full path.
    virtual QString documentsFolder() = 0;
    // Suffixes that make a file part of synchronisation (matched on the lowercased full path).
    virtual QStringList documentExtensions() = 0;
    // A copy of the local recording beside it, with a new name and a new item identifier;
    // the copy's full path, or a null/empty text when none was made.
    virtual QString createItemConflictVerson(const QString& fullPath) = 0;
    // The item identifier stored in the file's metadata; null/empty when there is none.
    virtual QString getItemID(const QString& fullPath) = 0;
    // Whether the pass may compare versions of the file by item identifier and record it.
    virtual bool canResolveConflictForItem(const QString& relativePath) = 0;
    // Optional; called on the main thread with "path" (full path) and "date" after a local
    // file's modification date was set to the Dropbox date following an upload.
    virtual void updateItemModificationDate(const QVariantMap& info) { Q_UNUSED(info); }
};

// The registry's side; every notice carries the service's identifier.
class TKSyncServiceDelegate {
public:
    virtual ~TKSyncServiceDelegate() = default;
    virtual void syncStarted(const QString& serviceID) = 0;
    virtual void syncEnded(const QString& serviceID) = 0;
    virtual void serviceLinked(const QString& serviceID) = 0;
    virtual void serviceUnlinked(const QString& serviceID) = 0;
    virtual void changesInDocumentFolder(const QString& serviceID) = 0;
    // Something the user should be told about synchronisation (a translated text), sent
    // once when it begins, on the main thread. Optional.
    virtual void syncNotice(const QString& serviceID, const QString& text) { Q_UNUSED(serviceID); Q_UNUSED(text); }
};

class TKSyncService {
public:
    TKSyncService();
    virtual ~TKSyncService() = default;

    QString serviceID() const;
    // Replaces the identifier; a stored enabled flag under the new identifier is applied.
    void setServiceID(const QString& serviceID);

    bool enabled() const { return m_enabled.load(); }
    // Stores a changed flag in the user defaults under the identifier.
    void setEnabled(bool enabled);

    bool isSyncing() const { return m_isSyncing.load(); }
    void setIsSyncing(bool syncing) { m_isSyncing.store(syncing); }

    // Read on the sync thread, set on the main thread: both under the service's lock.
    TKSyncServiceDelegate* delegate() const;
    virtual void setDelegate(TKSyncServiceDelegate* delegate);

    TKSyncServiceDataSource* dataSource() const { return m_dataSource.load(); }
    void setDataSource(TKSyncServiceDataSource* dataSource) { m_dataSource.store(dataSource); }

    // Requests a pass; the base only logs that a service must override it.
    virtual void sync(void* sender = nullptr);
    // Links an account from a window (may be null); nothing in the base.
    virtual void link(QWidget* window);
    virtual void unlink();
    virtual bool isLinked() const;

    // A switch of the library folder is about to be routed to the sync thread (true), or it
    // has run there (false): a running pass should end its folder step early rather than
    // hold the switch back. Nothing in the base. Any thread.
    virtual void setFolderSwitchPending(bool pending) { Q_UNUSED(pending); }

    // Asks synchronisation to end (at quit): a running pass ends between two items, and no
    // further pass begins. Lasts for the life of the service. Any thread.
    void requestStop() { m_stopRequested.store(true); }
    bool stopRequested() const { return m_stopRequested.load(); }

private:
    TKSyncService(const TKSyncService&) = delete;
    TKSyncService& operator=(const TKSyncService&) = delete;

    mutable QMutex m_lock;
    QString m_serviceID;
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_isSyncing{false};
    std::atomic<bool> m_stopRequested{false};
    TKSyncServiceDelegate* m_delegate = nullptr;
    std::atomic<TKSyncServiceDataSource*> m_dataSource{nullptr};
};
