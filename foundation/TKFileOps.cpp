/*
 * Low-level file operations on native paths, which report failure through errno where the caller
 * needs the reason. Moves try an atomic no-replace rename first and fall back to hard links, or to
 * a tested rename for folders. The durable replacement chains the flush helpers around a rename,
 * and their order is what makes the result last. The folder walk recurses with a visitor that
 * decides which folders are entered. The one shared state is an atomic switch that forces the
 * fallback path.
 */
#include "TKFileOps.h"

#include "TKHelpers.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TKFileOps {

namespace {

std::atomic<bool> g_flagRefused {false};

// `folder` stays open while its subfolders are walked, so a walk holds one descriptor per level
// and maxDepth bounds those too.
void walk(const QByteArray& folder, const WalkVisitor& visit, int depth, int maxDepth)
{
    // The start folder has depth 0, so with maxDepth 1 its direct subfolders are still listed, but
    // nothing deeper is, even when the visitor answers true.
    if (depth > maxDepth)
        return;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const QByteArray full = folder + '/' + name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // The file system does not tell the type in the listing.
            struct stat st;
            if (::lstat(full.constData(), &st) != 0)
                continue; // gone since the listing
            // DT_LNK stands here for everything that is neither a folder nor a regular file; the
            // line below turns it into Other.
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        const EntryKind kind = type == DT_DIR ? EntryKind::Folder : type == DT_REG ? EntryKind::File : EntryKind::Other;
        if (visit(full, name, kind) && kind == EntryKind::Folder)
            walk(full, visit, depth + 1, maxDepth);
    }
    ::closedir(dir);
}

} // namespace

int openRegularFile(const QByteArray& path, int flags)
{
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int fd = ::open(path.constData(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The flags are read back so that only O_NONBLOCK is cleared and the caller's other status
    // flags stay.
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0
        || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        // Set after close(), which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool renameNoReplace(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (!g_flagRefused.load()) {
        if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
            return true;
        // Other errors, such as EEXIST, are final. A refusal is not remembered, so the next call
        // tries the flag again.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return false;
    }
    struct stat st;
    if (::lstat(a.constData(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        // A folder has no hard links: renamed only when nothing is there.
        if (::lstat(b.constData(), &st) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::rename(a.constData(), b.constData()) == 0;
    }
    // link() fails with EEXIST when the new name is taken, which gives the no-replace guarantee
    // without a separate test.
    if (::link(a.constData(), b.constData()) != 0)
        return false;
    if (::unlink(a.constData()) != 0) {
        // Never left under both names.
        const int error = errno;
        ::unlink(b.constData());
        errno = error;
        return false;
    }
    return true;
}

void walkFolder(const QByteArray& folder, const WalkVisitor& visit, int maxDepth)
{
    if (visit)
        walk(folder, visit, 0, maxDepth);
}

bool fsyncPath(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    // Saved because close() may overwrite the error of fsync().
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool fsyncParentFolder(const QString& path)
{
    // "/a/x" gives "/a", "/x" gives "/" and a bare "x" gives ".".
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash > 0 ? path.left(slash) : (slash == 0 ? QStringLiteral("/") : QStringLiteral("."));
    return fsyncPath(folder);
}

bool replaceDurably(const QString& temp, const QString& target)
{
    // Flushed before the rename: otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (!fsyncPath(temp))
        return false;
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) != 0)
        return false;
    fsyncParentFolder(target);
    return true;
}

void setNoReplaceFlagRefused(bool refused)
{
    g_flagRefused.store(refused);
}

QString hiddenTempPath(const QString& folder)
{
    // Only the name is built; nothing is created at the path.
    return QDir(folder).filePath(QStringLiteral(".") + newUUIDString() + QStringLiteral(".copy.tmp"));
}

} // namespace TKFileOps
