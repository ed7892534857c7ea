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
#include <fcntl.h>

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

QString parentOfRelative(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return QStringLiteral("/");
    return path.left(slash);
}

QString childRelative(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? QLatin1Char('/') + name : folder + QLatin1Char('/') + name;
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isBelowLower(const QString& lowerPath, const QString& lowerFolder)
{
    if (lowerFolder == QLatin1String("/"))
        return lowerPath != lowerFolder;
    return lowerPath.size() > lowerFolder.size() && lowerPath.startsWith(lowerFolder)
        && lowerPath[lowerFolder.size()] == QLatin1Char('/');
}

QDateTime localDateOf(const QString& fullPath)
{
    TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(fullPath, {}, 0);
    return info ? info->modificationDate() : QDateTime();
}

struct LocalStamp {
    QDateTime date;
    qint64 size = -1;
    bool operator==(const LocalStamp&) const = default;
};

LocalStamp stampOf(const QString& fullPath)
{
    QFileInfo info(fullPath);
    if (!info.exists())
        return {};
    return {info.lastModified().toUTC(), info.size()};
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
    const bool ownLock = !lockedFiles.contains(childFull);
    if (ownLock && !TKFileLocker::instance().tryLockFile(childFull)) {
        TKLog::log("SYNC_EXT::Excluded from dropbox sync (locked in other thread): %@", childRel);
        return false;
    }
    if (ownLock)
        lockedFiles.insert(childFull);
    const bool ok = copy();
    if (ownLock && lockedFiles.remove(childFull))
        TKFileLocker::instance().unlockFile(childFull);
    return ok;
}

} // namespace

// ---- lifecycle ---------------------------------------------------------------------------

TKDropboxService& TKDropboxService::instance()
{
    static TKDropboxService* service = [] {
        auto manager = DropboxAccountManager::create(DropboxConfig::applicationKey(), DropboxConfig::fromSettings());
        DropboxAccountManager::setSharedManager(manager);
        return new TKDropboxService(manager, Options {});
    }();
    return *service;
}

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
    TKSyncThread::instance().performAndWait([this] {
        delete m_syncTimer;
        m_syncTimer = nullptr;
        unlockLockedFiles();
    });
}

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
    if (m_pendingSwitches.fetch_sub(1) <= 0)
        m_pendingSwitches = 0;
}

TKDropboxService::PassStats TKDropboxService::lastPass() const
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    return m_lastPass;
}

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
    if (run && !fs->refreshMetadata()) {
        TKLog::log("SYNC::Dropbox listing is not current; sync postponed");
        run = false;
    }
    run = run && fs->completedFirstSync();
    if (run) {
        const QString library = QDir::cleanPath(ds->documentsFolder());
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
    const int passesRun = lastPass().passesRun;
    const int passesSkipped = lastPass().passesSkipped;
    m_stats = PassStats {};
    m_stopped = false;
    setIsSyncing(true);
    notifyDelegate([](TKSyncServiceDelegate* d) { d->syncStarted(kServiceID); });
    m_docFolderContentChanged = false;
    TKSynchronizedItems::instance().reloadIfChanged();
    m_library = QDir::cleanPath(ds->documentsFolder());

    if (massDeletionCheck())
        syncFolder(QStringLiteral("/"));
    m_stats.endedEarly = m_stopped;

    setIsSyncing(false);
    notifyDelegate([](TKSyncServiceDelegate* d) { d->syncEnded(kServiceID); });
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
    if (!ds)
        return QString();
    const QString library = QDir::cleanPath(ds->documentsFolder());
    if (library.isEmpty() || library == QLatin1String("."))
        return QString();
    return library;
}

} // namespace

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
    const QString prefix = library == QLatin1String("/") ? library : library + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return QString();
    return pathWithLeadingSlash(path.mid(prefix.size() - 1));
}

// ---- helpers -----------------------------------------------------------------------------

