/*
 * Turns interleaved float PCM into AAC packets with FFmpeg's encoder and hands each packet to a
 * caller-supplied sink. Input of any length is gathered in one planar frame, and each time that
 * frame fills it goes to the encoder, whose ready packets are drained at once. The fill level and
 * the next timestamp persist between encode() calls, so block boundaries don't matter to the
 * output. open() must succeed first, and flush() ends the stream and releases the encoder, so
 * codecConfig() has to be read before it.
 */
#include "FFmpegAACEncoder.h"

#include "FFmpegInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

FFmpegAACEncoder::FFmpegAACEncoder() = default;

FFmpegAACEncoder::~FFmpegAACEncoder()
{
    close();
}

void FFmpegAACEncoder::close()
{
    if (m_frame)
        av_frame_free(&m_frame);
    if (m_packet)
        av_packet_free(&m_packet);
    if (m_ctx)
        avcodec_free_context(&m_ctx);
    m_filled = 0;
}

// The thresholds are inclusive lower bounds: 48000 Hz gives 128000, 24000 Hz gives 64000 and 16000
// Hz gives 32000. The channel count plays no part.
int64_t FFmpegAACEncoder::bitRateForSampleRate(double sampleRate)
{
    if (sampleRate >= 44100)
        return 128000;
    if (sampleRate >= 22050)
        return 64000;
    return 32000;
}

bool FFmpegAACEncoder::open(int sampleRate, int channels, int64_t bitRate, int64_t firstPts, QString* error)
{
    close();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) {
        if (error)
            *error = QStringLiteral("no aac encoder");
        return false;
    }
    m_ctx = avcodec_alloc_context3(codec);
    m_ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_ctx->sample_rate = sampleRate;
    av_channel_layout_default(&m_ctx->ch_layout, channels);
    m_ctx->bit_rate = bitRate;
    // Timestamps count samples, so advancing m_nextPts by a frame's sample count keeps them
    // continuous.
    m_ctx->time_base = AVRational {1, sampleRate};
    // Puts the codec configuration in extradata, which codecConfig() passes on as the cookie,
    // rather than in the stream.
    m_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(m_ctx, codec, nullptr);
    if (ret < 0) {
        if (error)
            *error = FFmpegInput::errorText(ret);
        close();
        return false;
    }
    m_channels = channels;
    m_frame = av_frame_alloc();
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    m_frame->nb_samples = m_ctx->frame_size;
    m_frame->sample_rate = sampleRate;
    av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
    if (av_frame_get_buffer(m_frame, 0) < 0) {
        close();
        return false;
    }
    m_packet = av_packet_alloc();
    m_filled = 0;
    m_nextPts = firstPts;
    return true;
}

AudioCodecConfig FFmpegAACEncoder::codecConfig() const
{
    AudioCodecConfig c;
    if (!m_ctx)
        return c;
    c.format.sampleRate = m_ctx->sample_rate;
    c.format.formatID = AudioFormatID::AAC;
    c.format.channelsPerFrame = uint32_t(m_channels);
    c.format.framesPerPacket = uint32_t(m_ctx->frame_size);
    if (m_ctx->extradata && m_ctx->extradata_size > 0)
        c.cookie = QByteArray(reinterpret_cast<const char*>(m_ctx->extradata), m_ctx->extradata_size);
    c.bitRate = m_ctx->bit_rate;
    c.initialPadding = m_ctx->initial_padding;
    return c;
}

// 6144 bits are 768 bytes, so stereo gives 1536.
int FFmpegAACEncoder::maxPacketSize() const
{
    // 6144 bits per channel and frame is AAC's limit.
    return 768 * std::max(1, m_channels);
}

bool FFmpegAACEncoder::drain(const PacketSink& sink, QString* error)
{
    for (;;) {
        int ret = avcodec_receive_packet(m_ctx, m_packet);
        // EAGAIN means the encoder wants more input, EOF that it is fully drained after flush();
        // both are normal ends here.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return true;
        if (ret < 0) {
            if (error)
                *error = FFmpegInput::errorText(ret);
            return false;
        }
        AudioPacket p;
        // This constructor copies the bytes, so the packet stays valid after the unref below.
        p.data = QByteArray(reinterpret_cast<const char*>(m_packet->data), m_packet->size);
        p.pts = m_packet->pts;
        p.dts = m_packet->dts;
        p.duration = m_packet->duration > 0 ? m_packet->duration : m_ctx->frame_size;
        p.keyFrame = true;
        av_packet_unref(m_packet);
        if (!sink(p)) {
            // A message the sink has already set is kept.
            if (error && error->isEmpty())
                *error = QStringLiteral("packet not written");
            return false;
        }
    }
}

bool FFmpegAACEncoder::sendFrame(AVFrame* frame, const PacketSink& sink, QString* error)
{
    int ret = avcodec_send_frame(m_ctx, frame);
    if (ret < 0) {
        if (error)
            *error = FFmpegInput::errorText(ret);
        return false;
    }
    return drain(sink, error);
}

bool FFmpegAACEncoder::encode(const float* interleaved, int frames, const PacketSink& sink, QString* error)
{
    if (!m_ctx)
        return false;
    const int frameSize = m_ctx->frame_size;
    int done = 0;
    while (done < frames) {
        // The encoder may still hold a reference to the last frame's buffer, so a new frame must
        // not overwrite it. A partly filled frame has not been sent yet and needs no check.
        if (m_filled == 0 && av_frame_make_writable(m_frame) < 0)
            return false;
        // With a frame size of 1024, 1500 input frames send one full frame and leave 476 waiting
        // for the next call or flush().
        const int n = std::min(frames - done, frameSize - m_filled);
        const float* in = interleaved + size_t(done) * m_channels;
        for (int c = 0; c < m_channels; ++c) {
            float* out = reinterpret_cast<float*>(m_frame->data[c]) + m_filled;
            const float* src = in + c;
            for (int i = 0; i < n; ++i)
                out[i] = src[size_t(i) * m_channels];
        }
        m_filled += n;
        done += n;
        if (m_filled == frameSize) {
            m_frame->nb_samples = frameSize;
            m_frame->pts = m_nextPts;
            m_nextPts += frameSize;
            m_filled = 0;
            if (!sendFrame(m_frame, sink, error))
                return false;
        }
    }
    return true;
}

bool FFmpegAACEncoder::flush(const PacketSink& sink, QString* error)
{
    if (!m_ctx)
        return true;
    bool ok = true;
    // The leftover samples go out as a short final frame, without padding added here.
    if (m_filled > 0) {
        m_frame->nb_samples = m_filled;
        m_frame->pts = m_nextPts;
        m_nextPts += m_filled;
        m_filled = 0;
        ok = sendFrame(m_frame, sink, error);
    }
    if (ok)
        ok = sendFrame(nullptr, sink, error);
    close();
    return ok;
}
