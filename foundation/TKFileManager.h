#pragma once
// The file-system operations that several subsystems share: the application's standard
// folders, temporary paths, free file names, simple access tests, setting a modification
// date, and the scan of a file or folder into a TKFileInfo tree.
//
// The manager holds no state of its own. Every operation may be called from any thread at
// once. Failures are not reported in detail: they give false, a null path or null.
//
// Folders on this platform:
// - the application's home folder (sandboxFolder) is QStandardPaths::AppDataLocation;
// - the default library folder (documentsFolder) is AppDataLocation + "/Documents";
// - the temporary folder (tempFolder) is a private folder of this user (mode 0700, owned by
//   the user, not a symlink) named "<application name>-<uid>" in QStandardPaths::
//   TempLocation, or AppDataLocation + "/tmp" when that name is taken by something that is
//   not ours. It is created (again) when missing.
//
// "Inside a folder" tests compare cleaned paths (QDir::cleanPath) on a "/" boundary:
// "/t/tmp2/x" is not inside "/t/tmp", "/t/tmp/../etc" is not inside "/t/tmp".

#include "TKFileInfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

// What a folder walk saw of one file or folder: enough to tell whether it changed since.
struct TKFileStamp {
    QByteArray path;      // native (encoded) path
    quint64 size = 0;
    qint64 mtimeNs = 0;   // modification time in nanoseconds since the epoch
    quint64 inode = 0;
    quint64 device = 0;
    bool folder = false;
    bool tracked = false; // a hidden file recorded for its changes only (not part of the tree)
    qsizetype parent = -1; // the entry of the folder it lies in; -1 for the walk's root

    // Same path, kind, size, modification time, inode and device.
    bool sameAs(const TKFileStamp& other) const
    {
        return size == other.size && mtimeNs == other.mtimeNs && inode == other.inode && device == other.device
            && folder == other.folder && tracked == other.tracked && path == other.path;
    }
};

// The stamps of one walk, root first, each folder before what lies in it. Belongs to the
// thread that made it (not guarded).
class TKFileSnapshot {
public:
    const std::vector<TKFileStamp>& entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.empty(); }
    // Whether both hold the same entries (TKFileStamp::sameAs), in whatever order.
    bool sameAs(const TKFileSnapshot& other) const;
    // Takes the entry at `path` anew from the disk (after a write of our own). false, and the
    // entry left as it was, when there is no such entry, nothing of the same kind is at the
    // path any more, or the file's size or modification date (to the millisecond) differ
    // from the given ones.
    bool refresh(const QString& path, std::optional<quint64> size = std::nullopt, const QDateTime& date = {});

private:
    friend class TKFileScanner;
    const QHash<QByteArray, qsizetype>& index() const;

    std::vector<TKFileStamp> m_entries;
    mutable QHash<QByteArray, qsizetype> m_index; // path -> entry, made on first need
};

class TKFileManager {
public:
    // The process-wide instance, made on first use and never destroyed.
    static TKFileManager& instance();

    // The default library folder, created with every missing folder above it when it does
    // not exist (a failed creation is not reported; callers test hasRWAccess()). Null when
    // the platform names no application data folder.
    static QString documentsFolder();
    // The application's private temporary folder (see above).
    static QString tempFolder();
    // The application's home folder.
    static QString sandboxFolder();

    // The item's file name placed in the temporary folder, its extension replaced by ext
    // when ext is not empty ("/a/x.wav", "m4a" -> "<temp>/x.m4a"). Null when the path or its
    // last component is empty, or the last component is "." or "..".
    static QString tempPathForItem(const QString& path, const QString& ext);
    // A new path in the temporary folder at which nothing exists: "<temp>/<UUID>.tmp".
    static QString tempItemPath();
    // true when the path is the temporary folder or lies inside it; false for an empty path.
    static bool isItemInTemp(const QString& path);
    // Deletes (folders with their content) each non-empty listed path that exists and lies
    // inside the temporary folder (the folder itself is never deleted); symlinks are removed,
    // never followed. Other paths are left alone; failures are ignored.
    static void removeItemsInTemp(const QStringList& paths);
    // true when the path is the home folder or lies inside it; false for an empty path.
    static bool isItemInSandbox(const QString& path);
    // true when path is folder or lies inside it, both cleaned first, on a "/" boundary.
    // false when either is empty, or one is relative and the other absolute.
    static bool isPathInFolder(const QString& path, const QString& folder);

