// Splitting a recording at cut lines (TKAudioEditor) with the content editor carrying the
// markers and photos into the parts. Parts are checked with ffprobe (packet counts,
// decodability) and by loading their metadata.

#include "tests/support/TestMedia.h"

#include "ContentEditor.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FFmpegAACEncoder.h"
#include "FileInfoArch.h"
#include "M4AFileConverter.h"
#include "M4AMetadata.h"
#include "M4APartWriter.h"
#include "M4AWriter.h"
#include "TKAudioEditor.h"
#include "TKFileManager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The packets of the AAC stream as ffprobe counts them; -1 when it finds no AAC stream.
int packetCount(const QString& path)
{
    // With csv=p=0 ffprobe prints only the two values on one line, for example "aac,430", which is
    // split at the comma below.
    QProcess process;
    process.start(QStringLiteral("ffprobe"), {"-v", "error", "-select_streams", "a:0", "-count_packets",
                                              "-show_entries", "stream=codec_name,nb_read_packets", "-of",
                                              "csv=p=0", path});
    // The wait also fails when ffprobe cannot be started, so a missing tool gives -1 just like an
    // unreadable file.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return -1;
    const QStringList fields = QString::fromLatin1(process.readAllStandardOutput()).trimmed().split(',');
    // Exactly two fields are required: empty output still splits into one empty field, and another
    // codec name in front means that the stream is not AAC.
    if (fields.size() != 2 || fields[0] != QLatin1String("aac"))
        return -1;
    if (fields[1] == QLatin1String("N/A")) // ffprobe's answer for a stream without packets
        return 0;
    bool ok = false;
    const int n = fields[1].toInt(&ok);
    return ok ? n : -1;
}

// Whether FFmpeg decodes the whole file without an error.
bool decodesCleanly(const QString& path)
{
    // -xerror stops FFmpeg at the first error and the null muxer throws the decoded audio away.
    // The exit code alone is not enough, since FFmpeg can log a decoding error and still exit with
    // 0, so the error output must be empty too.
    QProcess process;
    process.start(TestMedia::ffmpegPath(),
                  {"-hide_banner", "-nostdin", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
    return process.waitForFinished(60000) && process.exitCode() == 0
        && process.readAllStandardError().trimmed().isEmpty();
}

// A file that cannot be opened gives an empty array, which no SHA-256 result (32 bytes) can equal.
QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Collects the delegate calls of one operation for TestEditor::split, which waits on done() and
// hands a copy to the test.
struct EditorLog : TKAudioEditorDelegate {
    QList<int> begun, failed;
    QList<QVariantMap> ended;
    void audioEditorBeginOperation(int op) override { begun.append(op); }
    void audioEditorEndOperation(const QVariantMap& r) override { ended.append(r); }
    void audioEditorFailOperation(int op) override { failed.append(op); }
    // Counts finished operations whichever way they ended. Begun ones are left out, so one split
    // brings this from 0 to 1.
    int done() const { return int(ended.size() + failed.size()); }
};

// Works for markers and photos alike and keeps the order of the list. A null list reads as empty.
// Each child has to be a TKMarker, because the result of the cast is used directly.
QList<double> offsets(const TKMarkerPtr& list)
{
    QList<double> result;
    if (list)
        for (const TKTreeItemOldPtr& child : list->childItems())
            result.append(std::dynamic_pointer_cast<TKMarker>(child)->offset());
    return result;
}

// Gives null when the archive cannot load the path, so callers check the pointer before they read
// markers, title or ID from it.
DocumentPtr loadDoc(const QString& path)
{
    DocumentPtr doc = Document::doc();
    doc->setNeedsReloading(true);
    doc->setModified(false);
    if (!DocInfoArchFactory::instance().fileArch()->loadObject(doc.get(), path))
        return nullptr;
    return doc;
}

// A recording written in fragments (as one in progress is), `seconds` long.
bool makeFragmentedRecording(const QString& path, double seconds)
{
    // The tone goes to the encoder in half-second pieces and cutFragment() follows each piece, so
    // 6 s make 12 rounds of 22050 frames.
    const int rate = 44100, channels = 2;
    FFmpegAACEncoder encoder;
    M4AWriter writer;
    M4AWriter::Options options;
    options.fragmented = true;
    if (!encoder.open(rate, channels, 128000) || !writer.open(path, encoder.codecConfig(), options))
        return false;
    const int frames = int(seconds * rate);
    std::vector<float> pcm(size_t(frames) * channels);
    // One 330 Hz sine goes into both channels; the samples are interleaved, so frame i fills
    // elements 2i and 2i + 1.
    for (int i = 0; i < frames; ++i)
        pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] = float(0.3 * std::sin(2 * M_PI * 330.0 * i / rate));
    auto sink = [&](const AudioPacket& p) { return writer.writePacket(p); };
    // The last piece is cut to the frames that are left, which keeps encode() inside the buffer
    // when the length is no multiple of half a second.
    for (int at = 0; at < frames; at += rate / 2) {
        if (!encoder.encode(pcm.data() + size_t(at) * channels, std::min(rate / 2, frames - at), sink)
            || !writer.cutFragment())
            return false;
    }
    // Packets the encoder still holds must reach the writer before finish(); a failed flush skips
    // finish() and the helper reports false.
    return encoder.flush(sink) && writer.finish();
}

// A tags editor that only writes parts itself (trimTags): it is called once each part is
// in place under its name.
struct WritingTagsEditor : TKMetaTagsEditorProtocol {
    // Only trimTags is overridden, and it writes nothing itself. It records the name it is given
    // and whether a file is already there at that moment, so that the test can compare the two
    // lists.
    QStringList calls;     // destinations
    QStringList inPlace;   // destinations that existed when called
    bool trimTags(const QString&, const QString& destination, FRange) override
    {
        calls.append(QFileInfo(destination).fileName());
        if (QFileInfo(destination).isFile())
            inPlace.append(QFileInfo(destination).fileName());
        return true;
    }
};

// A file that cannot be opened reads as empty, so comparing with known content also proves that
// the file is there.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The hidden files of a folder (temporaries left behind).
QStringList hiddenFiles(const QString& folder)
{
    // Without QDir::Hidden the listing leaves dot names out; with it ordinary files are listed as
    // well, so the loop keeps only names that begin with a dot.
    QStringList hidden;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        if (name.startsWith(QLatin1Char('.')))
            hidden.append(name);
    return hidden;
}

} // namespace

