#include "TKAudioEditor.h"

#include "ExtAudioFile.h"
#include "FFmpegPacketReader.h"
#include "NSObjectPlus.h"
#include "M4ABoxes.h"
#include "M4AJournal.h"
#include "M4AMetadata.h"
#include "M4APartWriter.h"
#include "M4AWriter.h"
#include "TKFileManager.h"
#include "TKFileOps.h"
#include "TKFileProcessingThread.h"
#include "TKFormat.h"
#include "TKLog.h"
#include "TKPartTagsEditor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The scratch copy opened for reading, read in file order across the parts of a split.
class TKAudioEditorSource {
public:
    bool open(const QString& path)
    {
        m_path = path;
        m_next = 0;
        m_havePending = false;
        // A plain AAC file whose index we can read is split by copying sample bytes, from
        // its index alone; any other goes packet by packet through FFmpeg.
        m_useTable = m_table.read(path) && m_table.isAAC() && m_table.sampleDuration() > 0;
        if (m_useTable) {
            m_format = AudioStreamDescription();
            m_format.formatID = AudioFormatID::AAC;
            m_format.sampleRate = m_table.timescale();
            m_format.framesPerPacket = m_table.sampleDuration();
            return true;
        }
        if (!m_reader.open(path))
            return false;
        m_format = m_reader.dataFormat();
        m_config = m_reader.codecConfig();
        return true;
    }
    // The sample table of a plain file, or null.
    const M4ASampleTable* table() const { return m_useTable ? &m_table : nullptr; }
    void close() { m_reader.close(); }
    const AudioStreamDescription& format() const { return m_format; }
    const AudioCodecConfig& config() const { return m_config; }

    // Positions the source so that the next packet read is packet `index` (counted from 0
    // in file order); false when the file ends before it or cannot be read.
    bool skipTo(int64_t index)
    {
        if (index < m_next) { // only after rounding at a boundary: start again
            if (!open(m_path))
                return false;
        }
        while (m_next < index) {
            AudioPacket packet;
            if (!read(packet))
                return false;
        }
        return true;
    }

    // The next packet; false at the end or on a read error.
    bool read(AudioPacket& packet)
    {
        if (m_havePending) {
            packet = m_pending;
            m_havePending = false;
        } else if (m_reader.readPacket(packet) != FFmpegPacketReader::Status::Packet) {
            return false;
        }
        if (m_next == 0)
            m_firstPts = packet.pts;
        ++m_next;
        return true;
    }

    // Whether a packet follows; it stays the next one read.
    bool peek()
    {
        if (m_havePending)
            return true;
        if (m_reader.readPacket(m_pending) != FFmpegPacketReader::Status::Packet)
            return false;
        m_havePending = true;
        return true;
    }

    int64_t firstPts() const { return m_firstPts; }

private:
    FFmpegPacketReader m_reader;
    QString m_path;
    AudioStreamDescription m_format;
    AudioCodecConfig m_config;
    int64_t m_next = 0;
    int64_t m_firstPts = 0;
    M4ASampleTable m_table;
    bool m_useTable = false;
    AudioPacket m_pending; // read ahead by peek()
    bool m_havePending = false;
};

namespace {

// trunc(value) as a signed 64-bit count, safe for huge and non-finite values.
int64_t truncToInt64(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(value));
}

// The scratch copy as a second name of the recording's file, where the temporary folder is
// on the same file system: the writers of recordings replace the file by a rename (the
// repair, the sync's downloads, and the metadata save whenever the file has a second name)
// and the metadata save writes into a file only while it has one name, under a journal that
// it makes before it looks at the names. So once the link is made and no such journal is
// there, the file under this name keeps the recording's state on disk for the whole split,
// as a copy would, without copying its bytes. The split only reads it, and removing it
// removes the name. False (nothing made) where that is not possible; the caller copies
// instead.
bool snapshotByLink(const QString& recording, const QString& scratch)
{
    const QByteArray from = QFile::encodeName(recording);
    struct stat st;
    if (::stat(from.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const QByteArray to = QFile::encodeName(scratch);
    if (::linkat(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), AT_SYMLINK_FOLLOW) != 0)
        return false;
    const QByteArray real = QFile::encodeName(QFileInfo(recording).canonicalFilePath());
    if (real.isEmpty() || M4AJournal::hasJournal(real)) {
        ::unlink(to.constData()); // a save is writing into the file (or was, before a crash)
        return false;
    }
    return true;
}

} // namespace

TKAudioEditor& TKAudioEditor::instance()
{
    static TKAudioEditor* editor = new TKAudioEditor;
    return *editor;
}

TKAudioEditor::TKAudioEditor() = default;
TKAudioEditor::~TKAudioEditor() = default;

void TKAudioEditor::postToDelegate(std::function<void(TKAudioEditorDelegate*)> notice)
{
    NSObjectPlus::postToMainThread([this, notice = std::move(notice)] {
        if (TKAudioEditorDelegate* d = m_delegate)
            notice(d);
    });
}

