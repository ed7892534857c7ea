/*
 * Repairs M4A recordings, converts files for import and exports them as M4A or MP3. The public
 * calls post their jobs to TKFileProcessingThread, where the steps run and move one shared set of
 * progress counters; notices go back to the delegate through postToDelegate. Repairs are built in
 * scratch files and copies in a hidden sibling, so an existing file is replaced only by a finished
 * one. Repair and export hold the file's lock while they work on it.
 */
#include "M4AFileConverter.h"

#include "ExtAudioFile.h"
#include "FFmpegPacketReader.h"
#include "NSObjectPlus.h"
#include "M4AMetadata.h"
#include "M4AWriter.h"
#include "Mp3Exporter.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKFileOps.h"
#include "TKFileProcessingThread.h"
#include "TKLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

// The hook is set by one thread and called on the one that replaces files, so both sides take this
// mutex.
std::mutex g_hookMutex;
std::function<bool(const QString&)> g_replaceHook;

bool isFile(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool hasM4AExtension(const QString& path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("m4a"), Qt::CaseInsensitive) == 0;
}

QString lastComponent(const QString& path)
{
    return QFileInfo(path).fileName();
}

// An empty result means that there is no place for a scratch file; callers then give up on the
// item before writing to it.
QString scratchPath(const QString& item, const QString& ext)
{
    const QString temp = TKFileManager::tempPathForItem(item, ext);
    return temp.isEmpty() ? QString() : TKFileManager::availablePathFromPath(temp);
}

// Shared by import and by the repair's detour through WAV, so both produce AAC in an M4A file.
QVariantMap conversionOptions()
{
    QVariantMap options;
    options.insert(QStringLiteral("format"), QVariant::fromValue(qlonglong(AudioFormatID::AAC)));
    options.insert(QStringLiteral("type"), QVariant::fromValue(qlonglong(AudioFileTypeID::M4A)));
    return options;
}

// A plain (not fragmented) M4A file with its index, whatever codec its audio is in: only a
// file that does not open as M4A, or one left in fragments, needs the repair.
bool isPlainM4A(const QString& path)
{
    AudioFileHandle file;
    // The order matters: type and fragments are asked only of a handle that has opened.
    return file.open(path) == AudioStatus::NoErr && file.fileType() == AudioFileTypeID::M4A && !file.isFragmented();
}

QString identity(const QString& s)
{
    return s;
}

// Copies `source` into a hidden file beside `target`, flushes it and renames it over
// `target`; the old target stays until the copy is complete. `check` may veto the rename.
bool copyOver(const QString& source, const QString& target, const std::function<bool()>& check = {})
{
    // A sibling lies in the target's own folder, so the rename does not have to cross file
    // systems.
    const QString temp = hiddenSiblingPath(target, QStringLiteral("copying"));
    bool ok = copyFileContents(source, temp);
    // The rename puts a new file in the target's place, so the old permissions are carried over
    // first.
    if (ok && QFileInfo::exists(target))
        QFile::setPermissions(temp, QFileInfo(target).permissions());
    // Asked last, when only the rename is left, so a veto still finds the old target untouched.
    if (ok && check)
        ok = check();
    ok = ok && TKFileOps::replaceDurably(temp, target);
    if (!ok) {
        QFile::remove(temp);
        return false;
    }
    return true;
}

bool removeItem(const QString& path)
{
    // A link to a folder is removed as a link; treating it as a folder would empty the one it
    // points to.
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return QFile::remove(path);
}

} // namespace

void M4AFileConverter::setReplaceFaultHookForTesting(std::function<bool(const QString&)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_replaceHook = std::move(hook);
}

M4AFileConverter& M4AFileConverter::instance()
{
    // Never deleted, so posted jobs and notices that captured `this` stay valid even while the
    // program ends.
    static M4AFileConverter* converter = new M4AFileConverter;
    return *converter;
}

M4AFileConverter::M4AFileConverter() = default;

TKAudioFileConverter& M4AFileConverter::audioFileConverter()
{
    if (!m_audioFileConverter) {
        m_audioFileConverter = std::make_unique<TKAudioFileConverter>();
        m_audioFileConverter->setDelegate(this);
    }
    return *m_audioFileConverter;
}

