#include "TKDocumentManager.h"

#include "DocumentInfoFactory.h"
#include "TKFileManager.h"
#include "TKFileOps.h"
#include "TKFileProcessingThread.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "NSStringPlus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <cerrno>

namespace {

constexpr double kDeferRetrySeconds = 0.25;

QString tr(const char* text)
{
    return QCoreApplication::translate("TKDocumentManager", text);
}

int toMs(double seconds)
{
    return seconds <= 0 ? 0 : int(seconds * 1000.0 + 0.5);
}

// The key under which a live item is found by path: its stored path, or the path its place
// calls for while none is stored (a new item). Never stores anything.
QString lookupPath(const TKDocumentInfo* item)
{
    if (!item)
        return {};
    const QString& stored = item->storedPath();
    return stored.isEmpty() ? item->buildPath() : stored;
}

template <typename Fn>
void walkDocInfos(TKDocumentInfo* item, const Fn& fn)
{
    if (!item)
        return;
    fn(item);
    const TKTreeItemOldList childs = item->childItems();
    for (const TKTreeItemOldPtr& c : childs)
        walkDocInfos(dynamic_cast<TKDocumentInfo*>(c.get()), fn);
}

// Whether the item or a descendant (hidden ones included) answers true; no index is built.
template <typename Pred>
bool anyInTree(const TKTreeItemOld* item, const Pred& pred)
{
    if (!item)
        return false;
    if (pred(item))
        return true;
    const TKTreeItemOldList childs = item->childItems();
    for (const TKTreeItemOldPtr& c : childs) {
        if (anyInTree(c.get(), pred))
            return true;
    }
    return false;
}

template <typename Fn>
void walkItems(const TKTreeItemOldPtr& item, const Fn& fn)
{
    if (!item)
        return;
    fn(item);
    const TKTreeItemOldList childs = item->childItems();
    for (const TKTreeItemOldPtr& c : childs)
        walkItems(c, fn);
}

// Items by stored path, first in pre-order wins (as a depth-first search finds them).
QHash<QString, TKDocumentInfo*> pathIndexOf(TKDocumentInfo* root, bool buildMissing)
{
    QHash<QString, TKDocumentInfo*> index;
    walkDocInfos(root, [&](TKDocumentInfo* item) {
        const QString key = buildMissing ? lookupPath(item) : item->storedPath();
        if (!key.isEmpty() && !index.contains(key))
            index.insert(key, item);
    });
    return index;
}

QHash<QString, TKTreeItemOldPtr> idIndexOf(const TKTreeItemOldPtr& root)
{
    QHash<QString, TKTreeItemOldPtr> index;
    walkItems(root, [&](const TKTreeItemOldPtr& item) {
        if (!item->ID().isEmpty() && !index.contains(item->ID()))
            index.insert(item->ID(), item);
    });
    return index;
}

QString joinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Copies `source` into `folder` under `name` (or, when that is taken, "name 1.ext",
// "name 2.ext", ...). The copy is made under a hidden name and renamed without replacing
// anything, so no half-written file is ever seen under the final name. The final path, or
// null.
QString copyFileNoReplace(const QString& source, const QString& folder, const QString& name)
{
    const QString temp = TKFileOps::hiddenTempPath(folder);
    if (!QFile::copy(source, temp)) {
        QFile::remove(temp);
        return {};
    }
    const QString wanted = joinPath(folder, name);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Taken meanwhile: the next free name of the wanted one.
        const QString target = TKFileManager::availablePathFromPath(wanted);
        if (TKFileOps::renameNoReplace(temp, target))
            return target;
        if (errno != EEXIST)
            break;
    }
    QFile::remove(temp);
    return {};
}

// Runs `fn` with the item's parent (or the item itself) in loading mode, so that what it
// changes on the item marks nothing modified and sends no notice.
template <typename Fn>
void quietly(TKTreeItemOld* item, const Fn& fn)
{
    const TKTreeItemOldPtr parent = item->parent();
    TKTreeItemOld* around = parent ? parent.get() : item;
    const bool begin = !around->isLoading();
    if (begin)
        around->beginLoading();
    item->beginLoading();
    fn();
    item->endLoading();
    if (begin)
        around->endLoading();
}

// The pre-fill's part for a stand-in: it takes the ID of the live item it stands for and
// the link to it; nothing of it is read. A stand-in taken already stays with its first.
void takeStandIn(TKDocumentInfo* standIn, TKDocumentInfo* live)
{
    if (standIn->liveItem())
        return;
    quietly(standIn, [&] { standIn->setID(live->ID()); });
    standIn->setNeedsReloading(false);
    standIn->setLiveItem(live->shared_from_this());
}

// A modified live item placed in another group than its file (moved in the tree, its file
// not moved yet): its fresh pair goes to the fresh counterpart of that group, so that the
// merge keeps the tree's place as it keeps the item's other edits. `item` is loading.
void placeAsLive(TKDocumentInfo* match, TKDocumentInfo* item, TKTreeItemOld::Index index)
{
    const TKTreeItemOldPtr from = match->parent();
    if (!from || from.get() == item)
        return;
    for (TKTreeItemOldPtr p = item->shared_from_this(); p; p = p->parent()) {
        if (p.get() == match)
            return; // a group into its own subtree
    }
    const TKTreeItemOldPtr moved = match->shared_from_this();
    TKTreeItemOldList rest = from->childItems();
    rest.removeAll(moved);
    quietly(match, [&] { from->setChildItems(rest); });
    item->addChild(moved, index);
}

// One level of merging a live tree into a freshly loaded one: each live child is paired with
// the fresh item `matchFor` finds. A modified live child without a pair is kept as a copy; a
// pair that is a stand-in goes to `standIn` (the live child and all below it stay as they
// are); a modified one with another pair passes its fields and its place on to it; `descend`
// then goes on with the pair.
void mergeLiveChilds(TKDocumentInfo* live, TKDocumentInfo* item,
                     const std::function<TKDocumentInfo*(TKDocumentInfo*)>& matchFor,
                     const std::function<void(TKDocumentInfo*, TKDocumentInfo*)>& descend,
                     const std::function<void(TKDocumentInfo*, TKDocumentInfo*)>& standIn)
{
    const TKTreeItemOldList childs = live->childItems();
    for (const TKTreeItemOldPtr& c : childs) {
        auto* liveChild = dynamic_cast<TKDocumentInfo*>(c.get());
        if (!liveChild)
            continue;
        TKDocumentInfo* match = matchFor(liveChild);
        if (match && match->sameAsLive()) {
            if (standIn)
                standIn(match, liveChild);
            continue;
        }
        if (!match) {
            if (liveChild->modified()) {
                // Not on disk yet (a new recording or group): keep it.
                if (TKTreeItemOldPtr copy = liveChild->copyDeep(true))
                    item->addChild(copy, live->indexOfChild(liveChild));
            }
            continue;
        }
        if (liveChild->modified()) {
            match->copyFrom(liveChild, false);
            placeAsLive(match, item, live->indexOfChild(liveChild));
        }
        descend(liveChild, match);
    }
}

} // namespace

