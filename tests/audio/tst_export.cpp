// MP3 export (Mp3Exporter: WAV, LAME, ID3 tags) and the export of files and folders by
// M4AFileConverter. Outputs are checked with ffprobe, FFmpeg decoding and the raw bytes of
// the tags.

#include "tests/support/TestMedia.h"

#include "ExtAudioFile.h"
#include "Id3Tagger.h"
#include "M4AFileConverter.h"
#include "M4AMetadata.h"
#include "Mp3Encoder.h"
#include "Mp3Exporter.h"
#include "TKFileManager.h"
#include "TKLog.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using TextMap = QMap<QString, QString>;
using ByteMap = QMap<QString, QByteArray>;

namespace {

QMap<QString, QString> probe(const QString& path)
{
    return TestMedia::probeAudio(path, true);
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QDir::System adds entries such as broken links, which QDir::Files alone leaves out.
QStringList hiddenEntries(const QString& folder)
{
    QStringList hidden;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.startsWith(QLatin1Char('.')))
            hidden.append(name);
    return hidden;
}

// The first channel of the file decoded by FFmpeg as 16-bit samples.
QVector<qint16> decodeFirstChannel(const QString& path, int* rate)
{
    // The pan filter picks the first channel instead of mixing the two, and the output is bare
    // little-endian samples without a header.
    QProcess process;
    process.start(TestMedia::ffmpegPath(),
                  {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-af", "pan=mono|c0=c0", "-f",
                   "s16le", "-acodec", "pcm_s16le", "-"});
    // The result is not checked here: a failed run gives few or no samples, which the caller
    // notices from the length.
    process.waitForFinished(60000);
    const QByteArray raw = process.readAllStandardOutput();
    QVector<qint16> samples(raw.size() / 2);
    memcpy(samples.data(), raw.constData(), size_t(samples.size()) * 2);
    // Bare samples do not tell their rate, so it is asked from the file; the decoding above does
    // not resample.
    if (rate)
        *rate = probe(path).value("sample_rate").toInt();
    return samples;
}

// Zero crossings per second of the middle of the signal: twice its frequency.
double crossingsPerSecond(const QVector<qint16>& s, int rate)
{
    // Only the middle half counts, 3 to 9 s of a 12 s tone, which keeps the encoder's padding and
    // the edges of the signal out.
    const int from = s.size() / 4, to = 3 * s.size() / 4;
    int crossings = 0;
    for (int i = from + 1; i < to; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0))
            ++crossings;
    return crossings / (double(to - from) / rate);
}

// The frame count of the Xing/Info frame (LAME's tag) at the head of the stream, or -1.
qint64 xingFrames(const QByteArray& mp3)
{
    qsizetype at = 0;
    // An ID3v2 tag has a header of 10 bytes whose last four hold the size, 7 bits in each. The
    // bytes 0, 0, 2, 1 mean 2 * 128 + 1 = 257, so the audio starts at 267.
    if (mp3.startsWith("ID3")) {
        const auto* p = reinterpret_cast<const uchar*>(mp3.constData());
        at = 10 + ((p[6] & 0x7f) << 21 | (p[7] & 0x7f) << 14 | (p[8] & 0x7f) << 7 | (p[9] & 0x7f));
    }
    // The name stands shortly after the header of the first frame, so 200 bytes are enough and a
    // chance match deeper in the audio is avoided.
    const QByteArray head = mp3.mid(at, 200);
    // LAME writes "Xing" for variable and "Info" for constant bit rate; the layout after the name
    // is the same.
    qsizetype tag = head.indexOf("Xing");
    if (tag < 0)
        tag = head.indexOf("Info");
    if (tag < 0)
        return -1;
    const auto* p = reinterpret_cast<const uchar*>(head.constData() + tag);
    // Four bytes of flags follow the name, highest first; bit 0 of the last one says that a frame
    // count comes next.
    if (!(p[7] & 1))
        return -1;
    // The count is big-endian. The high bytes are widened before the shift, so that a large count
    // does not overflow an int.
    return qint64(p[8]) << 24 | qint64(p[9]) << 16 | qint64(p[10]) << 8 | p[11];
}

struct ProgressLog : Mp3ExporterDelegate {
    QList<int> values;
    void exportProgress(int percent) override { values.append(percent); }
};

