#include "TKDocInfoArch.h"

#include "DocInfoArchFactory.h"
#include "DocumentInfoFactory.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "M4AMetadata.h"
#include "M4AWriter.h"
#include "TKArch.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKFileOps.h"
#include "TKFileProcessingThread.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKMainThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

struct TKDocInfoArch::Shared {
    TKDocInfoArchDelegate* delegate = nullptr; // read and written on the main thread only
    std::atomic<bool> skipsUnchanged {false};

    // What the last delivered scan saw, for the next one to compare with. File-processing
    // thread only. Not valid while something is known to differ from what the delegate holds:
    // an item not read (a busy file), a move or delete of ours, a write it could not follow.
    struct LastScan {
        QString folder;
        QStringList exts;
        TKFileSnapshot snapshot;
        bool valid = false;
        // Paths a move or delete of ours touched since (native): the next scan builds them
        // and the folders above them whatever their stamps say (a move or delete that failed,
        // or has not run yet, leaves them as they were while the live tree already differs).
        QSet<QByteArray> touched;
    } last;

    void forget()
    {
        last.valid = false;
        last.touched.clear();
    }
    // A move or delete of ours at these paths: the next scan looks at them and the folders
    // above them again (a whole scan when the last one is not valid anyway).
    void touch(const QStringList& paths)
    {
        for (const QString& p : paths) {
            if (last.valid && !p.isEmpty())
                last.touched.insert(QFile::encodeName(p));
        }
    }
};

