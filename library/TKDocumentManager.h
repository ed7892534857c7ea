#pragma once
// The process-wide library manager. It knows the library folder, owns the live item tree
// that mirrors it, and keeps that tree in step with the disk through two cycles on the main
// thread:
//   - the scan cycle: the folder is scanned into a fresh tree on the file-processing thread,
//     pre-filled from the live tree (unchanged files are not read again) and merged into the
//     live tree; first 2 s after creation, then 30 s after each completed load, and at once
//     after an import, a sync pass that wrote files, a split, a repair or a folder switch.
//     A scan that finds the disk as the last one left it (the library's own saves taken in)
//     costs the main thread nothing but its answer: no pre-fill, merge, notice or refresh.
//     One that finds a change costs it what changed: the worker sends what stayed as
//     stand-ins, which the pre-fill pairs with their live items and the merge leaves as they
//     are (the same objects, no copy, comparison or notice);
//   - the save cycle: the modified items are written back in the background, 3 s after each
//     completed save.
// It also carries out the file moves that follow renames and moves in the tree, routes a
// switch of the library folder through the hooks synchronisation installs (so it never
// overlaps a pass), and serves the library list (data source and delegate). Synchronisation
// reaches the library through its adapter (sync/LibrarySyncAdapter.h), which calls the
// public operations below.
//
// Threads: everything runs on the main thread except documentsFolder() (any thread) and the
// folder switch's second half (file-processing thread, then the thread the route picks).
//
// Modal dialogs: Qt timers fire inside modal loops. The application wraps every modal
// dialog in deferCycles()/resumeCycles() (or installs a predicate with
// setCyclesDeferredWhen()); cycles that fall due meanwhile run when the dialog ends.

#include "TKDocInfoArch.h"
#include "TKDocInfoArchDelegate.h"
#include "TKDocumentInfo.h"
#include "TKDocumentManagerDelegate.h"
#include "TKIndexPath.h"
#include "TKSearchControllerInterface.h"
#include "TKTableControllerProtocols.h"
#include "TKTreeItemOld.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <vector>
#include <memory>

class QObject;
class QTimer;

