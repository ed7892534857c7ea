// The library items (groups, recordings, markers, photos, the factory) and their XML bodies.

#include "Document.h"
#include "DocumentInfoFactory.h"
#include "NSImagePlus.h"
#include "TKArch.h"
#include "TKFileLocker.h"
#include "TKFileManager.h"
#include "TKLog.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <ctime>

namespace {

// One log entry stands for one delivery, with its IDs joined by commas, so log.size() counts
// notices and not items. The prefix tells a change of content (C:) from a change of state (S:).
struct Listener : TKTreeItemOldDelegate {
    QStringList log;
    void treeItemsChanged(const QStringList& ids) override { log << QStringLiteral("C:") + ids.join(QLatin1Char(',')); }
    void treeItemsStateChanged(const QStringList& ids) override { log << QStringLiteral("S:") + ids.join(QLatin1Char(',')); }
};

DocumentPtr recording(const QString& title)
{
    DocumentPtr d = Document::doc();
    d->setTitle(title);
    return d;
}

// Document::doc() yields a recording, so the flag has to be set by hand to get a group.
DocumentPtr group(const QString& title)
{
    DocumentPtr d = Document::doc();
    d->setTitle(title);
    d->setIsGroup(true);
    return d;
}

// Gives true only if the whole content was written. The size of the content matters to callers
// that check file sizes later, and the file is closed when f leaves scope, before the caller looks
// at it.
bool touch(const QString& path, const QByteArray& content = "x")
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// Holds a file lock on a thread of its own until released.
class LockHolder {
public:
    // Returns only after the other thread has made its lock attempt, so a test can rely on the
    // order. The path is captured by value because the thread outlives the argument.
    explicit LockHolder(const QString& path)
    {
        m_thread.reset(QThread::create([this, path] {
            // Locking and unlocking both run on this thread, so the test's own thread is a
            // different one from the thread that asked for the lock.
            TKFileLocker::instance().tryLockFile(path);
            m_locked.release();
            m_release.acquire();
            TKFileLocker::instance().unlockFile(path);
        }));
        m_thread->start();
        // The semaphore starts at 0, so this blocks until the thread releases it after the lock
        // attempt.
        m_locked.acquire();
    }
    // The release must come before the wait: the thread sleeps in m_release.acquire(), and waiting
    // first would hang forever. The wait also keeps both semaphores and the QThread alive until
    // the thread has finished with them.
    ~LockHolder()
    {
        m_release.release();
        m_thread->wait();
    }

private:
    std::unique_ptr<QThread> m_thread;
    QSemaphore m_locked;
    QSemaphore m_release;
};

TKXMLElement::Ptr parse(const QString& text)
{
    TKArch arch;
    return arch.rootElementFromXMLString(text);
}

// Lists the direct children in their stored order, without descending, so a comparison checks both
// which elements exist and how they are ordered.
QStringList childNames(const TKXMLElement& e)
{
    QStringList names;
    for (const TKXMLElement::Ptr& c : e.childElements())
        names << c->name();
    return names;
}

// Gives the first direct child whose name matches exactly, case included, or null if there is
// none. Callers dereference the result where the element has to exist and test for null where it
// must be absent.
TKXMLElement::Ptr child(const TKXMLElement& e, const QString& name)
{
    for (const TKXMLElement::Ptr& c : e.childElements()) {
        if (c->name() == name)
            return c;
    }
    return {};
}

// A recording with notes, two markers and one photo, with fixed IDs and values.
DocumentPtr goldenRecording()
{
    DocumentPtr d = Document::doc();
    d->beginLoading();
    d->setID(QStringLiteral("REC-1"));
    d->setTitle(QStringLiteral("Talk & notes"));
    d->setDescription(QStringLiteral("Notes <1>"));
    // The time is given in UTC, which is what the +0000 in the expected text relies on.
    d->setCreationDate(QDateTime(QDate(2015, 3, 8), QTime(14, 5, 9), QTimeZone::utc()));
    d->setDuration(12.5);
    d->endLoading();
    // The two lists are items with IDs of their own, and those are written to the body, so they
    // need fixed values just as the recording does.
    d->markers()->beginLoading();
    d->markers()->setID(QStringLiteral("MARKS"));
    d->markers()->endLoading();
    d->photos()->beginLoading();
    d->photos()->setID(QStringLiteral("PICS"));
    d->photos()->endLoading();
    // The later marker is added first on purpose: the expected text has 1.5 before 7.25, which
    // holds only if the list sorts by offset and not by order of insertion.
    TKMarkerPtr m2 = d->markers()->addMarkerAtOffset(7.25, QStringLiteral("second"));
    TKMarkerPtr m1 = d->markers()->addMarkerAtOffset(1.5, QStringLiteral("first"));
    m1->setID(QStringLiteral("M-1"));
    m2->setID(QStringLiteral("M-2"));
    TKPhotoPtr p = TKPhoto::photo();
    p->setID(QStringLiteral("P-1"));
    p->setOffset(3);
    // The text is set directly instead of a picture, so saving has to pass it through unchanged.
    p->setEncodedImage(QStringLiteral("AAAA"));
    d->photos()->addChild(p);
    return d;
}

// Compared character by character, so tabs, the self-closing form of an empty ChildItems and the
// final line break all count. Numbers carry six decimals, the lists have offset -1, and the photo,
// which was given no title, is written with the title (null).
const char* const kGoldenRecording = R"(<?xml version="1.0" encoding="UTF-8" ?>
<Recording version="1.1">
	<Expanded>1</Expanded>
	<ID>REC-1</ID>
	<Title>Talk &amp; notes</Title>
	<ChildItems />
	<Description>Notes &lt;1&gt;</Description>
	<CreationDate>2015-03-08 14:05:09 +0000</CreationDate>
	<Duration>12.500000</Duration>
	<Markers>
		<Expanded>1</Expanded>
		<ID>MARKS</ID>
		<Title>Markers</Title>
		<ChildItems>
			<ID>M-1</ID>
			<ID>M-2</ID>
		</ChildItems>
		<Offset>-1.000000</Offset>
		<Marker>
			<Expanded>1</Expanded>
			<ID>M-1</ID>
			<Title>first</Title>
			<ChildItems />
			<Offset>1.500000</Offset>
		</Marker>
		<Marker>
			<Expanded>1</Expanded>
			<ID>M-2</ID>
			<Title>second</Title>
			<ChildItems />
			<Offset>7.250000</Offset>
		</Marker>
	</Markers>
	<Photos>
		<Expanded>1</Expanded>
		<ID>PICS</ID>
		<Title>Photos</Title>
		<ChildItems>
			<ID>P-1</ID>
		</ChildItems>
		<Offset>-1.000000</Offset>
		<Photo>
			<Expanded>1</Expanded>
			<ID>P-1</ID>
			<Title>(null)</Title>
			<ChildItems />
			<Offset>3.000000</Offset>
			<Image>AAAA</Image>
		</Photo>
	</Photos>
</Recording>
)";

} // namespace

