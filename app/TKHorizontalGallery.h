#pragma once
// The photo strip of the comments panel: the photos of a recording left to right in list
// order (their offsets' order), followed by an add tile, in a horizontal scroll area.
// Clicking a tile selects it and jumps playback to the photo's time; double-clicking opens
// the photo as a JPEG in the desktop's viewer; the add tile files a picture from the
// picture picker at the current playback position; a selected tile's delete button removes
// the photo after a confirmation.
//
// Layout (Qt coordinates), with w, h the photo size and s the space: tiles of w x h at
// x = s, s + (w + s), ... and y = strip height - 5 - h; the strip is as wide as the visible
// width, or (n + 1) * (w + s) + s when wider. Without a photo list (a group, no item) the
// strip is empty. Tiles are rebuilt at every setPhotos, addition and deletion, so the
// selection lasts until the next rebuild. Main thread only.

#include "TKGalleryItem.h"
#include "TKPhoto.h"

#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QSizeF>

class QPropertyAnimation;

// Listener of the strip (the application, through the comments panel); both required.
class TKHorizontalGalleryDelegate {
public:
    virtual ~TKHorizontalGalleryDelegate() = default;
    // Move playback to this time (seconds).
    virtual void jumpToTime(double seconds) = 0;
    // The current playback position (seconds): where a new photo is filed.
    virtual double currentOffset() = 0;
};

class TKHorizontalGallery : public QScrollArea, public TKGalleryItemDelegate {
    Q_OBJECT

public:
    static constexpr qsizetype NotFound = TKTreeItemOld::NotFound;

    explicit TKHorizontalGallery(QWidget* parent = nullptr);

    const TKPhotoPtr& photos() const { return m_photos; }
    // The same list: only a rebuild; another one (or none) is stored, then the rebuild.
    void setPhotos(const TKPhotoPtr& photos);

    TKHorizontalGalleryDelegate* actionsDelegate() const { return m_actionsDelegate; }
    // Not owned.
    void setActionsDelegate(TKHorizontalGalleryDelegate* delegate) { m_actionsDelegate = delegate; }

    QSizeF photoSize() const { return m_photoSize; }
    // Takes effect at the next rebuild.
    void setPhotoSize(const QSizeF& size) { m_photoSize = size; }
    qint64 space() const { return m_space; }

    // The widget the tiles lie on (the scroll area's content).
    QWidget* stripView() const { return widget(); }
    // The photos' tiles in list order, then the add tile (empty without a photo list).
    const QList<TKGalleryItem*>& galleryItems() const { return m_galleryItems; }
    // The add tile, made on first use.
    TKGalleryItem* addPhotoItem();

    // Selects the tile at index among the visible photos (nothing when out of range or
    // without a list); with scroll, an animated scroll (0.3 s) brings a tile that is not
    // wholly visible to the middle.
    void selectPhotoAtIndex(qsizetype index, bool scroll);
    // Selects the last photo whose offset is at most the time, scrolling to it, when it is
    // not already the selected one; nothing before the first photo.
    void selectPhotoAtTime(double seconds);
    // Position of the first selected tile, or NotFound.
    qsizetype selectedPhotoIndx() const;

    // The file written for the viewer: "photo.jpg" in the private temporary folder.
    static QString openedPhotoPath();

    // Rebuilds the tiles from the list.
    void showChanges();

    void galleryItemClicked(TKGalleryItem* item) override;
    void galleryItemDoubleClicked(TKGalleryItem* item) override;
    void deleteItem(TKGalleryItem* item) override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The strip scrolls sideways for either wheel direction.
    void wheelEvent(QWheelEvent* event) override;

private:
    void addPhoto();
    // Writes the photo's image as JPEG to openedPhotoPath(); true when the file is there.
    static bool writeOpenedPhoto(const QImage& image);
    void layoutStrip();

    TKPhotoPtr m_photos;
    TKHorizontalGalleryDelegate* m_actionsDelegate = nullptr;
    qint64 m_space = 8;
    QList<TKGalleryItem*> m_galleryItems;
    QPointer<TKGalleryItem> m_addPhotoItem;
    QSizeF m_photoSize{100, 100};
    QPropertyAnimation* m_scrollAnimation = nullptr;
};
