/*
 * Feeds AAC packets to libavformat and keeps the output recoverable through a second descriptor on
 * the same file. A writer goes from open() through writePacket() and cutFragment() to finish() or
 * abandon(), and open() may then start it again. In a fragmented file, cutFragment() moves
 * m_committed forward after a good flush; the flushing thread reads it to see whether there is new
 * data, and closeFile() cuts a failed file back to it. The first error sets m_failed, which stops
 * further packets and cuts until the next open(). The static functions build on this by running a
 * finished recording through a reader and a plain writer.
 */
#include "M4AWriter.h"

#include "FFmpegInput.h"
#include "FFmpegPacketReader.h"
#include "TKFileOps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/tfilestream.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

// Guards both hooks, which the flushing thread and the caller's thread may read while a test
// replaces them.
std::mutex g_hookMutex;
M4AWriter::WriteFaultHook g_writeHook;
M4AWriter::DataSyncHook g_syncHook;

// The hook runs with g_hookMutex held, so it must not set a hook itself: the mutex is not
// recursive and would deadlock. Without a hook every write is let through.
bool callWriteHook(int64_t index)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return !g_writeHook || g_writeHook(index);
}

// The priming item's text as iTunes writes it: priming, end padding and the stream's
// length in frames, in hexadecimal; readers of a fragmented file take the priming from it.
TagLib::String primingItemText(int64_t priming)
{
    // The text takes 44 characters and its terminator. A priming of 2112 frames becomes " 00000000
    // 00000840 00000000 0000000000000000"; the end padding and length stay zero.
    char text[64];
    snprintf(text, sizeof text, " 00000000 %08X 00000000 0000000000000000", unsigned(priming));
    return TagLib::String(text);
}

} // namespace

void M4AWriter::setWriteFaultHookForTesting(WriteFaultHook hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_writeHook = std::move(hook);
}

void M4AWriter::setDataSyncHookForTesting(DataSyncHook hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_syncHook = std::move(hook);
}

TagLib::String M4AWriter::primingItemKey()
{
    return "----:com.apple.iTunes:iTunSMPB";
}

M4AWriter::M4AWriter() = default;

// Destroying a joinable std::thread ends the process, so the flushing thread has to be joined
// before the members go.
M4AWriter::~M4AWriter()
{
    abandon();
}

QString M4AWriter::recordingSiblingPath(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".recording"));
}

QString M4AWriter::finishingSiblingPath(const QString& path)
{
    const QFileInfo info(path);
    return info.dir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".finishing"));
}

// Takes a bare file name, not a path: ".a.m4a.finishing" matches, but with a folder in front the
// first character is no longer the dot.
bool M4AWriter::isRecorderTemporary(const QString& fileName)
{
    return fileName.startsWith(QLatin1Char('.'))
        && (fileName.endsWith(QStringLiteral(".recording")) || fileName.endsWith(QStringLiteral(".finishing")));
}

// Always returns false, so callers can report and leave in one statement. The failed state lasts
// until the next open().
bool M4AWriter::fail(QString* error, const QString& why)
{
    m_failed = true;
    if (error)
        *error = why;
    return false;
}

