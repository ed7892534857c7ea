// The login helper as a real program on the test services' session bus: a copy of it runs in
// a temporary tree with a stand-in Murmelo at its relative path (fake_murmelo.cpp).
#include "LHAppDelegate.h"
#include "MurmeloBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

QDBusConnectionInterface* busInterface()
{
    return QDBusConnection::sessionBus().interface();
}

bool isOwned(const QString& name)
{
    return busInterface()->isServiceRegistered(name).value();
}

// A call to the stand-in Murmelo on the bus.
bool callFake(const QString& method, const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(MurmeloBus::kMurmeloService, QStringLiteral("/fake"),
                                                       QStringLiteral("com.tarnwick.FakeMurmelo"), method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call).type() == QDBusMessage::ReplyMessage;
}

// <tmp>/loginhelper/dawnlatch, a copy of the helper (a link would take the helper's folder
// from the link's target), and the stand-in Murmelo where the helper looks for Murmelo.
struct HelperTree {
    QTemporaryDir dir;
    QString helper;
    QString murmelo;
    QString startLog;
    QProcess process;
    QByteArray log;

    explicit HelperTree(bool withMurmelo = true)
    {
        const QString folder = dir.filePath(QStringLiteral("loginhelper"));
        helper = QDir(folder).filePath(QStringLiteral("dawnlatch"));
        murmelo = QDir::cleanPath(QDir(folder).filePath(QStringLiteral(MURMELO_RELATIVE_PATH)));
        startLog = dir.filePath(QStringLiteral("started.log"));
        QDir().mkpath(folder);
        QDir().mkpath(QFileInfo(murmelo).absolutePath());
        QFile::copy(QStringLiteral(DAWNLATCH_BINARY), helper);
        if (withMurmelo)
            QFile::copy(QStringLiteral(FAKE_MURMELO_BINARY), murmelo);
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { log += process.readAllStandardError(); });
    }

    ~HelperTree()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        // The stand-in outlives the helper (it is started detached).
        if (isOwned(MurmeloBus::kMurmeloService))
            callFake(QStringLiteral("Quit"));
        QTRY_VERIFY(!isOwned(MurmeloBus::kMurmeloService));
    }

    QList<QByteArray> startedLines() const
    {
        QFile f(startLog);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QList<QByteArray> lines = f.readAll().split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

    void start(const QMap<QString, QString>& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MURMELO_LOG"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKE_MURMELO_LOG"), startLog);
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
        process.start(helper, {});
    }

    // Waits for the helper's end: whether it ended by itself, normally, with `code`.
    bool finishedWith(int code)
    {
        if (!process.waitForFinished(20000))
            return false;
        log += process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code;
    }
};

} // namespace

