/*
 * Keeps the library folder and a Dropbox tree in step by passes on the sync thread, judging an
 * item by three views: the local file, the Dropbox listing and the record of the last synced
 * state. A pass first counts the deletions it would make, then walks from the root: it pairs a
 * folder's items by lower-cased path, locks them, copies new ones, removes deleted ones, merges
 * files and saves the record before it descends. These steps share the pairs, the locks and the
 * record index, which describe the folder and pass in hand. A one-shot timer starts the next pass.
 */
#include "TKDropboxService.h"

#include "DropboxAccount.h"
#include "DropboxAccountManager.h"
#include "DropboxConfig.h"
#include "DropboxContentHash.h"
#include "DropboxFile.h"
#include "DropboxFilesystem.h"
#include "DropboxPath.h"
#include "Reachability.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKFileOps.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKMainThread.h"
#include "TKSyncThread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QString kServiceID = QStringLiteral("Dropbox");

// A pass that would delete more than half of the recorded items, and more than this many,
// stops before it changes anything.
constexpr int kHandful = 5;
// Dates closer than this count as equal where the two clocks meet.
constexpr qint64 kDateToleranceMs = 2000;

bool onMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// "/Talks/a.m4a" gives "/Talks". A slash at position 0, as in "/a.m4a", or no slash at all gives
// the root "/", so the result is never empty.
QString parentOfRelative(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// The root already ends in a slash, so it is left out of the join: "/" and "a" give "/a", while
// "/Talks" and "a" give "/Talks/a".
QString childRelative(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

using LocalStamp = TKDropboxService::LocalStamp;

// The item itself, a symbolic link not followed.
LocalStamp stampOf(const QString& fullPath)
{
    // Any failure of lstat returns the blank stamp, so an item that cannot be examined looks the
    // same to callers as one that is not there.
    LocalStamp stamp;
    struct stat st {};
    if (fullPath.isEmpty() || ::lstat(QFile::encodeName(fullPath).constData(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.isLink = S_ISLNK(st.st_mode);
    stamp.isFolder = S_ISDIR(st.st_mode);
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The change time is kept beside the modification time because a program can set the latter
    // back to an old value, while the former moves on when the content or the attributes are
    // changed. localChanged relies on that difference.
    stamp.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

// C++ division rounds toward zero, which would put times before 1970 into the wrong unit. Here
// -1500 / 1000 gives q = -1 with a remainder and unlike signs, so the result is -2; 1500 / 1000
// stays 1.
qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

QString lowerOf(const QString& path)
{
    return DropboxPath::lowerCased(path);
}

// Whether the local date is the recorded one: to the microsecond, or to the millisecond for
// an entry that holds none below it (written by an older version).
bool sameLocalDate(const LocalStamp& stamp, const TKSynchronizedItems::ItemInfo& t)
{
    if (!t.modificationDate.isValid())
        return false;
    // The nanoseconds are cut to the unit the entry holds before they are compared: a time ending
    // in .123456789 s becomes .123456 against an entry with microseconds and .123 against one
    // without. An entry whose date really has no part below the millisecond takes the coarser
    // comparison too.
    const qint64 micros = floorDiv(stamp.mtimeNs, 1000);
    if (t.microseconds == 0)
        return floorDiv(micros, 1000) == t.modificationDate.toMSecsSinceEpoch();
    return micros == t.modificationMicros();
}

// A name component that this file system cannot hold.
bool tooLongHere(const QString& name)
{
    // The limit counts encoded bytes, not characters: a name of 200 characters that take two bytes
    // each in UTF-8 needs 400 bytes and is refused although it looks short enough.
    return QFile::encodeName(name).size() > NAME_MAX;
}

// Moves a file into place without replacing anything that is there.
bool renameNoReplace(const QString& from, const QString& to)
{
    return TKFileOps::renameNoReplace(from, to);
}

// Copies one child of a folder in hand while it is locked; a child already locked by this
// service (further up the same walk) is not locked again.
template <typename Copy>
bool copyChildLocked(QSet<QString>& lockedFiles, const QString& childFull, const QString& childRel, Copy copy)
{
    // A child locked elsewhere makes the result false, so the folder copy around it counts as
    // incomplete. A lock already held from further up is left for its owner to release.
    const bool ownLock = !lockedFiles.contains(childFull);
    if (ownLock && !TKFileLocker::instance().tryLockFile(childFull)) {
        TKLog::log("SYNC_EXT::Excluded from dropbox sync (locked in other thread): %@", childRel);
        return false;
    }
    if (ownLock)
        lockedFiles.insert(childFull);
    const bool ok = copy();
    // The copy may have released the lock itself, as takeOutOfStep does after a download. Removing
    // the path from the set tells whether the lock is still held, so it is not released twice.
    if (ownLock && lockedFiles.remove(childFull))
        TKFileLocker::instance().unlockFile(childFull);
    return ok;
}

} // namespace

// ---- lifecycle ---------------------------------------------------------------------------

TKDropboxService& TKDropboxService::instance()
{
    // The function-local static makes concurrent first calls wait for one construction. The
    // service is not deleted, so its destructor, which waits for the sync thread, does not run at
    // program exit.
    static TKDropboxService* service = [] {
        auto manager = DropboxAccountManager::create(DropboxConfig::applicationKey(), DropboxConfig::fromSettings());
        DropboxAccountManager::setSharedManager(manager);
        return new TKDropboxService(manager, Options {});
    }();
    return *service;
}

// A linked account gets its filesystem here, before the observer is added, so a first pass does
// not depend on an account event. The delayed first pass starts from a timer bound to m_context
// and is dropped if that object goes before the delay is over.
TKDropboxService::TKDropboxService(std::shared_ptr<DropboxAccountManager> manager, Options options)
    : m_manager(std::move(manager))
    , m_options(std::move(options))
    , m_context(std::make_unique<QObject>())
    , m_alive(std::make_shared<std::atomic<bool>>(true))
{
    setServiceID(kServiceID);
    if (!m_options.reachable)
        m_options.reachable = [] { return Reachability::internetAvailable(); };
    if (m_manager) {
        if (std::shared_ptr<DropboxAccount> account = m_manager->linkedAccount())
            setFilesystem(DropboxFilesystem::create(account));
        m_manager->addObserver(this, [this](std::shared_ptr<DropboxAccount> account) { accountChanged(account); });
    }
    if (m_options.automaticPasses) {
        // Blocks queued on the sync thread hold their own reference to this flag, so it can still
        // be read after the service is gone. Each such block has to check it before it touches a
        // member.
        std::shared_ptr<std::atomic<bool>> alive = m_alive;
        QTimer::singleShot(m_options.startupDelayMs, m_context.get(), [this, alive] {
            TKSyncThread::instance().post([this, alive] {
                if (*alive)
                    syncThread();
            });
        });
    }
}

TKDropboxService::~TKDropboxService()
{
    *m_alive = false;
    if (m_manager)
        m_manager->removeObserver(this);
    // A QTimer has to be stopped and deleted on the thread it lives in, hence the trip to the sync
    // thread. Waiting keeps the members alive until the block has run, and the flag was cleared
    // first so that blocks reached from then on start no pass.
    TKSyncThread::instance().performAndWait([this] {
        delete m_syncTimer;
        m_syncTimer = nullptr;
        unlockLockedFiles();
    });
}

// Returns a shared reference taken under the lock, so a caller keeps its filesystem alive even
// when an account change replaces the member a moment later.
std::shared_ptr<DropboxFilesystem> TKDropboxService::filesystem() const
{
    std::lock_guard<std::mutex> lock(m_fsMutex);
    return m_filesystem;
}

void TKDropboxService::setFilesystem(std::shared_ptr<DropboxFilesystem> fs)
{
    std::lock_guard<std::mutex> lock(m_fsMutex);
    m_filesystem = std::move(fs);
}

// m_fs is set when a pass starts, so the helpers of that pass keep talking to one filesystem even
// if an account change swaps the other member meanwhile. Before the first pass the filesystem of
// the account serves.
std::shared_ptr<DropboxFilesystem> TKDropboxService::currentFs() const
{
    return m_fs ? m_fs : filesystem();
}

void TKDropboxService::setDelegate(TKSyncServiceDelegate* delegate)
{
    TKSyncService::setDelegate(delegate);
    if (m_options.automaticPasses)
        QTimer::singleShot(m_options.delegateDelayMs, m_context.get(), [this] { sync(); });
}

void TKDropboxService::sync(void*)
{
    std::shared_ptr<std::atomic<bool>> alive = m_alive;
    TKSyncThread::instance().post([this, alive] {
        if (*alive)
            syncThread();
    });
}

void TKDropboxService::link(QWidget* window)
{
    // The callback has nothing to do because the result of linking arrives through the observer
    // added in the constructor, which ends in accountChanged.
    if (m_manager)
        m_manager->linkFromWindow(window, [](std::shared_ptr<DropboxAccount>) {});
}

void TKDropboxService::unlink()
{
    std::shared_ptr<std::atomic<bool>> alive = m_alive;
    TKSyncThread::instance().post([this, alive] {
        if (*alive)
            unlinkThread();
    });
}

bool TKDropboxService::isLinked() const
{
    return m_manager && !m_manager->linkedAccounts().isEmpty();
}

void TKDropboxService::unlinkThread()
{
    if (!TKSyncThread::instance().isCurrentThread())
        return;
    // While this flag is set the sync thread is blocked in the call below, so no pass can be
    // running. An account change reported during that time lets clearRecord work at once on the
    // main thread instead of posting to the blocked thread. The flag has to be set before the main
    // thread gets its turn and reset after it.
    m_syncThreadHeld = true;
    TKMainThread::runAndWait([this] { unlinkWithLockedSyncThread(); });
    m_syncThreadHeld = false;
}

void TKDropboxService::unlinkWithLockedSyncThread()
{
    if (!onMainThread() || !m_manager)
        return;
    for (const std::shared_ptr<DropboxAccount>& account : m_manager->linkedAccounts())
        account->unlink();
}

// A linked account first gets its filesystem and then a pass, so the posted pass finds the new
// one. A null or unlinked account has its record cleared: entries left behind would make items
// that a later account does not hold look deleted on Dropbox, and the pass would move the local
// ones to the Trash.
void TKDropboxService::accountChanged(const std::shared_ptr<DropboxAccount>& account)
{
    if (account && account->isLinked()) {
        setFilesystem(DropboxFilesystem::create(account));
        sync();
        if (TKSyncServiceDelegate* d = delegate())
            d->serviceLinked(kServiceID);
        return;
    }
    clearRecord();
    if (TKSyncServiceDelegate* d = delegate())
        d->serviceUnlinked(kServiceID);
}

void TKDropboxService::clearRecord()
{
    auto clear = [] {
        TKSynchronizedItems& record = TKSynchronizedItems::instance();
        record.reloadIfChanged();
        record.deleteAllItemsForService(kServiceID);
    };
    // While the sync thread is held by unlinking, or on it, no pass can run: clear at once.
    // An unlinking that the client reported on its own waits for the running pass.
    if (m_syncThreadHeld.load() || TKSyncThread::instance().isCurrentThread()) {
        clear();
        return;
    }
    std::shared_ptr<std::atomic<bool>> alive = m_alive;
    TKSyncThread::instance().post([alive, clear] {
        if (*alive)
            clear();
    });
}

void TKDropboxService::folderSwitchRequested()
{
    ++m_pendingSwitches;
}

void TKDropboxService::folderSwitchDone()
{
    // fetch_sub returns the count before the subtraction. From 2 it returns 2 and leaves 1, so one
    // switch is still pending; from 0 it leaves -1, which is put back to 0 so that a surplus call
    // does not cancel out a later request.
    if (m_pendingSwitches.fetch_sub(1) <= 0)
        m_pendingSwitches = 0;
}

// A pass counts in m_stats and copies the result to m_lastPass under the lock when it ends, so a
// reader on another thread does not see the counts of a pass that is still running.
TKDropboxService::PassStats TKDropboxService::lastPass() const
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_lastPass;
}

// The delegate is read now but called when the main thread reaches the block, so it has to outlive
// the notifications queued for it. The pass goes on without waiting for the delegate's work.
void TKDropboxService::notifyDelegate(const std::function<void(TKSyncServiceDelegate*)>& fn)
{
    TKSyncServiceDelegate* d = delegate();
    if (!d)
        return;
    TKMainThread::post([d, fn] { fn(d); }, TKMainThread::MainThreadPolicy::Queue);
}

// ---- the pass ----------------------------------------------------------------------------

void TKDropboxService::syncThread()
{
    // A pass started by sync() takes the place of the scheduled one, so the waiting timer is
    // dropped. It is deleted later rather than at once because this function may be running inside
    // that timer's own timeout handler.
    if (m_syncTimer) {
        m_syncTimer->stop();
        m_syncTimer->deleteLater();
        m_syncTimer = nullptr;
    }
    std::shared_ptr<DropboxFilesystem> fs = filesystem();
    TKSyncServiceDataSource* ds = dataSource();
    if (stopRequested()) {
        TKLog::log("SYNC::Synchronisation stopped; no further pass");
        return; // and no timer for another
    }
    bool run = enabled() && m_options.reachable() && ds && fs && !fs->isShutDown();
    // The listing is refreshed only after the conditions above hold. Working from a listing that
    // is not current could show recorded items as absent, and an absent recorded item is treated
    // as deleted.
    if (run && !fs->refreshMetadata()) {
        TKLog::log("SYNC::Dropbox listing is not current; sync postponed");
        run = false;
    }
    run = run && fs->completedFirstSync();
    if (run) {
        const QString library = QDir::cleanPath(ds->documentsFolder());
        // Entries are paths relative to one library folder. Held against another folder, nearly
        // all of them could look deleted locally, so the pass waits until the record and the data
        // source name the same cleaned path.
        if (library.isEmpty() || QDir::cleanPath(TKSynchronizedItems::documentsFolder()) != library) {
            TKLog::log("SYNC::!!!The record of synced items belongs to another folder than %@; sync postponed", library);
            run = false;
        }
    }
    if (!run) {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        ++m_lastPass.passesSkipped;
        runSyncTimer();
        return;
    }

    m_fs = fs;
    // The two totals are saved before the pass because its fresh PassStats replaces m_lastPass as
    // a whole at the end. With 3 passes run and 2 skipped before, the new value holds 4 and 2.
    const int passesRun = lastPass().passesRun;
    const int passesSkipped = lastPass().passesSkipped;
    m_stats = PassStats {};
    m_stopped = false;
    setIsSyncing(true);
    notifyDelegate([](TKSyncServiceDelegate* d) { d->syncStarted(kServiceID); });
    m_docFolderContentChanged = false;
    m_holdDeletions = false;
    TKSynchronizedItems::instance().reloadIfChanged();
    m_library = QDir::cleanPath(ds->documentsFolder());

    if (massDeletionCheck())
        syncFolder(QStringLiteral("/"));
    m_stats.endedEarly = m_stopped;

    setIsSyncing(false);
    notifyDelegate([](TKSyncServiceDelegate* d) { d->syncEnded(kServiceID); });
    // Downloads and created folders only set a flag on the way, so however many items came down,
    // the delegate gets one request to rescan, after the notice that the pass has ended.
    if (m_docFolderContentChanged)
        notifyDelegate([](TKSyncServiceDelegate* d) { d->changesInDocumentFolder(kServiceID); });
    m_sbContent.reset();
    m_dbContent.clear();
    m_pairs.clear();
    unlockLockedFiles();
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        m_lastPass = m_stats;
        m_lastPass.passesRun = passesRun + 1;
        m_lastPass.passesSkipped = passesSkipped;
    }
    runSyncTimer();
}

// The longer of the two waits wins: with an interval of 60000 ms and throttling for another 90000
// ms the result is 90000. Until the first sync has completed the separate first-sync interval is
// the base.
int TKDropboxService::nextTimerInterval() const
{
    std::shared_ptr<DropboxFilesystem> fs = filesystem();
    if (!fs || fs->isShutDown())
        return m_options.intervalMs;
    const int interval = fs->completedFirstSync() ? m_options.intervalMs : m_options.firstSyncIntervalMs;
    return int(qMax<qint64>(interval, fs->throttledForMs()));
}

void TKDropboxService::runSyncTimer()
{
    if (m_syncTimer) {
        m_syncTimer->stop();
        m_syncTimer->deleteLater();
        m_syncTimer = nullptr;
    }
    if (!m_options.automaticPasses || stopRequested())
        return;
    // A timer belongs to the thread that creates it, so this has to run on the sync thread for the
    // timeout to start a pass there. It is single-shot and armed at the end of a pass, so the
    // interval counts from that end and a long pass does not overlap the next.
    m_syncTimer = new QTimer;
    m_syncTimer->setSingleShot(true);
    m_syncTimer->setInterval(nextTimerInterval());
    std::shared_ptr<std::atomic<bool>> alive = m_alive;
    QObject::connect(m_syncTimer, &QTimer::timeout, m_syncTimer, [this, alive] {
        if (*alive)
            syncThread();
    });
    m_syncTimer->start();
}

bool TKDropboxService::hasPendingTimer() const
{
    return m_syncTimer && m_syncTimer->isActive();
}

// The steps ask this between items, and the caller sets m_stopped, which ends the steps that
// follow. Ending there loses nothing: entries are written for items that were completed, so the
// next pass finds the rest still to do.
bool TKDropboxService::shouldStop() const
{
    if (stopRequested()) {
        TKLog::log("SYNC::Synchronisation stopped; ending sync early");
        return true;
    }
    if (folderSwitchPending()) {
        TKLog::log("SYNC::Library folder switch pending; ending sync early");
        return true;
    }
    if (!m_fs || m_fs->isShutDown() || m_fs->isThrottled() || !enabled())
        return true;
    return false;
}

// ---- path forms --------------------------------------------------------------------------

namespace {

// The data source's library folder, cleaned; null when there is none or it is unusable.
QString cleanLibraryFolder(TKSyncServiceDataSource* ds)
{
    // Both unusable forms, an empty folder and "." (the current directory), become a null string.
    // The two path functions below test for null and refuse to work rather than resolve paths
    // against the wrong place.
    if (!ds)
        return QString();
    const QString library = QDir::cleanPath(ds->documentsFolder());
    if (library.isEmpty() || library == QLatin1String("."))
        return QString();
    return library;
}

} // namespace

// With the library "/lib", "/Talks/a.m4a" becomes "/lib/Talks/a.m4a". "/../x" cleans to "/x", lies
// outside the library and gives a null string. Cleaning has to come before the check, or the ".."
// would pass as a plain component.
QString TKDropboxService::fullSandboxPathFromRelative(const QString& relative) const
{
    const QString library = relative.isNull() ? QString() : cleanLibraryFolder(dataSource());
    if (library.isNull())
        return QString();
    const QString full = pathWithLeadingSlash(QDir::cleanPath(library + QLatin1Char('/') + relative));
    // A path that leaves the library folder after cleaning is refused.
    if (!TKFileManager::isPathInFolder(full, library))
        return QString();
    return full;
}

QString TKDropboxService::relativeSandboxPathFromFull(const QString& full) const
{
    const QString library = full.isEmpty() ? QString() : cleanLibraryFolder(dataSource());
    if (library.isNull())
        return QString();
    const QString path = QDir::cleanPath(full);
    if (path == library)
        return QStringLiteral("/");
    // The slash at the end of the prefix keeps a neighbour such as "/lib2/a" from counting as part
    // of "/lib". The cut starts one character before the end of the prefix to keep that slash:
    // from "/lib/Talks/a" with the 5-character prefix "/lib/", mid(4) gives "/Talks/a".
    const QString prefix = library == QLatin1String("/") ? library : library + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return QString();
    return pathWithLeadingSlash(path.mid(prefix.size() - 1));
}

// ---- helpers -----------------------------------------------------------------------------

bool TKDropboxService::isDocument(const QString& fullPath) const
{
    // An empty list of extensions accepts every file, while a missing data source accepts none.
    // The match is on the end of the path and ignores letter case; an empty extension in the list
    // is skipped because every path ends with the empty string.
    TKSyncServiceDataSource* ds = dataSource();
    if (!ds)
        return false;
    const QStringList extensions = ds->documentExtensions();
    if (extensions.isEmpty())
        return true;
    const QString lower = fullPath.toLower();
    for (const QString& ext : extensions)
        if (!ext.isEmpty() && lower.endsWith(ext.toLower()))
            return true;
    return false;
}

// Items that the data source refuses here get no record entry. They are still synced, but
// mergeSBVersion has to settle them by date and content alone.
bool TKDropboxService::canRecord(const QString& relative) const
{
    TKSyncServiceDataSource* ds = dataSource();
    return ds && ds->canResolveConflictForItem(relative);
}

// Builds two views of the record, so that pairing and counting need no scan of it: lower-cased
// path to recorded spelling, and lower-cased folder to its lower-cased children. "/Talks/A.m4a" is
// found under "/talks/a.m4a" and listed as a child of "/talks".
void TKDropboxService::rebuildRecordIndex()
{
    m_recordByLower.clear();
    m_recordChildren.clear();
    if (const TKSynchronizedItems::ServiceItems* items = TKSynchronizedItems::instance().synchronizedItemsForService(kServiceID))
        for (auto it = items->cbegin(); it != items->cend(); ++it)
            indexAdd(it.key());
}

void TKDropboxService::indexAdd(const QString& recordedPath)
{
    const QString lower = lowerOf(recordedPath);
    m_recordByLower.insert(lower, recordedPath);
    // The parent of "/" is computed as "/" again. Listed as its own child, the root would send the
    // recursive walks over this map round without end.
    if (lower != QLatin1String("/"))
        m_recordChildren[parentOfRelative(lower)].insert(lower);
}

// The set of children is taken out of the map before the recursion, so the loop runs over its own
// copy while the nested calls change the map. A parent left without children loses its entry as
// well.
void TKDropboxService::indexRemoveTree(const QString& lowerPath)
{
    const QSet<QString> children = m_recordChildren.take(lowerPath);
    for (const QString& child : children)
        indexRemoveTree(child);
    m_recordByLower.remove(lowerPath);
    auto siblings = m_recordChildren.find(parentOfRelative(lowerPath));
    if (siblings != m_recordChildren.end()) {
        siblings->remove(lowerPath);
        if (siblings->isEmpty())
            m_recordChildren.erase(siblings);
    }
}

QStringList TKDropboxService::recordedChildren(const QString& lowerFolder) const
{
    const QSet<QString> children = m_recordChildren.value(lowerFolder);
    return QStringList(children.cbegin(), children.cend());
}

// Counts what lies below the folder, not the folder itself. A folder with one file and one
// subfolder of two files gives 1 + (1 + 2) = 4.
int TKDropboxService::recordedBelow(const QString& lowerFolder) const
{
    int count = 0;
    for (const QString& child : m_recordChildren.value(lowerFolder))
        count += 1 + recordedBelow(child);
    return count;
}

// The lookup ignores letter case, but the record itself is keyed by the recorded spelling, which
// is handed back for later renaming or deletion. recordedPath is left untouched when nothing is
// found.
std::optional<TKSynchronizedItems::ItemInfo> TKDropboxService::recordFor(const QString& lower, QString* recordedPath) const
{
    auto it = m_recordByLower.constFind(lower);
    if (it == m_recordByLower.cend())
        return std::nullopt;
    if (recordedPath)
        *recordedPath = it.value();
    return TKSynchronizedItems::instance().itemInfo(it.value(), kServiceID);
}

void TKDropboxService::renameRecord(const QString& recordedPath, const QString& relative)
{
    if (recordedPath.isEmpty() || recordedPath == relative)
        return;
    TKSynchronizedItems& record = TKSynchronizedItems::instance();
    // A path that differs in more than letter case is another item, so its old entry is dropped
    // instead of renamed and the caller writes a new one.
    if (lowerOf(recordedPath) != lowerOf(relative)) {
        forgetRecord(recordedPath);
        return;
    }
    // The same item spelt in other letter case: everything recorded below it moves along.
    const QString lower = lowerOf(recordedPath);
    // Both spellings share the same lower-cased keys, but the index also stores the spelling. It
    // is therefore emptied for this subtree before the record changes and filled from the record
    // afterwards; the prefix with its slash keeps "/Talks2" out when "/Talks" is renamed.
    indexRemoveTree(lower);
    record.renameItem(recordedPath, relative, kServiceID);
    if (const TKSynchronizedItems::ServiceItems* items = record.synchronizedItemsForService(kServiceID)) {
        const QString prefix = relative + QLatin1Char('/');
        for (auto it = items->cbegin(); it != items->cend(); ++it)
            if (it.key() == relative || it.key().startsWith(prefix))
                indexAdd(it.key());
    }
}

// Writes that both sides match, so it may be called only once they do. The entry joins the local
// stamp to Dropbox's revision and hash; a missing side, a folder or a symbolic link writes
// nothing. A caller that passes `local` has the file recorded as it was at that moment instead of
// as it is now.
void TKDropboxService::recordInStep(const QString& relative, const QString& oldRecordedPath,
                                    const std::optional<LocalStamp>& local)
{
    if (!canRecord(relative))
        return;
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString full = fullSandboxPathFromRelative(relative);
    if (!fs || full.isEmpty())
        return;
    const std::optional<DropboxFileInfo> info = fs->fileInfoForPath(DropboxPath(relative));
    const LocalStamp stamp = local ? *local : stampOf(full);
    if (!info || info->isFolder || !stamp.exists || stamp.isLink || stamp.isFolder)
        return;
    // Without an old path the index supplies the recorded spelling, so an item whose letter case
    // changed is renamed in the record instead of getting a second entry beside the first.
    QString old = oldRecordedPath;
    if (old.isEmpty())
        old = m_recordByLower.value(lowerOf(relative));
    renameRecord(old, relative);
    TKSynchronizedItems::ItemInfo entry;
    entry.setModificationMicros(floorDiv(stamp.mtimeNs, 1000));
    entry.rev = info->rev;
    entry.contentHash = info->contentHash;
    entry.size = stamp.size;
    entry.inode = stamp.inode;
    entry.changeTimeNs = stamp.ctimeNs;
    TKSynchronizedItems::instance().addItem(relative, entry, kServiceID);
    indexAdd(relative);
}

// The local version of a conflicting pair has been kept as a conflict copy: the entry takes
// the local file as it is now, and keeps Dropbox's side as it was, so that the next pass
// brings Dropbox's version down without copying the same local version again.
void TKDropboxService::recordKeptAside(const Pair& pair)
{
    const LocalStamp stamp = stampOf(pair.fullPath);
    const QString hash = localHashOf(pair.fullPath, stamp);
    if (!stamp.exists || hash.isEmpty())
        return;
    TKSynchronizedItems::ItemInfo entry = pair.record ? *pair.record : TKSynchronizedItems::ItemInfo {};
    entry.setModificationMicros(floorDiv(stamp.mtimeNs, 1000));
    entry.size = stamp.size;
    entry.inode = stamp.inode;
    entry.changeTimeNs = stamp.ctimeNs;
    // The two sides now differ on purpose, so the entry can hold two hashes: the local one for
    // later local comparisons and contentHash for Dropbox's side. The local hash stays empty when
    // both are equal.
    entry.localHash = hash == entry.contentHash ? QString() : hash;
    renameRecord(pair.recordedPath, pair.relative);
    TKSynchronizedItems::instance().addItem(pair.relative, entry, kServiceID);
    indexAdd(pair.relative);
}

// The index loses everything below the path too, so after a folder is deleted its former contents
// are no longer found by recordFor or recordedChildren.
void TKDropboxService::forgetRecord(const QString& recordedPath)
{
    if (recordedPath.isEmpty())
        return;
    TKSynchronizedItems::instance().deleteItem(recordedPath, kServiceID);
    indexRemoveTree(lowerOf(recordedPath));
}

// The cache is keyed by path and tied to the stamp, so a file whose stamp no longer matches is
// read again. Links, folders and missing files give an empty string, and so callers have to keep
// an empty hash from passing as a match.
QString TKDropboxService::localHashOf(const QString& fullPath, const LocalStamp& stamp)
{
    if (!stamp.exists || stamp.isLink || stamp.isFolder)
        return QString();
    auto it = m_hashCache.constFind(fullPath);
    if (it != m_hashCache.cend() && it->stamp == stamp)
        return it->hash;
    const QString hash = DropboxContentHash::hashOfFile(fullPath);
    ++m_stats.localHashes;
    // Only a file that did not change while it was read is cached.
    if (!hash.isEmpty() && stampOf(fullPath) == stamp)
        m_hashCache.insert(fullPath, {stamp, hash});
    return hash;
}

// Works from cheap to costly. A different date or a different known size is a change; the same
// inode, size and change time is none, without reading the file; what remains is settled by the
// content hash. A negative recorded size means that the size is not known and is not compared.
bool TKDropboxService::localChanged(const Pair& pair, const TKSynchronizedItems::ItemInfo& t, bool* restamp)
{
    if (restamp)
        *restamp = false;
    const LocalStamp& stamp = pair.stamp;
    if (!sameLocalDate(stamp, t) || (t.size >= 0 && stamp.size != t.size))
        return true;
    if (t.inode == stamp.inode && t.size == stamp.size && t.changeTimeNs == stamp.ctimeNs)
        return false;
    // Same date and size, but written since or moved: the content tells.
    const QString recorded = t.recordedLocalHash();
    if (recorded.isEmpty())
        return false; // an entry without a hash knows the date only
    const QString now = localHashOf(pair.fullPath, stamp);
    // A file that cannot be hashed counts as changed. That errs toward keeping it:
    // removeDeletedItemsFromSandobx moves only unchanged files to the Trash.
    if (now.isEmpty())
        return true;
    if (now != recorded)
        return true;
    // The content is the recorded one but the file was moved or rewritten, for instance put back
    // under a new inode with its old date. The caller is told to renew the entry, after which the
    // cheaper test above answers without another hash.
    if (restamp)
        *restamp = true;
    return false;
}

// A missing Dropbox hash has to answer false: an unreadable local file also hashes to an empty
// string, and the two would otherwise count as equal.
bool TKDropboxService::sameLocalContent(const Pair& pair)
{
    return pair.remote && !pair.remote->contentHash.isEmpty()
        && localHashOf(pair.fullPath, pair.stamp) == pair.remote->contentHash;
}

// A positive offset means that the server's clock is ahead of the local one. The stored fallback
// is in whole seconds and is scaled to milliseconds here.
qint64 TKDropboxService::clockOffsetMs(const std::shared_ptr<DropboxFilesystem>& fs) const
{
    // The Date header of every answer is the first source; the server time of our own last
    // upload (learnServerClock) serves only while no answer had a usable Date header.
    if (fs)
        if (const std::optional<qint64> fromDate = fs->serverClockOffsetMs())
            return qAbs(*fromDate) < kDateToleranceMs ? 0 : *fromDate;
    return m_clockOffset.load() * 1000;
}

// The offset is subtracted: with the server 5 seconds ahead, a file stamped 12:00:05 there was
// written at 12:00:00 by the local clock.
QDateTime TKDropboxService::toLocalClock(const QDateTime& serverTime) const
{
    return serverTime.addMSecs(-clockOffsetMs(m_fs));
}

void TKDropboxService::learnServerClock(const QDateTime& serverTime, qint64 sentAtMs)
{
    if (!serverTime.isValid())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The server stamped the upload (in whole seconds) between sending and the answer.
    const qint64 serverMs = serverTime.toMSecsSinceEpoch() + 500;
    // The server time is held against the middle of the round trip. Sent at 10000 ms and answered
    // at 11000 ms gives 10500; a server stamp of 15000 ms counts as 15500, the middle of its
    // second, so the offset is 5000 ms and 5 seconds are stored.
    const qint64 offsetMs = serverMs - (sentAtMs + now) / 2;
    const qint64 offset = qAbs(offsetMs) < kDateToleranceMs ? 0 : offsetMs / 1000;
    if (m_clockOffset.exchange(offset) != offset || !m_clockKnown.exchange(true))
        TKLog::log("SYNC_EXT::Dropbox clock differs from ours by %d seconds", offset);
}

// The pointer leads into m_pairs and is good only until that list is rebuilt, which
// loadFoldersContents does. An unknown path gives null.
TKDropboxService::Pair* TKDropboxService::pairFor(const QString& lower)
{
    auto it = m_pairIndex.constFind(lower);
    return it == m_pairIndex.cend() ? nullptr : &m_pairs[*it];
}

// Called after a download so that the remaining steps of the same folder leave the new file alone.
// It gives up the lock and takes the item out of the local contents, the Dropbox contents and the
// pairs still to be handled.
void TKDropboxService::takeOutOfStep(const QString& fullPath)
{
    const QString p = pathWithLeadingSlash(fullPath);
    bool removed = false;
    if (m_lockedFiles.remove(p)) {
        TKFileLocker::instance().unlockFile(p);
    }
    if (m_sbContent)
        if (TKFileInfoPtr node = m_sbContent->fileInfoByPath(p))
            removed = m_sbContent->removeFileInfo(node) || removed;
    for (qsizetype i = 0; i < m_dbContent.size(); ++i) {
        // The comparison ignores letter case because Dropbox may spell the item differently from
        // the local path that was just written.
        if (lowerOf(fullSandboxPathFromRelative(m_dbContent[i].path.stringValue())) == lowerOf(p)) {
            m_dbContent.removeAt(i);
            removed = true;
            break;
        }
    }
    for (Pair& pair : m_pairs)
        if (pair.fullPath == p) {
            // The pair is marked instead of removed, so the positions in m_pairIndex stay right
            // and the loops that walk m_pairs by index skip nothing.
            pair.done = true;
            removed = true;
        }
    if (removed)
        TKLog::log("SYNC_EXT::Excluded from further sync (copied from dropbox): %@", relativeSandboxPathFromFull(p));
}

// ---- the mass-deletion guard -------------------------------------------------------------

void TKDropboxService::countDeletions(const QString& folder, int* deletions)
{
    // A rehearsal that changes nothing. A recorded item present on exactly one side counts
    // together with everything recorded below it, so a missing folder with 9 entries inside adds
    // 10; one missing on both sides adds nothing, and a folder on both sides is descended into.
    // Changes on the remaining side are not looked at, so the count can exceed what the pass would
    // really delete.
    const QString full = fullSandboxPathFromRelative(folder);
    TKSyncServiceDataSource* ds = dataSource();
    if (full.isEmpty() || !ds)
        return;
    TKFileInfoPtr local = TKFileManager::instance().fileInfoForPath(full, ds->documentExtensions(), 1);
    const std::optional<QList<DropboxFileInfo>> remote = m_fs->listFolder(DropboxPath(folder));
    if (!local || !remote)
        return; // that folder's step would end without changes
    QHash<QString, bool> localFolders;
    QHash<QString, QString> localRelative;
    for (const TKFileInfoPtr& child : local->childItems()) {
        const QString rel = relativeSandboxPathFromFull(child->path());
        if (!rel.isEmpty()) {
            localFolders.insert(lowerOf(rel), child->isFolder());
            localRelative.insert(lowerOf(rel), rel);
        }
    }
    QHash<QString, bool> remoteFolders;
    for (const DropboxFileInfo& info : *remote)
        remoteFolders.insert(lowerOf(info.path.stringValue()), info.isFolder);
    for (const QString& lower : recordedChildren(lowerOf(folder))) {
        const bool isLocal = localFolders.contains(lower);
        const bool isRemote = remoteFolders.contains(lower);
        if (isLocal != isRemote)
            *deletions += 1 + recordedBelow(lower);
        else if (isLocal && localFolders.value(lower) && remoteFolders.value(lower))
            countDeletions(localRelative.value(lower), deletions);
    }
}

bool TKDropboxService::massDeletionCheck()
{
    // The index has to be rebuilt here, since the count below and the pairing of the whole pass
    // read it. Every path answers true: too many deletions do not cancel the pass, they set
    // m_holdDeletions, and the pass goes on with its other work.
    rebuildRecordIndex();
    const int total = int(m_recordByLower.size());
    if (total == 0)
        return true;
    int deletions = 0;
    countDeletions(QStringLiteral("/"), &deletions);
    // Both limits have to be passed. Of 12 items, 6 deletions are allowed because 6 * 2 is not
    // more than 12, and 7 are held back; of 8 items, 5 are allowed because 5 is not more than the
    // handful.
    if (deletions > kHandful && deletions * 2 > total) {
        holdDeletionsNotice(deletions, total);
        m_stats.deletionsHeld = true;
        // The removal steps read this flag and skip a deletion without touching its entry. The
        // item still has a pair from its remaining side, so updateSynchronizedItems keeps the
        // entry too, and a later pass looks at the same deletion again.
        m_holdDeletions = true;
        return true;
    }
    m_deletionNoticeGiven = false;
    return true;
}

void TKDropboxService::holdDeletionsNotice(int deletions, int total)
{
    TKLog::log("SYNC::!!!Deletions held back: the pass would delete %d of %d synced items "
               "(is the library folder empty or not mounted?); new and changed items still sync",
               deletions, total);
    // The log gets a line on every held pass, the user one notice for a run of them. A later check
    // of a record with entries that stays within the limits makes the next hold speak up again.
    if (m_deletionNoticeGiven)
        return;
    m_deletionNoticeGiven = true;
    const QString text = QCoreApplication::translate(
        "TKDropboxService",
        "Dropbox synchronisation did not delete anything: it would have deleted %1 of %2 synchronised items. "
        "Is the library folder empty or on a disk that is not mounted? New and changed recordings are still synchronised.")
        .arg(deletions)
        .arg(total);
    notifyDelegate([text](TKSyncServiceDelegate* d) { d->syncNotice(kServiceID, text); });
}

// ---- the step of a folder ----------------------------------------------------------------

void TKDropboxService::syncFolder(const QString& folder)
{
    TKLog::log("SYNC::Start sync folder with dropbox: %@", folder);
    if (shouldStop()) {
        m_stopped = true;
        return;
    }
    if (!validateRootFolderPath(folder))
        return;
    m_cantLockFiles.clear();
    if (!loadFoldersContents(folder)) {
        unlockLockedFiles();
        return;
    }
    // Clashes of kind go first because none of the later steps takes a pair that is a file on one
    // side and a folder on the other. The work is done on a copy, since the transfers inside mark
    // entries of m_pairs as done.
    for (qsizetype i = 0; i < m_pairs.size() && !m_stopped; ++i) {
        if (m_pairs[i].local && m_pairs[i].remote && !m_pairs[i].done && m_pairs[i].local->isFolder() != m_pairs[i].remote->isFolder) {
            if ((m_stopped = shouldStop()))
                break;
            Pair pair = m_pairs[i];
            resolveKindClash(pair);
        }
    }
    // The next four steps share the pairs out by what is present. An item on one side without an
    // entry is new and is copied across; the same item with an entry was deleted on the other
    // side. Items on both sides are left to mergeFiles, so an item on one side has one step that
    // takes it.
    copyNewItemsToSandbox(folder);
    copyNewItemsToDropbox(folder);
    removeDeletedItemsFromDropbox(folder);
    removeDeletedItemsFromSandobx(folder);
    mergeFiles();
    // This lists and pairs the folder again, so it has to come after the transfers: folders made
    // on either side by the steps above are then seen on both and appear among the child folders
    // below.
    updateSynchronizedItems(folder);
    // The names are collected before the recursion because the step of a child folder replaces
    // m_pairs with its own. The locks of this folder are also given up first, so they are not held
    // during the descent.
    const QStringList children = childFolders();
    unlockLockedFiles();
    for (const QString& child : children) {
        if (m_stopped || shouldStop()) {
            m_stopped = true;
            return;
        }
        syncFolder(child);
    }
}

// A folder is accepted when it exists on either side. The root is accepted without asking Dropbox;
// if it cannot be read, loadFoldersContents ends the step.
bool TKDropboxService::validateRootFolderPath(const QString& folder)
{
    if (folder.isEmpty() || !m_fs)
        return false;
    const QString full = fullSandboxPathFromRelative(folder);
    if (full.isEmpty())
        return false;
    if (TKFileManager::isFolder(full))
        return true;
    if (folder == QLatin1String("/"))
        return true;
    const std::optional<DropboxFileInfo> info = m_fs->fileInfoForPath(DropboxPath(folder));
    return info && info->isFolder;
}

bool TKDropboxService::loadFoldersContents(const QString& folder)
{
    const std::optional<QList<DropboxFileInfo>> listing = m_fs->listFolder(DropboxPath(folder));
    // A folder that cannot be listed ends the step instead of passing as empty, since its recorded
    // items would then look deleted on Dropbox. The local side below is treated alike, for the
    // same reason in the other direction.
    if (!listing) {
        TKLog::log("SYNC::!!!Unable to list Dropbox folder: %@", folder);
        return false;
    }
    m_dbContent.clear();
    const QString lowerFolder = lowerOf(folder);
    for (const DropboxFileInfo& info : *listing) {
        // Names from Dropbox are outside input.
        const QString text = info.path.stringValue();
        const QString name = lastComponent(text);
        // An item is taken only with a valid path and a usable name, as a direct child of the
        // folder asked for, and with a place inside the library. An item "/Other/x" in the listing
        // of "/Talks" is refused by the parent test.
        if (!info.path.isValid() || !DropboxPath::isUsableName(name) || lowerOf(parentOfRelative(text)) != lowerFolder
            || fullSandboxPathFromRelative(text).isEmpty()) {
            TKLog::log("SYNC::!!!Refused item of Dropbox listing: %@", text);
            continue;
        }
        if (refusedName(info))
            continue;
        m_dbContent << info;
    }
    TKSyncServiceDataSource* ds = dataSource();
    const QString full = fullSandboxPathFromRelative(folder);
    m_sbContent = ds && !full.isEmpty() ? TKFileManager::instance().fileInfoForPath(full, ds->documentExtensions(), 1) : nullptr;
    if (!m_sbContent || !m_sbContent->isFolder()) {
        m_sbContent.reset();
        TKLog::log("SYNC::!!!Unable to read local folder: %@", folder);
        return false;
    }
    // Pairing needs both contents, and locking needs the pairs. Whatever is locked elsewhere drops
    // out at this point, so the steps that follow work on pairs whose paths this service has
    // locked.
    buildPairs(folder);
    lockAndRemoveLockedInContents();
    return true;
}

// A Dropbox item whose name this file system cannot hold is left alone while it stays as it
// is; it is logged once.
bool TKDropboxService::refusedName(const DropboxFileInfo& info)
{
    // The refusal is tied to the revision: the same one is turned away without a new log line, a
    // different one is tried again. downloadFile adds names here as well when the file system
    // turns them down.
    const QString lower = lowerOf(info.path.stringValue());
    auto it = m_refusedNames.constFind(lower);
    if (it != m_refusedNames.cend()) {
        if (*it == info.rev)
            return true;
        m_refusedNames.erase(it);
    }
    if (!tooLongHere(info.path.name()))
        return false;
    m_refusedNames.insert(lower, info.rev);
    TKLog::log("SYNC::!!!Dropbox item left alone, its name is too long for this file system: %@", info.path.stringValue());
    return true;
}

void TKDropboxService::buildPairs(const QString& folder)
{
    Q_UNUSED(folder);
    // Local items are entered first and Dropbox items join them by lower-cased path, so
    // "/Talk.m4a" here and "/talk.m4a" there make one pair under the local spelling. An item found
    // only on Dropbox keeps Dropbox's spelling.
    m_pairs.clear();
    m_pairIndex.clear();
    m_caseVariants.clear();
    QHash<QString, QString> remoteNames; // lower -> Dropbox spelling
    for (const DropboxFileInfo& info : std::as_const(m_dbContent))
        remoteNames.insert(lowerOf(info.path.stringValue()), info.path.stringValue());

    // Local children by lower-cased path; of names that differ only in case one is synced.
    QMap<QString, TKFileInfoList> byLower;
    for (const TKFileInfoPtr& child : m_sbContent->childItems()) {
        const QString rel = relativeSandboxPathFromFull(child->path());
        if (rel.isEmpty() || rel == QLatin1String("/"))
            continue;
        // A symbolic link may lead out of the library: the pass neither reads nor writes
        // through it.
        if (stampOf(child->path()).isLink) {
            if (!m_loggedLinks.contains(child->path())) {
                m_loggedLinks.insert(child->path());
                TKLog::log("SYNC::Left out of dropbox sync (a symbolic link): %@", rel);
            }
            continue;
        }
        byLower[lowerOf(rel)] << child;
    }
    for (auto it = byLower.cbegin(); it != byLower.cend(); ++it) {
        TKFileInfoList variants = it.value();
        std::sort(variants.begin(), variants.end(),
                  [](const TKFileInfoPtr& a, const TKFileInfoPtr& b) { return a->path() < b->path(); });
        // Sorting makes the choice repeatable. The recorded spelling is preferred, then Dropbox's
        // when nothing is recorded, then the first in order: of "A.m4a" and "a.m4a" the second is
        // kept if the record says "/a.m4a". Switching between the two from pass to pass would
        // overwrite one recording with the other.
        TKFileInfoPtr keep = variants.first();
        if (variants.size() > 1) {
            const QString recorded = m_recordByLower.value(it.key());
            const QString remote = remoteNames.value(it.key());
            for (const TKFileInfoPtr& v : variants) {
                const QString rel = relativeSandboxPathFromFull(v->path());
                if (rel == recorded || (recorded.isEmpty() && rel == remote)) {
                    keep = v;
                    break;
                }
            }
            for (const TKFileInfoPtr& v : variants) {
                if (v == keep)
                    continue;
                // Remembered for updateSynchronizedItems, which does not forget an entry whose
                // path matches one of these names.
                m_caseVariants.insert(pathWithLeadingSlash(QDir::cleanPath(v->path())));
                TKLog::log("SYNC::Left out of dropbox sync (name differs from another only in letter case): %@",
                           relativeSandboxPathFromFull(v->path()));
            }
        }
        Pair pair;
        pair.lower = it.key();
        pair.relative = relativeSandboxPathFromFull(keep->path());
        pair.fullPath = pathWithLeadingSlash(QDir::cleanPath(keep->path()));
        pair.local = keep;
        pair.stamp = stampOf(pair.fullPath);
        m_pairIndex.insert(pair.lower, m_pairs.size());
        m_pairs << pair;
    }
    for (const DropboxFileInfo& info : std::as_const(m_dbContent)) {
        const QString text = info.path.stringValue();
        if (!info.isFolder && !isDocument(fullSandboxPathFromRelative(text)))
            continue; // not a document: left alone
        const QString lower = lowerOf(text);
        if (Pair* p = pairFor(lower)) {
            // The first Dropbox item for a lower-cased path stays with the pair; a second one does
            // not replace it.
            if (!p->remote)
                p->remote = info;
            continue;
        }
        Pair pair;
        pair.lower = lower;
        pair.relative = text;
        pair.fullPath = fullSandboxPathFromRelative(text);
        pair.remote = info;
        m_pairIndex.insert(pair.lower, m_pairs.size());
        m_pairs << pair;
    }
    // Entries are looked up once the list is complete, so pairs from both sources get theirs.
    // Whether local, remote and record are set is what the later steps decide by.
    for (Pair& p : m_pairs)
        p.record = recordFor(p.lower, &p.recordedPath);
}

void TKDropboxService::lockAndRemoveLockedInContents()
{
    // A path this service already holds is accepted again, which matters when
    // updateSynchronizedItems loads the same folder a second time before its locks are released.
    QList<Pair> kept;
    for (const Pair& pair : std::as_const(m_pairs)) {
        const QString p = pair.fullPath;
        if (p.isEmpty())
            continue;
        if (m_lockedFiles.contains(p) || TKFileLocker::instance().tryLockFile(p)) {
            m_lockedFiles.insert(p);
            kept << pair;
            continue;
        }
        if (!m_cantLockFiles.contains(p)) {
            // An item left out here has no pair, just like one that is gone from both sides. This
            // set lets updateSynchronizedItems tell the two apart and keep the entry of an item
            // that is merely busy.
            m_cantLockFiles.insert(p);
            TKLog::log("SYNC_EXT::Excluded from dropbox sync (locked in other thread): %@", pair.relative);
        }
        if (pair.local && m_sbContent)
            m_sbContent->removeFileInfo(pair.local);
    }
    m_pairs = kept;
    // Dropped pairs shift the positions of those after them, so the index is numbered afresh; the
    // old one would lead pairFor to the wrong item.
    m_pairIndex.clear();
    for (qsizetype i = 0; i < m_pairs.size(); ++i)
        m_pairIndex.insert(m_pairs[i].lower, i);
}

void TKDropboxService::unlockLockedFiles()
{
    for (const QString& path : std::as_const(m_lockedFiles))
        TKFileLocker::instance().unlockFile(path);
    m_lockedFiles.clear();
}

// New on Dropbox: not here, not recorded.
void TKDropboxService::copyNewItemsToSandbox(const QString& folder)
{
    Q_UNUSED(folder);
    for (qsizetype i = 0; i < m_pairs.size(); ++i) {
        if (m_stopped || (m_stopped = shouldStop()))
            return;
        Pair pair = m_pairs[i];
        if (pair.done || pair.local || !pair.remote || pair.record)
            continue;
        // Without replace the download takes an empty place only, so a file that turned up locally
        // since the listing is kept and the next pass pairs the two.
        copyItemToSandbox(pair.relative, false);
    }
}

// New here: not on Dropbox, not recorded.
void TKDropboxService::copyNewItemsToDropbox(const QString& folder)
{
    Q_UNUSED(folder);
    for (qsizetype i = 0; i < m_pairs.size(); ++i) {
        if (m_stopped || (m_stopped = shouldStop()))
            return;
        Pair pair = m_pairs[i];
        if (pair.done || !pair.local || pair.remote || pair.record)
            continue;
        // Without replace the upload is refused if Dropbox has come to hold an item at this path
        // since the pairs were built.
        copyItemToDropbox(pair.relative, false);
    }
}

// Gone here, recorded: deleted locally since the last pass, unless Dropbox changed it since.
void TKDropboxService::removeDeletedItemsFromDropbox(const QString& folder)
{
    if (folder.isNull())
        return;
    for (qsizetype i = 0; i < m_pairs.size(); ++i) {
        if (m_stopped || (m_stopped = shouldStop()))
            return;
        Pair pair = m_pairs[i];
        if (pair.done || pair.local || !pair.remote || !pair.record)
            continue;
        const DropboxFileInfo& remote = *pair.remote;
        if (remote.isFolder) {
            if (remoteFolderUnchanged(pair.relative)) {
                if (m_holdDeletions)
                    continue;
                // Dropbox deletes a folder with whatever is in it now: another client may
                // have added to it since the listing, so ask Dropbox again right before.
                const std::optional<bool> still = remoteFolderStillUnchanged(pair.relative);
                // The answer has three values. No value means that Dropbox could not be asked, and
                // nothing is done on either side; false goes on below and brings the folder back
                // here; true deletes it.
                if (!still) {
                    TKLog::log("SYNC::!!!Unable to read Dropbox folder before deleting it, left for a later pass: %@", pair.relative);
                    continue;
                }
                if (*still) {
                    if (deleteItemFromDropbox(pair.relative))
                        forgetRecord(pair.recordedPath);
                    continue;
                }
            }
            // Something under it is new or changed: keep the folder and descend into it.
            TKLog::log("SYNC::Folder deleted locally has changes on Dropbox, keeping it: %@", pair.relative);
            // With the folder back in place, the reload at the end of the step finds it on both
            // sides and the walk enters it. There its items are judged one by one: changed and new
            // ones come down, and unchanged recorded ones are still deleted on Dropbox.
            if (QDir().mkpath(pair.fullPath))
                m_docFolderContentChanged = true;
            continue;
        }
        // The revision decides when the entry has one; otherwise the dates are compared. An
        // unchanged file may be deleted, because its current content is the one that was synced
        // before the local deletion.
        const bool unchanged = !pair.record->rev.isEmpty() ? remote.rev == pair.record->rev
                                                           : isEqualDates(remote.modifiedTime, pair.record->modificationDate);
        if (unchanged) {
            if (!m_holdDeletions && deleteItemFromDropbox(pair.relative))
                forgetRecord(pair.recordedPath);
        } else {
            TKLog::log("SYNC::File deleted locally was changed on Dropbox, keeping it: %@", pair.relative);
            // The entry goes before the download. Should the download fail, the next pass finds a
            // Dropbox file without an entry and fetches it as new, instead of weighing the
            // deletion again.
            forgetRecord(pair.recordedPath);
            copyItemToSandbox(pair.relative, false);
        }
    }
}

// Gone on Dropbox, recorded: deleted there since the last pass, unless changed here since.
void TKDropboxService::removeDeletedItemsFromSandobx(const QString& folder)
{
    if (folder.isNull())
        return;
    for (qsizetype i = 0; i < m_pairs.size(); ++i) {
        if (m_stopped || (m_stopped = shouldStop()))
            return;
        Pair pair = m_pairs[i];
        if (pair.done || !pair.local || pair.remote || !pair.record)
            continue;
        if (pair.local->isFolder()) {
            if (localFolderUnchanged(pair.fullPath)) {
                if (!m_holdDeletions && deleteItemFromSandbox(pair.fullPath))
                    forgetRecord(pair.recordedPath);
            } else {
                TKLog::log("SYNC::Folder deleted on Dropbox has local changes, keeping it: %@", pair.relative);
                // Only the folder itself is made. The reload at the end of the step then sees it
                // on both sides, and the descent sends up what is new or changed in it and moves
                // unchanged recorded files to the Trash.
                m_fs->createFolder(DropboxPath(pair.relative));
            }
            continue;
        }
        if (!localChanged(pair, *pair.record, nullptr)) {
            if (!m_holdDeletions && deleteItemFromSandbox(pair.fullPath))
                forgetRecord(pair.recordedPath);
        } else {
            TKLog::log("SYNC::File deleted on Dropbox was changed locally, keeping it: %@", pair.relative);
            // The same order as for downloads: without its entry the file counts as new here, so a
            // failed upload is repeated by the next pass and the local version is not taken for a
            // deleted one.
            forgetRecord(pair.recordedPath);
            copyItemToDropbox(pair.relative, false);
        }
    }
}

// True means that the whole folder holds nothing beyond what was synced, so it can be deleted with
// its contents. It stops at the first item that is new, changed or not a document, and a subfolder
// needs an entry of its own besides passing the same test. A folder that cannot be listed counts
// as changed and is kept.
bool TKDropboxService::remoteFolderUnchanged(const QString& relative)
{
    const std::optional<QList<DropboxFileInfo>> children = m_fs->listFolder(DropboxPath(relative));
    if (!children)
        return false;
    for (const DropboxFileInfo& child : *children) {
        const QString text = child.path.stringValue();
        QString recordedPath;
        const std::optional<TKSynchronizedItems::ItemInfo> record = recordFor(lowerOf(text), &recordedPath);
        if (child.isFolder) {
            if (!record || !remoteFolderUnchanged(text))
                return false;
            continue;
        }
        const QString full = fullSandboxPathFromRelative(text);
        if (full.isEmpty() || !isDocument(full))
            return false; // a file the pass never synced would go with the folder
        if (!canRecord(text))
            continue;     // a group's description goes with its group
        if (!record)
            return false;
        const bool unchanged = !record->rev.isEmpty() ? child.rev == record->rev
                                                      : isEqualDates(child.modifiedTime, record->modificationDate);
        if (!unchanged)
            return false;
    }
    return true;
}

// Applies the rules of remoteFolderUnchanged to a list asked for just before the deletion. There
// is no recursion: the items of that one answer are judged in turn, and a subfolder needs no more
// than an entry.
std::optional<bool> TKDropboxService::remoteFolderStillUnchanged(const QString& relative)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    if (!fs)
        return std::nullopt;
    int refused = 0;
    const std::optional<QList<DropboxFileInfo>> items = fs->listFolderFromDropbox(DropboxPath(relative), &refused);
    if (!items)
        return std::nullopt;
    if (refused > 0)
        return false; // an item the pass cannot name would go with the folder
    for (const DropboxFileInfo& item : *items) {
        const QString text = item.path.stringValue();
        const std::optional<TKSynchronizedItems::ItemInfo> record = recordFor(lowerOf(text), nullptr);
        if (item.isFolder) {
            if (!record)
                return false;
            continue;
        }
        const QString full = fullSandboxPathFromRelative(text);
        if (full.isEmpty() || !isDocument(full))
            return false;
        if (!canRecord(text))
            continue;
        if (!record)
            return false;
        const bool unchanged = !record->rev.isEmpty() ? item.rev == record->rev
                                                      : isEqualDates(item.modifiedTime, record->modificationDate);
        if (!unchanged)
            return false;
    }
    return true;
}

// The local counterpart, used before a whole folder goes to the Trash. A symbolic link, a path
// outside the library or a file locked by someone counts as a change, so the folder stays where it
// is.
bool TKDropboxService::localFolderUnchanged(const QString& fullPath)
{
    TKSyncServiceDataSource* ds = dataSource();
    if (!ds)
        return false;
    TKFileInfoPtr tree = TKFileManager::instance().fileInfoForPath(fullPath, ds->documentExtensions(), 1);
    if (!tree)
        return false;
    for (const TKFileInfoPtr& child : tree->childItems()) {
        const QString rel = relativeSandboxPathFromFull(child->path());
        const LocalStamp stamp = stampOf(child->path());
        if (rel.isEmpty() || stamp.isLink || TKFileLocker::instance().isFileLocked(pathWithLeadingSlash(child->path())))
            return false;
        QString recordedPath;
        const std::optional<TKSynchronizedItems::ItemInfo> record = recordFor(lowerOf(rel), &recordedPath);
        if (child->isFolder()) {
            if (!record || !localFolderUnchanged(child->path()))
                return false;
            continue;
        }
        if (!canRecord(rel))
            continue;
        if (!record)
            return false;
        // localChanged reads the path and the stamp of a pair and nothing else, so a pair with
        // just these two filled in is enough for the question.
        Pair probe;
        probe.fullPath = pathWithLeadingSlash(QDir::cleanPath(child->path()));
        probe.stamp = stamp;
        if (localChanged(probe, *record, nullptr))
            return false;
    }
    return true;
}

void TKDropboxService::mergeFiles()
{
    for (qsizetype i = 0; i < m_pairs.size(); ++i) {
        if (m_stopped || (m_stopped = shouldStop()))
            return;
        if (m_pairs[i].done || !m_pairs[i].local || !m_pairs[i].remote || m_pairs[i].local->isFolder()
            || m_pairs[i].remote->isFolder)
            continue;
        // The pair is copied because a download made for it marks the entry in m_pairs as done
        // while the merge is still using its own data.
        Pair pair = m_pairs[i];
        mergeSBVersion(pair);
    }
}

// For two sides with equal content, where nothing has to be sent. The date is set first and the
// entry written after it, because the entry takes the file's stamp: the other way round it would
// hold the old date and the next pass would see a local change.
bool TKDropboxService::alignPair(const QString& relative)
{
    const bool ok = syncModificationTime(relative, true);
    recordInStep(relative);
    return ok;
}

// Settles a file that exists on both sides. With an entry, each side is compared with its recorded
// state and the changed side wins; if both changed, or there is no entry, equal content is simply
// aligned. What remains is decided by item identifier and date, or else ends in a conflict copy.
void TKDropboxService::mergeSBVersion(Pair& pair)
{
    if (!pair.local || !pair.remote || pair.relative.isEmpty())
        return;
    const QString& r = pair.relative;
    const DropboxFileInfo& d = *pair.remote;
    if (lowerOf(r) != lowerOf(d.path.stringValue()))
        return;
    // The decision is taken on the file as it is now; a download later checks that it is
    // still so right before it takes the file's place.
    pair.stamp = stampOf(pair.fullPath);
    if (!pair.stamp.exists || pair.stamp.isLink)
        return;
    const QDateTime ld = pair.local->modificationDate();
    const QDateTime dd = d.modifiedTime;
    if (!ld.isValid() || !dd.isValid())
        return;
    const qint64 localMs = floorDiv(pair.stamp.mtimeNs, 1000000);
    // Dropbox's date is first brought to the local clock. With a local date of 12:00:10, a Dropbox
    // date of 12:00:05 and a server 3 seconds ahead, Dropbox's version dates from 12:00:02 and the
    // difference is 8000 ms: the local one is newer. Closer than 2000 ms, neither is.
    const qint64 diffMs = localMs - toLocalClock(dd).toMSecsSinceEpoch(); // > 0: the local version is newer
    const bool localNewer = diffMs >= kDateToleranceMs;
    const bool remoteNewer = diffMs <= -kDateToleranceMs;
    // Comparing contents may read the whole file, so it is wrapped here and done only by the
    // branches that need it. localHashOf answers a repeated question from its cache while the
    // stamp matches.
    auto sameContent = [&] { return sameLocalContent(pair); };

    // Dropbox holds an upload of ours that came out other than sent: that content is no
    // one's version, and the local one is sent again over it.
    if (std::shared_ptr<DropboxFilesystem> fs = currentFs(); fs && fs->isDamagedUpload(d.path, d.rev) && !sameContent()) {
        TKLog::log("SYNC::Dropbox holds a damaged copy of %@; sending it again", r);
        copyItemToDropbox(r, true);
        return;
    }

    if (!canRecord(r)) {
        // A group's description: never recorded; the newer version wins, and within the
        // date tolerance the contents decide (the later date wins when they differ). The
        // local version it replaces goes to the Trash first.
        if (sameContent())
            return;
        // A difference of 1500 ms is within the tolerance but above zero, so the local version is
        // sent; -1500 ms or exactly 0 brings Dropbox's version down.
        const bool upload = localNewer || (!remoteNewer && diffMs > 0);
        if (upload)
            copyItemToDropbox(r, true);
        else
            copyItemToSandbox(r, true, pair.stamp, true);
        return;
    }

    if (pair.record) {
        const TKSynchronizedItems::ItemInfo& t = *pair.record;
        bool restamp = false;
        const bool localChange = localChanged(pair, t, &restamp);
        // A new revision with the recorded content hash is not a change, since Dropbox's content
        // is still the synced one. If the entry has no hash, the revision alone decides.
        bool remoteChanged = !t.rev.isEmpty() ? d.rev != t.rev && (t.contentHash.isEmpty() || d.contentHash != t.contentHash)
                                              : !isEqualDates(dd, t.modificationDate);
        // An entry without a revision (written by an older version) tells changes by date
        // only, to the second: the contents decide where the local side is unchanged.
        if (t.rev.isEmpty() && !remoteChanged && !localChange && !sameContent())
            remoteChanged = true;
        if (!localChange && !remoteChanged) {
            // Nothing has to be transferred, but details of the entry may be out of date: the
            // revision, the spelling, the inode or the size. Renewing them lets the next pass
            // answer by comparing fields instead of hashing the file.
            if (restamp || t.rev != d.rev || t.rev.isEmpty() || t.contentHash.isEmpty() || pair.recordedPath != r
                || t.inode != pair.stamp.inode || t.size != pair.stamp.size)
                recordInStep(r, pair.recordedPath, pair.stamp);
            return;
        }
        if (localChange && !remoteChanged) {
            copyItemToDropbox(r, true);
            return;
        }
        if (!localChange && remoteChanged) {
            // The local version is the one Dropbox has seen (or is kept as a conflict copy).
            copyItemToSandbox(r, true, pair.stamp, false);
            return;
        }
        // Both sides changed but ended with the same bytes, for example after the same file was
        // put in both places, so no conflict copy is made.
        if (sameContent()) {
            alignPair(r);
            return;
        }
    } else {
        if (sameContent()) {
            alignPair(r);
            return;
        }
        // Without an entry nothing tells which side changed, so the dates give the order only if
        // the two files are the same recording. The identifier is read from a file on disk, hence
        // the temporary copy of Dropbox's version. Dates within the tolerance give no order and go
        // straight to the conflict copy.
        if (localNewer || remoteNewer) {
            TKSyncServiceDataSource* ds = dataSource();
            const QString localID = ds ? ds->getItemID(pair.fullPath) : QString();
            const QString temp = copyDropboxFileToTemp(r);
            if (temp.isEmpty())
                return; // the Dropbox version could not be read: left for the next pass
            const QString remoteID = ds ? ds->getItemID(temp) : QString();
            TKFileManager::removeItemsInTemp({temp});
            QFile::remove(temp);
            // An empty identifier matches nothing, not even another empty one: two files without
            // one may be different recordings, and replacing either would lose it.
            if (!localID.isEmpty() && localID == remoteID) {
                if (localNewer)
                    copyItemToDropbox(r, true);
                else
                    copyItemToSandbox(r, true, pair.stamp, true);
                return;
            }
        }
    }
    const bool resolved = resolveConflictBetweenSBVersion(pair);
    TKLog::log("SYNC::%@ conflict version of file: %@", resolved ? QStringLiteral("Created") : QStringLiteral("!!!Unable to create"), r);
}

// Keeps both versions: the local one is duplicated under a conflict name and sent up, then
// Dropbox's version takes the original place. The result is true only if both transfers worked.
bool TKDropboxService::resolveConflictBetweenSBVersion(Pair& pair)
{
    if (!pair.local || !pair.remote || pair.local->isFolder() || pair.remote->isFolder)
        return false;
    if (lowerOf(pair.relative) != lowerOf(pair.remote->path.stringValue()))
        return false;
    TKSyncServiceDataSource* ds = dataSource();
    if (!ds)
        return false;
    // The copy is made of the version the decision was taken on.
    if (stampOf(pair.fullPath) != pair.stamp)
        return false;
    const QString copy = ds->createItemConflictVerson(pair.fullPath);
    if (copy.isEmpty() || !QFileInfo::exists(copy))
        return false;
    const QString copyRelative = relativeSandboxPathFromFull(copy);
    if (copyRelative.isEmpty())
        return false;
    ++m_stats.conflicts;
    const QString copyFull = pathWithLeadingSlash(QDir::cleanPath(copy));
    if (!m_lockedFiles.contains(copyFull) && TKFileLocker::instance().tryLockFile(copyFull))
        m_lockedFiles.insert(copyFull);
    // The result is stored so that a failed upload does not skip the download. The copy then stays
    // in the library without an entry, and a later pass sends it as a new file.
    const bool up = copyItemToDropbox(copyRelative, false);
    // This has to come before the download. If the download succeeds, its own entry replaces this
    // one; if it fails, this entry is what the next pass compares with.
    recordKeptAside(pair);
    const bool down = copyItemToSandbox(pair.relative, true, pair.stamp, false);
    return up && down;
}

// A file on one side and a folder of the same name on the other: the file takes a conflict
// name, then both cross.
bool TKDropboxService::resolveKindClash(Pair& pair)
{
    TKSyncServiceDataSource* ds = dataSource();
    if (!ds || !pair.local || !pair.remote)
        return false;
    TKLog::log("SYNC::A file and a folder share the name %@; the file takes a conflict name", pair.relative);
    bool ok = false;
    if (!pair.local->isFolder()) {
        // Here a file, on Dropbox a folder.
        if (pair.stamp.isLink)
            return false;
        const QString copy = ds->createItemConflictVerson(pair.fullPath);
        const QString copyRelative = copy.isEmpty() ? QString() : relativeSandboxPathFromFull(copy);
        if (copyRelative.isEmpty() || !QFileInfo::exists(copy))
            return false;
        ++m_stats.conflicts;
        const QString copyFull = pathWithLeadingSlash(QDir::cleanPath(copy));
        if (!m_lockedFiles.contains(copyFull) && TKFileLocker::instance().tryLockFile(copyFull))
            m_lockedFiles.insert(copyFull);
        // Each step runs only if the one before it worked. The file goes to the Trash once its
        // copy is on Dropbox, and the folder comes down once the name is free.
        ok = copyItemToDropbox(copyRelative, false) && deleteItemFromSandbox(pair.fullPath)
            && copyItemToSandbox(pair.relative, false);
    } else {
        // Here a folder, on Dropbox a file: it comes down under a conflict name and goes up
        // there, and only then leaves its place to the folder.
        const QString copyRelative = conflictName(pair.relative);
        const QString copyFull = fullSandboxPathFromRelative(copyRelative);
        if (copyRelative.isEmpty() || copyFull.isEmpty())
            return false;
        ++m_stats.conflicts;
        const bool ownLock = !m_lockedFiles.contains(copyFull) && TKFileLocker::instance().tryLockFile(copyFull);
        if (ownLock)
            m_lockedFiles.insert(copyFull);
        // No expected stamp is given, so the download goes to an unused name only. Dropbox's file
        // is deleted after its copy has come down and gone up again, and the folder is sent last
        // because an upload without replace needs the name to be free.
        ok = downloadFile(copyRelative, pair.remote->path.stringValue(), copyFull, std::nullopt, false)
            && copyItemToDropbox(copyRelative, false) && deleteItemFromDropbox(pair.relative)
            && copyItemToDropbox(pair.relative, false);
    }
    // Marked done on failure as well, so the other steps of this folder leave the pair alone.
    // `pair` is the caller's copy, so the entry in m_pairs has to be marked separately.
    pair.done = true;
    if (Pair* p = pairFor(pair.lower))
        p->done = true;
    return ok;
}

// "Name (Conflict N).ext" beside the item, free on both sides.
QString TKDropboxService::conflictName(const QString& relative) const
{
    // "/Talks/a.b.m4a" splits at the last dot and gives "/Talks/a.b (Conflict 1).m4a", then 2 and
    // so on while the name is taken on either side. A dot in first place starts no extension, so
    // ".x" gives ".x (Conflict 1)". When 999 numbers are used up the result is null.
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString folder = parentOfRelative(relative);
    const QString name = lastComponent(relative);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (int n = 1; n < 1000; ++n) {
        const QString candidate = childRelative(folder, QStringLiteral("%1 (Conflict %2)%3").arg(base).arg(n).arg(ext));
        const QString full = fullSandboxPathFromRelative(candidate);
        if (!full.isEmpty() && !TKFileManager::itemExists(full) && !(fs && fs->fileInfoForPath(DropboxPath(candidate))))
            return candidate;
    }
    return QString();
}

void TKDropboxService::updateSynchronizedItems(const QString& folder)
{
    TKSynchronizedItems& record = TKSynchronizedItems::instance();
    // The folder is listed and paired again because the transfers changed both sides. If that
    // fails, no entry is dropped: a missing pair would then prove nothing.
    const bool reloaded = loadFoldersContents(folder);
    if (reloaded) {
        // Recorded items of this folder that are gone from both sides.
        for (const QString& lower : recordedChildren(lowerOf(folder))) {
            const QString recorded = m_recordByLower.value(lower);
            const QString full = fullSandboxPathFromRelative(recorded);
            if (full.isEmpty() || m_cantLockFiles.contains(full))
                continue;
            bool caseVariant = false;
            for (const QString& v : std::as_const(m_caseVariants))
                caseVariant = caseVariant || lowerOf(v) == lowerOf(full);
            if (caseVariant || pairFor(lower))
                continue;
            // An entry is dropped only when its item has no pair, is not locked elsewhere and is
            // not a left-out case variant. The loop runs over its own list of paths, so changing
            // the index here does not disturb it.
            forgetRecord(recorded);
        }
        // Folders present on both sides; a folder renamed in letter case takes what is
        // recorded below it along.
        for (Pair& p : m_pairs) {
            if (!p.local || !p.remote || !p.local->isFolder() || !p.remote->isFolder)
                continue;
            renameRecord(p.recordedPath, p.relative);
            // For a folder the entry chiefly says that it existed on both sides, which is what the
            // deletion steps ask for. The current time stands in when the local date is not valid.
            const QDateTime date = p.local->modificationDate().isValid() ? p.local->modificationDate()
                                                                         : QDateTime::currentDateTimeUtc();
            record.addItem(p.relative, date, kServiceID);
            indexAdd(p.relative);
        }
    }
    // Saved after every folder, even when the reload failed, so the entries of finished transfers
    // are kept if the pass ends before the next folder.
    record.save();
}

// Only folders present on both sides are entered. One that could be neither created nor locked is
// missing here and waits for a later pass.
QStringList TKDropboxService::childFolders() const
{
    QStringList folders;
    for (const Pair& p : m_pairs)
        if (p.local && p.remote && p.local->isFolder() && p.remote->isFolder && !p.relative.isEmpty())
            folders << p.relative;
    return folders;
}

// ---- transfers ---------------------------------------------------------------------------

bool TKDropboxService::copyItemToSandbox(const QString& relative, bool replace)
{
    return copyItemToSandbox(relative, replace, std::nullopt, false);
}

bool TKDropboxService::copyItemToSandbox(const QString& relative, bool replace, const std::optional<LocalStamp>& expected,
                                         bool trashFirst)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString full = fullSandboxPathFromRelative(relative);
    if (relative.isEmpty() || full.isEmpty() || !fs)
        return false;
    if (!replace && TKFileManager::itemExists(full))
        return false;
    const std::optional<DropboxFileInfo> info = fs->fileInfoForPath(DropboxPath(relative));
    if (!info)
        return false;
    bool ok = true;
    // A folder is made first and filled child by child. One failed or locked child makes the
    // result false without stopping the others, while a name this file system cannot hold is
    // passed over and does not count as a failure. The children go through the shorter overload,
    // without an expected stamp.
    if (info->isFolder) {
        if (!QDir().mkpath(full)) {
            TKLog::log("ERROR::!!!Unable to create folder in Sandbox: %@", relative);
            return false;
        }
        m_docFolderContentChanged = true;
        if (const std::optional<QList<DropboxFileInfo>> children = fs->listFolder(DropboxPath(relative))) {
            for (const DropboxFileInfo& child : *children) {
                const QString name = lastComponent(child.path.stringValue());
                const QString childRel = childRelative(relative, name);
                const QString childFull = fullSandboxPathFromRelative(childRel);
                if (!DropboxPath::isUsableName(name) || childFull.isEmpty()) {
                    TKLog::log("SYNC::!!!Refused item of Dropbox listing: %@", child.path.stringValue());
                    ok = false;
                    continue;
                }
                if (refusedName(child))
                    continue;
                // Items below the folder in hand are locked while they are written.
                ok = copyChildLocked(m_lockedFiles, childFull, childRel,
                                     [&] { return copyItemToSandbox(childRel, replace); }) && ok;
            }
        } else {
            ok = false;
        }
        if (ok)
            TKLog::log("SYNC::Copied item to Sandbox: %@", relative);
        return ok;
    }
    // Fixes what may be overwritten: with replace, the version the caller decided on or else the
    // item as it is now; without it, no stamp at all, which downloadFile reads as a place that has
    // to be empty.
    const std::optional<LocalStamp> target = replace ? (expected ? expected : std::optional<LocalStamp>(stampOf(full)))
                                                     : std::nullopt;
    return downloadFile(relative, info->path.stringValue(), full, target, trashFirst);
}

// Downloads a Dropbox file beside `fullPath` and puts it in place only while the local item
// there is still `expected` (nothing at all without one); `trashFirst` moves that local
// version to the Trash before the new one takes its place.
bool TKDropboxService::downloadFile(const QString& relative, const QString& dropboxPath, const QString& fullPath,
                                    const std::optional<LocalStamp>& expected, bool trashFirst)
{
    const QFileInfo target(fullPath);
    // The download goes to a hidden file in the target folder itself, so that moving it into place
    // is a rename within one folder. The library then shows either the old file or the complete
    // new one, and the random part keeps two downloads from sharing a name.
    const QString part = target.absolutePath() + QStringLiteral("/.murmelo-sync-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".part");
    if (!copyDBFile(dropboxPath, part)) {
        QFile::remove(part);
        return false;
    }
    const LocalStamp now = stampOf(fullPath);
    // The condition has two forms. With a stamp, the local item has to be exactly the expected one
    // and neither a link nor a folder; without one, nothing may be there. Fetching can take long,
    // and an edit made meanwhile would otherwise be overwritten.
    if (expected ? !(now == *expected) || now.isLink || now.isFolder : now.exists) {
        TKLog::log("SYNC::Local item changed while its Dropbox version was fetched, left for the next pass: %@", relative);
        QFile::remove(part);
        return false;
    }
    bool replacing = now.exists;
    if (replacing && trashFirst) {
        if (!deleteItemFromSandbox(fullPath)) {
            QFile::remove(part);
            return false;
        }
        // The old version is in the Trash and the place is free, so the new file moves in by the
        // rename that replaces nothing. A file that appears there in the meantime is kept, and the
        // download is discarded.
        replacing = false;
    }
    const QByteArray from = QFile::encodeName(part);
    const QByteArray to = QFile::encodeName(fullPath);
    const bool placed = replacing ? ::rename(from.constData(), to.constData()) == 0 : renameNoReplace(part, fullPath);
    if (!placed) {
        // The error number is read before the part file is removed, because that call may set it
        // anew and the choice below would rest on the wrong error.
        const int error = errno;
        QFile::remove(part);
        if (error == ENAMETOOLONG || error == EILSEQ || error == EINVAL) {
            std::shared_ptr<DropboxFilesystem> fs = currentFs();
            const std::optional<DropboxFileInfo> info = fs ? fs->fileInfoForPath(DropboxPath(dropboxPath)) : std::nullopt;
            // The name is remembered with its revision, so refusedName skips the item from then
            // on. Without this, every pass would fetch the whole file again only to fail at the
            // rename.
            m_refusedNames.insert(lowerOf(dropboxPath), info ? info->rev : QString());
            TKLog::log("SYNC::!!!Dropbox item left alone, this file system refuses its name: %@", dropboxPath);
        } else {
            TKLog::log("ERROR::!!!Unable to copy item to Sandbox: %@", relative);
        }
        return false;
    }
    ++m_stats.downloads;
    m_docFolderContentChanged = true;
    // The date has to be set before the entry is written, since the entry records the file's
    // stamp. No update of a loaded document is asked for, as the flag set above already leads to a
    // notification at the end of the pass.
    syncModificationTime(relative, false);
    recordInStep(relative);
    TKLog::log("SYNC::Copied item to Sandbox: %@", relative);
    takeOutOfStep(fullPath);
    return true;
}

bool TKDropboxService::copyDBFile(const QString& dropboxPath, const QString& fullPath)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    if (dropboxPath.isEmpty() || fullPath.isEmpty() || !fs)
        return false;
    std::shared_ptr<DropboxFile> file = fs->openFile(DropboxPath(dropboxPath));
    if (!file || !file->isOpen())
        return false;
    // If a newer version is known than the one opened, the file moves on to it before it is read,
    // so the content that lands here is not already out of date.
    if (file->hasNewerVersion())
        file->update();
    const bool ok = file->readToFile(fullPath);
    if (!ok) {
        // A file that is still being transferred is logged as skipped, anything else as an error.
        // Both answer false, and the caller removes the partial file.
        if (file->state() != DropboxFileState::Idle)
            TKLog::log("SYNC::Skip file copying to sb (not loaded yet): %@", dropboxPath);
        else
            TKLog::log("ERROR::!!!Unable to copy item to Sandbox: %@", dropboxPath);
    }
    file->close();
    return ok;
}

// Returns the path of a temporary copy that the caller has to remove, or a null string. The
// library is not touched, so no lock, stamp or entry is involved.
QString TKDropboxService::copyDropboxFileToTemp(const QString& relative)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    if (relative.isEmpty() || !fs)
        return QString();
    const QString temp = TKFileManager::tempItemPath();
    if (temp.isEmpty())
        return QString();
    const std::optional<DropboxFileInfo> info = fs->fileInfoForPath(DropboxPath(relative));
    if (!info || info->isFolder)
        return QString();
    std::shared_ptr<DropboxFile> file = fs->openFile(DropboxPath(relative));
    if (!file || !file->isOpen())
        return QString();
    const bool ok = file->readToFile(temp);
    file->close();
    return ok ? temp : QString();
}