namespace {

std::mutex g_moveHookMutex;
TKDocInfoArch::MoveHook g_moveHook;

// Hands the last reference of a live item back to the main thread, where it may go.
void releaseOnMain(TKDocumentInfoPtr item)
{
    if (item)
        TKMainThread::post([held = std::move(item)]() mutable { held.reset(); }, TKMainThread::MainThreadPolicy::RunNow);
}

QString kindOf(bool folder)
{
    return folder ? QStringLiteral("folder") : QStringLiteral("file");
}

bool isFolderPath(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The recordings below a folder on disk (symlinked folders are not followed).
void collectRecordings(const QByteArray& folder, QStringList& out)
{
    TKFileOps::walkFolder(folder, [&](const QByteArray& full, const char* name, TKFileOps::EntryKind kind) {
        const size_t len = std::strlen(name);
        if (kind == TKFileOps::EntryKind::File && len >= 4 && ::strcasecmp(name + len - 4, ".m4a") == 0)
            out.append(QFile::decodeName(full));
        return true;
    });
}

// The stored paths of an item's descendants (hidden ones included).
void collectStoredPaths(const TKTreeItemOldPtr& item, QStringList& out)
{
    if (!item)
        return;
    for (const TKTreeItemOldPtr& child : item->childItems()) {
        if (auto doc = std::dynamic_pointer_cast<TKDocumentInfo>(child)) {
            if (!doc->storedPath().isEmpty())
                out.append(doc->storedPath());
        }
        collectStoredPaths(child, out);
    }
}

// The files inside `folder` to hold while it moves or goes: the recordings on disk and the
// given stored paths that lie inside it; nothing for a file.
QStringList innerLockPaths(const QString& folder, const QStringList& known)
{
    QStringList paths;
    if (!isFolderPath(folder))
        return paths;
    QByteArray root = QFile::encodeName(QDir::cleanPath(folder));
    collectRecordings(root, paths);
    for (const QString& p : known) {
        if (TKFileManager::isPathInFolder(p, folder) && QDir::cleanPath(p) != QDir::cleanPath(folder))
            paths.append(p);
    }
    paths.removeDuplicates();
    return paths;
}

// Takes the locks of all paths on the calling thread, one after another, waiting in the
// locker's queue for each that another thread holds; then runs `done` with all of them held.
void lockAll(std::shared_ptr<const QStringList> paths, qsizetype index, std::function<void()> done)
{
    TKFileLocker& locker = TKFileLocker::instance();
    while (index < paths->size()) {
        const QString& path = paths->at(index);
        if (locker.tryLockFile(path)) {
            ++index;
            continue;
        }
        TKLog::log("FILES::Waiting for locked file \"%@\"", QFileInfo(path).fileName());
        locker.lockFile(path, [paths, index, done](const QString&) { lockAll(paths, index + 1, done); });
        return;
    }
    done();
}

void unlockAll(const QStringList& paths)
{
    TKFileLocker& locker = TKFileLocker::instance();
    for (auto it = paths.crbegin(); it != paths.crend(); ++it)
        locker.unlockFile(*it);
}

// Removes hidden files (names beginning with ".") from a snapshot: the group description
// file, the metadata writer's temporaries, a recording in progress are never recordings.
void pruneHiddenFiles(const TKFileInfoPtr& node)
{
    if (!node || !node->isFolder())
        return;
    TKFileInfoList hidden;
    for (const TKFileInfoPtr& child : node->childItems()) {
        if (child->isFolder()) {
            pruneHiddenFiles(child);
            continue;
        }
        const QString path = child->path();
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (path.mid(slash + 1).startsWith(QLatin1Char('.')))
            hidden.append(child);
    }
    if (!hidden.isEmpty())
        node->removeChilds(hidden);
}

// Removes a recorder's sibling left behind by a kill (".<name>.recording" before capture ran,
// ".<name>.finishing" before the finished file replaced the recording): the recording itself
// is whole without it. Kept while another thread (a recorder at work) holds the recording;
// the lock is held meanwhile so that no recording starts on it. true when removed.
bool removeStaleRecorderTemporary(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    if (!M4AWriter::isRecorderTemporary(name))
        return false;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 1)
        return false;
    const QString recording = path.left(slash + 1) + name.mid(1, dot - 1);
    TKFileLocker& locker = TKFileLocker::instance();
    if (!locker.tryLockFile(recording))
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    const bool removed = ::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(native.constData()) == 0;
    locker.unlockFile(recording);
    if (removed)
        TKLog::log("FILES::Removed stale temporary file \"%@\"", name);
    return removed;
}

bool removeStaleTemporary(const QString& path)
{
    return M4AMetadata::removeStaleSafeWriteTemporary(path) || removeStaleRecorderTemporary(path);
}

// The walk of a library scan (the whole tree): folders, recordings and the groups'
// description files; stale temporaries are removed on the way.
TKFileSnapshot walkLibrary(const QString& path, const QStringList& normalizedExts)
{
    return TKFileManager::instance().snapshotForPath(path, normalizedExts, 2, {FolderInfoArch::descriptionFileName()},
                                                     removeStaleTemporary);
}

DocumentPtr docsFromSnapshot(const TKFileSnapshot& snapshot)
{
    TKFileInfoPtr info = TKFileManager::fileInfoFromSnapshot(snapshot);
    if (!info)
        return nullptr;
    pruneHiddenFiles(info);
    return DocumentInfoFactory::docInfoWithFileInfo(info);
}

// A stand-in of a fresh tree and, for a group, the snapshot node of its folder with
// everything below it (what the group is filled from when the delegate takes no live item
// for it).
struct StandIn {
    TKTreeItemOldPtr item;
    TKFileInfoPtr node;
};

// The fresh tree of a walk that differs from the last delivered one. What differs is built
// as a whole scan builds it; a recording found as it was, and a folder found with its
// description file and everything below it as they were, become stand-ins (a group
// stand-in has no children). The walk's root is never a stand-in.
DocumentPtr docsBesideLastScan(const TKFileSnapshot& now, const TKFileSnapshot& before,
                               const QSet<QByteArray>& touched, QList<StandIn>* standIns)
{
    const std::vector<TKFileStamp>& entries = now.entries();
    const std::vector<TKFileStamp>& previous = before.entries();
    QHash<QByteArray, qsizetype> current;
    current.reserve(qsizetype(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        current.insert(entries[i].path, qsizetype(i));
    QHash<QByteArray, qsizetype> earlier;
    earlier.reserve(qsizetype(previous.size()));
    for (size_t i = 0; i < previous.size(); ++i)
        earlier.insert(previous[i].path, qsizetype(i));

    // differs[i]: the entry, or something in or below it, is not as the last walk saw it.
    std::vector<char> differs(entries.size(), 0);
    auto mark = [&](qsizetype i) {
        for (; i >= 0 && !differs[size_t(i)]; i = entries[size_t(i)].parent)
            differs[size_t(i)] = 1;
    };
    for (size_t i = 0; i < entries.size(); ++i) {
        const qsizetype was = earlier.value(entries[i].path, -1);
        if (was < 0 || !entries[i].sameAs(previous[size_t(was)]))
            mark(entries[i].tracked ? entries[i].parent : qsizetype(i)); // a description file: its folder
    }
    // Gone since: the nearest folder that is still there lost an entry.
    for (const TKFileStamp& e : previous) {
        if (current.contains(e.path))
            continue;
        for (qsizetype p = e.parent; p >= 0; p = previous[size_t(p)].parent) {
            const qsizetype at = current.value(previous[size_t(p)].path, -1);
            if (at >= 0) {
                mark(at);
                break;
            }
        }
    }
    // Touched by a move or delete of ours: the path, or the nearest folder above it that is
    // there.
    for (QByteArray path : touched) {
        for (;;) {
            const qsizetype at = current.value(path, -1);
            if (at >= 0) {
                mark(at);
                break;
            }
            const qsizetype slash = path.lastIndexOf('/');
            if (slash <= 0)
                break;
            path.truncate(slash);
        }
    }
    auto same = [&](const QString& path) {
        const qsizetype at = current.value(QFile::encodeName(path), -1);
        return at > 0 && !differs[size_t(at)];
    };

    TKFileInfoPtr info = TKFileManager::fileInfoFromSnapshot(now);
    if (!info)
        return nullptr;
    pruneHiddenFiles(info);
    // Folders found as they were are built without what lies in them.
    QHash<QString, TKFileInfoPtr> folders;
    std::function<void(const TKFileInfoPtr&)> prune = [&](const TKFileInfoPtr& node) {
        TKFileInfoList childs = node->childItems();
        bool pruned = false;
        for (TKFileInfoPtr& c : childs) {
            if (!c->isFolder())
                continue;
            if (!same(c->path())) {
                prune(c);
                continue;
            }
            TKFileInfoPtr bare = TKFileInfo::fileInfo(c->path());
            bare->setIsFolder(true);
            bare->setSize(c->size());
            bare->setModificationDate(c->modificationDate());
            folders.insert(c->path(), c);
            c = bare;
            pruned = true;
        }
        if (pruned)
            node->setChildItems(childs);
    };
    prune(info);
    DocumentPtr root = DocumentInfoFactory::docInfoWithFileInfo(info);
    if (!root)
        return nullptr;
    std::function<void(const TKTreeItemOldPtr&)> flag = [&](const TKTreeItemOldPtr& item) {
        for (const TKTreeItemOldPtr& child : item->childItems()) {
            auto doc = std::dynamic_pointer_cast<TKDocumentInfo>(child);
            if (doc && same(doc->storedPath())) {
                doc->setSameAsLive(true);
                standIns->append({doc, doc->isGroup() ? folders.value(doc->storedPath()) : TKFileInfoPtr()});
            } else {
                flag(child);
            }
        }
    };
    flag(root);
    return root;
}

// After the delegate's pre-fill: a stand-in it did not take (it still needs reloading)
// becomes an ordinary item, read like any new one; a group gets what lies in its folder.
void fillDroppedStandIns(const QList<StandIn>& standIns)
{
    for (const StandIn& s : standIns) {
        if (!s.item->needsReloading())
            continue;
        s.item->setSameAsLive(false);
        if (!s.node)
            continue;
        TKTreeItemOldList childs;
        for (const TKFileInfoPtr& c : s.node->childItems()) {
            if (DocumentPtr d = DocumentInfoFactory::docInfoWithFileInfo(c))
                childs.append(d);
        }
        s.item->beginLoading();
        s.item->setChildItems(childs);
        s.item->endLoading();
    }
}

bool anyNeedsReloading(const TKTreeItemOldPtr& item)
{
    if (item->needsReloading())
        return true;
    for (const TKTreeItemOldPtr& child : item->childItems()) {
        if (anyNeedsReloading(child))
            return true;
    }
    return false;
}

// After a save of ours: the last scan takes the written files (and their folders, which
// the safe write touched) as they are now, so that the next scan does not see them as
// changed. A file it cannot follow (not in the last scan, or changed again since the
// write) makes the next scan compare everything.
void noteSaved(TKDocInfoArch::Shared& shared, const TKTreeItemOldList& saved)
{
    auto& last = shared.last;
    for (const TKTreeItemOldPtr& item : saved) {
        if (!last.valid)
            return;
        auto doc = std::dynamic_pointer_cast<TKDocumentInfo>(item);
        const QString path = doc ? doc->storedPath() : QString();
        const QString file = doc && doc->isGroup() ? FolderInfoArch::descriptionFilePath(path) : path;
        const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
        if (path.isEmpty() || slash <= 0 || !last.snapshot.refresh(file, doc->size(), doc->modificationDate())
            || !last.snapshot.refresh(file.left(slash)))
            shared.forget();
    }
}

// Stores in the copy the paths that its live counterpart would build (the copy's own tree
// may not reach the library root), without notices or flags.
void storeBuiltPaths(const TKTreeItemOldPtr& live, const TKTreeItemOldPtr& copy)
{
    auto liveDoc = std::dynamic_pointer_cast<TKDocumentInfo>(live);
    auto copyDoc = std::dynamic_pointer_cast<TKDocumentInfo>(copy);
    if (liveDoc && copyDoc && copyDoc->storedPath().isEmpty()) {
        const QString built = liveDoc->storedPath().isEmpty() ? liveDoc->buildPath() : liveDoc->storedPath();
        if (!built.isEmpty())
            copyDoc->setPath(built);
    }
    const TKTreeItemOldList liveChildren = live->childItems();
    const TKTreeItemOldList copyChildren = copy->childItems();
    QHash<QString, TKTreeItemOldPtr> byID;
    for (qsizetype i = 0; i < liveChildren.size(); ++i) {
        TKTreeItemOldPtr match;
        if (i < copyChildren.size() && copyChildren[i]->ID() == liveChildren[i]->ID()) {
            match = copyChildren[i];
        } else {
            if (byID.isEmpty()) {
                for (const TKTreeItemOldPtr& c : copyChildren)
                    byID.insert(c->ID(), c);
            }
            match = byID.value(liveChildren[i]->ID());
        }
        if (match)
            storeBuiltPaths(liveChildren[i], match);
    }
}

// rename without replacing anything; errno set on failure.
bool renameNoReplace(const QString& from, const QString& to)
{
    {
        TKDocInfoArch::MoveHook hook;
        {
            std::lock_guard<std::mutex> guard(g_moveHookMutex);
            hook = g_moveHook;
        }
        if (hook && !hook(from, to)) {
            errno = EIO;
            return false;
        }
    }
    return TKFileOps::renameNoReplace(from, to);
}

// The built path without its extension, and the extension with its dot (recordings only:
// a group's folder name has none).
void splitExtension(const QString& path, bool hasExtension, QString* base, QString* ext)
{
    *base = path;
    ext->clear();
    if (!hasExtension)
        return;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot > slash + 1) {
        *base = path.left(dot);
        *ext = path.mid(dot);
    }
}

} // namespace

// ---- Life --------------------------------------------------------------------------------

TKDocInfoArch::TKDocInfoArch() : m_shared(std::make_shared<Shared>()) {}

TKDocInfoArch::~TKDocInfoArch()
{
    m_shared->delegate = nullptr;
}

TKDocInfoArchDelegate* TKDocInfoArch::delegate() const
{
    return m_shared->delegate;
}

void TKDocInfoArch::setDelegate(TKDocInfoArchDelegate* delegate)
{
    m_shared->delegate = delegate;
}

void TKDocInfoArch::setMoveHookForTesting(MoveHook hook)
{
    std::lock_guard<std::mutex> guard(g_moveHookMutex);
    g_moveHook = std::move(hook);
}

// ---- Find and load -------------------------------------------------------------------------

QStringList TKDocInfoArch::normalizedExtensions(const QStringList& exts)
{
    QStringList result;
    for (const QString& e : exts) {
        QString ext = e.trimmed().toLower();
        if (ext.isEmpty())
            continue;
        if (!ext.startsWith(QLatin1Char('.')))
            ext.prepend(QLatin1Char('.'));
        if (ext != QLatin1String(".") && !result.contains(ext))
            result.append(ext);
    }
    return result;
}

DocumentPtr TKDocInfoArch::findDocs(const QString& path, const QStringList& exts, bool recursive)
{
    if (path.isEmpty() || !TKFileManager::itemExists(path))
        return nullptr;
    // Temporaries left by a metadata write or a recording that a kill interrupted. A
    // recursive scan lists every folder anyway and removes them on its way; a scan of the
    // item alone lists nothing, so its folder is cleaned up on its own.
    if (recursive)
        return docsFromSnapshot(walkLibrary(path, normalizedExtensions(exts)));
    M4AMetadata::removeStaleSafeWriteTemporaries(path, false);
    TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(path, normalizedExtensions(exts), 0);
    if (!info)
        return nullptr;
    pruneHiddenFiles(info);
    return DocumentInfoFactory::docInfoWithFileInfo(info);
}

void TKDocInfoArch::setSkipsUnchangedScans(bool skips)
{
    m_shared->skipsUnchanged = skips;
    if (!skips)
        forgetLastScan();
}

bool TKDocInfoArch::skipsUnchangedScans() const
{
    return m_shared->skipsUnchanged;
}

void TKDocInfoArch::forgetLastScan()
{
    std::shared_ptr<Shared> shared = m_shared;
    TKFileProcessingThread::instance().post([shared] { shared->forget(); });
}

void TKDocInfoArch::findAndLoadDocsInFolder(const QString& path, const QStringList& exts, bool recursive)
{
    std::shared_ptr<Shared> shared = m_shared;
    const QString folder = path.isNull() ? QString(QLatin1String("")) : path;
    TKFileProcessingThread::instance().post([shared, folder, exts, recursive] {
        TKLog::log("FILES::Begin finding and loading docs in folder:\n\t%@", folder);
        auto& last = shared->last;
        const QStringList wanted = normalizedExtensions(exts);
        const bool remember = recursive && shared->skipsUnchanged;
        TKFileSnapshot snapshot;
        if (recursive && !folder.isEmpty())
            snapshot = walkLibrary(folder, wanted);
        if (remember && last.valid && !snapshot.isEmpty() && last.folder == folder && last.exts == wanted
            && last.touched.isEmpty() && snapshot.sameAs(last.snapshot)) {
            // Nothing on disk differs from what the delegate holds: nothing to fill, read or merge.
            auto unchanged = std::make_shared<TKDocInfoArchLoadResult>();
            unchanged->unchanged = true;
            TKDocInfoArchLoadResultPtr result = unchanged;
            TKMainThread::post([shared, result] {
                if (shared->delegate)
                    shared->delegate->docsLoaded(result);
            }, TKMainThread::MainThreadPolicy::Queue);
            TKLog::log("FILES::End finding and loading docs (nothing changed)");
            return;
        }
        // The delegate holds what the last walk saw: only what differs since is built.
        const bool besideLast = remember && last.valid && !snapshot.isEmpty() && last.folder == folder
            && last.exts == wanted;
        QList<StandIn> standIns;
        DocumentPtr root;
        if (besideLast)
            root = docsBesideLastScan(snapshot, last.snapshot, last.touched, &standIns);
        else
            root = recursive ? docsFromSnapshot(snapshot) : findDocs(folder, exts, false);
        shared->forget();
        TKMainThread::runAndWait([&] {
            if (shared->delegate)
                shared->delegate->docsFound(root);
        });
        fillDroppedStandIns(standIns);
        TKDocInfoArchLoadResultPtr result;
        if (root) {
            TKDocInfoArch worker;
            auto loaded = std::make_shared<TKDocInfoArchLoadResult>();
            loaded->docsToLoad = root;
            loaded->loadedDocs = worker.load(root, recursive);
            result = loaded;
            // A file left unread (held by another thread, not readable now) is due again.
            if (remember && !anyNeedsReloading(root)) {
                last.folder = folder;
                last.exts = wanted;
                last.snapshot = std::move(snapshot);
                last.valid = true;
            }
        }
        TKMainThread::post([shared, result] {
            if (shared->delegate)
                shared->delegate->docsLoaded(result);
        }, TKMainThread::MainThreadPolicy::Queue);
        TKLog::log("FILES::End finding and loading docs");
    });
}

bool TKDocInfoArch::loadDocWithoutChilds(const TKTreeItemOldPtr& item)
{
    if (!item || !item->needsReloading())
        return false;
    TKArch* arch = DocInfoArchFactory::archForDocInfo(item.get());
    auto doc = std::dynamic_pointer_cast<TKDocumentInfo>(item);
    if (!arch || !doc)
        return false;
    return arch->loadObject(doc.get(), doc->storedPath().isEmpty() ? doc->path() : doc->storedPath());
}

namespace {

using Preloaded = QHash<const TKTreeItemOld*, bool>;

// The recordings of the subtree that still need reading and have their path stored.
void collectUnreadRecordings(const TKTreeItemOldPtr& item, QList<std::shared_ptr<Document>>& out)
{
    for (const TKTreeItemOldPtr& child : item->childItems()) {
        if (child->isGroup()) {
            collectUnreadRecordings(child, out);
            continue;
        }
        auto doc = std::dynamic_pointer_cast<Document>(child);
        if (doc && doc->needsReloading() && !doc->storedPath().isEmpty())
            out.append(doc);
    }
}

// Reads many recordings at once on a few threads of its own. The tree is in loading mode
// meanwhile, so every item is filled on its own: no notice, no validation reaches a shared
// ancestor. The file locks are taken without waiting, as by a serial load.
Preloaded preloadRecordings(const TKTreeItemOldPtr& root)
{
    Preloaded preloaded;
    QList<std::shared_ptr<Document>> docs;
    collectUnreadRecordings(root, docs);
    const int threads = std::min({QThread::idealThreadCount(), 8, int(docs.size() / 32)});
    if (threads < 2)
        return preloaded;
    FileInfoArch* arch = DocInfoArchFactory::instance().fileArch();
    std::vector<char> results(size_t(docs.size()), 0);
    std::atomic<qsizetype> next{0};
    root->beginLoading();
    std::vector<std::thread> workers;
    workers.reserve(size_t(threads));
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (qsizetype i = next++; i < docs.size(); i = next++)
                results[size_t(i)] = arch->loadObject(docs[i].get(), docs[i]->storedPath()) ? 1 : 0;
        });
    }
    for (std::thread& w : workers)
        w.join();
    root->endLoading();
    preloaded.reserve(docs.size());
    for (qsizetype i = 0; i < docs.size(); ++i)
        preloaded.insert(docs[i].get(), results[size_t(i)] != 0);
    return preloaded;
}

