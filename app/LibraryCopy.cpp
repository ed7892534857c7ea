#include "LibraryCopy.h"

#include "TKFileManager.h"
#include "TKLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

#include <unistd.h>

namespace {

// Existing files of these extensions are offered for replacement; others stay as they are.
bool isReplaceable(const QString& name)
{
    const QString ext = QFileInfo(name).suffix();
    return ext.compare(QLatin1String("m4a"), Qt::CaseInsensitive) == 0
        || ext.compare(QLatin1String("xml"), Qt::CaseInsensitive) == 0;
}

// Plans the entries of `source` into `destination`; `root` is the canonical path of the
// outermost destination, which the walk never enters.
void planFolder(const QString& source, const QString& destination, const QString& root, LibraryCopy::Plan& out,
                const std::function<bool(const QString&)>& askToReplace)
{
    const QFileInfoList entries = QDir(source).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    const QDir target(destination);
    for (const QFileInfo& entry : entries) {
        const QString s = entry.filePath();
        const QString d = target.filePath(entry.fileName());
        if (entry.isDir()) {
            if (entry.isSymLink()) {
                TKLog::log("FILES::Symlinked folder not copied:\n\t%@", s);
                continue;
            }
            const QString canonical = entry.canonicalFilePath();
            // The new library inside the old one, or a destination that leads back here.
            if (canonical == root || QFileInfo(d).canonicalFilePath() == canonical)
                continue;
            out.append({s, d, true, false});
            // A name taken by a file: the folder cannot be made, and its content stays out.
            if (!TKFileManager::itemExists(d) || QFileInfo(d).isDir())
                planFolder(s, d, root, out, askToReplace);
            continue;
        }
        if (!entry.isFile()) {
            // Pipes, sockets, devices and dangling symlinks: reading them could block or fail.
            TKLog::log("FILES::Not a file or folder, not copied:\n\t%@", s);
            continue;
        }
        if (TKFileManager::itemExists(d) && !QFileInfo(d).isDir()) {
            if (isReplaceable(entry.fileName()) && askToReplace && askToReplace(d))
                out.append({s, d, false, true});
            continue;
        }
        // An existing folder of that name makes the copy fail (and be logged) when it runs.
        out.append({s, d, false, false});
    }
}

// Copies `source` over the existing file `destination`: into a hidden temporary file beside
// it, renamed over it only once the copy is complete and on disk.
bool replaceFile(const QString& source, const QString& destination)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QFileInfo target(destination);
    QTemporaryFile out(target.absolutePath() + QStringLiteral("/.") + target.fileName() + QStringLiteral(".XXXXXX"));
    if (!out.open())
        return false;
    char buffer[64 * 1024];
    qint64 n = 0;
    while ((n = in.read(buffer, sizeof buffer)) > 0) {
        if (out.write(buffer, n) != n)
            return false;
    }
    if (n < 0 || !out.flush() || ::fsync(out.handle()) != 0)
        return false;
    out.setPermissions(in.permissions());
    if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(destination).constData()) != 0)
        return false;
    out.setAutoRemove(false);
    return true;
}

bool copyFile(const LibraryCopy::Item& item)
{
    // QFile::copy never replaces what is at the destination.
    const bool copied = item.replace ? replaceFile(item.source, item.destination)
                                     : QFile::copy(item.source, item.destination);
    if (copied)
        TKFileManager::instance().setModificationDate(QFileInfo(item.source).lastModified(), item.destination);
    return copied;
}

} // namespace

LibraryCopy::Plan LibraryCopy::plan(const QString& source, const QString& destination,
                                    const std::function<bool(const QString& path)>& askToReplace)
{
    if (source.isEmpty() || destination.isEmpty())
        return {};
    const QFileInfo from(source);
    const QFileInfo to(destination);
    if (!from.isDir() || !to.isDir() || isSameFolder(source, destination))
        return {};
    Plan out;
    planFolder(from.canonicalFilePath(), to.canonicalFilePath(), to.canonicalFilePath(), out, askToReplace);
    return out;
}

int LibraryCopy::run(const Plan& plan, const std::function<void(int done, int total)>& progress)
{
    int failures = 0;
    int done = 0;
    QString failedFolder;
    for (const Item& item : plan) {
        if (!failedFolder.isEmpty() && TKFileManager::isPathInFolder(item.destination, failedFolder)) {
            // Inside a folder that could not be made.
        } else if (item.folder) {
            if (!QDir().mkpath(item.destination) || !QFileInfo(item.destination).isDir()) {
                TKLog::log("ERROR::Unable to create folder: %@", item.destination);
                failedFolder = item.destination;
                ++failures;
            }
        } else if (!copyFile(item)) {
            TKLog::log("ERROR::Unable to copy file to: %@", item.destination);
            ++failures;
        }
        ++done;
        if (progress)
            progress(done, int(plan.size()));
    }
    return failures;
}

bool LibraryCopy::isSameFolder(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QFileInfo first(a);
    const QFileInfo second(b);
    return first.isDir() && second.isDir() && first.canonicalFilePath() == second.canonicalFilePath();
}