// Qt Test runs the private slots in order of declaration, with initTestCase first. A slot ending
// in _data fills a table, and the slot of the same name without the suffix then runs once per row
// and reads its values with QFETCH.
class TestItems : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void newItems();
    void durationThreshold();
    void defaultTitles_data();
    void defaultTitles();
    void markers();
    void markerNoticesReachTheRecording();
    void photos();
    void previews();
    void copies();
    void sameVersion_data();
    void sameVersion();
    void fromFileSnapshot();

    void goldenRecordingBody();
    void numbersUseTheCLocale();
    void groupBody();
    void roundTrip();
    void readLowerCaseNames();
    void readVersions_data();
    void readVersions();
    void readVersion10();
    void readPhotoTexts();
    void readTwiceDoubles();
    void readSanitisesNumbers_data();
    void readSanitisesNumbers();
    void readTextForms_data();
    void readTextForms();
};

void TestItems::initTestCase()
{
    // Dates are written with their zone offset, so the zone is pinned before the first test
    // creates one. The call to tzset makes the C library take up the changed variable.
    qputenv("TZ", "UTC");
    tzset();
}

// ---- Items -----------------------------------------------------------------------------------

void TestItems::newItems()
{
    DocumentPtr d = Document::doc();
    // A new item counts as modified and has nothing to reload. Items built from a file snapshot
    // start the other way round, as fromFileSnapshot checks.
    QVERIFY(d->modified());
    QVERIFY(!d->needsReloading());
    QVERIFY(!d->isGroup());
    QCOMPARE(d->duration(), 0.0);
    QVERIFY(d->creationDate().isValid());
    QCOMPARE(d->markers()->title(), QStringLiteral("Markers"));
    QCOMPARE(d->photos()->title(), QStringLiteral("Photos"));
    // An offset of -1 stands for no position. Lists have it, and so does a marker that was created
    // without an offset.
    QCOMPARE(d->markers()->offset(), -1.0);
    QVERIFY(d->markers()->isGroup());
    QVERIFY(!d->markers()->needsReloading());
    QVERIFY(!d->markers()->modified());
    // The recording is the one delegate of its own marker list. This link is how a change to a
    // marker becomes a change of the recording.
    QCOMPARE(d->markers()->delegates(), QList<TKTreeItemOldDelegate*>{d.get()});
    QVERIFY(d->childItems().isEmpty());
    // createObject makes an item of the kind the receiver holds: a document makes documents, a
    // photo list makes photos. The casts check the actual type behind the base pointer.
    QVERIFY(std::dynamic_pointer_cast<Document>(d->createObject()));
    QVERIFY(std::dynamic_pointer_cast<TKPhoto>(d->photos()->createObject()));
    QCOMPARE(DocumentInfoFactory::docInfoWithFileInfo(nullptr), nullptr);
    QVERIFY(DocumentInfoFactory::docInfo()->modified());
    TKMarkerPtr m = TKMarker::marker();
    QCOMPARE(m->offset(), -1.0);
    QVERIFY(!m->needsReloading());
}

void TestItems::durationThreshold()
{
    DocumentPtr d = recording(QStringLiteral("r"));
    Listener l;
    d->addDelegate(&l);
    d->setDuration(12.0);
    // The flag and the log are cleared after the starting value is set, so the checks below see
    // only what the next call does.
    d->setModified(false);
    l.log.clear();
    // A step of 0.05 is too small to count: the value stays 12.0, no notice goes out and the item
    // stays unmodified. The step to 12.2 is large enough and sends exactly one notice.
    d->setDuration(12.05);
    QCOMPARE(d->duration(), 12.0);
    QVERIFY(l.log.isEmpty());
    QVERIFY(!d->modified());
    d->setDuration(12.2);
    QCOMPARE(d->duration(), 12.2);
    QCOMPARE(l.log.size(), 1);
    // A duration that is not finite is stored as 0, for NaN as well as for infinity.
    d->setDuration(std::nan(""));
    QCOMPARE(d->duration(), 0.0);
    d->setDuration(HUGE_VAL);
    QCOMPARE(d->duration(), 0.0);
    d->removeDelegate(&l);
}

