/*
 * Turns a file's audio stream into interleaved float samples by pulling packets through a decoder
 * and a sample-format converter. read() hands out frames from a pending buffer; when that runs
 * dry, decodeMore() pulls decoded frames, converts them and refills it. seek() moves the
 * container, empties decoder and buffer, and leaves a target that decodeMore() uses to trim the
 * first frames. read() and seek() refuse until open() has succeeded. The end and error states stay
 * set until a seek or a new open resets them.
 */
#include "FFmpegAudioDecoder.h"

#include "FFmpegInput.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

FFmpegAudioDecoder::FFmpegAudioDecoder() = default;

FFmpegAudioDecoder::~FFmpegAudioDecoder()
{
    close();
}

// Also the cleanup path of a failed open(), so any of these pointers may still be null here. The
// FFmpeg free functions take the pointer's address and null it, which lets this run twice and
// makes isOpen() false.
void FFmpegAudioDecoder::close()
{
    if (m_swr)
        swr_free(&m_swr);
    if (m_frame)
        av_frame_free(&m_frame);
    if (m_packet)
        av_packet_free(&m_packet);
    if (m_codec)
        avcodec_free_context(&m_codec);
    m_reader.close();
    resetPending();
    m_rate = m_channels = 0;
    m_duration = 0;
    m_position = 0;
}

// Clears the samples and the end, error and drain states together. seek() depends on this: a
// leftover m_eof would make the next read() stop at once.
void FFmpegAudioDecoder::resetPending()
{
    m_pending.clear();
    m_pendingAt = 0;
    m_eof = false;
    m_error = false;
    m_flushed = false;
}

bool FFmpegAudioDecoder::open(const QString& path, QString* error)
{
    close();
    if (!m_reader.open(path, error))
        return false;
    AVStream* stream = m_reader.stream();
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) {
        if (error)
            *error = QStringLiteral("no decoder");
        close();
        return false;
    }
    m_codec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(m_codec, stream->codecpar);
    // Frame timestamps come out in this unit; decodeMore() rescales them from the same stream time
    // base.
    m_codec->pkt_timebase = stream->time_base;
    int ret = avcodec_open2(m_codec, codec, nullptr);
    if (ret < 0 || m_codec->sample_rate <= 0 || m_codec->ch_layout.nb_channels <= 0) {
        if (error)
            *error = ret < 0 ? FFmpegInput::errorText(ret) : QStringLiteral("bad stream");
        close();
        return false;
    }
    m_rate = m_codec->sample_rate;
    m_channels = m_codec->ch_layout.nb_channels;
    m_duration = m_reader.duration();
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, m_channels);
    // Rate and channel count are equal on both sides, so only the sample format and its
    // interleaving change. That is why decodeMore() can give the converter room for exactly as
    // many frames as it puts in.
    ret = swr_alloc_set_opts2(&m_swr, &outLayout, AV_SAMPLE_FMT_FLT, m_rate, &m_codec->ch_layout,
                              m_codec->sample_fmt, m_rate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0 || swr_init(m_swr) < 0) {
        if (error)
            *error = QStringLiteral("no resampler");
        close();
        return false;
    }
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    return true;
}