class TKDocumentManager : public TKTableControllerDataSource,
                          public TKTableControllerDelegate,
                          public TKSearchControllerDelegate,
                          public TKDocInfoArchDelegate,
                          public TKTreeItemOldDelegate {
public:
    // The cycles' intervals in seconds.
    struct Config {
        double firstScanDelay = 2.0;
        double rescanInterval = 30.0;
        double saveInterval = 3.0;
        // The library folder to start with (null: the default library folder).
        QString documentsFolder;
    };

    // Made on first use, on the main thread (not guarded against other threads); never
    // destroyed.
    static TKDocumentManager& instance();

    // A manager of its own (tests, benchmarks). It becomes the source of the library folder
    // for the tree items while it lives.
    explicit TKDocumentManager(const Config& config);
    ~TKDocumentManager() override;

    // ---- Folder --------------------------------------------------------------------------
    // A copy of the library folder path, or null; any thread. The default library folder
    // is stored when none is.
    QString documentsFolder();
    // Switches the library folder (main thread). Ignored for an empty path, nothing there,
    // something that is not a folder, or a folder that is not readable and writable. The
    // switch runs after every file request queued before it, then through the route of the
    // folder-switch hooks (between two sync passes); switching to the current folder only
    // rescans. The hooks' pending notice is told the switch is pending until it has run, so
    // that a long pass ends early.
    void setDocumentsFolder(const QString& path);

    // How a folder switch reaches its last step; set by synchronisation on the main thread
    // while no switch is in flight. `pending` is told true before a switch is queued and
    // false once it has run or could not run (any thread). `route` runs the last step on a
    // thread of its choosing and waits for it; false when it could not run it. Without a
    // route the step runs on the file-processing thread.
    struct FolderSwitchHooks {
        std::function<void(bool pending)> pending;
        std::function<bool(const std::function<void()>& step)> route;
    };
    void setFolderSwitchHooks(FolderSwitchHooks hooks);

    // ---- Cycles --------------------------------------------------------------------------
    // Starts a scan at once. The delegate hears docsReloaded also when the scan finds nothing
    // changed (the timer's own scans then stay silent).
    void scanDocumentsFolder();
    // Starts a save of the modified items; `timer` is the firing save timer, or null for a
    // direct call (at quit), which leaves a pending timer pending.
    void saveMofifiedDocs(QTimer* timer = nullptr);
    // The same, then `completion` on the main thread once the items modified at the time of
    // the call have been written (ok true) or a write failed (ok false). It waits behind any
    // save already in flight, and runs (queued) at once when nothing is to be saved.
    void saveMofifiedDocs(QTimer* timer, std::function<void(bool ok)> completion);

    // The hook for modal dialogs: while at least one deferCycles() is open (or the
    // predicate answers true), firing cycle timers only note that their cycle is due; the
    // due cycles run once the last resumeCycles() closes (or the predicate turns false).
    void deferCycles();
    void resumeCycles();
    void setCyclesDeferredWhen(std::function<bool()> predicate);
    bool cyclesDeferred() const;

    TKDocumentManagerDelegate* delegate() const { return m_delegate; }
    void setDelegate(TKDocumentManagerDelegate* delegate) { m_delegate = delegate; }

    // The live tree's root (null before the first scan and after a folder switch).
    DocumentPtr rawData() const { return m_rawData; }

    // ---- Edits (recorder screen) ---------------------------------------------------------
    // A new recording or group at the insert position; null without a tree.
    DocumentPtr createNewDoc(bool group);
    // Copies the M4A files among the paths into the library (into the group at the index
    // path's parent when it has two or more indexes) and rescans. True for an empty list.
    bool importDocuments(const QStringList& paths, const TKIndexPath& toPath);
    TKTreeItemOldPtr docByID(const QString& ID);
    TKDocumentInfoPtr docByPath(const QString& path);

    // ---- List services -------------------------------------------------------------------
    TKTreeItemOldPtr data() override { return m_data; }
    QString docCellNibName() override;
    QString groupCellNibName() override;
    std::optional<bool> deleteItemsWithIDs(const QStringList& ids) override;
    std::optional<bool> moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath) override;
    // Files dropped on the list: importDocuments.
    std::optional<bool> importFiles(const QStringList& paths, const TKIndexPath& toPath) override
    {
        return importDocuments(paths, toPath);
    }
    std::optional<bool> cutItemsWithIDs(const QStringList& ids) override;
    std::optional<bool> canPaste() override;
    // Whether the cut buffer holds items (what canPaste answers).
    bool hasCutItems() const;
    std::optional<bool> pasteItems() override;
    void emptyCutPasteBuffer() override;
    QStringList cutIDs() const { return m_cutIDs; }
    // Not owned: the list controller (a widget of the application) detaches itself with
    // setTableController(nullptr) before it goes.
    void setTableController(TKTableControllerInterface* controller);
    TKTableControllerInterface* tableController() const { return m_tableController; }
    TKSearchControllerInterface* searchController() const { return m_searchController.get(); }

    // ---- Search --------------------------------------------------------------------------
    void searchField(TKSearchField* field, const QString& text) override;
    // Rebuilds the shown tree: the search hits, or the live tree with the cut items hidden.
    void updateFilteredData();

    // ---- Worker and tree notices (main thread) -------------------------------------------
    void docsFound(const DocumentPtr& root) override;
    void docsLoaded(const TKDocInfoArchLoadResultPtr& result) override;
    void docsSaved(const TKDocInfoArchSaveResultPtr& result) override;
    void treeItemsChanged(const QStringList& ids) override;
    void treeItemsStateChanged(const QStringList& ids) override;

    // ---- Steps ---------------------------------------------------------------------------
    TKIndexPath docInsertPath();
    TKIndexPath defaultDocInsertPath();
    bool deleteDocWithID(const QString& ID);
    bool deleteDocsWithIDs(const QStringList& ids);
    static bool isSupportedFileFormat(const QString& path);
    QStringList copyFiles(const QStringList& paths, const TKIndexPath& toPath);
    void processLoadedDocs(const TKDocInfoArchLoadResultPtr& result);
    void replaceNotLoadedItems(const TKDocumentInfoPtr& items, const TKDocumentInfoPtr& oldItems);
    void processSavedDocs(const TKDocInfoArchSaveResultPtr& result);
    void copyUnchangedDocInfoFrom(const TKDocumentInfoPtr& from, const TKDocumentInfoPtr& to);
    void setDocumentsFolderThread(const QString& path);
    void setFolderSwitchPending(bool pending);
    void setRawData(const DocumentPtr& root);
    void setData(const TKTreeItemOldPtr& data);

    // ---- Observation (tests, benchmarks) -------------------------------------------------
    struct Stats {
        int scansStarted = 0;
        int scansLoaded = 0;   // docsLoaded calls
        int scansUnchanged = 0; // of them, scans that found nothing changed on disk
        int savesDone = 0;     // docsSaved calls
        int lastLoadedCount = 0;     // items read from disk by the last scan
        qint64 lastScanMainThreadNs = 0; // main-thread time of the last scan (pre-fill, merge, notices)
    };
    const Stats& stats() const { return m_stats; }
    bool scanTimerPending() const;
    // Milliseconds until the pending scan timer fires; -1 when none is pending.
    int scanTimerRemainingMs() const;
    bool saveTimerPending() const;
    // Called on the main thread right after the pre-fill of each scan (the moment after
    // which edits of the live tree must survive the merge); for tests.
    void setPrefillObserver(std::function<void()> observer) { m_prefillObserver = std::move(observer); }