void TestItems::defaultTitles_data()
{
    QTest::addColumn<QStringList>("siblings");  // titles of existing children; "*x": hidden
    QTest::addColumn<QStringList>("onDisk");    // file names in the group's folder
    QTest::addColumn<QString>("locked");        // a file held by another thread
    QTest::addColumn<bool>("isGroup");
    QTest::addColumn<QString>("expected");

    QTest::newRow("first") << QStringList{} << QStringList{} << "" << false << "Recording";
    // The plain name is tried first, then the name with 1, 2 and so on. Here Recording and
    // Recording 1 are taken, so the result is Recording 2.
    QTest::newRow("siblings") << QStringList{"Recording", "Recording 1"} << QStringList{} << "" << false << "Recording 2";
    QTest::newRow("case-insensitive, hidden counts") << QStringList{"*recording"} << QStringList{} << "" << false << "Recording 1";
    // Siblings take the plain name and number 1, and the file takes number 2 although no item
    // stands for it, which leaves 3.
    QTest::newRow("file on disk without item") << QStringList{"Recording", "Recording 1"} << QStringList{"Recording 2.m4a"} << "" << false << "Recording 3";
    QTest::newRow("file locked by another thread") << QStringList{"Recording", "Recording 1"} << QStringList{} << "Recording 2.m4a" << false << "Recording 3";
    QTest::newRow("group") << QStringList{"Group"} << QStringList{} << "" << true << "Group 1";
    // A trailing slash in this column makes the test create a folder instead of a file.
    QTest::newRow("group folder on disk") << QStringList{} << QStringList{"Group/"} << "" << true << "Group 1";
    // Files and folders block names separately: a recording is checked against files with its
    // extension, so a folder called Recording leaves the name free.
    QTest::newRow("a group folder does not block a recording") << QStringList{} << QStringList{"Recording/"} << "" << false << "Recording";
}

void TestItems::defaultTitles()
{
    QFETCH(QStringList, siblings);
    QFETCH(QStringList, onDisk);
    QFETCH(QString, locked);
    QFETCH(bool, isGroup);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.path() + QStringLiteral("/Lib");
    QVERIFY(QDir().mkpath(folder));
    // The source is static and so shared by the whole process. It is cleared at the end of the
    // test so that later tests do not look into a temporary folder that is gone.
    TKDocumentInfo::setLibraryFolderSource([folder] { return folder; });
    for (const QString& name : onDisk) {
        if (name.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(folder + QLatin1Char('/') + name));
        else
            QVERIFY(touch(folder + QLatin1Char('/') + name));
    }
    DocumentPtr root = group(QStringLiteral("Lib"));
    for (QString t : siblings) {
        const bool hidden = t.startsWith(QLatin1Char('*'));
        DocumentPtr s = recording(hidden ? t.mid(1) : t);
        // Siblings already have titles when they are added, so they keep them and do not go
        // through the default naming themselves.
        QVERIFY(root->addChild(s));
        s->setIsHidden(hidden);
    }
    // Declared outside the condition so that the lock is held until the test returns, and thus
    // while the new item is being named. Rows without a locked file leave it null.
    std::unique_ptr<LockHolder> holder;
    if (!locked.isEmpty())
        holder = std::make_unique<LockHolder>(folder + QLatin1Char('/') + locked);
    DocumentPtr x = Document::doc();
    // The kind must be set before the insertion, because the default title is chosen there and
    // starts with Group or Recording accordingly.
    x->setIsGroup(isGroup);
    // The capture has to exist before addChild, which is the call that writes the log line checked
    // below.
    TKLogCapture cap;
    QVERIFY(root->addChild(x, 0));
    QCOMPARE(x->title(), expected);
    QVERIFY(cap.contains(QStringLiteral("MODEL::Set default title \"%1\" to item with empty title").arg(expected)));
    // A titled item keeps its title.
    DocumentPtr titled = recording(QStringLiteral("Recording"));
    QVERIFY(root->addChild(titled));
    QCOMPARE(titled->title(), QStringLiteral("Recording"));
    TKDocumentInfo::setLibraryFolderSource({});
}

void TestItems::markers()
{
    DocumentPtr d = recording(QStringLiteral("r"));
    const TKMarkerPtr& list = d->markers();
    // The markers go in as 9, 2, 5.05 and must come out as 2, 5.05, 9.
    QVERIFY(list->addMarkerAtOffset(9, QStringLiteral("nine")));
    QVERIFY(list->addMarkerAtOffset(2, QStringLiteral("two")));
    QVERIFY(list->addMarkerAtOffset(5.05, QStringLiteral("five")));
    QStringList titles;
    for (const TKTreeItemOldPtr& m : list->childItems())
        titles << m->title();
    QCOMPARE(titles, (QStringList{"two", "five", "nine"}));
    // 5.0 lies 0.05 away from the marker at 5.05, which is close enough to count as the same
    // place. The call then returns null and leaves the list as it was.
    QCOMPARE(list->addMarkerAtOffset(5.0, QStringLiteral("near")), nullptr);
    QCOMPARE(list->childItems().size(), 3);
    // The look-up uses a tolerance: 8.95 is 0.05 away from 9 and finds it, while 8.85 is 0.15 away
    // and finds nothing.
    QCOMPARE(list->markerByOffset(8.95)->title(), QStringLiteral("nine"));
    QCOMPARE(list->markerByOffset(8.85), nullptr);
    // A negative offset is clamped to 0 and not refused, so the marker lands at the head of the
    // list.
    TKMarkerPtr start = list->addMarkerAtOffset(-3, QStringLiteral("start"));
    QVERIFY(start);
    QCOMPARE(start->offset(), 0.0);
    QCOMPARE(list->childItems().first(), start);
    // The look-up uses the clamped offset: a marker near 0 blocks a negative offset.
    QCOMPARE(list->addMarkerAtOffset(-0.5, QStringLiteral("again")), nullptr);
    QCOMPARE(list->childItems().size(), 4);
    // setOffset compares every bit.
    start->setModified(false);
    start->setOffset(0.0);
    QVERIFY(!start->modified());
    // -0.0 equals 0.0 under ==, so the flag can only be set here if the sign bit is taken into
    // account.
    start->setOffset(-0.0);
    QVERIFY(start->modified());
}