// The delegate is read when the notice runs, not when it is posted: one cleared in between gets
// nothing, and one set in between gets the notice. Since the notice runs later, callers must
// capture values in it, not references to their locals.
void M4AFileConverter::postToDelegate(std::function<void(M4AFileConverterDelegate*)> notice)
{
    NSObjectPlus::postToMainThread([this, notice = std::move(notice)] {
        if (M4AFileConverterDelegate* d = m_delegate)
            notice(d);
    });
}

// ---- Progress ---------------------------------------------------------------------------

void M4AFileConverter::setOperations(int64_t operations)
{
    // A count of zero or less leaves the counters as they are, which also keeps the divisions by
    // m_operations valid.
    if (operations <= 0)
        return;
    m_operations = operations;
    m_operation = 0;
    m_progress = 0;
}

// Takes the percentage of the current operation and reports that of the whole job. Within an
// operation only a rise is reported, so repeated or falling values send nothing. With 4
// operations, one of them done and the second at 50, the result is (1 * 100 + 50) / 4 = 37.
void M4AFileConverter::setProgress(int progress)
{
    if (m_operations <= 0 || progress <= m_progress)
        return;
    m_progress = progress;
    const int percent = int((m_operation * 100 + progress) / m_operations);
    postToDelegate([percent](M4AFileConverterDelegate* d) { d->convertingProgress(percent); });
}

// Closes the current operation. m_progress returns to 0, or the first small percentages of the
// next one would not count as a rise. Calls beyond the last operation are ignored, so the value
// sent here stays at 100 or below; closing the second of 4 sends 50.
void M4AFileConverter::nextOperation()
{
    if (m_operation >= m_operations)
        return;
    ++m_operation;
    m_progress = 0;
    const int percent = int(m_operation * 100 / m_operations);
    postToDelegate([percent](M4AFileConverterDelegate* d) { d->convertingProgress(percent); });
}

bool M4AFileConverter::movieShouldContinueOperation(double percent)
{
    // The argument is a share of one, not a percentage: 0.426 becomes 42.
    setProgress(int(std::trunc(percent * 100)));
    return true;
}

void M4AFileConverter::exportProgress(int percent)
{
    setProgress(percent);
}

// ---- Repair -----------------------------------------------------------------------------

bool M4AFileConverter::needToBeFixed(const QString& path)
{
    // False is also the answer for a missing file, for one without the m4a extension and for one
    // whose lock cannot be had at once, so it does not prove that a file is sound.
    if (!isFile(path))
        return false;
    TKFileLocker& locker = TKFileLocker::instance();
    if (!locker.tryLockFile(path))
        return false;
    bool answer = false;
    if (hasM4AExtension(path))
        answer = !isPlainM4A(path);
    locker.unlockFile(path);
    return answer;
}

// Returns at once; the outcome arrives later as fileFixed or unableToFixFile.
void M4AFileConverter::fixM4AFile(const QString& path)
{
    TKFileProcessingThread::instance().post([this, path] { fixM4AFileInThread(path); });
}

// The hook runs after the copy is complete and before the rename, so a false answer acts like a
// failed replacement with the old file still in place. It is called with g_hookMutex held and must
// not set another hook itself.
bool M4AFileConverter::replaceFile(const QString& replacement, const QString& path)
{
    return copyOver(replacement, path, [&path] {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        return !g_replaceHook || g_replaceHook(path);
    });
}

void M4AFileConverter::fixM4AFileInThread(const QString& path)
{
    TKLog::log("FILES::Begin file fixing: %@", lastComponent(path));
    postToDelegate([path](M4AFileConverterDelegate* d) { d->beginFileFixing(path); });
    TKFileLocker::instance().lockFile(path, [this, path](const QString& locked) {
        bool fixed = false;
        if (isFile(path) && hasM4AExtension(path)) {
            if (!needToBeFixed(path)) {
                fixed = true;
            } else {
                // Two operations fit the detour through WAV, which decodes and then encodes; a
                // remux closes both at once.
                setOperations(2);
                const QString repaired = fixM4AFileToTemp(locked);
                if (isFile(repaired) && QFileInfo(repaired).isReadable())
                    fixed = replaceFile(repaired, locked);
                // replaceFile copies the scratch file and does not move it, so it has to be
                // removed after success as well as failure.
                if (!repaired.isEmpty())
                    QFile::remove(repaired);
            }
        }
        // Unlocked before the notices go out, so a delegate that opens the file in response does
        // not meet this lock.
        TKFileLocker::instance().unlockFile(locked);
        if (fixed) {
            postToDelegate([locked](M4AFileConverterDelegate* d) { d->fileFixed(locked); });
            TKLog::log("FILES::File fixed: %@", lastComponent(path));
        } else {
            postToDelegate([locked](M4AFileConverterDelegate* d) { d->unableToFixFile(locked); });
            TKLog::log("ERROR::Unable to fix file: %@", lastComponent(path));
        }
    });
}