class TestDawnlatch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under scripts/with-test-services.sh");
        QVERIFY(QFileInfo(QStringLiteral(DAWNLATCH_BINARY)).isExecutable());
        QVERIFY(QFileInfo(QStringLiteral(FAKE_MURMELO_BINARY)).isExecutable());
        QVERIFY(!isOwned(MurmeloBus::kMurmeloService));
        QVERIFY(!isOwned(MurmeloBus::kHelperService));
    }

    // Murmelo's executable is found from the helper's folder, canonicalised.
    void findsMurmeloBesideItself()
    {
        HelperTree tree;
        const QString folder = QFileInfo(tree.helper).absolutePath();
        QCOMPARE(LHAppDelegate::murmeloExecutable(folder), QFileInfo(tree.murmelo).canonicalFilePath());
        QVERIFY(QFile::remove(tree.murmelo));
        QCOMPARE(LHAppDelegate::murmeloExecutable(folder), QString());
        // A link there leads to its target.
        const QString target = tree.dir.filePath(QStringLiteral("elsewhere/real-murmelo"));
        QDir().mkpath(QFileInfo(target).absolutePath());
        QVERIFY(QFile::copy(QStringLiteral(FAKE_MURMELO_BINARY), target));
        QVERIFY(QFile::link(target, tree.murmelo));
        QCOMPARE(LHAppDelegate::murmeloExecutable(folder), QFileInfo(target).canonicalFilePath());
    }

    // Murmelo runs already, or another helper waits for it: nothing to launch.
    void quitsWithoutLaunching_data()
    {
        QTest::addColumn<QString>("ownedName");
        QTest::newRow("Murmelo runs") << MurmeloBus::kMurmeloService;
        QTest::newRow("another helper") << MurmeloBus::kHelperService;
    }
    void quitsWithoutLaunching()
    {
        QFETCH(QString, ownedName);
        HelperTree tree;
        QVERIFY(QDBusConnection::sessionBus().registerService(ownedName));
        const auto release = qScopeGuard([&] { QDBusConnection::sessionBus().unregisterService(ownedName); });
        tree.start();
        QVERIFY2(tree.finishedWith(0), tree.log.constData());
        QVERIFY2(!tree.log.contains("Launched"), tree.log.constData());
        QVERIFY(tree.startedLines().isEmpty());
    }

    void launchesMurmeloAndQuitsOnItsSignal()
    {
        HelperTree tree;
        tree.start({{QStringLiteral("FAKE_MURMELO_SIGNAL"), MurmeloBus::kTerminateHelperArgument}});
        QVERIFY2(tree.finishedWith(0), tree.log.constData());
        QCOMPARE(tree.startedLines().size(), 1);
        QVERIFY(isOwned(MurmeloBus::kMurmeloService));
        QTRY_VERIFY(!isOwned(MurmeloBus::kHelperService));
    }

    // A signal from a connection that does not own Murmelo's name, or with another argument,
    // leaves the helper waiting; Murmelo's own signal then ends it.
    void ignoresOtherSignals_data()
    {
        QTest::addColumn<bool>("fromOwner");
        QTest::addColumn<QString>("argument");
        QTest::newRow("impostor") << false << MurmeloBus::kTerminateHelperArgument;
        QTest::newRow("wrong argument") << true << QStringLiteral("com.tarnwick.Other");
        QTest::newRow("empty argument") << true << QString();
    }
    void ignoresOtherSignals()
    {
        QFETCH(bool, fromOwner);
        QFETCH(QString, argument);
        HelperTree tree;
        tree.start();
        QTRY_VERIFY_WITH_TIMEOUT(isOwned(MurmeloBus::kMurmeloService), 20000);
        QVERIFY(isOwned(MurmeloBus::kHelperService));
        if (fromOwner) {
            QVERIFY(callFake(QStringLiteral("Send"), {argument}));
        } else {
            QDBusMessage signal = QDBusMessage::createSignal(MurmeloBus::kObjectPath, MurmeloBus::kInterface,
                                                             MurmeloBus::kTerminateHelper);
            signal << argument;
            QVERIFY(QDBusConnection::sessionBus().send(signal));
        }
        QTRY_VERIFY2_WITH_TIMEOUT(tree.log.contains("Ignored TERMINATEHELPER"), tree.log.constData(), 20000);
        QCOMPARE(tree.process.state(), QProcess::Running);
        QVERIFY(isOwned(MurmeloBus::kHelperService));

        QVERIFY(callFake(QStringLiteral("Send"), {MurmeloBus::kTerminateHelperArgument}));
        QVERIFY2(tree.finishedWith(0), tree.log.constData());
        QCOMPARE(tree.startedLines().size(), 1);
    }

    // Nothing that could be launched, or a Murmelo that ends without the signal: the helper
    // ends with a failure instead of waiting.
    void failedLaunchExitsWithFailure_data()
    {
        QTest::addColumn<QString>("murmelo");
        QTest::newRow("no program") << QString();
        QTest::newRow("not executable") << QStringLiteral("text");
        QTest::newRow("ends at once") << QStringLiteral("ends");
    }
    void failedLaunchExitsWithFailure()
    {
        QFETCH(QString, murmelo);
        HelperTree tree(murmelo == QLatin1String("ends"));
        if (murmelo == QLatin1String("text")) {
            QFile f(tree.murmelo);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n");
        }
        tree.start({{QStringLiteral("FAKE_MURMELO_EXIT"), QStringLiteral("1")}});
        QVERIFY2(tree.finishedWith(LHAppDelegate::kExitLaunchFailed), tree.log.constData());
        QVERIFY(!isOwned(MurmeloBus::kHelperService));
    }

    // The whole hand-over with the real program in the stand-in's place.
    void handsOverToTheRealMurmelo()
    {
        HelperTree tree(false);
        QVERIFY(QFile::copy(QStringLiteral(MURMELO_BINARY), tree.murmelo));
        const QString home = tree.dir.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/tmp")));
        tree.start({{QStringLiteral("HOME"), home},
                    {QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp")},
                    {QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config")},
                    {QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data")},
                    {QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache")},
                    {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")}});
        const bool finished = tree.finishedWith(0);
        // Murmelo was started detached: end it (by the process that owns its name) either way.
        const auto stopMurmelo = qScopeGuard([] {
            const uint pid = busInterface()->servicePid(MurmeloBus::kMurmeloService).value();
            if (pid > 0)
                ::kill(pid_t(pid), SIGTERM);
            QTRY_VERIFY_WITH_TIMEOUT(!isOwned(MurmeloBus::kMurmeloService), 30000);
        });
        QVERIFY2(finished, tree.log.constData());
        QVERIFY2(tree.log.contains("Murmelo has taken over"), tree.log.constData());
        QVERIFY(isOwned(MurmeloBus::kMurmeloService));
    }

    void withoutBusLaunchesAndQuits()
    {
        HelperTree tree;
        tree.start({{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                     QStringLiteral("unix:path=") + tree.dir.filePath(QStringLiteral("no-bus"))}});
        QVERIFY2(tree.finishedWith(0), tree.log.constData());
        QTRY_COMPARE(tree.startedLines().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDawnlatch)
#include "tst_dawnlatch.moc"