void TestItems::markerNoticesReachTheRecording()
{
    DocumentPtr root = group(QStringLiteral("Lib"));
    DocumentPtr d = recording(QStringLiteral("r"));
    QVERIFY(root->addChild(d));
    TKMarkerPtr m = d->markers()->addMarkerAtOffset(1, QStringLiteral("one"));
    // Adding the marker has already modified the recording, so the flag is cleared to show that
    // the change of title sets it again.
    d->setModified(false);
    Listener rootListener;
    Listener recordingListener;
    root->addDelegate(&rootListener);
    d->addDelegate(&recordingListener);
    // The notice climbs from the marker to its list, from there to the recording as the list's
    // delegate, and on to the listeners of the recording and of the root. Both receive the
    // recording's ID, not the marker's.
    m->setTitle(QStringLiteral("uno"));
    QVERIFY(d->modified());
    QCOMPARE(rootListener.log, QStringList{"C:" + d->ID()});
    QCOMPARE(recordingListener.log, QStringList{"C:" + d->ID()});
    m->setIsHidden(true); // a state notice of the list is not relayed
    QCOMPARE(rootListener.log.size(), 1);
    // Inside a batch on the root: one delivery under the recording's ID.
    root->beginMultipleChanges();
    m->setTitle(QStringLiteral("one"));
    d->photos()->addChild(TKPhoto::photo());
    // Still one entry, the one from before the batch: changes are held back until
    // endMultipleChanges.
    QCOMPARE(rootListener.log.size(), 1);
    root->endMultipleChanges();
    QCOMPARE(rootListener.log, (QStringList{"C:" + d->ID(), "C:" + d->ID()}));
    // setMarkers keeps the own list object and copies the content.
    DocumentPtr other = recording(QStringLiteral("o"));
    other->markers()->addMarkerAtOffset(4, QStringLiteral("four"));
    // A copy of the shared pointer, not a reference, so the comparison after setMarkers would
    // notice if the list object had been swapped.
    const TKMarkerPtr own = d->markers();
    d->setMarkers(other->markers());
    QCOMPARE(d->markers(), own);
    QCOMPARE(own->childItems().size(), 1);
    // The copied markers are new objects that keep the IDs of their originals.
    QVERIFY(own->childItems().first() != other->markers()->childItems().first());
    QCOMPARE(own->childItems().first()->ID(), other->markers()->childItems().first()->ID());
    // The listeners are locals registered by address, so they are taken off before they go out of
    // scope.
    root->removeDelegate(&rootListener);
    d->removeDelegate(&recordingListener);
}

void TestItems::photos()
{
    QImage img(8, 6, QImage::Format_RGB32);
    img.fill(Qt::red);
    TKPhotoPtr p = TKPhoto::photoWithImage(img);
    // Encoding is put off until it is needed: a photo made from a picture has no text until it is
    // saved.
    QVERIFY(p->encodedImage().isEmpty());
    QCOMPARE(p->image().size(), QSize(8, 6));
    // Saving encodes the picture and keeps the text.
    TKXMLElement root(QStringLiteral("Photo"));
    p->saveSelf(root);
    QVERIFY(!p->encodedImage().isEmpty());
    QCOMPARE(child(root, QStringLiteral("Image"))->value(), p->encodedImage());

    // Decoded on first use; a failed decode is tried again.
    TKPhotoPtr q = TKPhoto::photo();
    q->setEncodedImage(p->encodedImage());
    // imageWithoutGeneration returns just what is already decoded, so it is null here even though
    // text is present. The call to image() below does the decoding.
    QVERIFY(q->imageWithoutGeneration().isNull());
    QCOMPARE(q->image().size(), QSize(8, 6));
    TKPhotoPtr bad = TKPhoto::photo();
    bad->setEncodedImage(QStringLiteral("not base64 !"));
    QVERIFY(bad->image().isNull());
    QVERIFY(bad->previewWithSize(QSizeF(4, 4)).isNull());

    // setImage by identity.
    q->setModified(false);
    // Copying a QImage shares its pixel data, so handing the same picture back counts as no
    // change: the flag stays clear and the encoded text is kept.
    const QImage held = q->image();
    q->setImage(held);
    QVERIFY(!q->modified());
    QVERIFY(!q->encodedImage().isEmpty());
    // copy() makes equal pixels in separate storage. That counts as another picture, so the photo
    // becomes modified and the old text, which no longer belongs to it, is dropped.
    q->setImage(img.copy());
    QVERIFY(q->modified());
    QVERIFY(q->encodedImage().isNull());
    TKPhotoPtr empty = TKPhoto::photo();
    // This photo has text but no decoded picture. Setting a null image must still clear the text,
    // although the held picture is null before and after.
    empty->setEncodedImage(QStringLiteral("AAAA"));
    empty->setImage(QImage());
    QVERIFY(empty->encodedImage().isNull());
}

void TestItems::previews()
{
    QImage img(40, 20, QImage::Format_RGB32);
    img.fill(Qt::blue);
    TKPhotoPtr p = TKPhoto::photoWithImage(img);
    // The preview has exactly the requested size, even though the source is twice as wide as it is
    // high.
    const QImage a = p->previewWithSize(QSizeF(10, 10));
    QCOMPARE(a.size(), QSize(10, 10));
    // A second request for the same size returns the very same image, not a newly scaled one. Only
    // the latest size is reported by previewSize, which changes to 12 by 6 below.
    QVERIFY(TKPhoto::isSameImage(p->previewWithSize(QSizeF(10, 10)), a));
    const QImage b = p->previewWithSize(QSizeF(12, 6));
    QCOMPARE(b.size(), QSize(12, 6));
    QVERIFY(!TKPhoto::isSameImage(a, b));
    QCOMPARE(p->previewSize(), QSizeF(12, 6));
    QVERIFY(TKPhoto::photo()->previewWithSize(QSizeF(10, 10)).isNull());
}

