// The audio backend on the real libraries: PulseAudio devices, capture from the "testmic"
// pipe source and playback on the null sink (the private test daemon), the AAC encoder,
// the fragmented and plain M4A writer, the finaliser, the packet reader and its whitelists.
#include "AudioCapture.h"
#include "AudioDevices.h"
#include "AudioPlayerBackend.h"
#include "FFmpegAACEncoder.h"
#include "FFmpegAudioDecoder.h"
#include "FFmpegPacketReader.h"
#include "M4AWriter.h"
#include "PulseAudioCapture.h"
#include "tests/support/TestMedia.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

namespace {

using TestMedia::drainMicrophone;
using TestMedia::topLevelBoxes;

// Interleaved stereo float PCM of a sine tone.
std::vector<float> tone(double seconds, int rate, double amplitude, double frequency = 440)
{
    // The count is cut down to whole frames, and each frame takes two floats: 3.0 s at 44100 Hz
    // gives 132300 frames and 264600 floats.
    const int frames = int(seconds * rate);
    std::vector<float> pcm(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        // The phase comes from the frame index, so no rounding error builds up. At 441 Hz and
        // 44100 Hz one period is exactly 100 frames, and frame 25 hits the full amplitude.
        const float v = float(amplitude * std::sin(2 * M_PI * frequency * i / rate));
        pcm[size_t(i) * 2] = v;
        pcm[size_t(i) * 2 + 1] = v;
    }
    return pcm;
}

// Encodes `pcm` into a fragmented M4A, one fragment per `bufferFrames`.
bool writeFragmented(M4AWriter& writer, const QString& path, const std::vector<float>& pcm, int rate,
                     int bufferFrames, bool finish, QList<QPair<QByteArray, QByteArray>> metadata = {})
{
    FFmpegAACEncoder encoder;
    if (!encoder.open(rate, 2, 128000, 0))
        return false;
    // The writer needs the configuration of the opened encoder, so the encoder is opened first and
    // the writer after it.
    AudioCodecConfig config = encoder.codecConfig();
    M4AWriter::Options options;
    options.fragmented = true;
    options.metadata = metadata;
    if (!writer.open(path, config, options))
        return false;
    // Time starts below zero by the encoder's padding, so that the first real sample falls on 0.
    // With a padding of 1024 and packets of 1024 the stamps run -1024, 0, 1024.
    int64_t nextPts = -config.initialPadding;
    // The sink restamps a copy of each packet and keeps the running time in `nextPts`. encode()
    // and flush() must share this one sink, or the flushed packets would not follow on from the
    // earlier ones. Decoding order equals playing order in AAC, so one value serves for pts and
    // dts.
    auto sink = [&](const AudioPacket& p) {
        AudioPacket q = p;
        q.pts = q.dts = nextPts;
        nextPts += p.duration;
        return writer.writePacket(q);
    };
    const int frames = int(pcm.size() / 2);
    for (int at = 0; at < frames; at += bufferFrames) {
        // The last buffer may be short: 132300 frames in steps of 21504 make six full buffers and
        // one of 3276. The fragment is cut after the encoder has handed over its packets, so it
        // holds what has come out by then, not exactly the frames just fed in.
        const int n = std::min(bufferFrames, frames - at);
        if (!encoder.encode(pcm.data() + size_t(at) * 2, n, sink) || !writer.cutFragment())
            return false;
    }
    // Leaving here skips both flush and trailer. The samples still inside the encoder go with it,
    // while the writer belongs to the caller and stays open.
    if (!finish)
        return true;
    // flush() still sends packets through the sink to the writer, so it has to come before
    // finish().
    return encoder.flush(sink) && writer.finish();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The tests keep no members; what they share is the test audio daemon and
// its microphone pipe.
class TestAudioBackend : public QObject {
    Q_OBJECT
private slots:
    // When a check fails here Qt Test runs none of the test functions, so a missing tool or daemon
    // shows up as one clear message and not as a string of odd failures.
    void initTestCase()
    {
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "the ffmpeg tool is needed");
        QVERIFY2(qEnvironmentVariableIsSet("PULSE_SERVER"), "run under scripts/with-test-services.sh");
    }

    // Qt Test calls this before every test function and again before every data row, so a capture
    // does not start with sound that an earlier test fed in.
    void init() { drainMicrophone(); }

    void devicesFromPulseAudio()
    {
        const auto devices = AudioDevices::inputDevices();
        QVERIFY(devices.has_value());
        // An empty list would pass the loop without a single check; this flag makes the test fail
        // then.
        bool found = false;
        for (const AudioInputDevice& d : *devices) {
            // PulseAudio gives every sink a monitor source, the null sink included. Those record
            // the output and must not be offered as microphones.
            QVERIFY2(!d.uid.endsWith(".monitor"), qPrintable(d.uid));
            QVERIFY(d.inputChannels > 0);
            if (d.uid == "testmic") {
                found = true;
                QCOMPARE(d.name, QStringLiteral("Test Microphone"));
                QCOMPARE(d.manufacturer, QStringLiteral("Murmelo Test Audio"));
                QCOMPARE(d.inputChannels, 2);
            }
        }
        QVERIFY(found);
        QCOMPARE(AudioDevices::defaultInputDeviceUID(), QStringLiteral("testmic"));
    }

    void levelOfChannelZero_data()
    {
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("peak");
        // The level is 20 * log10(amplitude), so 0.1 gives -20 dB and 1.0 gives 0 dB.
        QTest::newRow("0.1 is -20 dB") << 0.1 << -20.0;
        QTest::newRow("full scale is 0 dB") << 1.0 << 0.0;
        // The logarithm of zero has no finite value, so silence is expected at exactly the floor
        // constant.
        QTest::newRow("silence clamps to the floor") << 0.0 << double(kAudioLevelFloorDb);
    }
    void levelOfChannelZero()
    {
        QFETCH(double, amplitude);
        QFETCH(double, peak);
        // The 4410 frames hold 44.1 periods of 100 frames. The odd tenth of a period shifts the
        // RMS by about 0.01 dB, well within the 0.1 dB allowed below.
        std::vector<float> pcm = tone(0.1, 44100, amplitude, 441);
        // 0.9 is about -0.9 dB, so a measurement that took in channel 1 would report a wrong peak
        // in the -20 dB row and in the silence row.
        for (size_t i = 1; i < pcm.size(); i += 2)
            pcm[i] = 0.9f; // channel 1 must not count
        const AudioLevel level = measureAudioLevel(pcm.data(), int(pcm.size() / 2), 2);
        QVERIFY2(std::fabs(level.peakPower - peak) < 0.05, qPrintable(QString::number(level.peakPower)));
        // The factor between peak and RMS is the square root of 2, which is 3.01 dB. Silence has
        // no such gap: its average is clamped to the floor just as its peak is.
        if (amplitude > 0) // the RMS of a sine is 3 dB below its peak
            QVERIFY(std::fabs(level.averagePower - (peak - 3.01)) < 0.1);
        else
            QCOMPARE(level.averagePower, kAudioLevelFloorDb);
    }

    void bufferFrames_data()
    {
        QTest::addColumn<double>("rate");
        // Qt Test checks the type of each streamed value against its column, so the seconds in the
        // rows need their f suffix and QFETCH has to ask for float.
        QTest::addColumn<float>("seconds");
        QTest::addColumn<int>("frames");
        // The wanted time is rounded down to whole packets of 1024 frames: 0.5 s at 44100 Hz is
        // 22050 frames or 21.5 packets, which gives 21 packets and 21504 frames.
        QTest::newRow("44100 0.5 s: 21 packets") << 44100.0 << 0.5f << 21 * 1024;
        QTest::newRow("22050 0.5 s: 10 packets") << 22050.0 << 0.5f << 10 * 1024;
        QTest::newRow("11025 0.5 s: 5 packets") << 11025.0 << 0.5f << 5 * 1024;
        QTest::newRow("44100 0.1 s: 4 packets") << 44100.0 << 0.1f << 4 * 1024;
        // 0.01 s at 8000 Hz is 80 frames, which rounds down to no packet at all, so the result is
        // raised to one.
        QTest::newRow("at least one packet") << 8000.0 << 0.01f << 1024;
    }
    void bufferFrames()
    {
        QFETCH(double, rate);
        QFETCH(float, seconds);
        QFETCH(int, frames);
        QCOMPARE(captureBufferFrames(rate, 1024, seconds), frames);
    }

    // Capture from testmic while the test feeds a tone: buffers of the asked size, the
    // tone's level, and stop() returns although the FIFO has no writer any more.
    void captureFromTestMicrophone()
    {
        const QByteArray fifo = qgetenv("MURMELO_TESTMIC_FIFO");
        QVERIFY(!fifo.isEmpty());
        PulseAudioCapture capture;
        // Guards `sizes` and `peaks`, which the capture callback fills while this thread reads
        // them.
        std::mutex mutex;
        QList<int> sizes;
        QList<float> peaks;
        AudioCapture::Config config;
        config.sampleRate = 44100;
        config.channels = 2;
        config.bufferFrames = 4096;
        config.deviceUID = "testmic";
        QString error;
        QVERIFY2(capture.start(config, [&](const float* pcm, int frames) {
            std::lock_guard<std::mutex> lock(mutex);
            sizes << frames;
            peaks << measureAudioLevel(pcm, frames, 2).peakPower;
        }, &error), qPrintable(error));
        QVERIFY(!capture.usedFallbackDevice());
        {
            // The block closes the FIFO as soon as the tone is written, so the later stop() meets
            // a pipe without a writer. One second is 44100 frames, enough for ten full buffers of
            // 4096 where the wait below asks for eight.
            QFile f(QString::fromLocal8Bit(fifo));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(TestMedia::sinePcm16(1.0, 44100, 2, 441, 0.1));
        }
        // The lock is taken anew for each poll. Holding it through the whole wait would block the
        // callback, and the list would never grow.
        QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard<std::mutex> l(mutex); return sizes.size() >= 8; }(), 10000);
        // Stopped before the lock is taken, so that a callback still under way can get the mutex
        // and finish.
        capture.stop();
        QVERIFY(!capture.isRunning());
        std::lock_guard<std::mutex> lock(mutex);
        for (int s : sizes)
            QCOMPARE(s, 4096);
        // The third buffer is measured because the first ones may hold silence from before the
        // tone was written. An amplitude of 0.1 is -20 dB.
        QVERIFY2(std::fabs(peaks.at(2) - (-20.0f)) < 0.5, qPrintable(QString::number(peaks.at(2))));
    }

    void captureFallsBackToDefaultDevice()
    {
        PulseAudioCapture capture;
        AudioCapture::Config config;
        config.deviceUID = "no-such-source";
        QString error;
        QVERIFY2(capture.start(config, [](const float*, int) {}, &error), qPrintable(error));
        // An unknown device is no error: start() succeeds, and this flag tells the caller that
        // another source is being recorded.
        QVERIFY(capture.usedFallbackDevice());
        capture.stop();
    }

    // The fragmented file opens at every moment: after a writer that died without a
    // trailer it holds every fragment cut; finalising makes a plain M4A (index at the end)
    // with the same audio and every metadata item.
    void fragmentedFileSurvivesAndFinalises()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("rec.m4a");
        const std::vector<float> pcm = tone(3.0, 44100, 0.3);
        {
            // The writer stays alive and unfinished while the reader goes through the same file,
            // as during a running recording. The block then ends its life before the file is
            // finalised.
            M4AWriter writer;
            QVERIFY(writeFragmented(writer, path, pcm, 44100, 21504, false, {{"title", "Talk"}, {"synopsis", "<xml/>"}}));
            // The writer "dies" here: no trailer. What was cut is readable.
            FFmpegPacketReader reader;
            QString error;
            QVERIFY2(reader.open(path, &error), qPrintable(error));
            QCOMPARE(reader.dataFormat().formatID, AudioFormatID::AAC);
            QCOMPARE(reader.dataFormat().sampleRate, 44100.0);
            QCOMPARE(reader.dataFormat().channelsPerFrame, 2u);
            int packets = 0;
            AudioPacket p;
            // Any other status ends the loop, an error as well as the end of the file, so it is
            // the packet count that shows how far reading got.
            while (reader.readPacket(p) == FFmpegPacketReader::Status::Packet)
                ++packets;
            // 3 s = 129.2 frames of 1024; the encoder holds one back.
            QVERIFY2(packets >= 126, qPrintable(QString::number(packets)));
            // Called only after the packets are counted, so the checks above see the file just as
            // the last cut left it.
            writer.abandon();
        }
        // Proves that the file was fragmented to begin with; without this the check for no "moof"
        // after finalising would mean nothing.
        QVERIFY(topLevelBoxes(path).contains("moof"));

        // Items that FFmpeg does not know travel through the finaliser's item map.
        TagLib::MP4::ItemMap items;
        items.insert("ldes", TagLib::StringList(TagLib::String("<xml/>")));
        // The octal escape is the single byte A9 that starts many MP4 item names. An octal escape
        // takes three digits at most, so the letters after it stay letters.
        items.insert("\251gen", TagLib::StringList(TagLib::String("Voice Recording")));
        items.insert("----:com.example:foreign", TagLib::StringList(TagLib::String("kept")));
        QString error;
        QVERIFY2(M4AWriter::finaliseFragmented(path, items, &error), qPrintable(error));
        const QStringList boxes = topLevelBoxes(path);
        QVERIFY2(!boxes.contains("moof"), qPrintable(boxes.join(',')));
        // indexOf() gives -1 for a missing box, so "mdat" is checked on its own first; otherwise a
        // file without it would pass the comparison.
        QVERIFY2(boxes.indexOf("mdat") >= 0 && boxes.indexOf("moov") > boxes.indexOf("mdat"), qPrintable(boxes.join(',')));
        QVERIFY(!QFile::exists(M4AWriter::finishingSiblingPath(path)));
        {
            // The block closes TagLib's handle before the ffmpeg tools read the same path.
            TagLib::MP4::File file(QFile::encodeName(path).constData());
            QVERIFY(file.isValid());
            const auto map = file.tag()->itemMap();
            QCOMPARE(map["ldes"].toStringList().front().to8Bit(true), std::string("<xml/>"));
            QCOMPARE(map["----:com.example:foreign"].toStringList().front().to8Bit(true), std::string("kept"));
        }
        const double duration = TestMedia::probeDuration(path);
        // The 126 packets asked for above last 2.93 s. The bounds leave room for the encoder's
        // padding and for the tail that was never flushed.
        QVERIFY2(duration > 2.85 && duration < 3.1, qPrintable(QString::number(duration)));
        const QVector<qint16> decoded = TestMedia::decodeMono16(path, 44100);
        qint16 peak = 0;
        // Only the stretch from 0.5 s to 1.0 s is searched, away from the encoder's start and the
        // cut end. The peak should be near 9830, give or take 1638.
        for (int i = 22050; i < 44100; ++i)
            peak = std::max<qint16>(peak, qAbs(decoded.at(i)));
        QVERIFY2(std::abs(peak - 0.3 * 32767) < 0.05 * 32767, qPrintable(QString::number(peak)));
    }

    void finaliseFailureLeavesTheFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("bad.m4a");
        QVERIFY(TestMedia::makeRandomFile(path, 4096));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray before = f.readAll();
        // The same QFile is opened again below, and open() fails on one that is still open.
        f.close();
        // Failure must leave the original bytes in place and no half-made sibling, since the
        // recording may be the user's only copy.
        QVERIFY(!M4AWriter::finaliseFragmented(path, std::nullopt));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QVERIFY(!QFile::exists(M4AWriter::finishingSiblingPath(path)));
    }

    // Only local files of audio formats are read: a concatenation list naming a sibling,
    // a playlist or random bytes are refused; a name with ':' is still a local file.
    void readerWhitelists_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("opens");
        QTest::newRow("ffconcat naming a sibling") << "list.m4a" << QByteArray("ffconcat version 1.0\nfile 'tone.m4a'\n") << false;
        QTest::newRow("m3u playlist") << "list.mp3" << QByteArray("#EXTM3U\n#EXTINF:1,x\ntone.m4a\n") << false;
        QTest::newRow("random bytes") << "noise.m4a" << QByteArray(4096, '\x5a') << false;
        // Empty content stands for a copy of the real tone, so this row tests the name alone.
        QTest::newRow("colon in name is a file") << "a:b.m4a" << QByteArray() << true;
    }
    void readerWhitelists()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(bool, opens);
        QTemporaryDir dir;
        // The tone is made for every row. The lists that name it are thus refused for being lists,
        // not because their target is missing.
        QVERIFY2(TestMedia::makeTone(dir.filePath("tone.m4a"), 1.0), qPrintable(TestMedia::lastError()));
        const QString path = dir.filePath(name);
        if (content.isEmpty())
            QVERIFY(QFile::copy(dir.filePath("tone.m4a"), path));
        else
            QVERIFY(TestMedia::writeFile(path, content));
        FFmpegPacketReader reader;
        QCOMPARE(reader.open(path), opens);
        // Reader and decoder each open files by themselves, so the same expectation is put to
        // both.
        FFmpegAudioDecoder decoder;
        QCOMPARE(decoder.open(path), opens);
    }

    void decoderSeeksExactly()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("tone.wav");
        // WAV carries no encoder padding, so 2 s come out as exactly 88200 frames and samples can
        // be compared one by one.
        QVERIFY2(TestMedia::makeTone(path, 2.0, 44100, 2), qPrintable(TestMedia::lastError()));
        FFmpegAudioDecoder decoder;
        QVERIFY(decoder.open(path));
        QVERIFY(std::fabs(decoder.duration() - 2.0) < 0.01);
        std::vector<float> all(size_t(2 * 44100) * 2 + 100);
        int total = 0;
        // read() counts in frames while the buffer counts in floats, hence the doubled offset.
        // Zero or a negative result ends the loop.
        for (int n; (n = decoder.read(all.data() + size_t(total) * 2, 4096)) > 0;)
            total += n;
        QCOMPARE(total, 88200);
        // The decoder has just run to its end, so this also covers seeking back from there. 1.25 s
        // at 44100 Hz is frame 55125.
        QVERIFY(decoder.seek(1.25));
        std::vector<float> part(200);
        QCOMPARE(decoder.read(part.data(), 100), 100);
        for (int i = 0; i < 100; ++i)
            QCOMPARE(part[size_t(i) * 2], all[size_t(55125 + i) * 2]);
    }

    // A stream whose channel count changes on the way (two ADTS files run together, stereo
    // then mono) decodes without reading channels the frame does not have: the frames of
    // the other layout are left out.
    void decoderSkipsFramesOfAnotherLayout()
    {
        QTemporaryDir dir;
        const QString stereo = dir.filePath("stereo.aac"), mono = dir.filePath("mono.aac");
        QVERIFY2(TestMedia::makeTone(stereo, 1.0, 44100, 2, "aac"), qPrintable(TestMedia::lastError()));
        QVERIFY2(TestMedia::makeTone(mono, 1.0, 44100, 1, "aac"), qPrintable(TestMedia::lastError()));
        QFile a(stereo), b(mono);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        const QString joined = dir.filePath("joined.aac");
        // Each ADTS frame brings its own header, so joining the bytes of two files gives one
        // stream that a decoder can follow.
        QVERIFY(TestMedia::writeFile(joined, a.readAll() + b.readAll()));
        FFmpegAudioDecoder decoder;
        QVERIFY(decoder.open(joined));
        QCOMPARE(decoder.channels(), 2);
        std::vector<float> out(size_t(4096) * 2);
        int total = 0;
        // Every read overwrites the buffer from its start, as only the number of frames matters
        // here.
        for (int n; (n = decoder.read(out.data(), 4096)) > 0;)
            total += n;
        // Only the stereo second may count, give or take two AAC frames of 1024. With the mono
        // part decoded as well the total would be near 88200.
        QVERIFY2(total >= 44100 - 2048 && total <= 44100 + 2048, qPrintable(QString::number(total)));
    }

    // Playback on the null sink: the position moves while playing, pause keeps it, the end
    // is reported once on this (the owning) thread and the position returns to 0.
    void playbackToTheEnd()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("short.m4a");
        QVERIFY2(TestMedia::makeTone(path, 1.0), qPrintable(TestMedia::lastError()));
        QString error;
        auto player = AudioPlayerBackend::create(path, &error);
        QVERIFY2(player, qPrintable(error));
        QVERIFY(std::fabs(player->duration() - 1.0) < 0.05);
        int finished = 0;
        QThread* finishedOn = nullptr;
        player->setFinishedHandler([&](AudioPlayerBackend*, bool ok) {
            // A failed check returns from this lambda only. `finished` then stays at 0, so the
            // wait for it below fails too.
            QVERIFY(ok);
            ++finished;
            finishedOn = QThread::currentThread();
        });
        QVERIFY(player->prepareToPlay());
        QVERIFY(player->play());
        QVERIFY(player->isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(player->currentTime() > 0.1, 3000);
        player->pause();
        QVERIFY(!player->isPlaying());
        const double paused = player->currentTime();
        // The upper bound shows that the pause came before the end, where the position would have
        // gone back to 0.
        QVERIFY2(paused > 0.1 && paused < 0.9, qPrintable(QString::number(paused)));
        QTest::qWait(100);
        QCOMPARE(player->currentTime(), paused);
        // Leaves 0.05 s to play. The new position must be readable at once, before playback starts
        // again.
        player->setCurrentTime(0.95);
        QCOMPARE(player->currentTime(), 0.95);
        QVERIFY(player->play());
        // The wait keeps this thread's event loop running, which a notice posted to this thread
        // needs in order to arrive.
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 5000);
        QCOMPARE(finishedOn, QThread::currentThread());
        QVERIFY(!player->isPlaying());
        // QCOMPARE allows doubles a relative error, and against 0.0 that leaves no slack: the
        // position must be exactly zero.
        QCOMPARE(player->currentTime(), 0.0);
        // Gives a second notice time to arrive, so that the count after it means once and not
        // merely at least once.
        QTest::qWait(100);
        QCOMPARE(finished, 1);
    }

    // Every end is reported, also when the owner's event loop is idle and answers the
    // notice at once: the notice must not find the player still marked as playing.
    void everyEndIsReported()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("tail.m4a");
        QVERIFY2(TestMedia::makeTone(path, 1.0), qPrintable(TestMedia::lastError()));
        auto player = AudioPlayerBackend::create(path);
        QVERIFY(player);
        int finished = 0;
        QEventLoop loop;
        QTimer timeout;
        // Ends the loop if no notice comes, so a lost one fails the count below instead of hanging
        // the test.
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        player->setFinishedHandler([&](AudioPlayerBackend*, bool) {
            ++finished;
            loop.quit();
        });
        for (int round = 1; round <= 4; ++round) {
            // Each end puts the position back to 0, so every round moves it again to 0.05 s before
            // the end.
            player->setCurrentTime(player->duration() - 0.05);
            QVERIFY(player->play());
            timeout.start(5000);
            // A quit() made before exec() would be lost, so this relies on the notice coming
            // through this thread's event loop.
            loop.exec();
            timeout.stop();
            QCOMPARE(finished, round);
            QVERIFY(!player->isPlaying());
            QCOMPARE(player->currentTime(), 0.0);
        }
    }

    void playerRefusesNonAudio()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("x.m4a");
        QVERIFY(TestMedia::writeFile(path, "not audio at all"));
        // Both a file with the right ending but no audio in it and a missing file give a null
        // player.
        QVERIFY(!AudioPlayerBackend::create(path));
        QVERIFY(!AudioPlayerBackend::create(dir.filePath("missing.m4a")));
    }
};

// Runs under a QCoreApplication: timers and event loops work, and no display is needed.
QTEST_GUILESS_MAIN(TestAudioBackend)
#include "tst_audiobackend.moc"
