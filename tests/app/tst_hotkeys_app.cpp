// The global hot keys of the application with a fake hot-key service: registered at start
// and on the preference's change, removed when switched off (and at start when
// "IgnoreGlobalHotKeys" is set); while they are registered, the recorder screen's own
// shortcuts for the same keys are off, so one press acts once. A press records from the
// test microphone, also while the preferences meter the input.
#include "AppDelegate.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "FakeHotKeyService.h"
#include "IsolatedTestMain.h"
#include "TestEngines.h"
#include "TestLibrary.h"
#include "TKLog.h"
#include "TestMedia.h"

#include <QSettings>
#include <QShortcut>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QKeyCombination kNewKey(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_R);
const QKeyCombination kContinueKey(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_C);

struct Rig {
    QTemporaryDir folder;
    TKDocumentManager manager{TestLibrary::quietConfig(folder.path())};
    TestEngines engines;
    FakeAlerts alerts;
    FakeChoosers choosers;
    FakeHotKeyService keys;
    std::unique_ptr<AppDelegate> app;

    explicit Rig(int trayWaitMs = 3600 * 1000)
    {
        AppDelegate::Options options;
        options.trayWaitMs = trayWaitMs;
        options.hotKeys = &keys;
        options.choosers = &choosers;
        options.libraryFolder = [this] { return folder.path(); };
        app = std::make_unique<AppDelegate>(engines.collaborators(manager, alerts), options);
        app->start();
    }
    ~Rig()
    {
        engines.recorder.stop();
        engines.recorder.stopLevelMetering();
    }
    bool recording() const { return engines.recorder.isRecording() || engines.recorder.isStarting(); }
    // The enabled state of the recorder screen's own shortcuts for the two keys.
    QList<bool> windowShortcutsEnabled() const
    {
        QList<bool> out;
        for (QShortcut* s : app->recorderViewController()->findChildren<QShortcut*>())
            if (s->key() == QKeySequence(kNewKey) || s->key() == QKeySequence(kContinueKey))
                out << s->isEnabled();
        return out;
    }
};

void setIgnoreHotKeys(bool ignore)
{
    QSettings().setValue(QStringLiteral("IgnoreGlobalHotKeys"), ignore);
}

} // namespace

class TestHotKeysApp : public QObject {
    Q_OBJECT
private slots:
    void init() { QSettings().clear(); }

    void onAndOff()
    {
        Rig rig;
        QCOMPARE(rig.keys.chords(), QList<QKeyCombination>({kNewKey, kContinueKey}));
        QVERIFY(rig.app->hasGlobalHotKeys());
        QCOMPARE(rig.windowShortcutsEnabled(), QList<bool>({false, false}));
        const QList<HotKeyService::Handle> handles{rig.keys.registrations.at(0).handle,
                                                   rig.keys.registrations.at(1).handle};

        setIgnoreHotKeys(true);
        rig.app->useHotKeysChanged();
        QVERIFY(rig.keys.registrations.isEmpty());
        QCOMPARE(rig.keys.unregistered, handles);
        QVERIFY(!rig.app->hasGlobalHotKeys());
        QCOMPARE(rig.windowShortcutsEnabled(), QList<bool>({true, true}));

        setIgnoreHotKeys(false);
        rig.app->useHotKeysChanged();
        rig.app->useHotKeysChanged(); // registered once only
        QCOMPARE(rig.keys.chords(), QList<QKeyCombination>({kNewKey, kContinueKey}));
    }

    // "IgnoreGlobalHotKeys" at start: nothing is registered, and removing the registrations
    // that were never made does nothing; a service that refuses the keys leaves the window's
    // own shortcuts on.
    void nothingRegistered_data()
    {
        QTest::addColumn<bool>("ignore");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("IgnoreGlobalHotKeys") << true << false;
        QTest::newRow("keys refused") << false << true;
    }
    void nothingRegistered()
    {
        QFETCH(bool, ignore);
        QFETCH(bool, refuse);
        setIgnoreHotKeys(ignore);
        QTemporaryDir folder;
        TKDocumentManager manager(TestLibrary::quietConfig(folder.path()));
        TestEngines engines;
        FakeAlerts alerts;
        FakeHotKeyService keys;
        keys.refuse = refuse;
        AppDelegate::Options options;
        options.trayWaitMs = 3600 * 1000;
        options.hotKeys = &keys;
        options.libraryFolder = [&] { return folder.path(); };
        AppDelegate app(engines.collaborators(manager, alerts), options);
        app.start();
        QVERIFY(keys.registrations.isEmpty());
        QVERIFY(!app.hasGlobalHotKeys());
        if (ignore)
            QCOMPARE(keys.unregistered, QList<HotKeyService::Handle>({0, 0}));
        for (QShortcut* s : app.recorderViewController()->findChildren<QShortcut*>())
            QVERIFY(s->isEnabled());
    }

