/*
 * Builds a borderless bubble around one widget, with a triangular arrow towards a given point.
 * Control runs in two steps: updateGeometryForPoint() derives the window's rectangle and the
 * view's place from the view's size, the side and the distance, then updateBackground() draws the
 * shape into m_image and cuts the window's mask from it. The second step reads what the first one
 * sets, so the order matters. Painting merely copies the image, and a resize that no longer fits
 * the image runs both steps again through redisplay(). The note variant shares all of this and
 * differs in shape values, one window flag and its object name.
 */
#include "AttachedWindow.h"

#include "TKHelpers.h"

#include <QPainter>
#include <QRegion>
#include <QResizeEvent>

#include <cmath>

namespace {

// Band limits of the popover's header and footer.
constexpr double kHeaderBandHeight = 40;
// Counted upwards from the window's bottom edge, whereas the header's height is counted down from
// the content's top.
constexpr double kFooterBandTop = 39;

bool isKnownSide(int side)
{
    // Side 2 has no geometry or arrow here, so the factories answer null for it; past this check
    // the switches treat their default branch as side 3.
    return side == 0 || side == 1 || side == 3;
}

} // namespace

AttachedWindow* AttachedWindow::create(QWidget* view, const QPointF& point, QWidget* parentWindow, int side,
                                       float distance)
{
    if (!view || !isKnownSide(side))
        return nullptr;
    // The arrow height of 16 equals AppDelegate::kArrowStrip, which describes the same strip of
    // the popover; change the two together.
    const Shape shape{QColor::fromRgbF(0.1f, 0.1f, 0.1f, 0.85f), 20, 16, 5};
    return new AttachedWindow(view, point, parentWindow, side, distance, shape, {});
}

// The Qt parent is null: parentWindow serves only to map the point, and its destruction does not
// delete the bubble.
AttachedWindow::AttachedWindow(QWidget* view, const QPointF& point, QWidget* parentWindow, int side,
                               float distance, const Shape& shape, Qt::WindowFlags extraFlags)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | extraFlags)
    , m_arrowBaseWidth(shape.arrowBaseWidth)
    , m_arrowHeight(shape.arrowHeight)
    , m_cornerRadius(shape.cornerRadius)
    , m_backgroundColor(shape.backgroundColor)
    , m_view(view)
    , m_parentWindow(parentWindow)
    , m_point(point)
    , m_side(side)
    , m_distance(distance)
{
    setObjectName(QStringLiteral("attachedWindow"));
    setAttribute(Qt::WA_TranslucentBackground);
    // Must precede the geometry update, which places the view only while it is this window's
    // child.
    view->setParent(this);
    updateGeometryForPoint();
    // Qt holds back the resize event of a hidden window until it is shown, so the first image has
    // to be rendered here.
    updateBackground();
    // setParent() hides a widget, hence the explicit show.
    view->show();
}

void AttachedWindow::setBackgroundColor(const QColor& color)
{
    if (color == m_backgroundColor)
        return;
    m_backgroundColor = color;
    updateBackground();
}

void AttachedWindow::setBorderWidth(float width)
{
    if (width == m_borderWidth)
        return;
    m_borderWidth = std::min(width, m_viewMargin);
    updateBackground();
}

void AttachedWindow::setHasArrow(float hasArrow)
{
    if ((m_hasArrow ? 1.0f : 0.0f) == hasArrow)
        return;
    // The whole part decides: 0.9 turns the arrow off, 1.5 turns it on.
    m_hasArrow = std::trunc(hasArrow) != 0;
    updateBackground();
}

void AttachedWindow::setSkipRoundingOnRightSide(bool skip)
{
    if (skip == m_skipRoundingOnRightSide)
        return;
    m_skipRoundingOnRightSide = skip;
    redisplay();
}

void AttachedWindow::setDrawHeaderFooter(bool draw)
{
    m_drawHeaderFooter = draw;
    updateBackground();
}

void AttachedWindow::moveToPoint(const QPointF& point)
{
    // No render is requested here. If the view has changed size since the last call, the new
    // window size reaches resizeEvent(), which renders.
    m_point = point;
    updateGeometryForPoint();
}

