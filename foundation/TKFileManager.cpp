#include "TKFileManager.h"

#include "TKFileOps.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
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

namespace {

// The instant in UTC: a local date asks the C library's time zone (tzset) for every file,
// which dominates a scan of a large folder. Dates are compared as instants
// (QDateTime::operator==), and whoever shows one converts it with toLocalTime().
QDateTime dateFromNs(qint64 ns)
{
    qint64 ms = ns / 1000000;
    if (ns % 1000000 < 0)
        --ms;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

qint64 mtimeNsOf(const struct stat& st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool isValidUtf8(const char* name, size_t length)
{
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; ++i)
        ascii = (static_cast<unsigned char>(name[i]) & 0x80) == 0;
    if (ascii)
        return true;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(QByteArrayView(name, qsizetype(length)));
    return !decoder.hasError();
}

// Logs the line once per path for the life of the process: a rescan meets the same entries
// every time.
void logOnce(const char* format, const QByteArray& folder, const char* name)
{
    static std::mutex mutex;
    static QSet<QByteArray>* reported = new QSet<QByteArray>;
    const QByteArray key = QByteArray(format) + '\0' + folder + '/' + name;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reported->contains(key))
            return;
        reported->insert(key);
    }
    // The name as it is when it decodes, else with its bytes escaped.
    const QByteArray raw(name);
    const QString shown = isValidUtf8(raw.constData(), size_t(raw.size()))
        ? QString::fromUtf8(raw)
        : QString::fromLatin1(raw.toPercentEncoding(" "));
    TKLog::log(format, QString::fromUtf8(folder) + QLatin1Char('/') + shown);
}

} // namespace

// The folder walk behind fileInfoForPath() and snapshotForPath().
class TKFileScanner {
public:
    TKFileScanner(const QStringList& ext, const TKFileManager::HiddenFileHandler& hiddenFile = {},
                  const QStringList& trackedHidden = {})
        : m_hiddenFile(hiddenFile)
    {
        for (const QString& e : ext) {
            // The path's lower-case form is matched, so an extension with upper-case
            // letters never matches; it is left out.
            if (!e.isEmpty() && e == e.toLower())
                m_ext.append(e.toUtf8());
        }
        m_filter = !ext.isEmpty();
        for (const QString& name : trackedHidden)
            m_tracked.append(QFile::encodeName(name));
    }

    // Walks path (its attributes st, already followed when it is a symlink) into `out`.
    void walk(const QString& path, const struct stat& st, int depth, TKFileSnapshot& out)
    {
        m_out = &out;
        const QByteArray native = encoded(path);
        const bool folder = S_ISDIR(st.st_mode);
        if (!folder && !passes(native))
            return;
        record(native, st, -1, folder, false);
        if (depth == 0 || !folder)
            return;
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return;
        m_ancestors.push_back({st.st_dev, st.st_ino});
        list(fd, 0, depth == 1 ? 0 : 2);
        m_ancestors.pop_back();
    }

    static TKFileInfoPtr tree(const TKFileSnapshot& snapshot)
    {
        const std::vector<TKFileStamp>& entries = snapshot.entries();
        std::vector<TKFileInfoPtr> nodes(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const TKFileStamp& e = entries[i];
            if (e.tracked)
                continue;
            TKFileInfoPtr node = TKFileInfo::fileInfo(QFile::decodeName(e.path));
            node->setIsFolder(e.folder);
            node->setSize(e.size);
            node->setModificationDate(dateFromNs(e.mtimeNs));
            if (e.parent >= 0 && size_t(e.parent) < i && nodes[size_t(e.parent)])
                nodes[size_t(e.parent)]->m_children.append(node);
            nodes[i] = std::move(node);
        }
        return nodes.empty() ? nullptr : nodes.front();
    }

private:
    bool passes(const QByteArray& path) const
    {
        if (!m_filter)
            return true;
        for (const QByteArray& e : m_ext) {
            if (path.size() >= e.size()
                && ::strncasecmp(path.constData() + path.size() - e.size(), e.constData(), size_t(e.size())) == 0)
                return true;
        }
        return false;
    }

    bool isTracked(const char* name) const
    {
        for (const QByteArray& t : m_tracked) {
            if (t == name)
                return true;
        }
        return false;
    }

    qsizetype record(const QByteArray& path, const struct stat& st, qsizetype parent, bool folder, bool tracked)
    {
        TKFileStamp stamp;
        stamp.path = path;
        stamp.size = quint64(st.st_size);
        stamp.mtimeNs = mtimeNsOf(st);
        stamp.inode = quint64(st.st_ino);
        stamp.device = quint64(st.st_dev);
        stamp.folder = folder;
        stamp.tracked = tracked;
        stamp.parent = parent;
        m_out->m_entries.push_back(std::move(stamp));
        return qsizetype(m_out->m_entries.size()) - 1;
    }

