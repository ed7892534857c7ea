#pragma once
// The Dropbox sync service: keeps the library folder and the root of the linked account's
// Dropbox space (the application's folder) in step in both directions.
//
// Life. Made once for the process (instance(), registered with TKSyncServiceFactory under
// "Dropbox"). Set-up makes the Dropbox account manager with the application key, takes the
// account linked in an earlier run, observes account changes and requests a pass 5 seconds
// later; setting the delegate requests another one 15 seconds later, linking one at once.
// Unlinking runs in two halves (sync thread, then main thread while the sync thread is held)
// so that it never overlaps a pass; an unlinking that the client reports on its own (the
// user removed the application's access) clears the record on the sync thread, between
// passes.
//
// The pass runs on the sync thread (TKSyncThread), folder by folder from "/". Both sides and
// the record are matched on the lower-cased relative path (DropboxPath::lowerCased), as
// Dropbox matches paths. The promise it keeps: a version of a recording that exists on one
// side is never deleted or overwritten unless the other side has seen it, and nothing
// outside the library folder is read or written (symbolic links in it are left alone).
//  - A pair is recorded (path, local date to the microsecond, the local file's identity,
//    Dropbox revision and content hash) only when it is in step: a transfer succeeded, or
//    both sides already agree. A failed transfer keeps the old entry. An upload during which
//    the file changed records what was sent, so the next pass sends the newer content.
//  - A local file changed when its date or size differ from the record, or, when its
//    identity (inode, size, dates, status-change time) is not the recorded one, when its
//    content hash differs from the recorded one: an edit that kept the date is an edit.
//    Hashes are cached by identity, so an idle pass reads no file.
//  - A download is written beside its target and put in place only when the target is
//    still what the pass decided on; a local version that the newer-wins rule replaces (a
//    recording without record entry, a group description) goes to the Trash first.
//  - A group description is never recorded: the newer date wins, and within the date
//    tolerance the contents decide (the later date wins when they differ).
//  - After a conflict copy the record notes the local version as kept aside, so a failed
//    download does not copy the same version again.
//  - An edit wins over a deletion: a Dropbox file is deleted only while its revision is the
//    recorded one, a local file is moved to the Trash only while it is unchanged since
//    the record; otherwise the survivor is copied to the other side. A folder goes only when
//    everything under it is recorded and unchanged; otherwise the pass descends into it.
//  - Without a record entry, equal contents are only aligned; otherwise the newer version
//    wins when both carry the same item identifier (a local file replaced that way goes to
//    the Trash first), and anything else is a conflict: the local version is kept as a
//    conflict copy and uploaded, the Dropbox version downloaded. Dates are compared on our
//    clock: Dropbox's times are moved by its clock's offset (from the Date header of its
//    latest answer; the server time of our last upload only when no answer had one), and
//    differences under 2 seconds count as equal.
//  - An upload that Dropbox answers with other content than was sent has failed; that
//    revision is no one's version, and the next pass sends the local file over it.
//  - A pass that would delete more than half of the recorded items (and more than a
//    handful) holds every deletion back: new and changed items still cross. The user is
//    told once (syncNotice to the delegate, and the log) until a pass runs without it.
//  - A file on one side and a folder of the same name on the other: the file takes a
//    conflict name and both cross. A Dropbox name that cannot exist here (over 255 bytes,
//    or refused by the file system) is logged once and left alone until it changes.
//  - Names from Dropbox listings are checked before use; a pending switch of the library
//    folder, a 429 from Dropbox or an unlinking end the pass between items.
//
// Threads. Set-up, link(), unlink(), isLinked(), setDelegate() and sync() belong to the main
// thread; the pass and the transfers to the sync thread. The notices syncStarted,
// syncEnded and changesInDocumentFolder reach the delegate queued on the main thread, in this
// order; updateItemModificationDate reaches the data source the same way.

#include "DropboxFileInfo.h"
#include "TKFileInfo.h"
#include "TKSyncService.h"
#include "TKSynchronizedItems.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DropboxAccount;
class DropboxAccountManager;
class DropboxFilesystem;
class QObject;
class QTimer;

class TKDropboxService : public TKSyncService {
public:
    static constexpr const char* ServiceID = "Dropbox";

    // The process-wide service, made on first use (on the main thread) and never destroyed.
    static TKDropboxService& instance();

    struct Options {
        // Requests the start-up passes (5 s after set-up, 15 s after setDelegate) and keeps
        // the pass timer running. Off for tests that drive passes themselves.
        bool automaticPasses = true;
        // Whether the internet can be reached; Reachability::internetAvailable by default.
        std::function<bool()> reachable;
        // Intervals of the pass timer, in milliseconds.
        int firstSyncIntervalMs = 3000;
        int intervalMs = 15000;
        int startupDelayMs = 5000;
        int delegateDelayMs = 15000;
    };

    // A service on the given account manager (the instance makes the shared one). The
    // manager's linked account, when it has one, is taken at once.
    TKDropboxService(std::shared_ptr<DropboxAccountManager> manager, Options options);
    ~TKDropboxService() override;