TKTreeItemOldList loadTree(const TKTreeItemOldPtr& item, bool recursive, const Preloaded& preloaded)
{
    TKTreeItemOldList result;
    if (!item)
        return result;
    item->beginLoading();
    const auto pre = preloaded.constFind(item.get());
    if (pre != preloaded.constEnd() ? pre.value() : TKDocInfoArch::loadDocWithoutChilds(item))
        result.append(item);
    if (recursive) {
        for (const TKTreeItemOldPtr& child : item->childItems())
            result += loadTree(child, recursive, preloaded);
    }
    item->endLoading();
    if (!result.isEmpty() && result.first() == item)
        item->validate(recursive);
    return result;
}

} // namespace

TKTreeItemOldList TKDocInfoArch::load(const TKTreeItemOldPtr& item, bool recursive)
{
    if (!item)
        return {};
    const Preloaded preloaded = recursive ? preloadRecordings(item) : Preloaded();
    return loadTree(item, recursive, preloaded);
}

// ---- Save ----------------------------------------------------------------------------------

bool TKDocInfoArch::saveDocWithoutChilds(const TKTreeItemOldPtr& item)
{
    if (!item || !item->modified())
        return false;
    TKArch* arch = DocInfoArchFactory::archForDocInfo(item.get());
    auto doc = std::dynamic_pointer_cast<TKDocumentInfo>(item);
    if (!arch || !doc)
        return false;
    return arch->saveObject(doc.get(), doc->storedPath().isEmpty() ? doc->path() : doc->storedPath());
}