// ---- Creation ---------------------------------------------------------------------------------

TKDocumentManager& TKDocumentManager::instance()
{
    static TKDocumentManager* manager = new TKDocumentManager(Config());
    return *manager;
}

TKDocumentManager::TKDocumentManager(const Config& config)
    : m_config(config)
{
    m_documentsFolder = config.documentsFolder;
    m_context = std::make_unique<QObject>();
    m_scanTimer = new QTimer(m_context.get());
    m_scanTimer->setSingleShot(true);
    QObject::connect(m_scanTimer, &QTimer::timeout, m_context.get(), [this] { scanTimerFired(); });
    m_savingTimer = new QTimer(m_context.get());
    m_savingTimer->setSingleShot(true);
    QObject::connect(m_savingTimer, &QTimer::timeout, m_context.get(), [this] { saveTimerFired(); });
    m_deferRetryTimer = new QTimer(m_context.get());
    m_deferRetryTimer->setSingleShot(true);
    QObject::connect(m_deferRetryTimer, &QTimer::timeout, m_context.get(), [this] { retryDeferredCycles(); });

    TKDocumentInfo::setLibraryFolderSource([this] { return documentsFolder(); });
    initialize();
}

TKDocumentManager::~TKDocumentManager()
{
    if (m_searchController)
        m_searchController->removeDelegate(this);
    if (m_tableController) {
        m_tableController->removeDelegate(this);
        m_tableController->setDataSource(nullptr);
    }
    if (m_rawData)
        m_rawData->removeDelegate(this);
    if (m_docInfoArch)
        m_docInfoArch->setDelegate(nullptr);
    TKDocumentInfo::setLibraryFolderSource({});
    m_context.reset(); // drops queued calls and timers
}

void TKDocumentManager::initialize()
{
    m_docInfoArch = std::make_unique<TKDocInfoArch>();
    m_docInfoArch->setDelegate(this);
    // The live tree keeps every delivered scan: a rescan that finds nothing changed on disk
    // need not be filled, read or merged.
    m_docInfoArch->setSkipsUnchangedScans(true);

    m_searchController = TKSearchControllerInterface::make();
    if (m_searchController)
        m_searchController->addDelegate(this);

    // No tree yet: the worker answers at once, which arms the first save timer.
    saveMofifiedDocs(nullptr);

    m_scanTimer->start(toMs(m_config.firstScanDelay));
}

void TKDocumentManager::postToMain(std::function<void()> fn)
{
    QMetaObject::invokeMethod(m_context.get(), std::move(fn), Qt::QueuedConnection);
}

// ---- Folder -----------------------------------------------------------------------------------

QString TKDocumentManager::documentsFolder()
{
    QMutexLocker lock(&m_folderLock);
    if (m_documentsFolder.isEmpty())
        m_documentsFolder = TKFileManager::documentsFolder();
    if (m_documentsFolder.isEmpty())
        return {};
    return QString(m_documentsFolder.constData(), m_documentsFolder.size());
}

void TKDocumentManager::setDocumentsFolder(const QString& path)
{
    if (path.isEmpty() || !TKFileManager::itemExists(path) || !TKFileManager::isFolder(path)
        || !TKFileManager::hasRWAccess(path))
        return;
    // A running pass ends its folder step early instead of holding the switch back.
    setFolderSwitchPending(true);
    if (!TKFileProcessingThread::instance().post([this, path] { setDocumentsFolderThread(path); }))
        setFolderSwitchPending(false);
}

void TKDocumentManager::setFolderSwitchHooks(FolderSwitchHooks hooks)
{
    QMutexLocker lock(&m_folderLock);
    m_folderSwitchHooks = std::move(hooks);
}

