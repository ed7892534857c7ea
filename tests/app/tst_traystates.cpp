// The tray icon and the popover without a tray (offscreen): the icon's names and pixels per
// state, the popover's place for icons at the screen's edges, the toggle with its highlight
// following the popover, the hide on focus loss, the push between the screens, the sync
// icon and the comments button.
#include "AppDelegate.h"
#include "AttachedWindow.h"
#include "CommentsViewController.h"
#include "DarkPanelProbe.h"
#include "FakeAlerts.h"
#include "StatusItemView.h"
#include "TKDocumentManager.h"
#include "TestEngines.h"
#include "TestLibrary.h"
#include "TestSettings.h"

#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {
// The offscreen screen's size in these tests.
QRect screenRect()
{
    // The tests derive icon places from this rectangle's edges and check that the popover's frame
    // stays inside it, so they don't depend on a fixed screen size.
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// An application in the tray (no tray icon) whose icon sits at `icon`, with the pointer and
// its buttons in the test's hands.
struct TrayRig {
    // Members are built in this order and destroyed in reverse. The manager needs the folder's
    // path, and the application holds callbacks that read the members here, so the folder comes
    // first and `app` last. Moving `app` up would let it outlive what its callbacks read.
    QTemporaryDir folder;
    TKDocumentManager manager{TestLibrary::quietConfig(folder.path())};
    TestEngines engines;
    FakeAlerts alerts;
    // Read again through the geometry source at each query, so a test moves the icon just by
    // assigning here. A null rectangle stands for a host that gives no place.
    QRect icon;
    QPoint pointer;
    // Starts with no button pressed, so a focus loss can lead to a hide unless a test sets a
    // button first.
    Qt::MouseButtons buttons;
    std::atomic<bool> syncing{false};
    std::unique_ptr<AppDelegate> app;

    // Builds the application with its outside inputs replaced by this rig's fields, then puts it
    // into tray mode by hand. The callbacks capture `this`, so a rig must stay where it was built.
    explicit TrayRig(const QRect& iconPlace)
        : icon(iconPlace)
    {
        AppDelegate::Options options;
        // One hour, far longer than a test runs: the wait for a tray must not run out and switch
        // the application to the window mode in the middle of a test.
        options.trayWaitMs = 3600 * 1000;
        // Returning true makes this a start at login, after which the popover stays closed until
        // something opens it. The tests rely on starting with a closed popover.
        options.terminateHelperApp = [] { return true; };
        options.libraryFolder = [this] { return folder.path(); };
        options.isSyncing = [this] { return syncing.load(); };
        options.pointerButtons = [this] { return buttons; };
        options.pointerPos = [this] { return pointer; };
        app = std::make_unique<AppDelegate>(engines.collaborators(manager, alerts), options);
        app->start();
        app->enterTrayMode(false);
        // Possible only after enterTrayMode, as the status view belongs to the tray mode and is
        // null in the window mode.
        app->statusView()->setGeometrySource([this] { return icon; });
        // Fixed to light, so the expected icon names don't depend on the desktop the tests run on.
        app->statusView()->setDarkSource([] { return false; });
    }
    // Null until the first opening, so a test has to open the popover before it uses this pointer.
    AttachedWindow* popover() const { return app->attachedWindow(); }
    bool open() const { return app->isPopoverVisible(); }
};

// Takes positions in image pixels, and converts the whole pixmap at each call, which is fine for a
// tiny icon.
QColor pixel(const QPixmap& p, int x, int y)
{
    return p.toImage().pixelColor(x, y);
}
} // namespace