TKTreeItemOldList TKDocInfoArch::save(const TKTreeItemOldPtr& item, bool recursive)
{
    TKTreeItemOldList result;
    if (!item)
        return result;
    // The groups are saved one by one, the recordings all together (their writes share the
    // flushes of the file system); the answer keeps the tree's order.
    TKTreeItemOldList modified;
    if (recursive)
        modified = item->modifiedItems();
    else if (item->modified())
        modified.append(item);
    QVector<bool> saved(modified.size(), false);
    QVector<int> recordingAt;
    QVector<Document*> recordings;
    QStringList paths;
    for (int i = 0; i < modified.size(); ++i) {
        const TKTreeItemOldPtr& m = modified[i];
        auto* doc = dynamic_cast<Document*>(m.get());
        if (m->isGroup() || !doc) {
            saved[i] = saveDocWithoutChilds(m);
            continue;
        }
        recordingAt.append(i);
        recordings.append(doc);
        paths.append(doc->storedPath().isEmpty() ? doc->path() : doc->storedPath());
    }
    const QVector<bool> written = DocInfoArchFactory::instance().fileArch()->saveObjects(recordings, paths);
    for (int k = 0; k < recordingAt.size(); ++k)
        saved[recordingAt[k]] = written[k];
    for (int i = 0; i < modified.size(); ++i) {
        if (saved[i])
            result.append(modified[i]);
    }
    return result;
}

