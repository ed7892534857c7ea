// The photo strip: layout, selection by time with the animated scroll, click to jump,
// adding at the playback position, deleting after a confirmation, and opening a photo as
// "photo.jpg" in the private temporary folder.

#include "Document.h"
#include "FakeAlerts.h"
#include "FakeFileOpener.h"
#include "FakePicturePicker.h"
#include "TKFileManager.h"
#include "TKHorizontalGallery.h"

#include <QFile>
#include <QFileInfo>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QTest>
#include <QToolButton>

namespace {

// The tests build a recording with plainly coloured photos, show it in a strip, and drive that
// strip with window clicks, a wheel event or direct selection calls. Results are read back from
// the tiles, the scroll bar, the document, this delegate and the fakes for alerts, file opening
// and picture choice. The fakes are installed once for the whole run and emptied before each test,
// while the temporary folder is shared, so a file written by one test is still there for the next.
// Answers for a fake have to be queued before the click that asks for them.
class RecordingDelegate : public TKHorizontalGalleryDelegate {
public:
    void jumpToTime(double seconds) override { jumps.append(seconds); }
    double currentOffset() override { return offset; }

    // Kept as a list, so that a second, unwanted jump fails the comparison too.
    QList<double> jumps;
    double offset = 0;
};

QImage solid(const QColor& color, const QSize& size = QSize(200, 150))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// A recording whose photos lie at the offsets, each a solid colour of its own.
DocumentPtr recordingWithPhotos(const QList<double>& offsets)
{
    DocumentPtr doc = Document::doc();
    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue, Qt::yellow};
    for (qsizetype i = 0; i < offsets.size(); ++i) {
        // The colours repeat after four photos: the one at index 4 would be red again.
        TKPhotoPtr photo = TKPhoto::photoWithImage(solid(colours.at(i % colours.size())));
        photo->setOffset(offsets.at(i));
        doc->photos()->addChild(photo);
    }
    doc->photos()->validate(false);
    // Starts unmodified, so that a later modified() can only come from what the test did.
    doc->setModified(false);
    return doc;
}

// The left edges in the order of galleryItems(), the add tile's included.
QList<int> tileXs(const TKHorizontalGallery& gallery)
{
    QList<int> xs;
    for (const TKGalleryItem* item : gallery.galleryItems())
        xs.append(item->x());
    return xs;
}

// Clicks as the window system delivers them (through the tile's window).
void clickTile(TKGalleryItem* item)
{
    // The click goes to whatever lies at that point of the window, so the tile has to be scrolled
    // into view first.
    QTest::mouseClick(item->window()->windowHandle(), Qt::LeftButton, {},
                      item->mapTo(item->window(), item->rect().center()));
}
void doubleClickTile(TKGalleryItem* item)
{
    QTest::mouseDClick(item->window()->windowHandle(), Qt::LeftButton, {},
                       item->mapTo(item->window(), item->rect().center()));
}

} // namespace

// Qt Test runs init() and cleanup() around each data row, not just around each test function.
class TestGallery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void layout_data();
    void layout();
    void selectByTime_data();
    void selectByTime();
    void clickSelectsAndJumps();
    void wheelScrollsSideways();
    void addAtPlaybackPosition();
    void deletePhoto_data();
    void deletePhoto();
    void doubleClickOpensPhoto();
    void plantedLinkIsReplaced();

private:
    // A shown strip of the panel's size (photos 113 x 75) and the given width.
    void showGallery(int width, const DocumentPtr& doc);

    QTemporaryDir m_tmp;
    std::unique_ptr<TKHorizontalGallery> m_gallery;
    RecordingDelegate m_delegate;
    FakeAlerts m_alerts;
    FakeFileOpener m_opener;
    FakePicturePicker m_picker;
};

void TestGallery::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    // The temporary folder (and with it "photo.jpg") lies in this test's own folder.
    qputenv("TMPDIR", m_tmp.path().toUtf8());
    // Later tests create and remove photo.jpg in this folder, so the run must not go on with a
    // folder outside m_tmp.
    QVERIFY(TKFileManager::tempFolder().startsWith(m_tmp.path()));
    Alerts::setInstance(&m_alerts);
    FileOpener::setInstance(&m_opener);
    PicturePicker::setInstance(&m_picker);
}

