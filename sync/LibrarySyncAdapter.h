#pragma once
// The library's side of synchronisation, over the library manager's public operations: the
// data source of the sync services (the library folder, the recordings' item identifiers and
// conflict copies, read from the disk) and a listener of the sync registry (a pass that
// wrote into the library folder starts a scan). It also routes the library's folder
// switches through the sync thread, so that a switch never overlaps a pass, tells the
// registry while one is pending, and is the source of the library folder for the
// synchronised-items record.
//
// Threads: made and destroyed on the main thread. documentsFolder() runs on any thread;
// documentExtensions(), canResolveConflictForItem(), getItemID() and
// createItemConflictVerson() on the sync thread (they use only the disk, never the live
// tree); updateItemModificationDate() and changesInDocumentFolder() on the main thread.

#include "Document.h"
#include "TKSyncManager.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class TKDocumentManager;

class LibrarySyncAdapter : public TKSyncManagerDataSource, public TKSyncManagerDelegate {
public:
    // The application's: TKDocumentManager::instance() attached to TKSyncManager::instance().
    // Made on first use, on the main thread; never destroyed.
    static LibrarySyncAdapter& instance();

    // Serves `library` (not owned; it outlives the adapter). With a registry (not owned), the
    // adapter is its data source and listener until destroyed; without one, a caller hands
    // the adapter to a service itself.
    LibrarySyncAdapter(TKDocumentManager& library, TKSyncManager* registry);
    ~LibrarySyncAdapter() override;

    TKDocumentManager& library() const { return m_library; }

    // ---- Data source -------------------------------------------------------------------
    QString documentsFolder() override;
    QStringList documentExtensions() override;
    bool canResolveConflictForItem(const QString& relativePath) override;
    QString getItemID(const QString& fullPath) override;
    QString createItemConflictVerson(const QString& fullPath) override;
    void updateItemModificationDate(const QVariantMap& info) override;

    // ---- Registry listener -------------------------------------------------------------
    // A sync pass wrote into the library folder: the library rescans.
    void changesInDocumentFolder() override;

private:
    LibrarySyncAdapter(const LibrarySyncAdapter&) = delete;
    LibrarySyncAdapter& operator=(const LibrarySyncAdapter&) = delete;

    // Reads a recording file into a throw-away item (null: nothing). With withoutMetadata, a
    // readable recording that has no metadata of ours (made by another program) is answered
    // too, with what its file tells (no ID).
    static DocumentPtr readRecording(const QString& fullPath, QDateTime* modificationDate,
                                     bool withoutMetadata = false);

    TKDocumentManager& m_library;
    TKSyncManager* m_registry;
};
