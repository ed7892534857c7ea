#pragma once
// The tray icon: the microphone in its recording, dark-panel and synchronising variants,
// highlighted while the popover is open, and the click that toggles the popover.
//
// The highlight (`clicked`) is set by the application from the popover's visibility, so it
// can never disagree with what is on screen, whatever opened or closed the popover. The
// picture is one composed pixmap per state, handed to the QSystemTrayIcon when there is one
// (tests run without it). A double click counts as one click.

#include <QObject>
#include <QPixmap>
#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>

#include <functional>

class StatusItemViewDelegate {
public:
    virtual ~StatusItemViewDelegate() = default;
    // A screen point (Qt coordinates): the bottom centre of the icon.
    virtual void toggleAttachedWindowAtPoint(const QPointF& point) = 0;
};

class StatusItemView : public QObject {
    Q_OBJECT
public:
    static constexpr int kIconSide = 22;

    explicit StatusItemView(QObject* parent = nullptr);
    ~StatusItemView() override;

    // Creates and shows the tray icon that shows this view; its clicks call mouseDown.
    void attachTrayIcon();
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }

    // ---- State -----------------------------------------------------------------------------
    bool clicked() const { return m_clicked; }
    // The popover is open: the icon is highlighted. Redraws when it changes.
    void setClicked(bool clicked);
    bool isRecording() const { return m_isRecording; }
    void setIsRecording(bool isRecording);
    bool syncing() const { return m_syncing; }
    void setSyncing(bool syncing);
    StatusItemViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(StatusItemViewDelegate* delegate) { m_delegate = delegate; }

    void recordingStarted() { setIsRecording(true); }
    void recordingStopped() { setIsRecording(false); }

    // ---- Sources (defaults: the panel's look, the tray icon's place, the pointer) ----------
    void setDarkSource(std::function<bool()> isDark) { m_isDark = std::move(isDark); }
    // The icon's place on the screen; an empty rectangle where the tray host gives none.
    void setGeometrySource(std::function<QRect()> geometry) { m_geometry = std::move(geometry); }
    void setPointerSource(std::function<QPoint()> pointer) { m_pointer = std::move(pointer); }

    // ---- Drawing -----------------------------------------------------------------------------
    // "microphone", then "_red" while recording, "_dark" on a dark panel, "_sync" while syncing.
    QString iconName() const;
    // The icon of the current state at kIconSide pixels, the highlight fill behind it.
    QPixmap pixmap() const;
    // How often the icon was handed to the tray (for tests).
    int drawCount() const { return m_drawCount; }

    // ---- Clicks --------------------------------------------------------------------------------
    // The icon's place on the screen; where the host gives none, an empty rectangle at the
    // pointer.
    QRectF iconPlace() const;
    // The bottom centre of the icon's place.
    QPointF anchorPoint() const;
    // A click: the delegate toggles the popover at the anchor.
    void mouseDown();
    // Act as a click only when the popover is closed, or only when it is open.
    void showWindow();
    void hideWindow();

private:
    void redraw();

    bool m_clicked = false;
    bool m_isRecording = false;
    bool m_syncing = false;
    StatusItemViewDelegate* m_delegate = nullptr;
    QPointer<QSystemTrayIcon> m_trayIcon;
    std::function<bool()> m_isDark;
    std::function<QRect()> m_geometry;
    std::function<QPoint()> m_pointer;
    int m_drawCount = 0;
};