// Leaves the recording itself alone and returns the path of a repaired copy, or an empty string.
// The copy belongs to the caller: fixM4AFileInThread removes it after use, and _convertFiles hands
// it on in its result.
QString M4AFileConverter::fixM4AFileToTemp(const QString& path)
{
    const QString repaired = _fixM4AFileToTemp(path);
    if (isFile(repaired))
        TKLog::log("FILES::File fixed: %@", lastComponent(path));
    else
        TKLog::log("ERROR::Unable to fix file: %@", lastComponent(path));
    return repaired;
}

// Tries the lossless way first, copying the AAC packets into a new file. If the audio is not AAC
// or the remux fails, it decodes to WAV and encodes again. The tags are read from the source at
// the start and written to the copy at the end, so both ways finish with the same items when
// TagLib could read them.
QString M4AFileConverter::_fixM4AFileToTemp(const QString& path)
{
    if (!isFile(path))
        return QString();
    // Every metadata item of the recording (nullopt when TagLib cannot read the file; the
    // remux then carries what FFmpeg reads of them).
    std::optional<TagLib::MP4::ItemMap> items = M4AMetadata::readItems(path);
    if (items) // the writer's own item of fragmented files; a plain file's edit list says it
        items->erase(M4AWriter::primingItemKey());
    const QString repaired = scratchPath(path, QStringLiteral("m4a"));
    if (repaired.isEmpty())
        return QString();

    bool ok = false;
    bool aac = false;
    {
        // The inner block ends the reader's life before remux opens the same file.
        FFmpegPacketReader reader;
        aac = reader.open(path) && reader.dataFormat().formatID == AudioFormatID::AAC;
    }
    if (aac) {
        // The AAC packets themselves are sound: copy them into a plain M4A.
        ok = M4AWriter::remux(path, repaired);
        if (ok) {
            nextOperation();
            nextOperation();
        }
    }
    if (!ok) {
        // A failed remux may have left part of a file at the path that convertWav writes next.
        QFile::remove(repaired);
        const QString wav = scratchPath(path, QStringLiteral("wav"));
        if (wav.isEmpty())
            return QString();
        if (!AudioFileServices::exportToWav(path, wav,
                                            [this](double share) { return movieShouldContinueOperation(share); })
            || !isFile(wav)) {
            QFile::remove(wav);
            return QString();
        }
        nextOperation();
        ok = audioFileConverter().convertWav(wav, repaired, conversionOptions());
        // The WAV is only a step on the way and goes whether or not the encoding worked.
        QFile::remove(wav);
    }
    // Failing to write the tags fails the whole repair, so a recording is not replaced by a copy
    // that lost them.
    if (ok && isFile(repaired) && items)
        ok = M4AMetadata::writeItemsSafely(repaired, *items);
    // The copy must be what a repair promises: a plain M4A.
    ok = ok && isPlainM4A(repaired);
    if (!ok || !isFile(repaired)) {
        // Callers judge by the path alone, so a rejected copy is deleted and an empty path
        // returned.
        QFile::remove(repaired);
        return QString();
    }
    return repaired;
}

// ---- Import -----------------------------------------------------------------------------

void M4AFileConverter::convertFiles(const QStringList& paths, bool inTemp)
{
    // An empty list is answered directly on the calling thread, without beginFilesConverting;
    // other lists are answered later, through postToDelegate.
    if (paths.isEmpty()) {
        if (m_delegate)
            m_delegate->filesConverted(paths);
        return;
    }
    // The overload that takes the map drops a request lacking one of these keys, so the names must
    // match there.
    QVariantMap request;
    request.insert(QStringLiteral("paths"), paths);
    request.insert(QStringLiteral("inTemp"), inTemp);
    TKFileProcessingThread::instance().post([this, request] { convertFiles(request); });
}

