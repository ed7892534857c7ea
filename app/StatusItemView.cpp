/*
 * Turns three state flags into one painted tray picture and passes clicks on to a delegate. Each
 * setter stores its flag and calls redraw when the value differs; redraw paints a new pixmap for
 * the tray icon, or does nothing until attachTrayIcon has made one. A click runs the other way:
 * mouseDown works out a screen point and gives it to the delegate. It leaves m_clicked alone, so
 * the highlight follows only when setClicked is called.
 */
#include "StatusItemView.h"

#include "DarkPanelProbe.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QSystemTrayIcon>

namespace {
const QColor kLightPanelInk(40, 40, 40);
const QColor kDarkPanelInk(236, 236, 236);
const QColor kRecordingInk(222, 38, 38);
const QColor kSyncBadge(40, 130, 220);

// The microphone (capsule, holder arc, stem and foot) on a 22-pixel square.
void drawMicrophone(QPainter& p, const QColor& ink)
{
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawRoundedRect(QRectF(7.5, 1.5, 7, 11), 3.5, 3.5);
    QPen pen(ink, 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Arc angles are in sixteenths of a degree: a half turn from the left through the bottom to
    // the right. The arc is lowest at 4.5 + 11 = 15.5, where the stem begins.
    p.drawArc(QRectF(4.5, 4.5, 13, 11), 180 * 16, 180 * 16);
    p.drawLine(QPointF(11, 15.5), QPointF(11, 19));
    p.drawLine(QPointF(7.5, 19.5), QPointF(14.5, 19.5));
}

// Two arrows chasing each other on a disc in the bottom right corner.
void drawSyncBadge(QPainter& p)
{
    const QRectF disc(13, 13, 9, 9);
    p.setPen(Qt::NoPen);
    p.setBrush(kSyncBadge);
    p.drawEllipse(disc);
    QPen pen(Qt::white, 1.2);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF ring = disc.adjusted(2.2, 2.2, -2.2, -2.2);
    p.drawArc(ring, 30 * 16, 150 * 16);
    p.drawArc(ring, 210 * 16, 150 * 16);
}
} // namespace

StatusItemView::StatusItemView(QObject* parent)
    : QObject(parent),
      m_isDark(&DarkPanelProbe::isDark),
      m_pointer([] { return QCursor::pos(); })
{
    // Reads m_trayIcon at each call, so an icon attached later is found; until then the empty
    // rectangle makes iconPlace fall back to the pointer.
    m_geometry = [this] { return m_trayIcon ? m_trayIcon->geometry() : QRect(); };
}

StatusItemView::~StatusItemView()
{
    delete m_trayIcon;
}

void StatusItemView::attachTrayIcon()
{
    if (m_trayIcon)
        return;
    m_trayIcon = new QSystemTrayIcon;
    m_trayIcon->setToolTip(QGuiApplication::applicationDisplayName());
    // The panel turning dark or light redraws the icon in its variant.
    connect(new DarkPanelWatcher(m_trayIcon), &DarkPanelWatcher::changed, this, [this] { redraw(); });
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A double click arrives as a click followed by the double click: the click did it.
        if (reason == QSystemTrayIcon::Trigger)
            mouseDown();
    });
    // Draws the state gathered so far, so that the icon has a picture before it is shown.
    redraw();
    m_trayIcon->show();
}

void StatusItemView::setClicked(bool clicked)
{
    if (clicked == m_clicked)
        return;
    m_clicked = clicked;
    redraw();
}

void StatusItemView::setIsRecording(bool isRecording)
{
    if (isRecording == m_isRecording)
        return;
    m_isRecording = isRecording;
    redraw();
}

void StatusItemView::setSyncing(bool syncing)
{
    if (syncing == m_syncing)
        return;
    m_syncing = syncing;
    redraw();
}

QString StatusItemView::iconName() const
{
    QString name = QStringLiteral("microphone");
    if (m_isRecording)
        name += QStringLiteral("_red");
    if (m_isDark && m_isDark())
        name += QStringLiteral("_dark");
    if (m_syncing)
        name += QStringLiteral("_sync");
    return name;
}

QPixmap StatusItemView::pixmap() const
{
    const QString name = iconName();
    QPixmap out(kIconSide, kIconSide);
    out.fill(m_clicked ? QGuiApplication::palette().color(QPalette::Highlight) : QColor(Qt::transparent));
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    // Read from the name, so the dark source is asked once per picture. Recording overrides it:
    // the ink is red on either panel.
    const bool dark = name.contains(QLatin1String("_dark"));
    drawMicrophone(painter, m_isRecording ? kRecordingInk : dark ? kDarkPanelInk : kLightPanelInk);
    if (m_syncing)
        drawSyncBadge(painter);
    painter.end();
    return out;
}

void StatusItemView::redraw()
{
    if (!m_trayIcon)
        return;
    m_trayIcon->setIcon(QIcon(pixmap()));
    ++m_drawCount;
}

QRectF StatusItemView::iconPlace() const
{
    const QRect place = m_geometry ? m_geometry() : QRect();
    if (place.isEmpty())
        return QRectF(m_pointer ? QPointF(m_pointer()) : QPointF(), QSizeF(0, 0));
    return QRectF(place);
}

QPointF StatusItemView::anchorPoint() const
{
    const QRectF place = iconPlace();
    // An icon at (100, 0) of 22 by 22 gives (111, 22). The pointer fallback has no size, so the
    // anchor is then the pointer itself.
    return QPointF(place.x() + place.width() * 0.5, place.y() + place.height());
}

void StatusItemView::mouseDown()
{
    if (m_delegate)
        m_delegate->toggleAttachedWindowAtPoint(anchorPoint());
}

void StatusItemView::showWindow()
{
    // mouseDown toggles, so this guard works only while m_clicked matches the popover; a second
    // call before setClicked would toggle again.
    if (!m_clicked)
        mouseDown();
}

void StatusItemView::hideWindow()
{
    if (m_clicked)
        mouseDown();
}
