#pragma once
// Plays one audio file: an FFmpeg decoder feeding a PulseAudio playback stream (the
// server's default sink) from a thread of its own.
//
// Opening is synchronous and knows the duration. play() answers whether playback
// started; pause() and stop() keep the position; currentTime() follows what was heard.
// When the file has played to its end, the position goes back to 0 and the finished
// handler runs on the thread that made the player (which runs a Qt event loop), never
// while a call of this player is on the stack. Used from that one thread only.

#include "FFmpegAudioDecoder.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;
struct pa_mainloop;

class AudioPlayerBackend {
public:
    // (player, successfully)
    using FinishedHandler = std::function<void(AudioPlayerBackend* player, bool successfully)>;

    // A player for the file, or null (with the reason in *error) when it cannot be opened
    // as audio.
    static std::unique_ptr<AudioPlayerBackend> create(const QString& path, QString* error = nullptr);
    ~AudioPlayerBackend();

    QString path() const { return m_path; }
    double duration() const { return m_duration; }

    int numberOfLoops() const { return m_loops; }
    void setNumberOfLoops(int loops) { m_loops = loops; }
    float volume() const { return m_volume.load(); }
    void setVolume(float volume) { m_volume = std::clamp(volume, 0.0f, 1.0f); }
    void setFinishedHandler(FinishedHandler handler) { m_finished = std::move(handler); }

    double currentTime() const;
    void setCurrentTime(double seconds);

    // Connects to the server ahead of play(); true when ready.
    bool prepareToPlay();
    bool play();
    void pause();
    void stop();
    bool isPlaying() const { return m_playing.load(); }

private:
    AudioPlayerBackend() = default;
    void run();
    void halt(); // stops the thread, keeping the position heard
    void joinIfDone();

    QString m_path;
    double m_duration = 0;
    int m_loops = 0;
    int m_rate = 0;
    int m_channels = 0;
    std::atomic<float> m_volume {1.0f};
    FinishedHandler m_finished;
    std::unique_ptr<QObject> m_context; // receives the end notice on the owner's thread

    // Touched by the playing thread while it runs, by the owner otherwise.
    FFmpegAudioDecoder m_decoder;
    double m_position = 0;                // seconds, while not playing

    std::thread m_thread;
    std::atomic<bool> m_playing {false};
    std::atomic<bool> m_stopRequested {false};
    std::atomic<int64_t> m_heardFrames {0}; // position heard while playing (frames)
    int64_t m_startFrame = 0;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_startResult = 0; // 0 pending, 1 playing, -1 failed
    int m_loopsLeft = 0;
    pa_mainloop* m_mainloop = nullptr; // under m_mutex
};
