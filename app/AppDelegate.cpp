/*
 * Runs the application around one recorder screen, shown in a tray popover or, when no tray host
 * turns up in time, in a plain window. The constructor fills in missing options and makes the
 * preferences screen; start() must follow, since it makes the recorder screen that much of the
 * rest tests for. Screens change through switchTo, which keeps m_currentViewController in step. A
 * new library folder may first be filled by a copy on the file thread. m_quitting and
 * m_copyingContent hold back events that arrive during a quit or such a copy.
 */
#include "AppDelegate.h"

#include "Alerts.h"
#include "AttachedWindow.h"
#include "DocManagerViewController.h"
#include "FileChoosers.h"
#include "LibraryCopy.h"
#include "NSObjectPlus.h"
#include "PointerButtons.h"
#include "ProgressWindowController.h"
#include "PushClient.h"
#include "QuitSequence.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKRate.h"
#include "TKRecorder.h"
#include "TKSlider.h"
#include "TKSubscription.h"
#include "TKSyncManager.h"
#include "TKSyncThread.h"
#include "TrayHostWatcher.h"
#include "UnixSignals.h"
#include "UrlOpener.h"
#include "WindowSpaces.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSessionManager>
#include <QSettings>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// True or missing means the comments panel is hidden; only a stored false opens it together with
// the popover.
const QString kHideDescrWnd = QStringLiteral("HideDescrWnd");
const QString kOutputLibFolder = QStringLiteral("OutputLibFolder");
// The global hot keys (Super is the Meta modifier).
const QKeyCombination kNewRecordingKey(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_R);
const QKeyCombination kContinueRecordingKey(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_C);
// The popover's content size (the recorder screen's size in the popover).
constexpr QSize kBackViewSize(300, 440);
} // namespace

RecorderWindow::RecorderWindow(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("recorderWindow"));
    setWindowTitle(QApplication::applicationDisplayName());
    setWindowIcon(QIcon(QStringLiteral(":/icons/murmelo")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(340, 520);
    setMinimumSize(300, 420);
}

void RecorderWindow::closeEvent(QCloseEvent* event)
{
    // The application decides: it runs the quit sequence, which closes the window.
    event->ignore();
    emit closeRequested();
}

// Fills in the callbacks that later code calls untested. libraryFolder, setupRateUs and hotKeys
// may stay unset and are tested where they are used.
AppDelegate::AppDelegate(const RecorderViewController::Collaborators& collaborators, Options options,
                         QObject* parent)
    : QObject(parent),
      m_collaborators(collaborators),
      m_options(std::move(options))
{
    if (!m_options.isSyncing)
        m_options.isSyncing = [] {
            const TKSyncService* dropbox = TKSyncManager::instance().serviceByID(QStringLiteral("Dropbox"));
            return dropbox && dropbox->isSyncing();
        };
    if (!m_options.pointerButtons)
        m_options.pointerButtons = &PointerButtons::pressed;
    if (!m_options.pointerPos)
        m_options.pointerPos = [] { return QCursor::pos(); };
    m_syncStatusTimer.setInterval(kSyncStatusMs);
    connect(&m_syncStatusTimer, &QTimer::timeout, this, &AppDelegate::syncStatusTimerFire);
    m_hideTimer.setInterval(kHideTickMs);
    connect(&m_hideTimer, &QTimer::timeout, this, &AppDelegate::hideTimerFire);
    if (!m_options.terminateHelperApp)
        m_options.terminateHelperApp = [] { return false; };
    // updateRegisterRemoteNotificationWithToken dereferences this pointer without a test, so a
    // client owned here is used when none was given.
    if (!m_options.pushClient) {
        m_noPushClient = std::make_unique<PushClient>();
        m_options.pushClient = m_noPushClient.get();
    }
    // Creation: access to the library folder is opened through the stored bookmark, which
    // makes the preferences screen.
    m_storedOutputFolder = PrefsViewController::outputFolder();
    enableAccessToOutputFolder(true);
}

AppDelegate::AppDelegate(const RecorderViewController::Collaborators& collaborators, QObject* parent)
    : AppDelegate(collaborators, Options{}, parent)
{
}

// The comments panel goes first, as it hangs on the popover or the window. In window mode the
// recorder screen is a child of m_window and dies with it, so the later delete of
// m_recorderViewController counts on that pointer reading null by then.
AppDelegate::~AppDelegate()
{
    if (m_options.syncManager)
        m_options.syncManager->removeDelegate(this);
    delete m_commentsController;
    delete m_statusView;
    delete m_attachedWindow;
    delete m_window;
    delete m_backView;
    delete m_recorderViewController;
    delete m_prefsViewController;
    delete m_copyProgress;
}

// The order matters: the recorder screen comes first, because the connections, the hot keys and
// both modes use it, and openFiles takes its existence as the sign to import at once. Files queued
// before that are imported at the end, after the library folder has been dealt with.
void AppDelegate::start()
{
    m_recorderViewController = new RecorderViewController(m_collaborators);
    m_recorderViewController->setDelegate(this);
    m_startedAtLogin = m_options.terminateHelperApp();
    connect(m_recorderViewController, &RecorderViewController::quitRequested, this, &AppDelegate::quit);
    connect(m_recorderViewController, &RecorderViewController::showWindowRequested, this, &AppDelegate::showWindow);
    connect(m_recorderViewController, &RecorderViewController::showPrefsRequested, this, &AppDelegate::showPrefs);
    connect(m_recorderViewController, &RecorderViewController::showCommentsRequested, this,
            &AppDelegate::showComments);

    m_signals = std::make_unique<UnixSignals>();
    connect(m_signals.get(), &UnixSignals::received, this, [this](int number) {
        TKLog::log("VIEW::Signal %d: quitting", number);
        quit();
    });
    // At the end of the session the data is saved and the recording closed before the
    // session manager goes on.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { quit(); },
            Qt::DirectConnection);
    // Inactive means that the whole application lost the focus; moving between its own windows
    // does not come here.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationInactive)
            windowResignKey();
    });
    PrefsViewController::reconcileLaunchAtStartup();
    if (m_options.syncManager)
        m_options.syncManager->addDelegate(this);

    // The recorder holds no settings of its own; they come before the hot keys can start it.
    TKRecorder& recorder = m_collaborators.recorder;
    recorder.setQuality(PrefsViewController::quality());
    recorder.setInputDeviceUID(PrefsViewController::inputDevice());
    recorder.setSkipSilence(PrefsViewController::skipSilence());
    recorder.setThreshold(PrefsViewController::threshold());
    useHotKeysChanged();
    updateShowHideNotesButtonIcon();

    // The tray icon is made once a host exists; until then, and for good when none comes in
    // time, the window mode.
    m_trayHostWatcher = new TrayHostWatcher(this);
    connect(m_trayHostWatcher, &TrayHostWatcher::hostAppeared, this, [this] {
        if (m_quitting || m_statusView)
            return;
        // A host that this platform cannot show icons in (offscreen, some Wayland sessions).
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            TKLog::log("VIEW::Tray host found, but no tray for this platform");
            return;
        }
        TKLog::log("VIEW::Tray host found");
        enterTrayMode(true);
    });
    m_trayHostWatcher->start();
    QTimer::singleShot(m_options.trayWaitMs, this, [this] {
        if (!m_statusView && !m_quitting)
            enterWindowMode();
    });

    // Can stop in a modal question. Its nested event loop still delivers the tray signal and the
    // wait timer set up above, so the application can show itself meanwhile.
    openLibraryFolder();
    // The rate prompt, offered by the recorder screen after a recording or playback stops.
    if (m_options.setupRateUs)
        m_options.setupRateUs();
    else
        TKRate::setupRateUs();
    m_recorderViewController->setRateOffer([](int point) { TKRate::instance().offerToRateAtPoint(quint64(point)); });
    m_syncStatusTimer.start();

    const QStringList pending = std::exchange(m_pendingFiles, {});
    if (!pending.isEmpty())
        openFiles(pending);
}