// Qt Test runs the slots in the order of their declaration after initTestCase, and they share
// m_recording, which has to stay unchanged. The order matters: equalCutLinesGiveEmptyPart expects
// the folder "Interview" that splitAtCutLines leaves behind, so it does not pass when run by
// itself. Tests that need a name of their own copy the recording into a separate temporary folder.
class TestEditor : public QObject {
    Q_OBJECT

private:
    // Becomes TMPDIR for the run, apart from m_dir, so that scratch files and results can be
    // checked separately.
    QTemporaryDir m_tmp;
    QTemporaryDir m_dir;
    QString m_recording; // 50 s with markers and photos at 5, 20 and 40 s
    // The ID saved with the source; parts must not carry it.
    QString m_recordingID;

    // Runs one split through the file-processing thread; the result path or a null text.
    QString split(const QString& path, const QList<double>& cuts, EditorLog* out = nullptr)
    {
        // The log lives on this stack frame while the editor holds a plain pointer to it, so the
        // delegate is taken back before the function returns on any path.
        EditorLog log;
        TKAudioEditor& editor = TKAudioEditor::instance();
        editor.setDelegate(&log);
        editor.split(path, cuts);
        // Runs the event loop while waiting, for at most a minute, so that delegate calls
        // delivered through it can arrive.
        const bool finished = QTest::qWaitFor([&] { return log.done() == 1; }, 60000);
        editor.setDelegate(nullptr);
        // Copied before the early return, since tests of failing splits read log.failed from it.
        if (out)
            *out = log;
        // A failed operation also ends the wait, but leaves `ended` empty; both that and a timeout
        // give the null text.
        if (!finished || log.ended.isEmpty())
            return QString();
        return log.ended.first().value("path").toString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid() && m_dir.isValid());
        // Set before anything is written, so that temporaries placed by TMPDIR land in a folder
        // that is removed with the test object.
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "ffmpeg is needed");
        // The editor is one shared instance, so this choice holds for all later slots; the test
        // that swaps it puts a ContentEditor back.
        TKAudioEditor::instance().setTagsEditor(std::make_shared<ContentEditor>());

        m_recording = m_dir.filePath("Interview.m4a");
        QVERIFY2(TestMedia::makeTone(m_recording, 50.0), qPrintable(TestMedia::lastError()));
        DocumentPtr doc = Document::doc();
        doc->setTitle("Interview");
        // Each marker carries its time in its name ("at 20"), which lets a later test recognize it
        // after its offset has been shifted.
        for (double at : {5.0, 20.0, 40.0}) {
            QVERIFY(doc->markers()->addMarkerAtOffset(at, QStringLiteral("at %1").arg(at)));
            // The picture's content does not matter; the tests look only at the photo's offset.
            TKPhotoPtr photo = TKPhoto::photoWithImage(QImage(8, 8, QImage::Format_RGB32));
            photo->setOffset(at);
            QVERIFY(doc->photos()->addChild(photo));
        }
        doc->setModified(true);
        QVERIFY(DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), m_recording, false));
        m_recordingID = doc->ID();
        // Loaded back from the file, so that a recording saved without its markers stops the run
        // here instead of showing up as a fault of the split.
        const DocumentPtr check = loadDoc(m_recording);
        QVERIFY(check);
        QCOMPARE(offsets(check->markers()), (QList<double> {5, 20, 40}));
    }

    // Cuts at 10 and 30 s divide the 50 s into 0-10, 10-30 and 30-50. Marker 5 stays at 5 in the
    // first part, 20 becomes 20 - 10 = 10 in the second and 40 becomes 40 - 30 = 10 in the third.
    void splitAtCutLines()
    {
        const QByteArray before = fileHash(m_recording);
        const int total = packetCount(m_recording);
        // 50 s at 44100 Hz and 1024 samples per packet make about 2153 packets; a much lower count
        // would mean a bad source rather than a bad split.
        QVERIFY(total > 2000);
        EditorLog log;
        // Given out of order: the cut lines are sorted first.
        const QString folder = split(m_recording, {30, 10}, &log);
        // One begin call, with 2, the operation number a split reports; the result map repeats it
        // under "operation".
        QCOMPARE(log.begun, QList<int> {2});
        QCOMPARE(folder, m_dir.filePath("Interview"));
        QCOMPARE(log.ended.first().value("operation").toInt(), 2);
        // Hidden files are listed too, so a temporary left beside the parts breaks the comparison.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList {"Interview 1.m4a", "Interview 2.m4a", "Interview 3.m4a"}));

        // About 43.07 packets per second. A cut falls on the packet count rounded down: 10 s is
        // 430.66, so 430, and 30 s is 1291.99, so 1291. The middle part gets 861 and 430 + 861 =
        // 1291, so the three counts add up to the total with no packet lost or doubled.
        const double pps = 44100.0 / 1024.0;
        const int expected[3] = {int(10 * pps), int(20 * pps), total - int(30 * pps)};
        const QList<QList<double>> markers {{5}, {10}, {10}};
        // Starts with the source's ID and grows with each part, so every part must differ from the
        // source and from the parts before it.
        QSet<QString> ids {m_recordingID};
        for (int i = 0; i < 3; ++i) {
            const QString part = QDir(folder).filePath(QStringLiteral("Interview %1.m4a").arg(i + 1));
            QCOMPARE(packetCount(part), expected[i]);
            QVERIFY2(decodesCleanly(part), qPrintable(part));
            const DocumentPtr doc = loadDoc(part);
            QVERIFY(doc);
            QCOMPARE(offsets(doc->markers()), markers[i]);
            QCOMPARE(offsets(doc->photos()), markers[i]);
            QCOMPARE(doc->title(), QStringLiteral("Interview %1").arg(i + 1));
            QVERIFY(!ids.contains(doc->ID()));
            ids.insert(doc->ID());
            // The length follows from whole packets: 430 * 1024 / 44100 is 9.98 s rather than 10.
            QVERIFY(std::abs(TestMedia::probeDuration(part) - expected[i] * 1024.0 / 44100) < 0.1);
            // The duration in the metadata has to match the part's own audio, not the requested
            // range, hence the tighter limit.
            QVERIFY(std::abs(doc->duration() - TestMedia::probeDuration(part)) < 0.01);
            QVERIFY(!M4AFileConverter::instance().needToBeFixed(part));
        }
        // The recording is unchanged (one name again), and the scratch copy is gone.
        QCOMPARE(fileHash(m_recording), before);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(m_recording).constData(), &st), 0);
        QCOMPARE(int(st.st_nlink), 1);
        QVERIFY(QDir(TKFileManager::tempFolder()).entryList({"*.m4a"}, QDir::Files).isEmpty());
    }

    // Two cuts at 5 s give the ranges 0-5, 5-5 and 5-50. The middle part has no packets but still
    // becomes a file with title and metadata, so the numbering of the parts stays complete.
    void equalCutLinesGiveEmptyPart()
    {
        const QString folder = split(m_recording, {5, 5});
        QVERIFY(!folder.isEmpty());
        // The folder "Interview" exists from the first split: the next free name is used.
        QCOMPARE(folder, m_dir.filePath("Interview 1"));
        const QString empty = QDir(folder).filePath("Interview 2.m4a");
        QCOMPARE(packetCount(empty), 0);
        QVERIFY(!M4AFileConverter::instance().needToBeFixed(empty));
        const DocumentPtr doc = loadDoc(empty); // it carries its metadata too
        QVERIFY(doc);
        QCOMPARE(doc->title(), QStringLiteral("Interview 2"));
        QVERIFY(offsets(doc->markers()).isEmpty());
        // The marker on the cut line belongs to the part that begins there.
        const DocumentPtr last = loadDoc(QDir(folder).filePath("Interview 3.m4a"));
        QVERIFY(last);
        // Offsets count from the cut: 5 - 5 = 0, 20 - 5 = 15 and 40 - 5 = 35.
        QCOMPARE(offsets(last->markers()), (QList<double> {0, 15, 35}));
        // 5 s is 215.33 packets, rounded down to 215; the last part keeps about 1938 of them.
        QCOMPARE(packetCount(QDir(folder).filePath("Interview 1.m4a")), int(5 * 44100.0 / 1024.0));
        QVERIFY(packetCount(QDir(folder).filePath("Interview 3.m4a")) > 1500);
    }

    // A cut at 0 leaves nothing before it and one at 80 s lies beyond the 50 s of audio, so the
    // first and last parts are empty and the middle one holds every packet. Neither cut is refused
    // or dropped: two cuts still give three parts.
    void cutLineAtZeroAndPastTheEnd()
    {
        const int total = packetCount(m_recording);
        const QString folder = split(m_recording, {0, 80});
        QVERIFY(!folder.isEmpty());
        QCOMPARE(packetCount(QDir(folder).filePath("Interview 1.m4a")), 0);
        QCOMPARE(packetCount(QDir(folder).filePath("Interview 2.m4a")), total);
        QCOMPARE(packetCount(QDir(folder).filePath("Interview 3.m4a")), 0);
    }

    // Covers an empty part as well, by giving the same cut twice.
    void fragmentedRecordingSplits()
    {
        // A recording in fragments is split packet by packet, with the same arithmetic.
        QTemporaryDir dir;
        const QString recording = dir.filePath("Live.m4a");
        QVERIFY(makeFragmentedRecording(recording, 6.0));
        const int total = packetCount(recording);
        // 6 s make about 258 packets.
        QVERIFY(total > 250);
        const QString folder = split(recording, {2, 2});
        QVERIFY(!folder.isEmpty());
        const double pps = 44100.0 / 1024.0;
        // 2 s is 86.13 packets, so the first part gets 86 and the last one the rest of the total.
        QCOMPARE(packetCount(QDir(folder).filePath("Live 1.m4a")), int(2 * pps));
        QCOMPARE(packetCount(QDir(folder).filePath("Live 2.m4a")), 0);
        QCOMPARE(packetCount(QDir(folder).filePath("Live 3.m4a")), total - int(2 * pps));
        QVERIFY(decodesCleanly(QDir(folder).filePath("Live 3.m4a")));
    }

    // After the four letters "stsz" come four bytes of version and flags, the common sample size
    // at offset 4 and the sample count at offset 8, both big-endian.
    void damagedIndexIsRefused_data()
    {
        QTest::addColumn<int>("field"); // byte offset after "stsz"
        QTest::addColumn<QByteArray>("value");
        // Announces 4,294,967,295 samples, far more than the table has entries for.
        QTest::newRow("sample count past the table") << 8 << QByteArray("\xff\xff\xff\xff");
        // A common size that is not zero applies to every sample, here 2,147,483,647 bytes each in
        // a file of only 2 s.
        QTest::newRow("fixed size past the file") << 4 << QByteArray("\x7f\xff\xff\xff");
    }
    void damagedIndexIsRefused()
    {
        QFETCH(int, field);
        QFETCH(QByteArray, value);
        QTemporaryDir dir;
        const QString file = dir.filePath("Damaged.m4a");
        QVERIFY(TestMedia::makeTone(file, 2.0));
        M4ASampleTable table;
        // The undamaged file must be read first: this shows that the later refusal comes from the
        // patch, and it fills the table, so that the failed second read meets an object that
        // already holds valid data.
        QVERIFY(table.read(file));
        QByteArray bytes;
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            bytes = f.readAll();
        }
        // Finds the first occurrence of the four letters; the box's size field stands before them,
        // so a hit is above 0.
        const qsizetype stsz = bytes.indexOf("stsz");
        QVERIFY(stsz > 0);
        // Four bytes replace four, so the length of the file and the positions of all other boxes
        // stay as they were.
        bytes.replace(stsz + 4 + field, 4, value);
        QVERIFY(TestMedia::writeFile(file, bytes));
        QVERIFY(!table.read(file));
        // After a failed read the table must not write a part from what it held before.
        QVERIFY(!table.writePart(0, 1, dir.filePath("part.m4a")));
    }

    // The hook looks into the target folder at every Published step. Returning true from it makes
    // that step fail, so the first run breaks off at the second part and the second run goes
    // through.
    void noPartIsVisibleBeforeAllAreOnDisk()
    {
        QTemporaryDir dir;
        const QString recording = dir.filePath("Talk.m4a");
        // A copy in its own folder, so the result is named "Talk" whatever earlier tests have left
        // in m_dir.
        QVERIFY(QFile::copy(m_recording, recording));
        // The second part's flush fails: by then the first is written and flushed, but no
        // part may have its final name yet.
        QStringList finalNamesSeen;
        int flushes = 0;
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep step, const QString&) {
            if (step != M4AMetadata::SafeWriteStep::Published)
                return false;
            // Lists without QDir::Hidden, so temporaries with dot names do not count; a folder
            // that does not exist lists as empty.
            finalNamesSeen += QDir(dir.filePath("Talk")).entryList(QDir::Files);
            return ++flushes == 2;
        });
        EditorLog log;
        QVERIFY(split(recording, {10, 20}, &log).isEmpty());
        // The hook refers to local variables of this test, so it is removed as soon as the split
        // is over.
        M4AMetadata::setFaultHookForTesting({});
        // Exactly two: the failure ends the split before the third part gets that far.
        QCOMPARE(flushes, 2);
        QCOMPARE(log.failed, QList<int> {2});
        QVERIFY(finalNamesSeen.isEmpty());
        QVERIFY(!QFileInfo::exists(dir.filePath("Talk"))); // the empty folder is gone too
        QVERIFY2(hiddenFiles(dir.path()).isEmpty(), qPrintable(hiddenFiles(dir.path()).join(',')));

        // Without the fault, every flush comes before the first part is put in place.
        flushes = 0;
        // The same look into the folder, but it always answers false, so all three parts pass.
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep step, const QString&) {
            if (step == M4AMetadata::SafeWriteStep::Published) {
                finalNamesSeen += QDir(dir.filePath("Talk")).entryList(QDir::Files);
                ++flushes;
            }
            return false;
        });
        const QString folder = split(recording, {10, 20});
        M4AMetadata::setFaultHookForTesting({});
        QCOMPARE(flushes, 3);
        // The list has gathered names over both runs, so this covers the successful one too: even
        // at the third flush no final name was there.
        QVERIFY(finalNamesSeen.isEmpty());
        QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList {"Talk 1.m4a", "Talk 2.m4a", "Talk 3.m4a"}));
    }

    // Both sources have to end as an ordinary failed split, without a result folder and without
    // the wait in split() running out.
    void unsafeSourcesAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO named like a recording") << "fifo";
        QTest::newRow("sparse file announcing billions of samples") << "sparse";
    }
    void unsafeSourcesAreRefused()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString recording = dir.filePath("Huge.m4a");
        if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until someone opens it for writing, and
            // nobody does here; a split that simply opened it would hang.
            QVERIFY(::mkfifo(QFile::encodeName(recording).constData(), 0600) == 0);
        } else {
            // The audio of a real recording, a hole of 3 GB (a "free" box), then its index,
            // whose sample sizes are patched to 3,000,000,000 samples of one byte each.
            const QString plain = dir.filePath("plain.m4a");
            QVERIFY(TestMedia::makeTone(plain, 2.0));
            QFile in(plain);
            QVERIFY(in.open(QIODevice::ReadOnly));
            const QByteArray bytes = in.readAll();
            // A box starts with its four-byte size, so it begins 4 bytes before its name. If
            // nothing is found, the result is -5 and the next check stops the test.
            const qsizetype moovAt = bytes.lastIndexOf("moov") - 4;
            QVERIFY(moovAt > 0);
            QByteArray moov = bytes.mid(moovAt);
            const qsizetype stsz = moov.indexOf("stsz");
            QVERIFY(stsz > 0);
            // Replaces the common size with 1 and the count with 0xb2d05e00, which is
            // 3,000,000,000. The length 8 is passed because the value starts with zero bytes,
            // where a plain C string would end.
            moov.replace(stsz + 8, 8, QByteArray("\x00\x00\x00\x01\xb2\xd0\x5e\x00", 8));
            // 3 * 2^30 = 3,221,225,472 bytes, more than the 3,000,000,000 bytes the samples claim.
            // Comparing their total with the file size alone would therefore not refuse the file.
            const qint64 hole = qint64(3) << 30;
            // A 32-bit size of 1 says that the real size follows the name as 64 bits, which makes
            // a header of 16 bytes. The literal is split because the "f" of "free" would otherwise
            // be read as part of the hex escape.
            QByteArray freeBox("\x00\x00\x00\x01" "free", 8);
            // The 64-bit size is appended with the highest byte first, as box sizes are stored.
            for (int shift = 56; shift >= 0; shift -= 8)
                freeBox.append(char(uint64_t(hole) >> shift));
            QFile out(recording);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QVERIFY(out.write(bytes.left(moovAt)) == moovAt);
            QVERIFY(out.write(freeBox) == 16);
            // Seeking past the end and writing there leaves a gap that reads as zeros. The size of
            // the box includes its header, so the index starts exactly where the box ends.
            QVERIFY(out.seek(moovAt + hole));
            QVERIFY(out.write(moov) == moov.size());
            // Closed so that buffered data is on disk before the file is read.
            out.close();
            M4ASampleTable table;
            QVERIFY(!table.read(recording));
        }
        EditorLog log;
        QVERIFY(split(recording, {1}, &log).isEmpty());
        QCOMPARE(log.failed, QList<int> {2});
        QVERIFY(!QFileInfo::exists(dir.filePath("Huge")));
    }

    // The name contains sequences that formatting functions would replace. It has to come through
    // literally, both in the folder and in the parts, with only the number added.
    void titleWithFormatMarkers()
    {
        QTemporaryDir dir;
        const QString name = QStringLiteral("Talk %d %@ 100%");
        const QString recording = dir.filePath(name + ".m4a");
        QVERIFY(TestMedia::makeTone(recording, 3.0));
        QVERIFY(QDir().mkpath(dir.filePath(name))); // taken: gives " 1"
        const QString folder = split(recording, {1});
        QCOMPARE(folder, dir.filePath(name + " 1"));
        QCOMPARE(QDir(folder).entryList(QDir::Files),
                 (QStringList {name + " 1.m4a", name + " 2.m4a"}));
    }

    // NewFile writes to a temporary beside the target and gives it the final name in publish().
    // The three blocks show success, a name already taken, and destruction without publishing.
    void newFileIsPublishedOnlyWhole()
    {
        QTemporaryDir dir;
        const QString target = dir.filePath("Part 1.m4a");
        // umask() returns the old mask only when a new one is set, so it is set to 0 and put back
        // at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        {
            M4AMetadata::NewFile file(target);
            QVERIFY(file.isOpen());
            // Being in the target's own folder keeps the temporary on the same file system, so it
            // can take the final name without its data being copied.
            QCOMPARE(QFileInfo(file.temporaryPath()).absolutePath(), dir.path());
            QVERIFY(M4AMetadata::isSafeWriteTemporary(QFileInfo(file.temporaryPath()).fileName()));
            QCOMPARE(::write(file.fd(), "part", 4), ssize_t(4));
            QVERIFY(!QFileInfo::exists(target)); // not visible before it is published
            QVERIFY(file.publish());
            QVERIFY(file.isPublished());
        }
        QCOMPARE(readAll(target), QByteArray("part"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The mode is that of an ordinarily created file: 0644 under mask 022, 0600 under mask
        // 077.
        QCOMPARE(st.st_mode & 0777, 0644 & ~mask);

        // Never over anything: a file that appeared at the name meanwhile is kept.
        {
            // The target holds "part" from the first block, so publish() must fail and leave it
            // alone.
            M4AMetadata::NewFile file(target);
            QVERIFY(file.isOpen());
            QCOMPARE(::write(file.fd(), "other", 5), ssize_t(5));
            QVERIFY(!file.publish());
            QVERIFY(!file.isPublished());
        }
        QCOMPARE(readAll(target), QByteArray("part"));
        // A file given up is removed.
        {
            // Never published: the end of the block destroys the object, and the temporary has to
            // go with it.
            M4AMetadata::NewFile file(dir.filePath("Part 2.m4a"));
            QVERIFY(file.isOpen());
        }
        QVERIFY(!QFileInfo::exists(dir.filePath("Part 2.m4a")));
        QVERIFY2(hiddenFiles(dir.path()).isEmpty(), qPrintable(hiddenFiles(dir.path()).join(',')));
    }

    // The audio matters more than the metadata: when the items cannot be written, the split still
    // succeeds and delivers the parts without them.
    void partWithoutItemsWhenTheyCannotBeWritten()
    {
        QTemporaryDir dir;
        const QString recording = dir.filePath("Talk.m4a");
        QVERIFY(QFile::copy(m_recording, recording));
        int failed = 0;
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep step, const QString& temp) {
            if (step != M4AMetadata::SafeWriteStep::ItemsWritten)
                return false;
            ++failed;
            // Halving the temporary makes sure that a split which carried on with it would be
            // noticed in the packet count and the decoding below.
            QFile f(temp); // the failed write may leave the file damaged
            if (f.open(QIODevice::ReadWrite))
                f.resize(f.size() / 2);
            return true;
        });
        const QString folder = split(recording, {10});
        M4AMetadata::setFaultHookForTesting({});
        // Once for each of the two parts: writing the part again does not try the items a second
        // time.
        QCOMPARE(failed, 2);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), (QStringList {"Talk 1.m4a", "Talk 2.m4a"}));
        const double pps = 44100.0 / 1024.0;
        const QString first = QDir(folder).filePath("Talk 1.m4a");
        // All 430 packets are there, so the part does not come from the halved file.
        QCOMPARE(packetCount(first), int(10 * pps));
        QVERIFY(decodesCleanly(first));
        QVERIFY(decodesCleanly(QDir(folder).filePath("Talk 2.m4a")));
        // Written again without items: the next scan gives it fresh metadata.
        const std::optional<M4AMetadata::RecordingItems> items = M4AMetadata::readRecordingItems(first);
        // The file itself must be readable, which gives a value here; only the item inside is
        // absent.
        QVERIFY(items);
        QVERIFY(items->longDescription.isNull());
    }

    // With an editor that overrides only trimTags, the split calls it once for each part, in
    // order.
    void tagsEditorThatWritesItselfGetsPartsInPlace()
    {
        QTemporaryDir dir;
        const QString recording = dir.filePath("Call.m4a");
        QVERIFY(QFile::copy(m_recording, recording));
        auto writing = std::make_shared<WritingTagsEditor>();
        TKAudioEditor::instance().setTagsEditor(writing);
        const QString folder = split(recording, {10, 20});
        // Put back before any check, because a failing check leaves the function and the following
        // slots need the ContentEditor.
        TKAudioEditor::instance().setTagsEditor(std::make_shared<ContentEditor>());
        QVERIFY(!folder.isEmpty());
        const QStringList parts {"Call 1.m4a", "Call 2.m4a", "Call 3.m4a"};
        QCOMPARE(writing->calls, parts);
        // Equal to the full list of parts, so each file already had its final name when trimTags
        // was called.
        QCOMPARE(writing->inPlace, parts);
    }

    // tagsForParts computes the texts for parts that do not have their final names yet. It reads
    // the source's metadata and the part's audio and changes neither file; the caller puts the
    // texts in.
    void contentEditorAnswersPartItemsWithoutWriting()
    {
        QTemporaryDir dir;
        const QString part = dir.filePath("Interview 2.m4a");
        QVERIFY(TestMedia::makeTone(part, 20.0));
        const QByteArray sourceHash = fileHash(m_recording);
        const QByteArray partHash = fileHash(part);
        ContentEditor editor;
        // Two parts in one call: the first takes its duration from its audio, the second is
        // given one.
        const QList<std::optional<TKPartTags>> tags = editor.tagsForParts(
            m_recording, {{part, dir.filePath("Named 2.m4a"), FloatRangeMake(10, 20), -1},
                          {part, dir.filePath("Named 3.m4a"), FloatRangeMake(30, -1), 7.5}});
        QCOMPARE(tags.size(), 2);
        QVERIFY(tags[0] && tags[1]);
        QCOMPARE(fileHash(m_recording), sourceHash);
        QCOMPARE(fileHash(part), partHash);
        // The items are those trimTags writes: put them in and load the part.
        QVERIFY(M4AMetadata::writeRecordingItems(part, tags[0]->longDescription, tags[0]->comments));
        DocumentPtr doc = loadDoc(part);
        QVERIFY(doc);
        QCOMPARE(offsets(doc->markers()), QList<double> {10});
        QCOMPARE(offsets(doc->photos()), QList<double> {10});
        QVERIFY(doc->ID() != m_recordingID);
        QVERIFY(std::abs(doc->duration() - 20.0) < 0.2);
        // The title comes from the final name, not from "Interview 2", the file the part is in at
        // the moment.
        QVERIFY(tags[0]->longDescription.contains(QStringLiteral("Named 2")));
        // The marker keeps its name from the source, although its offset is now 10.
        QVERIFY(tags[0]->comments.contains(QStringLiteral("at 20")));
        // Replaces the items in the same file, whose audio is still 20 s long.
        QVERIFY(M4AMetadata::writeRecordingItems(part, tags[1]->longDescription, tags[1]->comments));
        doc = loadDoc(part);
        QVERIFY(doc);
        QCOMPARE(offsets(doc->markers()), QList<double> {10});
        // The given duration wins over the length of the audio, and it is compared exactly.
        QCOMPARE(doc->duration(), 7.5);
        // A source without metadata, or bad arguments, answer nothing for that part.
        const QString plain = dir.filePath("Plain.m4a");
        QVERIFY(TestMedia::makeTone(plain, 2.0));
        // The answer keeps one entry for each part asked for; the entry is empty when nothing can
        // be said about it.
        const QList<std::optional<TKPartTags>> none = editor.tagsForParts(plain, {{part, part, FloatRangeMake(0, 1)}});
        QCOMPARE(none.size(), 1);
        QVERIFY(!none[0]);
        // A part file that does not exist and a range that starts below 0 each leave their own
        // entry empty; the valid third part is still answered, in its place.
        const QList<std::optional<TKPartTags>> bad = editor.tagsForParts(
            m_recording, {{dir.filePath("missing.m4a"), part, FloatRangeMake(0, 1)}, {part, part, FloatRangeMake(-1, 1)},
                          {part, part, FloatRangeMake(0, 1)}});
        QCOMPARE(bad.size(), 3);
        QVERIFY(!bad[0] && !bad[1] && bad[2]);
    }

    // The folder and the parts are named after the link and placed beside it, while the audio
    // comes from the file it points to. Neither the link nor that file may change.
    void recordingBehindALinkSplits()
    {
        QTemporaryDir dir;
        const QString real = dir.filePath("Real.m4a");
        QVERIFY(QFile::copy(m_recording, real));
        const QString link = dir.filePath("Linked.m4a");
        QVERIFY(QFile::link(real, link));
        const QString folder = split(link, {10});
        QCOMPARE(folder, dir.filePath("Linked"));
        QVERIFY(decodesCleanly(QDir(folder).filePath("Linked 2.m4a")));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(fileHash(real), fileHash(m_recording));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing recording") << "missing";
        QTest::newRow("not audio") << "noise";
        QTest::newRow("not AAC") << "mp3";
    }
    // Each kind must give one failure call for operation 2 and leave no folder "Broken". For
    // "missing" no branch below creates a file.
    void failures()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString recording = dir.filePath("Broken.m4a");
        if (kind == "noise")
            QVERIFY(TestMedia::makeRandomFile(recording, 10000));
        else if (kind == "mp3")
            QVERIFY(TestMedia::makeTone(recording, 2.0, 44100, 2, "mp3"));
        EditorLog log;
        QVERIFY(split(recording, {1}, &log).isEmpty());
        QCOMPARE(log.failed, QList<int> {2});
        QVERIFY(!QFileInfo::exists(dir.filePath("Broken")));
    }

    // An empty path or an empty list of cuts is dropped without any delegate call, so not even a
    // begin is reported.
    void requestsWithoutWork()
    {
        TKAudioEditor& editor = TKAudioEditor::instance();
        EditorLog log;
        editor.setDelegate(&log);
        editor.split(QString(), {1});
        editor.split(m_recording, {});
        // Leaves time for a call that might arrive late; without the wait the check for silence
        // would prove little.
        QTest::qWait(300);
        editor.setDelegate(nullptr);
        QVERIFY(log.begun.isEmpty());
        // Operation 1 with valid cuts and operation 2 without cuts both give no editing operation;
        // a path without an extension gives no part names.
        QVERIFY(editor.editingOperation({{"path", m_recording}, {"operation", 1}, {"cut_lines", QVariantList {1.0}}}).isNull());
        QVERIFY(editor.editingOperation({{"path", m_recording}, {"operation", 2}}).isNull());
        QVERIFY(editor.buildSplitPathsFor(m_dir.filePath("noext"), 2).isEmpty());
    }
};

// Creates a QCoreApplication, which supplies the event loop for the waits and needs no display.
QTEST_GUILESS_MAIN(TestEditor)
#include "tst_editor.moc"