void AttachedWindow::updateGeometryForPoint()
{
    const QSizeF viewSize = m_view ? QSizeF(m_view->size()) : QSizeF();
    const double m = m_viewMargin;
    const double a = m_arrowHeight;
    const double d = m_distance;
    const double w = viewSize.width() + 2 * m;
    const double h = viewSize.height() + 2 * m;
    // The parent's position is read at this moment only, so a bubble does not follow a parent that
    // moves later. Once the parent is destroyed, the point counts as screen coordinates.
    const QPointF p = m_parentWindow ? m_parentWindow->mapToGlobal(m_point) : m_point;
    // Half sizes in single precision.
    const double halfW = float(w) / 2.0f;
    const double halfH = float(h) / 2.0f;

    QRectF frame;
    m_viewFrame = QRectF(QPointF(m, m), viewSize);
    // Example for side 1: a 300 by 400 view, point (500, 24), distance 5 and arrow height 16 give
    // a window at (350, 29) of 300 by 416. The arrow's tip is at (150, 0) inside it, which is
    // (500, 29) on the screen, 5 below the point.
    switch (m_side) {
    case 0:
        frame = QRectF(p.x() - (w + a) - d, p.y() - halfH, w + a, h);
        break;
    case 1:
        frame = QRectF(p.x() - halfW, p.y() + d, w, h + a);
        // Only side 1 has the arrow's room before the content; on sides 0 and 3 it follows at the
        // right or bottom, and the view stays at the margin.
        m_viewFrame.moveTop(a + m);
        break;
    default: // 3
        frame = QRectF(p.x() - halfW, p.y() - d - (h + a), w, h + a);
        break;
    }
    setGeometry(QRect(QPoint(qRound(frame.x()), qRound(frame.y())),
                      QSize(int(std::ceil(frame.width())), int(std::ceil(frame.height())))));
    // An owner may have taken its view back out of the window.
    if (m_view && m_view->parentWidget() == this)
        m_view->setGeometry(m_viewFrame.toRect());
}

void AttachedWindow::redisplay()
{
    // The geometry update below can resize the window and so re-enter through resizeEvent(). The
    // nested call may be dropped because the outer one renders afterwards anyway.
    if (m_resizing)
        return;
    m_resizing = true;
    setUpdatesEnabled(false);
    updateGeometryForPoint();
    updateBackground();
    setUpdatesEnabled(true);
    m_resizing = false;
}

void AttachedWindow::updateBackground()
{
    const qreal dpr = devicePixelRatioF();
    // The image is sized in device pixels but drawn in window coordinates: 300 by 416 at ratio 2
    // makes 600 by 832 pixels.
    QImage image(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);

    const QPainterPath outline = backgroundPath(0);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keeps the bands and the outer half of the border stroke from spilling beyond the rounded
    // outline.
    painter.setClipPath(outline);
    painter.fillPath(outline, m_backgroundColor);
    if (m_drawHeaderFooter) {
        const QColor band = colorWithRGBA(0, 0, 0, 0.15);
        painter.fillPath(backgroundPath(1), band);
        painter.fillPath(backgroundPath(2), band);
    }
    if (m_borderWidth > 0) {
        // Twice the width, clipped to the outline: the inner half shows.
        QPen pen(m_borderColor, 2 * m_borderWidth);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.strokePath(outline, pen);
    }
    painter.end();

    m_image = image;
    ++m_renderCount;
    // The mask also limits mouse input, so clicks beside the arrow or outside the corners do not
    // reach the bubble.
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
    update();
}