void TestGallery::init()
{
    // The members are assigned to, not replaced: their addresses were handed out in initTestCase()
    // and have to stay valid.
    m_delegate = RecordingDelegate();
    m_alerts = FakeAlerts();
    m_opener = FakeFileOpener();
    m_picker = FakePicturePicker();
}

void TestGallery::cleanup()
{
    // m_delegate is declared after m_gallery and so would be destroyed before it. Releasing the
    // strip here means it never outlives the delegate it was given.
    m_gallery.reset();
}

void TestGallery::showGallery(int width, const DocumentPtr& doc)
{
    m_gallery = std::make_unique<TKHorizontalGallery>();
    m_gallery->setPhotoSize(QSizeF(113, 75));
    m_gallery->setActionsDelegate(&m_delegate);
    m_gallery->resize(width, 95);
    m_gallery->show();
    // A failed QVERIFY leaves only this helper, not the calling test, which then goes on with a
    // strip that has no photos.
    QVERIFY(QTest::qWaitForWindowExposed(m_gallery.get()));
    m_gallery->setPhotos(doc ? doc->photos() : TKPhotoPtr());
}

void TestGallery::layout_data()
{
    QTest::addColumn<QSizeF>("photoSize");
    QTest::addColumn<int>("photos"); // -1: no photo list (a group)
    QTest::addColumn<QList<int>>("xs");
    QTest::addColumn<int>("stripWidth");
    // Tiles stand 8 apart with 8 at both ends: 8, 8 + 100 + 8 = 116, 224, and the add tile at 332.
    // The strip is then 332 + 100 + 8 = 440 wide.
    QTest::newRow("three, default size") << QSizeF(100, 100) << 3 << QList<int>{8, 116, 224, 332} << 440;
    QTest::newRow("three, panel size") << QSizeF(113, 75) << 3 << QList<int>{8, 129, 250, 371} << 492;
    // One tile needs only 8 + 113 + 8 = 129, so the strip fills the 300 of the gallery instead.
    QTest::newRow("none: the add tile") << QSizeF(113, 75) << 0 << QList<int>{8} << 300;
    QTest::newRow("group: nothing") << QSizeF(113, 75) << -1 << QList<int>{} << 300;
}

void TestGallery::layout()
{
    QFETCH(QSizeF, photoSize);
    QFETCH(int, photos);
    QFETCH(QList<int>, xs);
    QFETCH(int, stripWidth);
    TKHorizontalGallery gallery;
    gallery.setPhotoSize(photoSize);
    gallery.resize(300, 120);
    gallery.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gallery));
    // The -1 of a group has to become 0 here, since mid() with a length of -1 returns the whole
    // list.
    const DocumentPtr doc = recordingWithPhotos(QList<double>{1, 2, 3}.mid(0, std::max(photos, 0)));
    gallery.setPhotos(photos < 0 ? TKPhotoPtr() : doc->photos());

    QCOMPARE(tileXs(gallery), xs);
    QCOMPARE(gallery.stripView()->width(), stripWidth);
    for (const TKGalleryItem* item : gallery.galleryItems()) {
        QVERIFY(item->isVisible());
        QCOMPARE(item->size(), photoSize.toSize());
        // 5 above the strip's bottom edge.
        QCOMPARE(item->y() + item->height(), gallery.stripView()->height() - 5);
    }
    // The add tile comes last and is known by its empty ID. The first tile therefore has an empty
    // ID only when there are no photos and the add tile is also the first.
    if (photos >= 0) {
        QCOMPARE(gallery.galleryItems().constLast(), gallery.addPhotoItem());
        QVERIFY(gallery.addPhotoItem()->ID().isEmpty());
        QCOMPARE(gallery.galleryItems().constFirst()->ID().isEmpty(), photos == 0);
    }
    QCOMPARE(gallery.selectedPhotoIndx(), TKHorizontalGallery::NotFound);
}

