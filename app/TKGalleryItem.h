#pragma once
// One tile of the photo strip: a thumbnail with a frame, or, while selected, a dark band
// across the top with the photo's time, an orange frame and a delete button in the top-right
// corner. The strip's add tile is a TKGalleryItem without an ID.
//
// Mouse: a press tells the delegate galleryItemClicked, and the release that ends a double
// click tells it galleryItemDoubleClicked (so a double click reports a click first).

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

class QToolButton;
class TKGalleryItem;

// Listener of the tiles (the strip); all operations are required.
class TKGalleryItemDelegate {
public:
    virtual ~TKGalleryItemDelegate() = default;
    virtual void galleryItemClicked(TKGalleryItem* item) = 0;
    virtual void galleryItemDoubleClicked(TKGalleryItem* item) = 0;
    virtual void deleteItem(TKGalleryItem* item) = 0;
};

class TKGalleryItem : public QWidget {
    Q_OBJECT

public:
    explicit TKGalleryItem(QWidget* parent = nullptr);
    // A new tile showing the image.
    static TKGalleryItem* itemWithImage(const QImage& image, QWidget* parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);

    bool selected() const { return m_selected; }
    // When it changes: stored, the delete button placed and shown exactly while selected,
    // the tile redrawn.
    void setSelected(bool selected);

    const QString& ID() const { return m_ID; }
    void setID(const QString& ID) { m_ID = ID; }
    double offset() const { return m_offset; }
    void setOffset(double offset) { m_offset = offset; }
    // The colour of the unselected frame; light grey (182, 182, 182) until one is set.
    QColor borederColor();
    void setBorederColor(const QColor& color);
    TKGalleryItemDelegate* delegate() const { return m_delegate; }
    // Not owned.
    void setDelegate(TKGalleryItemDelegate* delegate) { m_delegate = delegate; }

    QToolButton* delButton() const { return m_delButton; }

    // The delete button's action: tells the delegate deleteItem.
    void deleteItem();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void placeDelButton();

    bool m_selected = false;
    QString m_ID;
    double m_offset = 0;
    QColor m_borederColor;
    TKGalleryItemDelegate* m_delegate = nullptr;
    QToolButton* m_delButton = nullptr;
    QImage m_image;
    // The second press of a double click came; its release reports the double click.
    bool m_doubleClickPending = false;
};