    // ---- lifecycle (main thread) ---------------------------------------------------------
    void setDelegate(TKSyncServiceDelegate* delegate) override;
    // Requests a pass: queued on the sync thread, never waited for.
    void sync(void* sender = nullptr) override;
    // Opens the client's link window (parented to `window`, which may be null).
    void link(QWidget* window) override;
    // Unlinks every linked account, never during a pass.
    void unlink() override;
    bool isLinked() const override;

    std::shared_ptr<DropboxAccountManager> accountManager() const { return m_manager; }
    std::shared_ptr<DropboxFilesystem> filesystem() const;

    // The halves of unlinking: the first runs on the sync thread and holds it while the
    // second runs on the main thread.
    void unlinkThread();
    void unlinkWithLockedSyncThread();

    // A switch of the library folder is about to be queued on the sync thread: a running
    // pass ends its folder step between two items. The switch calls folderSwitchDone()
    // when it has run (on the sync thread). Any thread.
    void folderSwitchRequested();
    void folderSwitchDone();
    bool folderSwitchPending() const { return m_pendingSwitches.load() > 0; }
    // The library manager's hook (through TKSyncManager): folderSwitchRequested() or
    // folderSwitchDone().
    void setFolderSwitchPending(bool pending) override { pending ? folderSwitchRequested() : folderSwitchDone(); }

    // ---- the pass (sync thread) ----------------------------------------------------------
    // One pass, then the next timer.
    void syncThread();
    // Schedules the next pass on the calling (sync) thread.
    void runSyncTimer();
    // The interval runSyncTimer chooses now, in milliseconds.
    int nextTimerInterval() const;
    // Whether a pass timer is pending (sync thread).
    bool hasPendingTimer() const;

    // Path forms: relative paths start with "/" and are relative to the library folder.
    QString fullSandboxPathFromRelative(const QString& relative) const;
    QString relativeSandboxPathFromFull(const QString& full) const;

    // ---- transfers (sync thread, inside a pass) ------------------------------------------
    // Downloads an item (a folder with everything in it). The copy's real result.
    bool copyItemToSandbox(const QString& relative, bool replace);
    // Downloads one file over the local path, written beside it and moved over it.
    bool copyDBFile(const QString& dropboxPath, const QString& fullPath);
    // Downloads a file to a new temporary path (the caller deletes it); null on failure.
    QString copyDropboxFileToTemp(const QString& relative);
    // Uploads an item (a folder with its documents). An existing Dropbox file is replaced
    // only while it is the revision the pass saw.
    bool copyItemToDropbox(const QString& relative, bool replace);
    // Gives the local item Dropbox's modification time; with updateLoadedDocs the library
    // is told (queued on the main thread).
    bool syncModificationTime(const QString& relative, bool updateLoadedDocs);
    bool deleteItemFromDropbox(const QString& relative);
    // Moves a local item to the Trash (never deletes it).
    bool deleteItemFromSandbox(const QString& fullPath);

    // ---- observation (tests, benchmarks) -------------------------------------------------
    struct PassStats {
        int passesRun = 0;
        int passesSkipped = 0;
        int uploads = 0;
        int downloads = 0;
        int conflicts = 0;
        int deletedOnDropbox = 0;
        int trashed = 0;
        bool deletionsHeld = false; // deletions were held back
        bool endedEarly = false;
        int localHashes = 0; // local files read to hash them
    };
    PassStats lastPass() const;

    // What lstat tells of a local item: enough to see that a file was not written since.
    struct LocalStamp {
        bool exists = false;
        bool isLink = false;
        bool isFolder = false;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        bool operator==(const LocalStamp&) const = default;
    };
    // The server's clock minus ours, in seconds, as the newer-wins comparisons use it: from
    // the Date header of Dropbox's latest answer, or else as learnt from the last upload's
    // server time; 0 while it is under the date tolerance (2 seconds).
    qint64 serverClockOffset() const { return clockOffsetMs(filesystem()) / 1000; }

private:
    TKDropboxService(const TKDropboxService&) = delete;
    TKDropboxService& operator=(const TKDropboxService&) = delete;

    // One item of the folder in hand: a local child, a Dropbox child, or both (matched on
    // the lower-cased path), with its record entry.
    struct Pair {
        QString lower;
        QString relative;   // the local spelling when a local item exists
        QString fullPath;
        TKFileInfoPtr local;
        std::optional<DropboxFileInfo> remote;
        QString recordedPath; // the record's key, when recorded
        std::optional<TKSynchronizedItems::ItemInfo> record;
        LocalStamp stamp;     // the local item as the pass looked at it
        bool done = false;    // taken out of the rest of the step
    };

    void accountChanged(const std::shared_ptr<DropboxAccount>& account);
    void clearRecord();
    void setFilesystem(std::shared_ptr<DropboxFilesystem> fs);
    bool shouldStop() const;
    void notifyDelegate(const std::function<void(TKSyncServiceDelegate*)>& fn);

