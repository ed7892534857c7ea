#pragma once
// The application: it owns the recorder screen and what shows it, hears what the screen does,
// and runs the quit sequence (from the Quit button, the window's close button, SIGTERM,
// SIGINT, SIGHUP and the end of the session).
//
// With a tray host the application lives in the tray: the icon (StatusItemView) toggles the
// popover, a frameless bubble holding the recorder screen or the preferences, which hides
// when the application loses the focus. The icon is made only once a host exists; a start
// waits a few seconds for one. Without a host the recorder screen is shown in an ordinary
// window ("window mode", minimised after a start at login); closing that window quits, since
// nothing else would be left to reach the application by. A host that appears later gets the
// icon, and the recorder screen moves into the popover.

#include "AttachedWindow.h"
#include "CommentsViewController.h"
#include "PopoverBackView.h"
#include "RecorderViewController.h"
#include "StatusItemView.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class TrayHostWatcher;
class UnixSignals;

// The window of the window mode: it carries the recorder screen and asks to quit when closed.
class RecorderWindow : public QWidget {
    Q_OBJECT
public:
    explicit RecorderWindow(QWidget* parent = nullptr);

signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
};

class AppDelegate : public QObject,
                    public RecorderViewControllerDelegate,
                    public StatusItemViewDelegate,
                    public CommentsViewControllerDelegate {
    Q_OBJECT
public:
    struct Options {
        // How long a start waits for a tray host before it opens the window mode; a host
        // that appears later still gets the icon.
        int trayWaitMs = 4000;
        // A start at login: the popover stays closed, the window of the window mode minimised.
        bool startedAtLogin = false;
        // Whether a synchronisation pass runs (default: the Dropbox service's).
        std::function<bool()> isSyncing;
        // The pointer buttons held anywhere on the desktop, and the pointer's place.
        std::function<Qt::MouseButtons()> pointerButtons;
        std::function<QPoint()> pointerPos;
    };

    // The popover's place for an icon at `icon` (screen coordinates; an empty rectangle at
    // the pointer where the host gives no place): below the icon when it is in the upper
    // half of its screen (side 1), above it otherwise (side 3), `distance` away; the frame
    // (of `frameSize`, arrow room included) moved inside `available`. The arrow is drawn
    // only when the frame was not moved sideways, so it always points at the icon.
    struct Placement {
        int side = 1;
        QPointF point;
        QRect frame;
        bool arrow = true;
    };
    static Placement placePopover(const QRectF& icon, const QSize& frameSize, const QRect& available,
                                  double distance);

    static constexpr int kSyncStatusMs = 500;
    static constexpr int kHideTickMs = 100;
    static constexpr int kShowAfterStartMs = 500;
    static constexpr double kPopoverDistance = 5.0;
    // The arrow's strip of the popover: a release there does not keep the popover open.
    static constexpr int kArrowStrip = 16;

    AppDelegate(const RecorderViewController::Collaborators& collaborators, Options options,
                QObject* parent = nullptr);
    explicit AppDelegate(const RecorderViewController::Collaborators& collaborators, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Builds the recorder screen, routes signals and the session's end to quit(), starts the
    // sync-icon timer and waits for a tray host (or opens the window mode).
    void start();
    // Runs the quit sequence once, then ends the event loop.
    void quit();
    bool isQuitting() const { return m_quitting; }

    RecorderViewController* recorderViewController() const { return m_recorderViewController; }
    // The window of the window mode; null in the tray.
    RecorderWindow* window() const { return m_window; }
    bool isWindowMode() const { return m_window != nullptr; }

    // ---- The tray and the popover ------------------------------------------------------
    // Leaves the window mode (if any) for the tray: the status item (with a tray icon when
    // `withTrayIcon`; tests drive it without) and the popover's content. Called when a host
    // has been seen.
    void enterTrayMode(bool withTrayIcon = true);
    // Null while there is no status item.
    StatusItemView* statusView() const { return m_statusView; }
    // Null until the popover is first opened.
    AttachedWindow* attachedWindow() const { return m_attachedWindow; }
    bool isPopoverVisible() const;
    PopoverBackView* backView();
    // The one path that brings the application to the front (the start, an import, a second
    // launch): opens the popover (made when missing) in the tray, raises the window otherwise.
    void showWindow();

    // StatusItemViewDelegate
    void toggleAttachedWindowAtPoint(const QPointF& point) override;

    // ---- Screens -------------------------------------------------------------------------
    QWidget* currentViewController() const { return m_currentViewController; }
    // Pushes `controller` in: the preferences from the right without the bands, the recorder
    // screen from the left with them.
    void switchTo(QWidget* controller);
    void setCurrentViewController(QWidget* controller);
    // The preferences page (made on first use).
    QWidget* prefsViewController();
    void showPrefs();
    void closePrefs();

    // ---- Focus loss and the sync icon -------------------------------------------------------
    // The application lost the focus: the popover hides once no button is held, unless the
    // pointer was released over it (below its arrow strip), or one of our dialogs is open.
    void windowResignKey();
    void hideTimerFire();
    bool isHideTimerActive() const { return m_hideTimer.isActive(); }
    void syncStatusTimerFire();

    // ---- The comments panel ----------------------------------------------------------------
    // The comments and photos panel hanging on the popover's left edge; made on first use,
    // and never while there is no popover (null then).
    CommentsViewController* commentsController();
    // The comments button: shows or hides the comments panel and stores the choice
    // ("HideDescrWnd").
    void showComments();
    // The comments button's image ("show_notes"/"hide_notes" in its "image" property) and
    // tool tip from "HideDescrWnd" (absent counts as hidden).
    void updateShowHideNotesButtonIcon();
    bool isCommentsPanelVisible() const;

    // RecorderViewControllerDelegate
    // The comments panel shows the recorder screen's current item.
    void documentChanged() override;
    // The photo strip follows the slider while the panel is shown and nothing records.
    void sliderValueChanged() override;
    void recordingStarted() override;
    void recordingStopped() override;

    // CommentsViewControllerDelegate (the photo strip): jumps are refused while recording.
    void jumpToTime(double seconds) override;
    double currentOffset() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The quit sequence has run (the event loop ends next).
    void quitFinished();

private:
    void enterWindowMode();
    void placePopoverAt(const QPointF& point);
    void setCommentsPanelVisible(bool visible);
    bool anyDialogOpen() const;

    RecorderViewController::Collaborators m_collaborators;
    Options m_options;
    QPointer<RecorderWindow> m_window;
    QPointer<RecorderViewController> m_recorderViewController;
    std::unique_ptr<UnixSignals> m_signals;
    TrayHostWatcher* m_trayHostWatcher = nullptr;
    QPointer<StatusItemView> m_statusView;
    QPointer<PopoverBackView> m_backView;
    QPointer<AttachedWindow> m_attachedWindow;
    QPointer<QWidget> m_currentViewController;
    QPointer<PrefsPlaceholderView> m_prefsViewController;
    QPointer<CommentsViewController> m_commentsController;
    QTimer m_syncStatusTimer;
    QTimer m_hideTimer;
    bool m_quitting = false;
};
