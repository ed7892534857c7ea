/*
 * Builds one tile per photo of a list plus an add tile, lays them out in a strip inside the scroll
 * area, and turns the tiles' events into selection, playback jumps, viewing, adding and deleting.
 * Every change of the list ends in showChanges, which throws the photo tiles away and makes new
 * ones, so a tile pointer is good only until the next rebuild. Tile positions match list
 * positions, and the selection code depends on that. Playback is reached only through the actions
 * delegate, which may be null.
 */
#include "TKHorizontalGallery.h"

#include "Alerts.h"
#include "FileOpener.h"
#include "PicturePicker.h"
#include "TKFileManager.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {

// Distance of the tiles from the strip's bottom edge.
constexpr int kBottomInset = 5;
// In milliseconds, as QPropertyAnimation expects.
constexpr int kScrollDuration = 300;

// Null when the child at the index is not a TKPhoto, so callers check the result. The list itself
// must not be null.
TKPhotoPtr photoAt(const TKPhotoPtr& list, qsizetype index)
{
    return std::dynamic_pointer_cast<TKPhoto>(list->childAtIndex(index));
}

} // namespace

TKHorizontalGallery::TKHorizontalGallery(QWidget* parent)
    : QScrollArea(parent)
{
    setObjectName(QStringLiteral("gallery"));
    setFrameShape(QFrame::NoFrame);
    // layoutStrip sizes the strip itself; a resizable widget would be resized by the scroll area
    // as well.
    setWidgetResizable(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    auto* strip = new QWidget;
    strip->setObjectName(QStringLiteral("stripView"));
    setWidget(strip);
    strip->setAutoFillBackground(false); // setWidget turns it on
    // A thin bar over the panel's dark fill.
    horizontalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:horizontal { height: 8px; background: transparent; }"
        "QScrollBar::handle:horizontal { background: rgba(226, 226, 226, 90); border-radius: 4px; min-width: 24px; }"
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }"
        "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }"));
    m_scrollAnimation = new QPropertyAnimation(horizontalScrollBar(), "value", this);
    m_scrollAnimation->setDuration(kScrollDuration);
}

void TKHorizontalGallery::setPhotos(const TKPhotoPtr& photos)
{
    m_photos = photos;
    showChanges();
}

TKGalleryItem* TKHorizontalGallery::addPhotoItem()
{
    // The tile is held by a QPointer, so if it is destroyed along with its parent the next call
    // makes a new one. It starts hidden, and showChanges shows it once it has been placed.
    if (!m_addPhotoItem) {
        m_addPhotoItem = TKGalleryItem::itemWithImage(QImage(QStringLiteral(":/icons/add_photo")), stripView());
        m_addPhotoItem->setObjectName(QStringLiteral("addPhotoItem"));
        m_addPhotoItem->setBorederColor(colorWithRGBA(150, 150, 150, 1.0));
        m_addPhotoItem->setToolTip(tr("Add Picture"));
        m_addPhotoItem->setDelegate(this);
        m_addPhotoItem->hide();
    }
    return m_addPhotoItem;
}

// Old photo tiles vanish from view at once but are destroyed only when control is back in the
// event loop. The add tile is kept and reused across rebuilds.
void TKHorizontalGallery::showChanges()
{
    for (TKGalleryItem* item : std::as_const(m_galleryItems)) {
        item->hide();
        if (item != m_addPhotoItem)
            item->deleteLater(); // a tile may be in its own event handler
    }
    m_galleryItems.clear();
    if (m_photos) {
        const QSizeF size = m_photoSize;
        const qsizetype n = m_photos->childsCount();
        for (qsizetype i = 0; i < n; ++i) {
            const TKPhotoPtr photo = photoAt(m_photos, i);
            auto* item = new TKGalleryItem(stripView());
            // A child that is not a photo still gets a blank tile, which keeps tile i standing for
            // list child i. Without an ID, clicks on it do nothing.
            if (photo) {
                item->setImage(photo->previewWithSize(size));
                item->setID(photo->ID());
                item->setOffset(photo->offset());
            }
            item->setDelegate(this);
            m_galleryItems.append(item);
        }
        m_galleryItems.append(addPhotoItem());
    }
    // Placed before being shown, so new tiles do not appear first at the strip's corner.
    layoutStrip();
    for (TKGalleryItem* item : std::as_const(m_galleryItems)) {
        item->setSelected(false);
        item->show();
    }
}

