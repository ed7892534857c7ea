#include "TKFileManager.h"

#include "TKFileOps.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

bool lstatPath(const QString& path, struct stat* st)
{
    const QByteArray native = encoded(path);
    return !native.isEmpty() && ::lstat(native.constData(), st) == 0;
}

bool statPath(const QString& path, struct stat* st)
{
    const QByteArray native = encoded(path);
    return !native.isEmpty() && ::stat(native.constData(), st) == 0;
}

QDateTime dateFromStat(const struct stat& st)
{
    const qint64 ms = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // The instant in UTC: a local date asks the C library's time zone (tzset) for every
    // file, which dominates a scan of a large folder. Dates are compared as instants
    // (QDateTime::operator==), and whoever shows one converts it with toLocalTime().
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The path without trailing slashes (the root "/" stays).
QString withoutTrailingSlashes(const QString& path)
{
    QString result = path;
    while (result.size() > 1 && result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

// Splits a last path component into its name and extension: "Talk.m4a" -> ("Talk", "m4a").
// A leading dot does not start an extension (".hidden" has none); nor does a trailing dot.
void splitExtension(const QString& name, QString* base, QString* ext)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) {
        *base = name;
        ext->clear();
        return;
    }
    *base = name.left(dot);
    *ext = name.mid(dot + 1);
}

// Makes (or checks) a private folder: a real folder (not a symlink) owned by this user,
// with no access for group and others (0700 is set when the mode is wider).
bool ensurePrivateFolder(const QString& path)
{
    const QByteArray native = encoded(path);
    if (native.isEmpty())
        return false;
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        // The parent may be missing (a fresh AppDataLocation).
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0 || !QDir().mkpath(path.left(slash)))
            return false;
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0)
        ok = ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok;
}

QString applicationFolderName()
{
    QString name = QCoreApplication::applicationName();
    name.remove(QLatin1Char('/'));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("Murmelo");
    return name;
}

std::mutex g_tempMutex;

struct DirIdentity {
    dev_t dev;
    ino_t ino;
};

} // namespace

// The folder scan of TKFileManager::fileInfoForPath().
class TKFileScanner {
public:
    explicit TKFileScanner(const QStringList& ext, const TKFileManager::HiddenFileHandler& hiddenFile = {})
        : m_hiddenFile(hiddenFile)
    {
        for (const QString& e : ext) {
            // The path's lower-case form is matched, so an extension with upper-case
            // letters never matches; it is left out.
            if (!e.isEmpty() && e == e.toLower())
                m_ext.append(e);
        }
        m_filter = !ext.isEmpty();
    }

    // Scans path whose attributes are st (already followed when it is a symlink).
    TKFileInfoPtr scan(const QString& path, const struct stat& st, int depth)
    {
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !passes(path))
            return nullptr;
        TKFileInfoPtr node = TKFileInfo::fileInfo(path);
        node->setIsFolder(folder);
        node->setSize(quint64(st.st_size));
        node->setModificationDate(dateFromStat(st));
        if (depth == 0 || !folder)
            return node;
        // A folder already on the way down (a bind mount looping back) is not entered again.
        for (const DirIdentity& seen : m_ancestors) {
            if (seen.dev == st.st_dev && seen.ino == st.st_ino)
                return node;
        }
        m_ancestors.push_back({st.st_dev, st.st_ino});
        list(node, path, depth == 1 ? 0 : 2);
        m_ancestors.pop_back();
        return node;
    }

private:
    bool passes(const QString& path) const
    {
        if (!m_filter)
            return true;
        // Compared without making a lower-case copy of every path.
        for (const QString& e : m_ext) {
            if (path.endsWith(e, Qt::CaseInsensitive))
                return true;
        }
        return false;
    }

    void list(const TKFileInfoPtr& node, const QString& path, int childDepth)
    {
        const QString prefix = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
        // One level: scan() goes down itself.
        TKFileOps::walkFolder(encoded(path), [&](const QByteArray&, const char* name, TKFileOps::EntryKind) {
            const QString childPath = prefix + QFile::decodeName(name);
            struct stat st;
            if (!lstatPath(childPath, &st))
                return false; // gone since the listing
            if (name[0] == '.' && m_hiddenFile && S_ISREG(st.st_mode) && m_hiddenFile(childPath))
                return false;
            if (S_ISLNK(st.st_mode)) {
                // A symlink is taken as the file it names; symlinked folders are never
                // entered (a link back up would recurse without end) and dangling links
                // name nothing.
                if (!statPath(childPath, &st) || S_ISDIR(st.st_mode))
                    return false;
            }
            if (TKFileInfoPtr child = scan(childPath, st, childDepth))
                node->m_children.append(child);
            return false;
        }, 0);
    }

    TKFileManager::HiddenFileHandler m_hiddenFile;
    QStringList m_ext;
    bool m_filter = false;
    std::vector<DirIdentity> m_ancestors;
};

