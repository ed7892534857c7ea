#pragma once
// The audio input queue: captures PCM from an input device on a thread of its own and
// hands it over in buffers of a fixed number of frames, as interleaved 32-bit floats.
//
// PulseAudioCapture (PulseAudioCapture.h) records from a PulseAudio source; MemoryAudio-
// Capture feeds PCM from memory as fast as the consumer takes it (benchmarks, tests of the
// consumer's logic).
//
// The level of a buffer: the peak and the average (RMS) power of channel 0 in dB relative
// to full scale, clamped to kAudioLevelFloorDb (silence never gives -inf).

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

constexpr float kAudioLevelFloorDb = -120.0f;

struct AudioLevel {
    float averagePower = kAudioLevelFloorDb; // dB
    float peakPower = kAudioLevelFloorDb;    // dB
};

// The level of channel 0 of `frames` interleaved frames.
AudioLevel measureAudioLevel(const float* interleaved, int frames, int channels);

// The number of frames of a capture buffer: frames = ceil(seconds × rate); for a packetised
// format of `framesPerPacket` frames per packet the buffer holds whole packets, at least one
// (frames ÷ framesPerPacket × framesPerPacket); otherwise `frames`.
int captureBufferFrames(double sampleRate, unsigned framesPerPacket, float seconds);

class AudioCapture {
public:
    struct Config {
        double sampleRate = 44100;
        int channels = 2;
        int bufferFrames = 4096;  // frames per buffer handed to the callback
        QString deviceUID;        // empty: the default input
    };
    // Called on the capture thread with one full buffer.
    using BufferCallback = std::function<void(const float* interleaved, int frames)>;

    virtual ~AudioCapture() = default;

    // Starts capturing and answers once the stream runs (true) or failed (false, reason in
    // *error). When the device of `config` cannot be used, the default input is used
    // instead and usedFallbackDevice() answers true.
    virtual bool start(const Config& config, BufferCallback callback, QString* error = nullptr) = 0;
    // Stops at once; no callback runs after this returns. Safe to call when not running.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual bool usedFallbackDevice() const { return false; }

    // Called on the capture thread when a running capture breaks off by itself (the device
    // went away, the server quit); no buffer follows. Set before start().
    void setFailureHandler(std::function<void(const QString& why)> handler) { m_failureHandler = std::move(handler); }

protected:
    std::function<void(const QString& why)> m_failureHandler;
};

// Feeds `pcm` (interleaved float frames of the configured channels) in buffers of the
// configured size from its own thread, as fast as the callback returns; a last partial
// buffer is left out. finished() answers true once everything was handed over.
class MemoryAudioCapture : public AudioCapture {
public:
    explicit MemoryAudioCapture(QByteArray pcm);
    ~MemoryAudioCapture() override;

    bool start(const Config& config, BufferCallback callback, QString* error = nullptr) override;
    void stop() override;
    bool isRunning() const override { return m_thread.joinable(); }
    bool finished() const { return m_finished.load(); }
    // Blocks until everything was fed (or stop() is called).
    void waitUntilFinished();

private:
    QByteArray m_pcm;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_finished {false};
};

// Makes the platform's capture for the recorder: PulseAudioCapture.
using AudioCaptureFactory = std::function<std::unique_ptr<AudioCapture>()>;
std::unique_ptr<AudioCapture> makePlatformAudioCapture();
