/*
 * Reads audio files as interleaved PCM and writes PCM, IMA4 or AAC files, going through float
 * samples wherever the formats differ. A reader is opened, given a client format and read until it
 * delivers no frames. A writer is created, given a client format, written to and finished: its
 * data gathers in a hidden file beside the target, which takes the target's name only in finish(),
 * and dropping the writer earlier deletes that file. exportToWav joins the two. The handle only
 * tells a file's container type and format.
 */
#include "ExtAudioFile.h"

#include "FFmpegAACEncoder.h"
#include "FFmpegAudioDecoder.h"
#include "FFmpegPacketReader.h"
#include "M4AWriter.h"
#include "TKFileManager.h"
#include "TKFileOps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isLinearPCM(const AudioStreamDescription& f)
{
    return f.formatID == AudioFormatID::LinearPCM;
}

// A client format we convert to and from: interleaved packed PCM.
bool isSupportedPCM(const AudioStreamDescription& f)
{
    if (!isLinearPCM(f) || (f.formatFlags & AudioFormatFlag::IsNonInterleaved) || f.channelsPerFrame == 0)
        return false;
    // These are the widths that floatToPCM and pcmToFloat can handle: floats pass through an
    // 8-byte buffer, integers through a 32-bit word. A 20-bit integer format or a 16-bit float
    // format is turned down here.
    if (f.formatFlags & AudioFormatFlag::IsFloat)
        return f.bitsPerChannel == 32 || f.bitsPerChannel == 64;
    return f.bitsPerChannel == 8 || f.bitsPerChannel == 16 || f.bitsPerChannel == 24 || f.bitsPerChannel == 32;
}

uint32_t bytesPerSample(const AudioStreamDescription& f)
{
    return f.bitsPerChannel / 8;
}

// Interleaved float samples -> PCM of format f.
void floatToPCM(const float* in, size_t samples, const AudioStreamDescription& f, uint8_t* out)
{
    const bool big = f.formatFlags & AudioFormatFlag::IsBigEndian;
    const uint32_t bytes = bytesPerSample(f);
    if (f.formatFlags & AudioFormatFlag::IsFloat) {
        for (size_t i = 0; i < samples; ++i, out += bytes) {
            // raw holds the sample in host order, which the copy below takes to be little-endian:
            // it goes out as it is, or back to front for big-endian.
            uint8_t raw[8];
            if (bytes == 4)
                memcpy(raw, &in[i], 4);
            else {
                const double v = in[i];
                memcpy(raw, &v, 8);
            }
            for (uint32_t b = 0; b < bytes; ++b)
                out[b] = big ? raw[bytes - 1 - b] : raw[b];
        }
        return;
    }
    const double scale = double(int64_t(1) << (f.bitsPerChannel - 1));
    const double maxValue = scale - 1;
    for (size_t i = 0; i < samples; ++i, out += bytes) {
        double v = std::nearbyint(double(in[i]) * scale);
        // In 16 bits 1.0 scales to 32768, one more than fits, and is held at 32767; -1.0 gives
        // exactly -32768. The clamp must come before the integer casts, which are undefined for
        // values out of range.
        v = std::clamp(v, -scale, maxValue);
        if (bytes == 1) { // 8-bit linear PCM is signed here, as the flags say
            out[0] = uint8_t(int8_t(v));
            continue;
        }
        // The cast keeps the two's complement pattern, so the low bytes are right for every width:
        // -2 in 24 bits is 0xFFFFFFFE here and goes out as FE FF FF, or as FF FF FE in big-endian
        // order.
        const uint32_t u = uint32_t(int32_t(v));
        for (uint32_t b = 0; b < bytes; ++b) {
            const uint8_t byte = uint8_t(u >> (8 * b));
            out[big ? bytes - 1 - b : b] = byte;
        }
    }
}

// PCM of format f -> interleaved float samples.
void pcmToFloat(const uint8_t* in, size_t samples, const AudioStreamDescription& f, float* out)
{
    const bool big = f.formatFlags & AudioFormatFlag::IsBigEndian;
    const uint32_t bytes = bytesPerSample(f);
    if (f.formatFlags & AudioFormatFlag::IsFloat) {
        for (size_t i = 0; i < samples; ++i, in += bytes) {
            uint8_t raw[8];
            for (uint32_t b = 0; b < bytes; ++b)
                raw[b] = big ? in[bytes - 1 - b] : in[b];
            if (bytes == 4)
                memcpy(&out[i], raw, 4);
            else {
                double v;
                memcpy(&v, raw, 8);
                out[i] = float(v);
            }
        }
        return;
    }
    // The inverse of the scale in floatToPCM: a 16-bit 16384 becomes 0.5 and -32768 becomes -1.0,
    // while 32767 stays just below 1.0.
    const float scale = 1.0f / float(int64_t(1) << (f.bitsPerChannel - 1));
    for (size_t i = 0; i < samples; ++i, in += bytes) {
        if (bytes == 1) {
            out[i] = float(int8_t(in[0])) * scale;
            continue;
        }
        // b counts from the most significant byte, so bytes are picked from the front for
        // big-endian input and from the back for little-endian.
        uint32_t u = 0;
        for (uint32_t b = 0; b < bytes; ++b)
            u |= uint32_t(big ? in[b] : in[bytes - 1 - b]) << (8 * (bytes - 1 - b));
        // Sign-extend from the sample's width.
        const int shift = 32 - int(8 * bytes);
        // A 24-bit -2 arrives as 0x00FFFFFE. Shifted up by 8 it is 0xFFFFFE00, and the signed
        // shift back gives -2; without this step it would be read as 16777214.
        const int32_t s = int32_t(u << shift) >> shift;
        out[i] = float(s) * scale;
    }
}