void TKDocInfoArch::startSaving(const TKTreeItemOldPtr& root, bool recursive)
{
    if (!root || root->modifiedItems().isEmpty()) {
        if (m_shared->delegate)
            m_shared->delegate->docsSaved(nullptr);
        return;
    }
    TKTreeItemOldPtr copy = root->copyDeep(true);
    copy->beginLoading();
    storeBuiltPaths(root, copy);
    copy->endLoading();
    root->setModified(false, true);
    std::shared_ptr<Shared> shared = m_shared;
    TKFileProcessingThread::instance().post([shared, copy, recursive] {
        TKDocInfoArch worker;
        auto result = std::make_shared<TKDocInfoArchSaveResult>();
        result->docsToSave = copy;
        result->savedDocs = worker.save(copy, recursive);
        noteSaved(*shared, result->savedDocs);
        TKDocInfoArchSaveResultPtr delivered = result;
        TKMainThread::post([shared, delivered] {
            if (shared->delegate)
                shared->delegate->docsSaved(delivered);
        }, TKMainThread::MainThreadPolicy::Queue);
    });
}

// ---- Delete --------------------------------------------------------------------------------

bool TKDocInfoArch::isInsideLibrary(const QString& path, const QString& libraryFolder)
{
    if (path.isEmpty() || libraryFolder.isEmpty())
        return false;
    if (QDir::isRelativePath(path) || QDir::isRelativePath(libraryFolder))
        return false;
    const QString p = QDir::cleanPath(path);
    const QString f = QDir::cleanPath(libraryFolder);
    return p != f && TKFileManager::isPathInFolder(p, f);
}