void TKAudioEditor::split(const QString& path, const QList<double>& cutLines)
{
    if (path.isEmpty() || cutLines.isEmpty())
        return;
    QVariantList lines;
    for (double line : cutLines)
        lines.append(line);
    QVariantMap request;
    request.insert(QStringLiteral("path"), path);
    request.insert(QStringLiteral("cut_lines"), lines);
    request.insert(QStringLiteral("operation"), int(Split));
    TKFileProcessingThread::instance().post([this, request] { editingOperationInThread(request); });
}

void TKAudioEditor::editingOperationInThread(const QVariantMap& request)
{
    if (request.isEmpty() || !request.contains(QStringLiteral("operation")))
        return;
    const int operation = request.value(QStringLiteral("operation")).toInt();
    postToDelegate([operation](TKAudioEditorDelegate* d) { d->audioEditorBeginOperation(operation); });
    const QString result = editingOperation(request);
    if (!result.isEmpty()) {
        QVariantMap answer;
        answer.insert(QStringLiteral("operation"), operation);
        answer.insert(QStringLiteral("path"), result);
        postToDelegate([answer](TKAudioEditorDelegate* d) { d->audioEditorEndOperation(answer); });
    } else {
        postToDelegate([operation](TKAudioEditorDelegate* d) { d->audioEditorFailOperation(operation); });
    }
}

QString TKAudioEditor::editingOperation(const QVariantMap& request)
{
    if (!request.contains(QStringLiteral("path")) || !request.contains(QStringLiteral("operation")))
        return QString();
    const int operation = request.value(QStringLiteral("operation")).toInt();
    if (operation != Split || !request.contains(QStringLiteral("cut_lines")))
        return QString();
    const QString path = request.value(QStringLiteral("path")).toString();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return QString();

    // Cut lines as single-precision seconds, in ascending order (a line that is not a
    // number marks no place and is left out).
    QList<float> cutLines;
    for (const QVariant& value : request.value(QStringLiteral("cut_lines")).toList()) {
        bool ok = false;
        const float line = float(value.toDouble(&ok));
        if (ok && !std::isnan(line))
            cutLines.append(line);
    }
    if (cutLines.isEmpty())
        return QString();
    std::sort(cutLines.begin(), cutLines.end());

    const QString tempPath = TKFileManager::tempPathForItem(path, QStringLiteral("m4a"));
    const QString scratch = tempPath.isEmpty() ? QString() : TKFileManager::availablePathFromPath(tempPath);
    if (scratch.isEmpty() || !(snapshotByLink(path, scratch) || copyFileContents(path, scratch)))
        return QString();
    // Every index table is checked, and the sample count bounded, before FFmpeg or the part
    // writer reads the file: a crafted or sparse file cannot make either allocate without
    // bound.
    QString error;
    if (!M4ABoxes::checkFile(scratch, &error, M4ASampleTable::kMaxSamples)) {
        TKLog::log("EDITOR::!!!Refusing to split %@: %@", path, error);
        QFile::remove(scratch);
        return QString();
    }
    QString result;
    {
        TKAudioEditorSource source;
        if (source.open(scratch) && source.format().formatID == AudioFormatID::AAC
            && source.format().framesPerPacket > 0 && source.format().sampleRate > 0)
            result = _split(source, scratch, cutLines, path);
        source.close();
    }
    QFile::remove(scratch);
    return result;
}

QString TKAudioEditor::_split(TKAudioEditorSource& source, const QString& sourcePath, const QList<float>& cutLines,
                              const QString& recordingPath)
{
    if (cutLines.isEmpty() || recordingPath.isEmpty())
        return QString();
    const int n = int(cutLines.size());
    const QStringList paths = buildSplitPathsFor(recordingPath, n + 1);
    if (paths.size() != n + 1)
        return QString();
    // The new folder's name is made durable with its parent, as each part's is with the
    // folder when the part is put in place.
    TKFileOps::fsyncParentFolder(recordingPath);
    QList<FRange> ranges;
    double previous = 0.0;
    for (int i = 0; i <= n; ++i) {
        const double length = i < n ? double(cutLines[i]) - previous : -1.0;
        ranges.append(FloatRangeMake(float(previous), float(length)));
        if (i < n)
            previous = cutLines[i];
    }
    const QString folder = QFileInfo(paths.first()).absolutePath();
    if (!writeParts(source, sourcePath, ranges, paths)) {
        QDir().rmdir(folder); // made for the parts; empty, as none was put in place
        return QString();
    }
    return folder;
}