// Points the document manager at the configured library folder. An empty or missing folder leaves
// the one in use; a usable one is set only if it differs; one without read and write access is
// asked for again.
void AppDelegate::openLibraryFolder()
{
    const QString folder = m_options.libraryFolder ? m_options.libraryFolder() : PrefsViewController::outputFolder();
    if (folder.isEmpty() || !TKFileManager::itemExists(folder))
        return;
    if (TKFileManager::hasRWAccess(folder)) {
        // The folder in use already has its first scan coming.
        if (!LibraryCopy::isSameFolder(folder, m_collaborators.manager.documentsFolder()))
            m_collaborators.manager.setDocumentsFolder(folder);
        return;
    }
    if (askToReopen(folder))
        return;
    // Declined: the folder in use is the one the next start takes.
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    settings.setValue(kOutputLibFolder, m_collaborators.manager.documentsFolder());
    settings.sync();
    m_storedOutputFolder = PrefsViewController::outputFolder();
}

// Makes the plain window and puts the recorder screen directly in it. No m_backView is made on
// this path, and showPrefs takes its absence as the sign that the preferences cannot be shown.
void AppDelegate::enterWindowMode()
{
    TKLog::log("VIEW::No tray host: window mode");
    m_window = new RecorderWindow;
    m_window->layout()->addWidget(m_recorderViewController);
    m_recorderViewController->show();
    m_recorderViewController->setIsCurrent(true);
    m_currentViewController = m_recorderViewController;
    connect(m_window, &RecorderWindow::closeRequested, this, &AppDelegate::quit);
    if (m_startedAtLogin)
        m_window->showMinimized();
    else
        m_window->show();
}

