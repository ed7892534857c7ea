// The content editor: each part of a split recording gets the markers and photos of its
// range, moved to count from the part's start, a new ID, its own title and duration.

#include "ContentEditor.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "tst_metadata_media.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>

using namespace MetaMedia;

namespace {

// Gives the recording archive held by the factory. The tests stamp the source with it and read the
// parts back through it.
FileInfoArch* arch()
{
    return DocInfoArchFactory::instance().fileArch();
}

// Reads a part back into a fresh item built from the file on disk, so what the tests compare was
// stored in the file and not left over in memory. The result is null when the archive refuses the
// load, so check it before use if a load may fail.
DocumentPtr loadPart(const QString& path)
{
    DocumentPtr doc = Document::docWithFileInfo(TKFileManager::instance().fileInfoForPath(path, {}, 0));
    if (!arch()->loadObject(doc.get(), path))
        return nullptr;
    return doc;
}

// Stands in for the owner of an item that is open for editing. It hands out the shared item
// itself, not a copy, so a change made to it by the editor would show up in doc.
struct FixedDataSource : ContentEditorDataSource {
    DocumentPtr doc;
    bool askedOnMainThread = false;
    DocumentPtr editingDoc() override
    {
        // Comparing with the application object's thread needs a running application, which the
        // main macro at the end of the file creates.
        askedOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        return doc;
    }
};

} // namespace