// CAF headers are big-endian, WAV headers little-endian. char() keeps only the low byte, so 0x0102
// is appended as 01 02 here and as 02 01 by putLE16.
void putBE16(QByteArray& b, uint16_t v) { b.append(char(v >> 8)); b.append(char(v)); }
void putBE32(QByteArray& b, uint32_t v) { putBE16(b, uint16_t(v >> 16)); putBE16(b, uint16_t(v)); }
void putBE64(QByteArray& b, uint64_t v) { putBE32(b, uint32_t(v >> 32)); putBE32(b, uint32_t(v)); }
void putLE16(QByteArray& b, uint16_t v) { b.append(char(v)); b.append(char(v >> 8)); }
void putLE32(QByteArray& b, uint32_t v) { putLE16(b, uint16_t(v)); putLE16(b, uint16_t(v >> 16)); }

// Called after FFmpeg has refused a file, to tell a missing file from one that exists but cannot
// be opened as audio.
int32_t statusForFFmpegOpen(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return AudioStatus::FileNotFound;
    return AudioStatus::InvalidFile;
}

// IMA 4:1 ADPCM as QuickTime and CAF store it ('ima4'): packets of 64 frames, 34 bytes per
// channel, channel after channel. FFmpeg's "adpcm_ima_qt" encoder; the last packet is filled
// up with silence (the frames that count are in the file's packet table).
class Ima4Encoder {
public:
    using Sink = std::function<bool(const uint8_t* data, int size)>;

    ~Ima4Encoder() { close(); }

    // Failures after the context exists go through close(), so a failed open leaves m_ctx null and
    // encode() and flush() then return false.
    bool open(int sampleRate, int channels)
    {
        close();
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ADPCM_IMA_QT);
        if (!codec || channels <= 0 || sampleRate <= 0)
            return false;
        m_ctx = avcodec_alloc_context3(codec);
        if (!m_ctx)
            return false;
        m_ctx->sample_rate = sampleRate;
        // Planar samples: each channel has its own plane, which encode() fills through data[c].
        m_ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
        m_ctx->time_base = AVRational{1, sampleRate};
        av_channel_layout_default(&m_ctx->ch_layout, channels);
        // The frame buffer and m_filled are built on 64 samples per packet, so an encoder with
        // another frame size is refused.
        if (avcodec_open2(m_ctx, codec, nullptr) < 0 || m_ctx->frame_size != kFramesPerPacket) {
            close();
            return false;
        }
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_frame || !m_packet) {
            close();
            return false;
        }
        m_frame->format = AV_SAMPLE_FMT_S16P;
        m_frame->sample_rate = sampleRate;
        m_frame->nb_samples = kFramesPerPacket;
        if (av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout) < 0
            || av_frame_get_buffer(m_frame, 0) < 0) {
            close();
            return false;
        }
        m_channels = channels;
        m_filled = 0;
        return true;
    }

    // FFmpeg's free functions accept null and reset the pointers, so this works on a half-opened
    // or already closed encoder too.
    void close()
    {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
        m_filled = 0;
    }

    // Interleaved float frames in; whole packets out to `sink`.
    bool encode(const float* in, size_t frames, const Sink& sink)
    {
        if (!m_ctx)
            return false;
        for (size_t i = 0; i < frames; ++i) {
            // The encoder may still hold a reference to the buffer of the frame sent last. Making
            // the frame writable copies a shared buffer, so samples already handed over are not
            // overwritten.
            if (m_filled == 0 && av_frame_make_writable(m_frame) < 0)
                return false;
            for (int c = 0; c < m_channels; ++c) {
                const float v = std::clamp(in[i * size_t(m_channels) + size_t(c)], -1.0f, 1.0f);
                reinterpret_cast<int16_t*>(m_frame->data[c])[m_filled] =
                    int16_t(std::clamp(std::lrint(v * 32768.0f), -32768L, 32767L));
            }
            // Frames gather across calls: 100 frames send one packet and leave 36 in m_frame for
            // the next encode() or for flush(). sendFrame() sets m_filled back to 0.
            if (++m_filled == kFramesPerPacket && !sendFrame(m_frame, sink))
                return false;
        }
        return true;
    }

    // Encodes the last, partly filled packet (filled up with silence) and drains the encoder.
    bool flush(const Sink& sink)
    {
        if (!m_ctx)
            return false;
        // With nothing pending, no packet of pure silence is added. With 36 frames pending,
        // samples 36 to 63 of each channel are zeroed and a whole packet is sent.
        if (m_filled > 0) {
            for (int c = 0; c < m_channels; ++c)
                std::fill(reinterpret_cast<int16_t*>(m_frame->data[c]) + m_filled,
                          reinterpret_cast<int16_t*>(m_frame->data[c]) + kFramesPerPacket, int16_t(0));
            m_filled = kFramesPerPacket;
            if (!sendFrame(m_frame, sink))
                return false;
        }
        // A null frame tells the encoder that the input has ended. It then hands over what it
        // still holds and takes no more frames until it is opened again.
        return sendFrame(nullptr, sink);
    }

    static constexpr int kFramesPerPacket = 64;