// Makes the status item and moves the recorder screen into the popover's content, whether it was
// in a window or nowhere yet. The popover's bubble itself is made later, by placePopoverAt.
void AppDelegate::enterTrayMode(bool withTrayIcon)
{
    if (m_statusView)
        return;
    // The first place the start shows itself in: the popover opens by itself after a normal
    // start, and stays closed after a start at login.
    if (!m_window && !m_quitting && !m_startedAtLogin)
        QTimer::singleShot(kShowAfterStartMs, this, &AppDelegate::showWindow);
    m_statusView = new StatusItemView(this);
    m_statusView->setDelegate(this);
    m_statusView->setPointerSource(m_options.pointerPos);
    m_statusView->setIsRecording(m_collaborators.recorder.isRecording());
    if (withTrayIcon)
        m_statusView->attachTrayIcon();
    // The recorder screen leaves the window for the popover's content.
    if (m_recorderViewController) {
        m_currentViewController = nullptr;
        backView()->setCurrentView(m_recorderViewController, PopoverBackView::Push::None);
        setCurrentViewController(m_recorderViewController);
    }
    // Comes after the move, because deleting the window also deletes the widgets still in it. The
    // deletion waits for the event loop, while the pointer is cleared at once so that nothing else
    // uses the closing window.
    if (m_window) {
        m_window->hide();
        m_window->deleteLater();
        m_window = nullptr;
    }
}

PopoverBackView* AppDelegate::backView()
{
    if (!m_backView) {
        m_backView = new PopoverBackView;
        m_backView->resize(kBackViewSize);
    }
    return m_backView;
}

bool AppDelegate::isPopoverVisible() const
{
    return m_attachedWindow && m_attachedWindow->isVisible();
}

// Asks the status item in tray mode, otherwise brings up the window. Between start and the choice
// of a mode there is neither, and the call does nothing.
void AppDelegate::showWindow()
{
    if (m_statusView) {
        m_statusView->showWindow();
    } else if (m_window) {
        m_window->showNormal();
        m_window->raise();
        m_window->activateWindow();
    }
}

// Works out side, anchor, frame and arrow from its arguments alone. Take an icon at (1000, 0) of
// 24 x 24, a 300 x 452 bubble, a distance of 4 and an available area at (0, 24) of 1920 x 1056.
// The icon lies in the upper half, so the bubble hangs below it: side 1, anchor (1012, 24), frame
// at (862, 28), arrow shown. With the icon at x 1880 the left edge would be 1742; it is clamped to
// 1620 and the arrow goes.
AppDelegate::Placement AppDelegate::placePopover(const QRectF& icon, const QSize& frameSize, const QRect& available,
                                                 double distance)
{
    Placement out;
    const double centreX = icon.x() + icon.width() * 0.5;
    const bool upperHalf = icon.center().y() < available.center().y() + 0.5 || available.isEmpty();
    out.side = upperHalf ? 1 : 3;
    out.point = QPointF(centreX, upperHalf ? icon.bottom() : icon.top());
    const double w = frameSize.width();
    const double h = frameSize.height();
    const double x = out.point.x() - float(w) / 2.0f;
    const double y = upperHalf ? out.point.y() + distance : out.point.y() - distance - h;
    QRect frame(QPoint(qRound(x), qRound(y)), frameSize);
    if (!available.isEmpty()) {
        const QRect unclamped = frame;
        // QRect::right() is left + width - 1, hence the + 1. The inner std::max covers a frame
        // wider than the screen: std::clamp needs its upper bound not below the lower one, and the
        // frame then starts at the left edge.
        frame.moveLeft(std::clamp(frame.left(), available.left(), std::max(available.left(), available.right() + 1 - frame.width())));
        frame.moveTop(std::clamp(frame.top(), available.top(), std::max(available.top(), available.bottom() + 1 - frame.height())));
        // The frame was centred on the anchor, so a sideways shift takes its middle away from the
        // icon; a shift up or down leaves the arrow on.
        out.arrow = frame.left() == unclamped.left();
    }
    out.frame = frame;
    return out;
}