    // Lists the folder open at fd (closed here), entry `folderIndex` of the snapshot.
    void list(int fd, qsizetype folderIndex, int childDepth)
    {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        const QByteArray folder = m_out->m_entries[size_t(folderIndex)].path;
        const QByteArray prefix = folder.endsWith('/') ? folder : folder + '/';
        while (struct dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            // Such a name has no faithful QString: it could be neither shown nor opened again.
            if (!isValidUtf8(name, std::strlen(name))) {
                logOnce("FILES::!!!Name is not valid UTF-8, not shown or synced:\n\t%@", folder, name);
                continue;
            }
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the listing
            const QByteArray childPath = prefix + name;
            if (name[0] == '.' && isTracked(name)) {
                // Read as the file it names when it is a link (as its reader takes it).
                if ((!S_ISLNK(st.st_mode) || ::fstatat(fd, name, &st, 0) == 0) && S_ISREG(st.st_mode))
                    record(childPath, st, folderIndex, false, true);
                continue;
            }
            if (name[0] == '.' && S_ISREG(st.st_mode) && m_hiddenFile && m_hiddenFile(QFile::decodeName(childPath)))
                continue;
            if (S_ISLNK(st.st_mode)) {
                // A symlink is taken as the file it names; symlinked folders are never
                // entered (a link back up would recurse without end) and dangling links
                // name nothing.
                if (::fstatat(fd, name, &st, 0) != 0 || S_ISDIR(st.st_mode))
                    continue;
            }
            if (S_ISDIR(st.st_mode)) {
                const qsizetype index = record(childPath, st, folderIndex, true, false);
                if (childDepth != 0)
                    enter(fd, name, st, index, childDepth);
                continue;
            }
            if (!passes(childPath))
                continue;
            if (!S_ISREG(st.st_mode)) {
                // Reading a FIFO or a device would block or never end.
                logOnce("FILES::!!!Skipped, not a regular file:\n\t%@", folder, name);
                continue;
            }
            record(childPath, st, folderIndex, false, false);
        }
        ::closedir(dir);
    }

    void enter(int parentFd, const char* name, const struct stat& st, qsizetype index, int depth)
    {
        // A folder already on the way down (a bind mount looping back) is not entered again.
        for (const DirIdentity& seen : m_ancestors) {
            if (seen.dev == st.st_dev && seen.ino == st.st_ino)
                return;
        }
        const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        m_ancestors.push_back({st.st_dev, st.st_ino});
        list(fd, index, depth);
        m_ancestors.pop_back();
    }

    TKFileManager::HiddenFileHandler m_hiddenFile;
    QList<QByteArray> m_ext;
    QList<QByteArray> m_tracked;
    bool m_filter = false;
    std::vector<DirIdentity> m_ancestors;
    TKFileSnapshot* m_out = nullptr;
};

const QHash<QByteArray, qsizetype>& TKFileSnapshot::index() const
{
    if (m_index.isEmpty() && !m_entries.empty()) {
        m_index.reserve(qsizetype(m_entries.size()));
        for (size_t i = 0; i < m_entries.size(); ++i)
            m_index.insert(m_entries[i].path, qsizetype(i));
    }
    return m_index;
}

bool TKFileSnapshot::sameAs(const TKFileSnapshot& other) const
{
    if (m_entries.size() != other.m_entries.size())
        return false;
    size_t i = 0;
    while (i < m_entries.size() && m_entries[i].sameAs(other.m_entries[i]))
        ++i;
    if (i == m_entries.size())
        return true;
    // The same entries may be listed in another order (a folder whose files were replaced
    // by renames): paths are unique, so equal sizes and every entry found make equal sets.
    const QHash<QByteArray, qsizetype>& theirs = other.index();
    for (; i < m_entries.size(); ++i) {
        const auto it = theirs.constFind(m_entries[i].path);
        if (it == theirs.constEnd() || !m_entries[i].sameAs(other.m_entries[size_t(it.value())]))
            return false;
    }
    return true;
}

bool TKFileSnapshot::refresh(const QString& path, std::optional<quint64> size, const QDateTime& date)
{
    const QByteArray native = encoded(path);
    const auto it = index().constFind(native);
    if (it == index().constEnd())
        return false;
    TKFileStamp& entry = m_entries[size_t(it.value())];
    struct stat st;
    // As the walk takes it: the root followed, below it a link as the file it names.
    if (::lstat(native.constData(), &st) != 0)
        return false;
    if ((entry.parent < 0 || S_ISLNK(st.st_mode)) && ::stat(native.constData(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode) != entry.folder || (!entry.folder && !S_ISREG(st.st_mode)))
        return false;
    if (size && *size != quint64(st.st_size))
        return false;
    if (date.isValid() && dateFromNs(mtimeNsOf(st)) != date)
        return false;
    entry.size = quint64(st.st_size);
    entry.mtimeNs = mtimeNsOf(st);
    entry.inode = quint64(st.st_ino);
    entry.device = quint64(st.st_dev);
    return true;
}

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
    return fileInfoForPath(path, ext, recursive, HiddenFileHandler());
}

TKFileInfoPtr TKFileManager::fileInfoForPath(const QString& path, const QStringList& ext, int recursive,
                                             const HiddenFileHandler& hiddenFile) const
{
    return fileInfoFromSnapshot(snapshotForPath(path, ext, recursive, {}, hiddenFile));
}

TKFileSnapshot TKFileManager::snapshotForPath(const QString& path, const QStringList& ext, int recursive,
                                              const QStringList& trackedHidden,
                                              const HiddenFileHandler& hiddenFile) const
{
    TKFileSnapshot snapshot;
    if (path.isEmpty())
        return snapshot;
    struct stat st;
    if (!statPath(path, &st))
        return snapshot;
    TKFileScanner scanner(ext, hiddenFile, trackedHidden);
    scanner.walk(path, st, recursive, snapshot);
    return snapshot;
}

TKFileInfoPtr TKFileManager::fileInfoFromSnapshot(const TKFileSnapshot& snapshot)
{
    return TKFileScanner::tree(snapshot);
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
