// The tray icon as a StatusNotifierItem host sees it (the private X server and our fake
// StatusNotifierWatcher on the private bus): the icon's pixels per state (recording red,
// syncing, dark and light panel), and Activate toggling the popover, which opens at the
// pointer since such hosts give no place.
#include "AppDelegate.h"
#include "AttachedWindow.h"
#include "FakeAlerts.h"
#include "FakeStatusNotifierWatcher.h"
#include "M4AFileConverter.h"
#include "StatusItemView.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TestLibrary.h"
#include "XcbTest.h"
#include "TestSettings.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QScreen>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

class TestTrayIcon : public QObject {
    Q_OBJECT
    // The watcher exists before anything asks Qt about the tray: Qt decides once.
    FakeStatusNotifierWatcher m_watcher;
    QTemporaryDir m_folder;
    std::unique_ptr<TKDocumentManager> m_manager;
    TKRecorder m_recorder;
    TKAudioPlayer m_player;
    TKAudioEditor m_editor;
    M4AFileConverter m_converter;
    FakeAlerts m_alerts;
    std::atomic<bool> m_syncing{false};
    std::atomic<bool> m_dark{false};
    std::unique_ptr<AppDelegate> m_app;

    // Whether the icon, as the host reads it, comes to show the wanted state.
    bool iconBecomes(const std::function<bool(const QImage&)>& wanted, QImage* image = nullptr)
    {
        return QTest::qWaitFor(
            [&] {
                const QImage i = m_watcher.iconPixmap();
                if (i.isNull() || !wanted(i))
                    return false;
                if (image)
                    *image = i;
                return true;
            },
            5000);
    }

private slots:
    void initTestCase()
    {
        TestSettings::isolate();
        QVERIFY(m_watcher.isRunning());
        m_manager = std::make_unique<TKDocumentManager>(TestLibrary::quietConfig(m_folder.path()));
        AppDelegate::Options options;
        options.trayWaitMs = 5000;
        options.terminateHelperApp = [] { return true; };
        options.libraryFolder = [this] { return m_folder.path(); };
        options.isSyncing = [this] { return m_syncing.load(); };
        m_app = std::make_unique<AppDelegate>(
            RecorderViewController::Collaborators{*m_manager, m_recorder, m_player, m_editor, m_converter, m_alerts},
            options);
        m_app->start();
        QTRY_VERIFY_WITH_TIMEOUT(m_app->statusView(), 5000);
        m_app->statusView()->setDarkSource([this] { return m_dark.load(); });
        QTRY_COMPARE_WITH_TIMEOUT(m_watcher.items().size(), 1, 5000);
        QVERIFY(!m_app->isWindowMode());
    }
    void cleanupTestCase() { m_app.reset(); }

    void iconPixels_data()
    {
        QTest::addColumn<bool>("recording");
        QTest::addColumn<bool>("syncing");
        QTest::addColumn<bool>("dark");
        QTest::newRow("light panel") << false << false << false;
        QTest::newRow("dark panel") << false << false << true;
        QTest::newRow("recording") << true << false << false;
        QTest::newRow("syncing") << false << true << false;
        QTest::newRow("recording, syncing, dark") << true << true << true;
    }
    void iconPixels()
    {
        QFETCH(bool, recording);
        QFETCH(bool, syncing);
        QFETCH(bool, dark);
        m_dark = dark;
        m_syncing = syncing;
        StatusItemView* view = m_app->statusView();
        // The recorder's notices reach the icon through the application.
        if (recording)
            m_app->recordingStarted();
        else
            m_app->recordingStopped();
        // The dark source is read at each drawing: a state change redraws.
        view->setClicked(true);
        view->setClicked(false);
        QTRY_COMPARE_WITH_TIMEOUT(view->syncing(), syncing, 2000);

        const auto body = [](const QImage& i) { return i.pixelColor(i.width() / 2, i.height() * 6 / 22); };
        const auto badge = [](const QImage& i) { return i.pixelColor(i.width() * 20 / 22, i.height() * 15 / 22); };
        QImage image;
        QVERIFY(iconBecomes([&](const QImage& i) {
            const QColor b = body(i);
            const bool bodyOk = recording ? (b.red() > 200 && b.green() < 80)
                                          : dark ? b.lightness() > 200 : (b.lightness() < 80 && b.alpha() > 200);
            const QColor s = badge(i);
            return bodyOk && (s.blue() > 150 && s.red() < 100 && s.alpha() > 200) == syncing;
        }, &image));
        QCOMPARE(image.size(), QSize(StatusItemView::kIconSide, StatusItemView::kIconSide));
    }

    // Activate is a click; the host gives no place, so the popover opens at the pointer.
    void activateToggles()
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        const QPoint pointer(screen.right() - 5, screen.top() + 3);
        QVERIFY(XcbTest::xdotool({"mousemove", QString::number(pointer.x()), QString::number(pointer.y())}));
        QTRY_COMPARE(QCursor::pos(), pointer);
        m_watcher.activate(pointer.x(), pointer.y());
        QTRY_VERIFY(m_app->isPopoverVisible());
        QVERIFY(m_app->statusView()->clicked());
        AttachedWindow* popover = m_app->attachedWindow();
        QCOMPARE(popover->side(), 1);
        QVERIFY(screen.contains(popover->frameGeometry()));
        QCOMPARE(popover->frameGeometry().top(), pointer.y() + 5);
        QCOMPARE(popover->frameGeometry().right(), screen.right());
        // The highlighted icon reaches the host.
        QVERIFY(iconBecomes([](const QImage& i) {
            return i.pixelColor(0, 0) == QGuiApplication::palette().color(QPalette::Highlight);
        }));

        m_watcher.activate(pointer.x(), pointer.y());
        QTRY_VERIFY(!m_app->isPopoverVisible());
        QVERIFY(!m_app->statusView()->clicked());
        QVERIFY(iconBecomes([](const QImage& i) { return i.pixelColor(0, 0).alpha() == 0; }));
    }
};

MURMELO_XCB_TEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