// Finds the icon and the screen for the point, lets placePopover calculate, then makes the bubble
// or moves the present one. Showing it is left to the caller.
void AppDelegate::placePopoverAt(const QPointF& point)
{
    // The icon's place when the point is its bottom centre; else the point alone (the pointer).
    QRectF icon(point, QSizeF(0, 0));
    if (m_statusView) {
        const QRectF place = m_statusView->iconPlace();
        if (!place.isEmpty() && QPointF(place.x() + place.width() * 0.5, place.bottom()) == point)
            icon = place;
    }
    QScreen* screen = QGuiApplication::screenAt(point.toPoint());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    // Before the first bubble exists its size is foretold: the 300 x 440 content, plus the strip
    // for the arrow in height.
    const QSize frameSize = m_attachedWindow
        ? m_attachedWindow->size()
        : QSize(backView()->width(), backView()->height() + kArrowStrip);
    const Placement place = placePopover(icon, frameSize, available, kPopoverDistance);

    if (m_attachedWindow && m_attachedWindow->side() != place.side) {
        // The side is the bubble's shape: a new bubble takes the content, and a new comments
        // panel hangs on it (typing is written first).
        if (m_commentsController) {
            m_commentsController->commentsTextChanged();
            delete m_commentsController;
        }
        m_attachedWindow->hide();
        // Takes the content out first; as a child of the bubble it would be deleted with it, and
        // the new bubble made below needs it.
        m_backView->setParent(nullptr);
        delete m_attachedWindow;
    }
    if (!m_attachedWindow) {
        m_attachedWindow = AttachedWindow::create(backView(), place.point, nullptr, place.side, kPopoverDistance);
        m_attachedWindow->setObjectName(QStringLiteral("popover"));
        m_attachedWindow->setWindowTitle(QApplication::applicationDisplayName());
        m_attachedWindow->setBackgroundColor(colorWithRGBA(53, 53, 53, 0.97));
        m_attachedWindow->setDrawHeaderFooter(m_currentViewController == m_recorderViewController);
        m_attachedWindow->installEventFilter(this);
        WindowSpaces::showOnAllDesktops(m_attachedWindow);
        // The newsletter offer follows the first popover.
        QTimer::singleShot(TKSubscription::kLaunchMarketingMs, this, &TKSubscription::launchMarketing);
    } else {
        m_attachedWindow->moveToPoint(place.point);
    }
    m_attachedWindow->setHasArrow(place.arrow ? 1 : 0);
    // Last, so that the clamped frame has the final word over the position that the bubble worked
    // out from the point.
    m_attachedWindow->move(place.frame.topLeft());
}

// Opens or closes the popover. Closing also goes back to the recorder screen; with the popover
// already hidden, switchTo does this without sliding, and the next opening starts there.
void AppDelegate::toggleAttachedWindowAtPoint(const QPointF& point)
{
    if (isPopoverVisible()) {
        m_attachedWindow->hide();
        switchTo(m_recorderViewController);
    } else {
        placePopoverAt(point);
        m_attachedWindow->show();
        m_attachedWindow->raise();
        m_attachedWindow->activateWindow();
    }
    // Asked again because the state has just changed: this part runs after an opening, not after a
    // closing. The choice to show comments must have been stored; without the key the panel stays
    // closed.
    if (isPopoverVisible()) {
        QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
        if (settings.contains(kHideDescrWnd) && !settings.value(kHideDescrWnd).toBool() && !isCommentsPanelVisible())
            setCommentsPanelVisible(true);
    }
}

// Uses the tray icon's own message when there is an icon. In window mode, or in tray mode without
// an icon, the text comes as an alert.
void AppDelegate::syncNotice(const QString& serviceID, const QString& text)
{
    Q_UNUSED(serviceID);
    if (text.isEmpty() || m_quitting)
        return;
    if (m_statusView && m_statusView->trayIcon()) {
        m_statusView->trayIcon()->showMessage(QGuiApplication::applicationDisplayName(), text,
                                              QSystemTrayIcon::Warning);
        return;
    }
    m_collaborators.alerts.message(text);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // The icon's highlight is the popover's visibility.
    // (A popover being destroyed is no AttachedWindow any more and sends a last hide: the
    // cast, unlike a comparison through the guarded pointer, is defined then.)
    if (qobject_cast<AttachedWindow*>(watched) && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        if (m_statusView)
            m_statusView->setClicked(event->type() == QEvent::Show);
    }
    return QObject::eventFilter(watched, event);
}

// ---- Screens ---------------------------------------------------------------------------------

PrefsViewController* AppDelegate::prefsViewController()
{
    // First reached from the constructor, through enableAccessToOutputFolder, so the options it
    // reads must be set before that call. The screen is hidden because a widget without a parent
    // would be a window of its own.
    if (!m_prefsViewController) {
        FileChoosers& choosers = m_options.choosers ? *m_options.choosers : FileChoosers::instance();
        m_prefsViewController = new PrefsViewController(
            {m_collaborators.recorder, m_options.syncManager, m_collaborators.alerts, choosers});
        m_prefsViewController->hide();
        m_prefsViewController->setDelegate(this);
    }
    return m_prefsViewController;
}

// Puts another screen into the popover: the preferences slide in from the right, the recorder from
// the left, and a hidden popover changes without a slide. Null and the present screen are ignored,
// so callers need not test first.
void AppDelegate::switchTo(QWidget* controller)
{
    if (!controller || controller == m_currentViewController)
        return;
    PopoverBackView::Push push = PopoverBackView::Push::None;
    if (controller == m_prefsViewController) {
        push = PopoverBackView::Push::FromRight;
        if (m_attachedWindow)
            m_attachedWindow->setDrawHeaderFooter(false);
    } else if (controller == m_recorderViewController) {
        push = PopoverBackView::Push::FromLeft;
        if (m_attachedWindow)
            m_attachedWindow->setDrawHeaderFooter(true);
    }
    if (m_currentViewController && m_backView)
        m_backView->setCurrentView(controller, isPopoverVisible() ? push : PopoverBackView::Push::None);
    setCurrentViewController(controller);
}