void TKDocumentManager::setFolderSwitchPending(bool pending)
{
    std::function<void(bool)> notice;
    {
        QMutexLocker lock(&m_folderLock);
        notice = m_folderSwitchHooks.pending;
    }
    if (notice)
        notice(pending);
}

void TKDocumentManager::setDocumentsFolderThread(const QString& path)
{
    if (!TKFileProcessingThread::instance().isCurrentThread())
        return;
    std::function<bool(const std::function<void()>&)> route;
    {
        QMutexLocker lock(&m_folderLock);
        route = m_folderSwitchHooks.route;
    }
    // After every file request queued before it, and (routed) between two sync passes.
    const auto step = [this, path] {
        switchDocumentsFolder(path);
        setFolderSwitchPending(false); // before the next pass can start
    };
    if (!route)
        step();
    else if (!route(step))
        setFolderSwitchPending(false);
}

void TKDocumentManager::switchDocumentsFolder(const QString& path)
{
    bool changed = false;
    {
        QMutexLocker lock(&m_folderLock);
        if (!isEqualStrings(path, m_documentsFolder, true)) {
            m_documentsFolder = path;
            changed = true;
        }
    }
    if (changed) {
        TKLog::log("FILES::Documents folder changed to:\n\t%@", path);
        postToMain([this] { processLoadedDocs(nullptr); });
    }
    postToMain([this] { scanDocumentsFolder(); });
}

// ---- Deferring cycles while a modal dialog runs ----------------------------------------------

void TKDocumentManager::deferCycles()
{
    ++m_deferDepth;
}

void TKDocumentManager::resumeCycles()
{
    if (m_deferDepth > 0)
        --m_deferDepth;
    if (!cyclesDeferred())
        runDueCycles();
}

void TKDocumentManager::setCyclesDeferredWhen(std::function<bool()> predicate)
{
    m_deferPredicate = std::move(predicate);
    if (!cyclesDeferred())
        runDueCycles();
}

bool TKDocumentManager::cyclesDeferred() const
{
    return m_deferDepth > 0 || (m_deferPredicate && m_deferPredicate());
}

void TKDocumentManager::scanTimerFired()
{
    if (cyclesDeferred()) {
        m_scanDue = true;
        if (m_deferDepth == 0 && !m_deferRetryTimer->isActive())
            m_deferRetryTimer->start(toMs(kDeferRetrySeconds));
        return;
    }
    startScan(true);
}

void TKDocumentManager::saveTimerFired()
{
    if (cyclesDeferred()) {
        m_saveDue = true;
        if (m_deferDepth == 0 && !m_deferRetryTimer->isActive())
            m_deferRetryTimer->start(toMs(kDeferRetrySeconds));
        return;
    }
    saveMofifiedDocs(m_savingTimer);
}

void TKDocumentManager::retryDeferredCycles()
{
    if (!m_scanDue && !m_saveDue)
        return;
    if (cyclesDeferred()) {
        if (m_deferDepth == 0)
            m_deferRetryTimer->start(toMs(kDeferRetrySeconds));
        return;
    }
    runDueCycles();
}

void TKDocumentManager::runDueCycles()
{
    if (m_saveDue) {
        m_saveDue = false;
        saveMofifiedDocs(m_savingTimer);
    }
    if (m_scanDue) {
        m_scanDue = false;
        startScan(true);
    }
}

bool TKDocumentManager::scanTimerPending() const
{
    return m_scanTimer->isActive() || m_scanDue;
}

int TKDocumentManager::scanTimerRemainingMs() const
{
    if (m_scanDue)
        return 0;
    return m_scanTimer->isActive() ? m_scanTimer->remainingTime() : -1;
}

bool TKDocumentManager::saveTimerPending() const
{
    return m_savingTimer->isActive() || m_saveDue;
}

// ---- Scan cycle -------------------------------------------------------------------------------

void TKDocumentManager::scanDocumentsFolder()
{
    startScan(false);
}

void TKDocumentManager::startScan(bool periodic)
{
    m_scanRequests.push_back(periodic);
    ++m_stats.scansStarted;
    if (m_delegate)
        m_delegate->startDocsReloading();
    m_docInfoArch->findAndLoadDocsInFolder(documentsFolder(), {QStringLiteral("m4a")}, true);
}

void TKDocumentManager::docsFound(const DocumentPtr& root)
{
    QElapsedTimer clock;
    clock.start();
    copyUnchangedDocInfoFrom(m_rawData, root);
    m_scanNs = clock.nsecsElapsed();
    if (m_prefillObserver)
        m_prefillObserver();
}

void TKDocumentManager::docsLoaded(const TKDocInfoArchLoadResultPtr& result)
{
    QElapsedTimer clock;
    clock.start();
    ++m_stats.scansLoaded;
    m_stats.lastLoadedCount = result ? int(result->loadedDocs.size()) : 0;
    // Results come in the order of the requests.
    const bool periodic = !m_scanRequests.empty() && m_scanRequests.front();
    if (!m_scanRequests.empty())
        m_scanRequests.pop_front();
    if (result && result->unchanged) {
        // The live tree already mirrors the disk. (A tree dropped meanwhile made the worker
        // forget; the scan queued with the drop builds the new one.) Whoever asked for this
        // scan (after a split, say) still hears that it was taken over; the periodic one
        // costs nothing more.
        ++m_stats.scansUnchanged;
        if (!periodic && m_delegate)
            m_delegate->docsReloaded();
    } else if (result) {
        processLoadedDocs(result);
    }
    if (!scanTimerPending())
        m_scanTimer->start(toMs(m_config.rescanInterval));
    m_stats.lastScanMainThreadNs = m_scanNs + clock.nsecsElapsed();
    m_scanNs = 0;
}