QPainterPath AttachedWindow::backgroundPath(int region) const
{
    const double m = m_viewMargin;
    const QRectF content = m_viewFrame.adjusted(-m, -m, m, m);
    const double left = content.left();
    const double right = content.right();
    const double midX = content.center().x();
    const double midY = content.center().y();
    const double b = m_arrowBaseWidth;
    double top = content.top();
    double bottom = content.bottom();
    // The footer starts from the window's height, arrow room included. With side 3, a height of
    // 416 and an arrow of 16, it runs from 377 to 400, 23 pixels of content; with side 1 it runs
    // to 416, the full 39.
    if (region == 1)
        bottom = top + kHeaderBandHeight;
    else if (region == 2)
        top = height() - kFooterBandTop;

    const double r = m_cornerRadius > 0 ? m_cornerRadius : 0;
    const double rightR = m_skipRoundingOnRightSide ? 0 : r;
    const double topLeft = region == 2 ? 0 : r;
    const double topRight = region == 2 ? 0 : rightR;
    const double bottomRight = region == 1 ? 0 : rightR;
    const double bottomLeft = region == 1 ? 0 : r;

    // The outline is traced clockwise from the top left; the arrow offsets and arc angles below
    // depend on that direction.
    QPainterPath path;
    path.moveTo(left + topLeft, top);
    // The arrow sits only on an edge that is the content's own edge: the top edge outside
    // the footer, the bottom edge outside the header, the right edge of the whole bubble.
    if (m_side == 1 && region != 2) {
        path.lineTo(midX - b / 2, top);
        appendArrow(path);
    }
    path.lineTo(right - topRight, top);
    // Qt counts angles anticlockwise from three o'clock, so this arc goes from 90 (top) to 0
    // (right). Each line before an arc ends where the arc begins.
    if (topRight > 0)
        path.arcTo(QRectF(right - 2 * topRight, top, 2 * topRight, 2 * topRight), 90, -90);
    if (m_side == 0 && region == 0) {
        path.lineTo(right, midY - b / 2);
        appendArrow(path);
    }
    path.lineTo(right, bottom - bottomRight);
    if (bottomRight > 0)
        path.arcTo(QRectF(right - 2 * bottomRight, bottom - 2 * bottomRight, 2 * bottomRight, 2 * bottomRight), 0, -90);
    if (m_side == 3 && region != 1) {
        // The bottom edge runs right to left, so the arrow begins at its right base corner: with
        // base 20 it goes from midX + 10 through the tip at midX to midX - 10.
        path.lineTo(midX + b / 2, bottom);
        appendArrow(path);
    }
    path.lineTo(left + bottomLeft, bottom);
    if (bottomLeft > 0)
        path.arcTo(QRectF(left, bottom - 2 * bottomLeft, 2 * bottomLeft, 2 * bottomLeft), 270, -90);
    path.lineTo(left, top + topLeft);
    if (topLeft > 0)
        path.arcTo(QRectF(left, top, 2 * topLeft, 2 * topLeft), 180, -90);
    path.closeSubpath();
    return path;
}

void AttachedWindow::appendArrow(QPainterPath& path) const
{
    // Adding nothing leaves the edge straight, as the caller's next line continues from the same
    // position.
    if (!m_hasArrow)
        return;
    const QPointF start = path.currentPosition();
    const double a = m_arrowHeight;
    const double b = m_arrowBaseWidth;
    switch (m_side) {
    case 0: // right edge, going down
        path.lineTo(start.x() + a, start.y() + b / 2);
        path.lineTo(start.x(), start.y() + b);
        break;
    case 1: // top edge, going right
        path.lineTo(start.x() + b / 2, start.y() - a);
        path.lineTo(start.x() + b, start.y());
        break;
    default: // 3: bottom edge, going left
        path.lineTo(start.x() - b / 2, start.y() + a);
        path.lineTo(start.x() - b, start.y());
        break;
    }
}

void AttachedWindow::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.drawImage(0, 0, m_image);
}

void AttachedWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The product must be formed as in updateBackground() so that both round alike; otherwise a
    // fractional ratio could make a fitting image look stale.
    if (event->size() * devicePixelRatioF() != m_image.size())
        redisplay();
}

// ---- NoteWindow ---------------------------------------------------------------------------

NoteWindow* NoteWindow::create(QWidget* view, const QPointF& point, QWidget* parentWindow, int side, float distance)
{
    if (!view || !isKnownSide(side))
        return nullptr;
    return new NoteWindow(view, point, parentWindow, side, distance);
}

// Shape and flag go through the base constructor because it already computes the geometry from the
// arrow height, and changing window flags later would hide a visible window.
NoteWindow::NoteWindow(QWidget* view, const QPointF& point, QWidget* parentWindow, int side, float distance)
    : AttachedWindow(view, point, parentWindow, side, distance,
                     Shape{QColor::fromRgbF(0.97f, 0.97f, 0.77f, 0.95f), 10, 8, 8}, Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("noteWindow"));
}