bool TKDropboxService::isDocument(const QString& fullPath) const
{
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

bool TKDropboxService::canRecord(const QString& relative) const
{
    TKSyncServiceDataSource* ds = dataSource();
    return ds && ds->canResolveConflictForItem(relative);
}

void TKDropboxService::rebuildRecordIndex()
{
    m_recordByLower.clear();
    if (const TKSynchronizedItems::ServiceItems* items = TKSynchronizedItems::instance().synchronizedItemsForService(kServiceID))
        for (auto it = items->cbegin(); it != items->cend(); ++it)
            m_recordByLower.insert(it.key().toLower(), it.key());
}

std::optional<TKSynchronizedItems::ItemInfo> TKDropboxService::recordFor(const QString& lower, QString* recordedPath) const
{
    auto it = m_recordByLower.constFind(lower);
    if (it == m_recordByLower.cend())
        return std::nullopt;
    if (recordedPath)
        *recordedPath = it.value();
    return TKSynchronizedItems::instance().itemInfo(it.value(), kServiceID);
}

void TKDropboxService::recordInStep(const QString& relative, const QString& oldRecordedPath)
{
    if (!canRecord(relative))
        return;
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString full = fullSandboxPathFromRelative(relative);
    if (!fs || full.isEmpty())
        return;
    const std::optional<DropboxFileInfo> info = fs->fileInfoForPath(DropboxPath(relative));
    const QDateTime localDate = localDateOf(full);
    if (!info || info->isFolder || !localDate.isValid())
        return;
    TKSynchronizedItems& record = TKSynchronizedItems::instance();
    QString old = oldRecordedPath;
    if (old.isEmpty())
        old = m_recordByLower.value(relative.toLower());
    if (!old.isEmpty() && old != relative) {
        record.deleteItem(old, kServiceID);
        m_recordByLower.remove(old.toLower());
    }
    record.addItem(relative, localDate, kServiceID, info->rev, info->contentHash);
    m_recordByLower.insert(relative.toLower(), relative);
}

void TKDropboxService::forgetRecord(const QString& recordedPath)
{
    if (recordedPath.isEmpty())
        return;
    TKSynchronizedItems::instance().deleteItem(recordedPath, kServiceID);
    rebuildRecordIndex();
}

qint64 TKDropboxService::clockOffsetMs(const std::shared_ptr<DropboxFilesystem>& fs) const
{
    // The Date header of every answer is the first source; the server time of our own last
    // upload (learnServerClock) serves only while no answer had a usable Date header.
    if (fs)
        if (const std::optional<qint64> fromDate = fs->serverClockOffsetMs())
            return qAbs(*fromDate) < kDateToleranceMs ? 0 : *fromDate;
    return m_clockOffset.load() * 1000;
}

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
    const qint64 offsetMs = serverMs - (sentAtMs + now) / 2;
    const qint64 offset = qAbs(offsetMs) < kDateToleranceMs ? 0 : offsetMs / 1000;
    if (m_clockOffset.exchange(offset) != offset || !m_clockKnown.exchange(true))
        TKLog::log("SYNC_EXT::Dropbox clock differs from ours by %d seconds", offset);
}

TKDropboxService::Pair* TKDropboxService::pairFor(const QString& lower)
{
    for (Pair& p : m_pairs)
        if (p.lower == lower)
            return &p;
    return nullptr;
}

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
        if (fullSandboxPathFromRelative(m_dbContent[i].path.stringValue()).toLower() == p.toLower()) {
            m_dbContent.removeAt(i);
            removed = true;
            break;
        }
    }
    for (Pair& pair : m_pairs)
        if (pair.fullPath == p) {
            pair.done = true;
            removed = true;
        }
    if (removed)
        TKLog::log("SYNC_EXT::Excluded from further sync (copied from dropbox): %@", relativeSandboxPathFromFull(p));
}

// ---- the mass-deletion guard -------------------------------------------------------------

void TKDropboxService::countDeletions(const QString& folder, int* deletions)
{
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
            localFolders.insert(rel.toLower(), child->isFolder());
            localRelative.insert(rel.toLower(), rel);
        }
    }
    QHash<QString, bool> remoteFolders;
    for (const DropboxFileInfo& info : *remote)
        remoteFolders.insert(info.path.stringValue().toLower(), info.isFolder);
    const QString lowerFolder = folder.toLower();
    for (auto it = m_recordByLower.cbegin(); it != m_recordByLower.cend(); ++it) {
        const QString& lower = it.key();
        if (parentOfRelative(lower) != lowerFolder || lower == lowerFolder)
            continue;
        const bool isLocal = localFolders.contains(lower);
        const bool isRemote = remoteFolders.contains(lower);
        if (isLocal != isRemote) {
            int below = 0;
            for (auto b = m_recordByLower.cbegin(); b != m_recordByLower.cend(); ++b)
                if (isBelowLower(b.key(), lower))
                    ++below;
            *deletions += 1 + below;
        } else if (isLocal && localFolders.value(lower) && remoteFolders.value(lower)) {
            countDeletions(localRelative.value(lower), deletions);
        }
    }
}