// With the default 100 x 100 photos, space 8 and three photos, needed is 4 * 108 + 8 = 440 and the
// tiles start at x = 8, 116, 224 and 332. In a viewport 130 high they sit at y = 130 - 5 - 100 =
// 25.
void TKHorizontalGallery::layoutStrip()
{
    const int w = int(std::lround(m_photoSize.width()));
    const int h = int(std::lround(m_photoSize.height()));
    const int s = int(m_space);
    const qsizetype n = m_photos ? m_photos->childsCount() : 0;
    const int needed = int(n + 1) * (w + s) + s;
    const int height = viewport()->height();
    stripView()->resize(std::max(viewport()->width(), needed), height);
    int x = s;
    for (TKGalleryItem* item : std::as_const(m_galleryItems)) {
        item->setGeometry(x, height - kBottomInset - h, w, h);
        x += w + s;
    }
}

void TKHorizontalGallery::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // Tiles are placed from the bottom edge, so a change of height moves them all.
    layoutStrip();
}

void TKHorizontalGallery::wheelEvent(QWheelEvent* event)
{
    QCoreApplication::sendEvent(horizontalScrollBar(), event);
}

void TKHorizontalGallery::selectPhotoAtIndex(qsizetype index, bool scroll)
{
    // The bound is the number of photos, not of tiles, which keeps the add tile from being
    // selected.
    if (index < 0 || !m_photos || index >= m_photos->childsCount())
        return;
    for (qsizetype i = 0; i < m_galleryItems.size(); ++i)
        m_galleryItems.at(i)->setSelected(i == index);
    if (!scroll || index >= m_galleryItems.size())
        return;
    const QRect frame = m_galleryItems.at(index)->geometry();
    QScrollBar* bar = horizontalScrollBar();
    // The scroll bar's value is the strip x at the viewport's left edge, so this rectangle is in
    // the same coordinates as the tile's geometry.
    const QRect visible(bar->value(), 0, viewport()->width(), viewport()->height());
    if (visible.contains(frame))
        return;
    // For a viewport 300 wide and the tile at x = 548, the centre is 598 and the target 598 - 150
    // = 448. A target beyond the end needs no check, because the bar limits its own value.
    const int target = std::max(0, int(std::lround(QRectF(frame).center().x() - viewport()->width() / 2.0)));
    // A scroll still running is stopped first, and the new one starts from where the bar is now.
    m_scrollAnimation->stop();
    m_scrollAnimation->setStartValue(bar->value());
    m_scrollAnimation->setEndValue(target);
    m_scrollAnimation->start();
}

void TKHorizontalGallery::selectPhotoAtTime(double seconds)
{
    if (!m_photos)
        return;
    qsizetype chosen = NotFound;
    const qsizetype n = m_photos->childsCount();
    // Relies on ascending offsets, since it stops at the first later photo. With offsets 5, 12 and
    // 30, a time of 20 chooses index 1, and a time of 3 chooses none and leaves the selection as
    // it is.
    for (qsizetype i = 0; i < n; ++i) {
        const TKPhotoPtr photo = photoAt(m_photos, i);
        if (!photo || photo->offset() > seconds)
            break;
        chosen = i;
    }
    // Repeated calls that land on the same photo do not restart the scroll.
    if (chosen != NotFound && chosen != selectedPhotoIndx())
        selectPhotoAtIndex(chosen, true);
}