bool TKDocInfoArch::deleteFile(const QString& path, const QString& libraryFolder)
{
    if (path.isEmpty())
        return false;
    if (!isInsideLibrary(path, libraryFolder)) {
        TKLog::log("ERROR::!!!Refused to delete \"%@\": not inside the library folder", path);
        return false;
    }
    const QString name = QFileInfo(path).fileName();
    if (!TKFileManager::itemExists(path)) {
        TKLog::log("FILES::Try to delete non-existent file/folder \"%@\"", name);
        return true;
    }
    const bool folder = isFolderPath(path);
    if (TKFileManager::moveToTrash(path)) {
        TKLog::log("FILES::Deleted %@ \"%@\"", kindOf(folder), name);
        return true;
    }
    TKLog::log("ERROR::Unable to delete %@ \"%@\" with err: %@", kindOf(folder), name,
               QStringLiteral("no usable Trash"));
    return false;
}

void TKDocInfoArch::deleteDocFiles(const TKDocumentInfoPtr& item)
{
    if (!item)
        return;
    QStringList inner;
    collectStoredPaths(item, inner);
    deleteDocFilesAtPath(item->storedPath(), inner);
}

void TKDocInfoArch::deleteDocFilesAtPath(const QString& path, const QStringList& innerPaths)
{
    const QString library = TKDocumentInfo::libraryFolder();
    std::shared_ptr<Shared> shared = m_shared;
    TKFileProcessingThread::instance().post([path, innerPaths, library, shared] {
        // The tree no longer holds the item: the next scan looks at its place again (and
        // finds the file again should it stay).
        shared->touch({path});
        if (!isInsideLibrary(path, library)) {
            TKLog::log("ERROR::!!!Refused to delete \"%@\": not inside the library folder", path);
            return;
        }
        TKFileLocker::instance().lockFile(path, [path, innerPaths, library, shared](const QString&) {
            auto inner = std::make_shared<const QStringList>(innerLockPaths(path, innerPaths));
            lockAll(inner, 0, [path, inner, library, shared] {
                deleteFile(path, library);
                shared->touch({path});
                unlockAll(*inner);
                TKFileLocker::instance().unlockFile(path);
            });
        });
    });
}