void TestItems::copies()
{
    DocumentPtr d = recording(QStringLiteral("r"));
    d->setDescription(QStringLiteral("notes"));
    d->setDuration(30);
    d->setPath(QStringLiteral("/lib/r.m4a"));
    d->setSize(1234);
    TKMarkerPtr m = d->markers()->addMarkerAtOffset(2, QStringLiteral("m"));
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::green);
    TKPhotoPtr p = TKPhoto::photoWithImage(img);
    d->photos()->addChild(p);
    // With this argument the deep copy carries over the IDs of the recording and of its markers,
    // while the objects themselves are new.
    auto copy = std::dynamic_pointer_cast<Document>(d->copyDeep(false));
    QVERIFY(copy);
    QCOMPARE(copy->ID(), d->ID());
    QCOMPARE(copy->description(), QStringLiteral("notes"));
    QCOMPARE(copy->duration(), 30.0);
    QCOMPARE(copy->storedPath(), QStringLiteral("/lib/r.m4a"));
    QCOMPARE(copy->size(), quint64(1234));
    QCOMPARE(copy->creationDate(), d->creationDate());
    QCOMPARE(copy->markers()->childItems().size(), 1);
    QVERIFY(copy->markers()->childItems().first() != m);
    QCOMPARE(copy->markers()->childItems().first()->ID(), m->ID());
    auto photoCopy = std::dynamic_pointer_cast<TKPhoto>(copy->photos()->childItems().first());
    QVERIFY(photoCopy && photoCopy != p);
    // Compares identity, not content: the copied photo must own pixels separate from the source,
    // while having the same dimensions.
    QVERIFY(!TKPhoto::isSameImage(photoCopy->imageWithoutGeneration(), p->imageWithoutGeneration()));
    QCOMPARE(photoCopy->imageWithoutGeneration().size(), QSize(4, 4));
    // The copied list must report to the copy. If it still had the source as its delegate, editing
    // the copy's markers would mark the original as changed.
    QCOMPARE(copy->markers()->delegates(), QList<TKTreeItemOldDelegate*>{copy.get()});
    QCOMPARE(copy->modified(), d->modified());
}

void TestItems::sameVersion_data()
{
    QTest::addColumn<bool>("sameGroup");
    QTest::addColumn<QString>("otherPath");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<quint64>("otherSize");
    QTest::addColumn<bool>("otherDate");
    QTest::addColumn<bool>("expected");
    QTest::newRow("same") << true << "/l/a.m4a" << quint64(10) << quint64(10) << true << true;
    // Equal sizes are not enough when they are 0: two items without a size are not taken to be the
    // same version.
    QTest::newRow("size 0 on both") << true << "/l/a.m4a" << quint64(0) << quint64(0) << true << false;
    QTest::newRow("other size") << true << "/l/a.m4a" << quint64(10) << quint64(11) << true << false;
    // Paths are compared with case, so a.m4a and A.m4a are different files here.
    QTest::newRow("path in another case") << true << "/l/A.m4a" << quint64(10) << quint64(10) << true << false;
    QTest::newRow("no date") << true << "/l/a.m4a" << quint64(10) << quint64(10) << false << false;
    QTest::newRow("group and recording") << false << "/l/a.m4a" << quint64(10) << quint64(10) << true << false;
}

