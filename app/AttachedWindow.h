#pragma once
// A frameless top-level bubble with an arrow whose tip points at a spot: a point of a parent
// window, or of the screen. It carries one widget (the window is sized around it) and draws
// its outline, fill, optional border and, for the popover, a header and a footer band.
//
// Sides (Qt coordinates, y down; the arrow is centred on its edge):
//   0: the bubble lies left of the point, vertically centred on it (arrow on its right edge);
//   1: below the point, horizontally centred (arrow on the top edge, pointing up);
//   3: above the point, horizontally centred (arrow on the bottom edge, pointing down).
// The arrow's room is part of the window whether the arrow is drawn or not.
//
// The bubble is rendered into a cached image only when something that shapes it changes
// (creation, colour, border, arrow flag, bands, size, square right side), never per paint;
// the window's mask follows the outline so that it also works without a compositor.
// Lengths are used as they are (scale factor 1): the device pixel ratio handles HiDPI.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QWidget>

class AttachedWindow : public QWidget {
    Q_OBJECT

public:
    // Null without a view. The point is in parentWindow's coordinates, or in screen
    // coordinates when parentWindow is null. The view becomes the window's child.
    static AttachedWindow* create(QWidget* view, const QPointF& point, QWidget* parentWindow, int side,
                                  float distance);

    QColor backgroundColor() const { return m_backgroundColor; }
    // Replaces the fill colour and re-renders when it differs.
    void setBackgroundColor(const QColor& color);

    QColor borderColor() const { return m_borderColor; }
    float borderWidth() const { return m_borderWidth; }
    // When the width differs: the smaller of it and the view margin (so with the margin 0
    // any positive request removes the border), then a re-render.
    void setBorderWidth(float width);

    bool hasArrow() const { return m_hasArrow; }
    // The flag as 0.0 or 1.0 (truncated toward zero); re-renders when it changes. Size and
    // place stay: the arrow's room stays empty.
    void setHasArrow(float hasArrow);

    bool skipRoundingOnRightSide() const { return m_skipRoundingOnRightSide; }
    // Square corners on the right; geometry and image redone when it changes.
    void setSkipRoundingOnRightSide(bool skip);

    bool drawHeaderFooter() const { return m_drawHeaderFooter; }
    // The header and footer bands; re-renders.
    void setDrawHeaderFooter(bool draw);

    // Points the arrow at a new spot; moves the window, never re-renders unless the size
    // changes.
    void moveToPoint(const QPointF& point);

    QWidget* view() const { return m_view; }
    QWidget* parentWindow() const { return m_parentWindow; }
    QPointF point() const { return m_point; }
    int side() const { return m_side; }
    float distance() const { return m_distance; }
    float viewMargin() const { return m_viewMargin; }
    float arrowBaseWidth() const { return m_arrowBaseWidth; }
    float arrowHeight() const { return m_arrowHeight; }
    float cornerRadius() const { return m_cornerRadius; }
    // The view's place inside the window.
    QRectF viewFrame() const { return m_viewFrame; }

    // Outline in window coordinates: 0 the whole bubble, 1 the header band (the 40 pixels
    // below the content's top edge, with the arrow of side 1), 2 the footer band (the window's
    // bottom 39 pixels down to the content's bottom edge). Bands have square inner corners.
    QPainterPath backgroundPath(int region) const;

    // How often the bubble image was rendered (for tests of the cache).
    int renderCount() const { return m_renderCount; }
    const QImage& bubbleImage() const { return m_image; }

protected:
    // The note variant passes its own shape values before the first geometry update.
    struct Shape {
        QColor backgroundColor;
        float arrowBaseWidth;
        float arrowHeight;
        float cornerRadius;
    };
    AttachedWindow(QWidget* view, const QPointF& point, QWidget* parentWindow, int side, float distance,
                   const Shape& shape, Qt::WindowFlags extraFlags);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateGeometryForPoint();
    void updateBackground();
    void redisplay();
    void appendArrow(QPainterPath& path) const;

    QColor m_borderColor = QColor::fromRgbF(0, 0, 0, 0.6f);
    float m_borderWidth = 1.0f;
    float m_viewMargin = 0.0f;
    float m_arrowBaseWidth;
    float m_arrowHeight;
    bool m_hasArrow = true;
    float m_cornerRadius;
    QColor m_backgroundColor;
    QPointer<QWidget> m_view;
    QPointer<QWidget> m_parentWindow;
    QPointF m_point;
    int m_side;
    float m_distance;
    QRectF m_viewFrame;
    bool m_resizing = false;
    bool m_skipRoundingOnRightSide = false;
    bool m_drawHeaderFooter = false;

    QImage m_image;
    int m_renderCount = 0;
};

// The bubble of the position slider's marker notes: a pale yellow fill, a small arrow,
// corner radius 8, always on top; never banded or squared. Its owner closes and deletes it
// (it is not deleted on close) and makes a new one per note.
class NoteWindow : public AttachedWindow {
    Q_OBJECT

public:
    static NoteWindow* create(QWidget* view, const QPointF& point, QWidget* parentWindow, int side, float distance);

private:
    NoteWindow(QWidget* view, const QPointF& point, QWidget* parentWindow, int side, float distance);
};