// Takes a frame from the decoder if it has one and feeds a packet only when it answers EAGAIN,
// looping until something readable is pending. Call it only when m_pending is used up, because
// each frame overwrites the buffer.
bool FFmpegAudioDecoder::decodeMore()
{
    while (!m_error) {
        int ret = avcodec_receive_frame(m_codec, m_frame);
        if (ret == 0 && (m_frame->ch_layout.nb_channels != m_channels || m_frame->sample_rate != m_rate)) {
            // The stream changed its layout on the way: the resampler is set up for the
            // first one and would read channels this frame does not have. Left out.
            av_frame_unref(m_frame);
            continue;
        }
        if (ret == 0) {
            if (m_needStart) {
                // Decoding after a seek starts at this frame: drop what lies before the target.
                m_needStart = false;
                const int64_t pts = m_frame->best_effort_timestamp;
                int64_t start = pts == AV_NOPTS_VALUE
                    ? m_seekTarget
                    : av_rescale_q(pts, m_reader.stream()->time_base, AVRational {1, m_rate});
                // At 48000 Hz a seek to 1 s gives target 48000. If the first frame starts at
                // 43008, 4992 frames are to be skipped: four frames of 1024 go entirely and 896
                // samples per channel of the fifth. A frame without a timestamp is taken to start
                // at the target, so nothing is dropped.
                m_skipFrames = std::max<int64_t>(0, m_seekTarget - std::max<int64_t>(0, start));
            }
            const int n = m_frame->nb_samples;
            m_pending.resize(size_t(n) * size_t(m_channels));
            m_pendingAt = 0;
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(m_pending.data())};
            const int got = swr_convert(m_swr, out, n, const_cast<const uint8_t**>(m_frame->extended_data), n);
            av_frame_unref(m_frame);
            if (got < 0) {
                m_error = true;
                return false;
            }
            m_pending.resize(size_t(got) * size_t(m_channels));
            if (m_skipFrames > 0) {
                const int64_t drop = std::min<int64_t>(m_skipFrames, got);
                m_skipFrames -= drop;
                m_pendingAt = size_t(drop) * size_t(m_channels);
            }
            if (m_pendingAt < m_pending.size())
                return true;
            // The whole frame lay before the seek target, so the next one is needed.
            continue;
        }
        if (ret == AVERROR_EOF) {
            m_eof = true;
            return false;
        }
        if (ret != AVERROR(EAGAIN)) {
            m_error = true;
            return false;
        }
        if (m_flushed) {
            m_eof = true;
            return false;
        }
        // The decoder wants input.
        AVFormatContext* ctx = m_reader.formatContext();
        ret = av_read_frame(ctx, m_packet);
        if (ret < 0) {
            // A read failure at the physical end of the file counts as the end, so a truncated
            // file still yields what was decoded.
            if (ret != AVERROR_EOF && !avio_feof(ctx->pb)) {
                m_error = true;
                return false;
            }
            // A null packet starts draining: the decoder gives out the frames it still holds and
            // then answers AVERROR_EOF.
            avcodec_send_packet(m_codec, nullptr);
            m_flushed = true;
            continue;
        }
        if (m_packet->stream_index == m_reader.streamIndex()) {
            ret = avcodec_send_packet(m_codec, m_packet);
            // Invalid data is let pass, so one damaged packet does not end the decoding.
            if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_INVALIDDATA) {
                av_packet_unref(m_packet);
                m_error = true;
                return false;
            }
        }
        av_packet_unref(m_packet);
    }
    return false;
}

// One call can span several decoded frames, or use only part of one. If reading or decoding fails
// after 3000 of 4096 wanted frames, this call answers 3000 and the next one -1, so good samples
// are not lost.
int FFmpegAudioDecoder::read(float* out, int maxFrames)
{
    if (!m_codec)
        return -1;
    int done = 0;
    while (done < maxFrames) {
        if (m_pendingAt >= m_pending.size()) {
            if (m_eof || m_error || !decodeMore())
                break;
        }
        const size_t available = (m_pending.size() - m_pendingAt) / size_t(m_channels);
        const size_t n = std::min(available, size_t(maxFrames - done));
        memcpy(out + size_t(done) * size_t(m_channels), m_pending.data() + m_pendingAt, n * size_t(m_channels) * sizeof(float));
        m_pendingAt += n * size_t(m_channels);
        done += int(n);
    }
    m_position += done;
    if (done == 0 && m_error)
        return -1;
    return done;
}

bool FFmpegAudioDecoder::seek(double seconds)
{
    if (!m_codec)
        return false;
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    const int64_t target = int64_t(std::llround(seconds * m_rate));
    // Start a little early: an AAC frame needs the one before it to decode cleanly.
    const int64_t preroll = 4096;
    const int64_t from = std::max<int64_t>(0, target - preroll);
    AVStream* stream = m_reader.stream();
    const int64_t ts = av_rescale_q(from, AVRational {1, m_rate}, stream->time_base);
    int ret = av_seek_frame(m_reader.formatContext(), m_reader.streamIndex(), ts, AVSEEK_FLAG_BACKWARD);
    // If the early position cannot be reached, start from the beginning; the trimming in
    // decodeMore() then covers the longer distance.
    if (ret < 0 && from > 0)
        ret = av_seek_frame(m_reader.formatContext(), m_reader.streamIndex(), 0, AVSEEK_FLAG_BACKWARD);
    // Drops what the decoder kept from the old position, and lets a decoder that was already
    // drained accept packets again.
    avcodec_flush_buffers(m_codec);
    resetPending();
    if (ret < 0)
        return false;
    m_seekTarget = target;
    m_needStart = true;
    m_skipFrames = 0;
    m_position = target;
    return true;
}
