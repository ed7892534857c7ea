// record-encode-cost: the CPU time of the recorder's path from captured buffers to the file
// (level of each buffer, the skip-silence test, AAC encoding, fragmented writing, the
// finalising into a plain M4A) for 10 minutes of PCM fed from memory instead of
// PulseAudio, divided by the CPU time of
//     ffmpeg -f s16le -ac 2 -ar 44100 -i - -c:a aac -b:a 128k out.m4a
// on the same PCM in the same run.
//
// record-flush-cost: a recording with its data flushed to disk while it runs, divided by
// the same recording without the flushes, in the same run: the larger of the two ratios of
// the process's CPU time and of the capture callback's own wall time (a flush that stalled
// the capture path would show there). Two minutes of PCM are fed at ten times real time
// with the flush interval shortened by the same factor, so the file sees as many flushes
// per recorded second as a real recording does; the best of three runs of each counts.
#include "AudioCapture.h"
#include "M4AWriter.h"
#include "TKRecorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 600;

double cpuSeconds(int who)
{
    struct rusage u;
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Speech-like: a wandering tone with noise and short pauses (never ten silent buffers).
void makeSignal(QByteArray& floats, QByteArray& shorts)
{
    const qsizetype frames = qsizetype(kRate) * kSeconds;
    floats.resize(frames * 2 * qsizetype(sizeof(float)));
    shorts.resize(frames * 2 * qsizetype(sizeof(qint16)));
    auto* f = reinterpret_cast<float*>(floats.data());
    auto* s = reinterpret_cast<qint16*>(shorts.data());
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    double phase = 0;
    for (qsizetype i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const double frequency = 220 + 180 * std::sin(2 * M_PI * 0.3 * t);
        phase += 2 * M_PI * frequency / kRate;
        const bool pause = std::fmod(t, 4.0) > 3.6;
        const float v = (pause ? 0.0f : float(0.3 * std::sin(phase))) + noise(random);
        for (int c = 0; c < 2; ++c) {
            const qint16 q = qint16(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767));
            s[i * 2 + c] = q;
            f[i * 2 + c] = float(q) / 32768.0f;
        }
    }
}