bool TKDropboxService::massDeletionCheck()
{
    rebuildRecordIndex();
    const int total = int(m_recordByLower.size());
    if (total == 0)
        return true;
    int deletions = 0;
    countDeletions(QStringLiteral("/"), &deletions);
    if (deletions > kHandful && deletions * 2 > total) {
        TKLog::log("SYNC::!!!Sync stopped before deleting anything: it would delete %d of %d synced items "
                   "(is the library folder empty or not mounted?)",
                   deletions, total);
        m_stats.stoppedForMassDeletion = true;
        return false;
    }
    return true;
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
    rebuildRecordIndex();
    if (!loadFoldersContents(folder)) {
        unlockLockedFiles();
        return;
    }
    copyNewItemsToSandbox(folder);
    copyNewItemsToDropbox(folder);
    removeDeletedItemsFromDropbox(folder);
    removeDeletedItemsFromSandobx(folder);
    mergeFiles();
    updateSynchronizedItems(folder);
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
    if (!listing) {
        TKLog::log("SYNC::!!!Unable to list Dropbox folder: %@", folder);
        return false;
    }
    m_dbContent.clear();
    const QString lowerFolder = folder.toLower();
    for (const DropboxFileInfo& info : *listing) {
        // Names from Dropbox are outside input.
        const QString text = info.path.stringValue();
        const QString name = lastComponent(text);
        if (!info.path.isValid() || !DropboxPath::isUsableName(name) || parentOfRelative(text).toLower() != lowerFolder
            || fullSandboxPathFromRelative(text).isEmpty()) {
            TKLog::log("SYNC::!!!Refused item of Dropbox listing: %@", text);
            continue;
        }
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
    buildPairs(folder);
    lockAndRemoveLockedInContents();
    return true;
}

void TKDropboxService::buildPairs(const QString& folder)
{
    Q_UNUSED(folder);
    m_pairs.clear();
    m_caseVariants.clear();
    QHash<QString, QString> remoteNames; // lower -> Dropbox spelling
    for (const DropboxFileInfo& info : std::as_const(m_dbContent))
        remoteNames.insert(info.path.stringValue().toLower(), info.path.stringValue());

    // Local children by lower-cased path; of names that differ only in case one is synced.
    QMap<QString, TKFileInfoList> byLower;
    for (const TKFileInfoPtr& child : m_sbContent->childItems()) {
        const QString rel = relativeSandboxPathFromFull(child->path());
        if (rel.isEmpty() || rel == QLatin1String("/"))
            continue;
        byLower[rel.toLower()] << child;
    }
    for (auto it = byLower.cbegin(); it != byLower.cend(); ++it) {
        TKFileInfoList variants = it.value();
        std::sort(variants.begin(), variants.end(),
                  [](const TKFileInfoPtr& a, const TKFileInfoPtr& b) { return a->path() < b->path(); });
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
        m_pairs << pair;
    }
    for (const DropboxFileInfo& info : std::as_const(m_dbContent)) {
        const QString text = info.path.stringValue();
        if (!info.isFolder && !isDocument(fullSandboxPathFromRelative(text)))
            continue; // not a document: left alone
        const QString lower = text.toLower();
        if (Pair* p = pairFor(lower)) {
            if (!p->remote)
                p->remote = info;
            continue;
        }
        Pair pair;
        pair.lower = lower;
        pair.relative = text;
        pair.fullPath = fullSandboxPathFromRelative(text);
        pair.remote = info;
        m_pairs << pair;
    }
    for (Pair& p : m_pairs)
        p.record = recordFor(p.lower, &p.recordedPath);
}

void TKDropboxService::lockAndRemoveLockedInContents()
{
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
            m_cantLockFiles.insert(p);
            TKLog::log("SYNC_EXT::Excluded from dropbox sync (locked in other thread): %@", pair.relative);
        }
        if (pair.local && m_sbContent)
            m_sbContent->removeFileInfo(pair.local);
    }
    m_pairs = kept;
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
                // Dropbox deletes a folder with whatever is in it now: another client may
                // have added to it since the listing, so ask Dropbox again right before.
                const std::optional<bool> still = remoteFolderStillUnchanged(pair.relative);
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
            if (QDir().mkpath(pair.fullPath))
                m_docFolderContentChanged = true;
            continue;
        }
        const bool unchanged = !pair.record->rev.isEmpty() ? remote.rev == pair.record->rev
                                                           : isEqualDates(remote.modifiedTime, pair.record->modificationDate);
        if (unchanged) {
            if (deleteItemFromDropbox(pair.relative))
                forgetRecord(pair.recordedPath);
        } else {
            TKLog::log("SYNC::File deleted locally was changed on Dropbox, keeping it: %@", pair.relative);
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
                if (deleteItemFromSandbox(pair.fullPath))
                    forgetRecord(pair.recordedPath);
            } else {
                TKLog::log("SYNC::Folder deleted on Dropbox has local changes, keeping it: %@", pair.relative);
                m_fs->createFolder(DropboxPath(pair.relative));
            }
            continue;
        }
        if (isEqualDates(pair.local->modificationDate(), pair.record->modificationDate)) {
            if (deleteItemFromSandbox(pair.fullPath))
                forgetRecord(pair.recordedPath);
        } else {
            TKLog::log("SYNC::File deleted on Dropbox was changed locally, keeping it: %@", pair.relative);
            forgetRecord(pair.recordedPath);
            copyItemToDropbox(pair.relative, false);
        }
    }
}

