// The M4A item layer: reading items, the safe write and its failure paths.

#include "M4AMetadata.h"
#include "tst_metadata_media.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

using MetaMedia::fileHash;
using MetaMedia::hiddenTemporaries;
using MetaMedia::makeRecording;

// Gives a null QString when the item is absent, which the tests below tell apart from a stored
// empty text with isNull().
QString text(const TagLib::MP4::ItemMap& items, const TagLib::String& key)
{
    return M4AMetadata::firstText(items, key);
}

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. The tests that touch files work in a QTemporaryDir of their own, deleted when the
// function returns, so no recording passes from one test or row to the next. The hooks in
// M4AMetadata are the state that does outlive a test.
class TstMetadata : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this after each test function and each data row, failed ones included. The
    // fault hooks set below capture locals by reference, so one left installed would run on
    // variables that no longer exist and could make a later test's write fail.
    void cleanup()
    {
        M4AMetadata::setFaultHookForTesting({});
        M4AMetadata::setJournalHookForTesting({});
    }

    void keysAreLatin1CopyrightSign()
    {
        const TagLib::ByteVector cmt = M4AMetadata::commentsKey().data(TagLib::String::Latin1);
        QCOMPARE(int(cmt.size()), 4);
        // Where char is signed, A9 would read as -87 and never equal 0xA9, hence the cast before
        // comparing.
        QCOMPARE(static_cast<unsigned char>(cmt[0]), 0xA9u);
        QCOMPARE(QByteArray(cmt.data() + 1, 3), QByteArray("cmt"));
        const TagLib::ByteVector gen = M4AMetadata::genreKey().data(TagLib::String::Latin1);
        QCOMPARE(static_cast<unsigned char>(gen[0]), 0xA9u);
        QCOMPARE(QByteArray(gen.data() + 1, 3), QByteArray("gen"));
    }

    // Starts from a file tagged by another program, saves the recording's own items into it and
    // checks three things: the texts come back unchanged, the genre is replaced, and the items the
    // save has no interest in survive.
    void roundTripKeepsForeignItemsAndRewritesGenre()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("Talk.m4a"));
        QVERIFY2(makeRecording(path, {QStringLiteral("title=Foreign title"), QStringLiteral("artist=Someone"),
                                      QStringLiteral("album=An album"), QStringLiteral("genre=Podcast"),
                                      QStringLiteral("track=3/9")}),
                 qPrintable(MetaMedia::lastError()));
        // Measured before the first write, as the reference for the check that the audio still
        // plays to the same length.
        const double durationBefore = MetaMedia::probeDuration(path);

        const auto before = M4AMetadata::readItems(path);
        QVERIFY(before);
        QCOMPARE(text(*before, M4AMetadata::genreKey()), QStringLiteral("Podcast"));
        // Proves the long description is not there yet, so finding it later can only come from the
        // write.
        QVERIFY(text(*before, M4AMetadata::longDescriptionKey()).isNull());

        // The tabs, line breaks and characters outside Latin-1 would show a wrong encoding. The
        // comment ends in a space and a line break, so trimming would show too.
        const QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n<Recording version=\"1.1\">\n\t<Title>Grüße ✓ 日本</Title>\n</Recording>\n");
        const QString comment = QStringLiteral("notes;\n00:05 - a marker; \n");
        QVERIFY(M4AMetadata::writeRecordingItems(path, xml, comment));

        const auto after = M4AMetadata::readItems(path);
        QVERIFY(after);
        QCOMPARE(text(*after, M4AMetadata::longDescriptionKey()), xml);
        QCOMPARE(text(*after, M4AMetadata::commentsKey()), comment);
        // No genre is passed in; writeRecordingItems sets this one itself, over the "Podcast" the
        // file had.
        QCOMPARE(text(*after, M4AMetadata::genreKey()), QStringLiteral("Voice Recording"));
        QCOMPARE(text(*after, M4AMetadata::nameKey()), QStringLiteral("Foreign title"));
        QCOMPARE(text(*after, M4AMetadata::artistKey()), QStringLiteral("Someone"));
        QCOMPARE(text(*after, M4AMetadata::albumKey()), QStringLiteral("An album"));
        // The track number is stored as a pair of integers, not as text, so firstText is no use
        // here: "3/9" must come back as 3 and 9.
        const auto trkn = after->find(TagLib::String("trkn"));
        QVERIFY(trkn != after->end());
        QCOMPARE(trkn->second.toIntPair().first, 3);
        QCOMPARE(trkn->second.toIntPair().second, 9);

        // The struct reader must agree with the item map read above.
        const auto three = M4AMetadata::readRecordingItems(path);
        QVERIFY(three);
        QCOMPARE(three->longDescription, xml);
        QCOMPARE(three->comments, comment);
        QCOMPARE(three->genre, QStringLiteral("Voice Recording"));

        // The audio is intact: an independent reader finds the same duration.
        QVERIFY(qAbs(MetaMedia::probeDuration(path) - durationBefore) < 0.01);
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());

        // An empty comment is stored as the empty text; a second save replaces the first.
        QVERIFY(M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording/>"), QString()));
        const auto again = M4AMetadata::readRecordingItems(path);
        QVERIFY(again);
        QCOMPARE(again->longDescription, QStringLiteral("<Recording/>"));
        // QString treats null and empty as equal, so this line alone would also pass for a missing
        // comment. The isNull check after it shows that the item exists, although a null QString
        // was passed in.
        QCOMPARE(again->comments, QString(QLatin1String("")));
        QVERIFY(!again->comments.isNull());
    }

    // Saves a description far beyond 64 KiB, to catch a size limit or a wrongly updated box
    // length.
    void largeDescriptionRoundTrips()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Big.m4a"));
        QVERIFY2(makeRecording(path, {QStringLiteral("title=x")}), qPrintable(MetaMedia::lastError()));
        QString xml;
        // Each line has 19 characters plus the digits of i, 468,890 in all. The three umlauts take
        // two bytes each in UTF-8, which makes 528,890 bytes, so a length counted in characters
        // would be wrong.
        for (int i = 0; i < 20000; ++i)
            xml += QStringLiteral("<Photo>ÄÖÜ%1</Photo>\n").arg(i);
        QVERIFY(M4AMetadata::writeRecordingItems(path, xml, QStringLiteral("c")));
        const auto items = M4AMetadata::readRecordingItems(path);
        QVERIFY(items);
        QCOMPARE(items->longDescription, xml);
    }

    // Separates "no items" from "cannot be read": a valid file without metadata must give a filled
    // optional with nothing of ours in it, the other rows an empty optional.
    void readFailsOnlyWhenTheFileCannotBeParsed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("readable");
        QTest::newRow("no items") << "plain" << true;
        QTest::newRow("missing file") << "missing" << false;
        QTest::newRow("empty path") << "empty" << false;
        QTest::newRow("random bytes") << "random" << false;
        QTest::newRow("zero length") << "zero" << false;
        QTest::newRow("folder") << "folder" << false;
        QTest::newRow("unreadable") << "noaccess" << false;
    }
    void readFailsOnlyWhenTheFileCannotBeParsed()
    {
        QFETCH(QString, kind);
        QFETCH(bool, readable);
        QTemporaryDir dir;
        // The "missing" row has no branch below: the path simply stays without a file.
        QString path = dir.filePath(QStringLiteral("x.m4a"));
        if (kind == QLatin1String("plain")) {
            QVERIFY2(makeRecording(path), qPrintable(MetaMedia::lastError()));
        } else if (kind == QLatin1String("empty")) {
            path.clear();
        } else if (kind == QLatin1String("random")) {
            QVERIFY(MetaMedia::makeRandomFile(path, 50000));
        } else if (kind == QLatin1String("zero")) {
            QVERIFY(MetaMedia::writeFile(path, QByteArray()));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("noaccess")) {
            // Not a permission test (tests may run as root): a dangling link cannot be opened.
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone.m4a")), path));
        }
        const auto items = M4AMetadata::readItems(path);
        QCOMPARE(bool(items), readable);
        QCOMPARE(bool(M4AMetadata::readRecordingItems(path)), readable);
        // Reached only for the "plain" row. Items that were never written must read as null, not
        // as an empty text.
        if (items) {
            QVERIFY(M4AMetadata::firstText(*items, M4AMetadata::longDescriptionKey()).isNull());
            QVERIFY(M4AMetadata::firstText(*items, M4AMetadata::commentsKey()).isNull());
        }
    }

    // Each row picks the step at which the hook acts. The step is passed as an int, a type QFETCH
    // knows without registering the enum.
    void failedWriteLeavesOriginalUntouched_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("damageInstead");
        QTest::newRow("after the copy") << int(M4AMetadata::SafeWriteStep::Copied) << false;
        QTest::newRow("after writing items") << int(M4AMetadata::SafeWriteStep::ItemsWritten) << false;
        QTest::newRow("after the flush") << int(M4AMetadata::SafeWriteStep::Synced) << false;
        QTest::newRow("after the check") << int(M4AMetadata::SafeWriteStep::Verified) << false;
        QTest::newRow("after the mode") << int(M4AMetadata::SafeWriteStep::ModeSet) << false;
        // A copy truncated behind TagLib's back (as a full disk does) must fail the check.
        QTest::newRow("truncated copy caught by the check") << int(M4AMetadata::SafeWriteStep::ItemsWritten) << true;
    }
    // Breaks a save at one step and checks that the original keeps its bytes, its time and its old
    // items, and that no temporary stays behind.
    void failedWriteLeavesOriginalUntouched()
    {
        QFETCH(int, step);
        QFETCH(bool, damageInstead);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Keep.m4a"));
        // The index before the audio: the save takes the copy path.
        QVERIFY2(makeRecording(path, {QStringLiteral("genre=Podcast")}, 1.0, 44100, true),
                 qPrintable(MetaMedia::lastError()));
        // Runs before the hook is installed, so it succeeds and leaves known "old" items to
        // compare with.
        QVERIFY(M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording>old</Recording>"), QStringLiteral("old")));
        const QByteArray hash = fileHash(path);
        // The hash alone would miss a rewrite with identical bytes; the modification time shows
        // that too.
        const QDateTime mtime = QFileInfo(path).lastModified();

        QString seenTemporary;
        // Returning true makes the write fail at that step, returning false lets it go on. The
        // damage row returns false, so there the failure has to come from the write's own check.
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep s, const QString& temp) {
            if (int(s) != step)
                return false;
            seenTemporary = temp;
            if (damageInstead) {
                QFile f(temp);
                // ReadWrite keeps the contents on opening, where WriteOnly would empty the file
                // first. If opening failed, nothing would be damaged, the write would succeed and
                // the test would fail at the next check.
                if (f.open(QIODevice::ReadWrite))
                    f.resize(f.size() / 2);
                return false;
            }
            return true;
        });
        QVERIFY(!M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording>new</Recording>"), QStringLiteral("new")));
        // Shows that the chosen step was reached; otherwise a write that failed earlier for some
        // other reason would pass as well.
        QVERIFY(!seenTemporary.isEmpty());
        // The copy has to be next to the original, because a rename replaces a file atomically
        // only within one file system.
        QCOMPARE(QFileInfo(seenTemporary).absolutePath(), QFileInfo(path).absolutePath());
        // A copy left by a crash can be cleaned up later only if its name is recognised as a
        // temporary.
        QVERIFY(M4AMetadata::isSafeWriteTemporary(QFileInfo(seenTemporary).fileName()));
        QCOMPARE(fileHash(path), hash);
        QCOMPARE(QFileInfo(path).lastModified(), mtime);
        QVERIFY2(hiddenTemporaries(dir.path()).isEmpty(), qPrintable(hiddenTemporaries(dir.path()).join(',')));
        QCOMPARE(M4AMetadata::readRecordingItems(path)->longDescription, QStringLiteral("<Recording>old</Recording>"));
    }

    // The "missing" row needs no setup. For "empty description" the recording is a valid one, so
    // the empty text is the sole reason to refuse; an empty comment, by contrast, is accepted.
    void writeRefusesWhatItCannotWrite_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing file") << "missing";
        QTest::newRow("not an MP4 file") << "random";
        QTest::newRow("empty description") << "emptyxml";
        QTest::newRow("missing folder") << "nofolder";
    }
    void writeRefusesWhatItCannotWrite()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("x.m4a"));
        QString xml = QStringLiteral("<Recording/>");
        if (kind == QLatin1String("random"))
            QVERIFY(MetaMedia::makeRandomFile(path, 40000));
        else if (kind == QLatin1String("emptyxml")) {
            QVERIFY2(makeRecording(path), qPrintable(MetaMedia::lastError()));
            xml.clear();
        }
        else if (kind == QLatin1String("nofolder"))
            path = dir.filePath(QStringLiteral("no/such/x.m4a"));
        // For a path that cannot be opened the hash is an empty array. SHA-256 gives 32 bytes even
        // for an empty file, so comparing again after the write also shows that no file was
        // created.
        const QByteArray hash = fileHash(path);
        QVERIFY(!M4AMetadata::writeRecordingItems(path, xml, QStringLiteral("c")));
        QCOMPARE(fileHash(path), hash);
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());
    }

    // The edit callback gets the item map to change in place, and its result decides whether the
    // save goes ahead.
    void editCanGiveUpAndCanRemoveItems()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.m4a"));
        QVERIFY2(makeRecording(path, {QStringLiteral("title=T"), QStringLiteral("artist=A")}),
                 qPrintable(MetaMedia::lastError()));
        const QByteArray hash = fileHash(path);
        // Giving up is reported as false, like a failure, and must leave neither a changed file
        // nor a temporary.
        QVERIFY(!M4AMetadata::writeItemsSafely(path, [](TagLib::MP4::ItemMap&) { return false; }));
        QCOMPARE(fileHash(path), hash);
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());

        // Erasing from the map must remove the item from the file, so the save cannot merely add
        // to or overwrite what is stored.
        QVERIFY(M4AMetadata::writeItemsSafely(path, [](TagLib::MP4::ItemMap& items) {
            items.erase(M4AMetadata::artistKey());
            return true;
        }));
        const auto items = M4AMetadata::readItems(path);
        QVERIFY(items);
        QVERIFY(items->find(M4AMetadata::artistKey()) == items->end());
        QCOMPARE(text(*items, M4AMetadata::nameKey()), QStringLiteral("T"));
    }

    // Uses the overload that takes a ready item map instead of a callback. The target is made
    // without metadata, so matching texts can only have come from the source.
    void itemsCarryOverIntoAnotherFile()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("a.m4a"));
        const QString target = dir.filePath(QStringLiteral("b.m4a"));
        QVERIFY2(makeRecording(source, {QStringLiteral("title=T"), QStringLiteral("album=B")}),
                 qPrintable(MetaMedia::lastError()));
        QVERIFY(M4AMetadata::writeRecordingItems(source, QStringLiteral("<Recording/>"), QStringLiteral("c")));
        QVERIFY2(makeRecording(target), qPrintable(MetaMedia::lastError()));
        const auto items = M4AMetadata::readItems(source);
        QVERIFY(items);
        QVERIFY(M4AMetadata::writeItemsSafely(target, *items));
        const auto copied = M4AMetadata::readItems(target);
        QVERIFY(copied);
        // The source has a value for each of these keys: title and album from ffmpeg, the other
        // three from writeRecordingItems. No comparison passes just because both sides are null.
        for (const TagLib::String& key : {M4AMetadata::longDescriptionKey(), M4AMetadata::commentsKey(),
                                          M4AMetadata::genreKey(), M4AMetadata::nameKey(), M4AMetadata::albumKey()})
            QCOMPARE(text(*copied, key), text(*items, key));
    }

    void keepsModeOfTheOriginal()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.m4a"));
        QVERIFY2(makeRecording(path), qPrintable(MetaMedia::lastError()));
        // 0640 is neither the 0644 a new file gets under the common umask 022 nor the 0600 usual
        // for private temporaries, so a mode that was not carried over shows.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        QVERIFY(M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording/>"), QString()));
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type
        // that st_mode also holds.
        QCOMPARE(int(st.st_mode & 07777), 0640);
    }

    // Saving through a symbolic link must change the file it points to. Renaming a new file over
    // the link's own path would turn the link into a regular file and leave the target with its
    // old items.
    void linkedRecordingStaysALink()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("elsewhere")));
        const QString target = dir.filePath(QStringLiteral("elsewhere/real.m4a"));
        const QString link = dir.filePath(QStringLiteral("Linked.m4a"));
        QVERIFY2(makeRecording(target), qPrintable(MetaMedia::lastError()));
        QVERIFY(QFile::link(target, link));
        QVERIFY(M4AMetadata::writeRecordingItems(link, QStringLiteral("<Recording/>"), QString()));
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(M4AMetadata::readRecordingItems(target)->longDescription, QStringLiteral("<Recording/>"));
        // Looks in the target's folder, not the link's, for leftovers.
        QVERIFY(hiddenTemporaries(dir.filePath(QStringLiteral("elsewhere"))).isEmpty());
    }

    // The rows fix the name rule: a leading dot, the ".murmelo-tmp-" marker and exactly six
    // characters up to the end. "Ab1" is too short, and "Ab12Cd.m4a" has more after the six.
    void temporaryNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("temporary");
        QTest::newRow("temporary") << ".Talk.m4a.murmelo-tmp-Ab12Cd" << true;
        QTest::newRow("recording") << "Talk.m4a" << false;
        QTest::newRow("group file") << ".folder_info.xml" << false;
        QTest::newRow("not hidden") << "Talk.m4a.murmelo-tmp-Ab12Cd" << false;
        QTest::newRow("short suffix") << ".Talk.m4a.murmelo-tmp-Ab1" << false;
        QTest::newRow("long suffix") << ".Talk.m4a.murmelo-tmp-Ab12Cd.m4a" << false;
    }
    void temporaryNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, temporary);
        QCOMPARE(M4AMetadata::isSafeWriteTemporary(name), temporary);
    }

    // A leading dot, the full 240 bytes and the 19 of ".murmelo-tmp-Ab12Cd" would make 260, over
    // the usual limit of 255, so a temporary's name cannot always hold the whole original name.
    void longNamesStillWrite()
    {
        QTemporaryDir dir;
        // 240 bytes of name: the temporary name must stay within the file system's limit.
        const QString name = QString(236, QLatin1Char('n')) + QStringLiteral(".m4a");
        const QString path = dir.filePath(name);
        QVERIFY2(makeRecording(path), qPrintable(MetaMedia::lastError()));
        QVERIFY(M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording/>"), QString()));
    }

    // Leftovers from dead writes must go, in subfolders too, while the temporary of a write still
    // in progress and other hidden files stay.
    void staleTemporariesAreRemovedButNotRunningOnes()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("Group/Sub")));
        const QStringList stale{dir.filePath(QStringLiteral(".a.m4a.murmelo-tmp-AAAAAA")),
                                dir.filePath(QStringLiteral("Group/Sub/.b.m4a.murmelo-tmp-BBBBBB"))};
        for (const QString& p : stale)
            QVERIFY(MetaMedia::writeFile(p, "partial"));
        const QString kept = dir.filePath(QStringLiteral("Group/.folder_info.xml"));
        QVERIFY(MetaMedia::writeFile(kept, "<Group/>"));
        const QString path = dir.filePath(QStringLiteral("Group/Live.m4a"));
        // The index before the audio: the save writes a temporary copy.
        QVERIFY2(makeRecording(path, {}, 1.0, 44100, true), qPrintable(MetaMedia::lastError()));

        // A scan while a write is running leaves that write's temporary alone.
        QStringList removedDuringWrite;
        bool runningSurvived = false;
        // The scan is called from inside the running write, which gives the overlap without a
        // second thread. The hook then returns false so that the write can finish.
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep s, const QString& temp) {
            if (s == M4AMetadata::SafeWriteStep::ItemsWritten) {
                removedDuringWrite = M4AMetadata::removeStaleSafeWriteTemporaries(dir.path());
                runningSurvived = QFileInfo::exists(temp);
            }
            return false;
        });
        QVERIFY(M4AMetadata::writeRecordingItems(path, QStringLiteral("<Recording/>"), QString()));
        // Starts as false and is set only in the hook, so this also proves that the write reached
        // the step with a temporary copy.
        QVERIFY(runningSurvived);
        // Both lists are sorted because the order of the scan does not matter. Equality also rules
        // out that the running write's temporary was reported as removed.
        removedDuringWrite.sort();
        QStringList expected = stale;
        expected.sort();
        QCOMPARE(removedDuringWrite, expected);
        for (const QString& p : stale)
            QVERIFY(!QFileInfo::exists(p));
        QVERIFY(QFileInfo::exists(kept));
        QVERIFY(QFileInfo::exists(path));
        // A second scan finds nothing: the stale files are gone and the finished write left none
        // of its own.
        QVERIFY(M4AMetadata::removeStaleSafeWriteTemporaries(dir.path()).isEmpty());
    }

    // With false as the second argument the scan must not enter subfolders, so the temporary in G
    // is neither reported nor deleted. The test above relies on the default, which does go down.
    void nonRecursiveRemovalStaysInItsFolder()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("G")));
        const QString inner = dir.filePath(QStringLiteral("G/.b.m4a.murmelo-tmp-BBBBBB"));
        QVERIFY(MetaMedia::writeFile(inner, "x"));
        QVERIFY(M4AMetadata::removeStaleSafeWriteTemporaries(dir.path(), false).isEmpty());
        QVERIFY(QFileInfo::exists(inner));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TstMetadata)
#include "tst_metadata.moc"