void M4AFileConverter::convertFiles(const QVariantMap& request)
{
    if (!request.contains(QStringLiteral("paths")) || !request.contains(QStringLiteral("inTemp")))
        return;
    const QStringList paths = request.value(QStringLiteral("paths")).toStringList();
    const bool inTemp = request.value(QStringLiteral("inTemp")).toBool();
    postToDelegate([paths](M4AFileConverterDelegate* d) { d->beginFilesConverting(paths); });
    TKLog::logArray(paths, identity, "FILES::Begin converting file(s) to M4A");
    // Two operations for each path, as in a repair: three paths make six, each worth about 16
    // percent.
    setOperations(int64_t(paths.size()) * 2);
    const QStringList result = _convertFiles(paths, inTemp);
    TKLog::logArray(result, identity, "FILES::End converting file(s) to M4A");
    postToDelegate([result](M4AFileConverterDelegate* d) { d->filesConverted(result); });
}

// The result keeps the order of the input and holds either a copy in the temporary folder or the
// path as it came. The original path stands for a missing file, an M4A not found to need repair,
// and a failed repair or conversion. A path that gets no scratch file is left out, so the result
// can be shorter than the input and must not be matched to it by index.
QStringList M4AFileConverter::_convertFiles(const QStringList& paths, bool inTemp)
{
    (void)inTemp; // converted copies always go to the temporary folder
    QStringList result;
    for (const QString& path : paths) {
        if (!isFile(path)) {
            result.append(path);
            continue;
        }
        if (hasM4AExtension(path)) {
            if (needToBeFixed(path)) {
                const QString repaired = fixM4AFileToTemp(path);
                result.append(isFile(repaired) ? repaired : path);
            } else {
                result.append(path);
            }
            continue;
        }
        const QString temp = scratchPath(path, QStringLiteral("m4a"));
        if (temp.isEmpty())
            continue;
        result.append(audioFileConverter().convert(path, temp, conversionOptions()) ? temp : path);
    }
    return result;
}

// ---- Export -----------------------------------------------------------------------------

void M4AFileConverter::exportFiles(const QStringList& paths, bool toMP3, const QString& folder)
{
    // Unlike convertFiles, a refused request ends here without a notice to the delegate.
    if (paths.isEmpty() || !TKFileManager::isFolder(folder))
        return;
    QVariantMap request;
    request.insert(QStringLiteral("paths"), paths);
    request.insert(QStringLiteral("toMP3"), toMP3);
    request.insert(QStringLiteral("folder"), folder);
    TKFileProcessingThread::instance().post([this, request] { exportFiles(request); });
}

void M4AFileConverter::exportFiles(const QVariantMap& request)
{
    if (!request.contains(QStringLiteral("paths")) || !request.contains(QStringLiteral("toMP3"))
        || !request.contains(QStringLiteral("folder")))
        return;
    const QStringList paths = request.value(QStringLiteral("paths")).toStringList();
    const bool toMP3 = request.value(QStringLiteral("toMP3")).toBool();
    const QString folder = request.value(QStringLiteral("folder")).toString();
    const QString kind = toMP3 ? QStringLiteral("MP3") : QStringLiteral("M4A");
    postToDelegate([paths](M4AFileConverterDelegate* d) { d->beginFilesExporting(paths); });
    TKLog::logArray(paths, identity, TKFormat("FILES::Begin exporting file(s) to %@", kind).toUtf8().constData());
    // Counted before the work starts, so the percentages cover the whole tree and not just the
    // paths passed in.
    setOperations(filesToExport(paths));
    _exportFiles(paths, toMP3, folder);
    TKLog::log("FILES::End exporting file(s) to %@", kind);
    postToDelegate([](M4AFileConverterDelegate* d) { d->filesExported(); });
}

