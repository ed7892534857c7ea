// The metadata archives: FolderInfoArch (".folder_info.xml"), FileInfoArch (the items of an
// M4A recording) and DocInfoArchFactory.

#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "M4AMetadata.h"
#include "TKFileManager.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "tst_metadata_media.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>

using namespace MetaMedia;

// Most checks here follow two flags of an item. needsReloading decides whether loadObject reads
// the file, and modified decides whether saveObject writes it, so the state left by a failed call
// decides what the next load or save does. Tests that touch files use a temporary directory of
// their own and do not depend on each other's order.
class TstDocInfoArch : public QObject {
    Q_OBJECT

    FileInfoArch* fileArch() { return DocInfoArchFactory::instance().fileArch(); }
    FolderInfoArch* folderArch() { return DocInfoArchFactory::instance().folderArch(); }

    // An item known from disk whose content is not read yet.
    static DocumentPtr unreadItem(const QString& path)
    {
        // The item starts with needsReloading set, which lets the following loadObject read the
        // file.
        return Document::docWithFileInfo(TKFileManager::instance().fileInfoForPath(path, {}, 0));
    }

private slots:
    // The group flag selects the archive: a group goes to the folder archive, a plain item to the
    // file archive, and a null item gets no archive. The casts give both sides of each comparison
    // the common base type.
    void factoryPicksTheArchiver()
    {
        DocInfoArchFactory& factory = DocInfoArchFactory::instance();
        QCOMPARE(&factory, &DocInfoArchFactory::instance());
        QVERIFY(factory.folderArch());
        QVERIFY(factory.fileArch());
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        DocumentPtr recording = Document::doc();
        QCOMPARE(DocInfoArchFactory::archForDocInfo(group.get()), static_cast<TKArch*>(factory.folderArch()));
        QCOMPARE(DocInfoArchFactory::archForDocInfo(recording.get()), static_cast<TKArch*>(factory.fileArch()));
        QCOMPARE(DocInfoArchFactory::archForDocInfo(nullptr), static_cast<TKArch*>(nullptr));
    }

    void recordingRoundTrip()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Meeting.m4a"));
        // The two items test different things: saving must replace the genre with its own value
        // and must leave the artist as it was.
        QVERIFY2(makeRecording(path, {QStringLiteral("genre=Podcast"), QStringLiteral("artist=Someone")}),
                 qPrintable(lastError()));

        DocumentPtr doc = recordingDoc(QStringLiteral("Stored title"), QStringLiteral("Our notes"),
                                       {{5.0, QStringLiteral("Start")}, {65.7, QString()}}, {12.5});
        const QString id = doc->ID();
        QVERIFY(fileArch()->saveObject(doc.get(), path));
        // A successful save clears the modified flag and brings the item's size and modification
        // date in line with the file just written.
        QVERIFY(!doc->modified());
        const QFileInfo info(path);
        QCOMPARE(doc->size(), quint64(info.size()));
        QCOMPARE(doc->modificationDate(), TKFileManager::instance().fileInfoForPath(path, {}, 0)->modificationDate());

        const auto items = M4AMetadata::readItems(path);
        QVERIFY(items);
        QCOMPARE(M4AMetadata::firstText(*items, M4AMetadata::genreKey()), QStringLiteral("Voice Recording"));
        QCOMPARE(M4AMetadata::firstText(*items, M4AMetadata::artistKey()), QStringLiteral("Someone"));
        const auto meta = fileArch()->infoFromMeta(path);
        QVERIFY(meta);
        // Two forms are stored side by side: the XML, which carries the data, and the readable
        // summary, which must equal what buildComment gives for the same item.
        QVERIFY(meta->value(FileInfoArch::xmlKey()).contains(QLatin1String("<Recording version=\"1.1\">")));
        QCOMPARE(meta->value(FileInfoArch::commentsKey()), fileArch()->buildComment(doc.get()));

