#include "AudioPlayerBackend.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <pulse/error.h>
#include <pulse/simple.h>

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
    player->m_context = std::make_unique<QObject>();
    return player;
}

AudioPlayerBackend::~AudioPlayerBackend()
{
    halt();
}

void AudioPlayerBackend::joinIfDone()
{
    if (m_thread.joinable() && !m_playing.load())
        m_thread.join();
}

double AudioPlayerBackend::currentTime() const
{
    if (m_playing.load())
        return std::max(0.0, double(m_heardFrames.load()) / m_rate);
    return m_position;
}

void AudioPlayerBackend::setCurrentTime(double seconds)
{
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
    m_startFrame = frame;
    m_heardFrames = frame;
    m_stopRequested = false;
    m_startResult = 0;
    m_loopsLeft = m_loops;
    m_playing = true;
    m_thread = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(m_mutex);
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
    if (m_thread.joinable())
        m_thread.join();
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

void AudioPlayerBackend::run()
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = uint32_t(m_rate);
    spec.channels = uint8_t(m_channels);
    pa_buffer_attr attr;
    const uint32_t frameBytes = uint32_t(m_channels) * sizeof(float);
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(m_rate / 10) * frameBytes; // 0.1 s
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    int err = 0;
    pa_simple* out = pa_simple_new(nullptr, "Murmelo", PA_STREAM_PLAYBACK, nullptr, "Playback", &spec, nullptr,
                                   &attr, &err);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startResult = out ? 1 : -1;
        m_cond.notify_all();
    }
    if (!out)
        return;
    const int chunk = 1024;
    std::vector<float> buffer(size_t(chunk) * size_t(m_channels));
    int64_t written = m_startFrame;
    bool ended = false;
    bool failed = false;
    while (!m_stopRequested.load()) {
        const int n = m_decoder.read(buffer.data(), chunk);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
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
        if (pa_simple_write(out, buffer.data(), size_t(n) * frameBytes, &err) < 0) {
            failed = true;
            break;
        }
        written += n;
        const pa_usec_t latency = pa_simple_get_latency(out, &err);
        const int64_t lag = latency == pa_usec_t(-1) ? 0 : int64_t(latency * uint64_t(m_rate) / 1000000);
        m_heardFrames = std::max(m_startFrame, written - lag);
    }
    if (ended) {
        pa_simple_drain(out, &err);
        m_heardFrames = written;
    } else {
        const pa_usec_t latency = pa_simple_get_latency(out, &err);
        const int64_t lag = latency == pa_usec_t(-1) ? 0 : int64_t(latency * uint64_t(m_rate) / 1000000);
        pa_simple_flush(out, &err);
        m_heardFrames = std::max(m_startFrame, written - lag);
    }
    pa_simple_free(out);
    if ((ended || failed) && !m_stopRequested.load()) {
        // Played to the end (or the stream broke): back to the start, notice on the owner's thread.
        const bool successfully = ended;
        QObject* context = m_context.get();
        QMetaObject::invokeMethod(context, [this, successfully] {
            if (m_playing.load())
                return; // restarted in the meantime
            joinIfDone();
            if (m_finished)
                m_finished(this, successfully);
        }, Qt::QueuedConnection);
        m_position = 0;
        m_decoder.seek(0);
        m_playing = false;
    }
}