private:
    TKDocumentManager(const TKDocumentManager&) = delete;
    TKDocumentManager& operator=(const TKDocumentManager&) = delete;

    void initialize();
    void postToMain(std::function<void()> fn);
    void scanTimerFired();
    void startScan(bool periodic);
    void saveTimerFired();
    void retryDeferredCycles();
    void runDueCycles();
    void reapplyModifiedLiveItems(const TKDocumentInfoPtr& liveRoot, const TKDocumentInfoPtr& freshRoot);
    // Before the merge; false when a stand-in had to leave the scan.
    bool settleStandIns(const TKDocumentInfoPtr& liveRoot, const TKDocumentInfoPtr& freshRoot);
    TKTreeItemOldPtr makeSaveTree(const TKTreeItemOldList& modified);
    // The live tree's items by stored path (or built path where none is stored), made for
    // one lookup operation or kept until the tree changes.
    const QHash<QString, std::weak_ptr<TKDocumentInfo>>& livePathIndex();
    // The folder switch's last step: takes the new folder and rescans.
    void switchDocumentsFolder(const QString& path);

    Config m_config;
    mutable QMutex m_folderLock;
    QString m_documentsFolder;
    FolderSwitchHooks m_folderSwitchHooks; // under m_folderLock

    DocumentPtr m_rawData;
    TKTreeItemOldPtr m_data;
    TKTableControllerInterface* m_tableController = nullptr;
    std::unique_ptr<TKSearchControllerInterface> m_searchController;
    TKDocumentManagerDelegate* m_delegate = nullptr;
    std::unique_ptr<TKDocInfoArch> m_docInfoArch;
    QStringList m_cutIDs;
    // Items of the live tree may carry the hidden flag (cut items were hidden, or a new tree).
    bool m_mayHaveHiddenItems = true;

    std::unique_ptr<QObject> m_context; // main-thread target of queued calls; dies with us
    QTimer* m_scanTimer = nullptr;      // children of m_context
    QTimer* m_savingTimer = nullptr;
    QTimer* m_deferRetryTimer = nullptr;
    std::deque<bool> m_scanRequests; // scans on their way, in order: started by the timer?
    bool m_scanDue = false;
    bool m_saveDue = false;
    int m_deferDepth = 0;
    std::function<bool()> m_deferPredicate;

    QHash<QString, std::weak_ptr<TKDocumentInfo>> m_pathIndex;
    bool m_pathIndexValid = false;

    // Saves handed to the worker and answered so far; a completion waits for its ticket.
    struct SaveWaiter {
        quint64 ticket = 0;
        bool ok = true;
        std::function<void(bool ok)> completion;
    };
    quint64 m_savesPosted = 0;
    quint64 m_savesAnswered = 0;
    std::vector<SaveWaiter> m_saveWaiters;

    Stats m_stats;
    qint64 m_scanNs = 0;
    std::function<void()> m_prefillObserver;
};