void TKDocumentManager::copyUnchangedDocInfoFrom(const TKDocumentInfoPtr& from, const TKDocumentInfoPtr& to)
{
    if (!from || !to)
        return;
    // One index of the fresh tree for the whole pre-fill.
    const QHash<QString, TKDocumentInfo*> fresh = pathIndexOf(to.get(), false);

    std::function<void(TKDocumentInfo*, TKDocumentInfo*)> fill = [&](TKDocumentInfo* live, TKDocumentInfo* item) {
        // The first live item with the fresh one's path, as a look-up in pre-order finds it.
        if (!item->liveItem())
            item->setLiveItem(live->shared_from_this());
        item->beginLoading();
        mergeLiveChilds(
            live, item, [&](TKDocumentInfo* liveChild) { return fresh.value(lookupPath(liveChild), nullptr); }, fill,
            takeStandIn);
        if (item->refersToSameVersion(live) && !item->isGroup()) {
            // An unmodified recording keeps its lists with the live one: the merge leaves
            // it as it is (see Document::takeUnchangedFrom).
            auto* fresh = dynamic_cast<Document*>(item);
            auto same = live->modified() || item->childsCount() != 0
                ? nullptr
                : std::dynamic_pointer_cast<Document>(live->weak_from_this().lock());
            if (fresh && same && !same->isGroup())
                fresh->takeUnchangedFrom(same);
            else
                item->copyFrom(live, false);
        } else
            TKLog::log("LOAD_EXT::Doc file was changed and will be loaded:\n\t%@", item->storedPath());
        item->endLoading();
    };
    fill(from.get(), to.get());
}

void TKDocumentManager::reapplyModifiedLiveItems(const TKDocumentInfoPtr& liveRoot, const TKDocumentInfoPtr& freshRoot)
{
    // Edits made on the main thread between the pre-fill and the merge (an item changed, or
    // created by a hot key) must win over the scan just as those before the pre-fill did.
    // Below a stand-in the live tree stays as it is, with its edits: only the live items
    // paired with items the scan built are walked.
    if (!liveRoot || !freshRoot)
        return;
    QHash<QString, TKDocumentInfo*> byID;
    walkDocInfos(freshRoot.get(), [&](TKDocumentInfo* item) {
        if (!item->ID().isEmpty() && !byID.contains(item->ID()))
            byID.insert(item->ID(), item);
    });
    const QHash<QString, TKDocumentInfo*> byPath = pathIndexOf(freshRoot.get(), false);

    std::function<void(TKDocumentInfo*, TKDocumentInfo*)> apply = [&](TKDocumentInfo* live, TKDocumentInfo* item) {
        item->beginLoading();
        mergeLiveChilds(
            live, item,
            [&](TKDocumentInfo* liveChild) {
                TKDocumentInfo* match = byID.value(liveChild->ID(), nullptr);
                return match ? match : byPath.value(lookupPath(liveChild), nullptr);
            },
            apply, {});
        item->endLoading();
    };
    if (liveRoot->modified())
        freshRoot->copyFrom(liveRoot.get(), false);
    apply(liveRoot.get(), freshRoot.get());
}

bool TKDocumentManager::settleStandIns(const TKDocumentInfoPtr& liveRoot, const TKDocumentInfoPtr& freshRoot)
{
    // What changed in the live tree since the pre-fill: a stand-in whose live item has gone
    // leaves the scan (a later, whole scan has what the disk holds); one whose live item now
    // has another parent (or whose ID a fresh item took) becomes a copy of it as it is.
    if (!liveRoot || !freshRoot)
        return true;
    bool kept = true;
    QList<TKDocumentInfoPtr> standIns;
    walkDocInfos(freshRoot.get(), [&](TKDocumentInfo* item) {
        if (item->sameAsLive())
            standIns.append(std::static_pointer_cast<TKDocumentInfo>(item->shared_from_this()));
    });
    for (const TKDocumentInfoPtr& item : std::as_const(standIns)) {
        const TKTreeItemOldPtr live = item->liveItem();
        const TKTreeItemOldPtr mine = item->parent();
        if (!live || live->rootItem() != liveRoot) {
            if (mine)
                quietly(mine.get(), [&] { mine->deleteChild(item); });
            kept = false;
            continue;
        }
        const TKTreeItemOldPtr theirs = live->parent();
        if (live->ID() == item->ID() && mine && theirs && mine->ID() == theirs->ID())
            continue;
        const QString id = item->ID();
        quietly(item.get(), [&] {
            item->copyFrom(live.get(), true);
            item->setID(id);
        });
        item->setSameAsLive(false);
        item->setLiveItem(nullptr);
    }
    return kept;
}