private:
    bool sendFrame(AVFrame* frame, const Sink& sink)
    {
        if (avcodec_send_frame(m_ctx, frame) < 0)
            return false;
        m_filled = 0;
        for (;;) {
            const int ret = avcodec_receive_packet(m_ctx, m_packet);
            // EAGAIN means that the encoder wants more input, EOF that it is drained; both are the
            // normal end of this loop.
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
                return true;
            if (ret < 0)
                return false;
            // ExtAudioFileWriter::finish() gets the packet count by dividing the bytes written by
            // the packet size, so a packet of any other length counts as a failure.
            const bool ok = m_packet->size == 34 * m_channels && sink(m_packet->data, m_packet->size);
            av_packet_unref(m_packet);
            if (!ok)
                return false;
        }
    }

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_channels = 0;
    // Frames waiting in m_frame for the packet to fill up.
    int m_filled = 0;
};

} // namespace

// Copies a regular file, trying the cheapest way first: a clone that shares the blocks, then a
// copy inside the kernel, then plain reads and writes. On failure the partly written target is
// removed.
bool copyFileContents(const QString& source, const QString& target)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    // Directories, pipes and devices are refused: st_size, which ends the copy loop below, means a
    // content length only for a regular file.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const QByteArray targetName = QFile::encodeName(target);
    // O_EXCL fails when the name is taken, so an existing file is not overwritten and the unlink
    // at the end can only hit a file made here.
    const int out = ::open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // Cloning works only on some file systems and within one of them. Any error here just leads to
    // the slower ways.
    bool ok = ::ioctl(out, FICLONE, in) == 0;
    if (!ok) {
        ok = true;
        // The offsets are passed by pointer, so the descriptors' own positions stay at 0, where
        // the plain loop has to start. An empty source skips the loop and counts as copied.
        loff_t inOffset = 0;
        loff_t outOffset = 0;
        bool plain = false;
        while (inOffset < st.st_size) {
            const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, size_t(st.st_size - inOffset), 0);
            if (n < 0 && errno == EINTR)
                continue;
            // These errors say that the call cannot serve this pair of files. They lead to the
            // plain loop only while nothing has been copied; later on they make the copy fail.
            if (n < 0 && inOffset == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                plain = true;
                break;
            }
            // A result of 0 before st_size is reached means that the source has become shorter
            // since fstat; that is reported as a failure, not as a short copy.
            if (n <= 0) {
                ok = false;
                break;
            }
        }
        if (plain) {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                const ssize_t got = ::read(in, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0) {
                    ok = got == 0;
                    break;
                }
                // write may take only part of a block, so it is repeated from where it stopped.
                ssize_t done = 0;
                while (done < got) {
                    const ssize_t n = ::write(out, buffer.data() + done, size_t(got - done));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0) {
                        ok = false;
                        break;
                    }
                    done += n;
                }
                if (!ok)
                    break;
            }
        }
    }
    // close can report a write error that was held back until then, so its result counts. It
    // stands first in the expression so that out is closed even when ok is already false.
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok)
        ::unlink(targetName.constData());
    return ok;
}

// The name stays in the target's folder, so that a later rename does not cross file systems.
// "Take.m4a" with the tag "writing" gives something like ".Take.m4a.writing-aB3xY9.tmp". No file
// is created here.
QString hiddenSiblingPath(const QString& target, const QString& tag)
{
    const QFileInfo info(target);
    const QDir dir = info.dir();
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (;;) {
        QString suffix;
        // The 1 taken off sizeof is the string's closing NUL, and bounded() excludes its limit, so
        // the index runs from 0 to 61.
        for (int i = 0; i < 6; ++i)
            suffix += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))]);
        const QString candidate =
            dir.filePath(QLatin1Char('.') + info.fileName() + QLatin1Char('.') + tag + QLatin1Char('-') + suffix
                         + QStringLiteral(".tmp"));
        // exists() follows links and answers false for a link whose target is gone; isSymLink()
        // catches that case, so such a name is passed over too.
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink())
            return candidate;
    }
}

// ---- Services ---------------------------------------------------------------------------