    // true when the item exists and is both readable and writable by the process.
    static bool hasRWAccess(const QString& path);
    // true when the item exists and is a folder (a symlink to a folder counts).
    static bool isFolder(const QString& path);
    // true when anything is at the path, a dangling symlink included.
    static bool itemExists(const QString& path);

    // The path itself when nothing exists there (a dangling symlink counts as something),
    // otherwise the first free variant with " %d" before the extension: "Talk.m4a" ->
    // "Talk 1.m4a", "Talk 2.m4a", ...; "Notes" -> "Notes 1". An empty path is returned as is.
    static QString availablePathFromPath(const QString& path);

    // The scan: a snapshot of path with its attributes; for a folder and a depth that is
    // not 0, its entries (hidden ones included, in the order of the listing): depth 1 gives
    // the direct entries, any other non-zero depth the whole tree. Files are kept only when
    // their lower-case path ends with a non-empty entry of ext (entries used as given, no
    // dot added); an empty ext keeps every file; folders are never filtered out. Null for an
    // empty path, nothing at the path, or a file filtered out.
    // The path itself is followed when it is a symlink; below it, symlinks to folders are
    // left out (never descended into) and dangling symlinks are left out; symlinks to files
    // are taken as the files they name.
    TKFileInfoPtr fileInfoForPath(const QString& path, const QStringList& ext, int recursive) const;
    // As above; besides, hiddenFile is asked about each hidden regular file (a name starting
    // with ".", not a symlink) met in a listing, before the filter, with its full path.
    // Answering true leaves the file out (the handler removed it), so a caller can clean up
    // in the same walk instead of listing the folders a second time. An empty handler is
    // never called.
    using HiddenFileHandler = std::function<bool(const QString& path)>;
    TKFileInfoPtr fileInfoForPath(const QString& path, const QStringList& ext, int recursive,
                                  const HiddenFileHandler& hiddenFile) const;
    // Every scan below the path leaves out entries that are neither folders nor regular files
    // (after following a link): a FIFO, a socket, a device node, a link to one; one named as a
    // kept file is logged once per path. Names that are not valid UTF-8 are left out too (a
    // folder with everything in it), logged once per path.

    // The same walk as a snapshot instead of a tree: a stamp of the path, of every folder
    // and kept file, and of every hidden file whose name is in trackedHidden (such as a
    // group's description file: a regular file, or a link to one taken as the file; never
    // handed to hiddenFile). Empty where fileInfoForPath() answers null.
    TKFileSnapshot snapshotForPath(const QString& path, const QStringList& ext, int recursive,
                                   const QStringList& trackedHidden, const HiddenFileHandler& hiddenFile) const;
    // The tree of a snapshot (tracked files left out): what fileInfoForPath() answers for the
    // same walk. Null for an empty snapshot.
    static TKFileInfoPtr fileInfoFromSnapshot(const TKFileSnapshot& snapshot);

    // Moves a file or folder (a symlink itself, not what it names) to the user's Trash
    // (QFile::moveToTrash: the Trash of the item's own mount, else "Trash" in the XDG data
    // folder, which is made (mode 0700) when missing). Never deletes anything: false when the
    // path is empty or nothing is there, when no Trash could be had, or when the system put
    // the item somewhere that is not a Trash (a relative result, as Qt gives when the data
    // folder is missing): then the item is moved back where it was. With pathInTrash, the
    // item's new path when it was moved.
    static bool moveToTrash(const QString& path, QString* pathInTrash = nullptr);

    // Sets the item's modification date. false for a missing date, an empty path or a missing
    // item; otherwise whether the file system took it.
    bool setModificationDate(const QDateTime& date, const QString& path) const;

private:
    TKFileManager() = default;
    TKFileManager(const TKFileManager&) = delete;
    TKFileManager& operator=(const TKFileManager&) = delete;
};