void TKDocumentManager::processLoadedDocs(const TKDocInfoArchLoadResultPtr& result)
{
    const DocumentPtr scanned = result ? result->docsToLoad : nullptr;
    const auto isStandIn = [](const TKTreeItemOld* item) { return item->sameAsLive(); };
    if (!m_rawData && scanned && anyInTree(scanned.get(), isStandIn)) {
        // The tree its stand-ins stood for was dropped meanwhile: the next scan builds all.
        m_docInfoArch->forgetLastScan();
    } else if (!m_rawData || !scanned) {
        if (!scanned)
            m_docInfoArch->forgetLastScan();
        if (m_rawData)
            m_rawData->removeAllDelegates();
        if (scanned)
            scanned->addDelegate(this);
        setRawData(scanned);
    } else {
        const DocumentPtr live = m_rawData;
        // The batch is opened at the root; the merge brings in each item it reaches, so the
        // parts of the tree that the scan found unchanged cost nothing.
        live->beginOwnMultipleChanges();
        if (!settleStandIns(live, scanned))
            m_docInfoArch->forgetLastScan();
        reapplyModifiedLiveItems(live, scanned);
        // Recordings the pre-fill left with their live ones: gone, moved or changed since.
        walkDocInfos(scanned.get(), [&](TKDocumentInfo* item) {
            if (auto* doc = dynamic_cast<Document*>(item); doc && doc->hasUnchangedSource())
                doc->settleUnchangedSource(live.get());
        });
        // What this merge leaves for a later scan (a busy file, a recording taken out of the
        // tree while the scan ran) must not pass for unchanged then.
        if (anyInTree(scanned.get(), [](const TKTreeItemOld* item) { return item->needsReloading(); }))
            m_docInfoArch->forgetLastScan();
        replaceNotLoadedItems(scanned, live);
        live->setID(scanned->ID());
        live->mergeWith(scanned, live);
        live->endMultipleChanges();
    }
    if (m_delegate)
        m_delegate->docsReloaded();
}

void TKDocumentManager::replaceNotLoadedItems(const TKDocumentInfoPtr& items, const TKDocumentInfoPtr& oldItems)
{
    if (!items || !oldItems)
        return;
    // Only items that still need reloading act below: with none, nothing to index or walk.
    if (!anyInTree(items.get(), [](const TKTreeItemOld* item) { return item->needsReloading(); }))
        return;
    // The live item of a fresh one with its path: the one the pre-fill paired it with while
    // that still has this path in the live tree, else a look-up in the whole live tree (one
    // index, made on first need).
    QHash<QString, TKDocumentInfo*> live;
    bool indexed = false;
    const auto liveFor = [&](TKDocumentInfo* child) -> TKDocumentInfo* {
        const TKTreeItemOldPtr paired = child->liveItem();
        auto* p = dynamic_cast<TKDocumentInfo*>(paired.get());
        if (p && lookupPath(p) == child->storedPath() && p->rootItem() == oldItems)
            return p;
        if (!indexed) {
            live = pathIndexOf(oldItems.get(), true);
            indexed = true;
        }
        return live.value(child->storedPath(), nullptr);
    };

    // Every descendant is visited, not only children that still need reloading: a busy
    // recording below a group that loaded well must keep its live data and ID too.
    std::function<void(TKDocumentInfo*, TKDocumentInfo*)> replace = [&](TKDocumentInfo* item, TKDocumentInfo* old) {
        item->beginLoading();
        if (old && item->needsReloading())
            item->copyFrom(old, false);
        const TKTreeItemOldList childs = item->childItems();
        for (const TKTreeItemOldPtr& c : childs) {
            auto* child = dynamic_cast<TKDocumentInfo*>(c.get());
            if (!child)
                continue;
            TKDocumentInfo* oldChild = child->needsReloading() ? liveFor(child) : nullptr;
            if (child->needsReloading() && !oldChild) {
                // A busy file the live tree does not know yet: a later scan adds it.
                item->deleteChild(c);
                continue;
            }
            replace(child, oldChild);
        }
        item->endLoading();
    };
    replace(items.get(), oldItems.get());
}

void TKDocumentManager::setRawData(const DocumentPtr& root)
{
    if (root == m_rawData)
        return;
    saveMofifiedDocs(nullptr);
    m_rawData = root;
    m_mayHaveHiddenItems = true;
    m_pathIndexValid = false;
    m_pathIndex.clear();
    updateFilteredData();
}

void TKDocumentManager::setData(const TKTreeItemOldPtr& data)
{
    if (data != m_data)
        m_data = data;
    if (m_tableController)
        m_tableController->refresh();
}

// ---- Save cycle -------------------------------------------------------------------------------

void TKDocumentManager::saveMofifiedDocs(QTimer* timer)
{
    if (timer && timer == m_savingTimer)
        m_savingTimer->stop();
    const TKTreeItemOldList modified = m_rawData ? m_rawData->modifiedItems() : TKTreeItemOldList();
    if (modified.isEmpty()) {
        m_docInfoArch->startSaving(nullptr, true); // answers docsSaved(null) at once
        return;
    }
    const TKTreeItemOldPtr tree = makeSaveTree(modified);
    if (!tree->modifiedItems().isEmpty())
        ++m_savesPosted; // answered by docsSaved(result), in the order of posting
    m_docInfoArch->startSaving(tree, true);
}

void TKDocumentManager::saveMofifiedDocs(QTimer* timer, std::function<void(bool ok)> completion)
{
    saveMofifiedDocs(timer);
    if (!completion)
        return;
    if (m_savesAnswered >= m_savesPosted) {
        QTimer::singleShot(0, m_context.get(), [completion = std::move(completion)] { completion(true); });
        return;
    }
    m_saveWaiters.push_back({m_savesPosted, true, std::move(completion)});
}

