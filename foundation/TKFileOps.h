#pragma once
// File operations with one careful implementation each, shared by every subsystem that moves
// or writes files in place. Every function may be called from any thread.

#include <QByteArray>
#include <QString>

#include <functional>

namespace TKFileOps {

// Renames `from` to `to` without ever replacing what is at `to` (renameat2 with
// RENAME_NOREPLACE). On a file system that refuses the flag (EINVAL, ENOSYS, ENOTSUP) a file
// is hard-linked to its new name and its old name removed, which never replaces either; a
// folder (which cannot be hard-linked) is renamed only when nothing is at `to`. False with
// errno set on failure (EEXIST when `to` is taken); nothing is moved then.
// Opens `path` with `flags` only when it names a regular file (a link is followed), tested on
// the opened file: a FIFO is opened without waiting for a writer and refused, like a device
// or a socket, with errno EINVAL. The descriptor (close-on-exec, blocking) or -1.
int openRegularFile(const QByteArray& path, int flags);

bool renameNoReplace(const QString& from, const QString& to);

// For tests: while set, renameNoReplace acts as on a file system that refuses the flag.
void setNoReplaceFlagRefused(bool refused);

// Flushes what is at `path` (a file or a folder) to disk. False, errno set, when it cannot be
// opened or flushed.
bool fsyncPath(const QString& path);
// Flushes the folder that holds `path` (after a rename into it, so that the name lasts).
bool fsyncParentFolder(const QString& path);

// Puts `temp`, a complete file written beside `target` (same folder, so same file system), in
// place of `target` durably: flushes `temp`, renames it over `target` (replacing what is
// there), then flushes the folder. False, errno set, when the flush or the rename fails;
// `temp` is then left for the caller to remove. A failed folder flush is not reported: the
// file is complete and in place (callers that must know flush the folder themselves).
bool replaceDurably(const QString& temp, const QString& target);

// A new hidden name in `folder` (".<UUID>.copy.tmp"), which neither the library scan nor
// synchronisation takes for an item.
QString hiddenTempPath(const QString& folder);

// What a folder entry is. A symlink is Other, whatever it names: walks never follow one.
enum class EntryKind { Folder, File, Other };

// Gets each entry met by walkFolder: its full path (the folder's path, "/", the name), its
// name and its kind. For a folder, true enters it.
using WalkVisitor = std::function<bool(const QByteArray& path, const char* name, EntryKind kind)>;

// Walks the entries below `folder` (an encoded path without a trailing "/") depth first, in
// the order of the listing, "." and ".." left out. Symlinked folders are never entered, and
// neither are folders more than maxDepth levels below `folder`. A folder that cannot be
// listed is passed over.
void walkFolder(const QByteArray& folder, const WalkVisitor& visit, int maxDepth = 64);

} // namespace TKFileOps