// Sends a file, or a folder with its children. Without replace, any item already at the path on
// Dropbox refuses the call, a folder included; with replace, a file still does not take the place
// of a folder.
bool TKDropboxService::copyItemToDropbox(const QString& relative, bool replace)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString full = fullSandboxPathFromRelative(relative);
    if (relative.isEmpty() || full.isEmpty() || !fs)
        return false;
    const std::optional<DropboxFileInfo> existing = fs->fileInfoForPath(DropboxPath(relative));
    if (!replace && existing)
        return false;
    if (!TKFileManager::itemExists(full))
        return false;
    if (stampOf(full).isLink) {
        TKLog::log("SYNC::Left out of dropbox sync (a symbolic link): %@", relative);
        return false;
    }
    bool ok = true;
    if (TKFileManager::isFolder(full)) {
        if (!fs->createFolder(DropboxPath(relative))) {
            ok = false;
        } else if (TKSyncServiceDataSource* ds = dataSource()) {
            TKFileInfoPtr tree = TKFileManager::instance().fileInfoForPath(full, ds->documentExtensions(), 1);
            const TKFileInfoList children = tree ? tree->childItems() : TKFileInfoList();
            for (const TKFileInfoPtr& child : children) {
                const QString childFull = pathWithLeadingSlash(QDir::cleanPath(child->path()));
                const QString childRel = relativeSandboxPathFromFull(childFull);
                // Symbolic links below the folder are passed over without making the result false,
                // unlike a link handed in directly, which is refused above.
                if (childRel.isEmpty() || stampOf(childFull).isLink)
                    continue;
                ok = copyChildLocked(m_lockedFiles, childFull, childRel,
                                     [&] { return copyItemToDropbox(childRel, replace); }) && ok;
            }
        }
    } else {
        if (existing && existing->isFolder) {
            ok = false;
        } else {
            std::shared_ptr<DropboxFile> file = existing ? fs->openFile(DropboxPath(relative)) : fs->createFile(DropboxPath(relative));
            if (!file) {
                ok = false;
            } else {
                // Taken before the first byte is read, so that comparing it with the file
                // afterwards shows a change made during the upload. Taken later, it could describe
                // content that was not sent.
                const LocalStamp before = stampOf(full);
                const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
                ok = file->writeContentsOfFile(full, false);
                const DropboxFileInfo answered = file->info();
                file->close();
                if (ok) {
                    ++m_stats.uploads;
                    learnServerClock(answered.modifiedTime, sentAt);
                    // A file that changed while it went up: what was sent is recorded as
                    // the synced state, so the next pass sends the newer content over it.
                    if (stampOf(full) == before) {
                        // The local file takes Dropbox's date first and is recorded after that.
                        // The entry then holds the date now on disk, and the next pass sees no
                        // change.
                        syncModificationTime(relative, true);
                        recordInStep(relative);
                    } else {
                        TKLog::log("SYNC::File changed while it was copied to Dropbox: %@", relative);
                        // The earlier stamp goes into the entry together with Dropbox's new
                        // revision. The file on disk no longer fits it, so localChanged reports a
                        // local change in the next pass and the newer content is sent.
                        recordInStep(relative, QString(), before);
                    }
                }
            }
        }
    }
    if (ok && TKFileManager::isFolder(full))
        syncModificationTime(relative, true);
    TKLog::log("SYNC::%@ item to Dropbox: %@", ok ? QStringLiteral("Copied") : QStringLiteral("!!!Unable to copy"), relative);
    return ok;
}