bool TKDropboxService::remoteFolderUnchanged(const QString& relative)
{
    const std::optional<QList<DropboxFileInfo>> children = m_fs->listFolder(DropboxPath(relative));
    if (!children)
        return false;
    for (const DropboxFileInfo& child : *children) {
        const QString text = child.path.stringValue();
        QString recordedPath;
        const std::optional<TKSynchronizedItems::ItemInfo> record = recordFor(text.toLower(), &recordedPath);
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
        const std::optional<TKSynchronizedItems::ItemInfo> record = recordFor(text.toLower(), nullptr);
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
        if (rel.isEmpty() || TKFileLocker::instance().isFileLocked(pathWithLeadingSlash(child->path())))
            return false;
        QString recordedPath;
        const std::optional<TKSynchronizedItems::ItemInfo> record = recordFor(rel.toLower(), &recordedPath);
        if (child->isFolder()) {
            if (!record || !localFolderUnchanged(child->path()))
                return false;
            continue;
        }
        if (!canRecord(rel))
            continue;
        if (!record || !isEqualDates(child->modificationDate(), record->modificationDate))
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
        Pair pair = m_pairs[i];
        mergeSBVersion(pair);
    }
}

bool TKDropboxService::alignPair(const QString& relative)
{
    const bool ok = syncModificationTime(relative, true);
    recordInStep(relative);
    return ok;
}