void AppDelegate::setCurrentViewController(QWidget* controller)
{
    if (!controller)
        return;
    m_currentViewController = controller;
    if (m_recorderViewController)
        m_recorderViewController->setIsCurrent(controller == m_recorderViewController);
    if (m_prefsViewController)
        m_prefsViewController->setIsCurrent(controller == m_prefsViewController);
}

void AppDelegate::showPrefs()
{
    if (!m_backView) {
        // The window mode has no room for the preferences yet.
        return;
    }
    if (m_recorderViewController)
        m_recorderViewController->docManagerViewController()->deselectAll();
    switchTo(prefsViewController());
}

void AppDelegate::closePrefs()
{
    switchTo(m_recorderViewController);
}

// ---- Focus loss and the sync icon -----------------------------------------------------------

bool AppDelegate::anyDialogOpen() const
{
    if (QApplication::activeModalWidget() || (m_prefsViewController && m_prefsViewController->inOpenDialog()))
        return true;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QDialog*>(w))
            return true;
    return false;
}

// Does not hide the popover itself but starts the timer, since the pointer and its buttons decide
// and may not have settled yet. In window mode, with a dialog open or with no popover showing,
// there is nothing to do.
void AppDelegate::windowResignKey()
{
    if (anyDialogOpen() || !m_statusView || !isPopoverVisible())
        return;
    m_hideTimer.start();
}

void AppDelegate::hideTimerFire()
{
    // A modal dialog holds the application: ask again at the next tick.
    if (QApplication::activeModalWidget())
        return;
    // A click elsewhere is still held, or a drag still runs.
    if (m_options.pointerButtons() == Qt::LeftButton)
        return;
    // From here a decision is taken, so a loss of focus leads to one answer: the popover hides, or
    // it stays and the next loss asks again.
    m_hideTimer.stop();
    if (!m_attachedWindow)
        return;
    const QPoint local = m_attachedWindow->mapFromGlobal(m_options.pointerPos());
    // The arrow's strip does not count as the popover. With a bubble of 300 x 480 and a strip of
    // 10, side 1 keeps rows 10 to 479 and side 3 rows 0 to 469; a pointer in that area leaves the
    // popover open.
    QRect keep = m_attachedWindow->rect();
    if (m_attachedWindow->side() == 1)
        keep.setTop(kArrowStrip);
    else
        keep.setBottom(keep.bottom() - kArrowStrip);
    if (keep.contains(local))
        return;
    if (m_statusView && isPopoverVisible())
        m_statusView->hideWindow();
}

void AppDelegate::syncStatusTimerFire()
{
    if (m_statusView)
        m_statusView->setSyncing(m_options.isSyncing());
}

// ---- The comments panel ---------------------------------------------------------------------

CommentsViewController* AppDelegate::commentsController()
{
    // The panel sits beside the popover, or beside the window in the window mode; after a
    // change of mode it is made again beside the new one (its typing written first).
    QWidget* beside = m_attachedWindow ? static_cast<QWidget*>(m_attachedWindow) : static_cast<QWidget*>(m_window);
    if (m_commentsController && m_commentsController->parentWindow() != beside) {
        m_commentsController->commentsTextChanged();
        m_commentsController->hidePanel();
        delete m_commentsController;
    }
    // Needs the pointer of a panel deleted above to read null. With neither popover nor window
    // there is nothing to sit beside and the result is null, which callers must test.
    if (!m_commentsController && beside) {
        m_commentsController = new CommentsViewController;
        m_commentsController->setParentWindow(beside);
        m_commentsController->setDelegate(this);
        if (m_recorderViewController)
            m_commentsController->setDoc(m_recorderViewController->doc());
    }
    return m_commentsController;
}

bool AppDelegate::isCommentsPanelVisible() const
{
    return m_commentsController && m_commentsController->isPanelVisible();
}

void AppDelegate::setCommentsPanelVisible(bool visible)
{
    if (visible) {
        if (CommentsViewController* comments = commentsController())
            comments->showPanel();
    } else if (m_commentsController) {
        m_commentsController->hidePanel();
    }
}

void AppDelegate::showComments()
{
    const bool visible = isCommentsPanelVisible();
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    // The key stores "hidden", and the panel is about to change over: a panel visible now is
    // stored as true and then hidden.
    settings.setValue(kHideDescrWnd, visible);
    settings.sync();
    setCommentsPanelVisible(!visible);
    updateShowHideNotesButtonIcon();
}