TKTreeItemOldPtr TKDocumentManager::makeSaveTree(const TKTreeItemOldList& modified)
{
    // Only the modified items are copied, each alone with the path it is saved to; a group
    // keeps the IDs of its children (its description lists them) as bare placeholders.
    // Items without a stored path (new ones) are placed below the folder of the tree they
    // belong to, which is the library folder, except for a tree dropped by a folder switch
    // (the library folder has already changed then).
    const auto* root = dynamic_cast<const TKDocumentInfo*>(modified.isEmpty() ? nullptr : modified.first()->rootItem().get());
    const QString treeFolder = root ? root->storedPath() : QString();
    auto savePath = [&](const TKDocumentInfo* info) {
        if (!info->storedPath().isEmpty() || treeFolder.isEmpty())
            return lookupPath(info);
        const QString rest = NSStringPlus::stringByDeletingFirstPathComponent(info->relativePath());
        return rest.isEmpty() ? treeFolder : joinPath(treeFolder, rest);
    };
    TKTreeItemOldList copies;
    copies.reserve(modified.size());
    for (const TKTreeItemOldPtr& item : modified) {
        auto* info = dynamic_cast<TKDocumentInfo*>(item.get());
        TKTreeItemOldPtr copy = item->copyDeep(false);
        if (!copy)
            continue;
        if (auto* copyInfo = dynamic_cast<TKDocumentInfo*>(copy.get()); copyInfo && info) {
            copyInfo->beginLoading();
            copyInfo->setPath(savePath(info));
            copyInfo->endLoading();
        }
        const TKTreeItemOldList childs = item->childItems();
        if (!childs.isEmpty()) {
            TKTreeItemOldList stubs;
            stubs.reserve(childs.size());
            for (const TKTreeItemOldPtr& c : childs) {
                auto stub = std::make_shared<TKTreeItemOld>();
                stub->setSendChangesNotifications(false);
                stub->setID(c->ID());
                stub->setNeedsReloading(false);
                stub->setModified(false);
                stubs.append(stub);
            }
            copy->beginLoading();
            copy->setChildItems(stubs);
            copy->endLoading();
        }
        copy->setModified(true);
        item->setModified(false); // edits made while the save runs mark it again
        copies.append(copy);
    }
    auto container = std::make_shared<TKTreeItemOld>(QString(), copies);
    return container;
}

void TKDocumentManager::docsSaved(const TKDocInfoArchSaveResultPtr& result)
{
    ++m_stats.savesDone;
    processSavedDocs(result);
    if (!saveTimerPending())
        m_savingTimer->start(toMs(m_config.saveInterval));
    if (!result)
        return;
    // A library item still marked modified in the answered tree was not written.
    ++m_savesAnswered;
    bool failed = false;
    walkItems(result->docsToSave, [&](const TKTreeItemOldPtr& item) {
        if (dynamic_cast<const TKDocumentInfo*>(item.get()) && item->modified())
            failed = true;
    });
    std::vector<SaveWaiter> due;
    for (auto it = m_saveWaiters.begin(); it != m_saveWaiters.end();) {
        it->ok = it->ok && !failed;
        if (it->ticket <= m_savesAnswered) {
            due.push_back(std::move(*it));
            it = m_saveWaiters.erase(it);
        } else {
            ++it;
        }
    }
    for (const SaveWaiter& w : due)
        w.completion(w.ok);
}

void TKDocumentManager::processSavedDocs(const TKDocInfoArchSaveResultPtr& result)
{
    if (!result || !m_rawData)
        return;
    const QHash<QString, TKTreeItemOldPtr> live = idIndexOf(m_rawData);
    walkItems(result->docsToSave, [&](const TKTreeItemOldPtr& item) {
        if (!item->modified())
            return;
        if (TKTreeItemOldPtr l = live.value(item->ID()))
            l->setModified(true); // its save failed: the next cycle retries it
    });
    for (const TKTreeItemOldPtr& saved : result->savedDocs) {
        auto* s = dynamic_cast<TKDocumentInfo*>(saved.get());
        if (!s)
            continue;
        auto* l = dynamic_cast<TKDocumentInfo*>(live.value(s->ID()).get());
        if (!l)
            continue;
        l->setModificationDate(s->modificationDate());
        l->setSize(s->size());
    }
}

// ---- Change notices ---------------------------------------------------------------------------

void TKDocumentManager::treeItemsChanged(const QStringList& ids)
{
    m_pathIndexValid = false;
    if (m_rawData) {
        // Only the named items (and what lies below them) can have a new path; a notice
        // without names checks the whole tree.
        const TKTreeItemOldList moves = ids.isEmpty()
            ? m_rawData->itemsToMove()
            : m_rawData->itemsToMoveWithin(QSet<QString>(ids.begin(), ids.end()));
        for (const TKTreeItemOldPtr& item : moves)
            m_docInfoArch->moveDocFiles(std::dynamic_pointer_cast<TKDocumentInfo>(item));
    }
    updateFilteredData();
    if (m_tableController)
        m_tableController->refresh();
}

void TKDocumentManager::treeItemsStateChanged(const QStringList& ids)
{
    Q_UNUSED(ids);
}

// ---- Search and the shown tree ------------------------------------------------------------------

void TKDocumentManager::searchField(TKSearchField* field, const QString& text)
{
    Q_UNUSED(field);
    Q_UNUSED(text);
    updateFilteredData();
}