// Feeds PCM in buffers at `speed` times real time from its own thread and adds up the
// wall time spent in the callback.
class PacedCapture : public AudioCapture {
public:
    PacedCapture(const QByteArray& pcm, double speed)
        : m_pcm(pcm)
        , m_speed(speed)
    {
    }
    ~PacedCapture() override { stop(); }
    bool start(const Config& config, BufferCallback callback, QString*) override
    {
        m_stop = false;
        m_thread = std::thread([this, config, callback = std::move(callback)] {
            const auto* data = reinterpret_cast<const float*>(m_pcm.constData());
            const qsizetype total = m_pcm.size() / qsizetype(sizeof(float)) / config.channels;
            const auto begin = std::chrono::steady_clock::now();
            int64_t fed = 0;
            for (qsizetype at = 0; at + config.bufferFrames <= total && !m_stop.load(); at += config.bufferFrames) {
                std::this_thread::sleep_until(begin + std::chrono::duration<double>(double(fed) / config.sampleRate / m_speed));
                const auto before = std::chrono::steady_clock::now();
                callback(data + at * config.channels, config.bufferFrames);
                m_callbackSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
                fed += config.bufferFrames;
            }
            m_finished = true;
            m_finished.notify_all();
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
    void waitUntilFinished()
    {
        while (!m_finished.load())
            m_finished.wait(false);
    }
    double callbackSeconds() const { return m_callbackSeconds; }

private:
    const QByteArray& m_pcm;
    double m_speed;
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_finished {false};
    double m_callbackSeconds = 0;
};

struct FlushRun {
    double cpu = 0;      // seconds of the process, start to the end of the capture
    double callback = 0; // seconds in the capture callback
    int64_t syncs = 0;
};

// One paced recording of `pcm` into `path`, its data flushed every `interval` (0: never).
bool pacedRecording(const QByteArray& pcm, const QString& path, std::chrono::milliseconds interval, FlushRun& run)
{
    constexpr double kSpeed = 10;
    PacedCapture* capture = nullptr;
    TKRecorder recorder([&]() -> std::unique_ptr<AudioCapture> {
        auto c = std::make_unique<PacedCapture>(pcm, kSpeed);
        capture = c.get();
        return c;
    });
    std::atomic<int64_t> syncs {0};
    M4AWriter::setDataSyncHookForTesting([&](const QString&) { ++syncs; });
    recorder.setInputDeviceUID(QStringLiteral("memory"));
    recorder.setDataSyncInterval(interval);
    QFile::remove(path);
    recorder.setPath(path);
    const double before = cpuSeconds(RUSAGE_SELF);
    recorder.start();
    if (!recorder.isRecording() || !capture)
        return false;
    capture->waitUntilFinished();
    run.cpu = cpuSeconds(RUSAGE_SELF) - before;
    run.callback = capture->callbackSeconds();
    run.syncs = syncs;
    recorder.stop();
    while (recorder.isFinalising())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    M4AWriter::setDataSyncHookForTesting({});
    return recorder.duration() > 100;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    if (ffmpeg.isEmpty()) {
        fprintf(stderr, "bench_record: ffmpeg is needed\n");
        return 1;
    }
    QTemporaryDir dir;
    QByteArray floats, shorts;
    makeSignal(floats, shorts);

    // The anchor: the ffmpeg tool encoding the same PCM.
    const double childBefore = cpuSeconds(RUSAGE_CHILDREN);
    QProcess p;
    p.start(ffmpeg, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "s16le", "-ar", "44100", "-ac", "2",
                     "-i", "-", "-c:a", "aac", "-b:a", "128k", dir.filePath("anchor.m4a")});
    if (!p.waitForStarted())
        return 1;
    for (qsizetype at = 0; at < shorts.size(); at += 1 << 20) {
        p.write(shorts.constData() + at, std::min<qsizetype>(1 << 20, shorts.size() - at));
        while (p.bytesToWrite() > 0)
            p.waitForBytesWritten(-1);
    }
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double anchor = cpuSeconds(RUSAGE_CHILDREN) - childBefore;
    if (p.exitCode() != 0 || anchor <= 0) {
        fprintf(stderr, "bench_record: ffmpeg failed\n");
        return 1;
    }

    // The recorder's path.
    MemoryAudioCapture* capture = nullptr;
    TKRecorder recorder([&]() -> std::unique_ptr<AudioCapture> {
        auto c = std::make_unique<MemoryAudioCapture>(floats);
        capture = c.get();
        return c;
    });
    recorder.setInputDeviceUID(QStringLiteral("memory"));
    recorder.setSkipSilence(true);
    recorder.setThreshold(-50.0);
    recorder.setPath(dir.filePath("Recording.m4a"));
    const double before = cpuSeconds(RUSAGE_SELF);
    recorder.start();
    if (!recorder.isRecording() || !capture) {
        fprintf(stderr, "bench_record: the recording did not start\n");
        return 1;
    }
    capture->waitUntilFinished();
    recorder.stop();
    while (recorder.isFinalising()) // the finalise runs on a worker
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double own = cpuSeconds(RUSAGE_SELF) - before;
    const double duration = recorder.duration();
    if (duration < kSeconds - 2) {
        fprintf(stderr, "bench_record: the recording holds %.1f s\n", duration);
        return 1;
    }
    printf("record-encode-cost: %.3f (goal <= 1.1)\n", own / anchor);
    fprintf(stderr, "bench_record: recorder %.2f s CPU, ffmpeg %.2f s CPU, %.1f s recorded\n", own, anchor, duration);

    // The flushes: two minutes, the best of three runs with and without.
    const QByteArray twoMinutes = floats.left(qsizetype(kRate) * 120 * 2 * qsizetype(sizeof(float)));
    FlushRun best[2];
    for (int round = 0; round < 3; ++round) {
        for (int flushed = 0; flushed < 2; ++flushed) {
            FlushRun run;
            const auto interval = flushed ? TKRecorder::kDataSyncInterval / 10 : std::chrono::milliseconds(0);
            if (!pacedRecording(twoMinutes, dir.filePath("Flushed.m4a"), interval, run)) {
                fprintf(stderr, "bench_record: the paced recording failed\n");
                return 1;
            }
            FlushRun& b = best[flushed];
            if (round == 0 || run.cpu < b.cpu)
                b.cpu = run.cpu;
            if (round == 0 || run.callback < b.callback)
                b.callback = run.callback;
            b.syncs = run.syncs;
        }
    }
    if (best[1].syncs < 100 || best[0].cpu <= 0 || best[0].callback <= 0) { // about one per recorded second
        fprintf(stderr, "bench_record: %lld flushes in the flushed run\n", (long long)best[1].syncs);
        return 1;
    }
    const double cpuRatio = best[1].cpu / best[0].cpu;
    const double callbackRatio = best[1].callback / best[0].callback;
    printf("record-flush-cost: %.3f (goal <= 1.1)\n", std::max(cpuRatio, callbackRatio));
    fprintf(stderr, "bench_record: flushed %.3f s CPU / %.3f s in callbacks (%lld flushes), unflushed %.3f s / %.3f s\n",
            best[1].cpu, best[1].callback, (long long)best[1].syncs, best[0].cpu, best[0].callback);
    return 0;
}