// Takes the state from the settings and not from the panel, so showComments has to write them
// before it calls this. A missing key counts as hidden, as in toggleAttachedWindowAtPoint. The
// button is looked up by its object name; renaming it would leave the icon unchanged.
void AppDelegate::updateShowHideNotesButtonIcon()
{
    auto* button = m_recorderViewController
        ? m_recorderViewController->findChild<QToolButton*>(QStringLiteral("showNotesButton"))
        : nullptr;
    if (!button)
        return;
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    const bool hidden = !settings.contains(kHideDescrWnd) || settings.value(kHideDescrWnd).toBool();
    button->setProperty("image", hidden ? QStringLiteral("show_notes") : QStringLiteral("hide_notes"));
    button->setIcon(QIcon(hidden ? QStringLiteral(":/icons/notes") : QStringLiteral(":/icons/notes_hide")));
    button->setToolTip(hidden ? tr("Show Comments") : tr("Hide Comments"));
}

// ---- Quit and the recorder's notices --------------------------------------------------------

void AppDelegate::quit()
{
    // Signals, the session's end, the window's close and the recorder screen all lead here, and
    // the quit sequence must run once.
    if (m_quitting)
        return;
    // Set before the rest, because the tray watcher, the sync notices and the hot keys test it and
    // could otherwise start work during the sequence.
    m_quitting = true;
    emit quitStarted();
    // Typing in the comments panel goes into its item before the save.
    if (m_commentsController)
        m_commentsController->commentsTextChanged();
    m_syncStatusTimer.stop();
    m_hideTimer.stop();
    if (m_recorderViewController)
        m_recorderViewController->setEnabled(false);
    QuitSequence sequence(m_collaborators.recorder, m_collaborators.player, m_collaborators.manager,
                          TKSyncManager::instance(), TKFileProcessingThread::instance(), TKSyncThread::instance(),
                          QuitSequence::Config{});
    // Called in place: what follows, from the hot keys to QCoreApplication::quit, waits for the
    // result and goes ahead also when the sequence was cut short.
    const bool complete = sequence.run();
    TKLog::log("VIEW::Quit sequence %@", complete ? QStringLiteral("complete") : QStringLiteral("cut short"));
    if (m_options.hotKeys) {
        m_options.hotKeys->unregisterHotKey(m_newRecStopShortcutMonitor);
        m_options.hotKeys->unregisterHotKey(m_continueRecStopShortcutMonitor);
    }
    // 0 stands for no registration, which useHotKeysChanged and updateWindowShortcuts rely on.
    m_newRecStopShortcutMonitor = m_continueRecStopShortcutMonitor = 0;
    enableAccessToOutputFolder(false);
    if (m_window)
        m_window->hide();
    if (m_attachedWindow)
        m_attachedWindow->hide();
    delete m_statusView;
    emit quitFinished();
    QCoreApplication::quit();
}

void AppDelegate::documentChanged()
{
    if (m_commentsController && m_recorderViewController)
        m_commentsController->setDoc(m_recorderViewController->doc());
}

void AppDelegate::sliderValueChanged()
{
    // A visible panel implies m_commentsController, so gallery() can be asked here without another
    // test. During a recording the slider does not choose photos.
    if (!isCommentsPanelVisible() || m_collaborators.recorder.isRecording() || !m_recorderViewController
        || !m_recorderViewController->slider() || !m_commentsController->gallery())
        return;
    m_commentsController->gallery()->selectPhotoAtTime(m_recorderViewController->slider()->currentValue());
}

void AppDelegate::jumpToTime(double seconds)
{
    if (m_collaborators.recorder.isRecording() || !m_recorderViewController)
        return;
    m_recorderViewController->jumpToTime(seconds);
}

double AppDelegate::currentOffset()
{
    return m_recorderViewController && m_recorderViewController->slider()
        ? m_recorderViewController->slider()->currentValue()
        : 0.0;
}

void AppDelegate::recordingStarted()
{
    if (m_statusView)
        m_statusView->recordingStarted();
}

void AppDelegate::recordingStopped()
{
    if (m_statusView)
        m_statusView->recordingStopped();
}

// ---- The library folder -----------------------------------------------------------------------

void AppDelegate::enableAccessToOutputFolder(bool enable)
{
    // The bookmark of a folder outside the container is its path; it never goes stale (a
    // missing or unusable folder is asked for again at start) and access needs no grant. The
    // preferences screen, which holds the bookmark, is made here on first use.
    prefsViewController();
    const QByteArray bookmark = PrefsViewController::securityBookmark();
    if (bookmark.isEmpty())
        return;
    const QString path = QString::fromUtf8(bookmark);
    if (enable)
        TKLog::log("FILES::Enabled access to output folder:\n\t%@", path);
    else
        TKLog::log("FILES::Disabled access to output folder:\n\t%@", path);
}

// The box only explains; the answer of its single button is not looked at, and the result is that
// of the folder selection after it. A path that is missing or is a file gives false with no
// question.
bool AppDelegate::askToReopen(const QString& path)
{
    if (path.isEmpty() || !TKFileManager::itemExists(path) || !TKFileManager::isFolder(path))
        return false;
    m_collaborators.alerts.question(tr("Select the folder with your recordings"), {tr("Select...")},
                                    tr("This will provide access to your recordings."));
    return prefsViewController()->selectOutputFolder(tr("Select the folder with your recordings"));
}

