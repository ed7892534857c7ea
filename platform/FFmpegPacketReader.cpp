/*
 * Walks the packets of one audio stream and describes that stream in the program's own format
 * types. open() picks the stream, asks the demuxer to discard the others and fills m_format;
 * readPacket() and seekToFrame() then use its sample rate to convert between the container's time
 * base and frames. Other facts are read from the open context on demand, with neutral answers when
 * nothing is open. Each packet handed out owns a copy of its bytes, so it survives the next read.
 */
#include "FFmpegPacketReader.h"

#include "FFmpegInput.h"

#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// Guards the hook shared by all readers. It stays locked while the hook runs, so a hook must not
// read packets or replace itself, or it would deadlock.
std::mutex g_hookMutex;
FFmpegPacketReader::ReadFaultHook g_readHook;

// Answers 0 for a codec with no counterpart here; open() still succeeds with that format ID.
uint32_t formatIDForCodec(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_AAC:
        return AudioFormatID::AAC;
    case AV_CODEC_ID_MP3:
        return AudioFormatID::MPEGLayer3;
    case AV_CODEC_ID_ALAC:
        return AudioFormatID::ALAC;
    case AV_CODEC_ID_ADPCM_IMA_QT:
        return AudioFormatID::IMA4;
    case AV_CODEC_ID_FLAC:
        return AudioFormatID::FLAC;
    case AV_CODEC_ID_OPUS:
        return AudioFormatID::Opus;
    case AV_CODEC_ID_VORBIS:
        return AudioFormatID::Vorbis;
    default:
        break;
    }
    // PCM has a separate codec ID for each sample layout, so the shared name prefix is tested
    // instead of listing them.
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    if (d && d->name && QByteArray(d->name).startsWith("pcm_"))
        return AudioFormatID::LinearPCM;
    return 0;
}

} // namespace

void FFmpegPacketReader::setReadFaultHookForTesting(ReadFaultHook hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_readHook = std::move(hook);
}

FFmpegPacketReader::FFmpegPacketReader() = default;

FFmpegPacketReader::~FFmpegPacketReader()
{
    close();
}

// Serves failed opens too, so it accepts a half-built state. m_path is kept, so path() still names
// the last file tried.
void FFmpegPacketReader::close()
{
    if (m_packet)
        av_packet_free(&m_packet);
    if (m_ctx)
        avformat_close_input(&m_ctx);
    m_streamIndex = -1;
    m_format = {};
    m_packetsRead = 0;
}

