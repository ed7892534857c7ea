/*
 * Measures the loudness of interleaved float audio, sizes capture buffers and plays PCM from
 * memory through the capture interface. The memory capture runs one worker thread per start(): it
 * walks the samples, hands out full buffers, then sets the finished flag and wakes waiters. That
 * thread reads the object's own PCM, so stop() must join it before the object goes away.
 */
#include "AudioCapture.h"

#include "PulseAudioCapture.h"

#include <cmath>

AudioLevel measureAudioLevel(const float* interleaved, int frames, int channels)
{
    AudioLevel level;
    if (frames <= 0 || channels <= 0 || !interleaved)
        return level;
    float peak = 0;
    double sum = 0;
    for (int i = 0; i < frames; ++i) {
        const float v = interleaved[size_t(i) * size_t(channels)];
        const float a = std::fabs(v);
        // Peak takes the magnitude, so a trough of -0.8 counts as 0.8.
        if (a > peak)
            peak = a;
        sum += double(v) * v;
    }
    const double rms = std::sqrt(sum / frames);
    auto toDb = [](double amplitude) {
        // Written as a negation so that NaN also lands on the floor; log10(0) would give -inf.
        if (!(amplitude > 0))
            return kAudioLevelFloorDb;
        const double db = 20.0 * std::log10(amplitude);
        return db < kAudioLevelFloorDb ? kAudioLevelFloorDb : float(db);
    };
    level.peakPower = toDb(peak);
    level.averagePower = toDb(rms);
    return level;
}

int captureBufferFrames(double sampleRate, unsigned framesPerPacket, float seconds)
{
    const int frames = int(std::ceil(double(seconds) * sampleRate));
    if (framesPerPacket == 0)
        return std::max(1, frames);
    // Rounds down to whole packets: 0.5 s at 44100 Hz is 22050 frames, which at 1024 per packet
    // gives 21 packets, 21504 frames.
    const int packets = std::max(1, frames / int(framesPerPacket));
    return packets * int(framesPerPacket);
}

MemoryAudioCapture::MemoryAudioCapture(QByteArray pcm)
    : m_pcm(std::move(pcm))
{
}

MemoryAudioCapture::~MemoryAudioCapture()
{
    stop();
}

bool MemoryAudioCapture::start(const Config& config, BufferCallback callback, QString* error)
{
    // A thread that has run to its end stays joinable, so a restart needs stop() first.
    if (m_thread.joinable() || config.channels <= 0 || config.bufferFrames <= 0) {
        if (error)
            *error = QStringLiteral("cannot start");
        return false;
    }
    m_stop = false;
    m_finished = false;
    m_thread = std::thread([this, config, callback = std::move(callback)] {
        const auto* data = reinterpret_cast<const float*>(m_pcm.constData());
        const qsizetype total = m_pcm.size() / qsizetype(sizeof(float)) / config.channels;
        for (qsizetype at = 0; at + config.bufferFrames <= total && !m_stop.load(); at += config.bufferFrames)
            callback(data + at * config.channels, config.bufferFrames);
        // Also set when m_stop cut the loop short, so a waiter is released either way.
        m_finished = true;
        m_finished.notify_all();
    });
    return true;
}

void MemoryAudioCapture::waitUntilFinished()
{
    while (!m_finished.load() && m_thread.joinable())
        m_finished.wait(false);
}

void MemoryAudioCapture::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

std::unique_ptr<AudioCapture> makePlatformAudioCapture()
{
    return std::make_unique<PulseAudioCapture>();
}
