// The recorder on the real audio path: capture from the "testmic" pipe source of the
// private PulseAudio daemon while the test feeds it PCM, AAC in M4A checked by the ffmpeg
// tool, continued recordings, a recording process killed with SIGKILL, metering and the
// device list. Logic that needs exact buffers (skip-silence, the time count, write
// failures, the starting state) is fed through a capture that the test drives itself.
#include "AudioCapture.h"
#include "FFmpegPacketReader.h"
#include "M4AFileConverter.h"
#include "M4AWriter.h"
#include "TKFileLocker.h"
#include "TKLog.h"
#include "TKRecorder.h"
#include "tests/support/TestLibrary.h"
#include "tests/support/TestMedia.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

namespace {

using TestLibrary::MicFeeder;
using TestMedia::drainMicrophone;
using TestMedia::topLevelBoxes;

constexpr int kRate = 44100;
constexpr int kBuffer = 21 * 1024; // frames of one 0.5-second buffer at 44100 Hz

// Signed 16-bit stereo PCM: a tone or silence.
QByteArray pcm16(double seconds, double amplitude, double frequency = 440)
{
    if (amplitude <= 0)
        return QByteArray(int(seconds * kRate) * 4, '\0');
    return TestMedia::sinePcm16(seconds, kRate, 2, frequency, amplitude);
}

// The file decoded by the ffmpeg tool to mono 16-bit at `rate`.
QVector<qint16> decode(const QString& path, int rate = kRate)
{
    return TestMedia::decodeMono16(path, rate);
}

struct Window {
    int peak = 0;
    double frequency = 0; // from zero crossings
};

Window window(const QVector<qint16>& s, double from, double to, int rate = kRate)
{
    Window w;
    const int a = int(from * rate), b = std::min<int>(int(to * rate), s.size());
    int crossings = 0;
    for (int i = a; i < b; ++i) {
        w.peak = std::max(w.peak, std::abs(int(s[i])));
        if (i > a && ((s[i - 1] < 0) != (s[i] < 0)))
            ++crossings;
    }
    if (b > a)
        w.frequency = crossings / 2.0 / (double(b - a) / rate);
    return w;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A small JPEG cover picture, made once.
QByteArray coverBytes()
{
    static QByteArray jpeg;
    if (jpeg.isEmpty()) {
        QTemporaryDir dir;
        const QString path = dir.filePath("cover.jpg");
        if (TestMedia::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64", "-frames:v", "1", path}))
            jpeg = readAll(path);
    }
    return jpeg;
}

// Gives a recording some items: the three the library writes, a free-form one it does not
// know and a cover picture, neither of which FFmpeg's muxer writes.
bool tagRecording(const QString& path)
{
    TagLib::MP4::File file(QFile::encodeName(path).constData());
    if (!file.isValid())
        return false;
    TagLib::MP4::Tag* tag = file.tag();
    tag->setItem("ldes", TagLib::StringList(TagLib::String("<recording markers=\"2\"/>", TagLib::String::UTF8)));
    tag->setItem("\251cmt", TagLib::StringList(TagLib::String("Notes", TagLib::String::UTF8)));
    tag->setItem("\251gen", TagLib::StringList(TagLib::String("Voice Recording", TagLib::String::UTF8)));
    tag->setItem("----:com.example:foreign", TagLib::StringList(TagLib::String("kept", TagLib::String::UTF8)));
    const QByteArray cover = coverBytes();
    if (cover.isEmpty())
        return false;
    tag->setItem("covr", TagLib::MP4::CoverArtList().append(TagLib::MP4::CoverArt(
                             TagLib::MP4::CoverArt::JPEG, TagLib::ByteVector(cover.constData(), uint(cover.size())))));
    return file.save();
}

// The cover picture of a file; empty when it has none.
QByteArray cover(const QString& path)
{
    TagLib::MP4::File file(QFile::encodeName(path).constData());
    if (!file.isValid() || !file.tag() || !file.tag()->contains("covr"))
        return QByteArray();
    const TagLib::MP4::CoverArtList list = file.tag()->item("covr").toCoverArtList();
    if (list.isEmpty())
        return QByteArray();
    const TagLib::ByteVector data = list.front().data();
    return QByteArray(data.data(), int(data.size()));
}

// The file's top-level boxes fill it exactly: no box is torn at the end.
bool boxesFillTheFile(const QString& path)
{
    const QByteArray d = readAll(path);
    qsizetype at = 0;
    while (at + 8 <= d.size()) {
        auto be32 = [&](qsizetype o) {
            return quint64(quint8(d[o])) << 24 | quint64(quint8(d[o + 1])) << 16 | quint64(quint8(d[o + 2])) << 8
                | quint64(quint8(d[o + 3]));
        };
        quint64 size = be32(at);
        if (size == 1 && at + 16 <= d.size())
            size = be32(at + 8) << 32 | be32(at + 12);
        if (size < 8)
            return false;
        at += qsizetype(size);
    }
    return at == d.size() && d.size() > 0;
}

// ffmpeg decodes the whole file without a single error.
bool decodesCleanly(const QString& path, QString* why)
{
    QProcess p;
    p.start(TestMedia::ffmpegPath(), {"-hide_banner", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
    if (!p.waitForFinished(60000))
        return false;
    *why = QString::fromLocal8Bit(p.readAllStandardError());
    return p.exitCode() == 0 && why->isEmpty();
}

// The timestamp of the first frame that ffmpeg decodes (in frames), or a text on failure.
QString firstDecodedPts(const QString& path)
{
    QProcess p;
    const QString probe = QFileInfo(TestMedia::ffmpegPath()).dir().filePath("ffprobe");
    p.start(probe, {"-v", "error", "-select_streams", "a", "-show_entries", "frame=pts", "-of", "csv=p=0",
                    "-read_intervals", "%+#8", path});
    p.waitForFinished(30000);
    return QString::fromLatin1(p.readAllStandardOutput()).section(QLatin1Char('\n'), 0, 0).trimmed();
}

QString item(const QString& path, const char* key)
{
    TagLib::MP4::File file(QFile::encodeName(path).constData());
    if (!file.isValid() || !file.tag() || !file.tag()->contains(key))
        return QString();
    return QString::fromStdString(file.tag()->item(key).toStringList().front().to8Bit(true));
}

class Listener : public TKRecorderDelegate {
public:
    int started = 0;
    int stopped = 0;
    QStringList failures;
    QList<float> levels;
    bool levelsOnMainThread = true;
    QStringList events; // "started", "stopped", "failed" in the order heard
    void recordingStarted() override { ++started; events << "started"; }
    void recordingStopped() override { ++stopped; events << "stopped"; }
    void recordingFailed(const QString& reason) override { failures << reason; events << "failed"; }
    void recordingLevel(float peak) override
    {
        levels << peak;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            levelsOnMainThread = false;
    }
};

// A capture the test drives: feed() hands a buffer to the recorder as the capture thread
// would. Isolates the recorder's logic from the timing of real capture.
class SteppedCapture : public AudioCapture {
public:
    static inline SteppedCapture* current = nullptr;
    Config config;
    BufferCallback callback;
    bool running = false;
    SteppedCapture() { current = this; }
    ~SteppedCapture() override
    {
        if (current == this)
            current = nullptr;
    }
    bool start(const Config& c, BufferCallback cb, QString*) override
    {
        config = c;
        callback = std::move(cb);
        running = true;
        return true;
    }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    // The device goes away, as the capture thread would report it.
    void breakOff()
    {
        running = false;
        if (m_failureHandler)
            m_failureHandler(QStringLiteral("Entity killed"));
    }
    // One buffer of a tone (amplitude > 0) or of silence.
    void feed(double amplitude, int count = 1)
    {
        std::vector<float> pcm(size_t(config.bufferFrames) * size_t(config.channels));
        for (int k = 0; k < count; ++k) {
            for (int i = 0; i < config.bufferFrames; ++i)
                for (int c = 0; c < config.channels; ++c)
                    pcm[size_t(i) * size_t(config.channels) + size_t(c)] = float(amplitude * std::sin(2 * M_PI * 440 * (m_frame + i) / config.sampleRate));
            m_frame += config.bufferFrames;
            if (running)
                callback(pcm.data(), config.bufferFrames);
        }
    }

private:
    int64_t m_frame = 0;
};

std::unique_ptr<AudioCapture> makeStepped()
{
    return std::make_unique<SteppedCapture>();
}

// The child of the crash test: records into argv path from testmic until killed.
int recordUntilKilled(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TKRecorder& recorder = TKRecorder::instance();
    recorder.setInputDeviceUID(QStringLiteral("testmic"));
    recorder.setPath(qEnvironmentVariable("TST_RECORDER_CHILD"));
    recorder.start();
    if (!recorder.isRecording())
        return 2;
    fputs("recording\n", stdout);
    fflush(stdout);
    return app.exec();
}

} // namespace

class TestRecorder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "the ffmpeg tool is needed");
        QVERIFY2(!qgetenv("MURMELO_TESTMIC_FIFO").isEmpty(), "run under scripts/with-test-services.sh");
    }

    void init() { drainMicrophone(); }

    void cleanup()
    {
        TKRecorder& recorder = TKRecorder::instance();
        recorder.setDelegate(nullptr); // a failed test's listener is gone
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        recorder.stopLevelMetering();
        recorder.setSkipSilence(false);
        recorder.setQuality(0);
        M4AWriter::setWriteFaultHookForTesting({});
        FFmpegPacketReader::setReadFaultHookForTesting({});
    }

    // ---- On the real capture -----------------------------------------------------------

    void devicesListTestMicrophone()
    {
        const auto devices = TKRecorder::instance().scanInputDevices();
        QVERIFY(devices.has_value());
        bool found = false;
        for (const QVariantMap& d : *devices) {
            QCOMPARE(d.keys(), (QStringList {"deviceManufacturer", "deviceName", "deviceUID"}));
            QVERIFY(!d.value("deviceUID").toString().endsWith(".monitor"));
            if (d.value("deviceUID") == "testmic") {
                found = true;
                QCOMPARE(d.value("deviceName").toString(), QStringLiteral("Test Microphone"));
                QCOMPARE(d.value("deviceManufacturer").toString(), QStringLiteral("Murmelo Test Audio"));
            }
        }
        QVERIFY(found);
    }

    // A tone, a long silence and a tone again, with skip-silence at -50 dB: the file holds
    // the tones and the first ten silent buffers, and the time count stands still while the
    // further silent buffers are dropped.
    void recordsFromTestMicrophoneSkippingSilence()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Recording.m4a");
        TKRecorder& recorder = TKRecorder::instance();
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setInputDeviceUID("testmic");
        recorder.setQuality(0);
        recorder.setSkipSilence(true);
        recorder.setThreshold(-50.0);
        recorder.setPath(path);
        QCOMPARE(recorder.duration(), 0.0);
        recorder.start();
        QVERIFY(recorder.isRecording());
        QCOMPARE(listener.started, 1);
        QVERIFY(QFile::exists(path)); // fragmented from the first moment

        // Buffers of 21504 frames: 0-2 loud, 3-17 silent (3-12 kept, 13-17 dropped), 18-20 loud.
        MicFeeder feeder(pcm16(1.0, 0.3) + pcm16(8.0, 0) + pcm16(1.5, 0.3));
        QElapsedTimer timer;
        timer.start();
        QTest::qWait(2000);
        QVERIFY(recorder.duration() > 1.0);
        while (timer.elapsed() < 7400)
            QTest::qWait(20);
        const double d1 = recorder.duration();
        while (timer.elapsed() < 8600)
            QTest::qWait(20);
        const double d2 = recorder.duration();
        QVERIFY2(std::fabs(d2 - d1) < 0.05, qPrintable(QStringLiteral("%1 %2").arg(d1).arg(d2)));
        feeder.wait();
        QTest::qWait(800);
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        QVERIFY(!recorder.isRecording());
        QCOMPARE(listener.stopped, 1);
        recorder.setDelegate(nullptr);
        recorder.setSkipSilence(false);

        // Plain M4A now, nothing left beside it.
        const QStringList boxes = topLevelBoxes(path);
        QVERIFY2(!boxes.contains("moof") && boxes.indexOf("moov") > boxes.indexOf("mdat"), qPrintable(boxes.join(',')));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QCOMPARE(reader.dataFormat().formatID, AudioFormatID::AAC);
        QCOMPARE(reader.dataFormat().sampleRate, 44100.0);
        QCOMPARE(reader.dataFormat().channelsPerFrame, 2u);
        QVERIFY(std::fabs(recorder.duration() - reader.duration()) < 0.001);

        const QVector<qint16> s = decode(path);
        const double length = double(s.size()) / kRate;
        const double expected = 16.0 * kBuffer / kRate; // 7.80 s
        QVERIFY2(std::fabs(length - expected) < 0.06, qPrintable(QString::number(length)));
        const Window tone1 = window(s, 0.1, 0.9);
        QVERIFY2(std::abs(tone1.peak - 9830) < 600, qPrintable(QString::number(tone1.peak)));
        QVERIFY2(std::fabs(tone1.frequency - 440) < 10, qPrintable(QString::number(tone1.frequency)));
        QVERIFY(window(s, 1.1, 6.2).peak < 100);
        // The second tone starts 9828 frames into buffer 18, which follows buffer 12.
        const double toneStart = (13.0 * kBuffer + 9828) / kRate;
        QVERIFY(window(s, toneStart - 0.3, toneStart - 0.05).peak < 100);
        const Window tone2 = window(s, toneStart + 0.05, length - 0.05);
        QVERIFY2(std::abs(tone2.peak - 9830) < 600, qPrintable(QString::number(tone2.peak)));
    }