// Counts one operation for each file, to match the one nextOperation call in _exportFile. Folders
// add only their contents: a folder with two files and a subfolder holding one more gives 3.
int64_t M4AFileConverter::filesToExport(const QStringList& paths)
{
    int64_t count = 0;
    for (const QString& path : paths) {
        const TKFileInfoPtr info =
            TKFileManager::instance().fileInfoForPath(path, {QStringLiteral("m4a")}, -1);
        if (!info)
            continue;
        count += info->isFolder() ? 0 : 1;
        QStringList children;
        for (const TKFileInfoPtr& child : info->childItems())
            children.append(child->path());
        count += filesToExport(children);
    }
    return count;
}

// Exports one level into `folder`. It calls _exportFolder for a folder, which calls back here with
// the children and the new target, so the two walk down the tree together.
void M4AFileConverter::_exportFiles(const QStringList& paths, bool toMP3, const QString& folder)
{
    for (const QString& path : paths) {
        if (path.isEmpty() || !TKFileManager::itemExists(path))
            continue;
        const QFileInfo info(path);
        const bool isFolder = info.isDir();
        QString name = info.fileName();
        // Only the last suffix is replaced: "a.b.m4a" becomes "a.b.mp3". A name without a suffix
        // gains one, and folders keep their names.
        if (toMP3 && !isFolder)
            name = (info.suffix().isEmpty() ? name : info.completeBaseName()) + QStringLiteral(".mp3");
        const QString target = QDir(folder).filePath(name);
        // A target of the same kind is replaced only once its new content is complete (a
        // file by a rename, a folder item by item); one of the other kind goes first.
        if (TKFileManager::itemExists(target) && QFileInfo(target).isDir() != isFolder && !removeItem(target)) {
            // Only this item is passed over; the loop goes on with the rest.
            TKLog::log("WARNING::Unable to replace item during export:\n\t%@", target);
            continue;
        }
        if (isFolder)
            _exportFolder(path, toMP3, target);
        else
            _exportFile(path, toMP3, target);
    }
}

void M4AFileConverter::_exportFolder(const QString& source, bool toMP3, const QString& target)
{
    if (source.isEmpty() || target.isEmpty())
        return;
    // An existing folder is kept and merged into: items that the source does not have stay where
    // they are. The test below, not the result of mkpath, decides whether to go on.
    QDir().mkpath(target);
    if (!TKFileManager::isFolder(target))
        return;
    // Listed after the target was created, so a target inside the source can already show up among
    // the children. Its canonical path also needs the folder to exist, as Qt returns an empty one
    // otherwise.
    const TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(source, {QStringLiteral("m4a")}, 1);
    if (!info)
        return;
    // A folder exported into a folder of its own tree: the branch that holds the target is
    // left out, or each pass would export the copy made by the pass before into itself.
    const QString targetPath = QFileInfo(target).canonicalFilePath();
    QStringList children;
    for (const TKFileInfoPtr& child : info->childItems()) {
        // Canonical paths resolve links, so a target reached through a link is still recognised.
        // The slash added in the test keeps a target "/a/bc" from passing as part of "/a/b".
        const QString childPath = QFileInfo(child->path()).canonicalFilePath();
        if (child->isFolder() && !childPath.isEmpty()
            && (targetPath == childPath || targetPath.startsWith(childPath + QLatin1Char('/'))))
            continue;
        children.append(child->path());
    }
    _exportFiles(children, toMP3, target);
}

// The lock is held until the export has ended and been logged. A file that fails still closes its
// operation, so the progress of the whole export moves on.
void M4AFileConverter::_exportFile(const QString& source, bool toMP3, const QString& target)
{
    if (source.isEmpty() || target.isEmpty())
        return;
    TKFileLocker::instance().lockFile(source, [this, toMP3, target](const QString& locked) {
        bool ok = false;
        if (toMP3) {
            Mp3Exporter& exporter = Mp3Exporter::sharedExporter();
            // The exporter is shared, so this object makes itself the delegate before each use.
            exporter.setDelegate(this);
            ok = exporter.exportM4A(locked, target);
        } else {
            // An M4A export is a copy of the file as it is, with no new encoding.
            ok = isFile(locked) && copyOver(locked, target);
        }
        nextOperation();
        if (ok)
            TKLog::log("FILES::Exported file to %@: %@", toMP3 ? QStringLiteral("MP3") : QStringLiteral("M4A"),
                       lastComponent(locked));
        TKFileLocker::instance().unlockFile(locked);
    });
}