void TKDropboxService::mergeSBVersion(Pair& pair)
{
    if (!pair.local || !pair.remote || pair.relative.isEmpty())
        return;
    const QString& r = pair.relative;
    const DropboxFileInfo& d = *pair.remote;
    if (r.toLower() != d.path.stringValue().toLower())
        return;
    const QDateTime ld = pair.local->modificationDate();
    const QDateTime dd = d.modifiedTime;
    if (!ld.isValid() || !dd.isValid())
        return;
    const qint64 diffMs = toLocalClock(dd).msecsTo(ld); // > 0: the local version is newer
    const bool localNewer = diffMs >= kDateToleranceMs;
    const bool remoteNewer = diffMs <= -kDateToleranceMs;
    auto sameContent = [&] {
        return !d.contentHash.isEmpty() && DropboxContentHash::hashOfFile(pair.fullPath) == d.contentHash;
    };

    // Dropbox holds an upload of ours that came out other than sent: that content is no
    // one's version, and the local one is sent again over it.
    if (std::shared_ptr<DropboxFilesystem> fs = currentFs(); fs && fs->isDamagedUpload(d.path, d.rev) && !sameContent()) {
        TKLog::log("SYNC::Dropbox holds a damaged copy of %@; sending it again", r);
        copyItemToDropbox(r, true);
        return;
    }

    if (!canRecord(r)) {
        // A group's description: the newer version wins; it is never recorded.
        if (!localNewer && !remoteNewer)
            return;
        if (sameContent()) {
            syncModificationTime(r, false);
            return;
        }
        if (localNewer)
            copyItemToDropbox(r, true);
        else
            copyItemToSandbox(r, true);
        return;
    }

    if (pair.record) {
        const TKSynchronizedItems::ItemInfo& t = *pair.record;
        const bool localChanged = !isEqualDates(ld, t.modificationDate);
        bool remoteChanged = !t.rev.isEmpty() ? d.rev != t.rev : !isEqualDates(dd, t.modificationDate);
        // An entry without a revision (written by an older version) tells changes by date
        // only, to the second: the contents decide where the local side is unchanged.
        if (t.rev.isEmpty() && !remoteChanged && !localChanged && !sameContent())
            remoteChanged = true;
        if (!localChanged && !remoteChanged) {
            if (t.rev.isEmpty() || t.contentHash.isEmpty() || pair.recordedPath != r)
                recordInStep(r, pair.recordedPath);
            return;
        }
        if (localChanged && !remoteChanged) {
            copyItemToDropbox(r, true);
            return;
        }
        if (!localChanged && remoteChanged) {
            copyItemToSandbox(r, true);
            return;
        }
        if (sameContent()) {
            alignPair(r);
            return;
        }
    } else {
        if (sameContent()) {
            alignPair(r);
            return;
        }
        if (localNewer || remoteNewer) {
            TKSyncServiceDataSource* ds = dataSource();
            const QString localID = ds ? ds->getItemID(pair.fullPath) : QString();
            const QString temp = copyDropboxFileToTemp(r);
            if (temp.isEmpty())
                return; // the Dropbox version could not be read: left for the next pass
            const QString remoteID = ds ? ds->getItemID(temp) : QString();
            TKFileManager::removeItemsInTemp({temp});
            QFile::remove(temp);
            if (!localID.isEmpty() && localID == remoteID) {
                if (localNewer)
                    copyItemToDropbox(r, true);
                else
                    downloadReplacingSafely(pair);
                return;
            }
        }
    }
    const bool resolved = resolveConflictBetweenSBVersion(pair);
    TKLog::log("SYNC::%@ conflict version of file: %@", resolved ? QStringLiteral("Created") : QStringLiteral("!!!Unable to create"), r);
}

bool TKDropboxService::resolveConflictBetweenSBVersion(Pair& pair)
{
    if (!pair.local || !pair.remote || pair.local->isFolder() || pair.remote->isFolder)
        return false;
    if (pair.relative.toLower() != pair.remote->path.stringValue().toLower())
        return false;
    TKSyncServiceDataSource* ds = dataSource();
    if (!ds)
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
    const bool up = copyItemToDropbox(copyRelative, false);
    const bool down = copyItemToSandbox(pair.relative, true);
    return up && down;
}

void TKDropboxService::updateSynchronizedItems(const QString& folder)
{
    TKSynchronizedItems& record = TKSynchronizedItems::instance();
    const bool reloaded = loadFoldersContents(folder);
    if (reloaded) {
        const QString lowerFolder = folder.toLower();
        // Recorded items of this folder that are gone from both sides.
        const QHash<QString, QString> index = m_recordByLower;
        for (auto it = index.cbegin(); it != index.cend(); ++it) {
            if (parentOfRelative(it.key()) != lowerFolder || it.key() == lowerFolder)
                continue;
            const QString full = fullSandboxPathFromRelative(it.value());
            if (full.isEmpty() || m_cantLockFiles.contains(full))
                continue;
            bool caseVariant = false;
            for (const QString& v : std::as_const(m_caseVariants))
                caseVariant = caseVariant || v.toLower() == full.toLower();
            if (caseVariant || pairFor(it.key()))
                continue;
            record.deleteItem(it.value(), kServiceID);
        }
        rebuildRecordIndex();
        // Folders present on both sides.
        for (Pair& p : m_pairs) {
            if (!p.local || !p.remote || !p.local->isFolder() || !p.remote->isFolder)
                continue;
            if (!p.recordedPath.isEmpty() && p.recordedPath != p.relative)
                record.deleteItem(p.recordedPath, kServiceID);
            const QDateTime date = p.local->modificationDate().isValid() ? p.local->modificationDate()
                                                                         : QDateTime::currentDateTimeUtc();
            record.addItem(p.relative, date, kServiceID);
        }
        rebuildRecordIndex();
    }
    record.save();
}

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
                // Items below the folder in hand are locked while they are written.
                ok = copyChildLocked(m_lockedFiles, childFull, childRel,
                                     [&] { return copyItemToSandbox(childRel, replace); }) && ok;
            }
        } else {
            ok = false;
        }
    } else {
        ok = copyDBFile(info->path.stringValue(), full);
        if (ok) {
            ++m_stats.downloads;
            m_docFolderContentChanged = true;
            syncModificationTime(relative, false);
            recordInStep(relative);
        }
    }
    if (ok)
        TKLog::log("SYNC::Copied item to Sandbox: %@", relative);
    if (ok && !info->isFolder)
        takeOutOfStep(full);
    return ok;
}