// Records the converter's callbacks. The tests wait for `exported` to become 1 and then check that
// there was one begin call and how the progress ran.
struct ExportLog : M4AFileConverterDelegate {
    int exported = 0;
    QList<QStringList> begun;
    QList<int> progress;
    void beginFilesExporting(const QStringList& p) override { begun.append(p); }
    void filesExported() override { ++exported; }
    void convertingProgress(int percent) override { progress.append(percent); }
};

// Writes only the texts that are in the map and leaves other items of the file alone. This lets a
// test tell an absent tag from an empty one.
bool setItems(const QString& path, const QMap<QString, QString>& texts)
{
    return M4AMetadata::writeItemsSafely(path, [&](TagLib::MP4::ItemMap& items) {
        auto set = [&](const char* key, const TagLib::String& atom) {
            // Goes through a wide string, because a narrow one would not carry Cyrillic or
            // Japanese text into TagLib as Unicode.
            if (texts.contains(key))
                items[atom] = TagLib::MP4::Item(TagLib::StringList(TagLib::String(texts.value(key).toStdWString())));
        };
        set("name", M4AMetadata::nameKey());
        set("artist", M4AMetadata::artistKey());
        set("album", M4AMetadata::albumKey());
        set("comments", M4AMetadata::commentsKey());
        set("genre", M4AMetadata::genreKey());
        return true;
    });
}

// The ID3v1 tag: title, artist, album, comment as raw bytes (zeros cut).
QMap<QString, QByteArray> id3v1(const QByteArray& mp3)
{
    QMap<QString, QByteArray> fields;
    // ID3v1 is a block of 128 bytes at the very end of the file; without "TAG" in front the map
    // stays empty.
    const QByteArray tag = mp3.right(128);
    if (!tag.startsWith("TAG"))
        return fields;
    auto field = [&](int at, int size) {
        // Fields are padded with zeros, so the text ends at the first one. Trimming also removes
        // white space at the ends, which the expected values have to allow for.
        QByteArray f = tag.mid(at, size);
        const int zero = f.indexOf('\0');
        return (zero >= 0 ? f.left(zero) : f).trimmed();
    };
    fields["title"] = field(3, 30);
    fields["artist"] = field(33, 30);
    fields["album"] = field(63, 30);
    // The comment begins at 97, after the four bytes of the year. Only 28 of its 30 bytes are
    // read, since ID3v1.1 uses the last two for the track number.
    fields["comment"] = field(97, 28);
    return fields;
}

} // namespace

