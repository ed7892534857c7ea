#pragma once
// Capture from a PulseAudio source: a record stream (32-bit float, the configured rate
// and channels; PulseAudio converts) read on our own thread, which runs a private
// PulseAudio main loop. Data is taken in chunks of 1024 frames and handed to the callback
// in buffers of Config::bufferFrames frames. Holes in the stream count as silence.

#include "AudioCapture.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

struct pa_mainloop;

class PulseAudioCapture : public AudioCapture {
public:
    PulseAudioCapture();
    ~PulseAudioCapture() override;

    bool start(const Config& config, BufferCallback callback, QString* error = nullptr) override;
    void stop() override;
    bool isRunning() const override { return m_thread.joinable(); }
    bool usedFallbackDevice() const override { return m_fallback; }

    static constexpr int kChunkFrames = 1024;

private:
    enum class StartState { Pending, Running, Failed };
    void run(Config config);
    void setStartState(StartState state, const QString& error = QString());

    BufferCallback m_callback;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<pa_mainloop*> m_mainloop {nullptr};
    bool m_fallback = false;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    StartState m_startState = StartState::Pending;
    QString m_startError;
};