// ---- Move ----------------------------------------------------------------------------------

QString TKDocInfoArch::buildDocMovePath(const TKDocumentInfoPtr& item)
{
    if (!item)
        return QString();
    const QString current = item->storedPath();
    QString candidate = item->buildPath();
    if (candidate.isEmpty())
        return QString();
    QString base;
    QString ext;
    splitExtension(candidate, !item->isGroup(), &base, &ext);
    for (int n = 1; candidate != current && TKFileManager::itemExists(candidate); ++n)
        candidate = TKFormat("%@ %d", base, n) + ext;
    return candidate;
}

void TKDocInfoArch::rebuildChildsPaths(const TKDocumentInfoPtr& group)
{
    if (!group || !group->isGroup())
        return;
    for (const TKTreeItemOldPtr& child : group->childItems()) {
        auto doc = std::dynamic_pointer_cast<TKDocumentInfo>(child);
        if (!doc)
            continue;
        doc->setPath(doc->buildPath());
        if (doc->isGroup())
            rebuildChildsPaths(doc);
    }
}

void TKDocInfoArch::moveDocFiles(const TKDocumentInfoPtr& item)
{
    if (!item)
        return;
    TKDocumentInfoPtr held = item;
    std::shared_ptr<Shared> shared = m_shared;
    TKFileProcessingThread::instance().post([held, shared]() mutable {
        // The tree already holds the item at its new place; the disk follows (the places
        // are touched once known).
        moveDocFile(held, shared);
        releaseOnMain(std::move(held));
    });
}

namespace {

// The state of one move, shared by the steps of its chain. The live item is touched only on
// the main thread, and its last reference is given back there.
struct MoveChain {
    std::shared_ptr<TKDocInfoArch::Shared> shared;
    TKDocumentInfoPtr item;
    QString library;
    QString oldPath;
    QString newPath;
    QStringList innerPaths; // locked inside a folder
    bool isFolder = false;
    int attempts = 0;

