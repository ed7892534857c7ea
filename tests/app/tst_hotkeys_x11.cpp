// The global hot keys on the private X server with the session's real hot-key service: a
// Super+Shift+R typed while no window of the application is shown starts one recording from
// the test microphone, and a second press stops it.
#include "AppDelegate.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "IsolatedTestMain.h"
#include "TestEngines.h"
#include "TestLibrary.h"
#include "TestMedia.h"
#include "XcbTest.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

class TestHotKeysX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is needed");
    }

    void keysFromAnywhere()
    {
        TestMedia::drainMicrophone();
        TestLibrary::LiveMicrophone mic;
        QTemporaryDir folder;
        TKDocumentManager manager(TestLibrary::quietConfig(folder.path()));
        QVERIFY(TestLibrary::waitForScan(manager, 0));
        TestEngines engines;
        FakeAlerts alerts;
        FakeChoosers choosers;
        const std::unique_ptr<HotKeyService> service = HotKeyService::create();
        AppDelegate::Options options;
        options.trayWaitMs = 3600 * 1000; // no window of ours takes the keys
        options.hotKeys = service.get();
        options.choosers = &choosers;
        options.libraryFolder = [&] { return folder.path(); };
        AppDelegate app(engines.collaborators(manager, alerts), options);
        app.start();
        QVERIFY2(app.hasGlobalHotKeys(), "the session's hot-key service registered nothing");
        const QStringList pressNewRecordingKey{QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                                               QStringLiteral("super+shift+r")};

        QVERIFY(XcbTest::xdotool(pressNewRecordingKey));
        QTRY_VERIFY_WITH_TIMEOUT(engines.recorder.isRecording(), 20000);
        QVERIFY(XcbTest::xdotool(pressNewRecordingKey));
        QTRY_VERIFY_WITH_TIMEOUT(!engines.recorder.isRecording() && !engines.recorder.isStarting(), 20000);
        QCOMPARE(QDir(folder.path()).entryList({QStringLiteral("*.m4a")}, QDir::Files).size(), 1);

        // Switched off: the keys are released.
        QSettings().setValue(QStringLiteral("IgnoreGlobalHotKeys"), true);
        app.useHotKeysChanged();
        QVERIFY(!app.hasGlobalHotKeys());
    }
};

int main(int argc, char* argv[])
{
    QTemporaryDir home;
    if (!XcbTest::useTestDisplay() || !IsolatedTest::isolate(home))
        return 1;
    QApplication app(argc, argv);
    TestHotKeysX11 tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_hotkeys_x11.moc"
