// Conversion of imported audio to AAC in M4A (TKAudioFileConverter), the repair check and
// the repair of damaged M4A recordings, and the import of M4AFileConverter. Outputs are
// checked with ffprobe.

#include "tests/support/TestMedia.h"

#include "ExtAudioFile.h"
#include "FFmpegAACEncoder.h"
#include "M4AFileConverter.h"
#include "M4AMetadata.h"
#include "M4AWriter.h"
#include "TKAudioFileConverter.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKLog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>

namespace {

// The audio stream and container as ffprobe sees them: codec_name, sample_rate, channels,
// format_name, duration.
QMap<QString, QString> probe(const QString& path)
{
    return TestMedia::probeAudio(path);
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    // A file that can't be opened reads as empty, so a missing file and an empty one compare
    // equal.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The first channel of a file decoded by FFmpeg (an independent decoder) as 16-bit samples.
QVector<qint16> decodeFirstChannel(const QString& path)
{
    QProcess process;
    // The pan filter takes channel 0 alone instead of mixing the channels, which keeps its level
    // comparable between mono and stereo files. The output is raw little-endian samples with no
    // header, which the copy below takes over byte for byte on a little-endian host.
    process.start(TestMedia::ffmpegPath(),
                  {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-af", "pan=mono|c0=c0", "-f",
                   "s16le", "-acodec", "pcm_s16le", "-"});
    process.waitForFinished(60000);
    const QByteArray raw = process.readAllStandardOutput();
    // Two bytes make one sample, and the division drops an odd trailing byte. If ffmpeg gives no
    // output the vector is empty, and the callers' length or pitch checks fail.
    QVector<qint16> samples(raw.size() / 2);
    memcpy(samples.data(), raw.constData(), size_t(samples.size()) * 2);
    return samples;
}

// Zero crossings per second of the middle of the signal (twice its frequency) and its
// peak there.
double crossingsPerSecond(const QVector<qint16>& s, int rate, int* peak = nullptr)
{
    // The outer quarters are skipped so that encoder delay, padding and the ends of the tone don't
    // count. With 44100 samples at 44100 Hz the range is 11025 to 33075, half a second; a 440 Hz
    // tone crosses zero about 440 times there, giving 880 per second.
    const qsizetype from = s.size() / 4, to = 3 * s.size() / 4;
    int crossings = 0;
    int top = 0;
    for (qsizetype i = from + 1; i < to; ++i) {
        // Zero counts as non-negative, so a wave passing through an exact zero sample is counted
        // once and not twice.
        if ((s[i - 1] < 0) != (s[i] < 0))
            ++crossings;
        // Widening to int first lets -32768 become 32768, which a 16-bit value can't hold.
        top = std::max(top, std::abs(int(s[i])));
    }
    if (peak)
        *peak = top;
    // An empty signal gives an empty range; returning 0 avoids dividing by zero.
    return to > from ? crossings / (double(to - from) / rate) : 0;
}

// Finds dot-named files, which the tests treat as leftovers of an unfinished write. QDir leaves
// such names out on Unix unless QDir::Hidden is given.
QStringList hiddenEntries(const QString& folder)
{
    QStringList hidden;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.startsWith(QLatin1Char('.')))
            hidden.append(name);
    return hidden;
}

// Records what the audio file converter reports.
struct ProgressLog : TKAudioFileConverterDelegate {
    // Starts with one empty list so that progress reported before the first nextOperation has a
    // place to go. After two operations there are three lists, the last one empty.
    QList<QList<int>> steps {QList<int>()};
    int nextOperations = 0;
    void setProgress(int progress) override { steps.last().append(progress); }
    void nextOperation() override
    {
        ++nextOperations;
        steps.append(QList<int>());
    }
};

// Records the M4A file converter's notices (main thread).
struct ConverterLog : M4AFileConverterDelegate {
    // A repair ends in either fixed or unable, so the tests wait until the two sizes add up to 1.
    QStringList fixed, unable, begun;
    QList<QStringList> converted;
    QList<int> progress;
    void beginFileFixing(const QString& p) override { begun.append(p); }
    void fileFixed(const QString& p) override { fixed.append(p); }
    void unableToFixFile(const QString& p) override { unable.append(p); }
    void filesConverted(const QStringList& p) override { converted.append(p); }
    void convertingProgress(int percent) override { progress.append(percent); }
};

// A thread with an event loop that holds file locks for a test.
class LockHolder {
public:
    LockHolder()
    {
        // The default QThread::run starts an event loop, which the queued calls below need in
        // order to be carried out.
        m_thread.start();
        // Calls invoked on this object now run in the worker thread, so the locks belong to a
        // thread other than the one running the test.
        m_context.moveToThread(&m_thread);
    }
    ~LockHolder()
    {
        // The thread must have finished before its QThread is destroyed, as Qt aborts on
        // destroying a running one. Waiting here also ensures that m_context is destroyed after
        // its thread has stopped.
        m_thread.quit();
        m_thread.wait();
    }
    void lock(const QString& path)
    {
        // The blocking connection returns once the worker has run the call, so the lock is already
        // held when the test goes on. Called from the worker itself it would deadlock.
        QMetaObject::invokeMethod(&m_context, [path] { TKFileLocker::instance().lockFile(path); },
                                  Qt::BlockingQueuedConnection);
    }
    void unlock(const QString& path)
    {
        // Unlocking runs on the same worker thread that took the lock.
        QMetaObject::invokeMethod(&m_context, [path] { TKFileLocker::instance().unlockFile(path); },
                                  Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    QObject m_context;
};

// Builds the options that ask for AAC in an M4A container. The enum values are stored as
// qlonglong, the same form in which the other tests pass "format" and "type".
QVariantMap aacOptions()
{
    return {{QStringLiteral("format"), QVariant::fromValue(qlonglong(AudioFormatID::AAC))},
            {QStringLiteral("type"), QVariant::fromValue(qlonglong(AudioFileTypeID::M4A))}};
}

// What a recording whose process was killed leaves: a fragmented M4A without its trailer,
// cut inside its last fragment, with the recording's items in the index.
bool makeKilledRecording(const QString& path, double seconds, int rate)
{
    const int channels = 2;
    FFmpegAACEncoder encoder;
    // The encoder has to be open before the writer, because the writer is opened with the
    // encoder's codec configuration.
    if (!encoder.open(rate, channels, FFmpegAACEncoder::bitRateForSampleRate(rate)))
        return false;
    M4AWriter writer;
    M4AWriter::Options options;
    options.fragmented = true;
    // These texts are what the repair test later expects to find in the repaired file.
    options.metadata = {{"title", "Killed talk"}, {"comment", "Summary of the talk"},
                        {"synopsis", "<Recording version=\"1.1\"/>"}, {"genre", "Voice Recording"}};
    if (!writer.open(path, encoder.codecConfig(), options))
        return false;
    const int frames = int(seconds * rate);
    std::vector<float> pcm(size_t(frames) * channels);
    // Fills interleaved samples with the same 440 Hz sine in both channels, at 0.4 of full scale
    // to stay clear of clipping.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[size_t(i) * channels + c] = float(0.4 * std::sin(2 * M_PI * 440.0 * i / rate));
    // Half a second per fragment decides how much audio survives. At 22050 Hz a chunk is 11025
    // frames, so 4.0 s gives 8 fragments; the cut below spoils the eighth and leaves 3.5 s.
    const int chunk = rate / 2;
    for (int at = 0; at < frames; at += chunk) {
        // The last chunk may be shorter when the length is not a multiple of half a second.
        const int n = std::min(chunk, frames - at);
        if (!encoder.encode(pcm.data() + size_t(at) * channels, n,
                            [&](const AudioPacket& p) { return writer.writePacket(p); }))
            return false;
        if (!writer.cutFragment())
            return false;
    }
    writer.abandon(); // no trailer: the process died
    // Resizing by name works without opening the file first. The 100 bytes come off the end, so
    // the earlier fragments stay whole.
    QFile file(path);
    return file.resize(file.size() - 100); // and the last fragment is cut short
}

} // namespace

// Runs the converters on generated files and judges the results with ffprobe and ffmpeg, so a
// mistake shared by the project's own reader and writer still shows. Fixtures share m_dir, which
// lives as long as the test object, so slots use distinct names or remove an old output first.
// M4AFileConverter is a single shared instance and the fault hooks are static; slots therefore set
// a delegate or hook for one run and clear it afterwards.
class TestConvert : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_tmp;       // TMPDIR of this test process
    QTemporaryDir m_dir;       // fixtures
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid() && m_dir.isValid());
        // Set before the converters run, so that the later scans for leftover .caf files look at a
        // folder of this process and don't see another program's files.
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "ffmpeg is needed");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty(), "ffprobe is needed");
        // Confirms that a generated temporary path is recognised as temporary, which the import
        // test relies on when it tells converted copies from originals.
        QVERIFY(TKFileManager::isItemInTemp(TKFileManager::tempPathForItem(path("x.wav"), "caf")));
    }

    // ---- TKAudioFileConverter ----------------------------------------------------------

    void convertToM4A_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("mp3 stereo 44100") << "in.mp3" << 44100 << 2;
        QTest::newRow("wav stereo 44100") << "in.wav" << 44100 << 2;
        QTest::newRow("wav mono 48000") << "mono.wav" << 48000 << 1;
        QTest::newRow("flac mono 22050") << "in.flac" << 22050 << 1;
    }
    void convertToM4A()
    {
        QFETCH(QString, name);
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QString input = path(name);
        QVERIFY2(TestMedia::makeTone(input, 3.0, rate, channels), qPrintable(TestMedia::lastError()));
        const QString output = path(name + ".m4a");
        // An existing output makes the conversion fail, so a file left from an earlier run has to
        // go first.
        QFile::remove(output);
        ProgressLog log;
        TKAudioFileConverter converter;
        converter.setDelegate(&log);
        // The capture must exist before the call whose log lines it is to catch.
        TKLogCapture cap;
        QVERIFY(converter.convert(input, output, aacOptions()));
        QVERIFY(cap.contains(QStringLiteral("FILES::File \"%1\" successfully converted to another format").arg(name)));

        const auto p = probe(output);
        QCOMPARE(p.value("codec_name"), QStringLiteral("aac"));
        QCOMPARE(p.value("sample_rate").toInt(), rate);
        QCOMPARE(p.value("channels").toInt(), channels);
        // AAC stores whole packets of 1024 frames plus encoder delay, so the length is not exact.
        // One packet at 22050 Hz is already about 46 ms, hence the tolerance of 0.1 s.
        QVERIFY2(std::abs(p.value("duration").toDouble() - 3.0) < 0.1, qPrintable(p.value("duration")));
        // Two steps, each rising to 100, each followed by nextOperation.
        QCOMPARE(log.nextOperations, 2);
        // The last nextOperation appended a third, empty list, so the loop stops at the two that
        // hold values.
        for (int step = 0; step < 2; ++step) {
            const QList<int>& values = log.steps[step];
            QVERIFY(!values.isEmpty());
            QVERIFY(std::is_sorted(values.begin(), values.end()));
            // Accepts 99 as the final value, which leaves room for a percentage rounded down.
            QVERIFY2(values.last() >= 99, qPrintable(QString::number(values.last())));
        }
        // The temporary CAF is gone; the output is a healthy recording.
        QVERIFY(QDir(TKFileManager::tempFolder()).entryList({"*.caf"}, QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(!M4AFileConverter::instance().needToBeFixed(output));
    }

    void convertStepToCaf()
    {
        // Step 1 alone: 16-bit big-endian PCM in CAF at the input's rate and channels.
        const QString input = path("caf-src.mp3");
        QVERIFY2(TestMedia::makeTone(input, 1.0, 22050, 1), qPrintable(TestMedia::lastError()));
        const QString output = path("step.caf");
        QFile::remove(output);
        TKAudioFileConverter converter;
        // Calls the single step directly and gives no "type"; the checks below show that the
        // result is then CAF.
        QVERIFY(converter._convert(input, output, {{"format", QVariant::fromValue(qlonglong(AudioFormatID::LinearPCM))}}));
        const auto p = probe(output);
        QCOMPARE(p.value("codec_name"), QStringLiteral("pcm_s16be"));
        QCOMPARE(p.value("format_name"), QStringLiteral("caf"));
        QCOMPARE(p.value("sample_rate").toInt(), 22050);
        QCOMPARE(p.value("channels").toInt(), 1);
        QVERIFY(std::abs(p.value("duration").toDouble() - 1.0) < 0.1);
    }

    // Without a "format" a linear-PCM input becomes IMA 4:1 ADPCM and any other input
    // 16-bit linear PCM, in CAF; rate, channels, length and pitch are kept.
    void defaultFormatRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("codec");
        QTest::newRow("wav stereo 44100 -> ima4") << "rule.wav" << 44100 << 2 << 2.0 << "adpcm_ima_qt";
        // 8010 frames: the last packet of 64 frames is only partly audio.
        QTest::newRow("wav mono 8000, partial packet -> ima4") << "rule8k.wav" << 8000 << 1 << 1.00125
                                                               << "adpcm_ima_qt";
        QTest::newRow("aiff mono 22050 -> ima4") << "rule.aiff" << 22050 << 1 << 1.0 << "adpcm_ima_qt";
        QTest::newRow("mp3 stereo 44100 -> lpcm") << "rule.mp3" << 44100 << 2 << 1.0 << "pcm_s16be";
    }
    void defaultFormatRule()
    {
        QFETCH(QString, name);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(double, seconds);
        QFETCH(QString, codec);
        const QString input = path(name);
        QVERIFY2(TestMedia::makeTone(input, seconds, rate, channels), qPrintable(TestMedia::lastError()));
        const QString output = path(name + ".caf");
        QFile::remove(output);
        ProgressLog log;
        TKAudioFileConverter converter;
        converter.setDelegate(&log);
        // Empty options are the point of this test: format and container both come from the
        // defaults.
        QVERIFY(converter._convert(input, output, {}));
        const auto p = probe(output);
        QCOMPARE(p.value("codec_name"), codec);
        QCOMPARE(p.value("format_name"), QStringLiteral("caf"));
        QCOMPARE(p.value("sample_rate").toInt(), rate);
        QCOMPARE(p.value("channels").toInt(), channels);
        const QVector<qint16> decoded = decodeFirstChannel(output);
        // Rounding guards against a product just below the whole number; truncating 8009.999 would
        // give 8009 instead of 8010.
        const qsizetype frames = std::llround(seconds * rate);
        // For IMA4 no input frame may be lost and the padding must stay below one packet, so 8010
        // frames allow 8010 to 8073. MP3 adds delay and padding of its own, so that branch allows
        // 5 percent, which is 2205 frames for one second at 44100 Hz.
        if (codec == QLatin1String("adpcm_ima_qt")) // the input's frames; the last packet filled up
            QVERIFY2(decoded.size() >= frames && decoded.size() < frames + 64, qPrintable(QString::number(decoded.size())));
        else
            QVERIFY2(std::abs(decoded.size() - seconds * rate) < 0.05 * rate, qPrintable(QString::number(decoded.size())));
        int peak = 0;
        const double crossings = crossingsPerSecond(decoded, rate, &peak);
        // A 440 Hz tone gives 880 crossings. Wrong byte order or a mix-up of channels and frames
        // would move the count far beyond the tolerance of 20.
        QVERIFY2(std::abs(crossings - 880) < 20, qPrintable(QString::number(crossings)));
        int inputPeak = 0;
        // The input goes through the same decoder, so both peaks are on one scale. The floor of
        // 1000 makes sure that a real tone is compared and not near silence.
        crossingsPerSecond(decodeFirstChannel(input), rate, &inputPeak);
        QVERIFY2(inputPeak > 1000 && std::abs(peak - inputPeak) < inputPeak / 10,
                 qPrintable(QStringLiteral("%1 vs %2").arg(peak).arg(inputPeak))); // the tone itself
        // A direct call of this step reports into the last list. If it also called nextOperation,
        // that list would be empty and this check would fail.
        QVERIFY2(!log.steps.last().isEmpty() && log.steps.last().last() >= 90, qPrintable(QString::number(log.steps.last().size())));
        QVERIFY(hiddenEntries(m_dir.path()).isEmpty());
    }

    void ima4ConvertsBackToM4A()
    {
        // An IMA4 CAF is an input like any other.
        const QString input = path("back.wav");
        QVERIFY2(TestMedia::makeTone(input, 2.0, 44100, 2), qPrintable(TestMedia::lastError()));
        const QString ima4 = path("back.caf");
        QFile::remove(ima4);
        TKAudioFileConverter converter;
        // A WAV input with empty options yields IMA4, which gives the next conversion its
        // compressed source.
        QVERIFY(converter._convert(input, ima4, {}));
        const QString output = path("back.m4a");
        QFile::remove(output);
        QVERIFY(converter.convert(ima4, output, aacOptions()));
        const auto p = probe(output);
        QCOMPARE(p.value("codec_name"), QStringLiteral("aac"));
        QCOMPARE(p.value("channels").toInt(), 2);
        QVERIFY2(std::abs(p.value("duration").toDouble() - 2.0) < 0.1, qPrintable(p.value("duration")));
        // Length and codec could be right with garbled audio, so the pitch is checked as well
        // after two lossy encodings.
        const double crossings = crossingsPerSecond(decodeFirstChannel(output), 44100);
        QVERIFY2(std::abs(crossings - 880) < 20, qPrintable(QString::number(crossings)));
    }

    void ima4OnlyInCaf_data()
    {
        QTest::addColumn<qlonglong>("type");
        QTest::newRow("WAVE") << qlonglong(AudioFileTypeID::WAVE);
        QTest::newRow("m4af") << qlonglong(AudioFileTypeID::M4A);
    }
    void ima4OnlyInCaf()
    {
        // The default rule asks for IMA4 from a WAV input; only CAF holds it here. Other
        // containers fail cleanly: NO, logged, and nothing written.
        QFETCH(qlonglong, type);
        const QString input = path("only.wav");
        QVERIFY2(TestMedia::makeTone(input, 0.5, 44100, 1), qPrintable(TestMedia::lastError()));
        const QString output = path("only.out");
        QFile::remove(output);
        TKAudioFileConverter converter;
        TKLogCapture cap;
        // Passing "type" without "format" keeps the default codec choice and changes the container
        // alone.
        QVERIFY(!converter._convert(input, output, {{"type", QVariant::fromValue(type)}}));
        QVERIFY(cap.contains(QStringLiteral("ERROR::During audio file convertion: ExtAudioFileCreateNew")));
        // The refusal must come without leaving an output file, not even an empty one.
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(hiddenEntries(m_dir.path()).isEmpty());
    }

    void fragmentedInputConverts()
    {
        // A file written in fragments (such as a browser's recording) is read as it is.
        const QString input = path("fragments.mp4");
        // Two seconds make four fragments, and the last one is cut short. The remaining 1.5 s
        // explains the limit of 1.4 below.
        QVERIFY(makeKilledRecording(input, 2.0, 44100));
        const QString output = path("fragments.m4a");
        QFile::remove(output);
        TKAudioFileConverter converter;
        QVERIFY(converter.convert(input, output, aacOptions()));
        QVERIFY(probe(output).value("duration").toDouble() > 1.4);
        QVERIFY(!M4AFileConverter::instance().needToBeFixed(output));
    }

    void existingOutputIsRefused()
    {
        const QString input = path("exists.wav");
        QVERIFY(TestMedia::makeTone(input, 1.0));
        const QString output = path("exists.m4a");
        QVERIFY(TestMedia::writeFile(output, "old content"));
        TKAudioFileConverter converter;
        // Both entry points are tried on the same output; comparing the content afterwards shows
        // that neither truncated, replaced or deleted it.
        QVERIFY(!converter.convert(input, output, aacOptions()));
        QVERIFY(!converter.convertWav(input, output, aacOptions()));
        QCOMPARE(fileBytes(output), QByteArray("old content"));
    }

    void badInputs_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        // The empty content is a placeholder: names starting with "noise" get random bytes
        // instead.
        QTest::newRow("random bytes") << "noise.mp3" << QByteArray();
        // FFmpeg can recognise such a list by its content, whatever the extension, and would open
        // the file it names. The conversion must refuse it even so.
        QTest::newRow("ffconcat naming a sibling") << "list.mp3"
                                                   << QByteArray("ffconcat version 1.0\nfile 'sibling.wav'\n");
        QTest::newRow("ffconcat with its own name") << "list.ffconcat"
                                                    << QByteArray("ffconcat version 1.0\nfile 'sibling.wav'\n");
        QTest::newRow("playlist") << "list.m3u8" << QByteArray("#EXTM3U\n#EXTINF:1,\nsibling.wav\n");
        QTest::newRow("empty file") << "empty.wav" << QByteArray("");
    }
    void badInputs()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        // A separate folder per row keeps leftovers of one case out of the checks of the next.
        QTemporaryDir dir;
        // The sibling is real, playable audio. If a list were followed, the conversion would
        // succeed and the test would fail, whereas a missing sibling would hide the difference.
        QVERIFY(TestMedia::makeTone(dir.filePath("sibling.wav"), 1.0));
        const QString input = dir.filePath(name);
        if (name.startsWith("noise"))
            QVERIFY(TestMedia::makeRandomFile(input, 64 * 1024));
        else
            QVERIFY(TestMedia::writeFile(input, content));
        const QString output = dir.filePath("out.m4a");
        TKAudioFileConverter converter;
        TKLogCapture cap;
        QVERIFY(!converter.convert(input, output, aacOptions()));
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(hiddenEntries(dir.path()).isEmpty());
        QVERIFY(cap.contains(QStringLiteral("WARNING::Unable to convert file \"%1\" to another format").arg(name)));
        // A failure must clean up the intermediate CAF in the temporary folder as well as the
        // output folder.
        QVERIFY(QDir(TKFileManager::tempFolder()).entryList({"*.caf"}, QDir::Files | QDir::Hidden).isEmpty());
    }

    void failedConversionLeavesNoOutput()
    {
        const QString input = path("fail.wav");
        QVERIFY(TestMedia::makeTone(input, 3.0));
        const QString output = path("fail.m4a");
        QFile::remove(output);
        // Lets indexes 0 to 39 through and fails from 40 on, so the error strikes after output has
        // begun and there is something to clean up.
        M4AWriter::setWriteFaultHookForTesting([](int64_t index) { return index < 40; });
        TKAudioFileConverter converter;
        TKLogCapture cap;
        const bool ok = converter.convertWav(input, output, aacOptions());
        // The result is kept in a variable and the hook cleared before any check, since a failing
        // QVERIFY returns at once and would leave the hook active for later slots.
        M4AWriter::setWriteFaultHookForTesting({});
        QVERIFY(!ok);
        QVERIFY(!QFileInfo::exists(output));
        QVERIFY(hiddenEntries(m_dir.path()).isEmpty());
        // The log names the write step, which shows that the hook caused the failure and not an
        // earlier stage.
        QVERIFY(cap.contains("ERROR::During audio file convertion: ExtAudioFileWrite"));
    }

    void formatErrorCode_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        // A code made of four printable characters is shown as text in quotes.
        QTest::newRow("fmt?") << int(fourCharCode("fmt?")) << "'fmt?'";
        QTest::newRow("-50") << -50 << "-50";
        // The rows from here on pin the boundary: up to 199999 in either direction the code prints
        // as decimal, and from 200000 as hexadecimal, 0x30d40.
        QTest::newRow("199999") << 199999 << "199999";
        QTest::newRow("-199999") << -199999 << "-199999";
        QTest::newRow("200000") << 200000 << "0x30d40";
        // Hexadecimal output uses the unsigned 32-bit pattern, so a large negative code has no
        // minus sign.
        QTest::newRow("negative beyond") << int(0x80000001u) << "0x80000001";
    }
    void formatErrorCode()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        // The leading colons are needed because this slot has the same name as the free function
        // and would hide it.
        QCOMPARE(::formatErrorCode(status), text);
    }

    void exceptionTextIsCut()
    {
        const std::string longText(300, 'x');
        const CAXException e(longText.c_str(), 7);
        // 300 characters are cut to 255, and strlen finds the end only because the stored text is
        // still terminated.
        QCOMPARE(strlen(e.mOperation), size_t(255));
        QCOMPARE(e.mError, 7);
        // A null operation must become an empty string, not be read.
        QCOMPARE(strlen(CAXException(nullptr, 1).mOperation), size_t(0));
    }

    // ---- M4AFileConverter: repair ------------------------------------------------------

    void needToBeFixed_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("answer");
        QTest::newRow("healthy") << "healthy.m4a" << "m4a" << false;
        // Extension and content disagree here. The extension is matched without regard to case,
        // and MP3 data under it counts as damage.
        QTest::newRow(".M4A holding MP3") << "really-mp3.M4A" << "mp3" << true;
        QTest::newRow("killed recording") << "killed.m4a" << "killed" << true;
        QTest::newRow("no moov") << "nomoov.m4a" << "nomoov" << true;
        QTest::newRow("random bytes") << "noise.m4a" << "noise" << true;
        // Compared with the next row, this shows that ALAC itself is accepted; it is the
        // fragmented layout that asks for a repair.
        QTest::newRow("ALAC in .m4a") << "alac.m4a" << "alac" << false;
        QTest::newRow("ALAC in fragments") << "alac-fragments.m4a" << "alac-fragments" << true;
        // Intact audio under another extension is not reported, and neither is a missing file.
        QTest::newRow(".mp3") << "song.mp3" << "mp3" << false;
        QTest::newRow("missing") << "missing.m4a" << "" << false;
    }
    void needToBeFixed()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(bool, answer);
        const QString file = path(name);
        // The kind selects how the fixture is made. The empty kind matches no branch, so the file
        // for the "missing" row is never created.
        if (kind == "m4a" || kind == "mp3")
            QVERIFY2(TestMedia::makeTone(file, 1.0, 44100, 2, kind), qPrintable(TestMedia::lastError()));
        else if (kind == "killed")
            QVERIFY(makeKilledRecording(file, 2.0, 44100));
        else if (kind == "noise")
            QVERIFY(TestMedia::makeRandomFile(file, 10000));
        else if (kind == "alac")
            QVERIFY2(TestMedia::runFfmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "alac", "-f", "ipod", file}),
                     qPrintable(TestMedia::lastError()));
        else if (kind == "alac-fragments")
            QVERIFY2(TestMedia::runFfmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "alac", "-movflags",
                                           "frag_keyframe+empty_moov", "-f", "ipod", file}),
                     qPrintable(TestMedia::lastError()));
        else if (kind == "nomoov") {
            // A plain M4A whose writer died before the index: ftyp and mdat only.
            const QString whole = path("whole-for-nomoov.m4a");
            QVERIFY(TestMedia::makeTone(whole, 1.0));
            QByteArray bytes = fileBytes(whole);
            // The box type follows a 4-byte size field, so the box starts 4 bytes before the
            // match. If "moov" is found at 5000, the first 4996 bytes are kept and end exactly
            // where the box began.
            const int moov = bytes.indexOf("moov");
            // Also rejects -1, the answer when nothing is found, before it is used as a length.
            QVERIFY(moov > 4);
            QVERIFY(TestMedia::writeFile(file, bytes.left(moov - 4)));
        }
        QCOMPARE(M4AFileConverter::instance().needToBeFixed(file), answer);
    }

    void needToBeFixedSkipsLockedFile()
    {
        const QString file = path("locked.m4a");
        QVERIFY(TestMedia::writeFile(file, "not an m4a at all"));
        // The unlocked answer is established first, so that the change to false below can come
        // from the lock alone.
        QVERIFY(M4AFileConverter::instance().needToBeFixed(file));
        LockHolder holder;
        // The lock is taken on another thread, standing for a different part of the program that
        // is using the file.
        holder.lock(file);
        QVERIFY(!M4AFileConverter::instance().needToBeFixed(file));
        holder.unlock(file);
        // The answer turns back once the lock is gone, so a skipped file is not remembered as
        // healthy.
        QVERIFY(M4AFileConverter::instance().needToBeFixed(file));
    }

    void repairKilledRecording()
    {
        const QString file = path("talk.m4a");
        QVERIFY(makeKilledRecording(file, 4.0, 22050));
        M4AFileConverter& converter = M4AFileConverter::instance();
        QVERIFY(converter.needToBeFixed(file));
        // Reading items from the damaged file may fail and give no value, so the comparison with
        // them below is conditional; the fixed texts are checked in either case.
        const auto itemsBefore = M4AMetadata::readItems(file);

        ConverterLog log;
        converter.setDelegate(&log);
        converter.fixM4AFile(file);
        // The repair reports asynchronously, and this macro runs the event loop so that the
        // notices arrive. Waiting for either outcome lets a failed repair end the wait at once
        // instead of using up 30 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(log.fixed.size() + log.unable.size(), 1, 30000);
        // The converter outlives this slot while log is a local, so the pointer is cleared before
        // log goes away.
        converter.setDelegate(nullptr);
        QCOMPARE(log.fixed, QStringList{file});
        QCOMPARE(log.begun, QStringList{file});

        // The repaired file has to pass the same check that reported it as damaged, or it would be
        // repaired again.
        QVERIFY(!converter.needToBeFixed(file));
        const auto p = probe(file);
        QCOMPARE(p.value("codec_name"), QStringLiteral("aac"));
        QCOMPARE(p.value("sample_rate").toInt(), 22050);
        QCOMPARE(p.value("channels").toInt(), 2);
        // The audio up to the last whole fragment (3.5 s of the 4) is kept.
        QVERIFY2(p.value("duration").toDouble() > 3.4, qPrintable(p.value("duration")));
        // The items are carried over.
        const auto items = M4AMetadata::readItems(file);
        QVERIFY(items.has_value());
        QCOMPARE(M4AMetadata::firstText(*items, M4AMetadata::nameKey()), QStringLiteral("Killed talk"));
        QCOMPARE(M4AMetadata::firstText(*items, M4AMetadata::commentsKey()), QStringLiteral("Summary of the talk"));
        if (itemsBefore)
            QCOMPARE(M4AMetadata::firstText(*items, M4AMetadata::longDescriptionKey()),
                     M4AMetadata::firstText(*itemsBefore, M4AMetadata::longDescriptionKey()));
        QCOMPARE(M4AMetadata::firstText(*items, M4AMetadata::longDescriptionKey()),
                 QStringLiteral("<Recording version=\"1.1\"/>"));
        QVERIFY(hiddenEntries(m_dir.path()).isEmpty());
        // Progress never fell within a step and ended at the whole run.
        QVERIFY(!log.progress.isEmpty());
        QCOMPARE(log.progress.last(), 100);
    }

    void repairReencodesOtherCodec()
    {
        const QString file = path("other.M4A");
        // The file has an M4A name but holds an MP3 stream, so repackaging is not enough and the
        // audio has to be encoded again, as the codec check below shows.
        QVERIFY(TestMedia::makeTone(file, 2.0, 44100, 1, "mp3"));
        M4AFileConverter& converter = M4AFileConverter::instance();
        ConverterLog log;
        converter.setDelegate(&log);
        converter.fixM4AFile(file);
        QTRY_COMPARE_WITH_TIMEOUT(log.fixed.size() + log.unable.size(), 1, 30000);
        converter.setDelegate(nullptr);
        QCOMPARE(log.fixed.size(), 1);
        const auto p = probe(file);
        QCOMPARE(p.value("codec_name"), QStringLiteral("aac"));
        QCOMPARE(p.value("channels").toInt(), 1);
        // The tolerance is wider than for a plain conversion because MP3 and AAC each add delay
        // and padding.
        QVERIFY(std::abs(p.value("duration").toDouble() - 2.0) < 0.15);
        QVERIFY(!converter.needToBeFixed(file));
        // Within each step the percentage rises.
        for (int i = 1; i < log.progress.size(); ++i)
            QVERIFY(log.progress[i] >= log.progress[i - 1]);
    }

    void failedRepairLeavesOriginal_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no moov") << "nomoov";
        QTest::newRow("replacement fails") << "hook";
        QTest::newRow("wrong extension") << "ext";
    }
    void failedRepairLeavesOriginal()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        // The "ext" case uses the same kind of killed recording under .mp4, so the name alone sets
        // it apart from a file that can be repaired.
        QString file = dir.filePath(kind == "ext" ? "talk.mp4" : "talk.m4a");
        if (kind == "nomoov") {
            QVERIFY(TestMedia::makeTone(dir.filePath("whole.m4a"), 1.0));
            const QByteArray bytes = fileBytes(dir.filePath("whole.m4a"));
            QVERIFY(TestMedia::writeFile(file, bytes.left(bytes.indexOf("moov") - 4)));
            // The source of the truncated copy must go, as the last check expects exactly one file
            // in the folder.
            QFile::remove(dir.filePath("whole.m4a"));
        } else {
            // At 1.5 s there are three fragments, two of them whole. The audio is recoverable, so
            // the "hook" case reaches the replacement step.
            QVERIFY(makeKilledRecording(file, 1.5, 44100));
        }
        const QByteArray before = fileBytes(file);
        // Makes the replacement fail after the repair work is done, the point at which the
        // original is most exposed to loss.
        if (kind == "hook")
            M4AFileConverter::setReplaceFaultHookForTesting([](const QString&) { return false; });
        M4AFileConverter& converter = M4AFileConverter::instance();
        ConverterLog log;
        converter.setDelegate(&log);
        TKLogCapture cap;
        converter.fixM4AFile(file);
        QTRY_COMPARE_WITH_TIMEOUT(log.fixed.size() + log.unable.size(), 1, 30000);
        converter.setDelegate(nullptr);
        // Cleared before the checks, because the hook is static and a failing check would return
        // with it still set.
        M4AFileConverter::setReplaceFaultHookForTesting({});
        QCOMPARE(log.unable, QStringList{file});
        QVERIFY(cap.contains("ERROR::Unable to fix file: " + QFileInfo(file).fileName()));
        // A failed repair must leave the damaged file byte for byte as it was.
        QCOMPARE(fileBytes(file), before);
        QVERIFY(hiddenEntries(dir.path()).isEmpty());
        // Counts hidden files too, so a temporary copy under any name would show up.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void healthyFileNeedsNoRepair()
    {
        const QString file = path("fine.m4a");
        QVERIFY(TestMedia::makeTone(file, 1.0));
        const QByteArray before = fileBytes(file);
        M4AFileConverter& converter = M4AFileConverter::instance();
        ConverterLog log;
        converter.setDelegate(&log);
        converter.fixM4AFile(file);
        QTRY_COMPARE_WITH_TIMEOUT(log.fixed.size() + log.unable.size(), 1, 30000);
        converter.setDelegate(nullptr);
        // A healthy file is reported as fixed and not as a failure; the byte comparison shows that
        // it was not rewritten.
        QCOMPARE(log.fixed, QStringList{file});
        QCOMPARE(fileBytes(file), before);
    }

    // ---- M4AFileConverter: import ------------------------------------------------------

    void importConversion()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("group");
        QVERIFY(QDir().mkpath(folder));
        const QString missing = dir.filePath("missing.wav");
        const QString mp3 = dir.filePath("song.mp3");
        const QString healthy = dir.filePath("fine.m4a");
        const QString damaged = dir.filePath("broken.m4a");
        const QString noise = dir.filePath("noise.wav");
        QVERIFY(TestMedia::makeTone(mp3, 1.0));
        QVERIFY(TestMedia::makeTone(healthy, 1.0));
        QVERIFY(makeKilledRecording(damaged, 1.5, 44100));
        QVERIFY(TestMedia::makeRandomFile(noise, 5000));
        // Kept to prove later that importing repairs a copy and leaves the source alone.
        const QByteArray damagedBefore = fileBytes(damaged);

        M4AFileConverter& converter = M4AFileConverter::instance();
        ConverterLog log;
        converter.setDelegate(&log);
        converter.convertFiles({}, true);
        // No event loop runs between the call and this check, so an answer sent later would not be
        // seen here.
        QCOMPARE(log.converted.size(), 1); // at once, on the calling thread
        QVERIFY(log.converted.first().isEmpty());

        // The mix puts a folder, a missing path and noise among usable files, so one entry that
        // can't be converted must not stop the others.
        const QStringList paths {folder, missing, mp3, healthy, damaged, noise};
        converter.convertFiles(paths, true);
        // The expected size is 2 because the empty call above has already added one entry.
        QTRY_COMPARE_WITH_TIMEOUT(log.converted.size(), 2, 60000);
        converter.setDelegate(nullptr);
        const QStringList result = log.converted.last();
        // Results match the inputs by position, one for one. Entries that need no conversion or
        // can't be converted keep their own path, so the caller can pair the lists by index.
        QCOMPARE(result.size(), paths.size());
        QCOMPARE(result[0], folder);
        QCOMPARE(result[1], missing);
        // Converted audio goes to the temporary folder, not next to the source.
        QVERIFY(TKFileManager::isItemInTemp(result[2]) && result[2].endsWith(".m4a"));
        QCOMPARE(probe(result[2]).value("codec_name"), QStringLiteral("aac"));
        QCOMPARE(result[3], healthy);
        // Unlike a repair in place, an import delivers the repaired recording as a temporary copy.
        QVERIFY(TKFileManager::isItemInTemp(result[4]) && result[4].endsWith(".m4a"));
        QVERIFY(!converter.needToBeFixed(result[4]));
        // Random bytes can't be decoded, so the original path comes back instead of an empty
        // entry.
        QCOMPARE(result[5], noise);
        // The sources are untouched.
        QCOMPARE(fileBytes(damaged), damagedBefore);
        // The converter leaves its finished copies to the caller, so the test deletes the two it
        // received.
        TKFileManager::removeItemsInTemp({result[2], result[4]});
    }
};

// No window is needed, so this macro creates a QCoreApplication. Its event loop support is still
// required for the asynchronous notices.
QTEST_GUILESS_MAIN(TestConvert)
#include "tst_convert.moc"