        // Read back into a fresh item: the file name wins over the stored title.
        DocumentPtr loaded = unreadItem(path);
        // Checked before loading, because with the flag clear loadObject would return true without
        // reading anything.
        QVERIFY(loaded->needsReloading());
        QVERIFY(fileArch()->loadObject(loaded.get(), path));
        QVERIFY(!loaded->needsReloading());
        QVERIFY(!loaded->modified());
        QCOMPARE(loaded->title(), QStringLiteral("Meeting"));
        QCOMPARE(loaded->ID(), id);
        QCOMPARE(loaded->description(), QStringLiteral("Our notes"));
        QCOMPARE(offsets(loaded->markers()), QList<double>({5.0, 65.7}));
        QCOMPARE(offsets(loaded->photos()), QList<double>({12.5}));

        // An item that does not need reloading is not read again; one not modified is not written.
        const QByteArray hash = fileHash(path);
        // Skipping counts as success: both calls return true although there is nothing to do, and
        // the unchanged hash shows that the save did not rewrite the file.
        QVERIFY(fileArch()->loadObject(loaded.get(), path));
        QVERIFY(fileArch()->saveObject(loaded.get(), path));
        QCOMPARE(fileHash(path), hash);
    }

    // Keeps two answers apart: an empty result for a readable file without items, and a null one
    // when the file could not be read at all. Callers need the difference to decide whether fresh
    // metadata may be written.
    void infoFromMeta_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("answers");
        QTest::newRow("file without items: empty") << "plain" << true;
        QTest::newRow("missing file: nil") << "missing" << false;
        QTest::newRow("damaged file: nil") << "random" << false;
        QTest::newRow("empty path: nil") << "empty" << false;
    }
    void infoFromMeta()
    {
        QFETCH(QString, kind);
        QFETCH(bool, answers);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("x.m4a"));
        // The kind "missing" has no branch: the path stays set but no file is made there.
        if (kind == QLatin1String("plain"))
            QVERIFY2(makeRecording(path), qPrintable(lastError()));
        else if (kind == QLatin1String("random"))
            QVERIFY(makeRandomFile(path, 30000));
        else if (kind == QLatin1String("empty"))
            path.clear();
        // The capture has to be in place before the call whose message it should catch.
        TKLogCapture log;
        const auto meta = fileArch()->infoFromMeta(path);
        QCOMPARE(bool(meta), answers);
        if (meta)
            QVERIFY(meta->isEmpty());
        if (kind == QLatin1String("random"))
            QVERIFY(log.contains(QStringLiteral("LOAD::!!!Unable to read meta from file: ") + path));
    }

    void recordingWithoutItemsGetsFreshMetadata()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Plain.m4a"));
        QVERIFY2(makeRecording(path, {}, 2.0), qPrintable(lastError()));
        DocumentPtr doc = unreadItem(path);
        // False here means that no stored metadata was found, not that the item is unusable. The
        // item is filled from the file itself, such as its duration, and is marked modified so
        // that the next save stores it.
        QVERIFY(!fileArch()->loadObject(doc.get(), path));
        QVERIFY(!doc->needsReloading());
        QVERIFY(doc->modified());
        QVERIFY(qAbs(doc->duration() - 2.0) < 0.1);
        const QDateTime born = QFileInfo(path).birthTime();
        // Some file systems report no birth time, and then there is nothing to compare with.
        if (born.isValid())
            QCOMPARE(doc->creationDate(), born);
        // The next save writes fresh metadata.
        QVERIFY(fileArch()->saveObject(doc.get(), path));
        QVERIFY(fileArch()->infoFromMeta(path)->contains(FileInfoArch::xmlKey()));
    }

    // A file whose items cannot be read now must not be taken for one without metadata.
    void unreadableRecordingIsNotStamped()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Damaged.m4a"));
        QVERIFY(makeRandomFile(path, 30000));
        const QByteArray hash = fileHash(path);
        DocumentPtr doc = unreadItem(path);
        QVERIFY(!fileArch()->loadObject(doc.get(), path));
        // The flag stays set, so a later load tries the file again. Because the item also stays
        // unmodified, the save below returns true without replacing metadata that might still be
        // there.
        QVERIFY(doc->needsReloading());
        QVERIFY(!doc->modified());
        QVERIFY(fileArch()->saveObject(doc.get(), path)); // not modified: nothing written
        QCOMPARE(fileHash(path), hash);
    }

    void missingRecordingClearsNeedsReloading()
    {
        QTemporaryDir dir;
        DocumentPtr doc = Document::doc();
        // Both flags are set by hand so that the checks below show what loadObject did and not how
        // a new item starts.
        doc->setNeedsReloading(true);
        doc->setModified(false);
        QVERIFY(!fileArch()->loadObject(doc.get(), dir.filePath(QStringLiteral("gone.m4a"))));
        // Unlike a file that cannot be read, a missing one clears the flag, so the load is not
        // tried again. The item is not marked modified either, as there is no file to write to.
        QVERIFY(!doc->needsReloading());
        QVERIFY(!doc->modified());
        QVERIFY(!fileArch()->loadObject(nullptr, dir.filePath(QStringLiteral("gone.m4a"))));
        QVERIFY(!fileArch()->loadObject(doc.get(), QString()));
    }

    void badXmlMarksModified()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Bad.m4a"));
        QVERIFY2(makeRecording(path), qPrintable(lastError()));
        // Well-formed XML with a root element other than Recording, stored directly so that the
        // items are readable but the content is not accepted. An empty comment does not stop
        // saveXML.
        QVERIFY(fileArch()->saveXML(QStringLiteral("<Other><x/></Other>"), QString(), path));
        DocumentPtr doc = unreadItem(path);
        QVERIFY(!fileArch()->loadObject(doc.get(), path));
        // With the item marked modified, the next save is able to replace the unusable XML.
        QVERIFY(doc->modified());
        // The loading state must end on the failure path too.
        QVERIFY(!doc->isLoading());
    }

    void lockedRecordingIsNeitherLoadedNorSaved()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Busy.m4a"));
        QVERIFY2(makeRecording(path), qPrintable(lastError()));
        // Stored before the lock is taken, so that there is content which the blocked load could
        // have read.
        DocumentPtr stored = recordingDoc(QStringLiteral("Busy"), QStringLiteral("n"));
        QVERIFY(fileArch()->saveObject(stored.get(), path));
        const QByteArray hash = fileHash(path);

        LockHolder holder(path);
        QVERIFY(holder.hold());
        DocumentPtr doc = unreadItem(path);
        QVERIFY(!fileArch()->loadObject(doc.get(), path));
        // Still set after the refused load, which is what lets the same item load properly once
        // the lock is gone.
        QVERIFY(doc->needsReloading());
        QVERIFY(doc->description().isEmpty());

        DocumentPtr edited = recordingDoc(QStringLiteral("Busy"), QStringLiteral("changed"));
        QVERIFY(!fileArch()->saveObject(edited.get(), path));
        // A refused save must keep the flag. If it were cleared, the next save would be skipped
        // and the edit lost.
        QVERIFY(edited->modified());
        QCOMPARE(fileHash(path), hash);
        // Without the lock (the split's own new part) the write goes through.
        QVERIFY(fileArch()->saveObject(edited.get(), path, false));
        // The load below takes the lock itself, so it has to be released first.
        holder.release();

        QVERIFY(fileArch()->loadObject(doc.get(), path));
        // Shows that the write made without the lock really reached the file, replacing the notes
        // "n".
        QCOMPARE(doc->description(), QStringLiteral("changed"));
    }

    void saveXmlRefuses_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("fileExists");
        QTest::newRow("empty xml") << "" << true;
        QTest::newRow("missing file") << "<Recording/>" << false;
    }
    void saveXmlRefuses()
    {
        QFETCH(QString, xml);
        QFETCH(bool, fileExists);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.m4a"));
        if (fileExists)
            QVERIFY2(makeRecording(path), qPrintable(lastError()));
        const QByteArray hash = fileHash(path);
        QVERIFY(!fileArch()->saveXML(xml, QStringLiteral("c"), path));
        QCOMPARE(fileHash(path), hash);
        // An empty path is refused as well, even with XML that is not empty.
        QVERIFY(!fileArch()->saveXML(QStringLiteral("<Recording/>"), QString(), QString()));
    }

    // The first line holds the date and the notes, joined by " - " when both are there, with a
    // semicolon after the notes. Its line break is written even when both are absent. Then comes
    // one line for each marker, ending in a semicolon and a space before the break.
    void readableSummary_data()
    {
        QTest::addColumn<bool>("withDate");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QList<double>>("markerOffsets");
        QTest::addColumn<QStringList>("markerTitles");
        QTest::addColumn<QString>("expectedTail");
        QTest::newRow("nothing: one line break") << false << "" << QList<double>{} << QStringList{} << "\n";
        QTest::newRow("notes only") << false << "Some notes" << QList<double>{} << QStringList{} << "Some notes;\n";
        QTest::newRow("date and notes") << true << "Some notes" << QList<double>{} << QStringList{} << " - Some notes;\n";
        // Fractions of a second are dropped: 65.7 counts as 65 seconds, which is 1 minute and 5
        // seconds. A marker without a title gets a substitute text.
        QTest::newRow("untitled marker at 65.7 s") << false << "" << QList<double>{65.7} << QStringList{QString()}
                                                   << "\n01:05 - Untitled marker; \n";
        // 3725 = 1 × 3600 + 2 × 60 + 5, so an hours field is put in front. The shorter times in
        // the other rows have just minutes and seconds.
        QTest::newRow("marker at 3725 s") << false << "" << QList<double>{3725.0} << QStringList{QStringLiteral("Late")}
                                          << "\n01:02:05 - Late; \n";
        // 59.9 gives 00:59 and not 01:00, so the time is cut off and not rounded.
        QTest::newRow("markers in list order, zero first")
            << false << "n" << QList<double>{0.0, 59.9} << QStringList{QStringLiteral("A"), QStringLiteral("B")}
            << "n;\n00:00 - A; \n00:59 - B; \n";
    }
    void readableSummary()
    {
        QFETCH(bool, withDate);
        QFETCH(QString, notes);
        QFETCH(QList<double>, markerOffsets);
        QFETCH(QStringList, markerTitles);
        QFETCH(QString, expectedTail);
        DocumentPtr doc = Document::doc();
        // An invalid date stands for no date, which leaves the date out of the summary and makes
        // the whole text predictable.
        doc->setCreationDate(withDate ? QDateTime(QDate(2015, 3, 8), QTime(14, 5, 9)) : QDateTime());
        doc->setDescription(notes);
        // The two lists run in parallel, so a row needs as many titles as offsets.
        for (int i = 0; i < markerOffsets.size(); ++i)
            doc->markers()->addMarkerAtOffset(markerOffsets[i], markerTitles[i]);
        const QString comment = fileArch()->buildComment(doc.get());
        if (withDate) {
            // The form of the date is left open, so the fixed tail is compared and whatever
            // precedes it is taken as the date. That part must contain the year, in two or four
            // digits, and no line break.
            QVERIFY2(comment.endsWith(expectedTail), qPrintable(comment));
            const QString date = comment.left(comment.size() - expectedTail.size());
            QVERIFY2(date.contains(QLatin1String("2015")) || date.contains(QLatin1String("15")), qPrintable(date));
            QVERIFY(!date.contains(QLatin1Char('\n')));
        } else {
            QCOMPARE(comment, expectedTail);
        }
    }

    // One instant gives one summary, held in UTC, at an offset or in local time; the summary
    // shows the local time (here twelve hours ahead of UTC, so the day changes).
    void readableSummaryInLocalTime()
    {
        // A null value means the variable was not set, which is different from set but empty. The
        // restore step below relies on this to unset it again.
        const QByteArray oldZone = qgetenv("TZ");
        // In this notation the number is what must be added to local time to get UTC, so -12 means
        // twelve hours ahead: 14:05 UTC on 8 March is 02:05 on 9 March.
        qputenv("TZ", "MUR-12");
        // Makes the C library take over the changed variable; it is called again after the restore
        // for the same reason.
        tzset();
        const QDateTime utc(QDate(2015, 3, 8), QTime(14, 5), Qt::UTC);
        auto summary = [this](const QDateTime& date) {
            DocumentPtr doc = Document::doc();
            doc->setCreationDate(date);
            return fileArch()->buildComment(doc.get());
        };
        const QString local = summary(utc.toLocalTime());
        const QString fromUtc = summary(utc);
        // The same instant written as 09:05 at five hours behind UTC.
        const QString fromOffset = summary(utc.toOffsetFromUtc(-5 * 3600));
        // Worked out while the test zone is still in force, since the comparison comes after the
        // old zone is back.
        const QTime localTime = utc.toLocalTime().time();
        if (oldZone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldZone);
        tzset();
        // The comparisons wait until the zone is restored because a failing QCOMPARE leaves the
        // function at once, and the test zone would then stay on for the tests that follow.
        QCOMPARE(localTime, QTime(2, 5));
        QCOMPARE(fromUtc, local);
        QCOMPARE(fromOffset, local);
    }

    void groupArchive()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("Trips"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/.folder_info.xml");
        // A trailing slash on the folder must not change the result, so both spellings lead to the
        // same description file.
        QCOMPARE(FolderInfoArch::descriptionFilePath(folder), file);
        QCOMPARE(FolderInfoArch::descriptionFilePath(folder + QLatin1Char('/')), file);

        // No description file: false, modified; the next save writes it.
        DocumentPtr group = Document::docWithFileInfo(TKFileManager::instance().fileInfoForPath(folder, {}, 0));
        QVERIFY(group->isGroup());
        QVERIFY(!folderArch()->loadObject(group.get(), folder));
        QVERIFY(!group->needsReloading());
        QVERIFY(group->modified());
        group->setDescription(QStringLiteral("Holiday notes"));
        // Differs from the folder name "Trips", so that reading it back shows the title came from
        // the file. A recording behaves the other way round and takes its title from the file
        // name.
        group->setTitle(QStringLiteral("Stored name"));
        QVERIFY(folderArch()->saveObject(group.get(), folder));
        QVERIFY(!group->modified());
        QVERIFY(QFileInfo::exists(file));
        // For a group these values describe the description file, not the folder that contains it.
        QCOMPARE(group->size(), quint64(QFileInfo(file).size()));
        QCOMPARE(group->modificationDate(), TKFileManager::instance().fileInfoForPath(file, {}, 0)->modificationDate());

        // Not modified: nothing written.
        const QByteArray hash = fileHash(file);
        QVERIFY(folderArch()->saveObject(group.get(), folder));
        QCOMPARE(fileHash(file), hash);

        // Read back: the group keeps the title stored in the file.
        DocumentPtr again = Document::docWithFileInfo(TKFileManager::instance().fileInfoForPath(folder, {}, 0));
        QVERIFY(folderArch()->loadObject(again.get(), folder));
        QCOMPARE(again->title(), QStringLiteral("Stored name"));
        QCOMPARE(again->description(), QStringLiteral("Holiday notes"));
        QCOMPARE(again->ID(), group->ID());
        QVERIFY(!again->modified());
    }

    void groupArchiveEdges()
    {
        QTemporaryDir dir;
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        group->setModified(false);
        // A missing folder: false, unchanged.
        QVERIFY(!folderArch()->loadObject(group.get(), dir.filePath(QStringLiteral("none"))));
        // Compared with a new item instead of a fixed value, so the check means "left as it was"
        // whatever a new item starts with.
        QVERIFY(group->needsReloading() == Document::doc()->needsReloading());
        QVERIFY(!group->modified());
        QVERIFY(!folderArch()->loadObject(nullptr, dir.path()));
        QVERIFY(!folderArch()->saveObject(group.get(), QString()));
        // An unreadable description file (not UTF-8): false, modified.
        const QString folder = dir.filePath(QStringLiteral("G"));
        QVERIFY(QDir().mkpath(folder));
        // The bytes FF and FE cannot occur in UTF-8, so the file exists but cannot be decoded.
        QVERIFY(writeFile(folder + QStringLiteral("/.folder_info.xml"), QByteArray("<Group>\xff\xfe</Group>")));
        QVERIFY(!folderArch()->loadObject(group.get(), folder));
        // The save below also depends on this flag: an unmodified group would be skipped and no
        // folder created.
        QVERIFY(group->modified());
        // Saving into a folder that does not exist yet creates it (a new group).
        const QString fresh = dir.filePath(QStringLiteral("New/Deeper"));
        // Neither "New" nor "Deeper" exists yet, so the save has to create both levels.
        QVERIFY(folderArch()->saveObject(group.get(), fresh));
        QVERIFY(QFileInfo::exists(fresh + QStringLiteral("/.folder_info.xml")));
    }
};

// No GUI is needed for these tests, so they run with a plain core application.
QTEST_GUILESS_MAIN(TstDocInfoArch)
#include "tst_docinfoarch.moc"
