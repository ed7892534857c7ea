// stop-stall: the longest stall of the main thread while a 60-minute recording is stopped
// (from the call of stop() until its file has been finalised and given back), divided by
// that of a 1-minute recording in the same run. The stall is the longest gap between the
// ticks of a 1 ms main-thread timer, stop() itself included. The recordings are fed from
// memory as fast as they can be encoded, one second of speech-like PCM over and over.
#include "AudioCapture.h"
#include "TKRecorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

constexpr int kRate = 44100;

// Feeds the same second of PCM `seconds` times, in buffers of the configured size, from a
// thread of its own, as fast as the callback returns.
class RepeatingCapture : public AudioCapture {
public:
    RepeatingCapture(const std::vector<float>* second, int seconds) : m_second(second), m_seconds(seconds) { }
    ~RepeatingCapture() override { stop(); }
    bool start(const Config& config, BufferCallback callback, QString*) override
    {
        m_thread = std::thread([this, config, callback = std::move(callback)] {
            const qint64 total = qint64(m_seconds) * kRate;
            std::vector<float> buffer(size_t(config.bufferFrames) * 2);
            qint64 frame = 0;
            while (!m_stop && frame + config.bufferFrames <= total) {
                for (int i = 0; i < config.bufferFrames; ++i)
                    for (int c = 0; c < 2; ++c)
                        buffer[size_t(i) * 2 + size_t(c)] = (*m_second)[size_t((frame + i) % kRate) * 2 + size_t(c)];
                callback(buffer.data(), config.bufferFrames);
                frame += config.bufferFrames;
            }
            m_finished = true;
        });
        return true;
    }
    void stop() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool isRunning() const override { return m_thread.joinable(); }
    bool finished() const { return m_finished; }

private:
    const std::vector<float>* m_second;
    int m_seconds;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_finished {false};
};

std::vector<float> speechSecond()
{
    std::vector<float> pcm(size_t(kRate) * 2);
    double phase = 0;
    for (int i = 0; i < kRate; ++i) {
        const double t = double(i) / kRate;
        phase += 2 * M_PI * (220 + 180 * std::sin(2 * M_PI * t)) / kRate;
        pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] = float(0.3 * std::sin(phase) * (t < 0.9 ? 1.0 : 0.1));
    }
    return pcm;
}

// Records `seconds` into a new file and answers the longest main-thread stall (ms) of its
// stop, or a negative value when the recording failed.
double stopStall(const QString& path, int seconds, const std::vector<float>& second)
{
    RepeatingCapture* capture = nullptr;
    TKRecorder recorder([&]() -> std::unique_ptr<AudioCapture> {
        auto c = std::make_unique<RepeatingCapture>(&second, seconds);
        capture = c.get();
        return c;
    });
    recorder.setInputDeviceUID(QStringLiteral("memory"));
    recorder.setPath(path);
    recorder.start();
    if (!recorder.isRecording() || !capture)
        return -1;
    while (!capture->finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    QEventLoop loop;
    QElapsedTimer clock;
    qint64 last = -1, longest = 0;
    QTimer ticks;
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            longest = std::max(longest, now - last);
        last = now;
    });
    bool finalised = false;
    QTimer::singleShot(20, [&] {
        recorder.stop();
        recorder.runWhenFinalised([&] {
            finalised = true;
            QTimer::singleShot(20, &loop, &QEventLoop::quit); // a few more ticks
        });
    });
    clock.start();
    ticks.start();
    loop.exec();
    if (!finalised || recorder.duration() < seconds - 1)
        return -1;
    return double(longest) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const std::vector<float> second = speechSecond();
    // The anchor: the median of three 1-minute stops.
    std::vector<double> shortStalls;
    for (int i = 0; i < 3; ++i)
        shortStalls.push_back(stopStall(dir.filePath(QStringLiteral("short%1.m4a").arg(i)), 60, second));
    std::sort(shortStalls.begin(), shortStalls.end());
    const double anchor = shortStalls[1];
    const double longStall = stopStall(dir.filePath(QStringLiteral("long.m4a")), 3600, second);
    if (shortStalls.front() <= 0 || longStall <= 0) {
        fprintf(stderr, "bench_stopstall: a recording failed\n");
        return 1;
    }
    printf("stop-stall: %.3f (goal <= 2)\n", longStall / anchor);
    fprintf(stderr, "bench_stopstall: 60 min %.2f ms, 1 min %.2f ms (of %.2f, %.2f, %.2f)\n", longStall, anchor,
            shortStalls[0], shortStalls[1], shortStalls[2]);
    return 0;
}