TKFileManager& TKFileManager::instance()
{
    static TKFileManager* manager = new TKFileManager;
    return *manager;
}

QString TKFileManager::sandboxFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString TKFileManager::documentsFolder()
{
    const QString home = sandboxFolder();
    if (home.isEmpty())
        return QString();
    const QString folder = home + QStringLiteral("/Documents");
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
        TKLog::log("FILES::!!!Unable to create the default library folder:\n\t%@", folder);
    return folder;
}

QString TKFileManager::tempFolder()
{
    std::lock_guard<std::mutex> lock(g_tempMutex);
    const QString name = TKFormat("%@-%d", applicationFolderName(), uint(::geteuid()));
    QString base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (!base.isEmpty()) {
        const QString primary = withoutTrailingSlashes(base) + QLatin1Char('/') + name;
        if (ensurePrivateFolder(primary))
            return primary;
        TKLog::log("WARNING::!!!Temporary folder is not private, using the fallback:\n\t%@", primary);
    }
    QString home = sandboxFolder();
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.") + name;
    const QString fallback = withoutTrailingSlashes(home) + QStringLiteral("/tmp");
    if (!ensurePrivateFolder(fallback))
        TKLog::log("WARNING::!!!Unable to create the temporary folder:\n\t%@", fallback);
    return fallback;
}

QString TKFileManager::tempPathForItem(const QString& path, const QString& ext)
{
    if (path.isEmpty())
        return QString();
    const QString trimmed = withoutTrailingSlashes(path);
    QString name = trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    if (!ext.isEmpty()) {
        QString base, oldExt;
        splitExtension(name, &base, &oldExt);
        name = base + QLatin1Char('.') + ext;
    }
    return tempFolder() + QLatin1Char('/') + name;
}

QString TKFileManager::tempItemPath()
{
    const QString folder = tempFolder();
    QString path;
    do {
        path = folder + QLatin1Char('/') + newUUIDString() + QStringLiteral(".tmp");
    } while (itemExists(path));
    return path;
}

bool TKFileManager::isPathInFolder(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString p = QDir::cleanPath(path);
    const QString f = QDir::cleanPath(folder);
    if (p == f)
        return true;
    if (f == QLatin1String("/"))
        return p.startsWith(QLatin1Char('/'));
    // What follows the folder's path must go down: a cleaned path holds ".." only at its
    // start, where a relative folder such as ".." would otherwise take "../../x" in.
    auto goesDown = [](QStringView rest) {
        return rest != u".." && !rest.startsWith(u"../");
    };
    if (f == QLatin1String("."))
        return !p.startsWith(QLatin1Char('/')) && goesDown(p);
    return p.size() > f.size() && p.startsWith(f) && p.at(f.size()) == QLatin1Char('/')
        && goesDown(QStringView(p).mid(f.size() + 1));
}

bool TKFileManager::isItemInTemp(const QString& path)
{
    if (path.isEmpty())
        return false;
    return isPathInFolder(path, tempFolder());
}

void TKFileManager::removeItemsInTemp(const QStringList& paths)
{
    const QString folder = QDir::cleanPath(tempFolder());
    QString realFolder = QFileInfo(folder).canonicalFilePath();
    if (realFolder.isEmpty())
        realFolder = folder;
    for (const QString& path : paths) {
        if (path.isEmpty())
            continue;
        const QString item = QDir::cleanPath(path);
        if (item == folder || !isPathInFolder(item, folder))
            continue;
        // The folders on the way must really lie in the temporary folder: a symlinked folder
        // inside it must not lead the deletion elsewhere.
        const QString parent = item.left(item.lastIndexOf(QLatin1Char('/')));
        const QString realParent = QFileInfo(parent).canonicalFilePath();
        if (realParent.isEmpty() || !isPathInFolder(realParent, realFolder))
            continue;
        struct stat st;
        if (!lstatPath(item, &st))
            continue;
        bool removed;
        if (S_ISDIR(st.st_mode))
            removed = QDir(item).removeRecursively();
        else
            removed = ::unlink(encoded(item).constData()) == 0;
        if (!removed)
            TKLog::log("FILES::!!!Unable to remove temporary item:\n\t%@", item);
    }
}