// Most tests build their own TrayRig and drive it with direct calls: mouseDown for a click on the
// icon, windowResignKey for a focus loss. The state that could pass from one test to the next is
// the stored settings, which init clears of the comments choice.
class TestTrayStates : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        TestSettings::isolate();
        // The same organization and application pair that init and commentsButton open explicitly,
        // so a QSettings made without names reaches the same store.
        QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
        QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
    }
    // Qt Test runs this before each test function and each data row. Without it the choice saved
    // by commentsButton would still be there for later tests, which expect the key to be absent.
    void init() { QSettings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo")).remove(QStringLiteral("HideDescrWnd")); }

    void darkValues_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("dark");
        QTest::newRow("portal prefer-dark") << QVariant(uint(1)) << true;
        QTest::newRow("portal prefer-light") << QVariant(uint(2)) << false;
        QTest::newRow("portal no preference") << QVariant(uint(0)) << false;
        QTest::newRow("Dark") << QVariant(QStringLiteral("Dark")) << true;
        QTest::newRow("DARK") << QVariant(QStringLiteral("DARK")) << true;
        QTest::newRow("Light") << QVariant(QStringLiteral("Light")) << false;
        // Letter case is ignored but spaces are not trimmed: the whole text has to match.
        QTest::newRow("dark with a space") << QVariant(QStringLiteral("dark ")) << false;
        // QVariant turns a list of one string into that string, so a check that only called
        // toString would wrongly take this for dark.
        QTest::newRow("not a text or number") << QVariant(QStringList{QStringLiteral("dark")}) << false;
        QTest::newRow("absent") << QVariant() << false;
    }
    void darkValues()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, dark);
        QCOMPARE(DarkPanelProbe::isDarkValue(value), dark);
    }

    // The eight names, and the pixels that tell the states apart.
    void iconStates_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<QString>("name");
        // A name is put together in a fixed order: "microphone", then "_red", "_dark" and "_sync"
        // for the states that hold. All three together give "microphone_red_dark_sync".
        QTest::newRow("idle") << false << false << false << "microphone";
        QTest::newRow("dark") << false << true << false << "microphone_dark";
        QTest::newRow("sync") << false << false << true << "microphone_sync";
        QTest::newRow("dark sync") << false << true << true << "microphone_dark_sync";
        QTest::newRow("red") << true << false << false << "microphone_red";
        QTest::newRow("red dark") << true << true << false << "microphone_red_dark";
        QTest::newRow("red sync") << true << false << true << "microphone_red_sync";
        QTest::newRow("red dark sync") << true << true << true << "microphone_red_dark_sync";
    }
    void iconStates()
    {
        QFETCH(bool, recording);
        QFETCH(bool, dark);
        QFETCH(bool, syncing);
        QFETCH(QString, name);
        // A bare view without an application: its state comes only from the setters below, and the
        // dark source stands in for the panel's colour.
        StatusItemView view;
        view.setDarkSource([dark] { return dark; });
        view.setIsRecording(recording);
        view.setSyncing(syncing);
        QCOMPARE(view.iconName(), name);

        const QPixmap p = view.pixmap();
        QCOMPARE(p.size(), QSize(StatusItemView::kIconSide, StatusItemView::kIconSide));
        // A point on the microphone's body. The badge is sampled further down at (20, 15), near
        // the right edge, so the two states can be read independently.
        const QColor body = pixel(p, 11, 6);
        // Recording is tested first because red wins over the panel's colour: the "red dark" rows
        // expect a red body too. The light case also asks for full opacity, since a transparent
        // pixel reads as black and would pass the lightness check alone.
        if (recording)
            QVERIFY2(body.red() > 200 && body.green() < 80 && body.blue() < 80, qPrintable(body.name()));
        else if (dark)
            QVERIFY2(body.lightness() > 200, qPrintable(body.name()));
        else
            QVERIFY2(body.lightness() < 80 && body.alpha() == 255, qPrintable(body.name()));
        const QColor badge = pixel(p, 20, 15);
        // Compared with the flag and not just verified, so a badge that shows while nothing is
        // syncing fails as well.
        QCOMPARE(badge.blue() > 150 && badge.red() < 100 && badge.alpha() > 200, syncing);
        // Not highlighted: the corner is clear; highlighted: the selection colour.
        QCOMPARE(pixel(p, 0, 0).alpha(), 0);
        view.setClicked(true);
        // The pixmap is fetched anew, as `p` was drawn before the highlight was set.
        QCOMPARE(pixel(view.pixmap(), 0, 0), QGuiApplication::palette().color(QPalette::Highlight));
    }

    // The popover's side and frame for icons along the screen's edges and at the pointer.
    void placement_data()
    {
        const QRect s(0, 0, 1280, 800);
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRectF>("icon");
        // 1 means the popover hangs below the icon, 3 that it stands above it.
        QTest::addColumn<int>("side");
        QTest::addColumn<bool>("arrow");
        // The icon's centre is at x = 1261. A popover 300 wide centred there would span 1111 to
        // 1411, past the screen's 1280, so it is moved inwards and loses its arrow.
        QTest::newRow("top right") << s << QRectF(1250, 2, 22, 22) << 1 << false;
        // The centre is at x = 641, so the frame spans 491 to 791 and fits without moving: the
        // arrow stays.
        QTest::newRow("top middle") << s << QRectF(630, 2, 22, 22) << 1 << true;
        QTest::newRow("top left") << s << QRectF(4, 2, 22, 22) << 1 << false;
        QTest::newRow("bottom left") << s << QRectF(4, 776, 22, 22) << 3 << false;
        QTest::newRow("bottom middle") << s << QRectF(630, 776, 22, 22) << 3 << true;
        // An icon of zero size is how the pointer's position is passed in when the host gives no
        // place.
        QTest::newRow("pointer near the bottom right") << s << QRectF(1279, 799, 0, 0) << 3 << false;
        QTest::newRow("pointer at the top") << s << QRectF(640, 0, 0, 0) << 1 << true;
        // The available area starts at x = 1280, which catches code that takes the left edge to be
        // 0. The centre at 2291 plus half the width is 2441, past the edge at 2304, so there is no
        // arrow.
        QTest::newRow("second screen, top right")
            << QRect(1280, 0, 1024, 768) << QRectF(2280, 0, 22, 24) << 1 << false;
        // The available area ends at 760, above the dock. With the icon's top at 730 the popover
        // ends at 725 and starts at 269.
        QTest::newRow("panel at the bottom above a dock")
            << QRect(0, 0, 1280, 760) << QRectF(700, 730, 22, 22) << 3 << true;
    }
    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(QRectF, icon);
        QFETCH(int, side);
        QFETCH(bool, arrow);
        const QSize size(300, 456);
        // The last argument is the gap between icon and popover, the same 5 that the checks below
        // expect. The call needs no application or real screen, so the rows can describe any
        // layout.
        const AppDelegate::Placement p = AppDelegate::placePopover(icon, size, available, 5.0);
        QCOMPARE(p.side, side);
        QCOMPARE(p.arrow, arrow);
        QCOMPARE(p.frame.size(), size);
        QVERIFY2(available.contains(p.frame), qPrintable(QStringLiteral("%1,%2").arg(p.frame.x()).arg(p.frame.y())));
        // The anchor point stays at the icon's centre even when the frame had to be moved
        // sideways.
        QCOMPARE(p.point.x(), icon.center().x());
        // Below the icon's bottom edge, or above its top edge, 5 pixels off.
        if (side == 1) {
            QCOMPARE(p.point.y(), icon.bottom());
            // QRectF::bottom is top plus height, so for "top right" the icon ends at 2 + 22 = 24
            // and the frame starts at 29.
            QCOMPARE(p.frame.top(), qRound(icon.bottom() + 5));
        } else {
            QCOMPARE(p.point.y(), icon.top());
            // QRect::bottom names the last row inside, hence the 1. For "bottom middle" the icon's
            // top is 776: the edge lies at 771 and the frame fills rows 315 to 770.
            QCOMPARE(p.frame.bottom() + 1, qRound(icon.top() - 5));
        }
        // An arrow is only right while the frame is centred on the icon; one pixel is allowed for
        // rounding to whole coordinates.
        if (arrow)
            QVERIFY(qAbs(p.frame.x() + size.width() / 2.0 - icon.center().x()) <= 1.0);
    }

    // Clicks toggle; the highlight is the popover's visibility whatever opened or closed it.
    void toggleAndHighlight()
    {
        const QRect s = screenRect();
        TrayRig rig(QRect(s.right() - 30, s.top(), 22, 22));
        StatusItemView* view = rig.app->statusView();
        QVERIFY(!rig.popover());
        QVERIFY(!view->clicked());

        // A click handled directly by the view. The popover opens within the call, so the checks
        // need no waiting.
        view->mouseDown();
        QVERIFY(rig.open());
        QVERIFY(view->clicked());
        QCOMPARE(rig.popover()->side(), 1);
        QVERIFY(s.contains(rig.popover()->frameGeometry()));
        QVERIFY(rig.popover()->drawHeaderFooter());
        QCOMPARE(rig.app->backView()->currentView(), rig.app->recorderViewController());

        view->mouseDown();
        QVERIFY(!rig.open());
        QVERIFY(!view->clicked());

        // Opened without a click (an import, the start): the same show path, highlighted; the
        // next click closes it and leaves the highlight off.
        rig.app->showWindow();
        QVERIFY(rig.open());
        QVERIFY(view->clicked());
        // A second showWindow leaves the popover open: it shows, while only the click toggles.
        rig.app->showWindow();
        QVERIFY(rig.open());
        view->mouseDown();
        QVERIFY(!rig.open());
        QVERIFY(!view->clicked());

        // Hidden by someone else: the highlight goes with it, and showWindow opens it again.
        view->mouseDown();
        rig.popover()->hide();
        QVERIFY(!view->clicked());
        view->showWindow();
        QVERIFY(rig.open());
        QVERIFY(view->clicked());
        view->hideWindow();
        QVERIFY(!rig.open());
        // Hiding what is already hidden changes nothing, so callers need not ask first.
        view->hideWindow();
        QVERIFY(!rig.open());
    }

    // Re-opening follows the icon: a moved icon, an icon in the lower half.
    void reopenAtNewPlace()
    {
        const QRect s = screenRect();
        TrayRig rig(QRect(s.center().x(), s.top(), 22, 22));
        StatusItemView* view = rig.app->statusView();
        view->mouseDown();
        const QRect first = rig.popover()->frameGeometry();
        // The icon is 22 high from the screen's top, and the gap is 5: with a top of 0 the popover
        // starts at 27.
        QCOMPARE(first.top(), s.top() + 22 + 5);
        view->mouseDown();

        // Each move is made while the popover is closed, so what gets checked is the place worked
        // out at the next opening.
        rig.icon.translate(-100, 0);
        view->mouseDown();
        // Moving the frame back by the same 100 pixels has to give the first one exactly, so its
        // size and height on the screen are compared too.
        QCOMPARE(rig.popover()->frameGeometry().translated(100, 0), first);
        QVERIFY(rig.popover()->hasArrow());
        view->mouseDown();

        rig.icon = QRect(s.left() + 2, s.bottom() - 22, 22, 22);
        view->mouseDown();
        QVERIFY(rig.open());
        QCOMPARE(rig.popover()->side(), 3);
        QVERIFY(s.contains(rig.popover()->frameGeometry()));
        // Both values are inclusive rows. On a screen 800 high the icon's top is 777 and the
        // frame's last row 771, which leaves the five rows 772 to 776 free.
        QCOMPARE(rig.popover()->frameGeometry().bottom(), rig.icon.top() - 5 - 1);
        QVERIFY(!rig.popover()->hasArrow());
        QVERIFY(view->clicked());
        view->mouseDown();
        QVERIFY(!view->clicked());

        // No place from the host: at the pointer.
        rig.icon = QRect();
        rig.pointer = QPoint(s.center().x(), s.top() + 10);
        view->mouseDown();
        QCOMPARE(rig.popover()->side(), 1);
        QCOMPARE(rig.popover()->frameGeometry().top(), rig.pointer.y() + 5);
    }

    // Focus loss: what the pointer does when the hide timer ticks decides.
    void hideOnFocusLoss_data()
    {
        // Given in the popover's own coordinates and mapped to the screen once it is open. The
        // icon is at the top, so the arrow strip runs along the popover's upper edge: y = 8 and y
        // = 16 lie on either side of the strip's end.
        QTest::addColumn<QPoint>("release");
        QTest::addColumn<bool>("stays");
        QTest::newRow("elsewhere") << QPoint(-200, 300) << false;
        QTest::newRow("over the popover") << QPoint(150, 200) << true;
        QTest::newRow("in the arrow strip") << QPoint(150, 8) << false;
        QTest::newRow("just below the strip") << QPoint(150, 16) << true;
    }
    void hideOnFocusLoss()
    {
        QFETCH(QPoint, release);
        QFETCH(bool, stays);
        const QRect s = screenRect();
        TrayRig rig(QRect(s.center().x(), s.top(), 22, 22));
        rig.app->statusView()->mouseDown();
        QVERIFY(rig.open());

        // The button is held (a click into another application, or a drag): nothing yet.
        rig.buttons = Qt::LeftButton;
        rig.pointer = rig.popover()->mapToGlobal(release);
        // Calls the focus loss handler directly. It only starts the timer; whether to hide is
        // decided at a later tick.
        rig.app->windowResignKey();
        QVERIFY(rig.app->isHideTimerActive());
        // Ticks fired by hand, to show without waiting that a held button postpones the decision
        // however many come, and keeps the timer running.
        for (int tick = 0; tick < 3; ++tick)
            rig.app->hideTimerFire();
        QVERIFY(rig.open());
        QVERIFY(rig.app->isHideTimerActive());

        rig.buttons = Qt::NoButton;
        // From here the real timer ticks. It stops once a tick finds the button released,
        // whichever way it decides, so the popover's state is final only after this wait.
        QTRY_VERIFY(!rig.app->isHideTimerActive());
        QCOMPARE(rig.open(), stays);
        QCOMPARE(rig.app->statusView()->clicked(), stays);
    }

    void noHideWhileDialogOrClosed()
    {
        const QRect s = screenRect();
        TrayRig rig(QRect(s.center().x(), s.top(), 22, 22));
        // Well away from the popover, so the pointer's place can't be the reason it stays open
        // below.
        rig.pointer = QPoint(-100, -100);
        // Closed: nothing to hide.
        rig.app->windowResignKey();
        QVERIFY(!rig.app->isHideTimerActive());

        rig.app->statusView()->mouseDown();
        QDialog dialog;
        dialog.show();
        rig.app->windowResignKey();
        // A visible dialog keeps the timer from starting at all. The same call after the dialog is
        // hidden does close the popover, which shows that the dialog made the difference.
        QVERIFY(!rig.app->isHideTimerActive());
        QVERIFY(rig.open());
        dialog.hide();
        rig.app->windowResignKey();
        QTRY_VERIFY(!rig.open());
    }

    // The push: preferences from the right without bands, back from the left with them;
    // hiding the popover returns to the recorder screen.
    void switchScreens()
    {
        const QRect s = screenRect();
        TrayRig rig(QRect(s.center().x(), s.top(), 22, 22));
        AppDelegate& app = *rig.app;
        app.statusView()->mouseDown();
        QWidget* recorder = app.recorderViewController();
        QCOMPARE(app.currentViewController(), recorder);
        QVERIFY(recorder->isVisible());

        app.showPrefs();
        QWidget* prefs = app.prefsViewController();
        // The current screen, the bands and isCurrent change at once, while the push is still
        // moving the two widgets.
        QCOMPARE(app.currentViewController(), prefs);
        QVERIFY(!rig.popover()->drawHeaderFooter());
        QVERIFY(!rig.app->recorderViewController()->isCurrent());
        QVERIFY(app.backView()->isPushing());
        // It enters from the right while the recorder screen leaves to the left.
        QTRY_VERIFY(prefs->x() > 0 && prefs->x() < app.backView()->width() && recorder->x() < 0);
        // Positions and visibility are settled only when the push has ended; the screen that left
        // is hidden then, not at the start.
        QTRY_VERIFY(!app.backView()->isPushing());
        QCOMPARE(prefs->pos(), QPoint(0, 0));
        QVERIFY(!recorder->isVisible());

        // The same screen again: nothing.
        app.switchTo(prefs);
        QVERIFY(!app.backView()->isPushing());

        app.closePrefs();
        QCOMPARE(app.currentViewController(), recorder);
        QVERIFY(rig.popover()->drawHeaderFooter());
        QVERIFY(app.recorderViewController()->isCurrent());
        // The way back runs in the opposite direction: the recorder screen comes in from the left
        // and the preferences leave to the right. This has to be seen while the push is still
        // running.
        QTRY_VERIFY(recorder->x() < 0 && prefs->x() > 0);
        QTRY_VERIFY(!app.backView()->isPushing());
        QVERIFY(!prefs->isVisible());

        // Closing the popover on the preferences: the next opening shows the recorder screen.
        app.showPrefs();
        // The click comes right after showPrefs, without waiting for the push, so the return to
        // the recorder screen must also cope with a push just begun.
        app.statusView()->mouseDown();
        QVERIFY(!rig.open());
        QCOMPARE(app.currentViewController(), recorder);
        app.statusView()->mouseDown();
        QTRY_VERIFY(!app.backView()->isPushing());
        QVERIFY(recorder->isVisible());
        // An interrupted push must not leave the screen shifted to the side.
        QCOMPARE(recorder->pos(), QPoint(0, 0));
    }

    void syncIcon()
    {
        TrayRig rig(QRect(10, 0, 22, 22));
        StatusItemView* view = rig.app->statusView();
        QVERIFY(!view->syncing());
        rig.syncing = true;
        // Nothing tells the application that the flag changed; it has to ask isSyncing again by
        // itself. Twice the interval leaves room for a change that falls just after a check.
        QTRY_VERIFY_WITH_TIMEOUT(view->syncing(), 2 * AppDelegate::kSyncStatusMs);
        QVERIFY(view->iconName().endsWith(QLatin1String("_sync")));
        rig.syncing = false;
        QTRY_VERIFY_WITH_TIMEOUT(!view->syncing(), 2 * AppDelegate::kSyncStatusMs);
    }

    void recordingIcon()
    {
        TrayRig rig(QRect(10, 0, 22, 22));
        rig.app->recordingStarted();
        // The full name can be compared because the rig keeps the panel light and syncing off.
        QCOMPARE(rig.app->statusView()->iconName(), QStringLiteral("microphone_red"));
        rig.app->recordingStopped();
        QCOMPARE(rig.app->statusView()->iconName(), QStringLiteral("microphone"));
    }

    void commentsButton()
    {
        TrayRig rig(QRect(10, 0, 22, 22));
        auto* button = rig.app->recorderViewController()->findChild<QToolButton*>(QStringLiteral("showNotesButton"));
        QVERIFY(button);
        // Absent: hidden.
        QCOMPARE(button->property("image").toString(), QStringLiteral("show_notes"));
        QCOMPARE(button->toolTip(), QStringLiteral("Show Comments"));
        button->click();
        QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
        // Checked apart from the value, because an absent key also reads as false and would pass
        // the next line. The key says hidden, so false means the comments are shown.
        QVERIFY(settings.contains(QStringLiteral("HideDescrWnd")));
        QCOMPARE(settings.value(QStringLiteral("HideDescrWnd")).toBool(), false);
        QCOMPARE(button->property("image").toString(), QStringLiteral("hide_notes"));
        QCOMPARE(button->toolTip(), QStringLiteral("Hide Comments"));
        // No popover yet: no panel; it comes with the popover, since the choice says shown.
        QVERIFY(!rig.app->commentsController());
        rig.app->statusView()->mouseDown();
        QVERIFY(rig.app->commentsController());
        QVERIFY(rig.app->isCommentsPanelVisible());
        QCOMPARE(rig.app->commentsController()->parentWindow(), rig.popover());
        // Beside the popover, on its left.
        QVERIFY(rig.app->commentsController()->attachedWindow()->frameGeometry().right()
                <= rig.popover()->frameGeometry().left() + AppDelegate::kArrowStrip);

        button->click();
        QVERIFY(!rig.app->isCommentsPanelVisible());
        // The same QSettings object sees the new value, as Qt shares changes between objects for
        // one store within a process.
        QCOMPARE(settings.value(QStringLiteral("HideDescrWnd")).toBool(), true);
        QCOMPARE(button->property("image").toString(), QStringLiteral("show_notes"));
        // Hidden by choice: reopening the popover leaves it hidden.
        rig.app->statusView()->mouseDown();
        // The first click closed the popover and this one opens it again.
        rig.app->statusView()->mouseDown();
        QVERIFY(rig.open());
        QVERIFY(!rig.app->isCommentsPanelVisible());
        button->click();
        QVERIFY(rig.app->isCommentsPanelVisible());
        QCOMPARE(button->toolTip(), QStringLiteral("Hide Comments"));
    }

    // In the window mode the comments panel opens beside the window.
    void commentsBesideTheWindow()
    {
        // Built by hand because TrayRig forces the tray mode. The order matters as it does there:
        // the application is declared last and so goes first.
        QTemporaryDir folder;
        TKDocumentManager manager{TestLibrary::quietConfig(folder.path())};
        TestEngines engines;
        FakeAlerts alerts;
        AppDelegate::Options options;
        // No waiting for a tray, so the application turns to the window mode soon after the start,
        // though not within start() itself.
        options.trayWaitMs = 0;
        options.libraryFolder = [&folder] { return folder.path(); };
        AppDelegate app(engines.collaborators(manager, alerts), options);
        app.start();
        QTRY_VERIFY(app.isWindowMode());
        auto* button = app.recorderViewController()->findChild<QToolButton*>(QStringLiteral("showNotesButton"));
        button->click();
        QVERIFY(app.isCommentsPanelVisible());
        QCOMPARE(app.commentsController()->parentWindow(), static_cast<QWidget*>(app.window()));
        button->click();
        QVERIFY(!app.isCommentsPanelVisible());
    }

    // An import while the popover is closed opens it through the one show path.
    void importShowsThePopover()
    {
        TrayRig rig(QRect(10, 0, 22, 22));
        QVERIFY(!rig.open());
        // A folder apart from the library's, so the file really comes from outside.
        QTemporaryDir outside;
        const QString file = outside.filePath(QStringLiteral("Street.m4a"));
        QVERIFY(TestLibrary::makeRecording(file));
        QVERIFY(rig.app->recorderViewController()->importFilesToPath({file}, TKIndexPath()));
        // The popover is open by the time the import call returns, so no waiting is needed.
        QVERIFY(rig.open());
        QVERIFY(rig.app->statusView()->clicked());
    }
};

// Qt's plain test main is enough, as clicks, pointer and focus loss are all direct calls and no
// tray host or X server takes part.
QTEST_MAIN(TestTrayStates)
#include "tst_traystates.moc"
