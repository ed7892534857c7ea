// The application's start-up: the order of its steps as a call log (the recorder holds the
// stored settings when the hot keys are registered), the popover or window after a normal
// start and after a start at login, the library folder handed to the library manager or
// asked for again, access to a folder outside the container, the copy offer when the
// library folder changes, files given to the application, and the notification callbacks.
#include "AppDelegate.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "FakeDesktop.h"
#include "FakeHotKeyService.h"
#include "IsolatedTestMain.h"
#include "PushClient.h"
#include "TKLog.h"
#include "TKSyncManager.h"
#include "TestEngines.h"
#include "TestLibrary.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// An application on a library of its own, with fake alerts, choosers and hot keys, whose
// start-up steps are written into `log`.
struct Rig {
    QTemporaryDir folder;
    TKDocumentManager manager{TestLibrary::quietConfig(folder.path())};
    TestEngines engines;
    FakeAlerts alerts;
    FakeChoosers choosers;
    FakeHotKeyService keys;
    QStringList log;
    int syncTicks = 0;
    AppDelegate::Options options;
    std::unique_ptr<AppDelegate> app;

    explicit Rig(bool atLogin = false, int trayWaitMs = 3600 * 1000)
    {
        options.trayWaitMs = trayWaitMs;
        options.hotKeys = &keys;
        options.choosers = &choosers;
        options.terminateHelperApp = [this, atLogin] {
            log << QStringLiteral("terminateHelperApp");
            return atLogin;
        };
        options.setupRateUs = [this] { log << QStringLiteral("setupRateUs"); };
        options.isSyncing = [this] {
            ++syncTicks;
            return false;
        };
        keys.onRegister = [this](const QString& id) {
            TKRecorder& r = engines.recorder;
            log << QStringLiteral("register %1: quality %2, device %3, skip %4, threshold %5")
                       .arg(id)
                       .arg(r.quality())
                       .arg(r.inputDeviceUID())
                       .arg(r.skipSilence())
                       .arg(r.threshold());
        };
    }
    ~Rig()
    {
        app.reset();
        IsolatedTest::waitForFileThread();
    }
    void make() { app = std::make_unique<AppDelegate>(engines.collaborators(manager, alerts), options); }
    void start()
    {
        make();
        app->start();
    }
};

QSettings settings()
{
    return QSettings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
}