namespace AudioFileServices {

// Knows the three types that ExtAudioFileWriter::create() can write. With a null list it only
// checks the type; an unsupported type leaves the list as it was.
int32_t extensionsForFileType(uint32_t fileType, QStringList* extensions)
{
    QStringList list;
    if (fileType == AudioFileTypeID::M4A)
        list = {QStringLiteral("m4a")};
    else if (fileType == AudioFileTypeID::CAF)
        list = {QStringLiteral("caf")};
    else if (fileType == AudioFileTypeID::WAVE)
        list = {QStringLiteral("wav")};
    else
        return AudioStatus::UnsupportedFileType;
    if (extensions)
        *extensions = list;
    return AudioStatus::NoErr;
}

// The list is fixed: FFmpeg is not asked which decoders its build contains.
int32_t decodableFormatIDs(QList<uint32_t>* formatIDs)
{
    if (!formatIDs)
        return AudioStatus::Param;
    *formatIDs = {AudioFormatID::AAC,  AudioFormatID::LinearPCM,     AudioFormatID::MPEGLayer3,
                  AudioFormatID::IMA4, AudioFormatID::ALAC, AudioFormatID::FLAC,
                  AudioFormatID::Opus, AudioFormatID::Vorbis};
    return AudioStatus::NoErr;
}

// Works out the packet fields from the format, the rate and the channel count, so the last two
// must be set beforehand. An unsupported format is left unchanged.
int32_t completeFormatInfo(AudioStreamDescription* format)
{
    if (!format)
        return AudioStatus::Param;
    AudioStreamDescription& f = *format;
    if (f.sampleRate <= 0 || f.channelsPerFrame == 0)
        return AudioStatus::Param;
    switch (f.formatID) {
    case AudioFormatID::AAC:
        f.framesPerPacket = 1024;
        // Zero stands for "varies": AAC packets differ in length, so there is no fixed size per
        // packet or frame.
        f.bytesPerPacket = 0;
        f.bytesPerFrame = 0;
        f.bitsPerChannel = 0;
        return AudioStatus::NoErr;
    case AudioFormatID::IMA4:
        f.framesPerPacket = 64;
        // Per channel, 64 samples of 4 bits take 32 bytes and 2 bytes of decoder state precede
        // them: 34 for mono, 68 for stereo.
        f.bytesPerPacket = 34 * f.channelsPerFrame;
        f.bytesPerFrame = 0;
        f.bitsPerChannel = 0;
        return AudioStatus::NoErr;
    case AudioFormatID::LinearPCM:
        f = completeAudioStreamDescription(f);
        return AudioStatus::NoErr;
    default:
        return AudioStatus::UnsupportedDataFormat;
    }
}

// Steps from box to box by their size fields and lists the types in file order, without looking
// inside. A file that cannot be opened, or does not begin like an MP4 or QuickTime file, gives an
// empty list.
QList<QByteArray> mp4TopLevelBoxes(const QString& path)
{
    QList<QByteArray> boxes;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return boxes;
    const qint64 size = file.size();
    qint64 at = 0;
    while (at + 8 <= size) {
        if (!file.seek(at))
            break;
        // 16 bytes cover the usual 8-byte header and the 64-bit size that may follow it. A small
        // last box gives a shorter read, which is enough as long as it has 8 bytes.
        const QByteArray head = file.read(16);
        if (head.size() < 8)
            break;
        const auto* p = reinterpret_cast<const uint8_t*>(head.constData());
        uint64_t boxSize = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
        const QByteArray type = head.mid(4, 4);
        // A type that is not four printable ASCII characters means that the walk has left the box
        // structure; the types found until then are kept.
        for (char c : type)
            if (uchar(c) < 0x20 || uchar(c) > 0x7e)
                return boxes.isEmpty() ? QList<QByteArray>() : boxes;
        // Only the first box is held against this list; later boxes may have other types.
        if (boxes.isEmpty() && type != "ftyp" && type != "moov" && type != "mdat" && type != "free"
            && type != "skip" && type != "wide" && type != "styp")
            return {};
        // Size 1 announces a 64-bit size in bytes 8 to 15, which counts the 16-byte header as
        // well.
        if (boxSize == 1) {
            if (head.size() < 16)
                break;
            boxSize = 0;
            for (int i = 8; i < 16; ++i)
                boxSize = (boxSize << 8) | p[i];
            if (boxSize < 16)
                break;
        } else if (boxSize == 0) {
            // Size 0 means that the box runs to the end of the file, so the walk stops after it.
            boxSize = uint64_t(size - at);
        } else if (boxSize < 8) {
            break;
        }
        if (at + qint64(boxSize) > size) {
            // The mark keeps a damaged box from passing for a whole one: "moov!" is not found by
            // AudioFileHandle::open(), which looks for "moov".
            boxes.append(type + "!"); // cut short by the end of the file
            break;
        }
        boxes.append(type);
        at += qint64(boxSize);
    }
    return boxes;
}

// Each early return drops the writer unfinished, and that deletes its hidden file, so a failed or
// cancelled export leaves wavPath as it was.
bool exportToWav(const QString& source, const QString& wavPath, const ProgressFunction& progress, QString* error)
{
    auto failWith = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    ExtAudioFileReader reader;
    int32_t status = reader.open(source);
    if (status != AudioStatus::NoErr)
        return failWith(QStringLiteral("cannot open the audio file"));
    const AudioStreamDescription fileFormat = reader.fileDataFormat();
    AudioStreamDescription pcm;
    // Rate and channel count are taken from the source because setClientDataFormat() refuses any
    // others: nothing here resamples or mixes.
    pcm.sampleRate = fileFormat.sampleRate;
    pcm.formatID = AudioFormatID::LinearPCM;
    pcm.formatFlags = AudioFormatFlag::IsSignedInteger | AudioFormatFlag::IsPacked;
    pcm.channelsPerFrame = fileFormat.channelsPerFrame;
    pcm.bitsPerChannel = 16;
    pcm = completeAudioStreamDescription(pcm);
    if (reader.setClientDataFormat(pcm) != AudioStatus::NoErr)
        return failWith(QStringLiteral("unsupported audio format"));
    ExtAudioFileWriter writer;
    if (writer.create(wavPath, AudioFileTypeID::WAVE, pcm) != AudioStatus::NoErr
        || writer.setClientDataFormat(pcm) != AudioStatus::NoErr)
        return failWith(QStringLiteral("cannot create the WAV file"));
    // The length serves the progress figure only. When it is unknown, 0.0 is reported after each
    // block.
    int64_t total = 0;
    if (reader.lengthInFrames(&total) != AudioStatus::NoErr)
        total = 0;
    const uint32_t blockFrames = 8192;
    std::vector<uint8_t> buffer(size_t(blockFrames) * pcm.bytesPerFrame);
    int64_t done = 0;
    for (;;) {
        uint32_t frames = blockFrames;
        status = reader.read(buffer.data(), &frames);
        if (status != AudioStatus::NoErr)
            return failWith(QStringLiteral("read error"));
        if (frames == 0)
            break;
        if (writer.write(buffer.data(), frames) != AudioStatus::NoErr)
            return failWith(QStringLiteral("write error"));
        done += frames;
        // The total is worked out from a duration in seconds and may fall short of the frames
        // really decoded, hence the cap at 1.0.
        if (progress && !progress(total > 0 ? std::min(1.0, double(done) / double(total)) : 0.0))
            return failWith(QStringLiteral("cancelled"));
    }
    if (writer.finish() != AudioStatus::NoErr)
        return failWith(QStringLiteral("write error"));
    // The file is already in place by now, so the answer to this last call is ignored.
    if (progress)
        progress(1.0);
    return true;
}

} // namespace AudioFileServices