    // A key pressed inside the window acts once: through the global key while it is
    // registered, through the window's own shortcut otherwise.
    void onePressActsOnce_data()
    {
        QTest::addColumn<bool>("global");
        QTest::newRow("global hot keys") << true;
        QTest::newRow("window shortcuts only") << false;
    }
    void onePressActsOnce()
    {
        QFETCH(bool, global);
        setIgnoreHotKeys(!global);
        TestMedia::drainMicrophone();
        TestLibrary::LiveMicrophone mic;
        Rig rig(0);
        QTRY_VERIFY(rig.app->isWindowMode());
        QWidget* window = rig.app->window();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QVERIFY(TestLibrary::scanNow(rig.manager));

        QTest::keyClick(window, Qt::Key_R, Qt::MetaModifier | Qt::ShiftModifier);
        // The global service has the key: the window's shortcut does not act on it.
        QCOMPARE(rig.recording(), !global);
        if (global)
            QVERIFY(rig.keys.press(kNewKey));
        QVERIFY(rig.recording());
        QTRY_VERIFY_WITH_TIMEOUT(rig.engines.recorder.isRecording(), 20000);
        if (global)
            QVERIFY(rig.keys.press(kNewKey));
        else
            QTest::keyClick(window, Qt::Key_R, Qt::MetaModifier | Qt::ShiftModifier);
        QVERIFY(!rig.recording());
    }

    // A hot key while the preferences meter the input: the recorder screen comes back, the
    // meter stops, and the recording starts (a new one, or the selected one continued).
    void pressWhilePreferencesMeter_data()
    {
        QTest::addColumn<bool>("continued");
        QTest::newRow("new recording") << false;
        QTest::newRow("continue") << true;
    }
    void pressWhilePreferencesMeter()
    {
        QFETCH(bool, continued);
        QSettings().setValue(QStringLiteral("SkipSilence"), true);
        TestMedia::drainMicrophone();
        TestLibrary::LiveMicrophone mic;
        Rig rig;
        QVERIFY(TestLibrary::makeRecording(rig.folder.filePath(QStringLiteral("Talk.m4a"))));
        QVERIFY(TestLibrary::scanNow(rig.manager));
        rig.app->enterTrayMode(false);
        rig.app->showPrefs();
        QCOMPARE(rig.app->currentViewController(), static_cast<QWidget*>(rig.app->prefsViewController()));
        QVERIFY(rig.engines.recorder.isLevelMetering());
        if (continued) {
            rig.app->recorderViewController()->setDoc(std::dynamic_pointer_cast<Document>(
                TestLibrary::childTitled(rig.manager.rawData(), QStringLiteral("Talk"))));
            QVERIFY(rig.app->recorderViewController()->doc());
        }

        QVERIFY(rig.keys.press(continued ? kContinueKey : kNewKey));
        QCOMPARE(rig.app->currentViewController(), static_cast<QWidget*>(rig.app->recorderViewController()));
        QVERIFY(!rig.engines.recorder.isLevelMetering());
        QTRY_VERIFY_WITH_TIMEOUT(rig.engines.recorder.isRecording(), 20000);
        const QString path = rig.engines.recorder.path();
        QCOMPARE(QFileInfo(path).fileName() == QLatin1String("Talk.m4a"), continued);
        QVERIFY(rig.keys.press(kNewKey));
        QVERIFY(!rig.recording());
    }

    // The quit releases the keys and stops access to the library folder. (Last: the quit ends
    // the process's permanent threads.)
    void releasedAtQuit()
    {
        QTemporaryDir outside;
        QSettings().setValue(QStringLiteral("SecurityBookmark"), outside.path().toUtf8());
        Rig rig;
        const QList<HotKeyService::Handle> handles{rig.keys.registrations.at(0).handle,
                                                   rig.keys.registrations.at(1).handle};
        TKLogCapture capture;
        rig.app->quit();
        QVERIFY(rig.keys.registrations.isEmpty());
        QCOMPARE(rig.keys.unregistered, handles);
        QVERIFY(!rig.app->hasGlobalHotKeys());
        QVERIFY(capture.lines().contains(QStringLiteral("FILES::Disabled access to output folder:\n\t") + outside.path()));
    }
};

MURMELO_ISOLATED_TEST_MAIN(TestHotKeysApp)
#include "tst_hotkeys_app.moc"