// Gives the local file the date Dropbox holds for it, so both sides carry the same one after a
// transfer. It answers false where Dropbox has no valid date, and callers that write an entry have
// to do so after this call because it alters the stamp.
bool TKDropboxService::syncModificationTime(const QString& relative, bool updateLoadedDocs)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString full = fullSandboxPathFromRelative(relative);
    if (relative.isEmpty() || full.isEmpty() || !fs)
        return false;
    const std::optional<DropboxFileInfo> info = fs->fileInfoForPath(DropboxPath(relative));
    if (!info || !info->modifiedTime.isValid())
        return false; // folders carry no modification time on Dropbox
    if (stampOf(full).isLink) {
        TKLog::log("SYNC::Left out of dropbox sync (a symbolic link): %@", relative);
        return false;
    }
    const bool ok = TKFileManager::instance().setModificationDate(info->modifiedTime, full);
    TKLog::log("SYNC::%@ modification date of sandbox file: %@", ok ? QStringLiteral("Updated") : QStringLiteral("!!!Unable to update"), relative);
    if (ok && updateLoadedDocs)
        if (TKSyncServiceDataSource* ds = dataSource()) {
            // The path and the date are copied into the map because the main thread reads them
            // later, while the pass goes on. The data source has to be alive until then.
            const QVariantMap change {{QStringLiteral("path"), full}, {QStringLiteral("date"), info->modifiedTime}};
            TKMainThread::post([ds, change] { ds->updateItemModificationDate(change); }, TKMainThread::MainThreadPolicy::Queue);
        }
    return ok;
}

// Callers drop the entry only on true. After a failure it stays, so the next pass recognises the
// same local deletion and tries again.
bool TKDropboxService::deleteItemFromDropbox(const QString& relative)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    if (relative.isEmpty() || !fs)
        return false;
    const bool ok = fs->deletePath(DropboxPath(relative));
    if (ok)
        ++m_stats.deletedOnDropbox;
    TKLog::log("SYNC::%@ item from Dropbox: %@", ok ? QStringLiteral("Deleted") : QStringLiteral("!!!Unable to delete"), relative);
    return ok;
}

// Local items are moved to the Trash instead of being erased, so they can be brought back. On
// false the callers go no further: the entry is kept, and a download that wanted this place is
// given up.
bool TKDropboxService::deleteItemFromSandbox(const QString& fullPath)
{
    if (fullPath.isEmpty())
        return false;
    QString inTrash;
    const bool ok = TKFileManager::moveToTrash(fullPath, &inTrash);
    if (ok) {
        ++m_stats.trashed;
        TKLog::log("SYNC::Moved to Trash: %@ (%@)", fullPath, inTrash);
    }
    if (!ok)
        TKLog::log("SYNC::!!!Unable to move to Trash: %@", fullPath);
    return ok;
}