// ---- AudioFileHandle --------------------------------------------------------------------

AudioFileHandle::AudioFileHandle() = default;
AudioFileHandle::~AudioFileHandle() = default;

void AudioFileHandle::close()
{
    m_open = false;
    m_fragmented = false;
    m_fileType = 0;
    m_formats.clear();
}

// m_open is set last, so after a failure formatList() answers NotOpen.
int32_t AudioFileHandle::open(const QString& path)
{
    close();
    FFmpegPacketReader reader;
    if (!reader.open(path))
        return statusForFFmpegOpen(path);
    const QString container = reader.containerName();
    uint32_t type = 0;
    // FFmpeg has one demuxer for the whole QuickTime and MP4 family, so all of these are reported
    // as M4A.
    if (container.startsWith(QLatin1String("mov,mp4"))) {
        const QList<QByteArray> boxes = AudioFileServices::mp4TopLevelBoxes(path);
        // moov describes the tracks. Without it, or when it is cut short, the file counts as
        // invalid even though FFmpeg opened it.
        if (!boxes.contains("moov"))
            return AudioStatus::InvalidFile;
        // moof boxes are present only in files written as a series of fragments.
        m_fragmented = boxes.contains("moof");
        type = AudioFileTypeID::M4A;
    } else if (container == QLatin1String("mp3")) {
        type = fourCharCode("MPG3");
    } else if (container == QLatin1String("wav")) {
        type = AudioFileTypeID::WAVE;
    } else if (container == QLatin1String("aiff")) {
        type = fourCharCode("AIFF");
    } else if (container == QLatin1String("caf")) {
        type = AudioFileTypeID::CAF;
    } else if (container == QLatin1String("flac")) {
        type = fourCharCode("flac");
    } else if (container == QLatin1String("ogg")) {
        type = fourCharCode("Oggf");
    } else if (container == QLatin1String("aac")) {
        type = fourCharCode("adts");
    } else if (container == QLatin1String("w64")) {
        type = fourCharCode("W64 ");
    } else {
        return AudioStatus::UnsupportedFileType;
    }
    AudioFormatListItem item;
    item.format = reader.dataFormat();
    m_formats = {item};
    m_fileType = type;
    m_open = true;
    return AudioStatus::NoErr;
}

int32_t AudioFileHandle::formatList(QList<AudioFormatListItem>* list) const
{
    if (!m_open)
        return AudioStatus::NotOpen;
    if (list)
        *list = m_formats;
    return AudioStatus::NoErr;
}

// ---- Reader -----------------------------------------------------------------------------

struct ExtAudioFileReader::Private {
    FFmpegAudioDecoder decoder;
    std::vector<float> floats;
    bool clientSet = false;
};

ExtAudioFileReader::ExtAudioFileReader() = default;

ExtAudioFileReader::~ExtAudioFileReader()
{
    dispose();
}

void ExtAudioFileReader::dispose()
{
    d.reset();
    m_fileFormat = {};
    m_client = {};
}

// The new state is built in p and moved to d at the very end, since a null d is what makes the
// other methods answer NotOpen.
int32_t ExtAudioFileReader::open(const QString& path)
{
    dispose();
    auto p = std::make_unique<Private>();
    if (!p->decoder.open(path))
        return statusForFFmpegOpen(path);
    m_fileFormat = p->decoder.reader().dataFormat();
    if (m_fileFormat.formatID == 0)
        return AudioStatus::UnsupportedDataFormat;
    // The decoder's output rate and channel count replace the container's, because these are what
    // read() delivers and setClientDataFormat() compares with.
    m_fileFormat.sampleRate = p->decoder.sampleRate();
    m_fileFormat.channelsPerFrame = uint32_t(p->decoder.channels());
    d = std::move(p);
    return AudioStatus::NoErr;
}

// Chooses the sample format that read() delivers, so it must be called first. A rate of 0 stands
// for the file's own; another rate or channel count is refused, as read() converts only the sample
// type.
int32_t ExtAudioFileReader::setClientDataFormat(const AudioStreamDescription& format)
{
    if (!d)
        return AudioStatus::NotOpen;
    AudioStreamDescription f = completeAudioStreamDescription(format);
    if (!isSupportedPCM(f) || f.channelsPerFrame != m_fileFormat.channelsPerFrame
        || (f.sampleRate != 0 && f.sampleRate != m_fileFormat.sampleRate))
        return AudioStatus::UnsupportedDataFormat;
    f.sampleRate = m_fileFormat.sampleRate;
    f.bytesPerFrame = f.bytesPerPacket = bytesPerSample(f) * f.channelsPerFrame;
    f.framesPerPacket = 1;
    m_client = f;
    d->clientSet = true;
    return AudioStatus::NoErr;
}