    // The pass.
    bool massDeletionCheck();
    void countDeletions(const QString& folder, int* deletions);
    void syncFolder(const QString& folder);
    bool validateRootFolderPath(const QString& folder);
    bool loadFoldersContents(const QString& folder);
    void lockAndRemoveLockedInContents();
    void buildPairs(const QString& folder);
    void copyNewItemsToSandbox(const QString& folder);
    void copyNewItemsToDropbox(const QString& folder);
    void removeDeletedItemsFromDropbox(const QString& folder);
    void removeDeletedItemsFromSandobx(const QString& folder);
    void mergeFiles();
    void mergeSBVersion(Pair& pair);
    bool resolveConflictBetweenSBVersion(Pair& pair);
    void updateSynchronizedItems(const QString& folder);
    void unlockLockedFiles();
    QStringList childFolders() const;

    // Helpers.
    bool isDocument(const QString& fullPath) const;
    bool canRecord(const QString& relative) const;
    void recordInStep(const QString& relative, const QString& oldRecordedPath = QString(),
                      const std::optional<LocalStamp>& local = std::nullopt);
    void recordKeptAside(const Pair& pair);
    void forgetRecord(const QString& recordedPath);
    void renameRecord(const QString& recordedPath, const QString& relative);
    void indexAdd(const QString& recordedPath);
    void indexRemoveTree(const QString& lowerPath);
    QStringList recordedChildren(const QString& lowerFolder) const;
    int recordedBelow(const QString& lowerFolder) const;
    QString localHashOf(const QString& fullPath, const LocalStamp& stamp);
    bool localChanged(const Pair& pair, const TKSynchronizedItems::ItemInfo& t, bool* restamp);
    bool sameLocalContent(const Pair& pair);
    bool downloadFile(const QString& relative, const QString& dropboxPath, const QString& fullPath,
                      const std::optional<LocalStamp>& expected, bool trashFirst);
    bool copyItemToSandbox(const QString& relative, bool replace, const std::optional<LocalStamp>& expected, bool trashFirst);
    bool resolveKindClash(Pair& pair);
    QString conflictName(const QString& relative) const;
    bool refusedName(const DropboxFileInfo& info);
    void holdDeletionsNotice(int deletions, int total);
    bool remoteFolderUnchanged(const QString& relative);
    // remoteFolderUnchanged, asked of Dropbox itself right before the folder is deleted (a
    // folder delete takes no revision); none when Dropbox could not be asked.
    std::optional<bool> remoteFolderStillUnchanged(const QString& relative);
    bool localFolderUnchanged(const QString& fullPath);
    qint64 clockOffsetMs(const std::shared_ptr<DropboxFilesystem>& fs) const;
    QDateTime toLocalClock(const QDateTime& serverTime) const;
    void learnServerClock(const QDateTime& serverTime, qint64 sentAtMs);
    void takeOutOfStep(const QString& fullPath);
    std::optional<TKSynchronizedItems::ItemInfo> recordFor(const QString& lower, QString* recordedPath) const;
    void rebuildRecordIndex();
    bool alignPair(const QString& relative);
    std::shared_ptr<DropboxFilesystem> currentFs() const;
    Pair* pairFor(const QString& lower);

    std::shared_ptr<DropboxAccountManager> m_manager;
    Options m_options;
    std::unique_ptr<QObject> m_context; // main-thread target of the delayed requests

    mutable std::mutex m_fsMutex;
    std::shared_ptr<DropboxFilesystem> m_filesystem;

    // Sync thread only.
    QTimer* m_syncTimer = nullptr;
    std::shared_ptr<DropboxFilesystem> m_fs; // the pass's file system
    QList<DropboxFileInfo> m_dbContent;
    TKFileInfoPtr m_sbContent;
    QSet<QString> m_cantLockFiles;
    QSet<QString> m_lockedFiles;
    QSet<QString> m_caseVariants;   // local items left out: another differs only in case
    QList<Pair> m_pairs;
    QHash<QString, QString> m_recordByLower; // lower-cased recorded path -> recorded path
    QHash<QString, QSet<QString>> m_recordChildren; // lower-cased folder -> lower-cased children
    QHash<QString, qsizetype> m_pairIndex;  // lower-cased path -> index in m_pairs
    struct CachedHash {
        LocalStamp stamp;
        QString hash;
    };
    QHash<QString, CachedHash> m_hashCache;  // full path -> hash of the content with that stamp
    QHash<QString, QString> m_refusedNames;  // lower-cased Dropbox path -> revision refused here
    QSet<QString> m_loggedLinks;             // symbolic links already logged
    bool m_holdDeletions = false;
    bool m_deletionNoticeGiven = false;
    QString m_library;                        // the library folder of the pass
    bool m_docFolderContentChanged = false;
    bool m_stopped = false;
    PassStats m_stats;
    mutable std::mutex m_statsMutex;
    PassStats m_lastPass;

    std::atomic<int> m_pendingSwitches {0};
    std::atomic<bool> m_syncThreadHeld {false};
    std::atomic<qint64> m_clockOffset {0};
    std::atomic<bool> m_clockKnown {false};
    std::shared_ptr<std::atomic<bool>> m_alive;
};