    ~MoveChain() { releaseOnMain(std::move(item)); }
};

void finishMove(const std::shared_ptr<MoveChain>& chain, bool newLocked)
{
    chain->shared->touch({chain->oldPath, chain->newPath});
    unlockAll(chain->innerPaths);
    chain->innerPaths.clear();
    TKFileLocker& locker = TKFileLocker::instance();
    locker.unlockFile(chain->oldPath);
    if (newLocked)
        locker.unlockFile(chain->newPath);
}

void moveWithBothLocked(const std::shared_ptr<MoveChain>& chain);

// With the old path (and a folder's recordings) locked: find the new place, lock it, move.
void moveToBuiltPath(const std::shared_ptr<MoveChain>& chain)
{
    QString built;
    TKMainThread::runAndWait([&] { built = TKDocInfoArch::buildDocMovePath(chain->item); });
    if (built.isEmpty() || built == chain->oldPath) {
        finishMove(chain, false);
        return;
    }
    if (!TKDocInfoArch::isInsideLibrary(built, chain->library)) {
        TKLog::log("ERROR::!!!Refused to move \"%@\" to \"%@\": not inside the library folder", chain->oldPath, built);
        finishMove(chain, false);
        return;
    }
    chain->newPath = built;
    TKFileLocker::instance().lockFile(built, [chain](const QString&) { moveWithBothLocked(chain); });
}

void moveWithBothLocked(const std::shared_ptr<MoveChain>& chain)
{
    const QString& from = chain->oldPath;
    const QString& to = chain->newPath;
    if (!TKFileManager::itemExists(from)) {
        TKLog::log("ERROR::!!!Unable to move %@ (No such file or directory) \n\tpath: %@", kindOf(chain->isFolder), from);
        finishMove(chain, true);
        return;
    }
    // A new group's folder may not be written yet: make the folders above the new place
    // (inside the library folder only).
    const QString parent = QFileInfo(to).absolutePath();
    if (TKDocInfoArch::isInsideLibrary(parent, chain->library) && !TKFileManager::itemExists(parent))
        QDir().mkpath(parent);

    if (!renameNoReplace(from, to)) {
        const int error = errno;
        if (error == EEXIST && ++chain->attempts < 8) {
            // The name was taken meanwhile: look for the next free one.
            TKFileLocker::instance().unlockFile(to);
            chain->newPath.clear();
            moveToBuiltPath(chain);
            return;
        }
        TKLog::log("ERROR::!!!Unable to move %@ \n\tfrom:%@ \n\tto:%@ \n\twith err: %@", kindOf(chain->isFolder), from, to,
                   QString::fromLocal8Bit(std::strerror(error)));
        finishMove(chain, true);
        return;
    }

    // Moved: now the live item takes its new place and a new ID (a moved or renamed item is
    // a new item to synchronisation and to the list), and a copy is written with them.
    TKTreeItemOldPtr copy;
    TKMainThread::runAndWait([&] {
        TKDocumentInfoPtr item = chain->item;
        item->setPath(to);
        item->setID(newUUIDString());
        if (chain->isFolder)
            TKDocInfoArch::rebuildChildsPaths(item);
        // A group is copied with its children so that its stored child order survives.
        copy = item->copyDeep(item->isGroup());
        copy->setModified(true);
    });
    auto copyDoc = std::dynamic_pointer_cast<TKDocumentInfo>(copy);
    if (copyDoc && isEqualStrings(copyDoc->storedPath(), to, true)) {
        TKDocInfoArch worker;
        worker.save(copy, false);
    }
    TKLog::log("FILES::Moved %@ \n\tfrom:%@ \n\tto:%@", kindOf(chain->isFolder), from, to);
    finishMove(chain, true);
}

} // namespace

void TKDocInfoArch::moveDocFile(const TKDocumentInfoPtr& item, const std::shared_ptr<Shared>& shared)
{
    auto chain = std::make_shared<MoveChain>();
    chain->shared = shared;
    chain->item = item;
    QString place;
    TKMainThread::runAndWait([&] {
        chain->oldPath = item ? item->storedPath() : QString();
        chain->library = TKDocumentInfo::libraryFolder();
        collectStoredPaths(item, chain->innerPaths);
        place = item ? item->buildPath() : QString();
    });
    // Until the move is done, a scan finds the file at its old place while the tree has
    // the item at the new one: both are looked at again.
    shared->touch({chain->oldPath, place});
    if (chain->oldPath.isEmpty())
        return;
    if (!isInsideLibrary(chain->oldPath, chain->library)) {
        TKLog::log("ERROR::!!!Refused to move \"%@\": not inside the library folder", chain->oldPath);
        return;
    }
    TKFileLocker::instance().lockFile(chain->oldPath, [chain](const QString&) {
        chain->isFolder = isFolderPath(chain->oldPath);
        // A folder waits until no recording inside it is held by another thread.
        auto inner = std::make_shared<const QStringList>(innerLockPaths(chain->oldPath, chain->innerPaths));
        chain->innerPaths.clear();
        lockAll(inner, 0, [chain, inner] {
            chain->innerPaths = *inner;
            moveToBuiltPath(chain);
        });
    });
}