void TKDocumentManager::updateFilteredData()
{
    const QString text = m_searchController ? m_searchController->text() : QString();
    if (!text.isEmpty() && m_rawData) {
        TKTreeItemOldList hits;
        if (const std::optional<TKSearchResultList> results = m_rawData->searchChilds(text)) {
            hits.reserve(results->size());
            for (const TKSearchResult& r : *results)
                if (r.item)
                    hits.append(r.item);
        }
        setData(std::make_shared<TKTreeItemOld>(tr("Search results"), hits));
        return;
    }
    if (hasCutItems()) {
        m_mayHaveHiddenItems = true;
        const QSet<QString> cut(m_cutIDs.begin(), m_cutIDs.end());
        walkItems(m_rawData, [&](const TKTreeItemOldPtr& item) {
            if (cut.contains(item->ID()) && !item->isHidden())
                item->setIsHidden(true);
        });
        setData(m_rawData);
        return;
    }
    // Showing everything again walks the whole tree: only needed once after cut items were
    // hidden (or a new tree came in), not at every change notice.
    if (m_rawData && m_mayHaveHiddenItems) {
        m_rawData->setIsHidden(false);
        m_mayHaveHiddenItems = false;
    }
    setData(m_rawData);
}

// ---- Edits --------------------------------------------------------------------------------------

TKIndexPath TKDocumentManager::defaultDocInsertPath()
{
    TKIndexPath path(0);
    if (m_tableController) {
        if (TKTreeItemOldPtr group = m_tableController->currentGroup()) {
            const TKIndexPath p = group->indexPath();
            if (!p.isEmpty())
                path = p.indexPathByAddingIndex(0);
        }
    }
    return path;
}

TKIndexPath TKDocumentManager::docInsertPath()
{
    if (m_tableController) {
        if (TKTreeItemOldPtr item = m_tableController->chiefSelectedItem()) {
            const TKIndexPath p = item->indexPath();
            if (!p.isEmpty()) {
                if (item->isGroup())
                    return p.indexPathByAddingIndex(0);
                const int last = p.indexAtPosition(p.length() - 1);
                return p.indexPathByRemovingLastIndex().indexPathByAddingIndex(last + 1);
            }
        }
    }
    return defaultDocInsertPath();
}

DocumentPtr TKDocumentManager::createNewDoc(bool group)
{
    if (!m_rawData)
        return nullptr;
    const TKIndexPath path = docInsertPath();
    if (path.isEmpty())
        return nullptr;
    DocumentPtr doc = DocumentInfoFactory::docInfo();
    doc->setIsGroup(group);
    if (!m_rawData->addItem(doc, path))
        return nullptr;
    return doc;
}

TKTreeItemOldPtr TKDocumentManager::docByID(const QString& ID)
{
    if (!m_rawData || ID.isEmpty())
        return nullptr;
    return m_rawData->itemByID(ID);
}

const QHash<QString, std::weak_ptr<TKDocumentInfo>>& TKDocumentManager::livePathIndex()
{
    if (!m_pathIndexValid) {
        m_pathIndex.clear();
        walkDocInfos(m_rawData.get(), [&](TKDocumentInfo* item) {
            const QString key = lookupPath(item);
            if (!key.isEmpty() && !m_pathIndex.contains(key))
                m_pathIndex.insert(key, std::static_pointer_cast<TKDocumentInfo>(
                                            std::const_pointer_cast<TKTreeItemOld>(item->shared_from_this())));
        });
        m_pathIndexValid = true;
    }
    return m_pathIndex;
}

TKDocumentInfoPtr TKDocumentManager::docByPath(const QString& path)
{
    if (!m_rawData || path.isEmpty())
        return nullptr;
    // The index is kept until the next change notice; a hit is checked against the item
    // itself (paths may change silently while items load), a miss is looked up once anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !m_pathIndexValid;
        const TKDocumentInfoPtr item = livePathIndex().value(path).lock();
        if (item && lookupPath(item.get()) == path && item->rootItem() == m_rawData)
            return item;
        if (fresh && !item)
            return nullptr;
        m_pathIndexValid = false;
    }
    return nullptr;
}

bool TKDocumentManager::isSupportedFileFormat(const QString& path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("m4a"), Qt::CaseInsensitive) == 0;
}

bool TKDocumentManager::importDocuments(const QStringList& paths, const TKIndexPath& toPath)
{
    if (paths.isEmpty())
        return true;
    QStringList supported;
    for (const QString& p : paths)
        if (isSupportedFileFormat(p))
            supported.append(p);
    if (supported.isEmpty())
        return false;
    if (copyFiles(supported, toPath).isEmpty())
        return false;
    scanDocumentsFolder();
    return true;
}

QStringList TKDocumentManager::copyFiles(const QStringList& paths, const TKIndexPath& toPath)
{
    QStringList result;
    QString folder = documentsFolder();
    if (folder.isEmpty())
        return result;
    if (toPath.length() >= 2 && m_data) {
        TKTreeItemOldPtr target = m_data->itemByIndexPath(toPath.indexPathByRemovingLastIndex());
        if (auto* group = dynamic_cast<TKDocumentInfo*>(target.get()); group && group->isGroup()) {
            const QString p = lookupPath(group);
            if (!p.isEmpty())
                folder = p;
        }
    }
    for (const QString& source : paths) {
        if (source.isEmpty() || !TKFileManager::itemExists(source))
            continue;
        const QString copy = copyFileNoReplace(source, folder, QFileInfo(source).fileName());
        if (copy.isEmpty())
            continue;
        TKLog::log("FILES::Imported file to path:\n\t%@", copy);
        result.append(copy);
    }
    return result;
}

// ---- Delete, move, cut and paste ------------------------------------------------------------------

