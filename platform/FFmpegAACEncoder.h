#pragma once
// AAC-LC encoding with FFmpeg's native "aac" encoder. Takes interleaved float PCM in any
// number of frames, gives packets of 1024 frames with their timestamps (in frames,
// starting at `firstPts`; the first packets hold the encoder's priming, so the first
// packet's timestamp is firstPts - 1024 when firstPts counts the audio's own start).

#include "AudioFormat.h"

#include <QString>
#include <functional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class FFmpegAACEncoder {
public:
    using PacketSink = std::function<bool(const AudioPacket& packet)>;

    FFmpegAACEncoder();
    ~FFmpegAACEncoder();
    FFmpegAACEncoder(const FFmpegAACEncoder&) = delete;
    FFmpegAACEncoder& operator=(const FFmpegAACEncoder&) = delete;

    // Opens the encoder. `firstPts` is the timestamp of the first input frame.
    bool open(int sampleRate, int channels, int64_t bitRate, int64_t firstPts = 0, QString* error = nullptr);
    void close();
    bool isOpen() const { return m_ctx != nullptr; }

    // The configuration of the encoded stream (format, cookie, bit rate, priming).
    AudioCodecConfig codecConfig() const;
    // The encoder's largest output packet in bytes.
    int maxPacketSize() const;

    // Encodes `frames` interleaved frames; every finished packet goes to `sink` (a sink
    // that answers false stops the encoding and makes this answer false).
    bool encode(const float* interleaved, int frames, const PacketSink& sink, QString* error = nullptr);
    // Encodes what is buffered and drains the encoder; afterwards the encoder is closed.
    bool flush(const PacketSink& sink, QString* error = nullptr);

    // The nominal bit rate of a sample rate: 128 kb/s from 44100 Hz on, 64 kb/s from
    // 22050 Hz, 32 kb/s below.
    static int64_t bitRateForSampleRate(double sampleRate);

private:
    bool sendFrame(AVFrame* frame, const PacketSink& sink, QString* error);
    bool drain(const PacketSink& sink, QString* error);

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int m_channels = 0;
    int m_filled = 0;       // frames in m_frame so far
    int64_t m_nextPts = 0;  // pts of the next frame handed to the encoder
};