    // Continuing a file at another quality keeps its format, the old audio comes first and
    // every item is kept.
    void continuesKeepingFormatAudioAndItems()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Talk.m4a");
        QVERIFY2(TestMedia::makeTone(path, 2.0, 44100, 2, "m4a", 440), qPrintable(TestMedia::lastError()));
        QVERIFY(tagRecording(path));
        const double oldDuration = TestMedia::probeDuration(path);
        TKRecorder& recorder = TKRecorder::instance();
        recorder.setInputDeviceUID("testmic");
        recorder.setQuality(2);
        recorder.setPath(path);
        QVERIFY(std::fabs(recorder.duration() - oldDuration) < 0.01);
        recorder.start();
        QVERIFY(recorder.isRecording());
        QVERIFY(recorder.duration() >= oldDuration);
        // While recording the file at path holds the old audio already.
        {
            FFmpegPacketReader during;
            QVERIFY(during.open(path));
            QVERIFY(during.duration() >= 1.9);
        }
        MicFeeder feeder(pcm16(2.2, 0.3, 880));
        feeder.wait();
        QTest::qWait(800);
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        recorder.setQuality(0);

        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QCOMPARE(reader.dataFormat().sampleRate, 44100.0);
        QCOMPARE(reader.dataFormat().channelsPerFrame, 2u);
        const QVector<qint16> s = decode(path);
        const double length = double(s.size()) / kRate;
        const double expected = oldDuration + 4.0 * kBuffer / kRate;
        QVERIFY2(std::fabs(length - expected) < 0.08, qPrintable(QStringLiteral("%1 vs %2").arg(length).arg(expected)));
        QVERIFY(std::fabs(window(s, 0.2, 1.8).frequency - 440) < 10);
        QVERIFY2(std::fabs(window(s, oldDuration + 0.2, length - 0.1).frequency - 880) < 15,
                 qPrintable(QString::number(window(s, oldDuration + 0.2, length - 0.1).frequency)));
        QCOMPARE(item(path, "ldes"), QStringLiteral("<recording markers=\"2\"/>"));
        QCOMPARE(item(path, "\251cmt"), QStringLiteral("Notes"));
        QCOMPARE(item(path, "\251gen"), QStringLiteral("Voice Recording"));
        QCOMPARE(item(path, "----:com.example:foreign"), QStringLiteral("kept"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // A recording process killed with SIGKILL leaves a file at path that opens and holds
    // the fed audio but for the last buffer; a continued one always keeps the old audio.
    void killedRecordingKeepsItsAudio_data()
    {
        QTest::addColumn<bool>("continued");
        QTest::addColumn<double>("fed");
        QTest::newRow("new, 3 s fed") << false << 3.0;
        QTest::newRow("continued, killed at once") << true << 0.0;
        QTest::newRow("continued, 3 s fed") << true << 3.0;
    }
    void killedRecordingKeepsItsAudio()
    {
        QFETCH(bool, continued);
        QFETCH(double, fed);
        QTemporaryDir dir;
        const QString path = dir.filePath("Crash.m4a");
        double old = 0;
        if (continued) {
            QVERIFY(TestMedia::makeTone(path, 2.0, 44100, 2, "m4a", 440));
            QVERIFY(tagRecording(path));
            old = TestMedia::probeDuration(path);
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TST_RECORDER_CHILD", path);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(10000));
        QCOMPARE(child.readLine().trimmed(), QByteArray("recording"));
        if (fed > 0) {
            MicFeeder feeder(pcm16(fed, 0.3, 880));
            feeder.wait();
            QTest::qWait(300);
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(5000));

        FFmpegPacketReader reader;
        QString error;
        QVERIFY2(reader.open(path, &error), qPrintable(error));
        const QVector<qint16> s = decode(path);
        const double length = double(s.size()) / kRate;
        QVERIFY2(length >= old + fed - 0.6, qPrintable(QString::number(length)));
        if (continued) {
            QVERIFY(std::fabs(window(s, 0.2, 1.8).frequency - 440) < 10);
            QVERIFY(window(s, 0.2, 1.8).peak > 2000); // ffmpeg's sine is at 1/8 of full scale
            // Every item travels in the fragmented file's index, those FFmpeg does not know
            // included, and the next recording carries them on into the plain file.
            for (int pass = 0; pass < 2; ++pass) {
                QCOMPARE(item(path, "ldes"), QStringLiteral("<recording markers=\"2\"/>"));
                QCOMPARE(item(path, "----:com.example:foreign"), QStringLiteral("kept"));
                QCOMPARE(cover(path), coverBytes());
                if (pass == 1)
                    break;
                // The repair makes a plain copy with all of them.
                const QString repaired = M4AFileConverter::instance().fixM4AFileToTemp(path);
                QVERIFY(!repaired.isEmpty());
                QVERIFY(!topLevelBoxes(repaired).contains("moof"));
                QCOMPARE(item(repaired, "----:com.example:foreign"), QStringLiteral("kept"));
                QCOMPARE(cover(repaired), coverBytes());
                QVERIFY(item(repaired, "----:com.apple.iTunes:iTunSMPB").isNull());
                QVERIFY(QFile::remove(repaired));
                TKRecorder next(makeStepped);
                next.setPath(path);
                next.start();
                QVERIFY(next.isRecording());
                SteppedCapture::current->feed(0.3, 2);
                next.stop();
                QTRY_VERIFY(!next.isFinalising());
                QVERIFY(!topLevelBoxes(path).contains("moof"));
                QVERIFY(item(path, "----:com.apple.iTunes:iTunSMPB").isNull()); // the plain file's edit list says it
            }
        }
        if (fed > 0)
            QVERIFY(std::fabs(window(s, old + 0.2, old + fed - 0.7).frequency - 880) < 15);
    }

    // The stop of a real recording tells the delegate at once and finalises the file on a
    // worker while the main thread keeps its lock; a continue right after the stop waits
    // for the finalise like a start waiting for the lock, then records after the old audio.
    void stopFinalisesOffTheMainThreadAndContinueWaits()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Go on.m4a");
        TKRecorder& recorder = TKRecorder::instance();
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setInputDeviceUID("testmic");
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isRecording());
        MicFeeder first(pcm16(2.0, 0.3, 440));
        first.wait();
        QTest::qWait(800);
        recorder.stop();
        QCOMPARE(listener.stopped, 1);
        // The end of the finalise reaches the main thread through its event loop: until
        // then the file is finalising and still locked by the main thread.
        QVERIFY(recorder.isFinalising());
        const double written = recorder.duration();
        QVERIFY2(written > 1.9, qPrintable(QString::number(written)));
        {
            TestMedia::LockThread other;
            QVERIFY(!other.tryLock(path));
        }
        bool hookRan = false;
        recorder.runWhenFinalised([&] { hookRan = !recorder.isFinalising(); });
        recorder.start(); // continue at once
        QVERIFY(recorder.isStarting());
        QVERIFY(!recorder.isRecording());
        recorder.start(); // a second start is ignored
        QTRY_VERIFY(recorder.isRecording());
        QVERIFY(hookRan);
        QCOMPARE(listener.started, 2);
        const double old = TestMedia::probeDuration(path); // the finished first part
        QVERIFY2(std::fabs(old - written) < 0.05, qPrintable(QStringLiteral("%1 vs %2").arg(old).arg(written)));
        MicFeeder second(pcm16(2.0, 0.3, 880));
        second.wait();
        QTest::qWait(800);
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        recorder.setDelegate(nullptr);
        QVERIFY(listener.failures.isEmpty());

        const QStringList boxes = topLevelBoxes(path);
        QVERIFY2(!boxes.contains("moof") && boxes.indexOf("moov") > boxes.indexOf("mdat"), qPrintable(boxes.join(',')));
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QVERIFY2(std::fabs(recorder.duration() - reader.duration()) < 0.005,
                 qPrintable(QStringLiteral("%1 vs %2").arg(recorder.duration()).arg(reader.duration())));
        const QVector<qint16> s = decode(path);
        const double length = double(s.size()) / kRate;
        QVERIFY2(length > old + 1.9, qPrintable(QString::number(length)));
        QVERIFY(std::fabs(window(s, 0.2, 1.8).frequency - 440) < 10);
        QVERIFY(std::fabs(window(s, old + 0.3, old + 1.8).frequency - 880) < 15);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        TestMedia::LockThread other;
        QVERIFY(other.isFree(path));
    }

    // A start that fails tells the delegate why: a file that cannot be created (also after
    // waiting for the lock) and a start while the input level is being measured.
    void failedStartIsReported_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unwritable folder") << "unwritable" << "The recording file could not be created.";
        QTest::newRow("unwritable, after waiting for the lock") << "waited" << "The recording file could not be created.";
        QTest::newRow("while metering") << "metering" << "A recording cannot start while the input level is being measured.";
    }
    void failedStartIsReported()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // The folder of the file is a plain file: nothing can be created there, whoever runs.
        const QString folder = dir.filePath("not a folder");
        QVERIFY(TestMedia::makeRandomFile(folder, 10));
        const QString path = folder + "/r.m4a";
        TKRecorder recorder(makeStepped);
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setPath(path);
        TestMedia::LockThread other;
        if (kind == "waited")
            QVERIFY(other.tryLock(path));
        if (kind == "metering")
            QVERIFY(recorder.startLevelMetering());
        recorder.start();
        if (kind == "waited") {
            QVERIFY(recorder.isStarting());
            QVERIFY(listener.failures.isEmpty());
            other.unlock(path);
        }
        QTRY_COMPARE(listener.failures, QStringList {reason});
        QVERIFY(!recorder.isRecording() && !recorder.isStarting());
        QCOMPARE(listener.started, 0);
        QVERIFY(other.isFree(path));
        recorder.stopLevelMetering();
    }

    // Metering reports the tone's peak on the main thread; it excludes recording.
    void meteringReportsThePeak()
    {
        TKRecorder& recorder = TKRecorder::instance();
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setInputDeviceUID("testmic");
        QVERIFY(recorder.startLevelMetering());
        QVERIFY(recorder.isLevelMetering());
        QVERIFY(recorder.startLevelMetering()); // already metering: YES, no second queue
        QVERIFY(!recorder.isRecording());
        recorder.start(); // ignored while metering
        QVERIFY(!recorder.isRecording() && !recorder.isStarting());
        MicFeeder feeder(pcm16(1.0, 0.1, 441));
        feeder.wait();
        QTRY_VERIFY_WITH_TIMEOUT(listener.levels.size() >= 8, 5000);
        // Another device while metering: metering goes on there.
        TKLogCapture log;
        recorder.setInputDeviceUID("nullsink.monitor");
        QVERIFY(recorder.isLevelMetering());
        QVERIFY(log.contains("RECORDER::Stopped level metering"));
        QVERIFY(log.contains("RECORDER::Started level metering (Device: nullsink.monitor)"));
        recorder.setInputDeviceUID("testmic");
        recorder.stopLevelMetering();
        QVERIFY(!recorder.isLevelMetering());
        recorder.setDelegate(nullptr);
        QVERIFY(listener.levelsOnMainThread);
        const float peak = *std::max_element(listener.levels.begin(), listener.levels.end());
        QVERIFY2(std::fabs(peak - (-20.0f)) < 0.5f, qPrintable(QString::number(peak)));
    }

    // ---- The recorder's logic, fed buffer by buffer -------------------------------------

    void qualityGivesTheSampleRate_data()
    {
        QTest::addColumn<int>("quality");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("bufferFrames");
        QTest::newRow("High") << 0 << 44100.0 << 21 * 1024;
        QTest::newRow("Medium") << 1 << 22050.0 << 10 * 1024;
        QTest::newRow("Low") << 2 << 11025.0 << 5 * 1024;
        QTest::newRow("other values record like High") << 7 << 44100.0 << 21 * 1024;
    }
    void qualityGivesTheSampleRate()
    {
        QFETCH(int, quality);
        QFETCH(double, rate);
        QFETCH(int, bufferFrames);
        QTemporaryDir dir;
        const QString path = dir.filePath("q.m4a");
        TKRecorder recorder(makeStepped);
        recorder.setQuality(quality);
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isRecording());
        QCOMPARE(SteppedCapture::current->config.sampleRate, rate);
        QCOMPARE(SteppedCapture::current->config.bufferFrames, bufferFrames);
        SteppedCapture::current->feed(0.3, 4);
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QCOMPARE(reader.dataFormat().sampleRate, rate);
        QCOMPARE(reader.dataFormat().channelsPerFrame, 2u);
        const double expected = 4.0 * bufferFrames / rate;
        QVERIFY2(std::fabs(reader.duration() - expected) < 0.03, qPrintable(QString::number(reader.duration())));
    }

    // Ten silent buffers in a row are written, the eleventh and further ones dropped; the
    // next loud buffer is written and resets the count. A peak equal to the threshold is
    // not silent.
    void skipSilenceDropsAfterTheTenthSilentBuffer_data()
    {
        QTest::addColumn<QList<double>>("amplitudes"); // one per buffer
        QTest::addColumn<int>("kept");
        const double loud = 0.3, quiet = 0.001; // -10.5 dB and -60 dB
        QList<double> a;
        a << loud;
        for (int i = 0; i < 14; ++i)
            a << quiet;
        a << loud << quiet << loud;
        QTest::newRow("14 silent: 4 dropped") << a << 14;
        QList<double> b(10, quiet);
        b << loud;
        QTest::newRow("10 silent: none dropped") << b << 11;
        QList<double> c;
        for (int i = 0; i < 2; ++i) {
            c << loud;
            for (int k = 0; k < 12; ++k)
                c << quiet;
        }
        QTest::newRow("count resets after a loud buffer") << c << 22;
    }
    void skipSilenceDropsAfterTheTenthSilentBuffer()
    {
        QFETCH(QList<double>, amplitudes);
        QFETCH(int, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("s.m4a");
        TKRecorder recorder(makeStepped);
        recorder.setSkipSilence(true);
        recorder.setThreshold(-50.0);
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isRecording());
        for (double a : amplitudes)
            SteppedCapture::current->feed(a);
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        const double expected = double(kept) * kBuffer / kRate;
        QVERIFY2(std::fabs(reader.duration() - expected) < 0.03,
                 qPrintable(QStringLiteral("%1 vs %2").arg(reader.duration()).arg(expected)));
    }

    void thresholdIsStrict()
    {
        // The peak of a buffer of this amplitude, as the recorder measures it.
        std::vector<float> probe(size_t(kBuffer) * 2);
        for (int i = 0; i < kBuffer; ++i)
            probe[size_t(i) * 2] = probe[size_t(i) * 2 + 1] = float(0.01 * std::sin(2 * M_PI * 440 * i / double(kRate)));
        const float peak = measureAudioLevel(probe.data(), kBuffer, 2).peakPower;
        for (const bool atThePeak : {true, false}) {
            QTemporaryDir dir;
            TKRecorder recorder(makeStepped);
            recorder.setSkipSilence(true);
            recorder.setThreshold(atThePeak ? double(peak) : double(std::nextafter(peak, 0.0f)));
            recorder.setPath(dir.filePath("t.m4a"));
            recorder.start();
            SteppedCapture::current->feed(0.01, 12);
            recorder.stop();
            QTRY_VERIFY(!recorder.isFinalising());
            FFmpegPacketReader reader;
            QVERIFY(reader.open(dir.filePath("t.m4a")));
            const int buffers = atThePeak ? 12 : 10;
            QVERIFY2(std::fabs(reader.duration() - double(buffers) * kBuffer / kRate) < 0.03,
                     qPrintable(QString::number(reader.duration())));
        }
    }

    // The count stops while buffers are dropped and resumes with the next written buffer,
    // also when skip-silence was switched off in between.
    void timeCountPausesAndResumes()
    {
        QTemporaryDir dir;
        TKRecorder recorder(makeStepped);
        recorder.setSkipSilence(true);
        recorder.setPath(dir.filePath("c.m4a"));
        recorder.start();
        SteppedCapture::current->feed(0.001, 11); // the eleventh is dropped
        const double d1 = recorder.duration();
        QTest::qWait(250);
        QCOMPARE(recorder.duration(), d1);
        recorder.setSkipSilence(false);
        QTest::qWait(50);
        QCOMPARE(recorder.duration(), d1); // no buffer written yet
        SteppedCapture::current->feed(0.001);
        QTest::qWait(250);
        QVERIFY2(recorder.duration() > d1 + 0.2, qPrintable(QString::number(recorder.duration() - d1)));
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
    }

    // A write that fails on a full disk (a small tmpfs) or past the file-size limit (EFBIG)
    // stops the recording, logs the error and tells the delegate. The file is cut back to
    // its last complete fragment and finalised when the disk allows: in every case it
    // decodes to its end without an error, holds no torn box and the audio of the buffers
    // written before the failure.
    void failedWriteLeavesAReadableFile_data()
    {
        QTest::addColumn<bool>("fullDisk");
        QTest::newRow("full disk") << true;
        QTest::newRow("file-size limit") << false;
    }
    void failedWriteLeavesAReadableFile()
    {
        QFETCH(bool, fullDisk);
        QTemporaryDir dir;
        const QString disk = dir.filePath("disk");
        QVERIFY(QDir().mkpath(disk));
        bool mounted = false;
        auto unmount = qScopeGuard([&] {
            if (mounted)
                ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH);
        });
        if (fullDisk) {
            QVERIFY2(::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=512k") == 0,
                     qPrintable(QStringLiteral("mount: ") + QString::fromLocal8Bit(strerror(errno))));
            mounted = true;
        }
        const QString path = disk + "/full.m4a";
        TKRecorder recorder(makeStepped);
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isRecording());
        SteppedCapture::current->feed(0.3, 3);
        const qint64 written = QFileInfo(path).size();
        TKLogCapture log;
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        if (fullDisk) {
            // Leave room for about three more buffers (8 kB each): not for a plain copy.
            struct statvfs fs;
            QCOMPARE(statvfs(QFile::encodeName(disk).constData(), &fs), 0);
            QVERIFY(TestMedia::writeFile(disk + "/ballast", QByteArray(qsizetype(fs.f_bavail * fs.f_frsize) - 24000, 'b')));
        } else {
            struct rlimit limited = saved;
            limited.rlim_cur = rlim_t(written + 20000);
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        for (int i = 0; i < 20 && listener.failures.isEmpty(); ++i) {
            SteppedCapture::current->feed(0.3);
            QCoreApplication::processEvents();
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
        QTRY_COMPARE(listener.stopped, 1);
        QTRY_VERIFY(!recorder.isFinalising());
        QVERIFY(!recorder.isRecording());
        QVERIFY(log.contains("ERROR::!!!Unable to write recording"));
        QCOMPARE(listener.failures, QStringList {"The recording stopped because it could not be written to the disk."});
        QCOMPARE(listener.events, (QStringList {"started", "stopped", "failed"}));
        QVERIFY(log.contains("RECORDER::Recording stopped"));
        TestMedia::LockThread other;
        QVERIFY(other.isFree(path)); // the lock was given back

        QVERIFY2(boxesFillTheFile(path), qPrintable(topLevelBoxes(path).join(',')));
        QString why;
        QVERIFY2(decodesCleanly(path, &why), qPrintable(why));
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QVERIFY2(reader.duration() >= 3.0 * kBuffer / kRate - 0.05, qPrintable(QString::number(reader.duration())));
        const double decoded = double(decode(path).size()) / kRate;
        QVERIFY2(std::fabs(decoded - reader.duration()) < 0.03,
                 qPrintable(QStringLiteral("%1 vs %2").arg(decoded).arg(reader.duration())));
        // Nothing of the recorder's is left beside the file.
        QStringList left = QDir(disk).entryList(QDir::Files | QDir::Hidden);
        left.removeAll("ballast");
        QCOMPARE(left, QStringList {"full.m4a"});
    }

    // The written data reaches the disk while recording: at least once a second, on a
    // thread of its own and never on the capture's.
    void dataIsFlushedWhileRecording()
    {
        std::atomic<int> flushes {0};
        std::atomic<int> onCaptureThread {0};
        const Qt::HANDLE main = QThread::currentThreadId();
        M4AWriter::setDataSyncHookForTesting([&](const QString&) {
            ++flushes;
            if (QThread::currentThreadId() == main)
                ++onCaptureThread;
        });
        {
            // Stepped: the capture callback runs on this thread.
            QTemporaryDir dir;
            TKRecorder recorder(makeStepped);
            recorder.setPath(dir.filePath("flushed.m4a"));
            recorder.start();
            QVERIFY(recorder.isRecording());
            for (int i = 0; i < 3; ++i) {
                const int before = flushes;
                SteppedCapture::current->feed(0.3);
                QTRY_VERIFY_WITH_TIMEOUT(flushes > before, 2000);
            }
            QCOMPARE(onCaptureThread.load(), 0);
            recorder.stop();
            QTRY_VERIFY(!recorder.isFinalising());
        }
        {
            // On the real capture: three seconds give at least three flushes before the stop.
            QTemporaryDir dir;
            TKRecorder& recorder = TKRecorder::instance();
            recorder.setInputDeviceUID("testmic");
            recorder.setPath(dir.filePath("real.m4a"));
            recorder.start();
            QVERIFY(recorder.isRecording());
            flushes = 0;
            MicFeeder feeder(pcm16(3.0, 0.3));
            feeder.wait();
            // The last buffer fed is flushed within the next second.
            QTRY_VERIFY_WITH_TIMEOUT(flushes >= 3, 1500);
            recorder.stop();
            QTRY_VERIFY(!recorder.isFinalising());
        }
        M4AWriter::setDataSyncHookForTesting({});
    }

    // A file left fragmented by a crash plays as its plain form does: the encoder's
    // priming is left out (the first decoded frame is at 0), so its audio, and the markers
    // set against it, are not late; what it holds is the start of the finished file, sample
    // for sample.
    void fileLeftByACrashPlaysAligned_data()
    {
        QTest::addColumn<bool>("continued");
        QTest::newRow("new") << false;
        QTest::newRow("continued") << true;
    }
    void fileLeftByACrashPlaysAligned()
    {
        QFETCH(bool, continued);
        QTemporaryDir dir;
        const QString path = dir.filePath("Aligned.m4a");
        if (continued)
            QVERIFY(TestMedia::makeTone(path, 1.0, 44100, 2, "m4a", 440));
        const QString crashed = dir.filePath("crashed.m4a");
        TKRecorder recorder(makeStepped);
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isRecording());
        SteppedCapture::current->feed(0.3, 4);
        QVERIFY(topLevelBoxes(path).contains("moof"));
        QVERIFY(QFile::copy(path, crashed)); // what a kill leaves
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        QVERIFY(!topLevelBoxes(path).contains("moof"));

        QCOMPARE(firstDecodedPts(crashed), QStringLiteral("0"));
        QCOMPARE(firstDecodedPts(path), QStringLiteral("0"));
        const QVector<qint16> left = decode(crashed);
        const QVector<qint16> plain = decode(path);
        // The last buffer may still be in the encoder when the file is copied.
        QVERIFY2(left.size() > plain.size() - kBuffer - 2048 && left.size() <= plain.size(),
                 qPrintable(QStringLiteral("%1 of %2").arg(left.size()).arg(plain.size())));
        int worst = 0;
        for (int i = 0; i < left.size(); ++i)
            worst = std::max(worst, std::abs(int(left[i]) - int(plain[i])));
        QVERIFY2(worst <= 2, qPrintable(QString::number(worst)));
    }

    // Capture that breaks off (the device went away) ends the recording the same way.
    void lostInputStopsTheRecording()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("lost.m4a");
        TKRecorder recorder(makeStepped);
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setPath(path);
        recorder.start();
        SteppedCapture::current->feed(0.3, 3);
        TKLogCapture log;
        SteppedCapture::current->breakOff();
        QTRY_COMPARE(listener.stopped, 1);
        QVERIFY(!recorder.isRecording());
        QVERIFY(log.contains("ERROR::!!!Audio input lost, recording stopped!!!"));
        QCOMPARE(listener.failures, QStringList {"The recording stopped because the audio input was lost."});
        QCOMPARE(listener.events, (QStringList {"started", "stopped", "failed"}));
        QTRY_VERIFY(!recorder.isFinalising());
        QVERIFY(!topLevelBoxes(path).contains("moof")); // finalised with what was captured
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QVERIFY(std::fabs(reader.duration() - 3.0 * kBuffer / kRate) < 0.03);
    }

    // A start while another thread holds the file waits; a second start is ignored, and
    // stop or setPath withdraws the request so the recording never begins later.
    void pendingStartIsWithdrawn_data()
    {
        QTest::addColumn<int>("how"); // 0 stop, 1 setPath, 2 let it begin
        QTest::newRow("stop withdraws") << 0;
        QTest::newRow("setPath withdraws") << 1;
        QTest::newRow("begins when the file is handed over") << 2;
    }
    void pendingStartIsWithdrawn()
    {
        QFETCH(int, how);
        QTemporaryDir dir;
        const QString path = dir.filePath("busy.m4a");
        TestMedia::LockThread other;
        QVERIFY(other.tryLock(path));
        TKRecorder recorder(makeStepped);
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isStarting());
        QVERIFY(!recorder.isRecording());
        recorder.start(); // ignored
        QVERIFY(!recorder.startLevelMetering());
        if (how == 0)
            recorder.stop();
        else if (how == 1)
            recorder.setPath(dir.filePath("other.m4a"));
        if (how != 2)
            QVERIFY(!recorder.isStarting());
        other.unlock(path);
        QTest::qWait(200);
        if (how == 2) {
            QVERIFY(recorder.isRecording());
            QCOMPARE(listener.started, 1);
            SteppedCapture::current->feed(0.3, 2);
            recorder.stop();
            QTRY_VERIFY(!recorder.isFinalising());
            QCOMPARE(listener.stopped, 1);
        } else {
            QVERIFY(!recorder.isRecording());
            QCOMPARE(listener.started, 0);
            QVERIFY(!QFile::exists(path));
        }
        // Nobody holds or waits for the file afterwards.
        QTest::qWait(50);
        QVERIFY(other.isFree(path));
    }

    // Files that cannot be continued: the start fails, is logged, gives the lock back,
    // tells the delegate why and leaves the file as it was.
    void failedStartLeavesTheFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("not audio") << "random";
        QTest::newRow("not AAC") << "mp3";
        QTest::newRow("read error in the old audio") << "readerror";
    }
    void failedStartLeavesTheFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("Old.m4a");
        if (kind == "random")
            QVERIFY(TestMedia::makeRandomFile(path, 20000));
        else if (kind == "mp3")
            QVERIFY(TestMedia::makeTone(path, 1.0, 44100, 2, "mp3"));
        else
            QVERIFY(TestMedia::makeTone(path, 3.0, 44100, 2, "m4a"));
        if (kind == "readerror")
            FFmpegPacketReader::setReadFaultHookForTesting([](const QString&, int64_t index) { return index < 40; });
        const QByteArray before = readAll(path);
        TKRecorder recorder(makeStepped);
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setPath(path);
        TKLogCapture log;
        recorder.start();
        QVERIFY(!recorder.isRecording());
        QVERIFY(!recorder.isStarting());
        QVERIFY(log.contains("RECORDER::!!!Unable to start/continue recording!!! Old.m4a"));
        QCOMPARE(listener.started, 0);
        QCOMPARE(listener.failures, QStringList {"The recording to continue could not be read."});
        QCOMPARE(readAll(path), before);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        TestMedia::LockThread other;
        QVERIFY(other.isFree(path));
    }

    // A file left fragmented by a crash is continued like any other: its packets first.
    void continuesAFileLeftByACrash()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Left.m4a");
        {
            TKRecorder first(makeStepped);
            first.setPath(path);
            first.start();
            QVERIFY(first.isRecording());
            SteppedCapture::current->feed(0.3, 4);
            // Die without a stop: the writer leaves the file as a crash would.
            QVERIFY(topLevelBoxes(path).contains("moof"));
            QFile copy(path);
            QVERIFY(copy.copy(dir.filePath("crashed.m4a")));
            first.stop();
        }
        QVERIFY(QFile::remove(path));
        QVERIFY(QFile::rename(dir.filePath("crashed.m4a"), path));
        FFmpegPacketReader before;
        QVERIFY(before.open(path));
        const double old = before.duration();
        QVERIFY(old > 1.8);
        before.close();
        TKRecorder recorder(makeStepped);
        recorder.setPath(path);
        recorder.start();
        QVERIFY(recorder.isRecording());
        SteppedCapture::current->feed(0.3, 2);
        recorder.stop();
        QTRY_VERIFY(!recorder.isFinalising());
        QVERIFY(!topLevelBoxes(path).contains("moof"));
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QVERIFY2(std::fabs(reader.duration() - (old + 2.0 * kBuffer / kRate)) < 0.06,
                 qPrintable(QStringLiteral("%1 after %2").arg(reader.duration()).arg(old)));
    }

    // The recorder goes away right after a stop (as at the end of the process): the
    // finalise completes first, and the file is a plain M4A of the length recorded.
    void destroyedWhileFinalisingLeavesAPlainFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Last.m4a");
        {
            TKRecorder recorder(makeStepped);
            recorder.setPath(path);
            recorder.start();
            QVERIFY(recorder.isRecording());
            SteppedCapture::current->feed(0.3, 6);
            recorder.stop();
            QVERIFY(recorder.isFinalising());
        }
        const QStringList boxes = topLevelBoxes(path);
        QVERIFY2(!boxes.contains("moof") && boxes.indexOf("moov") > boxes.indexOf("mdat"), qPrintable(boxes.join(',')));
        FFmpegPacketReader reader;
        QVERIFY(reader.open(path));
        QVERIFY2(std::fabs(reader.duration() - 6.0 * kBuffer / kRate) < 0.03, qPrintable(QString::number(reader.duration())));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        TestMedia::LockThread other;
        QVERIFY(other.isFree(path));
    }

    void setPathInAnotherCaseStops()
    {
        QTemporaryDir dir;
        TKRecorder recorder(makeStepped);
        Listener listener;
        recorder.setDelegate(&listener);
        recorder.setInputDeviceUID("testmic");
        recorder.setPath(dir.filePath("a.m4a"));
        recorder.start();
        QVERIFY(recorder.isRecording());
        SteppedCapture::current->feed(0.3, 2);
        recorder.setPath(dir.filePath("a.m4a")); // the same: goes on
        QVERIFY(recorder.isRecording());
        recorder.setInputDeviceUID("other"); // ignored while recording
        QCOMPARE(recorder.inputDeviceUID(), QStringLiteral("testmic"));
        recorder.setPath(dir.filePath("A.m4a"));
        QVERIFY(!recorder.isRecording());
        QCOMPARE(listener.stopped, 1);
        QVERIFY(QFile::exists(dir.filePath("a.m4a")));
    }

    void settingsAreLogged()
    {
        TKRecorder recorder(makeStepped);
        TKLogCapture log;
        recorder.setQuality(1);
        recorder.setQuality(5);
        recorder.setSkipSilence(true);
        recorder.setSkipSilence(true); // unchanged: not logged again
        recorder.setThreshold(-42.5);
        recorder.setInputDeviceUID("testmic");
        QVERIFY(log.contains("RECORDER::Quality: Medium"));
        QVERIFY(log.contains("RECORDER::Quality: Low"));
        QCOMPARE(log.lines().filter("RECORDER::Skip silence: Enabled").size(), 1);
        QVERIFY(log.contains("RECORDER::Threshold: -42.500000"));
        QVERIFY(log.contains("RECORDER::Input device: testmic"));
        QCOMPARE(recorder.inputDeviceUID(), QStringLiteral("testmic"));
        TKRecorder fresh(makeStepped);
        QCOMPARE(fresh.inputDeviceUID(), QStringLiteral("testmic")); // the server's default source
        QCOMPARE(fresh.threshold(), -50.0);
        QCOMPARE(fresh.quality(), 0);
        QVERIFY(!fresh.skipSilence());
    }

    void bufferSizes_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<uint>("framesPerPacket");
        QTest::addColumn<uint>("bytesPerFrame");
        QTest::addColumn<uint>("bytesPerPacket");
        QTest::addColumn<float>("seconds");
        QTest::addColumn<uint>("size");
        QTest::newRow("AAC 44100 0.5 s: 21 packets") << 44100.0 << 1024u << 0u << 0u << 0.5f << 21u * 1536u;
        QTest::newRow("AAC 11025 0.1 s: at least one") << 11025.0 << 1024u << 0u << 0u << 0.1f << 1536u;
        QTest::newRow("PCM by bytes per frame") << 44100.0 << 1u << 4u << 4u << 0.5f << 22050u * 4u;
        QTest::newRow("fixed bytes per packet") << 8000.0 << 160u << 0u << 33u << 0.1f << 5u * 33u;
        QTest::newRow("no frames per packet") << 100.0 << 0u << 0u << 0u << 0.5f << 50u * 1536u;
    }
    void bufferSizes()
    {
        QFETCH(double, rate);
        QFETCH(uint, framesPerPacket);
        QFETCH(uint, bytesPerFrame);
        QFETCH(uint, bytesPerPacket);
        QFETCH(float, seconds);
        QFETCH(uint, size);
        AudioStreamDescription f;
        f.sampleRate = rate;
        f.framesPerPacket = framesPerPacket;
        f.bytesPerFrame = bytesPerFrame;
        f.bytesPerPacket = bytesPerPacket;
        QCOMPARE(RecordBufferSizeForSeconds(f, 1536, seconds), size);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("TST_RECORDER_CHILD"))
        return recordUntilKilled(argc, argv);
    QCoreApplication app(argc, argv);
    TestRecorder test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_recorder.moc"
