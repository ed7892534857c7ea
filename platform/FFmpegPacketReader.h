#pragma once
// Reads the encoded packets of the audio stream of a file, in file order, with their
// timestamps, together with the stream's data format and codec configuration (the magic
// cookie). Opening goes through FFmpegInput (file protocol and audio demuxers only).
//
// Timestamps and durations are counted in frames (time base 1/sample rate).

#include "AudioFormat.h"

#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>

struct AVFormatContext;
struct AVPacket;
struct AVStream;

class FFmpegPacketReader {
public:
    enum class Status { Packet, End, Error };

    FFmpegPacketReader();
    ~FFmpegPacketReader();
    FFmpegPacketReader(const FFmpegPacketReader&) = delete;
    FFmpegPacketReader& operator=(const FFmpegPacketReader&) = delete;

    // Opens the file's best audio stream. false (with the reason in *error) when the file
    // is missing, not of a whitelisted audio format, or holds no audio stream.
    bool open(const QString& path, QString* error = nullptr);
    void close();
    bool isOpen() const { return m_ctx != nullptr; }
    QString path() const { return m_path; }

    // The stream's data format: sample rate, format ID ('aac ', 'lpcm', '.mp3', ...),
    // channels, frames per packet (0 when variable or unknown), for linear PCM also its
    // bits, flags and bytes per frame/packet.
    AudioStreamDescription dataFormat() const { return m_format; }
    // The codec configuration (extradata); empty when the codec has none.
    QByteArray magicCookie() const;
    // What a writer needs to write the same stream again.
    AudioCodecConfig codecConfig() const;
    // FFmpeg's codec ID (AVCodecID) and the demuxer's name.
    int codecId() const;
    QString containerName() const;

    // Duration in seconds; 0 when not finite, negative or unknown.
    double duration() const;
    // The number of packets when the container tells it, else -1.
    int64_t packetCount() const;

    // The container's metadata (key, value), as FFmpeg names it ("title", "comment",
    // "genre", "synopsis" for the long description, ...).
    QList<QPair<QByteArray, QByteArray>> metadata() const;

    // The next packet of the audio stream. End at the end of the file; Error for a read
    // error (*error tells why). A packet cut short by the end of a damaged file (the last
    // packet of a recording whose writer died) counts as the end.
    Status readPacket(AudioPacket& packet, QString* error = nullptr);

    // Positions the reader so that the next packet read is the one holding `frame` (or the
    // one before it). false when the file cannot seek.
    bool seekToFrame(int64_t frame);

    // Test hook: called before each packet is read with the file's path and the packet's
    // index; answering false makes that read fail as an I/O error would. An empty
    // function removes it.
    using ReadFaultHook = std::function<bool(const QString& path, int64_t packetIndex)>;
    static void setReadFaultHookForTesting(ReadFaultHook hook);

    // For decoders built on this reader.
    AVFormatContext* formatContext() const { return m_ctx; }
    AVStream* stream() const;
    int streamIndex() const { return m_streamIndex; }

private:
    AVFormatContext* m_ctx = nullptr;
    AVPacket* m_packet = nullptr;
    int m_streamIndex = -1;
    AudioStreamDescription m_format;
    QString m_path;
    int64_t m_packetsRead = 0;
};
