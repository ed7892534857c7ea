/*
 * Records audio from PulseAudio on a thread of its own and hands it out in buffers of a fixed
 * size. start() launches run() and sleeps until run() reports through setStartState() that the
 * stream is up or has failed; run() then turns the main loop until stop() or a broken stream ends
 * it. Samples go from onRead() through takeSamples() to the callback, all on that thread. m_stop
 * ends its loops, and m_mutex guards the start report and the main loop pointer that stop() uses
 * to wake the thread.
 */
#include "PulseAudioCapture.h"

#include "PulseConnection.h"

#include <QElapsedTimer>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

namespace {

// Used by the capture thread alone. The two pointers lead to members of the PulseAudioCapture,
// which outlives the thread because its destructor joins it.
struct StreamState {
    std::vector<float> buffer; // the buffer being filled
    size_t filled = 0;         // floats in buffer
    std::vector<float> chunk;  // partial chunk of 1024 frames
    size_t chunkFilled = 0;
    int channels = 2;
    const AudioCapture::BufferCallback* callback = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

// Appends samples; whenever a 1024-frame chunk is complete it goes into the buffer, and a
// full buffer goes to the callback.
void takeSamples(StreamState& s, const float* data, size_t count)
{
    const size_t chunkFloats = s.chunk.size();
    // Checking the flag on each pass stops further callbacks soon after stop(), even in the middle
    // of a large block.
    while (count > 0 && !s.stop->load(std::memory_order_relaxed)) {
        const size_t n = std::min(count, chunkFloats - s.chunkFilled);
        // Null data stands for a hole: it is written as zeros, so the recording keeps its length.
        if (data)
            memcpy(s.chunk.data() + s.chunkFilled, data, n * sizeof(float));
        else
            memset(s.chunk.data() + s.chunkFilled, 0, n * sizeof(float));
        s.chunkFilled += n;
        count -= n;
        if (data)
            data += n;
        if (s.chunkFilled < chunkFloats)
            continue;
        s.chunkFilled = 0;
        // A chunk is 1024 frames; the buffer holds whole chunks or less than one chunk.
        size_t at = 0;
        // The loop also splits a chunk across buffers. With 2 channels and 1536-frame buffers
        // (3072 floats), the first chunk leaves 2048 floats; the second adds 1024, which triggers
        // the callback, and its other 1024 start the next buffer.
        while (at < chunkFloats) {
            const size_t m = std::min(chunkFloats - at, s.buffer.size() - s.filled);
            memcpy(s.buffer.data() + s.filled, s.chunk.data() + at, m * sizeof(float));
            s.filled += m;
            at += m;
            if (s.filled == s.buffer.size()) {
                (*s.callback)(s.buffer.data(), int(s.buffer.size() / size_t(s.channels)));
                s.filled = 0;
            }
        }
    }
}

void onRead(pa_stream* stream, size_t, void* user)
{
    auto* s = static_cast<StreamState*>(user);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means nothing is queued, and then there is nothing to drop. A hole has null
        // data but a size, so it goes on to takeSamples() and must be dropped like real data.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        takeSamples(*s, static_cast<const float*>(data), bytes / sizeof(float));
        pa_stream_drop(stream);
    }
}

} // namespace

PulseAudioCapture::PulseAudioCapture() = default;

PulseAudioCapture::~PulseAudioCapture()
{
    // Destroying a std::thread that is still joinable would terminate the program.
    stop();
}

void PulseAudioCapture::setStartState(StartState state, const QString& error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startState = state;
    m_startError = error;
    m_cond.notify_all();
}