void TestGallery::selectByTime_data()
{
    QTest::addColumn<double>("before"); // a time selected first (negative: none)
    QTest::addColumn<int>("scrollBefore"); // the scroll position then set by hand
    QTest::addColumn<double>("time");
    QTest::addColumn<qsizetype>("selected");
    QTest::addColumn<bool>("scrolls");
    const qsizetype none = TKHorizontalGallery::NotFound;
    // The photos lie at 10 and 20, and the one selected is the last at or before the time: none
    // for 5, index 0 for 15, index 1 for 25.
    QTest::newRow("before the first photo") << -1.0 << 0 << 5.0 << none << false;
    QTest::newRow("at the first, in view") << -1.0 << 0 << 10.0 << qsizetype(0) << false;
    QTest::newRow("between, already selected") << 10.0 << 0 << 15.0 << qsizetype(0) << false;
    QTest::newRow("second, out of view") << -1.0 << 0 << 25.0 << qsizetype(1) << true;
    // The first tile covers 8 to 120, so at scroll position 200 it is out of view on the left.
    QTest::newRow("first, scrolled away") << -1.0 << 200 << 10.0 << qsizetype(0) << true;
    // The photo is already selected, so the strip stays where it was scrolled by hand, even though
    // the tile is out of view.
    QTest::newRow("second again, scrolled away") << 25.0 << 0 << 30.0 << qsizetype(1) << false;
}

void TestGallery::selectByTime()
{
    QFETCH(double, before);
    QFETCH(int, scrollBefore);
    QFETCH(double, time);
    QFETCH(qsizetype, selected);
    QFETCH(bool, scrolls);
    // 150 wide: only the first tile is wholly in view at scroll position 0.
    showGallery(150, recordingWithPhotos({10, 20}));
    auto* animation = m_gallery->findChild<QPropertyAnimation*>();
    QVERIFY(animation);
    QScrollBar* bar = m_gallery->horizontalScrollBar();
    if (before >= 0) {
        m_gallery->selectPhotoAtTime(before);
        // An animation still running would go on moving the bar and overwrite the position set
        // next.
        QTRY_COMPARE(animation->state(), QAbstractAnimation::Stopped);
    }
    bar->setValue(scrollBefore);
    // The bar clamps its value. The strip is 371 wide here, so positions up to 221 are possible
    // and 200 is kept.
    QCOMPARE(bar->value(), scrollBefore);

    m_gallery->selectPhotoAtTime(time);
    QCOMPARE(m_gallery->selectedPhotoIndx(), selected);
    // Checked straight after the call, before the event loop can finish the animation.
    QCOMPARE(animation->state() == QAbstractAnimation::Running, scrolls);
    for (qsizetype i = 0; i < m_gallery->galleryItems().size(); ++i) {
        TKGalleryItem* item = m_gallery->galleryItems().at(i);
        QCOMPARE(item->selected(), i == selected);
        QCOMPARE(item->delButton()->isVisible(), i == selected);
    }
    if (scrolls) {
        // The tile's centre ends in the middle of the visible width.
        const QRect tile = m_gallery->galleryItems().at(selected)->geometry();
        // For the second tile the centre is 129 + 56.5 = 185.5, less 75 is 110.5, rounded to 111.
        // The first tile would give -10.5, which the lower end of the bar turns into 0.
        const int target = std::max(0, int(std::lround(QRectF(tile).center().x() - 75)));
        QTRY_COMPARE(bar->value(), target);
        QVERIFY(QRect(bar->value(), 0, 150, tile.bottom() + 1).contains(tile));
    }
    // Selecting by time must not ask for a jump: only a click on a tile does.
    QVERIFY(m_delegate.jumps.isEmpty());
}

