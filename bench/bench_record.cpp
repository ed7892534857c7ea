// record-encode-cost: the CPU time of the recorder's path from captured buffers to the file
// (level of each buffer, the skip-silence test, AAC encoding, fragmented writing, the
// finalising into a plain M4A) for 10 minutes of PCM fed from memory instead of
// PulseAudio, divided by the CPU time of
//     ffmpeg -f s16le -ar 44100 -ac 2 -i - -c:a aac -b:a 128k out.m4a
// on the same PCM in the same run.
#include "AudioCapture.h"
#include "TKRecorder.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <random>
#include <sys/resource.h>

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
    return 0;
}