int32_t ExtAudioFileReader::lengthInFrames(int64_t* frames) const
{
    if (!d)
        return AudioStatus::NotOpen;
    const double seconds = d->decoder.duration();
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // durations.
    if (!(seconds > 0) || !std::isfinite(seconds))
        return AudioStatus::Unspecified;
    // For example, 2.5 seconds at 44100 Hz give 110250 frames.
    if (frames)
        *frames = int64_t(std::llround(seconds * m_fileFormat.sampleRate));
    return AudioStatus::NoErr;
}

// On entry *frames is the room in the buffer, counted in frames of the client format; on return it
// is the number delivered, and 0 after an error.
int32_t ExtAudioFileReader::read(void* buffer, uint32_t* frames)
{
    if (!d)
        return AudioStatus::NotOpen;
    if (!d->clientSet || !frames || !buffer)
        return AudioStatus::Param;
    const size_t channels = m_client.channelsPerFrame;
    d->floats.resize(size_t(*frames) * channels);
    const int got = d->decoder.read(d->floats.data(), int(*frames));
    if (got < 0) {
        *frames = 0;
        return AudioStatus::ReadFailed;
    }
    floatToPCM(d->floats.data(), size_t(got) * channels, m_client, static_cast<uint8_t*>(buffer));
    *frames = uint32_t(got);
    return AudioStatus::NoErr;
}

// ---- Writer -----------------------------------------------------------------------------

struct ExtAudioFileWriter::Private {
    QString target;
    // The hidden file being written. The destructor deletes whatever is named here, so the name is
    // cleared once the file has been renamed or when none was created.
    QString temp;
    uint32_t fileType = 0;
    AudioStreamDescription fileFormat;
    AudioStreamDescription client;
    bool clientSet = false;
    // Set by the first error and not reset: later write() and finish() calls fail at once, so a
    // file with a gap does not reach the target.
    bool failed = false;
    // PCM containers
    QFile file;
    // Offset of the first audio byte; finish() finds the CAF size field 12 bytes before it.
    qint64 dataStart = 0;
    qint64 dataBytes = 0;
    std::vector<float> floats;
    std::vector<uint8_t> bytes;
    // IMA4 (in CAF)
    Ima4Encoder ima4;
    // Frames the caller has given, without the silence that fills up the last packet.
    int64_t validFrames = 0;
    // AAC
    FFmpegAACEncoder encoder;
    M4AWriter m4a;

    // Cleans up after an unfinished file: the writers are closed first, then the hidden file is
    // deleted.
    ~Private()
    {
        if (file.isOpen())
            file.close();
        m4a.abandon();
        if (!temp.isEmpty())
            QFile::remove(temp);
    }
};

ExtAudioFileWriter::ExtAudioFileWriter() = default;

ExtAudioFileWriter::~ExtAudioFileWriter()
{
    dispose();
}

void ExtAudioFileWriter::dispose()
{
    d.reset();
}

QString ExtAudioFileWriter::temporaryPath() const
{
    return d ? d->temp : QString();
}