bool FFmpegPacketReader::open(const QString& path, QString* error)
{
    close();
    m_path = path;
    int ret = FFmpegInput::openAudioFile(&m_ctx, path, error);
    if (ret < 0)
        return false;
    m_streamIndex = av_find_best_stream(m_ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (m_streamIndex < 0) {
        if (error)
            *error = QStringLiteral("no audio stream");
        close();
        return false;
    }
    // Discarding spares the demuxer work, but readPacket() still checks the stream index of what
    // arrives.
    for (unsigned i = 0; i < m_ctx->nb_streams; ++i)
        m_ctx->streams[i]->discard = int(i) == m_streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    m_packet = av_packet_alloc();
    const AVCodecParameters* par = m_ctx->streams[m_streamIndex]->codecpar;
    AudioStreamDescription f;
    f.sampleRate = par->sample_rate;
    f.formatID = formatIDForCodec(par->codec_id);
    f.channelsPerFrame = uint32_t(std::max(0, par->ch_layout.nb_channels));
    f.framesPerPacket = uint32_t(std::max(0, par->frame_size));
    // An AAC-LC packet holds 1024 frames, used when the container does not tell the size.
    if (f.formatID == AudioFormatID::AAC && f.framesPerPacket == 0)
        f.framesPerPacket = 1024;
    if (f.formatID == AudioFormatID::LinearPCM) {
        const int bits = av_get_bits_per_sample(par->codec_id);
        f.bitsPerChannel = uint32_t(bits);
        f.framesPerPacket = 1;
        // For 16-bit stereo this is 2 * (16 / 8) = 4 bytes per frame. A PCM packet is described as
        // one frame, so its size is the same.
        f.bytesPerFrame = f.channelsPerFrame * uint32_t(bits / 8);
        f.bytesPerPacket = f.bytesPerFrame;
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        const QByteArray name = d ? QByteArray(d->name) : QByteArray();
        uint32_t flags = AudioFormatFlag::IsPacked;
        // The flags are read off FFmpeg's codec name: pcm_s16le gives signed integer, pcm_f32be
        // gives float and big-endian, and pcm_u8 gives neither, leaving only the packed flag.
        if (name.startsWith("pcm_f"))
            flags |= AudioFormatFlag::IsFloat;
        else if (name.startsWith("pcm_s"))
            flags |= AudioFormatFlag::IsSignedInteger;
        if (name.endsWith("be"))
            flags |= AudioFormatFlag::IsBigEndian;
        f.formatFlags = flags;
    }
    m_format = f;
    return true;
}

// Null unless a stream is open; the accessors below rely on that for their empty answers.
AVStream* FFmpegPacketReader::stream() const
{
    return m_ctx && m_streamIndex >= 0 ? m_ctx->streams[m_streamIndex] : nullptr;
}

QByteArray FFmpegPacketReader::magicCookie() const
{
    const AVStream* s = stream();
    if (!s || !s->codecpar->extradata || s->codecpar->extradata_size <= 0)
        return {};
    return QByteArray(reinterpret_cast<const char*>(s->codecpar->extradata), s->codecpar->extradata_size);
}

AudioCodecConfig FFmpegPacketReader::codecConfig() const
{
    AudioCodecConfig c;
    c.format = m_format;
    c.cookie = magicCookie();
    if (const AVStream* s = stream()) {
        c.bitRate = s->codecpar->bit_rate;
        c.initialPadding = s->codecpar->initial_padding;
    }
    return c;
}

int FFmpegPacketReader::codecId() const
{
    const AVStream* s = stream();
    return s ? int(s->codecpar->codec_id) : int(AV_CODEC_ID_NONE);
}

QString FFmpegPacketReader::containerName() const
{
    return m_ctx && m_ctx->iformat ? QString::fromUtf8(m_ctx->iformat->name) : QString();
}

double FFmpegPacketReader::duration() const
{
    const AVStream* s = stream();
    if (!s)
        return 0;
    // The stream's own duration goes first, in its own time base: 441000 units of 1/44100 are 10
    // s. The container's value is the fallback and counts microseconds.
    double seconds = 0;
    if (s->duration != AV_NOPTS_VALUE && s->duration > 0)
        seconds = double(s->duration) * av_q2d(s->time_base);
    else if (m_ctx->duration != AV_NOPTS_VALUE && m_ctx->duration > 0)
        seconds = double(m_ctx->duration) / AV_TIME_BASE;
    if (!std::isfinite(seconds) || seconds < 0)
        return 0;
    return seconds;
}

int64_t FFmpegPacketReader::packetCount() const
{
    const AVStream* s = stream();
    return s && s->nb_frames > 0 ? s->nb_frames : -1;
}

QList<QPair<QByteArray, QByteArray>> FFmpegPacketReader::metadata() const
{
    QList<QPair<QByteArray, QByteArray>> list;
    if (!m_ctx)
        return list;
    // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back continues after it.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(m_ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        list.append({QByteArray(e->key), QByteArray(e->value)});
    return list;
}

FFmpegPacketReader::Status FFmpegPacketReader::readPacket(AudioPacket& packet, QString* error)
{
    if (!m_ctx) {
        if (error)
            *error = QStringLiteral("not open");
        return Status::Error;
    }
    {
        // A refusal comes before the file is touched and does not advance m_packetsRead, so a
        // retry asks about the same index. The index counts packets delivered since open();
        // seeking does not reset it.
        std::lock_guard<std::mutex> lock(g_hookMutex);
        if (g_readHook && !g_readHook(m_path, m_packetsRead)) {
            if (error)
                *error = QStringLiteral("Input/output error");
            return Status::Error;
        }
    }
    const AVStream* s = m_ctx->streams[m_streamIndex];
    // The fallback of 1 keeps the denominator from being zero when the sample rate is unknown.
    const AVRational frames {1, m_format.sampleRate > 0 ? int(m_format.sampleRate) : 1};
    for (;;) {
        int ret = av_read_frame(m_ctx, m_packet);
        if (ret == AVERROR_EOF)
            return Status::End;
        if (ret < 0) {
            // Some demuxers report a truncated file as an error; at the file's end that is treated
            // as a normal end.
            if (avio_feof(m_ctx->pb))
                return Status::End;
            if (error)
                *error = FFmpegInput::errorText(ret);
            return Status::Error;
        }
        if (m_packet->stream_index != m_streamIndex) {
            av_packet_unref(m_packet);
            continue;
        }
        if ((m_packet->flags & AV_PKT_FLAG_CORRUPT) && avio_feof(m_ctx->pb)) {
            // Cut short by the end of the file: what a writer that died mid-packet leaves.
            av_packet_unref(m_packet);
            return Status::End;
        }
        packet.data = QByteArray(reinterpret_cast<const char*>(m_packet->data), m_packet->size);
        // A timestamp of 480 in a 1/1000 time base becomes 23040 frames at 48000 Hz. A missing pts
        // or dts takes the other's value; if both are missing, both stay AV_NOPTS_VALUE, which
        // callers must expect.
        packet.pts = m_packet->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(m_packet->pts, s->time_base, frames);
        packet.dts = m_packet->dts == AV_NOPTS_VALUE ? packet.pts : av_rescale_q(m_packet->dts, s->time_base, frames);
        if (packet.pts == AV_NOPTS_VALUE)
            packet.pts = packet.dts;
        packet.duration = av_rescale_q(m_packet->duration, s->time_base, frames);
        // Without a duration from the container, the nominal packet length stands in if it is
        // known.
        if (packet.duration <= 0 && m_format.framesPerPacket > 0)
            packet.duration = m_format.framesPerPacket;
        packet.keyFrame = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
        av_packet_unref(m_packet);
        ++m_packetsRead;
        return Status::Packet;
    }
}

// The backward flag picks a position at or before the frame, so a caller that needs the exact
// frame has to skip forward from there.
bool FFmpegPacketReader::seekToFrame(int64_t frame)
{
    if (!m_ctx)
        return false;
    const AVStream* s = m_ctx->streams[m_streamIndex];
    const AVRational frames {1, m_format.sampleRate > 0 ? int(m_format.sampleRate) : 1};
    const int64_t ts = av_rescale_q(frame, frames, s->time_base);
    return av_seek_frame(m_ctx, m_streamIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}
