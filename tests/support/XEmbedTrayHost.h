#pragma once
// A small XEmbed system tray of our own for tests under the private X server: a panel window
// at a chosen screen edge that owns the tray selection (_NET_SYSTEM_TRAY_S<screen>), tells
// the clients (the MANAGER message) and docks the icons that ask, 22 pixels each, side by
// side from the panel's left end. So a tray icon gets a real place on the screen.
//
// It also puts a "desk" window on the far side of the screen that takes the input focus when
// clicked, as another application's window does under a window manager: a click there makes
// the application under test lose the focus.
//
// It runs on a thread of its own with its own X connection (DISPLAY unless given), from
// construction until destruction; closing the connection gives the docked icons back to the
// root window.

#include <QByteArray>
#include <QList>
#include <QRect>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class XEmbedTrayHost {
public:
    enum class Edge { TopRight, BottomLeft };
    static constexpr int kIconSide = 22;
    static constexpr int kPanelWidth = 200;
    static constexpr int kPanelHeight = 26;

    explicit XEmbedTrayHost(Edge edge, const QByteArray& display = {});
    ~XEmbedTrayHost();
    XEmbedTrayHost(const XEmbedTrayHost&) = delete;
    XEmbedTrayHost& operator=(const XEmbedTrayHost&) = delete;

    // Whether it owns the tray selection (false when the X server could not be reached or
    // another tray holds it).
    bool isRunning() const { return m_running; }
    QRect panelRect() const { return m_panel; }
    QRect deskRect() const { return m_desk; }
    QRect screenRect() const { return m_screen; }
    // The places of the docked icons, in screen coordinates, in docking order.
    QList<QRect> iconRects() const;

private:
    void run(QByteArray display);
    void setReady();

    Edge m_edge;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    // Set (under m_readyMutex) when the host thread owns the tray or gave up.
    bool m_ready = false;
    std::mutex m_readyMutex;
    std::condition_variable m_readyChanged;
    QRect m_panel;
    QRect m_desk;
    QRect m_screen;
    mutable std::mutex m_mutex;
    QList<QRect> m_icons;
};