// Checks the format against the container, opens the encoder if one is needed and starts the
// hidden file with a provisional header. The target itself is not touched before finish().
int32_t ExtAudioFileWriter::create(const QString& path, uint32_t fileType, const AudioStreamDescription& format)
{
    dispose();
    if (path.isEmpty() || format.sampleRate <= 0 || format.channelsPerFrame == 0)
        return AudioStatus::Param;
    if (!QFileInfo(path).dir().exists())
        return AudioStatus::FileNotFound;
    auto p = std::make_unique<Private>();
    p->target = path;
    p->fileType = fileType;
    AudioStreamDescription f = format;
    const bool ima4 = fileType == AudioFileTypeID::CAF && f.formatID == AudioFormatID::IMA4;
    if (ima4) {
        f.formatFlags = 0;
        f.framesPerPacket = 0;
        // This sets bytesPerPacket, by which finish() later divides to get the packet count.
        if (AudioFileServices::completeFormatInfo(&f) != AudioStatus::NoErr)
            return AudioStatus::UnsupportedDataFormat;
    } else if (fileType == AudioFileTypeID::CAF || fileType == AudioFileTypeID::WAVE) {
        f = completeAudioStreamDescription(f);
        if (!isSupportedPCM(f))
            return AudioStatus::UnsupportedDataFormat;
        // The WAV header below describes plain integer PCM, so only 16-bit little-endian integers
        // are accepted.
        if (fileType == AudioFileTypeID::WAVE
            && (f.bitsPerChannel != 16 || (f.formatFlags & (AudioFormatFlag::IsBigEndian | AudioFormatFlag::IsFloat))))
            return AudioStatus::UnsupportedDataFormat;
        f.bytesPerFrame = f.bytesPerPacket = bytesPerSample(f) * f.channelsPerFrame;
        f.framesPerPacket = 1;
    } else if (fileType == AudioFileTypeID::M4A) {
        if (f.formatID != AudioFormatID::AAC)
            return AudioStatus::UnsupportedDataFormat;
    } else {
        return AudioStatus::UnsupportedFileType;
    }
    p->fileFormat = f;
    p->temp = hiddenSiblingPath(path, QStringLiteral("writing"));

    if (fileType == AudioFileTypeID::M4A) {
        const int rate = int(f.sampleRate);
        const int channels = int(f.channelsPerFrame);
        if (!p->encoder.open(rate, channels, FFmpegAACEncoder::bitRateForSampleRate(rate), 0)) {
            p->temp.clear();
            return AudioStatus::UnsupportedDataFormat;
        }
        // The encoder has to be open before this, as the M4A file is started with its codec
        // configuration.
        if (!p->m4a.open(p->temp, p->encoder.codecConfig(), M4AWriter::Options())) {
            QFile::remove(p->temp);
            p->temp.clear();
            return AudioStatus::WriteFailed;
        }
        d = std::move(p);
        return AudioStatus::NoErr;
    }

    if (ima4 && !p->ima4.open(int(f.sampleRate), int(f.channelsPerFrame))) {
        p->temp.clear();
        return AudioStatus::UnsupportedDataFormat;
    }
    p->file.setFileName(p->temp);
    if (!p->file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        // Opening fails too when the name has been taken in the meantime. Clearing it keeps the
        // destructor from deleting a file that was not made here.
        p->temp.clear();
        return AudioStatus::WriteFailed;
    }
    QByteArray header;
    if (fileType == AudioFileTypeID::WAVE) {
        header.append("RIFF");
        // This size and the one after "data" are not known yet. The zeros hold their places at
        // offsets 4 and 40 of the 44-byte header until finish() fills them in.
        putLE32(header, 0);
        header.append("WAVEfmt ");
        putLE32(header, 16);
        putLE16(header, 1);
        putLE16(header, uint16_t(f.channelsPerFrame));
        putLE32(header, uint32_t(f.sampleRate));
        // Bytes per second: 44100 Hz in stereo, at 4 bytes a frame, gives 176400.
        putLE32(header, uint32_t(f.sampleRate) * f.bytesPerFrame);
        putLE16(header, uint16_t(f.bytesPerFrame));
        putLE16(header, uint16_t(f.bitsPerChannel));
        header.append("data");
        putLE32(header, 0);
    } else {
        // The file header takes 8 bytes, the description chunk 12 + 32, the data chunk's header 12
        // and its edit count 4, so the audio starts at offset 68.
        header.append("caff");
        putBE16(header, 1);
        putBE16(header, 0);
        header.append("desc");
        putBE64(header, 32);
        uint64_t rateBits;
        const double rate = f.sampleRate;
        // CAF stores the rate as a big-endian 64-bit float, so the bit pattern is copied and put
        // out as an integer.
        memcpy(&rateBits, &rate, 8);
        putBE64(header, rateBits);
        putBE32(header, f.formatID);
        // In CAF, bit 1 means float and bit 2 means little-endian, the opposite sense of
        // IsBigEndian. For IMA4 the flags stay 0.
        uint32_t cafFlags = 0;
        if (!ima4 && (f.formatFlags & AudioFormatFlag::IsFloat))
            cafFlags |= 1;
        if (!ima4 && !(f.formatFlags & AudioFormatFlag::IsBigEndian))
            cafFlags |= 2;
        putBE32(header, cafFlags);
        putBE32(header, f.bytesPerPacket);
        putBE32(header, f.framesPerPacket);
        putBE32(header, f.channelsPerFrame);
        putBE32(header, f.bitsPerChannel);
        header.append("data");
        putBE64(header, uint64_t(-1)); // until finished
        putBE32(header, 0);            // edit count
    }
    if (p->file.write(header) != header.size()) {
        p->file.close();
        return AudioStatus::WriteFailed; // the Private removes the temporary file
    }
    p->dataStart = header.size();
    d = std::move(p);
    return AudioStatus::NoErr;
}

// Tells in which sample format write() gets its data; write() refuses to work before this call. As
// in the reader, a rate of 0 stands for the file's own, and rate and channels cannot be converted.
int32_t ExtAudioFileWriter::setClientDataFormat(const AudioStreamDescription& format)
{
    if (!d)
        return AudioStatus::NotOpen;
    AudioStreamDescription f = completeAudioStreamDescription(format);
    if (!isSupportedPCM(f) || f.channelsPerFrame != d->fileFormat.channelsPerFrame
        || (f.sampleRate != 0 && f.sampleRate != d->fileFormat.sampleRate))
        return AudioStatus::UnsupportedDataFormat;
    f.sampleRate = d->fileFormat.sampleRate;
    f.bytesPerFrame = f.bytesPerPacket = bytesPerSample(f) * f.channelsPerFrame;
    f.framesPerPacket = 1;
    d->client = f;
    d->clientSet = true;
    return AudioStatus::NoErr;
}

int32_t ExtAudioFileWriter::write(const void* buffer, uint32_t frames)
{
    if (!d)
        return AudioStatus::NotOpen;
    if (!d->clientSet || (!buffer && frames))
        return AudioStatus::Param;
    if (d->failed)
        return AudioStatus::WriteFailed;
    if (frames == 0)
        return AudioStatus::NoErr;
    const size_t samples = size_t(frames) * d->client.channelsPerFrame;
    const auto* in = static_cast<const uint8_t*>(buffer);
    if (d->fileType == AudioFileTypeID::M4A) {
        d->floats.resize(samples);
        // The AAC encoder takes float samples and passes finished packets to the lambda; what it
        // still holds at the end is fetched by flush() in finish().
        pcmToFloat(in, samples, d->client, d->floats.data());
        QString why;
        const bool ok = d->encoder.encode(
            d->floats.data(), int(frames), [this](const AudioPacket& packet) { return d->m4a.writePacket(packet); },
            &why);
        if (!ok) {
            d->failed = true;
            return AudioStatus::WriteFailed;
        }
        return AudioStatus::NoErr;
    }
    if (d->fileFormat.formatID == AudioFormatID::IMA4) {
        d->floats.resize(samples);
        pcmToFloat(in, samples, d->client, d->floats.data());
        if (!d->ima4.encode(d->floats.data(), frames, [this](const uint8_t* data, int size) {
                if (d->file.write(reinterpret_cast<const char*>(data), size) != size)
                    return false;
                d->dataBytes += size;
                return true;
            })) {
            d->failed = true;
            return AudioStatus::WriteFailed;
        }
        // The caller's frames are counted here because dataBytes covers whole packets only, the
        // last of which may be partly silence.
        d->validFrames += frames;
        return AudioStatus::NoErr;
    }
    const uint8_t* out = in;
    // Rate and channel count already agree, so the flags and the width decide. When both match,
    // the caller's bytes are written without passing through float, which would cost 32-bit
    // samples some precision.
    const bool same = d->client.formatFlags == d->fileFormat.formatFlags
        && d->client.bitsPerChannel == d->fileFormat.bitsPerChannel;
    const size_t outBytes = size_t(frames) * d->fileFormat.bytesPerFrame;
    if (!same) {
        d->floats.resize(samples);
        pcmToFloat(in, samples, d->client, d->floats.data());
        d->bytes.resize(outBytes);
        floatToPCM(d->floats.data(), samples, d->fileFormat, d->bytes.data());
        out = d->bytes.data();
    }
    if (d->file.write(reinterpret_cast<const char*>(out), qint64(outBytes)) != qint64(outBytes)) {
        d->failed = true;
        return AudioStatus::WriteFailed;
    }
    d->dataBytes += qint64(outBytes);
    return AudioStatus::NoErr;
}