// The tests share one stamped source recording and compare its hash, so a test must not write to
// m_source. What they change are part files with names of their own in the same temporary
// directory, which lives as long as the test object.
class TstContentEditor : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_source;
    // The ID stored in the source. A part must come out with a different one.
    QString m_sourceID;
    // Hash of the source with its metadata already stored, the reference for proving that trimming
    // leaves the source alone.
    QByteArray m_sourceHash;

    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    // Qt Test runs this before the other slots, so they can rely on the source being there.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The scratch copy of a 45-second recording with markers at 5, 10, 20 and 40 seconds
        // and photos at 5, 20 and 40.
        m_source = path(QStringLiteral("scratch.m4a"));
        QVERIFY2(makeRecording(m_source, {}, 45.0), qPrintable(lastError()));
        DocumentPtr doc = recordingDoc(QStringLiteral("Talk"), QStringLiteral("notes"),
                                       {{5.0, QStringLiteral("five")}, {10.0, QStringLiteral("ten")},
                                        {20.0, QStringLiteral("twenty")}, {40.0, QStringLiteral("forty")}},
                                       {5.0, 20.0, 40.0});
        m_sourceID = doc->ID();
        QVERIFY(arch()->saveObject(doc.get(), m_source));
        // Taken after saveObject, because storing the metadata changes the file.
        m_sourceHash = fileHash(m_source);
    }

    // A range includes its start and excludes its end. The marker at 10 is therefore missing from
    // the part 0-10 and appears in the part 10-30 at 10 - 10 = 0. Each value must have the exact
    // type of its column, hence the f suffixes.
    void partsGetTheirMarkersAndPhotos_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<float>("location");
        QTest::addColumn<float>("length");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QList<double>>("markers");
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QList<double>>("photos");
        QTest::newRow("first part 0-10") << "Talk 1" << 0.f << 10.f << 10.0 << QList<double>{5.0}
                                         << QStringList{"five"} << QList<double>{5.0};
        // The source has markers at 10 and 20 in this range, which become 0 and 10, and the photo
        // at 20 becomes 10. The photo at 40 is past the end at 30.
        QTest::newRow("middle part 10-30, marker on the cut line at 0")
            << "Talk 2" << 10.f << 20.f << 20.0 << QList<double>{0.0, 10.0} << QStringList{"ten", "twenty"}
            << QList<double>{10.0};
        // A length of -1 runs to the end of the recording: 45 - 30 = 15 seconds, with the marker
        // and photo at 40 moved to 10.
        QTest::newRow("last part from 30") << "Talk 3" << 30.f << -1.f << 15.0 << QList<double>{10.0}
                                           << QStringList{"forty"} << QList<double>{10.0};
        // The range 41-43 starts just after the last marker and photo at 40. The trim still
        // succeeds and gives empty lists.
        QTest::newRow("a part with nothing in it") << "Talk 4" << 41.f << 2.f << 2.0 << QList<double>{}
                                                   << QStringList{} << QList<double>{};
    }
    void partsGetTheirMarkersAndPhotos()
    {
        QFETCH(QString, name);
        QFETCH(float, location);
        QFETCH(float, length);
        QFETCH(double, seconds);
        QFETCH(QList<double>, markers);
        QFETCH(QStringList, titles);
        QFETCH(QList<double>, photos);
        // The file's base name is also the title expected after loading, in place of the source's
        // title "Talk".
        const QString part = path(name + QStringLiteral(".m4a"));
        // The audio of the part has to exist first: trimTags adds metadata to a file that is
        // already there and refuses a missing destination.
        QVERIFY2(makeRecording(part, {}, seconds), qPrintable(lastError()));

        ContentEditor editor;
        QVERIFY(editor.trimTags(m_source, part, FloatRangeMake(location, length)));

        DocumentPtr loaded = loadPart(part);
        QVERIFY(loaded);
        QCOMPARE(offsets(loaded->markers()), markers);
        QStringList got;
        for (const TKTreeItemOldPtr& m : loaded->markers()->childItems())
            got << m->title();
        QCOMPARE(got, titles);
        QCOMPARE(offsets(loaded->photos()), photos);
        QCOMPARE(loaded->title(), name);
        QVERIFY(loaded->ID() != m_sourceID);
        // The length is compared with a tolerance of 0.2 seconds, not for equality.
        QVERIFY(qAbs(loaded->duration() - seconds) < 0.2);
        QCOMPARE(loaded->description(), QStringLiteral("notes"));
        QCOMPARE(fileHash(m_source), m_sourceHash); // the source is not touched
    }

    void runsOnTheFileProcessingThread()
    {
        const QString part = path(QStringLiteral("Threaded.m4a"));
        QVERIFY2(makeRecording(part, {}, 10.0), qPrintable(lastError()));
        ContentEditor editor;
        // -1 means no answer yet, and 0 or 1 is the result of trimTags. It is atomic because the
        // processing thread writes it while this thread polls it.
        std::atomic<int> answer{-1};
        TKFileProcessingThread::instance().post([&] {
            answer = editor.trimTags(m_source, part, FloatRangeMake(0, 10)) ? 1 : 0;
        });
        QTRY_VERIFY(answer.load() >= 0);
        QCOMPARE(answer.load(), 1);
        // No data source is set here, so the marker at 5 comes from the metadata stored in the
        // source file.
        QCOMPARE(offsets(loadPart(part)->markers()), QList<double>({5.0}));
    }

    // Each row spoils one argument and keeps the others usable, so the refusal can be traced to
    // that argument. "none.m4a" is a name that no test creates.
    void refusesBadArguments_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<float>("location");
        QTest::newRow("empty source") << "" << "part.m4a" << 0.f;
        QTest::newRow("missing source") << "none.m4a" << "part.m4a" << 0.f;
        QTest::newRow("empty destination") << "scratch.m4a" << "" << 0.f;
        QTest::newRow("missing destination") << "scratch.m4a" << "none.m4a" << 0.f;
        QTest::newRow("negative location") << "scratch.m4a" << "part.m4a" << -1.f;
        // Comparisons with NaN are false, so a plain "less than zero" check would let this value
        // through.
        QTest::newRow("NaN location") << "scratch.m4a" << "part.m4a" << std::nanf("");
    }
    void refusesBadArguments()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(float, location);
        const QString part = path(QStringLiteral("part.m4a"));
        // The rows share this file: the first one to run creates it and the later ones reuse it.
        if (!QFileInfo::exists(part))
            QVERIFY2(makeRecording(part), qPrintable(lastError()));
        const QByteArray hash = fileHash(part);
        ContentEditor editor;
        // An empty name is passed on as an empty path. Sent through path(), it would become the
        // temporary directory itself and test something else.
        QVERIFY(!editor.trimTags(source.isEmpty() ? QString() : path(source),
                                 destination.isEmpty() ? QString() : path(destination), FloatRangeMake(location, 5)));
        QCOMPARE(fileHash(part), hash);
    }

    void sourceWithoutMetadataGivesNothing()
    {
        const QString plain = path(QStringLiteral("plain.m4a"));
        const QString part = path(QStringLiteral("plain part.m4a"));
        QVERIFY2(makeRecording(plain, {}, 3.0), qPrintable(lastError()));
        QVERIFY2(makeRecording(part, {}, 1.0), qPrintable(lastError()));
        const QByteArray sourceHash = fileHash(plain);
        ContentEditor editor;
        QVERIFY(!editor.trimTags(plain, part, FloatRangeMake(0, 1)));
        // An empty answer, unlike a null one, means the part was readable and holds no items, so
        // the failed trim stored nothing in it.
        QVERIFY(arch()->infoFromMeta(part)->isEmpty());
        QCOMPARE(fileHash(plain), sourceHash);
    }

    void lockedSourceOrPartIsLeftAlone_data()
    {
        QTest::addColumn<bool>("lockSource");
        QTest::newRow("source held by another thread") << true;
        QTest::newRow("part held by another thread") << false;
    }
    // The same source and range succeed in runsOnTheFileProcessingThread, so the refusal here
    // comes from the lock.
    void lockedSourceOrPartIsLeftAlone()
    {
        QFETCH(bool, lockSource);
        const QString part = path(QStringLiteral("held part.m4a"));
        QVERIFY2(makeRecording(part, {}, 10.0), qPrintable(lastError()));
        const QByteArray hash = fileHash(part);
        LockHolder holder(lockSource ? m_source : part);
        // Without a confirmed lock, the refusal below would prove nothing about locking.
        QVERIFY(holder.hold());
        ContentEditor editor;
        QVERIFY(!editor.trimTags(m_source, part, FloatRangeMake(0, 10)));
        QCOMPARE(fileHash(part), hash);
    }

    void dataSourceItemIsCopiedNotChanged()
    {
        const QString part = path(QStringLiteral("From source.m4a"));
        QVERIFY2(makeRecording(part, {}, 10.0), qPrintable(lastError()));
        FixedDataSource source;
        // These markers differ from those in the file on purpose. From 10 to the end the file
        // would give 0, 10 and 30, while this item gives 12 - 10 = 2, so the result shows which of
        // the two was used.
        source.doc = recordingDoc(QStringLiteral("Live"), QStringLiteral("live notes"),
                                  {{2.0, QStringLiteral("a")}, {12.0, QStringLiteral("b")}});
        const QString liveID = source.doc->ID();
        ContentEditor editor;
        // The editor keeps a pointer to the source, which is declared first and so outlives the
        // editor.
        editor.setDataSource(&source);
        QCOMPARE(editor.dataSource(), static_cast<ContentEditorDataSource*>(&source));
        std::atomic<int> answer{-1};
        TKFileProcessingThread::instance().post([&] {
            answer = editor.trimTags(m_source, part, FloatRangeMake(10, -1)) ? 1 : 0;
        });
        // This wait keeps the event loop running. The editor works on the processing thread but
        // asks for the item on the main thread, and a wait that blocked the main thread would keep
        // that call from running.
        QTRY_VERIFY(answer.load() >= 0);
        QCOMPARE(answer.load(), 1);
        QVERIFY(source.askedOnMainThread);
        // The live item is untouched; the part carries the trimmed copy.
        QCOMPARE(source.doc->ID(), liveID);
        QCOMPARE(offsets(source.doc->markers()), QList<double>({2.0, 12.0}));
        DocumentPtr loaded = loadPart(part);
        QVERIFY(loaded);
        QCOMPARE(offsets(loaded->markers()), QList<double>({2.0}));
        QCOMPARE(loaded->description(), QStringLiteral("live notes"));
        QVERIFY(loaded->ID() != liveID);
    }
};

// Creates an application object without a GUI, which the thread check in FixedDataSource and the
// event loop waits depend on.
QTEST_GUILESS_MAIN(TstContentEditor)
#include "tst_contenteditor.moc"