// Moves the application to the newly stored folder, with a copy of the recordings first if the
// user wants it. Recorder and player are stopped before that, so neither goes on working in the
// library being left.
void AppDelegate::outputFolderChanged()
{
    m_collaborators.recorder.stop();
    m_collaborators.player.stop();
    const QString folder = PrefsViewController::outputFolder();
    const QString current = m_collaborators.manager.documentsFolder();
    // Taking the folder in use, or the one stored before (the user selecting it again), has
    // nothing to copy: the offer would copy a library into itself or the default library into
    // the user's own.
    const bool unchanged
        = LibraryCopy::isSameFolder(folder, current) || LibraryCopy::isSameFolder(folder, m_storedOutputFolder);
    m_storedOutputFolder = folder;
    if (!unchanged && askToCopyContent()) {
        // The switch is handed over as a continuation: until the copy ends, the manager stays on
        // the old library, which is the source.
        copyContentFrom(current, folder, [this, folder] { switchLibraryFolder(folder); });
        return;
    }
    switchLibraryFolder(folder);
}

void AppDelegate::switchLibraryFolder(const QString& folder)
{
    m_collaborators.manager.setDocumentsFolder(folder);
    if (m_recorderViewController)
        m_recorderViewController->setDoc(nullptr);
}

// Index 0 is "Copy". Closing the message box answers the last button, here 1, and so copies
// nothing.
bool AppDelegate::askToCopyContent()
{
    return m_collaborators.alerts.question(tr("Do you want to copy all previous recordings to the specified folder?"),
                                           {tr("Copy"), tr("No")})
        == 0;
}

// True means that the file may be written; an empty path needs no question. completeBaseName cuts
// only the last suffix: "Talk 1.2.wav" is shown as "Talk 1.2". Closing the message box counts as
// "Skip".
bool AppDelegate::askToReplaceFile(const QString& path)
{
    if (path.isEmpty())
        return true;
    const QString name = QFileInfo(path).completeBaseName();
    return m_collaborators.alerts.question(
               tr("A file with name \"%1\" already exists. Are you sure you want to replace it?").arg(name),
               {tr("Replace"), tr("Skip")})
        == 0;
}

ProgressWindowController* AppDelegate::copyProgress()
{
    if (!m_copyProgress)
        m_copyProgress = new ProgressWindowController;
    return m_copyProgress;
}

// Plans the copy on the calling thread, where the replace questions can be shown, then runs it on
// the file thread and returns before it is done. finish is the one way out: an empty plan, a
// refused post and a completed copy all end in it.
void AppDelegate::copyContentFrom(const QString& source, const QString& destination, std::function<void()> then)
{
    const LibraryCopy::Plan plan
        = LibraryCopy::plan(source, destination, [this](const QString& path) { return askToReplaceFile(path); });
    // Takes a QPointer rather than this, because the object may be gone when the posted call
    // arrives.
    const auto finish = [](QPointer<AppDelegate> self, int failures, const std::function<void()>& then) {
        if (!self)
            return;
        self->m_copyingContent = false;
        if (self->m_copyProgress)
            self->m_copyProgress->hideWindow();
        emit self->contentCopied(failures);
        if (then)
            then();
    };
    if (plan.isEmpty()) {
        finish(this, 0, then);
        return;
    }
    // The copy runs in the background, behind the file work queued before it; the folder
    // switch comes after it.
    m_copyingContent = true;
    copyProgress()->showWithTitle(tr("Copying"));
    QPointer<AppDelegate> self(this);
    const bool posted = TKFileProcessingThread::instance().post([self, plan, then, finish] {
        const int failures = LibraryCopy::run(plan, [self](int done, int total) {
            // The progress calls come on the file thread, while widgets belong to the main thread.
            // The division is whole: 3 of 8 gives 300 / 8 = 37.
            NSObjectPlus::postToMainThread([self, done, total] {
                if (self && self->m_copyProgress)
                    self->m_copyProgress->setProgress(done * 100 / total);
            });
        });
        NSObjectPlus::postToMainThread([self, failures, then, finish] { finish(self, failures, then); });
    });
    // The posted work will not call finish in this case, so it is called here; else
    // m_copyingContent would stay set and go on blocking the hot keys. Every entry of the plan
    // counts as failed.
    if (!posted) {
        TKLog::log("ERROR::!!!Library not copied: the file thread has ended");
        finish(this, int(plan.size()), then);
    }
}

// ---- Global hot keys ----------------------------------------------------------------------------

