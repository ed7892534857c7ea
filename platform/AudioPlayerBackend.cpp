/*
 * Decodes a file into floats and writes them to a PulseAudio stream, on a thread started by play()
 * and joined by the owner. play() fixes the start frame, launches run() and waits for its start
 * result; run() then alternates between decoding, writing and updating the heard position. Atomics
 * carry the stop request, volume and position across threads, while the mutex guards the start
 * result and the main loop pointer. The decoder belongs to the thread while it runs, so seeking
 * halts it first. An end of playback is posted back to the owner through m_context.
 */
#include "AudioPlayerBackend.h"

#include "PulseConnection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <vector>

std::unique_ptr<AudioPlayerBackend> AudioPlayerBackend::create(const QString& path, QString* error)
{
    std::unique_ptr<AudioPlayerBackend> player(new AudioPlayerBackend);
    if (!player->m_decoder.open(path, error))
        return nullptr;
    player->m_path = path;
    player->m_duration = player->m_decoder.duration();
    player->m_rate = player->m_decoder.sampleRate();
    player->m_channels = player->m_decoder.channels();
    // Made on the calling thread, because queued calls to this object run on the thread it lives
    // in.
    player->m_context = std::make_unique<QObject>();
    return player;
}

AudioPlayerBackend::~AudioPlayerBackend()
{
    // Destroying a joinable std::thread would terminate the program. A notice still queued is
    // dropped by Qt when m_context is destroyed.
    halt();
}

void AudioPlayerBackend::joinIfDone()
{
    // A run that ends by itself clears m_playing but cannot join itself, so the owner collects it
    // here. play() needs this before assigning a new std::thread over the old one.
    if (m_thread.joinable() && !m_playing.load())
        m_thread.join();
}

double AudioPlayerBackend::currentTime() const
{
    // For example, 66150 heard frames at 44100 Hz are 1.5 seconds.
    if (m_playing.load())
        return std::max(0.0, double(m_heardFrames.load()) / m_rate);
    return m_position;
}

void AudioPlayerBackend::setCurrentTime(double seconds)
{
    // NaN, infinities and negative times all become 0, which also keeps the frame computation in
    // play() defined.
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    if (seconds > m_duration)
        seconds = m_duration;
    const bool wasPlaying = m_playing.load();
    if (wasPlaying)
        halt();
    joinIfDone();
    m_decoder.seek(seconds);
    m_position = seconds;
    if (wasPlaying)
        play();
}

bool AudioPlayerBackend::prepareToPlay()
{
    return m_decoder.isOpen();
}

bool AudioPlayerBackend::play()
{
    if (m_playing.load())
        return true;
    joinIfDone();
    if (!m_decoder.isOpen())
        return false;
    // Start where the position says (after an end, a seek or a pause).
    const int64_t frame = int64_t(std::llround(m_position * m_rate));
    if (m_decoder.position() != frame)
        m_decoder.seek(m_position);
    // All of this state is set before the thread starts, since run() reads it. Setting m_playing
    // later could overwrite the false that a very short file's run has already stored.
    m_startFrame = frame;
    m_heardFrames = frame;
    m_stopRequested = false;
    m_startResult = 0;
    m_loopsLeft = m_loops;
    m_playing = true;
    m_thread = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers spurious wakeups and a result posted before the wait began. A result
    // still 0 after ten seconds counts as a failure.
    m_cond.wait_for(lock, std::chrono::seconds(10), [this] { return m_startResult != 0; });
    const bool ok = m_startResult == 1;
    lock.unlock();
    if (!ok) {
        m_stopRequested = true;
        if (m_thread.joinable())
            m_thread.join();
        m_playing = false;
    }
    return ok;
}

void AudioPlayerBackend::halt()
{
    m_stopRequested = true;
    {
        // The lock keeps the loop alive during the wakeup: run() clears the pointer under the same
        // mutex before releasing the loop. The wakeup ends a blocking iteration, so that the stop
        // flag is looked at.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_mainloop)
            pa_mainloop_wakeup(m_mainloop);
    }
    if (m_thread.joinable())
        m_thread.join();
    // A run that reached its end has already cleared m_playing and set the position to 0; the
    // exchange keeps that 0 from being overwritten.
    if (m_playing.exchange(false))
        m_position = std::clamp(double(m_heardFrames.load()) / m_rate, 0.0, m_duration);
}

void AudioPlayerBackend::pause()
{
    halt();
}

void AudioPlayerBackend::stop()
{
    halt();
}

namespace {

// Runs the main loop until the operation ends (or the stream fails).
void waitOperation(pa_mainloop* ml, pa_stream* stream, pa_operation* op)
{
    if (!op)
        return;
    // Nothing else drives this main loop, so it is iterated here. The stream check ends the wait
    // when the connection breaks while the operation is still pending.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        pa_mainloop_iterate(ml, 1, nullptr);
    pa_operation_unref(op);
}

int64_t latencyFrames(pa_stream* stream, int rate)
{
    pa_usec_t usec = 0;
    int negative = 0;
    // No timing data yet, or a negative latency, counts as no delay. Otherwise 100000 microseconds
    // at 48000 Hz are 4800 frames.
    if (pa_stream_get_latency(stream, &usec, &negative) < 0 || negative)
        return 0;
    return int64_t(usec * uint64_t(rate) / 1000000);
}

} // namespace