// Completes the hidden file and moves it onto the target. After success the writer is closed and a
// second call answers NotOpen; after a failure the hidden file stays until the writer is disposed
// of or used for a new file.
int32_t ExtAudioFileWriter::finish()
{
    if (!d)
        return AudioStatus::NotOpen;
    if (d->failed)
        return AudioStatus::WriteFailed;
    if (d->fileType == AudioFileTypeID::M4A) {
        // The encoder's last packets must be in the file before it is completed, so flush() comes
        // first and a failure there skips m4a.finish().
        const bool ok = d->encoder.flush([this](const AudioPacket& packet) { return d->m4a.writePacket(packet); })
            && d->m4a.finish();
        if (!ok) {
            d->failed = true;
            return AudioStatus::WriteFailed;
        }
    } else {
        QByteArray size;
        bool ok = true;
        if (d->fileType == AudioFileTypeID::WAVE) {
            if (d->dataBytes % 2) { // RIFF chunks are padded to an even size
                ok = d->file.write("\0", 1) == 1;
            }
            // WAV sizes have 32 bits. The cap leaves room for the 36 header bytes that the RIFF
            // size also counts.
            const uint32_t data = uint32_t(std::min<qint64>(d->dataBytes, 0xffffffffLL - 36));
            QByteArray riff;
            putLE32(riff, 36 + data + (d->dataBytes % 2));
            QByteArray chunk;
            putLE32(chunk, data);
            // For 1000 stereo frames of 16 bits there are 4000 data bytes: 4036 goes to offset 4
            // and 4000 to offset 40.
            ok = ok && d->file.seek(4) && d->file.write(riff) == 4 && d->file.seek(40) && d->file.write(chunk) == 4;
        } else {
            if (d->fileFormat.formatID == AudioFormatID::IMA4) {
                ok = d->ima4.flush([this](const uint8_t* data, int size) {
                    if (d->file.write(reinterpret_cast<const char*>(data), size) != size)
                        return false;
                    d->dataBytes += size;
                    return true;
                });
                // The packet table after the audio: the packet count and the frames that
                // count (the last packet's fill of silence is its remainder).
                const int64_t packets = d->dataBytes / d->fileFormat.bytesPerPacket;
                // 100 mono frames make 2 packets, or 68 bytes: 68 / 34 = 2, and 2 * 64 - 100
                // leaves a remainder of 28.
                const int64_t remainder = packets * d->fileFormat.framesPerPacket - d->validFrames;
                QByteArray pakt("pakt");
                // The size of the fields that follow: 8 + 8 + 4 + 4 bytes.
                putBE64(pakt, 24);
                putBE64(pakt, uint64_t(packets));
                putBE64(pakt, uint64_t(d->validFrames));
                putBE32(pakt, 0);
                putBE32(pakt, uint32_t(remainder));
                ok = ok && d->file.write(pakt) == pakt.size();
            }
            QByteArray chunk;
            putBE64(chunk, uint64_t(d->dataBytes + 4));
            // The chunk size counts the 4-byte edit count too. The field starts 8 + 4 bytes before
            // the audio, at 68 - 12 = 56. The seek must come after the packet table, which is
            // appended at the end of the file.
            ok = ok && d->file.seek(d->dataStart - 12) && d->file.write(chunk) == 8;
        }
        // QFile::close() returns nothing, so buffered data is flushed first to learn whether it
        // could be written.
        ok = ok && d->file.flush();
        d->file.close();
        if (!ok) {
            d->failed = true;
            return AudioStatus::WriteFailed;
        }
    }
    // Scratch files of our own temporary folder need not reach the disk.
    const bool durable = !TKFileManager::isItemInTemp(d->target);
    // Both ways replace an existing target in one step, so it is seen either as the old file or as
    // the finished new one.
    if (durable ? !TKFileOps::replaceDurably(d->temp, d->target)
                : ::rename(QFile::encodeName(d->temp).constData(), QFile::encodeName(d->target).constData()) != 0) {
        d->failed = true;
        return AudioStatus::WriteFailed;
    }
    // The hidden name is gone after the rename; clearing it leaves the destructor nothing to
    // delete.
    d->temp.clear();
    d.reset();
    return AudioStatus::NoErr;
}