void AppDelegate::useHotKeysChanged()
{
    // Can be called again after each change of the preference: an id that is set is kept, so a key
    // is not registered twice, and an id still 0 is tried anew. Without a service, or with the
    // preference off, both ids end as 0.
    HotKeyService* keys = m_options.hotKeys;
    if (keys && PrefsViewController::useGlobalHotKeys()) {
        if (!m_newRecStopShortcutMonitor)
            m_newRecStopShortcutMonitor = keys->registerHotKey(
                QStringLiteral("new-recording"), tr("Start a new recording, or stop"), kNewRecordingKey,
                [this] { hotKeyPressed(&RecorderViewController::startStopRecording); });
        if (!m_continueRecStopShortcutMonitor)
            m_continueRecStopShortcutMonitor = keys->registerHotKey(
                QStringLiteral("continue-recording"), tr("Continue the selected recording, or stop"),
                kContinueRecordingKey, [this] { hotKeyPressed(&RecorderViewController::continueStopRecording); });
    } else {
        if (keys) {
            keys->unregisterHotKey(m_newRecStopShortcutMonitor);
            keys->unregisterHotKey(m_continueRecStopShortcutMonitor);
        }
        m_newRecStopShortcutMonitor = 0;
        m_continueRecStopShortcutMonitor = 0;
    }
    updateWindowShortcuts();
}

// While a global hot key is registered, the recorder screen's own shortcut for the same keys is
// off; one press could otherwise act twice, starting a recording and stopping it at once. An id of
// 0 turns the shortcut on again.
void AppDelegate::updateWindowShortcuts()
{
    if (!m_recorderViewController)
        return;
    for (QShortcut* shortcut : m_recorderViewController->findChildren<QShortcut*>()) {
        if (shortcut->key() == QKeySequence(kNewRecordingKey))
            shortcut->setEnabled(!m_newRecStopShortcutMonitor);
        else if (shortcut->key() == QKeySequence(kContinueRecordingKey))
            shortcut->setEnabled(!m_continueRecStopShortcutMonitor);
    }
}

void AppDelegate::hotKeyPressed(void (RecorderViewController::*action)())
{
    // Nothing records into the old library while it is copied.
    if (m_quitting || m_copyingContent || !m_recorderViewController)
        return;
    // The action works on the recorder screen, so the preferences give way to it first. A closed
    // popover is not opened by this.
    if (m_currentViewController && m_currentViewController != m_recorderViewController)
        switchTo(m_recorderViewController);
    if (m_prefsViewController && m_collaborators.recorder.isLevelMetering())
        m_prefsViewController->showInputLevel(false);
    (m_recorderViewController->*action)();
}

// ---- Files given to the application --------------------------------------------------------------

bool AppDelegate::openFile(const QString& path)
{
    if (path.isEmpty() || !TKFileManager::itemExists(path))
        return false;
    return openFiles({path});
}

// Before start() there is no recorder screen: the paths are queued, and true means accepted, not
// yet imported. Afterwards the result is that of the import.
bool AppDelegate::openFiles(const QStringList& paths)
{
    if (paths.isEmpty())
        return false;
    if (!m_recorderViewController) {
        m_pendingFiles.append(paths);
        return true;
    }
    return m_recorderViewController->importFilesToPath(paths, TKIndexPath());
}

// ---- Notification callbacks ------------------------------------------------------------------------

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(const QByteArray& token)
{
    QSettings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo")).setValue(QStringLiteral("deviceToken"), token);
    updateRegisterRemoteNotificationWithToken(token, true);
}

// Turning push on adds the channel only if it is absent and keeps the others; turning it off
// empties token and channels. Both ways end in one save.
void AppDelegate::updateRegisterRemoteNotificationWithToken(const QByteArray& token, bool pushEnabled)
{
    PushClient& client = *m_options.pushClient;
    if (pushEnabled) {
        client.setDeviceToken(token);
        QStringList channels = client.channels();
        if (!channels.contains(QStringLiteral("Zozode")))
            channels.append(QStringLiteral("Zozode"));
        client.setChannels(channels);
    } else {
        client.setDeviceToken({});
        client.setChannels({});
    }
    client.saveInBackground();
}

void AppDelegate::didReceiveRemoteNotification(const QVariantMap& payload)
{
    if (QGuiApplication::applicationState() == Qt::ApplicationActive)
        m_options.pushClient->trackAppOpened(payload);
    // A payload without "url" gives an empty string and so also drops the address of an earlier
    // notification.
    m_remoteURL = payload.value(QStringLiteral("url")).toString();
}

void AppDelegate::didDeliverNotification()
{
    QSettings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo")).setValue(QStringLiteral("Delivered"), 1);
}

void AppDelegate::didActivateNotification()
{
    if (!m_remoteURL.isEmpty()) {
        openAppWithUrl(m_remoteURL);
        m_remoteURL.clear();
    }
    QSettings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo")).setValue(QStringLiteral("didActive"), 1);
}

bool AppDelegate::openAppWithUrl(const QString& url)
{
    // The address comes from outside: web pages only.
    const QUrl address(url);
    // QUrl gives the scheme in lower case, so capitals in the address make no difference; text
    // without a scheme fails both comparisons and is refused.
    const QString scheme = address.scheme();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    return UrlOpener::instance().openUrl(address);
}