// Makes a folder immutable (true) or not: even root can then not write into it.
bool setImmutable(const QString& path, bool immutable)
{
    QProcess p;
    p.start(QStringLiteral("chattr"), {immutable ? QStringLiteral("+i") : QStringLiteral("-i"), path});
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A chooser during which the application loses the focus (to the dialog).
class FocusLosingChoosers : public FakeChoosers {
public:
    using FakeChoosers::chooseFolder;
    QString chooseFolder(const QString& title, const QString& prompt, const QString& folder) override
    {
        app->windowResignKey();
        hideTimerWhileOpen = app->isHideTimerActive();
        return FakeChoosers::chooseFolder(title, prompt, folder);
    }
    AppDelegate* app = nullptr;
    bool hideTimerWhileOpen = true;
};

class RecordingPushClient : public PushClient {
public:
    void setDeviceToken(const QByteArray& t) override { token = t; }
    QStringList channels() const override { return list; }
    void setChannels(const QStringList& c) override { list = c; }
    void saveInBackground() override { ++saves; }
    void trackAppOpened(const QVariantMap& payload) override { opened.append(payload); }
    QByteArray token;
    QStringList list;
    int saves = 0;
    QList<QVariantMap> opened;
};

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void init() { settings().clear(); }

    // The recorder's settings are pushed before the hot keys are registered, the rate prompt is
    // set up late; the popover (tray) opens half a second after a normal start and stays closed
    // after a start at login; the window (no tray) opens minimised at login.
    void startOrder_data()
    {
        QTest::addColumn<bool>("atLogin");
        QTest::addColumn<bool>("tray");
        QTest::newRow("normal start, tray") << false << true;
        QTest::newRow("start at login, tray") << true << true;
        QTest::newRow("normal start, window") << false << false;
        QTest::newRow("start at login, window") << true << false;
    }
    void startOrder()
    {
        QFETCH(bool, atLogin);
        QFETCH(bool, tray);
        {
            QSettings s = settings();
            s.setValue(QStringLiteral("RecQuality"), 1); // Low
            s.setValue(QStringLiteral("InputDeviceUID"), QStringLiteral("murmelo-test-input"));
            s.setValue(QStringLiteral("SkipSilence"), true);
            s.setValue(QStringLiteral("Threshold"), -40.5);
        }
        Rig rig(atLogin, tray ? 3600 * 1000 : 0);
        QElapsedTimer sinceStart;
        sinceStart.start();
        rig.start();
        const QString settingsAtRegistration
            = QStringLiteral(": quality 2, device murmelo-test-input, skip 1, threshold -40.5");
        QCOMPARE(rig.log, QStringList({QStringLiteral("terminateHelperApp"),
                                       QStringLiteral("register new-recording") + settingsAtRegistration,
                                       QStringLiteral("register continue-recording") + settingsAtRegistration,
                                       QStringLiteral("setupRateUs")}));
        QCOMPARE(rig.app->startedAtLogin(), atLogin);

        if (tray) {
            // A tray host found at once.
            rig.app->enterTrayMode(false);
            QVERIFY(!rig.app->isPopoverVisible());
            // The sync-icon timer's second tick comes well after the popover's moment.
            QTRY_VERIFY(rig.syncTicks >= 2);
            QCOMPARE(rig.app->isPopoverVisible(), !atLogin);
            if (!atLogin)
                QVERIFY(sinceStart.elapsed() >= AppDelegate::kShowAfterStartMs);
        } else {
            QTRY_VERIFY(rig.app->isWindowMode());
            QTRY_VERIFY(rig.app->window()->isVisible());
            QCOMPARE(rig.app->window()->isMinimized(), atLogin);
        }
    }

    // The stored library folder goes to the library manager when it can be read and written;
    // otherwise the user is asked to select it again. Declining stores the folder in use.
    void libraryFolderAtStart_data()
    {
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("chosen"); // "", "other" or "same"
        QTest::newRow("writable") << true << "";
        QTest::newRow("not writable, chooser cancelled") << false << "";
        QTest::newRow("not writable, another folder chosen") << false << "other";
        QTest::newRow("not writable, the same folder chosen") << false << "same";
    }
    void libraryFolderAtStart()
    {
        QFETCH(bool, writable);
        QFETCH(QString, chosen);
        QTemporaryDir stored;
        QTemporaryDir other;
        settings().setValue(QStringLiteral("OutputLibFolder"), stored.path());
        if (!writable)
            QVERIFY2(setImmutable(stored.path(), true), "chattr +i failed");
        const auto unlock = qScopeGuard([&] { setImmutable(stored.path(), false); });

        Rig rig;
        if (chosen == "other")
            rig.choosers.folders << other.path();
        else if (chosen == "same")
            rig.choosers.folders << stored.path();
        rig.alerts.answers << 0 << 1; // "Select...", then "No" to the copy offer
        rig.start();

        if (writable) {
            QVERIFY(rig.alerts.shown.isEmpty());
            QTRY_COMPARE(rig.manager.documentsFolder(), stored.path());
            return;
        }
        QVERIFY(!rig.alerts.shown.isEmpty());
        const FakeAlerts::Shown& ask = rig.alerts.shown.first();
        QCOMPARE(ask.text, QStringLiteral("Select the folder with your recordings"));
        QCOMPARE(ask.buttons, QStringList{QStringLiteral("Select...")});
        QCOMPARE(ask.informative, QStringLiteral("This will provide access to your recordings."));
        QCOMPARE(rig.choosers.titles, QStringList{QStringLiteral("Select the folder with your recordings")});
        const QString storedNow = settings().value(QStringLiteral("OutputLibFolder")).toString();
        if (chosen.isEmpty()) {
            QCOMPARE(rig.alerts.shown.size(), 1);
            QCOMPARE(storedNow, rig.folder.path());
            QCOMPARE(rig.manager.documentsFolder(), rig.folder.path());
        } else if (chosen == "same") {
            // Selecting the stored folder again offers no copy.
            QCOMPARE(rig.alerts.shown.size(), 1);
            QCOMPARE(storedNow, stored.path());
        } else {
            QCOMPARE(rig.alerts.texts().last(),
                     QStringLiteral("Do you want to copy all previous recordings to the specified folder?"));
            QCOMPARE(storedNow, other.path());
            QTRY_COMPARE(rig.manager.documentsFolder(), other.path());
        }
    }

    // A folder outside the container is reached through its bookmark (its path): access is
    // started at creation and stopped on request, each logged; without a bookmark nothing.
    void folderAccess()
    {
        QTemporaryDir outside;
        {
            TKLogCapture capture;
            Rig rig;
            rig.make();
            QVERIFY(!capture.contains(QStringLiteral("access to output folder")));
        }
        settings().setValue(QStringLiteral("SecurityBookmark"), outside.path().toUtf8());
        TKLogCapture capture;
        Rig rig;
        rig.make();
        QVERIFY(capture.lines().contains(QStringLiteral("FILES::Enabled access to output folder:\n\t") + outside.path()));
        rig.app->enableAccessToOutputFolder(false);
        QVERIFY(capture.lines().contains(QStringLiteral("FILES::Disabled access to output folder:\n\t") + outside.path()));
    }

    // Another library folder: the copy is offered unless the folder is the one in use or the
    // one stored before, however it is spelled; the library switches and the screen clears.
    void copyOffer_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<bool>("offered");
        QTest::newRow("the current folder with a trailing slash") << "current/" << false;
        QTest::newRow("the current folder through ..") << "current/sub/.." << false;
        QTest::newRow("the current folder through a symlink") << "link" << false;
        QTest::newRow("the stored folder with a trailing slash") << "stored/" << false;
        QTest::newRow("another folder") << "other" << true;
    }
    void copyOffer()
    {
        QFETCH(QString, spelling);
        QFETCH(bool, offered);
        QTemporaryDir place;
        const QString stored = place.filePath(QStringLiteral("stored"));
        const QString other = place.filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(stored) && QDir().mkpath(other));
        settings().setValue(QStringLiteral("OutputLibFolder"), stored);

        Rig rig;
        rig.options.libraryFolder = [&rig] { return rig.folder.path(); };
        QVERIFY(QDir().mkpath(rig.folder.filePath(QStringLiteral("sub"))));
        QVERIFY(QFile::link(rig.folder.path(), place.filePath(QStringLiteral("link"))));
        QVERIFY(TestLibrary::makeRecording(rig.folder.filePath(QStringLiteral("Talk.m4a"))));
        rig.start();
        QVERIFY(TestLibrary::scanNow(rig.manager));
        rig.app->recorderViewController()->setDoc(std::dynamic_pointer_cast<Document>(
            TestLibrary::childTitled(rig.manager.rawData(), QStringLiteral("Talk"))));
        QVERIFY(rig.app->recorderViewController()->doc());

        QString path = spelling;
        path.replace(QLatin1String("current"), rig.folder.path());
        if (QDir::isRelativePath(path))
            path = place.filePath(path);
        rig.alerts.answers << 1; // "No"
        rig.app->prefsViewController()->setOutputFolder(path);
        QCOMPARE(rig.alerts.texts().contains(
                     QStringLiteral("Do you want to copy all previous recordings to the specified folder?")),
                 offered);
        if (offered)
            QCOMPARE(rig.alerts.shown.last().buttons, QStringList({QStringLiteral("Copy"), QStringLiteral("No")}));
        QVERIFY(!rig.app->recorderViewController()->doc());
        QTRY_COMPARE(QFileInfo(rig.manager.documentsFolder()).canonicalFilePath(), QFileInfo(path).canonicalFilePath());
    }

    // The popover does not hide when the focus goes to the folder chooser.
    void popoverStaysWhileChoosingFolder()
    {
        Rig rig(true);
        FocusLosingChoosers choosers;
        rig.options.choosers = &choosers;
        rig.start();
        choosers.app = rig.app.get();
        rig.app->enterTrayMode(false);
        rig.app->toggleAttachedWindowAtPoint(QPointF(100, 0));
        QVERIFY(rig.app->isPopoverVisible());
        QVERIFY(!rig.app->prefsViewController()->selectOutputFolder(QStringLiteral("Select a folder")));
        QVERIFY(!choosers.hideTimerWhileOpen);
        rig.app->windowResignKey();
        QVERIFY(rig.app->isHideTimerActive());
    }

    // Files given before the recorder screen exists wait for it; a missing path is refused by
    // openFile, while openFiles starts one import of everything it is given.
    void openFiles()
    {
        QTemporaryDir outside;
        QStringList files;
        for (const char* name : {"One.m4a", "Two.m4a", "Three.m4a"}) {
            files << outside.filePath(QString::fromLatin1(name));
            QVERIFY(TestLibrary::makeRecording(files.last()));
        }
        Rig rig;
        rig.options.libraryFolder = [&rig] { return rig.folder.path(); };
        rig.make();
        QVERIFY(!rig.app->openFile(outside.filePath(QStringLiteral("Missing.m4a"))));
        QVERIFY(rig.app->openFile(files.at(0)));
        QVERIFY(rig.app->openFiles(files.mid(1)));
        QVERIFY(!QFileInfo::exists(rig.folder.filePath(QStringLiteral("One.m4a"))));
        rig.app->start();
        for (const char* name : {"One.m4a", "Two.m4a", "Three.m4a"})
            QTRY_VERIFY(QFileInfo::exists(rig.folder.filePath(QString::fromLatin1(name))));

        // One import of all three given at once, the missing one among them.
        QVERIFY(!rig.app->openFile(outside.filePath(QStringLiteral("Missing.m4a"))));
        QVERIFY(!rig.app->openFiles({outside.filePath(QStringLiteral("Missing.m4a"))}));
    }

    // The notification callbacks store what they are given and open web pages only.
    void notifications()
    {
        RecordingPushClient push;
        FakeUrlOpener opener;
        UrlOpener::setInstance(&opener);
        const auto restore = qScopeGuard([] { UrlOpener::setInstance(nullptr); });
        Rig rig;
        rig.options.pushClient = &push;
        rig.make();

        rig.app->didRegisterForRemoteNotificationsWithDeviceToken("token-1");
        rig.app->didRegisterForRemoteNotificationsWithDeviceToken("token-2");
        QCOMPARE(settings().value(QStringLiteral("deviceToken")).toByteArray(), QByteArray("token-2"));
        QCOMPARE(push.token, QByteArray("token-2"));
        QCOMPARE(push.list, QStringList{QStringLiteral("Zozode")});
        rig.app->updateRegisterRemoteNotificationWithToken("token-2", false);
        QVERIFY(push.token.isEmpty() && push.list.isEmpty());
        QCOMPARE(push.saves, 3);

        rig.app->didDeliverNotification();
        QCOMPARE(settings().value(QStringLiteral("Delivered")).toInt(), 1);
        rig.app->didReceiveRemoteNotification({{QStringLiteral("url"), QStringLiteral("https://example.org/news")}});
        QCOMPARE(rig.app->remoteURL(), QStringLiteral("https://example.org/news"));
        rig.app->didActivateNotification();
        QCOMPARE(opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/news"))});
        QVERIFY(rig.app->remoteURL().isEmpty());
        QCOMPARE(settings().value(QStringLiteral("didActive")).toInt(), 1);
        QVERIFY(rig.app->shouldPresentNotification());

        for (const char* refused : {"file:///etc/passwd", "ftp://example.org/x", "javascript:alert(1)", "not a url"})
            QVERIFY2(!rig.app->openAppWithUrl(QString::fromLatin1(refused)), refused);
        rig.app->didReceiveRemoteNotification({{QStringLiteral("url"), QStringLiteral("file:///etc/passwd")}});
        rig.app->didActivateNotification();
        QCOMPARE(opener.opened.size(), 1);
        QVERIFY(rig.app->openAppWithUrl(QStringLiteral("http://example.org/")));
        QCOMPARE(opener.opened.size(), 2);
    }

    // What synchronisation tells the user (held-back deletions) reaches the user: an alert in
    // the window mode; nothing for an empty text or after the application stopped listening.
    void syncNoticeIsShown()
    {
        TKSyncManager sync(QHash<QString, TKSyncService*>{});
        {
            Rig rig(false, 0);
            rig.options.syncManager = &sync;
            rig.start();
            QTRY_VERIFY(rig.app->isWindowMode());
            sync.syncNotice(QStringLiteral("Dropbox"), QString());
            QVERIFY(rig.alerts.texts().isEmpty());
            sync.syncNotice(QStringLiteral("Dropbox"), QStringLiteral("Deletions held back"));
            QTRY_COMPARE(rig.alerts.texts(), QStringList{QStringLiteral("Deletions held back")});
        }
        // The application gone, a notice finds no listener left behind.
        sync.syncNotice(QStringLiteral("Dropbox"), QStringLiteral("Later"));
    }
};

MURMELO_ISOLATED_TEST_MAIN(TestStartup)
#include "tst_startup.moc"
