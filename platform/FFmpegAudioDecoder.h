#pragma once
// Decodes the audio stream of a file into interleaved 32-bit float PCM at the file's own
// sample rate and channel count. Opening goes through FFmpegPacketReader (file protocol,
// audio demuxers only). Seeking is exact to the frame: the decoder starts a little before
// the target and drops what lies before it.

#include "FFmpegPacketReader.h"

#include <QString>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class FFmpegAudioDecoder {
public:
    FFmpegAudioDecoder();
    ~FFmpegAudioDecoder();
    FFmpegAudioDecoder(const FFmpegAudioDecoder&) = delete;
    FFmpegAudioDecoder& operator=(const FFmpegAudioDecoder&) = delete;

    bool open(const QString& path, QString* error = nullptr);
    void close();
    bool isOpen() const { return m_codec != nullptr; }

    int sampleRate() const { return m_rate; }
    int channels() const { return m_channels; }
    double duration() const { return m_duration; }
    const FFmpegPacketReader& reader() const { return m_reader; }

    // Up to maxFrames interleaved frames into out; answers the frames written, 0 at the
    // end of the stream, -1 on a decoding or read error.
    int read(float* out, int maxFrames);
    // Positions the decoder at `seconds` (clamped to 0); the next read starts there.
    bool seek(double seconds);
    // The position of the next frame read, in frames from the start.
    int64_t position() const { return m_position; }

private:
    bool decodeMore(); // fills m_pending; false at end or error
    void resetPending();

    FFmpegPacketReader m_reader;
    AVCodecContext* m_codec = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    SwrContext* m_swr = nullptr;
    int m_rate = 0;
    int m_channels = 0;
    double m_duration = 0;
    std::vector<float> m_pending; // decoded frames not yet read
    size_t m_pendingAt = 0;       // floats already read from m_pending
    int64_t m_position = 0;       // frames
    int64_t m_skipFrames = 0;     // frames to drop after a seek
    int64_t m_seekTarget = 0;
    bool m_needStart = false;     // the next decoded frame tells where decoding starts
    bool m_eof = false;
    bool m_error = false;
    bool m_flushed = false;
};