qsizetype TKHorizontalGallery::selectedPhotoIndx() const
{
    for (qsizetype i = 0; i < m_galleryItems.size(); ++i) {
        if (m_galleryItems.at(i)->selected())
            return i;
    }
    return NotFound;
}

void TKHorizontalGallery::galleryItemClicked(TKGalleryItem* item)
{
    if (!item)
        return;
    // Tested before the ID check, which would drop the add tile for having no ID.
    if (item == m_addPhotoItem) {
        addPhoto();
        return;
    }
    if (item->ID().isEmpty() || !m_photos || m_photos->indexOfChildWithID(item->ID()) == NotFound)
        return;
    // A tile no longer in the strip gives index -1, which selectPhotoAtIndex ignores.
    selectPhotoAtIndex(m_galleryItems.indexOf(item), false);
    const auto photo = std::dynamic_pointer_cast<TKPhoto>(m_photos->itemByID(item->ID()));
    if (photo && m_actionsDelegate)
        m_actionsDelegate->jumpToTime(photo->offset());
}

// Uses the photo's own image rather than the tile's preview. The add tile has no ID and stops at
// the first check.
void TKHorizontalGallery::galleryItemDoubleClicked(TKGalleryItem* item)
{
    if (!item || item->ID().isEmpty() || !m_photos)
        return;
    const auto photo = std::dynamic_pointer_cast<TKPhoto>(m_photos->itemByID(item->ID()));
    if (!photo)
        return;
    const QImage image = photo->image();
    if (image.isNull())
        return;
    if (writeOpenedPhoto(image))
        FileOpener::instance().openFile(openedPhotoPath());
}

QString TKHorizontalGallery::openedPhotoPath()
{
    return TKFileManager::tempFolder() + QStringLiteral("/photo.jpg");
}

bool TKHorizontalGallery::writeOpenedPhoto(const QImage& image)
{
    const QString path = openedPhotoPath();
    // The previous file goes first: QSaveFile would write through a symlink at the path.
    QFile::remove(path);
    // QFile::remove also fails when there was no file, so what counts is whether the path is still
    // taken.
    if (TKFileManager::itemExists(path)) {
        TKLog::log("VIEW::!!!Unable to replace the photo file:\n\t%@", path);
        return false;
    }
    // QSaveFile writes elsewhere and puts the file in place at commit, so a failed encoding leaves
    // no partial photo at the path.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "JPEG", 80)) {
        file.cancelWriting();
        TKLog::log("VIEW::!!!Unable to write the photo file:\n\t%@\n\t%@", path, file.errorString());
        return false;
    }
    return file.commit() && QFileInfo::exists(path);
}

void TKHorizontalGallery::addPhoto()
{
    const QImage image = PicturePicker::instance().pickPicture(window(), tr("Add Picture"));
    // The list may have changed while the picker ran.
    if (image.isNull() || !m_photos)
        return;
    const TKPhotoPtr photo = TKPhoto::photoWithImage(image);
    // Set before the photo joins the list, whose order follows the offsets.
    photo->setOffset(m_actionsDelegate ? m_actionsDelegate->currentOffset() : 0);
    const TKPhotoPtr photos = m_photos;
    photos->addChild(photo);
    photos->validate(false);
    showChanges();
    // The list is asked for the position because a photo filed in the middle of a recording need
    // not come last.
    selectPhotoAtIndex(photos->indexOfChild(photo), true);
}

void TKHorizontalGallery::deleteItem(TKGalleryItem* item)
{
    if (!item || !m_photos)
        return;
    // The tile may be rebuilt away while the alert runs; keep what is needed of it.
    const QString ID = item->ID();
    const int answer = Alerts::instance().question(tr("Are you sure you want to delete this picture?"),
                                                   {tr("Delete"), tr("Cancel")});
    // Answer 0 is the first button, Delete. The list is checked again because it may have been
    // taken away during the question.
    if (answer != 0 || !m_photos)
        return;
    m_photos->deleteItemWithID(ID);
    showChanges();
}