void AudioPlayerBackend::run()
{
    pa_mainloop* ml = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "Murmelo player");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mainloop = ml;
    }
    pa_stream* stream = nullptr;
    bool ready = ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready && !m_stopRequested.load()) {
        const pa_context_state_t s = pa_context_get_state(ctx);
        if (s == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(s))
            ready = false;
        else
            pa_mainloop_iterate(ml, 1, nullptr);
    }
    const uint32_t frameBytes = uint32_t(m_channels) * sizeof(float);
    if (ready && !m_stopRequested.load()) {
        pa_sample_spec sampleSpec;
        sampleSpec.format = PA_SAMPLE_FLOAT32LE;
        sampleSpec.rate = uint32_t(m_rate);
        sampleSpec.channels = uint8_t(m_channels);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        // At 48000 Hz in stereo this is 4800 * 8 = 38400 bytes. The fields set to -1 leave the
        // choice to the server.
        attr.tlength = uint32_t(m_rate / 10) * frameBytes; // 0.1 s
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        stream = pa_stream_new(ctx, "Playback", &sampleSpec, nullptr);
        ready = stream
            && pa_stream_connect_playback(stream, nullptr, &attr,
                                          pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                                            | PA_STREAM_INTERPOLATE_TIMING),
                                          nullptr, nullptr) >= 0;
        while (ready && !m_stopRequested.load()) {
            const pa_stream_state_t s = pa_stream_get_state(stream);
            if (s == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(s))
                ready = false;
            else
                pa_mainloop_iterate(ml, 1, nullptr);
        }
    } else {
        ready = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Releases play(), on failure too; otherwise it would sit out its full timeout.
        m_startResult = ready ? 1 : -1;
        m_cond.notify_all();
    }

    int64_t written = m_startFrame;
    bool ended = false;
    bool failed = false;
    std::vector<float> buffer;
    while (ready && !m_stopRequested.load()) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            failed = true;
            break;
        }
        size_t writable = pa_stream_writable_size(stream);
        if (writable == size_t(-1)) {
            failed = true;
            break;
        }
        // No room for a whole frame: block until the server reports something, then refresh the
        // position, which advances while the buffer plays.
        if (writable < frameBytes) {
            pa_mainloop_iterate(ml, 1, nullptr);
            m_heardFrames = std::max(m_startFrame, written - latencyFrames(stream, m_rate));
            continue;
        }
        // The cap bounds one round, so a stop or a volume change is noticed between blocks.
        const int frames = int(std::min<size_t>(writable / frameBytes, 4096));
        buffer.resize(size_t(frames) * size_t(m_channels));
        const int n = m_decoder.read(buffer.data(), frames);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            // A negative count repeats without end, and 2 gives three passes. The count was copied
            // in play(), so a change made during playback applies from the next play().
            if (m_loopsLeft != 0) {
                if (m_loopsLeft > 0)
                    --m_loopsLeft;
                m_decoder.seek(0);
                written = 0;
                continue;
            }
            ended = true;
            break;
        }
        const float v = m_volume.load();
        if (v != 1.0f)
            for (size_t i = 0; i < size_t(n) * size_t(m_channels); ++i)
                buffer[i] *= v;
        if (pa_stream_write(stream, buffer.data(), size_t(n) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            failed = true;
            break;
        }
        written += n;
        // Frames written but still buffered have not been heard: 48000 written with a latency of
        // 4800 gives 43200.
        m_heardFrames = std::max(m_startFrame, written - latencyFrames(stream, m_rate));
    }
    if (stream && ready) {
        if (ended && !m_stopRequested.load()) {
            // Draining lets the buffered tail sound before the end is announced.
            waitOperation(ml, stream, pa_stream_drain(stream, nullptr, nullptr));
            m_heardFrames = written;
        } else if (!ended) {
            // The position is taken before the flush, which discards the buffered audio and so
            // changes the latency it is computed from.
            m_heardFrames = std::max(m_startFrame, written - latencyFrames(stream, m_rate));
            waitOperation(ml, stream, pa_stream_flush(stream, nullptr, nullptr));
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mainloop = nullptr;
    }
    releasePulseStream(ml, ctx, stream);

    // After a requested stop none of this runs: halt() records the heard position instead.
    if (ready && (ended || failed) && !m_stopRequested.load()) {
        // Played to the end (or the stream broke): back to the start, notice on the owner's
        // thread. The player is marked as stopped before the notice goes out, so that an
        // owner answering it at once finds it stopped (and does not take it for restarted).
        const bool successfully = ended;
        m_position = 0;
        m_decoder.seek(0);
        m_playing = false;
        QMetaObject::invokeMethod(m_context.get(), [this, successfully] {
            if (m_playing.load())
                return; // restarted in the meantime
            joinIfDone();
            if (m_finished)
                m_finished(this, successfully);
        }, Qt::QueuedConnection);
    }
}
