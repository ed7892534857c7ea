#pragma once
// The library's file worker. It scans a folder into a fresh item tree and loads the items'
// metadata, saves the metadata of modified items, moves deleted items' files to the Trash,
// and moves the file or folder of each item whose place or title changed in the tree.
//
// The requests are called on the main thread and handed to the file-processing thread
// without waiting; they run there one at a time, in arrival order. Results reach the
// delegate on the main thread. The live tree is touched only on the main thread (short
// waiting hops from the file-processing thread); the worker otherwise handles the fresh
// trees it builds and deep copies of the live tree.
//
// Unchanged rescans (setSkipsUnchangedScans): the file-processing thread keeps what the last
// delivered scan saw of every folder, recording and description file (path, size,
// modification time in nanoseconds, inode). A save of ours takes the files it wrote in; the
// places a move or delete of ours touched (old and new) are looked at again by the next
// scan, whatever their stamps say; a file left unread or a write it cannot follow makes
// the next scan deliver a whole tree again. A scan that finds something changed while the
// last one is still valid builds only what changed: every recording found as it was, and
// every folder found with its description file and everything below it as they were,
// comes as a stand-in (sameAsLive(), a group without children). In docsFound the delegate
// takes a stand-in by giving it the ID of its live item, linking that item (setLiveItem)
// and clearing its needsReloading; a stand-in it leaves as it is becomes an ordinary item
// and is read like a new one (a group with everything in its folder).
//
// Safety rules of deletes and moves:
//   - they never act on an empty path, the library folder itself, or anything not strictly
//     inside the library folder (cleaned paths, "/" boundary);
//   - moves never overwrite (rename with RENAME_NOREPLACE; a name taken meanwhile gives the
//     next free name " 1", " 2", ...);
//   - a failed move leaves the live item with its old path and ID;
//   - the hops to the main thread inside a move wait, so no other request runs in between;
//   - a folder is moved or deleted only once no recording inside it is locked by another
//     thread (the request waits in the file locker's queue, then goes on).
//
// load() and save() are synchronous and may run on any thread (the sync thread uses a
// throw-away worker for them); they call no delegate.

#include "Document.h"
#include "TKDocInfoArchDelegate.h"
#include "TKDocumentInfo.h"
#include "TKTreeItemOld.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class TKDocInfoArch {
public:
    TKDocInfoArch();
    // Requests still queued run to their end but reach no delegate.
    ~TKDocInfoArch();

    TKDocInfoArchDelegate* delegate() const;
    // Non-owning; main thread.
    void setDelegate(TKDocInfoArchDelegate* delegate);

    // ---- Requests (main thread) -------------------------------------------------------
    // Scans the folder (the whole tree when recursive, else the folder alone), keeping files
    // whose name ends with one of the extensions (given with or without their dot, such as
    // "m4a"; matched as ".m4a" in any case; hidden files are never recordings; only regular
    // files), delivers docsFound, loads the tree's metadata and delivers docsLoaded. Stale
    // temporaries of interrupted metadata writes and recordings inside the folder are removed
    // on the way.
    // With skipsUnchangedScans, a recursive scan whose walk finds every folder, recording
    // and description file as the last delivered scan left them (path, size, modification
    // time, inode), with the library's own saves since taken in, delivers only docsLoaded
    // with a result marked unchanged: no tree, no docsFound, nothing read. One that finds a
    // change delivers a tree of what changed, with stand-ins for the rest (see above).
    void findAndLoadDocsInFolder(const QString& path, const QStringList& exts, bool recursive);
    // Off by default (every scan delivers a whole tree). For a delegate that keeps the
    // delivered trees and takes stand-ins, as the library manager does. Main thread.
    void setSkipsUnchangedScans(bool skips);
    bool skipsUnchangedScans() const;
    // The next scan compares nothing and delivers a tree (the delegate dropped what it held).
    // Queued behind the requests posted before it. Main thread.
    void forgetLastScan();

    // Saves the modified items of the tree (all of it when recursive): a deep copy is saved
    // on the file-processing thread and the live tree's modified flags are cleared now.
    // With nothing to save, docsSaved(null) is called at once, on this thread.
    void startSaving(const TKTreeItemOldPtr& root, bool recursive);

    // Moves the file or folder of an item that was removed from the tree to the Trash. The
    // path is the item's stored path, read now (it is never built from the detached item).
    // Null is ignored.
    void deleteDocFiles(const TKDocumentInfoPtr& item);
    // The same for a path taken by the caller while the item was still in the tree, with
    // the stored paths of the item's descendants (recordings that may be locked).
    void deleteDocFilesAtPath(const QString& path, const QStringList& innerPaths = {});

    // Moves the file or folder of the item to the path its place in the tree calls for.
    // Null is ignored.
    void moveDocFiles(const TKDocumentInfoPtr& item);

    // ---- Synchronous (any thread) -------------------------------------------------------
    // Loads the item (and its subtree when recursive); the items actually read from disk.
    TKTreeItemOldList load(const TKTreeItemOldPtr& item, bool recursive);
    // Saves the item (and its subtree when recursive) where modified; the items written.
    TKTreeItemOldList save(const TKTreeItemOldPtr& item, bool recursive);

    // ---- Steps (the file-processing thread, or any thread where said) -------------------
    // The fresh tree of a folder: null for an empty path or nothing there. Any thread.
    static DocumentPtr findDocs(const QString& path, const QStringList& exts, bool recursive);
    // The extensions as the scan matches them: lower case, with their leading dot.
    static QStringList normalizedExtensions(const QStringList& exts);
    // false for null or an item that does not need reloading; else the archiver's load.
    static bool loadDocWithoutChilds(const TKTreeItemOldPtr& item);
    // false for null or an item that is not modified; else the archiver's save.
    static bool saveDocWithoutChilds(const TKTreeItemOldPtr& item);
    // Moves the file or folder to the Trash; true when done or nothing was there. Refuses
    // (false) a path that is not strictly inside `libraryFolder`.
    static bool deleteFile(const QString& path, const QString& libraryFolder);

    // Whether `path` lies strictly inside `libraryFolder` (cleaned, on a "/" boundary; not
    // the folder itself; neither may be empty).
    static bool isInsideLibrary(const QString& path, const QString& libraryFolder);

    // ---- Main-thread steps of a move ----------------------------------------------------
    // The place the item's titles and ancestors call for, made free: when something else
    // exists there, " 1", " 2", ... before the extension; the item's own current path
    // counts as free. Null for a null item or when no place can be built. Changes nothing.
    static QString buildDocMovePath(const TKDocumentInfoPtr& item);
    // Every descendant (hidden ones included) takes its built path. Nothing for a null item
    // or one that is not a group.
    static void rebuildChildsPaths(const TKDocumentInfoPtr& group);

    // Test hook: called on the file-processing thread right before a move renames; answering
    // false makes the rename fail (as a failing file system would).
    using MoveHook = std::function<bool(const QString& from, const QString& to)>;
    static void setMoveHookForTesting(MoveHook hook);

    // The state shared with queued requests (internal).
    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;

    static void moveDocFile(const TKDocumentInfoPtr& item, const std::shared_ptr<Shared>& shared);
};