bool TKDropboxService::copyDBFile(const QString& dropboxPath, const QString& fullPath)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    if (dropboxPath.isEmpty() || fullPath.isEmpty() || !fs)
        return false;
    std::shared_ptr<DropboxFile> file = fs->openFile(DropboxPath(dropboxPath));
    if (!file || !file->isOpen())
        return false;
    if (file->hasNewerVersion())
        file->update();
    const bool ok = file->readToFile(fullPath);
    if (!ok) {
        if (file->state() != DropboxFileState::Idle)
            TKLog::log("SYNC::Skip file copying to sb (not loaded yet): %@", dropboxPath);
        else
            TKLog::log("ERROR::!!!Unable to copy item to Sandbox: %@", dropboxPath);
    }
    file->close();
    return ok;
}

bool TKDropboxService::downloadReplacingSafely(Pair& pair)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    if (!fs)
        return false;
    const QFileInfo target(pair.fullPath);
    const QString part = target.absolutePath() + QStringLiteral("/.murmelo-sync-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".part");
    if (!copyDBFile(pair.remote->path.stringValue(), part)) {
        QFile::remove(part);
        return false;
    }
    // The local version goes to the Trash first; the new one then takes its place.
    if (!deleteItemFromSandbox(pair.fullPath)) {
        QFile::remove(part);
        return false;
    }
    if (!renameNoReplace(part, pair.fullPath)) {
        TKLog::log("ERROR::!!!Unable to copy item to Sandbox: %@", pair.relative);
        QFile::remove(part);
        return false;
    }
    ++m_stats.downloads;
    m_docFolderContentChanged = true;
    syncModificationTime(pair.relative, false);
    recordInStep(pair.relative, pair.recordedPath);
    TKLog::log("SYNC::Copied item to Sandbox: %@", pair.relative);
    takeOutOfStep(pair.fullPath);
    return true;
}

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
                if (childRel.isEmpty())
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
                const LocalStamp before = stampOf(full);
                const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
                ok = file->writeContentsOfFile(full, false);
                const DropboxFileInfo answered = file->info();
                file->close();
                if (ok) {
                    ++m_stats.uploads;
                    learnServerClock(answered.modifiedTime, sentAt);
                    // A file that changed while it went up is not in step: the next pass
                    // sends it again.
                    if (stampOf(full) == before) {
                        syncModificationTime(relative, true);
                        recordInStep(relative);
                    } else {
                        TKLog::log("SYNC::File changed while it was copied to Dropbox: %@", relative);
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

bool TKDropboxService::syncModificationTime(const QString& relative, bool updateLoadedDocs)
{
    std::shared_ptr<DropboxFilesystem> fs = currentFs();
    const QString full = fullSandboxPathFromRelative(relative);
    if (relative.isEmpty() || full.isEmpty() || !fs)
        return false;
    const std::optional<DropboxFileInfo> info = fs->fileInfoForPath(DropboxPath(relative));
    if (!info || !info->modifiedTime.isValid())
        return false; // folders carry no modification time on Dropbox
    const bool ok = TKFileManager::instance().setModificationDate(info->modifiedTime, full);
    TKLog::log("SYNC::%@ modification date of sandbox file: %@", ok ? QStringLiteral("Updated") : QStringLiteral("!!!Unable to update"), relative);
    if (ok && updateLoadedDocs)
        if (TKSyncServiceDataSource* ds = dataSource()) {
            const QVariantMap change {{QStringLiteral("path"), full}, {QStringLiteral("date"), info->modifiedTime}};
            TKMainThread::post([ds, change] { ds->updateItemModificationDate(change); }, TKMainThread::MainThreadPolicy::Queue);
        }
    return ok;
}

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
