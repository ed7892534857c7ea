/*
 * Shows an image as a selectable tile and reports clicks, double clicks and delete requests to a
 * delegate. It does not act on them itself: a press does not select the tile, and deleteItem does
 * not remove it. Selection comes in through setSelected, which shows the delete button and
 * switches painting from a plain border to a band with the time and a thicker frame.
 */
#include "TKGalleryItem.h"

#include "TKHelpers.h"

#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

namespace {

constexpr QSize kDelButtonSize(25, 23);
constexpr int kDelButtonInset = 2;
constexpr int kBandHeight = 26;

} // namespace

TKGalleryItem::TKGalleryItem(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("galleryItem"));
    m_delButton = new QToolButton(this);
    m_delButton->setObjectName(QStringLiteral("delButton"));
    m_delButton->setIcon(QIcon(QStringLiteral(":/icons/trash_photo")));
    m_delButton->setIconSize(kDelButtonSize);
    m_delButton->setAutoRaise(true);
    m_delButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    m_delButton->resize(kDelButtonSize);
    m_delButton->hide();
    connect(m_delButton, &QToolButton::clicked, this, &TKGalleryItem::deleteItem);
}

TKGalleryItem* TKGalleryItem::itemWithImage(const QImage& image, QWidget* parent)
{
    // The parent owns the tile; with a null parent the caller does.
    auto* item = new TKGalleryItem(parent);
    item->setImage(image);
    return item;
}

void TKGalleryItem::setImage(const QImage& image)
{
    m_image = image;
    update();
}

void TKGalleryItem::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    placeDelButton();
    m_delButton->setVisible(m_selected);
    update();
}

QColor TKGalleryItem::borederColor()
{
    // The default is filled in on first use, so setting an invalid colour brings the grey back.
    if (!m_borederColor.isValid())
        m_borederColor = colorWithRGBA(182, 182, 182, 1.0);
    return m_borederColor;
}

void TKGalleryItem::setBorederColor(const QColor& color)
{
    m_borederColor = color;
    update();
}

void TKGalleryItem::deleteItem()
{
    if (m_delegate)
        m_delegate->deleteItem(this);
}

void TKGalleryItem::placeDelButton()
{
    // Keeps the button at the top right: in a tile 160 wide its x is 160 - 25 - 2 = 133.
    m_delButton->move(width() - kDelButtonSize.width() - kDelButtonInset, kDelButtonInset);
}

void TKGalleryItem::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeDelButton();
}

void TKGalleryItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_image.isNull()) {
        // Scaled down to fit, never up, centred (thumbnails already have the tile's size).
        QSize size = m_image.size();
        // A 400 by 200 image in a 160 by 120 tile becomes 160 by 80 at (0, 20); one of 100 by 50
        // keeps its size at (30, 35).
        if (size.width() > width() || size.height() > height())
            size.scale(this->size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.drawImage(target, m_image);
    }
    if (!m_selected) {
        painter.setPen(QPen(borederColor(), 1));
        // The half-pixel inset puts a 1-pixel line fully inside the edge; the 2-pixel frame below
        // needs a whole pixel for the same reason.
        painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
        return;
    }
    painter.fillRect(QRect(0, 0, width(), kBandHeight), colorWithRGBA(50, 50, 50, 0.7));
    painter.setPen(QPen(QColor(255, 128, 0), 2));
    painter.drawRect(QRectF(1, 1, width() - 2, height() - 2));

    QFont font(QStringLiteral("Helvetica Neue"));
    font.setWeight(QFont::Light);
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(colorWithRGBA(226, 226, 226, 1.0));
    const QString time = formatDuration(QStringLiteral(":::"), m_offset);
    const QFontMetrics metrics(font);
    // Text is placed by its baseline, so adding the ascent leaves the top of the font 2 pixels
    // below the edge.
    painter.drawText(QPoint(10, 2 + metrics.ascent()), time);
}

void TKGalleryItem::mousePressEvent(QMouseEvent* event)
{
    // Accepted so that the press does not pass on to the parent and the matching release comes to
    // this tile.
    event->accept();
    m_doubleClickPending = false;
    if (event->button() == Qt::LeftButton && m_delegate)
        m_delegate->galleryItemClicked(this);
}

void TKGalleryItem::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Not the base handler: it would report the second press as another click.
    event->accept();
    // A double click arrives as press, release, double click, release. The first press reports the
    // click, this only sets the flag, and the last release reports the double click. Another
    // button clears the flag.
    m_doubleClickPending = event->button() == Qt::LeftButton;
}

void TKGalleryItem::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || !m_doubleClickPending)
        return;
    // Cleared before the delegate is told, so one double click is reported once.
    m_doubleClickPending = false;
    if (m_delegate)
        m_delegate->galleryItemDoubleClicked(this);
}