bool TKFileManager::isItemInSandbox(const QString& path)
{
    if (path.isEmpty())
        return false;
    return isPathInFolder(path, sandboxFolder());
}

bool TKFileManager::hasRWAccess(const QString& path)
{
    const QByteArray native = encoded(path);
    return !native.isEmpty() && ::access(native.constData(), R_OK | W_OK) == 0;
}

bool TKFileManager::isFolder(const QString& path)
{
    struct stat st;
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}

bool TKFileManager::itemExists(const QString& path)
{
    struct stat st;
    return lstatPath(path, &st);
}

QString TKFileManager::availablePathFromPath(const QString& path)
{
    if (path.isEmpty() || !itemExists(path))
        return path;
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    const QString folder = trimmed.left(slash + 1);
    QString base, ext;
    splitExtension(trimmed.mid(slash + 1), &base, &ext);
    for (int n = 1;; ++n) {
        QString candidate = folder + TKFormat("%@ %d", base, n);
        if (!ext.isEmpty())
            candidate += QLatin1Char('.') + ext;
        if (!itemExists(candidate))
            return candidate;
    }
}

TKFileInfoPtr TKFileManager::fileInfoForPath(const QString& path, const QStringList& ext,
                                             int recursive) const
{
    if (path.isEmpty())
        return nullptr;
    struct stat st;
    if (!statPath(path, &st))
        return nullptr;
    TKFileScanner scanner(ext);
    return scanner.scan(path, st, recursive);
}

TKFileInfoPtr TKFileManager::fileInfoForPath(const QString& path, const QStringList& ext, int recursive,
                                             const HiddenFileHandler& hiddenFile) const
{
    if (path.isEmpty())
        return nullptr;
    struct stat st;
    if (!statPath(path, &st))
        return nullptr;
    TKFileScanner scanner(ext, hiddenFile);
    return scanner.scan(path, st, recursive);
}

bool TKFileManager::setModificationDate(const QDateTime& date, const QString& path) const
{
    if (!date.isValid() || path.isEmpty())
        return false;
    struct stat st;
    if (!statPath(path, &st))
        return false;
    const qint64 ms = date.toMSecsSinceEpoch();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    qint64 sec = ms / 1000;
    qint64 rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        sec -= 1;
    }
    times[1].tv_sec = time_t(sec);
    times[1].tv_nsec = long(rest) * 1000000;
    return ::utimensat(AT_FDCWD, encoded(path).constData(), times, 0) == 0;
}

bool TKFileManager::moveToTrash(const QString& path, QString* pathInTrash)
{
    if (pathInTrash)
        pathInTrash->clear();
    if (path.isEmpty() || !itemExists(path))
        return false;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // The home Trash lives in the data folder, which Qt does not make: without it, Qt
    // "trashes" into "files" below the current directory.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir::isAbsolutePath(data) || !QDir().mkpath(data)) {
        TKLog::log("ERROR::!!!No data folder for the Trash; %@ stays where it is", absolute);
        return false;
    }
    const QByteArray trash = QFile::encodeName(data + QStringLiteral("/Trash"));
    if (::mkdir(trash.constData(), 0700) != 0 && errno != EEXIST) {
        TKLog::log("ERROR::!!!Unable to make the Trash; %@ stays where it is", absolute);
        return false;
    }
    QString inTrash;
    if (!QFile::moveToTrash(absolute, &inTrash))
        return false;
    if (QDir::isAbsolutePath(inTrash)) {
        if (pathInTrash)
            *pathInTrash = inTrash;
        return true;
    }
    // Not a Trash: put the item back and take away what was made beside it.
    const QString moved = QDir::current().absoluteFilePath(inTrash);
    if (!TKFileOps::renameNoReplace(moved, absolute))
        TKLog::log("ERROR::!!!Item moved out of place instead of to the Trash: %@", moved);
    const QFileInfo movedInfo(moved);
    const QString info = movedInfo.absolutePath() + QStringLiteral("/../info/") + movedInfo.fileName()
        + QStringLiteral(".trashinfo");
    QFile::remove(QDir::cleanPath(info));
    QDir().rmdir(movedInfo.absolutePath());
    QDir().rmdir(QDir::cleanPath(movedInfo.absolutePath() + QStringLiteral("/../info")));
    TKLog::log("ERROR::!!!No usable Trash for %@", absolute);
    return false;
}