void TestItems::sameVersion()
{
    QFETCH(bool, sameGroup);
    QFETCH(QString, otherPath);
    QFETCH(quint64, size);
    QFETCH(quint64, otherSize);
    QFETCH(bool, otherDate);
    QFETCH(bool, expected);
    const QDateTime date(QDate(2020, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    DocumentPtr a = recording(QStringLiteral("a"));
    a->setPath(QStringLiteral("/l/a.m4a"));
    a->setSize(size);
    a->setModificationDate(date);
    DocumentPtr b = recording(QStringLiteral("a"));
    // The item a is a recording, so b becomes a group exactly in the row that wants the kinds to
    // differ.
    b->setIsGroup(!sameGroup);
    b->setPath(otherPath);
    b->setSize(otherSize ? otherSize : size);
    if (otherSize == 0)
        b->setSize(0);
    // The date is passed in local time while a holds it in UTC. Both name the same instant, so the
    // comparison must not depend on how the time is expressed. Without this step b has no date,
    // and the answer must be false.
    if (otherDate)
        b->setModificationDate(date.toLocalTime());
    QCOMPARE(a->refersToSameVersion(b), expected);
    QVERIFY(!a->refersToSameVersion(TKDocumentInfoPtr()));
}

void TestItems::fromFileSnapshot()
{
    QTemporaryDir dir;
    const QString lib = dir.path() + QStringLiteral("/Lib");
    // The folder name contains a dot to show what becomes of the title: the part from the dot on
    // is dropped, so the group is called Trips, while the look-up by path still needs the full
    // name.
    QVERIFY(QDir().mkpath(lib + QStringLiteral("/Trips.2020")));
    QVERIFY(touch(lib + QStringLiteral("/Trips.2020/Rome.m4a"), "12345"));
    // These 8 bytes are what the group later reports as its size. The file itself does not show up
    // as a child.
    QVERIFY(touch(lib + QStringLiteral("/Trips.2020/.folder_info.xml"), "<Group/>"));
    QVERIFY(touch(lib + QStringLiteral("/Top.m4a"), "1"));
    TKFileInfoPtr info = TKFileManager::instance().fileInfoForPath(lib, {QStringLiteral("m4a")}, 2);
    QVERIFY(info);
    DocumentPtr root = DocumentInfoFactory::docInfoWithFileInfo(info);
    QVERIFY(root->isGroup());
    // Items from a snapshot know their files but not their XML bodies yet, so they need reloading,
    // and they are unmodified because they mirror what is on disk.
    QVERIFY(root->needsReloading());
    QVERIFY(!root->modified());
    QCOMPARE(root->title(), QStringLiteral("Lib"));
    QCOMPARE(root->childItems().size(), 2);
    auto trips = std::dynamic_pointer_cast<Document>(root->docInfoByPath(lib + QStringLiteral("/Trips.2020")));
    QVERIFY(trips);
    QCOMPARE(trips->title(), QStringLiteral("Trips"));
    QVERIFY(trips->isGroup());
    QCOMPARE(trips->size(), quint64(8)); // the description file's
    // value(0) gives a null pointer for an empty list, so a missing child fails the next check
    // instead of reading past the end.
    auto rome = std::dynamic_pointer_cast<Document>(trips->childItems().value(0));
    QVERIFY(rome);
    QCOMPARE(rome->title(), QStringLiteral("Rome"));
    QCOMPARE(rome->size(), quint64(5));
    QVERIFY(rome->modificationDate().isValid());
    QVERIFY(rome->needsReloading());
    QVERIFY(!rome->modified());
    QCOMPARE(rome->parent(), trips);
    QVERIFY(!rome->isGroup());
}

// ---- XML bodies ------------------------------------------------------------------------------

void TestItems::goldenRecordingBody()
{
    DocumentPtr d = goldenRecording();
    TKArch arch;
    const QString text = arch.saveObjectToXML(d.get(), QStringLiteral("Recording"));
    QCOMPARE(text, QString::fromUtf8(kGoldenRecording));
    TKXMLElement::Ptr root = parse(text);
    // Checks the order of the top-level elements separately, with the base fields first and the
    // recording's own fields after them.
    QCOMPARE(childNames(*root), (QStringList{"Expanded", "ID", "Title", "ChildItems", "Description", "CreationDate",
                                              "Duration", "Markers", "Photos"}));
}

void TestItems::numbersUseTheCLocale()
{
    // A default-constructed QLocale is the current default. It is kept because setDefault applies
    // to the whole process and would otherwise carry over into later tests.
    const QLocale before;
    // German writes a comma as its decimal separator, so a number formatted with the default
    // locale would come out as 12,500000 and fail the comparison.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    DocumentPtr d = goldenRecording();
    TKXMLElement root(QStringLiteral("Recording"));
    // saveSelf fills in the body and not the version, so the test adds the attribute itself.
    // Without it loadSelf would read the element as version 1.0 and look for the values elsewhere.
    root.addAttributeNamed(QStringLiteral("version"), QStringLiteral("1.1"));
    d->saveSelf(root);
    QCOMPARE(child(root, QStringLiteral("Duration"))->value(), QStringLiteral("12.500000"));
    DocumentPtr back = Document::doc();
    QVERIFY(back->loadSelf(root));
    QCOMPARE(back->duration(), 12.5);
    QLocale::setDefault(before);

    // A number that is not finite is never written.
    d->markers()->childItems().first()->beginLoading();
    std::static_pointer_cast<TKMarker>(d->markers()->childItems().first())->setOffset(std::nan(""));
    TKXMLElement marker(QStringLiteral("Marker"));
    d->markers()->childItems().first()->saveSelf(marker);
    // The element is left out altogether, so child() finds nothing and returns null.
    QVERIFY(!child(marker, QStringLiteral("Offset")));
}

void TestItems::groupBody()
{
    DocumentPtr g = group(QStringLiteral("Trips"));
    g->setIsExpanded(false);
    g->setDescription(QStringLiteral("Summer"));
    DocumentPtr a = recording(QStringLiteral("a"));
    DocumentPtr b = recording(QStringLiteral("b"));
    QVERIFY(g->addChild(a));
    QVERIFY(g->addChild(b));
    b->setIsHidden(true);
    TKXMLElement root(QStringLiteral("Group"));
    root.addAttributeNamed(QStringLiteral("version"), QStringLiteral("1.1"));
    g->saveSelf(root);
    // A group's body ends with the description: it has no creation date, duration, markers or
    // photos.
    QCOMPARE(childNames(root), (QStringList{"Expanded", "ID", "Title", "ChildItems", "Description"}));
    QCOMPARE(child(root, QStringLiteral("Expanded"))->value(), QStringLiteral("0"));
    TKXMLElement::Ptr order = child(root, QStringLiteral("ChildItems"));
    QCOMPARE(order->childElements().size(), 2); // hidden children included
    QCOMPARE(order->childElements().at(1)->value(), b->ID());

    DocumentPtr back = Document::doc();
    QVERIFY(back->loadSelf(root));
    QVERIFY(back->isGroupFlag() == false); // the flag comes from the folder, not the body
    QCOMPARE(back->description(), QStringLiteral("Summer"));
    // The IDs under ChildItems come back as a sorting order. They name children but do not contain
    // them.
    QCOMPARE(back->sortingOrder(), (QStringList{a->ID(), b->ID()}));
    QVERIFY(!back->isExpanded());
    QVERIFY(!back->needsReloading());
    QCOMPARE(back->title(), QStringLiteral("Trips"));
}

void TestItems::roundTrip()
{
    DocumentPtr d = goldenRecording();
    TKArch arch;
    const QString text = arch.saveObjectToXML(d.get(), QStringLiteral("Recording"));
    DocumentPtr back = Document::doc();
    // A new document starts out modified, so the flag is cleared first. Only then does the check
    // after loading show that reading a body does not set it.
    back->setModified(false);
    QVERIFY(arch.loadObjectFromXMLString(back.get(), text));
    QVERIFY(!back->modified());
    QCOMPARE(back->ID(), QStringLiteral("REC-1"));
    QCOMPARE(back->title(), QStringLiteral("Talk & notes"));
    QCOMPARE(back->description(), QStringLiteral("Notes <1>"));
    QCOMPARE(back->creationDate(), d->creationDate());
    QCOMPARE(back->duration(), 12.5);
    QCOMPARE(back->markers()->ID(), QStringLiteral("MARKS"));
    QCOMPARE(TKTreeItemOld::itemsArraytoIDsArray(back->markers()->childItems()), (QStringList{"M-1", "M-2"}));
    QCOMPARE(std::static_pointer_cast<TKMarker>(back->markers()->childItems().at(1))->offset(), 7.25);
    auto photo = std::static_pointer_cast<TKPhoto>(back->photos()->childItems().value(0));
    QVERIFY(photo);
    QCOMPARE(photo->encodedImage(), QStringLiteral("AAAA"));
    QCOMPARE(photo->offset(), 3.0);
    QVERIFY(back->photos()->encodedImage().isEmpty()); // the list keeps no picture text
    QVERIFY(back->markers()->childItems().first()->modified()); // marked by the insertion
}

void TestItems::readLowerCaseNames()
{
    TKArch arch;
    // The temporary recording lives until the end of this statement, so the raw pointer stays
    // valid for the whole call.
    QString text = arch.saveObjectToXML(goldenRecording().get(), QStringLiteral("Recording"));
    const QStringList names{"Recording", "Expanded", "ID", "Title", "ChildItems", "Description", "CreationDate",
                            "Duration", "Markers", "Marker", "Offset", "Photos", "Photo", "Image"};
    // Each name is replaced in three forms: a bare opening tag, a name followed by a space
    // (attributes or a self-closing tag) and a closing tag. Matching the character after the name
    // keeps Marker from also hitting Markers.
    for (const QString& n : names) {
        text.replace(QLatin1Char('<') + n + QLatin1Char('>'), QLatin1Char('<') + n.toLower() + QLatin1Char('>'));
        text.replace(QLatin1Char('<') + n + QLatin1Char(' '), QLatin1Char('<') + n.toLower() + QLatin1Char(' '));
        text.replace(QStringLiteral("</") + n + QLatin1Char('>'), QStringLiteral("</") + n.toLower() + QLatin1Char('>'));
    }
    // Makes sure the replacement took effect; otherwise the test would pass on the original
    // spelling and prove nothing.
    QVERIFY(text.contains(QStringLiteral("<childitems>")));
    DocumentPtr back = Document::doc();
    QVERIFY(back->loadSelf(*parse(text)));
    QCOMPARE(back->ID(), QStringLiteral("REC-1"));
    QCOMPARE(back->duration(), 12.5);
    QCOMPARE(back->markers()->childItems().size(), 2);
    QCOMPARE(back->photos()->childItems().size(), 1);
    QVERIFY(back->markers()->sortingOrder().isEmpty()); // <id> inside <childitems> is ignored
}

void TestItems::readVersions_data()
{
    QTest::addColumn<QString>("versionAttribute");
    QTest::addColumn<bool>("old");
    QTest::newRow("1.1") << " version=\"1.1\"" << false;
    QTest::newRow("no attribute") << "" << true;
    QTest::newRow("empty") << " version=\"\"" << true;
    QTest::newRow("1.0") << " version=\"1.0\"" << true;
    // Only a missing or empty version and 1.0 select the old form. Any other text, even an unknown
    // number, is read like 1.1.
    QTest::newRow("any other text") << " version=\"2.5\"" << false;
}

void TestItems::readVersions()
{
    QFETCH(QString, versionAttribute);
    QFETCH(bool, old);
    // One body holds both forms with different values: attributes on Item for version 1.0 and
    // child elements for the newer form. The values that arrive thus show which reader ran, for
    // example a duration of 5.5 for the old one and 7.5 for the new one.
    const QString text = QStringLiteral("<Recording%1 CreateDate=\"2014-01-02 03:04:05 +0000\"><Item Description=\"old\" "
                                        "ID=\"OLD\" Duration=\"5.5\"><Mark Description=\"m\" ID=\"M\" Offset=\"1.5\"/></Item>"
                                        "<Description>new</Description><Duration>7.5</Duration></Recording>")
                             .arg(versionAttribute);
    DocumentPtr d = Document::doc();
    QVERIFY(d->loadSelf(*parse(text)));
    QCOMPARE(d->description(), old ? QStringLiteral("old") : QStringLiteral("new"));
    QCOMPARE(d->duration(), old ? 5.5 : 7.5);
    // The one marker is a Mark inside Item, so the newer reader passes over it.
    QCOMPARE(d->markers()->childItems().size(), old ? 1 : 0);
    QCOMPARE(Document::loadXmlVersion(nullptr), QStringLiteral("1.1"));
}

void TestItems::readVersion10()
{
    // The creation date of a version 1.0 recording is the root's, not the Item's.
    const QString rec = QStringLiteral("<Recording CreateDate=\"2014-01-02 03:04:05 +0000\"><Item Description=\"talk\" "
                                       "ID=\"R10\" Duration=\"65.25\" CreateDate=\"1999-01-01 00:00:00 +0000\">"
                                       "<Mark Description=\"late\" ID=\"M2\" Offset=\"9\"/><Mark Description=\"early\" ID=\"M1\" "
                                       "Offset=\"2.5\"/><Mark Description=\"none\" ID=\"M3\"/></Item></Recording>");
    DocumentPtr d = Document::doc();
    QVERIFY(d->loadSelf(*parse(rec)));
    QCOMPARE(d->ID(), QStringLiteral("R10"));
    QCOMPARE(d->description(), QStringLiteral("talk"));
    QCOMPARE(d->duration(), 65.25);
    QCOMPARE(d->creationDate(), QDateTime(QDate(2014, 1, 2), QTime(3, 4, 5), QTimeZone::utc()));
    // Marks are sorted on reading: M3 has no offset and gets -1, so it comes before M1 at 2.5 and
    // M2 at 9. The description of a Mark becomes the title of the marker.
    QCOMPARE(TKTreeItemOld::itemsArraytoIDsArray(d->markers()->childItems()), (QStringList{"M3", "M1", "M2"}));
    QCOMPARE(std::static_pointer_cast<TKMarker>(d->markers()->childItems().first())->offset(), -1.0);
    QCOMPARE(d->markers()->childItems().at(1)->title(), QStringLiteral("early"));

    // The old form writes the expanded flag as a word, which is read as a boolean as well.
    const QString grp = QStringLiteral("<Group><Item Description=\"notes\" ID=\"G10\" Expanded=\"NO\"/></Group>");
    DocumentPtr g = Document::doc();
    QVERIFY(g->loadSelf(*parse(grp)));
    QCOMPARE(g->ID(), QStringLiteral("G10"));
    QCOMPARE(g->description(), QStringLiteral("notes"));
    QVERIFY(!g->isExpanded());

    // A root that is neither: the base fields are read, the answer is false.
    DocumentPtr other = Document::doc();
    QVERIFY(!other->loadSelf(*parse(QStringLiteral("<Folder><ID>X</ID><Description>d</Description></Folder>"))));
    QCOMPARE(other->ID(), QStringLiteral("X"));
    QVERIFY(other->description().isEmpty());
}

void TestItems::readPhotoTexts()
{
    // Inside a photo, an element named Photo holds picture text and is not a nested photo. If
    // Photo and Image are both present, the later one wins, and the two entries have them in
    // opposite order to show that neither name takes precedence.
    const QString text = QStringLiteral("<Recording version=\"1.1\"><Photos><Title>Photos</Title><Photo><ID>P</ID>"
                                        "<Photo>Zmlyc3Q=</Photo><Image>bGFzdA==</Image></Photo><Photo><ID>Q</ID><Image>b25l</Image>"
                                        "<Photo>c2Vjb25k</Photo></Photo></Photos></Recording>");
    DocumentPtr d = Document::doc();
    QVERIFY(d->loadSelf(*parse(text)));
    const TKTreeItemOldList photos = d->photos()->childItems();
    QCOMPARE(photos.size(), 2);
    QCOMPARE(std::static_pointer_cast<TKPhoto>(photos.at(0))->encodedImage(), QStringLiteral("bGFzdA=="));
    QCOMPARE(std::static_pointer_cast<TKPhoto>(photos.at(1))->encodedImage(), QStringLiteral("c2Vjb25k"));
    QVERIFY(d->photos()->encodedImage().isEmpty());
}

void TestItems::readTwiceDoubles()
{
    TKArch arch;
    const QString text = arch.saveObjectToXML(goldenRecording().get(), QStringLiteral("Recording"));
    DocumentPtr d = Document::doc();
    QVERIFY(arch.loadObjectFromXMLString(d.get(), text));
    // Loading adds to the lists and does not empty them first, so 2 markers become 4 and 1 photo
    // becomes 2. The check for nearby markers in addMarkerAtOffset does not stop this, although
    // the offsets are the same.
    QVERIFY(arch.loadObjectFromXMLString(d.get(), text));
    QCOMPARE(d->markers()->childItems().size(), 4);
    QCOMPARE(d->photos()->childItems().size(), 2);
    // Validation makes the doubled IDs unique within each list.
    d->validate(true);
    const QStringList ids = TKTreeItemOld::itemsArraytoIDsArray(d->markers()->childItems());
    // The set drops duplicates, so it has 4 entries only if all four IDs differ.
    QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), 4);
}