QString TKDocumentManager::docCellNibName()
{
    return QStringLiteral("DocumentCell");
}

QString TKDocumentManager::groupCellNibName()
{
    return QStringLiteral("GroupCell");
}

namespace {

// Removes a live item from its parent and sends its file or folder to the Trash. The paths
// are taken while the item is still in the tree.
bool deleteLiveItem(const TKTreeItemOldPtr& item, TKDocInfoArch& worker)
{
    if (!item)
        return false;
    const TKTreeItemOldPtr parent = item->parent();
    if (!parent)
        return false;
    auto* info = dynamic_cast<TKDocumentInfo*>(item.get());
    const QString path = info ? lookupPath(info) : QString();
    QStringList inner;
    if (info) {
        walkDocInfos(info, [&](TKDocumentInfo* d) {
            if (d != info && !d->storedPath().isEmpty())
                inner.append(d->storedPath());
        });
    }
    if (!parent->deleteChild(item))
        return false;
    if (!path.isEmpty())
        worker.deleteDocFilesAtPath(path, inner);
    return true;
}

} // namespace

bool TKDocumentManager::deleteDocWithID(const QString& ID)
{
    if (ID.isEmpty() || !m_rawData)
        return false;
    return deleteLiveItem(m_rawData->itemByID(ID), *m_docInfoArch);
}

bool TKDocumentManager::deleteDocsWithIDs(const QStringList& ids)
{
    if (!m_rawData)
        return false;
    if (ids.isEmpty())
        return true;
    if (m_delegate)
        m_delegate->docsWillBeDeleted(ids);

    const DocumentPtr root = m_rawData;
    const QHash<QString, TKTreeItemOldPtr> index = idIndexOf(root);
    const QSet<QString> listed(ids.begin(), ids.end());
    bool result = true;
    root->beginMultipleChanges();
    QSet<QString> done;
    for (const QString& ID : ids) {
        if (ID.isEmpty() || done.contains(ID)) {
            result = result && !ID.isEmpty();
            continue;
        }
        done.insert(ID);
        const TKTreeItemOldPtr item = index.value(ID);
        if (!item) {
            result = false;
            continue;
        }
        // An item whose ancestor is also listed goes with that ancestor.
        bool underListed = false;
        for (TKTreeItemOldPtr p = item->parent(); p; p = p->parent()) {
            if (listed.contains(p->ID())) {
                underListed = true;
                break;
            }
        }
        if (underListed)
            continue;
        result = deleteLiveItem(item, *m_docInfoArch) && result;
    }
    root->endMultipleChanges();
    return result;
}

std::optional<bool> TKDocumentManager::deleteItemsWithIDs(const QStringList& ids)
{
    return deleteDocsWithIDs(ids);
}

std::optional<bool> TKDocumentManager::moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath)
{
    if (!m_rawData)
        return false;
    return m_rawData->moveItemsAtPaths(paths, toPath);
}

std::optional<bool> TKDocumentManager::cutItemsWithIDs(const QStringList& ids)
{
    m_cutIDs.clear();
    if (!m_rawData)
        return false;
    m_cutIDs = ids;
    updateFilteredData();
    return true;
}

bool TKDocumentManager::hasCutItems() const
{
    return m_rawData && !m_cutIDs.isEmpty();
}

std::optional<bool> TKDocumentManager::canPaste()
{
    return hasCutItems();
}

void TKDocumentManager::emptyCutPasteBuffer()
{
    m_cutIDs.clear();
    updateFilteredData();
}

std::optional<bool> TKDocumentManager::pasteItems()
{
    if (!m_rawData || !hasCutItems())
        return false;
    const DocumentPtr root = m_rawData;
    bool result = true;
    root->beginMultipleChanges();
    const QStringList buffer = m_cutIDs;
    emptyCutPasteBuffer();
    const QHash<QString, TKTreeItemOldPtr> index = idIndexOf(root);
    for (const QString& ID : buffer) {
        const TKIndexPath insertPath = docInsertPath();
        if (insertPath.isEmpty())
            continue;
        const TKTreeItemOldPtr item = index.value(ID);
        if (!item || item->rootItem() != root)
            continue;
        const TKIndexPath itemPath = item->indexPath();
        if (itemPath.isEmpty())
            continue;
        const TKIndexPath parentPath = insertPath.indexPathByRemovingLastIndex();
        bool inside = false;
        for (TKTreeItemOldPtr p = root->itemByIndexPath(parentPath); p; p = p->parent()) {
            if (p == item) {
                inside = true;
                break;
            }
        }
        if (inside)
            continue;
        if (itemPath.indexPathByRemovingLastIndex() == parentPath) {
            TKLog::log("MODEL::Try to paste to the same folder - nothing doing");
            continue;
        }
        result = root->moveItemsAtPaths({itemPath}, insertPath) && result;
    }
    root->endMultipleChanges();
    return result;
}

void TKDocumentManager::setTableController(TKTableControllerInterface* controller)
{
    if (controller == m_tableController)
        return;
    if (m_tableController) {
        m_tableController->removeDelegate(this);
        m_tableController->setDataSource(nullptr);
    }
    m_tableController = controller;
    if (!controller)
        return;
    controller->addDelegate(this);
    controller->setDataSource(this);
    if (m_searchController) {
        if (TKSearchField* own = controller->searchField())
            m_searchController->setSearchField(own);
        else
            controller->setSearchField(m_searchController->searchField());
    }
}
