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
//
// It also carries the application's own duties: the start-up sequence (the recorder gets the
// stored settings before the global hot keys are registered, then the stored library folder
// is handed to the library manager or, when it cannot be read and written, the user is asked
// to select it again), the change of library folder with the offer to copy the old library
// into the new one, the global hot keys, files given to the application, and the
// notification callbacks.

#include "AttachedWindow.h"
#include "CommentsViewController.h"
#include "HotKeyService.h"
#include "PopoverBackView.h"
#include "PrefsViewController.h"
#include "RecorderViewController.h"
#include "StatusItemView.h"
#include "TKSyncManager.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <memory>

class FileChoosers;
class ProgressWindowController;
class PushClient;
class TKSyncManager;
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
                    public CommentsViewControllerDelegate,
                    public PrefsControllerDelegate,
                    public TKSyncManagerDelegate {
    Q_OBJECT
public:
    struct Options {
        // How long a start waits for a tray host before it opens the window mode; a host
        // that appears later still gets the icon.
        int trayWaitMs = 4000;
        // Asked once at start: ends the login helper when it runs, and answers whether it
        // did. Such a start is a start at login: the popover stays closed, the window of the
        // window mode minimised. By default no helper runs.
        std::function<bool()> terminateHelperApp;
        // The global hot-key service (not owned); null: none are registered.
        HotKeyService* hotKeys = nullptr;
        // The preferences' folder chooser (not owned); null: the process-wide choosers.
        FileChoosers* choosers = nullptr;
        // The synchronisation the preferences link to Dropbox (not owned); null: none.
        TKSyncManager* syncManager = nullptr;
        // The push-notification client (not owned); null: one that does nothing.
        PushClient* pushClient = nullptr;
        // The library folder a start hands to the library manager (by default the
        // preferences' folder).
        std::function<QString()> libraryFolder;
        // Sets up the rate prompt, late in the start (by default nothing).
        std::function<void()> setupRateUs;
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

    // The start-up sequence: builds the recorder screen, routes signals and the session's end
    // to quit(), gives the recorder the stored settings, registers the hot keys, waits for a
    // tray host (or opens the window mode), hands the library folder to the library manager,
    // starts the sync-icon timer and imports the files that came before.
    void start();
    // Runs the quit sequence once, then ends the event loop.
    void quit();
    bool isQuitting() const { return m_quitting; }
    // This start ended the login helper (set by start()).
    bool startedAtLogin() const { return m_startedAtLogin; }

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
    // The preferences screen (made on first use, which is at creation).
    PrefsViewController* prefsViewController();
    void showPrefs();
    void closePrefs() override;

    // ---- The library folder --------------------------------------------------------------
    // PrefsControllerDelegate. The bookmark of a folder outside the container is its path:
    // access to it is logged as started or stopped and needs nothing more.
    void enableAccessToOutputFolder(bool enable) override;
    // The preferences stored another library folder: stops recording and playback, offers to
    // copy the old library into the new folder (not when the folder is the one in use or the
    // one stored before), then switches the library and clears the recorder screen.
    void outputFolderChanged() override;
    // Asks the user to select the library folder again; true when a folder was selected and
    // taken. False without asking for a path that is not an existing folder.
    bool askToReopen(const QString& path);
    bool askToCopyContent();
    // Plans the copy of the library `source` into `destination` here (asking before each
    // recording or XML file it would replace), copies on the file-processing thread under
    // the progress window, then runs `then` here. `then` runs at once when there is nothing
    // to copy.
    void copyContentFrom(const QString& source, const QString& destination, std::function<void()> then = {});
    bool askToReplaceFile(const QString& path);
    // A copy of the library runs.
    bool isCopyingContent() const { return m_copyingContent; }

    // ---- Global hot keys -------------------------------------------------------------------
    // PrefsControllerDelegate. Registers Super+Shift+R (new recording, or stop) and
    // Super+Shift+C (continue the selected recording, or stop) when the preferences want
    // global hot keys, otherwise removes them. While they are registered the recorder
    // screen's own shortcuts for the same keys are off, so one press acts once.
    void useHotKeysChanged() override;
    bool hasGlobalHotKeys() const { return m_newRecStopShortcutMonitor || m_continueRecStopShortcutMonitor; }

    // ---- Files given to the application -----------------------------------------------------
    // An existing path: imported at the top of the library; false otherwise.
    bool openFile(const QString& path);
    // Imports the paths at the top of the library (no test of existence here); whether the
    // import was started. Paths given before the recorder screen exists wait for it (true).
    bool openFiles(const QStringList& paths);

    // ---- Notification callbacks ---------------------------------------------------------------
    // What the push-notification client would deliver (nothing does on Linux): the device
    // token ("deviceToken") and the installation's channels, the address a notification
    // carries, opened when the user activates it, and the marks "Delivered" and "didActive".
    void didRegisterForRemoteNotificationsWithDeviceToken(const QByteArray& token);
    void updateRegisterRemoteNotificationWithToken(const QByteArray& token, bool pushEnabled);
    void didReceiveRemoteNotification(const QVariantMap& payload);
    void didDeliverNotification();
    void didActivateNotification();
    bool shouldPresentNotification() const { return true; }
    // Opens an http or https address in the browser; anything else is refused (false).
    bool openAppWithUrl(const QString& url);
    QString remoteURL() const { return m_remoteURL; }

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

    // TKSyncManagerDelegate: what synchronisation has to tell the user (deletions held back)
    // is shown as the tray icon's message, or as an alert in the window mode.
    void syncNotice(const QString& serviceID, const QString& text) override;

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // The quit sequence begins (nothing new is to be taken from now on).
    void quitStarted();
    // The quit sequence has run (the event loop ends next).
    void quitFinished();
    // A copy of the library has ended (before its `then` runs).
    void contentCopied(int failures);

private:
    void enterWindowMode();
    void placePopoverAt(const QPointF& point);
    void setCommentsPanelVisible(bool visible);
    bool anyDialogOpen() const;
    void openLibraryFolder();
    void switchLibraryFolder(const QString& folder);
    // A global hot key: the recorder screen comes to the front of the popover first (the
    // preferences stop metering the input, which would refuse the recording).
    void hotKeyPressed(void (RecorderViewController::*action)());
    void updateWindowShortcuts();
    ProgressWindowController* copyProgress();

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
    QPointer<PrefsViewController> m_prefsViewController;
    QPointer<CommentsViewController> m_commentsController;
    QTimer m_syncStatusTimer;
    QTimer m_hideTimer;
    bool m_quitting = false;
    bool m_startedAtLogin = false;
    // The hot-key registrations (0: none).
    HotKeyService::Handle m_newRecStopShortcutMonitor = 0;
    HotKeyService::Handle m_continueRecStopShortcutMonitor = 0;
    std::unique_ptr<PushClient> m_noPushClient;
    // The library folder stored before the last change (the copy is not offered for it).
    QString m_storedOutputFolder;
    bool m_copyingContent = false;
    QPointer<ProgressWindowController> m_copyProgress;
    // Files given before the recorder screen existed.
    QStringList m_pendingFiles;
    QString m_remoteURL;
};