void TestGallery::clickSelectsAndJumps()
{
    // All three tiles need 371, so at 400 each can be clicked without scrolling.
    showGallery(400, recordingWithPhotos({10, 20}));
    TKGalleryItem* second = m_gallery->galleryItems().at(1);
    clickTile(second);
    QCOMPARE(m_gallery->selectedPhotoIndx(), 1);
    QCOMPARE(m_delegate.jumps, QList<double>{20});
    // The delete button sits 2 in from the top-right corner of the selected tile.
    QCOMPARE(second->delButton()->geometry(), QRect(113 - 27, 2, 25, 23));
    QVERIFY(m_picker.titles.isEmpty());

    // Out of range and negative indexes select nothing.
    m_gallery->selectPhotoAtIndex(2, false);
    // With two photos, index 2 is the add tile, which counts as out of range for a selection.
    m_gallery->selectPhotoAtIndex(-1, false);
    QCOMPARE(m_gallery->selectedPhotoIndx(), 1);
}

void TestGallery::wheelScrollsSideways()
{
    showGallery(150, recordingWithPhotos({10, 20}));
    QScrollBar* bar = m_gallery->horizontalScrollBar();
    QCOMPARE(bar->value(), 0);
    const QPointF at(75, 40);
    // One notch down on an ordinary wheel: the movement is purely vertical, yet the horizontal bar
    // has to move.
    QWheelEvent down(at, m_gallery->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(m_gallery->viewport(), &down);
    QVERIFY(bar->value() > 0);
}

void TestGallery::addAtPlaybackPosition()
{
    const DocumentPtr doc = recordingWithPhotos({10, 20});
    showGallery(150, doc);
    // Between the photos at 10 and 20, so the new one belongs at index 1.
    m_delegate.offset = 12;
    // The add tile lies past the visible width.
    m_gallery->ensureWidgetVisible(m_gallery->addPhotoItem(), 0, 0);

    // A cancelled choice adds nothing.
    clickTile(m_gallery->addPhotoItem());
    // No answer was queued, which the fake picker treats as a cancelled choice.
    QCOMPARE(m_picker.titles, QStringList{"Add Picture"});
    QCOMPARE(doc->photos()->childsCount(), 2);
    QVERIFY(!doc->modified());

    m_picker.answers.append(solid(Qt::magenta));
    m_gallery->ensureWidgetVisible(m_gallery->addPhotoItem(), 0, 0);
    clickTile(m_gallery->addPhotoItem());
    QCOMPARE(doc->photos()->childsCount(), 3);
    const auto added = std::dynamic_pointer_cast<TKPhoto>(doc->photos()->childAtIndex(1));
    QVERIFY(added);
    QCOMPARE(added->offset(), 12.0);
    QCOMPARE(added->image().pixelColor(0, 0), QColor(Qt::magenta));
    QVERIFY(doc->modified());
    // Three photos and the add tile.
    QCOMPARE(m_gallery->galleryItems().size(), 4);
    QCOMPARE(m_gallery->galleryItems().at(1)->ID(), added->ID());
    QCOMPARE(m_gallery->selectedPhotoIndx(), 1);
    // Scrolled into view.
    QScrollBar* bar = m_gallery->horizontalScrollBar();
    const QRect tile = m_gallery->galleryItems().at(1)->geometry();
    QTRY_VERIFY(QRect(bar->value(), 0, 150, tile.bottom() + 1).contains(tile));
    QVERIFY(m_delegate.jumps.isEmpty());
}

void TestGallery::deletePhoto_data()
{
    // The index of the button pressed, in the order Delete, Cancel.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QList<double>>("left");
    QTest::newRow("Delete") << 0 << QList<double>{20};
    QTest::newRow("Cancel") << 1 << QList<double>{10, 20};
}

void TestGallery::deletePhoto()
{
    QFETCH(int, answer);
    QFETCH(QList<double>, left);
    const DocumentPtr doc = recordingWithPhotos({10, 20});
    showGallery(400, doc);
    // The delete button is shown only on the selected tile, so the tile has to be clicked first.
    clickTile(m_gallery->galleryItems().at(0));
    QToolButton* button = m_gallery->galleryItems().at(0)->delButton();
    QVERIFY(button->isVisible());
    m_alerts.answers.append(answer);
    QTest::mouseClick(button, Qt::LeftButton);

    QCOMPARE(m_alerts.shown.size(), 1);
    QCOMPARE(m_alerts.shown.at(0).text, QString("Are you sure you want to delete this picture?"));
    QCOMPARE(m_alerts.shown.at(0).buttons, (QStringList{"Delete", "Cancel"}));
    QList<double> offsets;
    for (qsizetype i = 0; i < doc->photos()->childsCount(); ++i)
        offsets.append(std::dynamic_pointer_cast<TKPhoto>(doc->photos()->childAtIndex(i))->offset());
    QCOMPARE(offsets, left);
    QCOMPARE(m_gallery->galleryItems().size(), left.size() + 1);
    QCOMPARE(doc->modified(), answer == 0);
    // After a deletion no neighbour takes over the selection, while a cancelled one leaves it as
    // it was.
    if (answer == 0)
        QCOMPARE(m_gallery->selectedPhotoIndx(), TKHorizontalGallery::NotFound);
    else
        QCOMPARE(m_gallery->selectedPhotoIndx(), 0);
}

void TestGallery::doubleClickOpensPhoto()
{
    const DocumentPtr doc = recordingWithPhotos({10, 20});
    // A photo without picture data opens nothing.
    TKPhotoPtr empty = TKPhoto::photo();
    empty->setOffset(30);
    doc->photos()->addChild(empty);
    // Three photos and the add tile need 492, so all four can be reached at 500 without scrolling.
    showGallery(500, doc);
    const QString path = TKFileManager::tempFolder() + "/photo.jpg";
    QCOMPARE(TKHorizontalGallery::openedPhotoPath(), path);

    // The click comes first: the tile is selected and playback jumps to it.
    doubleClickTile(m_gallery->galleryItems().at(0));
    QCOMPARE(m_delegate.jumps, QList<double>{10});
    QCOMPARE(m_gallery->selectedPhotoIndx(), 0);
    QCOMPARE(m_opener.opened, QStringList{path});
    // Taken from the opener's record, not from the path, which the next photo overwrites.
    QImage opened = QImage::fromData(m_opener.contents.at(0), "JPEG");
    QCOMPARE(opened.size(), QSize(200, 150));
    // JPEG is lossy, so the colour is compared with a small tolerance.
    QVERIFY(qAbs(opened.pixelColor(100, 75).red() - 255) < 8);

    // The second photo overwrites the same file.
    doubleClickTile(m_gallery->galleryItems().at(1));
    QCOMPARE(m_opener.opened, (QStringList{path, path}));
    opened = QImage(path, "JPEG");
    QVERIFY(qAbs(opened.pixelColor(100, 75).green() - 255) < 8);
    QVERIFY(opened.pixelColor(100, 75).red() < 8);
    // One name is used for all opened photos, and no other file may be left beside it.
    QCOMPARE(QDir(TKFileManager::tempFolder()).entryList(QDir::Files), QStringList{"photo.jpg"});

    // Nothing to open: the empty photo, the add tile.
    doubleClickTile(m_gallery->galleryItems().at(2));
    doubleClickTile(m_gallery->addPhotoItem());
    QCOMPARE(m_opener.opened.size(), 2);
}

void TestGallery::plantedLinkIsReplaced()
{
    // A link at the file's name, pointing outside, must not redirect the write.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString target = outside.filePath("victim");
    {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    const QString path = TKHorizontalGallery::openedPhotoPath();
    // An earlier test may have left a photo here, and QFile::link() fails when the name is taken.
    QFile::remove(path);
    QVERIFY(QFile::link(target, path));

    showGallery(400, recordingWithPhotos({10}));
    doubleClickTile(m_gallery->galleryItems().at(0));
    QCOMPARE(m_opener.opened, QStringList{path});
    // The photo has to be a regular file of its own in the link's place; a write through the link
    // would have changed the bytes checked below.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(QImage(path, "JPEG").size(), QSize(200, 150));
    QFile f(target);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep"));
}

QTEST_MAIN(TestGallery)
#include "tst_gallery.moc"