bool M4AWriter::open(const QString& path, const AudioCodecConfig& config, const Options& options, QString* error)
{
    // A writer still open is closed first, which also stops its thread before the counters below
    // are reset.
    abandon();
    FFmpegInput::quietLogging();
    m_failed = false;
    m_packets = 0;
    m_endPts = 0;
    // The lowest value lets the first packet keep a negative dts.
    m_lastDts = INT64_MIN;
    m_firstPts = 0;
    m_indexWritten = false;
    m_committed = 0;
    m_dataSyncs = 0;
    m_synced = 0;
    m_path = path;
    m_indexItems = options.items;
    // Refused before anything touches the path, so a file already there is kept.
    if (config.format.formatID != AudioFormatID::AAC || config.format.sampleRate <= 0
        || config.format.channelsPerFrame == 0)
        return fail(error, QStringLiteral("unsupported stream format"));
    m_sampleRate = int(config.format.sampleRate);
    m_fragmented = options.fragmented;

    int ret = avformat_alloc_output_context2(&m_ctx, nullptr, "ipod", nullptr);
    if (ret < 0 || !m_ctx)
        return fail(error, FFmpegInput::errorText(ret));
    m_stream = avformat_new_stream(m_ctx, nullptr);
    AVCodecParameters* par = m_stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = m_sampleRate;
    av_channel_layout_default(&par->ch_layout, int(config.format.channelsPerFrame));
    par->frame_size = config.format.framesPerPacket ? int(config.format.framesPerPacket) : 1024;
    par->bit_rate = config.bitRate;
    par->initial_padding = config.initialPadding;
    if (!config.cookie.isEmpty()) {
        // Allocated with FFmpeg's allocator because the stream's parameters own the bytes and free
        // them with the context. The zeroed padding is required by parsers that read past the end.
        par->extradata = static_cast<uint8_t*>(av_mallocz(size_t(config.cookie.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
        memcpy(par->extradata, config.cookie.constData(), size_t(config.cookie.size()));
        par->extradata_size = int(config.cookie.size());
    }
    m_stream->time_base = AVRational {1, m_sampleRate};
    for (const auto& [key, value] : options.metadata)
        av_dict_set(&m_ctx->metadata, key.constData(), value.constData(), 0);

    AVDictionary* io = nullptr;
    av_dict_set(&io, "protocol_whitelist", "file", 0);
    ret = avio_open2(&m_ctx->pb, FFmpegInput::fileUrl(path).constData(), AVIO_FLAG_WRITE, nullptr, &io);
    av_dict_free(&io);
    if (ret < 0) {
        const QString why = FFmpegInput::errorText(ret);
        avformat_free_context(m_ctx);
        m_ctx = nullptr;
        return fail(error, why);
    }
    // Opened without O_CREAT, as avio_open2 has just made the file. The descriptor follows the
    // file through a rename, and it is readable because TagLib has to parse the index through it.
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (m_fd < 0) {
        // The text is taken before abandon(), whose calls may change errno.
        const QString why = QString::fromLocal8Bit(strerror(errno));
        abandon();
        return fail(error, why);
    }
    AVDictionary* mux = nullptr;
    if (m_fragmented)
        av_dict_set(&mux, "movflags", "empty_moov+default_base_moof+frag_custom+delay_moov", 0);
    // The muxer may replace the stream's time base here, which is why writePacket() rescales from
    // frames and does not assume 1/sample rate.
    ret = avformat_write_header(m_ctx, &mux);
    av_dict_free(&mux);
    if (ret < 0) {
        const QString why = FFmpegInput::errorText(ret);
        abandon();
        return fail(error, why);
    }
    m_packet = av_packet_alloc();
    if (m_fragmented && options.dataSyncInterval.count() > 0)
        startDataSyncThread(options.dataSyncInterval);
    return true;
}

bool M4AWriter::writePacket(const AudioPacket& packet, QString* error)
{
    if (!m_ctx || m_failed)
        return fail(error, QStringLiteral("writer not open"));
    if (!callWriteHook(m_packets))
        return fail(error, QStringLiteral("No space left on device"));
    const AVRational frames {1, m_sampleRate};
    int ret = av_new_packet(m_packet, int(packet.data.size()));
    if (ret < 0)
        return fail(error, FFmpegInput::errorText(ret));
    memcpy(m_packet->data, packet.data.constData(), size_t(packet.data.size()));
    int64_t dts = packet.dts;
    // After a dts of 1024, a second 1024 becomes 1025; the pts is then raised to at least 1025 as
    // well, since a pts below its dts is refused by the muxer.
    if (dts <= m_lastDts) // keep dts strictly rising, whatever the source says
        dts = m_lastDts + 1;
    m_lastDts = dts;
    // Kept for the priming item: a first packet at -2112 later gives 2112 frames to hide.
    if (m_packets == 0)
        m_firstPts = std::min(packet.pts, dts);
    m_packet->pts = av_rescale_q(std::max(packet.pts, dts), frames, m_stream->time_base);
    m_packet->dts = av_rescale_q(dts, frames, m_stream->time_base);
    m_packet->duration = av_rescale_q(packet.duration, frames, m_stream->time_base);
    m_packet->stream_index = m_stream->index;
    m_packet->flags = packet.keyFrame ? AV_PKT_FLAG_KEY : 0;
    ret = av_write_frame(m_ctx, m_packet);
    // av_write_frame leaves the packet's reference with the caller, so it is released here on
    // success and failure alike.
    av_packet_unref(m_packet);
    if (ret < 0 || m_ctx->pb->error < 0)
        return fail(error, FFmpegInput::errorText(ret < 0 ? ret : m_ctx->pb->error));
    ++m_packets;
    // Starts from 0 and never falls: a packet at -2112 lasting 1024 ends at -1088 and leaves it at
    // 0, while one at 1024 moves it to 2048.
    m_endPts = std::max(m_endPts, std::max(packet.pts, dts) + packet.duration);
    return true;
}

bool M4AWriter::cutFragment(QString* error)
{
    if (!m_ctx || m_failed)
        return fail(error, QStringLiteral("writer not open"));
    if (m_fragmented) {
        int ret = av_write_frame(m_ctx, nullptr);
        // The first cut writes the delayed index (it needs the first timestamps for the
        // edit list), which then takes the items; the fragment itself goes out with a
        // second cut.
        if (ret >= 0 && !m_indexWritten) {
            // TagLib reads the file through another descriptor, so the index must leave the
            // muxer's buffer first.
            avio_flush(m_ctx->pb);
            if (m_ctx->pb->error < 0)
                return fail(error, FFmpegInput::errorText(m_ctx->pb->error));
            if (!writeIndexItems(error))
                return false;
            ret = av_write_frame(m_ctx, nullptr);
        }
        if (ret < 0)
            return fail(error, FFmpegInput::errorText(ret));
        m_indexWritten = true;
    }
    avio_flush(m_ctx->pb);
    if (m_ctx->pb->error < 0)
        return fail(error, FFmpegInput::errorText(m_ctx->pb->error));
    // Reached only when the whole fragment is flushed, so after a failed cut the value still marks
    // the end of the previous one.
    if (m_fragmented)
        m_committed = avio_tell(m_ctx->pb);
    return true;
}

bool M4AWriter::writeIndexItems(QString* error)
{
    const int64_t priming = m_firstPts < 0 ? -m_firstPts : 0;
    // With no priming and no items the index stays as the muxer wrote it, and its write position
    // is still right.
    if (priming == 0 && (!m_indexItems || m_indexItems->isEmpty()))
        return true;
    {
        // The file holds the header and the index alone: TagLib rewrites the index with
        // the items, through a descriptor of the open file (its name may have changed).
        const int fd = ::dup(m_fd);
        if (fd < 0)
            return fail(error, QString::fromLocal8Bit(strerror(errno)));
        // The stream closes the duplicate when the block ends, leaving m_fd open. That also
        // completes TagLib's writes before the size is read below.
        TagLib::FileStream stream(fd, false);
        TagLib::MP4::File file(&stream, false);
        if (!file.isValid() || !file.tag())
            return fail(error, QStringLiteral("index unreadable"));
        TagLib::MP4::Tag* tag = file.tag();
        if (m_indexItems)
            for (auto it = m_indexItems->begin(); it != m_indexItems->end(); ++it)
                tag->setItem(it->first, it->second);
        // Set after the caller's items, so a priming value carried over from a continued recording
        // is replaced by this file's own.
        if (priming > 0)
            tag->setItem(primingItemKey(), TagLib::StringList(primingItemText(priming)));
        if (!file.save())
            return fail(error, QStringLiteral("metadata items not written"));
    }
    // The muxer goes on after the longer index.
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return fail(error, QString::fromLocal8Bit(strerror(errno)));
    // If the items lengthen the file from 900 to 5100 bytes, the next fragment must start at 5100;
    // at the old position it would overwrite the index.
    if (avio_seek(m_ctx->pb, int64_t(st.st_size), SEEK_SET) < 0)
        return fail(error, QStringLiteral("seek failed"));
    return true;
}

// Runs on the flushing thread and also on the caller's, through sync() and closeFile(), hence the
// atomic counter. A failed flush is not counted and does not reach the hook. The hook must not set
// hooks, as g_hookMutex is held.
bool M4AWriter::dataSync()
{
    if (m_fd < 0 || ::fdatasync(m_fd) != 0)
        return false;
    ++m_dataSyncs;
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_syncHook)
        g_syncHook(m_path);
    return true;
}

void M4AWriter::startDataSyncThread(std::chrono::milliseconds interval)
{
    m_syncStop = false;
    m_syncThread = std::thread([this, interval] {
        std::unique_lock<std::mutex> lock(m_syncMutex);
        // The wait ends the loop as soon as a stop is asked for; a timeout lets one round run.
        while (!m_syncWake.wait_for(lock, interval, [this] { return m_syncStop; })) {
            // Read before the flush, so that data arriving meanwhile is not taken as flushed. If
            // 5000 is read and a cut reaches 8000 during the flush, m_synced becomes 5000 and the
            // next round flushes again.
            const int64_t committed = m_committed.load();
            if (committed == m_synced)
                continue;
            // Released during the slow disk flush, so that a stop can be requested meanwhile; the
            // join still waits for the flush to end.
            lock.unlock();
            dataSync();
            lock.lock();
            m_synced = committed;
        }
    });
}

void M4AWriter::stopDataSyncThread()
{
    if (!m_syncThread.joinable())
        return;
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the thread's
        // test of it and its wait.
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_syncStop = true;
    }
    m_syncWake.notify_all();
    m_syncThread.join();
}

void M4AWriter::closeFile()
{
    // The thread uses m_fd, so it must have ended before the descriptor is cut back or closed.
    stopDataSyncThread();
    if (m_fd < 0)
        return;
    // A fragmented file whose write failed ends with a torn fragment: cut it back to the
    // last complete one, which every reader reads to its end.
    if (m_fragmented && (!m_failed || ::ftruncate(m_fd, m_committed.load()) == 0))
        dataSync();
    ::close(m_fd);
    m_fd = -1;
}

bool M4AWriter::sync()
{
    if (!m_ctx || !m_ctx->pb)
        return false;
    // fdatasync covers only what the kernel already holds, so the muxer's buffer goes out first.
    avio_flush(m_ctx->pb);
    return m_ctx->pb->error >= 0 && dataSync();
}

bool M4AWriter::finish(QString* error)
{
    if (!m_ctx)
        return fail(error, QStringLiteral("writer not open"));
    bool ok = !m_failed;
    QString why;
    if (ok) {
        int ret = av_write_trailer(m_ctx);
        if (ret < 0 || m_ctx->pb->error < 0) {
            ok = false;
            why = FFmpegInput::errorText(ret < 0 ? ret : m_ctx->pb->error);
        }
    } else {
        why = QStringLiteral("an earlier write failed");
    }
    // Closed before closeFile(), because bytes still buffered would otherwise land behind the
    // cut-back. A close error is reported only if nothing failed earlier.
    if (avio_closep(&m_ctx->pb) < 0 && ok) {
        ok = false;
        why = QStringLiteral("close failed");
    }
    // closeFile() decides by this flag whether to cut back, so it must be set first. After a
    // failed trailer the file returns to the last cutFragment().
    if (!ok)
        m_failed = true;
    closeFile();
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
    m_stream = nullptr;
    if (m_packet)
        av_packet_free(&m_packet);
    if (!ok)
        return fail(error, why);
    return true;
}

// Does nothing to a writer already closed, so it may follow finish() or a failed open(). Packets
// of a fragmented file not yet cut are lost with the context.
void M4AWriter::abandon()
{
    if (m_packet)
        av_packet_free(&m_packet);
    if (!m_ctx)
        return;
    if (m_ctx->pb) {
        avio_flush(m_ctx->pb);
        avio_closep(&m_ctx->pb);
    }
    closeFile();
    avformat_free_context(m_ctx);
    m_ctx = nullptr;
    m_stream = nullptr;
}

// A failure partway leaves an incomplete target on disk; removing it is up to the caller, as
// finaliseFragmented() does.
bool M4AWriter::remux(const QString& source, const QString& target, QString* error)
{
    FFmpegPacketReader reader;
    if (!reader.open(source, error))
        return false;
    if (reader.dataFormat().formatID != AudioFormatID::AAC) {
        if (error)
            *error = QStringLiteral("not an AAC stream");
        return false;
    }
    M4AWriter writer;
    Options options;
    for (const auto& entry : reader.metadata()) {
        // The container's own descriptions are made again by the muxer.
        if (entry.first == "major_brand" || entry.first == "minor_version" || entry.first == "compatible_brands"
            || entry.first == "encoder")
            continue;
        options.metadata.append(entry);
    }
    if (!writer.open(target, reader.codecConfig(), options, error))
        return false;
    AudioPacket packet;
    for (;;) {
        const auto status = reader.readPacket(packet, error);
        if (status == FFmpegPacketReader::Status::End)
            break;
        if (status == FFmpegPacketReader::Status::Error) {
            writer.abandon();
            return false;
        }
        if (!writer.writePacket(packet, error)) {
            writer.abandon();
            return false;
        }
    }
    return writer.finish(error);
}

bool M4AWriter::finaliseFragmented(const QString& path, const std::optional<TagLib::MP4::ItemMap>& items,
                                   QString* error)
{
    const QString temp = finishingSiblingPath(path);
    // A file left by an interrupted finalising is cleared first.
    QFile::remove(temp);
    auto failWith = [&](const QString& why) {
        QFile::remove(temp);
        if (error)
            *error = why;
        return false;
    };
    QString why;
    if (!remux(path, temp, &why))
        return failWith(why);
    {
        TagLib::MP4::File file(QFile::encodeName(temp).constData());
        if (!file.isValid() || !file.tag())
            return failWith(QStringLiteral("finalised file unreadable"));
        TagLib::MP4::Tag* tag = file.tag();
        // A copy, because removeItem() changes the tag's own map during the loop.
        const TagLib::MP4::ItemMap current = tag->itemMap();
        bool changed = false;
        for (auto it = current.begin(); it != current.end(); ++it) {
            // The plain file's edit list alone tells the priming.
            if (it->first == primingItemKey() || (items && !items->contains(it->first))) {
                tag->removeItem(it->first);
                changed = true;
            }
        }
        // Given items replace the whole set: with A and B in the file and B and C given, A is
        // removed, B overwritten and C added. An empty map removes everything, while nullopt drops
        // just the priming item.
        if (items) {
            for (auto it = items->begin(); it != items->end(); ++it)
                if (it->first != primingItemKey())
                    tag->setItem(it->first, it->second);
            changed = true;
        }
        if (changed && !file.save())
            return failWith(QStringLiteral("metadata items not written"));
    }
    {
        // Check that the result opens and holds the audio before it replaces the recording.
        FFmpegPacketReader check;
        if (!check.open(temp, &why))
            return failWith(QStringLiteral("finalised file unreadable: ") + why);
    }
    const QFileInfo original(path);
    // The new file takes the recording's place under its name, so it needs the recording's
    // permissions beforehand.
    QFile::setPermissions(temp, original.permissions());
    // The errno text is built before failWith() removes the temporary file, which could change
    // errno.
    if (!TKFileOps::replaceDurably(temp, path))
        return failWith(QString::fromLocal8Bit(strerror(errno)));
    return true;
}