// The slots share m_dir and its files stay until the end, so each test and each data row uses file
// names of its own. Some checks look for hidden leftovers in the whole folder, which means that a
// temporary left by an earlier slot would fail a later one.
class TestExport : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_tmp;
    QTemporaryDir m_dir;
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid() && m_dir.isValid());
        // Set before the first export, so that temporaries placed by TMPDIR stay out of m_dir and
        // go away with the test object.
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "ffmpeg is needed");
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty(), "ffprobe is needed");
    }

    void exportAudio_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("mono 11025") << 11025 << 1;
        QTest::newRow("stereo 11025") << 11025 << 2;
        QTest::newRow("mono 44100") << 44100 << 1;
        QTest::newRow("stereo 44100") << 44100 << 2;
    }
    // Checks the length in three ways, by the container, by LAME's frame count and by the decoded
    // samples, and the pitch by zero crossings.
    void exportAudio()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        const double seconds = 12.0;
        const QString m4a = path(QStringLiteral("tone-%1-%2.m4a").arg(rate).arg(channels));
        QVERIFY2(TestMedia::makeTone(m4a, seconds, rate, channels, QString(), 440), qPrintable(TestMedia::lastError()));
        const QString mp3 = path(QStringLiteral("tone-%1-%2.mp3").arg(rate).arg(channels));
        ProgressLog log;
        Mp3Exporter& exporter = Mp3Exporter::sharedExporter();
        exporter.setDelegate(&log);
        const bool ok = exporter.exportM4A(m4a, mp3);
        // Taken back before the result is checked, since a failing QVERIFY returns at once and the
        // shared exporter would keep a pointer to the destroyed log.
        exporter.setDelegate(nullptr);
        QVERIFY(ok);

        const auto p = probe(mp3);
        QCOMPARE(p.value("codec_name"), QStringLiteral("mp3"));
        QCOMPARE(p.value("sample_rate").toInt(), rate);
        QCOMPARE(p.value("channels").toInt(), channels);
        // (LAME's padding of the last frame counts in the container's duration.)
        QVERIFY2(std::abs(p.value("duration").toDouble() - seconds) < 0.3, qPrintable(p.value("duration")));
        // The VBR information frame tells the real length.
        const qint64 frames = xingFrames(fileBytes(mp3));
        // MPEG-1 Layer III, from 32000 Hz up, has 1152 samples per frame and the lower rates have
        // 576. For 12 s that makes about 459 frames at 44100 Hz and 230 at 11025 Hz.
        const int samplesPerFrame = rate < 32000 ? 576 : 1152;
        QVERIFY2(frames > 0, "no LAME tag frame");
        QVERIFY2(std::abs(double(frames) * samplesPerFrame / rate - seconds) < 0.3, qPrintable(QString::number(frames)));
        // The pitch is right (a mono file read as stereo would double it).
        int decodedRate = 0;
        const QVector<qint16> samples = decodeFirstChannel(mp3, &decodedRate);
        // A tighter limit than for the container, because the decoded length shows what a listener
        // gets.
        QVERIFY2(std::abs(samples.size() / double(decodedRate) - seconds) < 0.1,
                 qPrintable(QString::number(samples.size() / double(decodedRate))));
        // A 440 Hz tone crosses zero 880 times a second.
        const double crossings = crossingsPerSecond(samples, decodedRate);
        QVERIFY2(std::abs(crossings - 880) < 20, qPrintable(QString::number(crossings)));
        // Progress: the decoding up to 30, then the encoding up to 100.
        QVERIFY(!log.values.isEmpty());
        QCOMPARE(log.values.last(), 100);
        QVERIFY(log.values.contains(30));
        // The temporary WAV is gone, and nothing is left beside the MP3.
        QVERIFY(!QFileInfo::exists(TKFileManager::tempPathForItem(m4a, "wav")));
        QVERIFY(hiddenEntries(m_dir.path()).isEmpty());
    }

    // The path of the WAV follows from the source's name, so a file left by an earlier export is
    // in the way of the next one. It must be replaced and then removed.
    void staleWavIsReplaced()
    {
        const QString m4a = path("stale.m4a");
        QVERIFY(TestMedia::makeTone(m4a, 1.0));
        const QString wav = TKFileManager::tempPathForItem(m4a, "wav");
        QVERIFY(TestMedia::writeFile(wav, "left over by an earlier export"));
        QVERIFY(Mp3Exporter::sharedExporter().exportM4A(m4a, path("stale.mp3")));
        QVERIFY(!QFileInfo::exists(wav));
        // A length of about 1 s shows that the source's audio was encoded, not the old text.
        QVERIFY(std::abs(probe(path("stale.mp3")).value("duration").toDouble() - 1.0) < 0.15);
    }

    void encoderBufferRule()
    {
        // LAME's rule for the worst case is 1.25 times the samples plus 7200 bytes: 8192 * 1.25 +
        // 7200 = 17440. With no samples the 7200 remain, as needed for the final flush.
        QCOMPARE(Mp3Encoder::outputBufferSize(8192), 17440);
        QCOMPARE(Mp3Encoder::outputBufferSize(0), 7200);
    }

    // Each row gives the M4A items and the ID3v1 bytes expected from them. Names that are missing
    // from the items must come out empty.
    void tags_data()
    {
        QTest::addColumn<TextMap>("items");
        QTest::addColumn<ByteMap>("v1");
        QMap<QString, QString> recording {{"comments", "Notes;\n00:05 - Intro; \n"},
                                          {"genre", "Voice Recording"}};
        // The comment ends with a space and a line break in the M4A; id3v1() trims both, so the
        // expected text ends at the last semicolon.
        QTest::newRow("recording: comment and genre only")
            << recording << QMap<QString, QByteArray> {{"title", ""}, {"artist", ""}, {"album", ""},
                                                      {"comment", "Notes;\n00:05 - Intro;"}};
        QMap<QString, QString> cyrillic {{"name", QString::fromUtf8("Лекция")},
                                         {"artist", QString::fromUtf8("Пётр")},
                                         {"album", "Talks"},
                                         {"comments", QString::fromUtf8("Заметки")},
                                         {"genre", "Voice Recording"}};
        // ID3v1 has no field for an encoding, and Cyrillic is written as Windows-1251, one byte
        // per letter.
        QTest::newRow("Cyrillic") << cyrillic
                                  << QMap<QString, QByteArray> {{"title", QByteArray("\xcb\xe5\xea\xf6\xe8\xff")},
                                                                {"artist", QByteArray("\xcf\xb8\xf2\xf0")},
                                                                {"album", "Talks"},
                                                                {"comment", QByteArray("\xc7\xe0\xec\xe5\xf2\xea\xe8")}};
        // Japanese has no Windows-1251 form, so the ID3v1 comment stays empty, while the ID3v2
        // comment still has to carry the full text.
        QMap<QString, QString> wide {{"name", "Plain"}, {"comments", QString::fromUtf8("日本語のメモ")},
                                     {"genre", "Speech"}};
        QTest::newRow("no single-byte form") << wide
                                             << QMap<QString, QByteArray> {{"title", "Plain"}, {"artist", ""},
                                                                           {"album", ""}, {"comment", ""}};
    }
    void tags()
    {
        QFETCH(TextMap, items);
        QFETCH(ByteMap, v1);
        // The name of the row becomes part of the file name, which keeps the rows apart.
        const QString m4a = path(QStringLiteral("tags-%1.m4a").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(TestMedia::makeTone(m4a, 1.0));
        QVERIFY(setItems(m4a, items));
        const QString mp3 = m4a.left(m4a.size() - 4) + ".mp3";
        QVERIFY(Mp3Exporter::sharedExporter().exportM4A(m4a, mp3));

        const QByteArray bytes = fileBytes(mp3);
        QVERIFY(bytes.startsWith("ID3\x03")); // ID3v2.3
        QCOMPARE(id3v1(bytes), v1);
        // The ID3v2 frames as FFmpeg reads them.
        const auto p = probe(mp3);
        // An item that was not set gives an empty text on both sides, so these lines also fail
        // when the export invents a tag.
        QCOMPARE(p.value("tag:title"), items.value("name"));
        QCOMPARE(p.value("tag:artist"), items.value("artist"));
        QCOMPARE(p.value("tag:album"), items.value("album"));
        QCOMPARE(p.value("tag:genre"), items.value("genre"));
        // ffprobe shows the first line of a multi-line comment.
        QCOMPARE(p.value("tag:comment"), items.value("comments").section('\n', 0, 0));
        // UTF-16 text frames with a byte-order mark (TagLib writes the ID3v2.3 genre as
        // single-byte text when it is plain Latin-1).
        for (const char* id : {"TIT2", "TPE1", "TALB", "COMM"}) {
            // A frame's four-letter ID is found exactly when the item was set. It can never be at
            // 0, because the tag begins with its own header.
            const qsizetype frame = bytes.indexOf(id);
            const QString key = QLatin1String(id) == QLatin1String("TIT2") ? "name"
                : QLatin1String(id) == QLatin1String("TPE1")              ? "artist"
                : QLatin1String(id) == QLatin1String("TALB")              ? "album"
                                                                          : "comments";
            QCOMPARE(frame > 0, items.contains(key));
            if (frame <= 0)
                continue;
            // The frame header takes 10 bytes, so the next one is the encoding; 1 stands for
            // UTF-16 with a byte-order mark.
            QCOMPARE(int(uchar(bytes[frame + 10])), 1);
            // In a COMM frame three letters of language follow the encoding byte, so the mark is
            // at 14 instead of 11.
            const QByteArray bom = bytes.mid(frame + 11 + (QByteArray(id) == "COMM" ? 3 : 0), 2);
            QVERIFY2(bom == QByteArray("\xff\xfe") || bom == QByteArray("\xfe\xff"), id);
        }
    }

    // Converts there and back. The signs lie outside the main run of Cyrillic letters: Ё is a8, №
    // is b9 and € is 88.
    void windows1251()
    {
        QByteArray bytes;
        QVERIFY(Id3Tagger::toWindows1251(QString::fromUtf8("Ёж №5 €"), &bytes));
        QCOMPARE(bytes, QByteArray("\xa8\xe6 \xb9" "5 \x88"));
        QCOMPARE(Id3Tagger::fromWindows1251(bytes), QString::fromUtf8("Ёж №5 €"));
        // A character without a code makes the whole conversion fail instead of being replaced by
        // another sign.
        QVERIFY(!Id3Tagger::toWindows1251(QString::fromUtf8("é"), &bytes)); // not in 1251
    }

    // One export fails at the source, which is random bytes, the other at the target, where a
    // folder with content stands. In both cases whatever was at the target must still be there,
    // and neither a hidden temporary nor the WAV may remain.
    void failedExportKeepsTarget_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("undecodable source") << "source";
        QTest::newRow("target is a folder") << "folder";
    }
    void failedExportKeepsTarget()
    {
        QFETCH(QString, kind);
        // A folder of its own, so that the search for hidden files sees only what this export
        // left.
        QTemporaryDir out;
        const QString m4a = path("keep-" + kind + ".m4a");
        const QString mp3 = out.filePath("keep.mp3");
        if (kind == "source") {
            QVERIFY(TestMedia::makeRandomFile(m4a, 20000));
            QVERIFY(TestMedia::writeFile(mp3, "the old export"));
        } else {
            QVERIFY(TestMedia::makeTone(m4a, 1.0));
            QVERIFY(QDir().mkpath(mp3));
            QVERIFY(TestMedia::writeFile(mp3 + "/inside.txt", "kept"));
        }
        QVERIFY(!Mp3Exporter::sharedExporter().exportM4A(m4a, mp3));
        if (kind == "source")
            QCOMPARE(fileBytes(mp3), QByteArray("the old export"));
        else
            QCOMPARE(fileBytes(mp3 + "/inside.txt"), QByteArray("kept"));
        QVERIFY(hiddenEntries(out.path()).isEmpty());
        QVERIFY(!QFileInfo::exists(TKFileManager::tempPathForItem(m4a, "wav")));
    }

    void exportReplacesOldTarget()
    {
        QTemporaryDir out;
        const QString m4a = path("again.m4a");
        QVERIFY(TestMedia::makeTone(m4a, 1.0));
        const QString mp3 = out.filePath("again.mp3");
        QVERIFY(TestMedia::writeFile(mp3, "old"));
        QVERIFY(Mp3Exporter::sharedExporter().exportM4A(m4a, mp3));
        QCOMPARE(probe(mp3).value("codec_name"), QStringLiteral("mp3"));
    }

    // ---- M4AFileConverter: export of files and folders -----------------------------------

    void exportFolders_data()
    {
        QTest::addColumn<bool>("toMP3");
        QTest::newRow("MP3") << true;
        QTest::newRow("M4A") << false;
    }
    // Exports a folder with a subfolder, a single file and a path that does not exist, in one run.
    // The folder's own name and its structure are kept below the target.
    void exportFolders()
    {
        QFETCH(bool, toMP3);
        QTemporaryDir lib, out;
        const QString group = lib.filePath("Group");
        QVERIFY(QDir().mkpath(group + "/Sub"));
        QVERIFY(TestMedia::makeTone(group + "/One.m4a", 1.0));
        QVERIFY(TestMedia::makeTone(group + "/Sub/Two.m4a", 1.0, 22050));
        QVERIFY(TestMedia::writeFile(group + "/notes.txt", "not exported"));
        const QString single = lib.filePath("Single.m4a");
        QVERIFY(TestMedia::makeTone(single, 1.0));
        // An old export of the single file is replaced.
        const QString ext = toMP3 ? ".mp3" : ".m4a";
        QVERIFY(TestMedia::writeFile(out.filePath("Single" + ext), "old"));

        M4AFileConverter& converter = M4AFileConverter::instance();
        ExportLog log;
        converter.setDelegate(&log);
        // Created before the export starts, so that it catches the log lines of the whole run.
        TKLogCapture cap;
        converter.exportFiles({group, single, lib.filePath("gone.m4a")}, toMP3, out.path());
        // The export goes on after the call returns, so the test runs the event loop until
        // filesExported() arrives.
        QTRY_COMPARE_WITH_TIMEOUT(log.exported, 1, 60000);
        converter.setDelegate(nullptr);
        QCOMPARE(log.begun.size(), 1);
        // One, Two and Single. The text file and the missing path are not counted, and the missing
        // path does not stop the run.
        QCOMPARE(converter.operations(), 3);

        const QString codec = toMP3 ? "mp3" : "aac";
        QCOMPARE(probe(out.filePath("Group/One" + ext)).value("codec_name"), codec);
        QCOMPARE(probe(out.filePath("Group/Sub/Two" + ext)).value("codec_name"), codec);
        QCOMPARE(probe(out.filePath("Single" + ext)).value("codec_name"), codec);
        QVERIFY(!QFileInfo::exists(out.filePath("Group/notes.txt")));
        // An M4A export is a plain copy, byte for byte; for MP3 only the codec can be compared.
        if (!toMP3)
            QCOMPARE(fileBytes(out.filePath("Single.m4a")), fileBytes(single));
        QVERIFY(hiddenEntries(out.path()).isEmpty());
        QVERIFY(cap.contains(QStringLiteral("FILES::Exported file to %1: Single.m4a").arg(toMP3 ? "MP3" : "M4A")));
        // Progress rises to the whole run.
        QVERIFY(!log.progress.isEmpty());
        QCOMPARE(log.progress.last(), 100);
    }

    void exportFolderIntoItself()
    {
        // The target folder lies inside the exported group: the group's files are exported
        // once into it, and the branch holding the target is not exported into itself.
        QTemporaryDir lib;
        const QString group = lib.filePath("Group");
        QVERIFY(QDir().mkpath(group + "/Exports"));
        QVERIFY(QDir().mkpath(group + "/Sub"));
        QVERIFY(TestMedia::makeTone(group + "/One.m4a", 0.5));
        QVERIFY(TestMedia::makeTone(group + "/Sub/Two.m4a", 0.5));
        M4AFileConverter& converter = M4AFileConverter::instance();
        ExportLog log;
        converter.setDelegate(&log);
        converter.exportFiles({group}, false, group + "/Exports");
        QTRY_COMPARE_WITH_TIMEOUT(log.exported, 1, 60000);
        converter.setDelegate(nullptr);
        QCOMPARE(fileBytes(group + "/Exports/Group/One.m4a"), fileBytes(group + "/One.m4a"));
        QCOMPARE(fileBytes(group + "/Exports/Group/Sub/Two.m4a"), fileBytes(group + "/Sub/Two.m4a"));
        QVERIFY(!QFileInfo::exists(group + "/Exports/Group/Exports"));
        // Folders are listed too, so nothing but the one exported group may be in the target.
        QCOMPARE(QDir(group + "/Exports").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {"Group"});
    }

    // Neither a target folder that does not exist nor an empty list starts a run: no begin and no
    // end is reported, even after a wait that gives late calls time to arrive.
    void exportToMissingFolderDoesNothing()
    {
        const QString m4a = path("lonely.m4a");
        QVERIFY(TestMedia::makeTone(m4a, 1.0));
        M4AFileConverter& converter = M4AFileConverter::instance();
        ExportLog log;
        converter.setDelegate(&log);
        converter.exportFiles({m4a}, true, path("no-such-folder"));
        converter.exportFiles({}, true, m_dir.path());
        QTest::qWait(300);
        converter.setDelegate(nullptr);
        QCOMPARE(log.exported, 0);
        QVERIFY(log.begun.isEmpty());
    }

    // Every operation has an equal share of the 100 percent. With two, 50 gives 25; the next
    // operation starts at 50; 10 in it gives (100 + 10) / 2 = 55; finishing it gives 100.
    void progressFolding()
    {
        M4AFileConverter converter;
        ExportLog log;
        converter.setDelegate(&log);
        converter.setOperations(2);
        converter.setProgress(50);
        converter.setProgress(40); // not greater: ignored
        converter.nextOperation();
        converter.setProgress(10);
        converter.nextOperation();
        converter.nextOperation(); // past the last step: ignored
        converter.setOperations(0); // keeps the counts
        QCOMPARE(converter.operations(), 2);
        // Retries while running the event loop, so it does not matter whether the delegate is
        // called at once or a little later. The exact list also proves that the ignored calls
        // reported nothing.
        QTRY_COMPARE(log.progress, (QList<int> {25, 50, 55, 100}));
    }
};

// Needs no display; the QCoreApplication it creates provides the event loop on which the waits
// above depend.
QTEST_GUILESS_MAIN(TestExport)
#include "tst_export.moc"
