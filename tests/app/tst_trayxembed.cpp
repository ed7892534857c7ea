// The tray under the private X server with our XEmbed tray host: no host (the window mode),
// a host that appears after the start, and a host at the top right and at the bottom left of
// the screen, where a click on the icon opens the popover on screen next to it and a click
// elsewhere hides it.
#include "AppDelegate.h"
#include "AttachedWindow.h"
#include "FakeAlerts.h"
#include "M4AFileConverter.h"
#include "StatusItemView.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TestEngines.h"
#include "TestLibrary.h"
#include "WindowSpaces.h"
#include "XEmbedTrayHost.h"
#include "XcbTest.h"
#include "TestSettings.h"

#include <QTemporaryDir>

#include <memory>

namespace {
struct Rig {
    QTemporaryDir folder;
    TKDocumentManager manager{TestLibrary::quietConfig(folder.path())};
    TestEngines engines;
    FakeAlerts alerts;
    std::unique_ptr<AppDelegate> app;

    Rig(int trayWaitMs, bool atLogin)
    {
        AppDelegate::Options options;
        options.trayWaitMs = trayWaitMs;
        options.terminateHelperApp = [atLogin] { return atLogin; };
        options.libraryFolder = [this] { return folder.path(); };
        options.isSyncing = [] { return false; };
        app = std::make_unique<AppDelegate>(engines.collaborators(manager, alerts), options);
        app->start();
    }
};
// Our icon is docked: the host shows it where the icon says it is. (Qt may make a new icon
// window when a tray appears while it starts; the one it leaves behind docks for a moment.)
bool ourIconDocked(const XEmbedTrayHost& host, AppDelegate& app)
{
    return app.statusView() && app.statusView()->trayIcon()
        && host.iconRects().contains(app.statusView()->trayIcon()->geometry());
}
} // namespace

class TestTrayXEmbed : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        TestSettings::isolate();
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is needed");
    }

    // No host within the wait: the window; a host that comes later: the icon, and the
    // recorder screen moves into the popover.
    void windowModeThenHostAppears()
    {
        Rig rig(300, false);
        QTRY_VERIFY(rig.app->isWindowMode());
        QTRY_VERIFY(rig.app->window()->isVisible());
        QVERIFY(!rig.app->statusView());
        QCOMPARE(rig.app->recorderViewController()->window(), rig.app->window());

        XEmbedTrayHost host(XEmbedTrayHost::Edge::TopRight);
        QVERIFY(host.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(rig.app->statusView(), 5000);
        QVERIFY(!rig.app->isWindowMode());
        QTRY_VERIFY_WITH_TIMEOUT(ourIconDocked(host, *rig.app), 5000);
        // No popover of its own accord after a late host; a click opens it.
        QVERIFY(!rig.app->isPopoverVisible());
        QVERIFY(XcbTest::click(rig.app->statusView()->trayIcon()->geometry().center()));
        QTRY_VERIFY(rig.app->isPopoverVisible());
        QCOMPARE(rig.app->recorderViewController()->window(), rig.app->attachedWindow());
        QTRY_VERIFY(QGuiApplication::focusWindow() == rig.app->attachedWindow()->windowHandle());
        QVERIFY(XcbTest::click(host.deskRect().center()));
        QTRY_VERIFY(!rig.app->isPopoverVisible());
    }

    void clickOpensAndClickElsewhereHides_data()
    {
        QTest::addColumn<XEmbedTrayHost::Edge>("edge");
        QTest::addColumn<int>("side");
        QTest::newRow("top right") << XEmbedTrayHost::Edge::TopRight << 1;
        QTest::newRow("bottom left") << XEmbedTrayHost::Edge::BottomLeft << 3;
    }
    void clickOpensAndClickElsewhereHides()
    {
        QFETCH(XEmbedTrayHost::Edge, edge);
        QFETCH(int, side);
        XEmbedTrayHost host(edge);
        QVERIFY(host.isRunning());
        // A start at login: the popover stays closed until the icon is clicked.
        Rig rig(5000, true);
        QTRY_VERIFY_WITH_TIMEOUT(rig.app->statusView(), 5000);
        QVERIFY(!rig.app->isWindowMode());
        QTRY_VERIFY_WITH_TIMEOUT(ourIconDocked(host, *rig.app), 5000);
        const QRect icon = rig.app->statusView()->trayIcon()->geometry();
        QVERIFY(!rig.app->isPopoverVisible());

        QVERIFY(XcbTest::click(icon.center()));
        QTRY_VERIFY(rig.app->isPopoverVisible());
        AttachedWindow* popover = rig.app->attachedWindow();
        QVERIFY(rig.app->statusView()->clicked());
        QCOMPARE(popover->side(), side);
        const QRect frame = popover->frameGeometry();
        QVERIFY2(host.screenRect().contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                   .arg(frame.x()).arg(frame.y())
                                                                   .arg(frame.width()).arg(frame.height())));
        // Next to the icon: 5 pixels below or above it, overlapping it sideways.
        if (side == 1)
            QCOMPARE(frame.top(), icon.bottom() + 1 + 5);
        else
            QCOMPARE(frame.bottom() + 1, icon.top() - 5);
        QVERIFY(frame.left() <= icon.right() && frame.right() >= icon.left());
        QTRY_VERIFY(QGuiApplication::focusWindow() == popover->windowHandle());
        // On every desktop of the window manager.
        QCOMPARE(WindowSpaces::desktopOf(popover), 0xFFFFFFFFL);

        // A click into another window: the application loses the focus, the popover hides.
        QVERIFY(XcbTest::click(host.deskRect().center()));
        QTRY_VERIFY(!rig.app->isPopoverVisible());
        QVERIFY(!rig.app->statusView()->clicked());

        // A double click on the icon counts as one click: it opens, and one more click closes
        // (after two toggles that click would open it instead).
        QVERIFY(XcbTest::xdotool({"mousemove", QString::number(icon.center().x()), QString::number(icon.center().y()),
                                  "click", "--repeat", "2", "--delay", "80", "1"}));
        QTRY_VERIFY(rig.app->isPopoverVisible());
        QVERIFY(XcbTest::click(icon.center()));
        QTRY_VERIFY(!rig.app->isPopoverVisible());
        QVERIFY(!rig.app->statusView()->clicked());
    }
};

MURMELO_XCB_TEST_MAIN(TestTrayXEmbed)
#include "tst_trayxembed.moc"