void TestItems::readSanitisesNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("plain") << "12.5" << 12.5;
    // Leading blanks are skipped, and reading stops at the first character that does not belong to
    // the number.
    QTest::newRow("leading number") << "  3.25 seconds" << 3.25;
    QTest::newRow("exponent") << "1.5e1" << 15.0;
    // Reading stops at the comma, so the result is 12 and not 12.5.
    QTest::newRow("comma is no decimal point") << "12,5" << 12.0;
    QTest::newRow("no number") << "abc" << 0.0;
    QTest::newRow("nan") << "nan" << 0.0;
    // Too large for a double, so it would become infinite; like nan, it is turned into 0.
    QTest::newRow("infinite") << "1e999" << 0.0;
    QTest::newRow("negative") << "-2" << -2.0;
}

void TestItems::readSanitisesNumbers()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QCOMPARE(TKTreeItemOld::doubleFromText(text), expected);
    DocumentPtr d = Document::doc();
    // A single arg() call fills both places marked %1, so the duration and the offset are read
    // from the same text.
    const QString body = QStringLiteral("<Recording version=\"1.1\"><Duration>%1</Duration><Markers><Marker><Offset>%1</Offset>"
                                        "</Marker></Markers></Recording>")
                             .arg(text);
    QVERIFY(d->loadSelf(*parse(body)));
    QVERIFY(std::isfinite(d->duration()));
    // A new recording has duration 0 and setDuration ignores very small steps, so an expected
    // value below 0.1 would leave it at 0.
    QCOMPARE(d->duration(), std::fabs(expected) < 0.1 ? 0.0 : expected);
    // An offset that is read from a body is not clamped: -2 stays -2, whereas addMarkerAtOffset
    // would turn it into 0.
    QCOMPARE(std::static_pointer_cast<TKMarker>(d->markers()->childItems().first())->offset(), expected);
}

void TestItems::readTextForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("1") << "1" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("YES") << "YES" << true;
    QTest::newRow("no") << "no" << false;
    QTest::newRow("true") << "true" << true;
    // Blanks, the sign and leading zeros are skipped, and the 7 that follows makes the value true.
    // With nothing but zeros, as in the next row, it is false.
    QTest::newRow("blanks, sign, zeros") << "  -007" << true;
    QTest::newRow("zeros only") << "000" << false;
}

void TestItems::readTextForms()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(TKTreeItemOld::boolFromText(text), expected);
}

// Runs the tests under a QCoreApplication, without a display; QImage does not need more. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestItems)
#include "tst_items.moc"