bool PulseAudioCapture::start(const Config& config, BufferCallback callback, QString* error)
{
    // A thread that ended by itself after a failure is still joinable, so stop() must come before
    // the next start().
    if (m_thread.joinable()) {
        if (error)
            *error = QStringLiteral("already running");
        return false;
    }
    // takeSamples() relies on these checks: with an empty buffer its copy loop would never
    // advance.
    if (config.channels <= 0 || config.sampleRate <= 0 || config.bufferFrames <= 0) {
        if (error)
            *error = QStringLiteral("bad format");
        return false;
    }
    // These are set before the thread exists, so it sees them without the lock. run() keeps a
    // pointer to m_callback, which must not change until the thread is joined.
    m_callback = std::move(callback);
    m_stop = false;
    m_fallback = false;
    m_startState = StartState::Pending;
    m_thread = std::thread([this, config] { run(config); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // run() tests its own 5-second limits only between main loop iterations, which can sleep as
    // long as no event comes. This limit frees the caller in that case too, and stop() then wakes
    // and joins the thread.
    const bool answered = m_cond.wait_for(lock, std::chrono::seconds(10),
                                          [this] { return m_startState != StartState::Pending; });
    const bool ok = answered && m_startState == StartState::Running;
    const QString why = answered ? m_startError : QStringLiteral("time-out");
    lock.unlock();
    if (!ok) {
        stop();
        if (error)
            *error = why;
    }
    return ok;
}

// Can be called repeatedly or without a start. It must not be called from the callback or the
// failure handler: both run on the capture thread, which cannot join itself.
void PulseAudioCapture::stop()
{
    m_stop = true;
    {
        // run() clears m_mainloop under this lock before it frees the loop, so the loop cannot
        // vanish between the load and the wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pa_mainloop* ml = m_mainloop.load())
            pa_mainloop_wakeup(ml);
    }
    if (m_thread.joinable())
        m_thread.join();
}

void PulseAudioCapture::run(Config config)
{
    pa_mainloop* ml = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "Murmelo recorder");
    m_mainloop = ml;
    pa_stream* stream = nullptr;
    StreamState state;
    state.channels = config.channels;
    state.buffer.resize(size_t(config.bufferFrames) * size_t(config.channels));
    state.chunk.resize(size_t(kChunkFrames) * size_t(config.channels));
    state.callback = &m_callback;
    state.stop = &m_stop;

    auto iterate = [ml] { pa_mainloop_iterate(ml, 1, nullptr); };
    auto fail = [&](const QString& why) { setStartState(StartState::Failed, why); };

    bool connected = ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    QElapsedTimer timer;
    timer.start();
    while (connected && !m_stop) {
        const pa_context_state_t s = pa_context_get_state(ctx);
        if (s == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(s) || timer.elapsed() > 5000) {
            connected = false;
            break;
        }
        iterate();
    }
    bool running = false;
    if (!connected || m_stop) {
        // This also answers when stop() interrupted the connecting, so a waiting start() does not
        // sit out its time limit.
        fail(ctx ? QString::fromUtf8(pa_strerror(pa_context_errno(ctx))) : QStringLiteral("no context"));
    } else {
        pa_sample_spec sampleSpec;
        sampleSpec.format = PA_SAMPLE_FLOAT32LE;
        sampleSpec.rate = uint32_t(config.sampleRate);
        sampleSpec.channels = uint8_t(config.channels);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        // Asks for fragments of one chunk: for 2 channels 1024 * 2 * 4 = 8192 bytes. The fields
        // set to -1 leave the choice to the server.
        attr.fragsize = uint32_t(kChunkFrames * config.channels * sizeof(float));
        const QByteArray device = config.deviceUID.toUtf8();
        // The first attempt uses the configured device, or the default source if none is set. The
        // second exists only to fall back from a configured device to the default source.
        for (int attempt = 0; attempt < 2 && !running && !m_stop; ++attempt) {
            const bool useDevice = attempt == 0 && !device.isEmpty();
            if (attempt == 1 && device.isEmpty())
                break;
            stream = pa_stream_new(ctx, "Recording", &sampleSpec, nullptr);
            if (!stream)
                break;
            pa_stream_set_read_callback(stream, onRead, &state);
            if (pa_stream_connect_record(stream, useDevice ? device.constData() : nullptr, &attr,
                                         PA_STREAM_ADJUST_LATENCY) < 0) {
                pa_stream_unref(stream);
                stream = nullptr;
                continue;
            }
            timer.restart();
            while (!m_stop) {
                const pa_stream_state_t s = pa_stream_get_state(stream);
                if (s == PA_STREAM_READY) {
                    running = true;
                    break;
                }
                if (!PA_STREAM_IS_GOOD(s) || timer.elapsed() > 5000)
                    break;
                iterate();
            }
            if (!running) {
                // The next attempt uses the same `state`, so this stream must not deliver into it
                // any more.
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
                stream = nullptr;
            } else if (attempt == 1) {
                // Written before setStartState() takes the mutex, so the caller of start() sees it
                // once start() has returned.
                m_fallback = true;
            }
        }
        if (running)
            setStartState(StartState::Running);
        else
            fail(QString::fromUtf8(pa_strerror(pa_context_errno(ctx))));
    }

    // When the stream or the connection breaks, the handler is told on this thread and the thread
    // ends; isRunning() stays true until stop() joins it.
    while (running && !m_stop) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
            if (m_failureHandler)
                m_failureHandler(QString::fromUtf8(pa_strerror(pa_context_errno(ctx))));
            break;
        }
        iterate();
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_mainloop = nullptr;
    }
    releasePulseStream(ml, ctx, stream);
}