bool TKAudioEditor::writeParts(TKAudioEditorSource& source, const QString& sourcePath, const QList<FRange>& ranges,
                               const QStringList& paths)
{
    // Every part is written into a hidden file beside its name and gets its items there;
    // all are handed to the disk, then flushed, and only then put in place (never over
    // anything), with one flush of the folder: no part is ever visible before every part's
    // data is on disk.
    struct Part {
        std::unique_ptr<M4AMetadata::NewFile> file;
        double duration = -1;
    };
    std::vector<Part> parts(size_t(ranges.size()));
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        Part& part = parts[size_t(i)];
        part.file = std::make_unique<M4AMetadata::NewFile>(paths[i]);
        if (!part.file->isOpen() || !writePartAudio(source, ranges[i], *part.file, &part.duration))
            return false;
    }

    const bool tagsWanted = !sourcePath.isEmpty() && QFileInfo(sourcePath).isFile() && m_tagsEditor;
    TKPartTagsEditor* partTags = tagsWanted ? dynamic_cast<TKPartTagsEditor*>(m_tagsEditor.get()) : nullptr;
    if (partTags) {
        QList<TKPartSpec> specs;
        for (qsizetype i = 0; i < ranges.size(); ++i)
            specs.append({parts[size_t(i)].file->temporaryPath(), paths[i], ranges[i], parts[size_t(i)].duration});
        const QList<std::optional<TKPartTags>> tags = partTags->tagsForParts(sourcePath, specs);
        for (qsizetype i = 0; i < ranges.size() && i < tags.size(); ++i) {
            if (!tags[i])
                continue;
            Part& part = parts[size_t(i)];
            if (part.file->writeItems(M4AMetadata::recordingItemMap(tags[i]->longDescription, tags[i]->comments)))
                continue;
            // The failed write may have damaged the file: the part is written again without
            // items (the next scan gives it fresh metadata).
            part.file = std::make_unique<M4AMetadata::NewFile>(paths[i]);
            if (!part.file->isOpen() || !writePartAudio(source, ranges[i], *part.file, &part.duration))
                return false;
        }
    }

    for (Part& part : parts)
        part.file->startWriteBack();
    for (Part& part : parts) {
        if (!part.file->sync())
            return false;
    }
    bool published = false;
    for (Part& part : parts)
        published = part.file->publish(false) || published;
    if (!published)
        return false;
    if (!TKFileOps::fsyncParentFolder(paths.first()))
        TKLog::log("EDITOR::!!!Unable to flush the folder of %@", paths.first());
    if (tagsWanted && !partTags) { // a tags editor that writes each part itself, once in place
        for (qsizetype i = 0; i < ranges.size(); ++i) {
            if (parts[size_t(i)].file->isPublished())
                m_tagsEditor->trimTags(sourcePath, paths[i], ranges[i]);
        }
    }
    return true;
}

QStringList TKAudioEditor::buildSplitPathsFor(const QString& path, int count)
{
    const QFileInfo info(path);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix();
    if (path.isEmpty() || base.isEmpty() || ext.isEmpty() || count < 0)
        return {};
    const QDir parent = info.dir();
    QString folder = parent.filePath(base);
    for (int i = 1; TKFileManager::itemExists(folder); ++i)
        folder = parent.filePath(TKFormat("%@ %d", base, i));
    if (!QDir().mkpath(folder))
        return {};
    QStringList paths;
    for (int j = 1; j <= count; ++j)
        paths.append(QDir(folder).filePath(TKFormat("%@ %d", base, j) + QLatin1Char('.') + ext));
    return paths;
}

bool TKAudioEditor::writePartAudio(TKAudioEditorSource& source, FRange range, M4AMetadata::NewFile& file,
                                   double* duration)
{
    *duration = -1;
    const AudioStreamDescription& format = source.format();
    const double packetsPerSecond = format.sampleRate / double(format.framesPerPacket);
    const int64_t count = range.length < 0 ? -1 : truncToInt64(double(range.length) * packetsPerSecond);
    if (const M4ASampleTable* table = source.table()) {
        const int64_t total = table->sampleCount();
        const int64_t start = std::clamp<int64_t>(truncToInt64(double(range.location) * packetsPerSecond), 0, total);
        const int64_t n = count < 0 ? total - start : std::min(count, total - start);
        *duration = table->duration(start, n);
        return table->writePart(start, n, file.fd());
    }
    const bool hasPackets =
        count != 0 && source.skipTo(truncToInt64(double(range.location) * packetsPerSecond)) && source.peek();
    // A part without packets still gets its audio track: the muxer writes the track of an
    // empty file only in its fragmented form (an index without fragments).
    M4AWriter::Options options;
    options.fragmented = !hasPackets;
    M4AWriter writer;
    if (!writer.open(file.temporaryPath(), source.config(), options))
        return false;
    if (hasPackets) {
        int64_t written = 0;
        int64_t base = 0;
        AudioPacket packet;
        while ((count < 0 || written < count) && source.read(packet)) {
            if (written == 0) // the part's timeline starts where the recording's does
                base = packet.pts - source.firstPts();
            packet.pts -= base;
            packet.dts -= base;
            if (!writer.writePacket(packet))
                break;
            ++written;
        }
    }
    return writer.finish();
}
