// One Murmelo per session, on the test services' session bus: the files handed to a running
// Murmelo, and the real program (MURMELO_BINARY) started twice, and started while the login
// helper waits.
#include "InstanceService.h"
#include "MurmeloBus.h"
#include "TestMedia.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isOwned(const QString& name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// Every TERMINATEHELPER seen on the bus: its argument and its sender's unique name.
class TerminateListener : public QObject {
    Q_OBJECT
public:
    TerminateListener()
    {
        QDBusConnection::sessionBus().connect(QString(), MurmeloBus::kObjectPath, MurmeloBus::kInterface,
                                              MurmeloBus::kTerminateHelper, this,
                                              SLOT(terminateHelper(QString, QDBusMessage)));
    }
    QStringList arguments;
    QStringList senders;

private slots:
    void terminateHelper(const QString& argument, const QDBusMessage& message)
    {
        arguments.append(argument);
        senders.append(message.service());
    }
};

// The real program with HOME, the XDG folders and the temporary folder in `home`.
struct Murmelo {
    QProcess process;
    QByteArray log;

    Murmelo(const QTemporaryDir& home, const QStringList& arguments = {}, const QString& workingFolder = {},
            const QMap<QString, QString>& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("MURMELO_LOG"), QStringLiteral("1"));
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        QDir().mkpath(home.filePath(QStringLiteral("tmp")));
        process.setProcessEnvironment(env);
        if (!workingFolder.isEmpty())
            process.setWorkingDirectory(workingFolder);
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { log += process.readAllStandardError(); });
        process.start(QStringLiteral(MURMELO_BINARY), arguments);
    }
    ~Murmelo()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool finishedWith(int code)
    {
        if (!process.waitForFinished(30000))
            return false;
        log += process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == code;
    }
};

QString libraryOf(const QTemporaryDir& home)
{
    return home.filePath(QStringLiteral("data/tarnwick/Murmelo/Documents"));
}

QString tempFolderOf(const QTemporaryDir& home)
{
    return home.filePath(QStringLiteral("tmp/Murmelo-%1").arg(::geteuid()));
}

QStringList namesIn(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QFileInfo(it.next()).fileName());
    return out;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under scripts/with-test-services.sh");
        QVERIFY2(QFileInfo(QStringLiteral(MURMELO_BINARY)).isExecutable(), MURMELO_BINARY);
        QVERIFY(!isOwned(MurmeloBus::kMurmeloService));
    }

    void absolutePaths()
    {
        QCOMPARE(InstanceService::absolutePaths({QStringLiteral("a.m4a"), QStringLiteral("../b c.wav"),
                                                 QStringLiteral("/x/./y.m4a"), QString()},
                                                QStringLiteral("/home/u/rec")),
                 QStringList({QStringLiteral("/home/u/rec/a.m4a"), QStringLiteral("/home/u/b c.wav"),
                              QStringLiteral("/x/y.m4a")}));
    }

    // Files handed over arrive later from the event loop, and only existing regular files
    // given by absolute paths.
    void openFilesPassesOnExistingFiles()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("one.m4a"));
        const QString link = dir.filePath(QStringLiteral("link.m4a"));
        const QString fifo = dir.filePath(QStringLiteral("pipe.m4a"));
        const QString folder = dir.filePath(QStringLiteral("folder.m4a"));
        QVERIFY(TestMedia::writeFile(file, "x"));
        QVERIFY(QFile::link(file, link));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(QDir().mkpath(folder));

        InstanceService service;
        QSignalSpy spy(&service, &InstanceService::openFilesRequested);
        service.openFiles({file, dir.filePath(QStringLiteral("missing.m4a")), QStringLiteral("one.m4a"), folder,
                           fifo, link, dir.filePath(QStringLiteral("sub/../one.m4a"))});
        QCOMPARE(spy.count(), 0);
        QVERIFY(spy.wait());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toStringList(), QStringList({file, link, file}));

        // Nothing left: nothing passed on.
        service.openFiles({folder, QString()});
        QVERIFY(!spy.wait(200));
    }

    // Files that arrive while a dialog runs wait for its end, and are passed on together.
    void openFilesWaitsForTheDialog()
    {
        QTemporaryDir dir;
        const QString one = dir.filePath(QStringLiteral("one.m4a"));
        const QString two = dir.filePath(QStringLiteral("two.m4a"));
        QVERIFY(TestMedia::writeFile(one, "x"));
        QVERIFY(TestMedia::writeFile(two, "x"));
        InstanceService service;
        bool dialogOpen = true;
        int asked = 0;
        service.setDeliveryDeferredWhen([&] {
            ++asked;
            return dialogOpen;
        });
        QSignalSpy spy(&service, &InstanceService::openFilesRequested);
        service.openFiles({one});
        service.openFiles({two});
        QTRY_VERIFY(asked >= 2);
        QCOMPARE(spy.count(), 0);
        dialogOpen = false;
        QVERIFY(spy.wait());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.first().first().toStringList(), QStringList({one, two}));
    }

    // An instance that has begun to quit takes nothing more: a second start learns so, waits
    // for the name to be given up and takes it, to run as the next instance with its files.
    void secondStartWaitsForAQuittingInstance()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("late.m4a"));
        QVERIFY(TestMedia::writeFile(file, "x"));
        auto first = std::make_unique<InstanceService>();
        QVERIFY(first->registerInstance());
        QVERIFY(isOwned(MurmeloBus::kMurmeloService));
        QSignalSpy opened(first.get(), &InstanceService::openFilesRequested);
        QSignalSpy activated(first.get(), &InstanceService::activateRequested);
        first->setQuitting();

        // The second start on its own connection and thread, as another process would be.
        std::atomic<int> forwarded{-1};
        std::atomic<int> tookOver{-1};
        std::atomic<bool> ownedAfter{false};
        QThread* second = QThread::create([&] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
            {
                InstanceService service(bus);
                if (!service.registerInstance()) {
                    forwarded = int(service.forwardToRunningInstance({file}));
                    if (forwarded == int(InstanceService::Forwarded::Quitting))
                        tookOver = service.waitToTakeOver(20000) ? 1 : 0;
                }
                ownedAfter = bus.interface()->servicePid(MurmeloBus::kMurmeloService).isValid()
                    && bus.interface()->serviceOwner(MurmeloBus::kMurmeloService).value() == bus.baseService();
            }
            QDBusConnection::disconnectFromBus(QStringLiteral("second"));
        });
        second->start();
        QTRY_COMPARE(forwarded.load(), int(InstanceService::Forwarded::Quitting));
        QCOMPARE(tookOver.load(), -1); // still waiting while the first one holds the name
        first.reset(); // the first one ends
        QVERIFY(second->wait(20000));
        delete second;
        QCOMPARE(tookOver.load(), 1);
        QVERIFY(ownedAfter.load());
        QCOMPARE(opened.count(), 0);
        QCOMPARE(activated.count(), 0);
        QTRY_VERIFY(!isOwned(MurmeloBus::kMurmeloService));
    }

    // The second start hands its file (named relative to its own folder) to the first and ends
    // with 0 before it touches anything; the first imports it. The answer comes at once, also
    // while the first one asks a question about a file that needs converting.
    void secondStartForwardsToFirst()
    {
        TerminateListener listener;
        QTemporaryDir home;
        QTemporaryDir outside;
        const QString recording = outside.filePath(QStringLiteral("Forwarded tone.m4a"));
        QVERIFY2(TestMedia::makeTone(recording, 0.5), qPrintable(TestMedia::lastError()));
        const QString wav = outside.filePath(QStringLiteral("Needs converting.wav"));
        QVERIFY2(TestMedia::makeTone(wav, 0.5), qPrintable(TestMedia::lastError()));

        Murmelo first(home);
        QVERIFY(first.process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(isOwned(MurmeloBus::kMurmeloService), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(libraryOf(home)).isDir(), 20000);
        // A mail attachment copy of the running instance: a second start must leave it.
        const QString attachment = tempFolderOf(home) + QStringLiteral("/mail-running");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(tempFolderOf(home)).isDir(), 20000);
        QVERIFY(QDir().mkpath(attachment));

        Murmelo second(home, {QStringLiteral("Forwarded tone.m4a")}, outside.path());
        QVERIFY2(second.finishedWith(0), second.log.constData());
        QTRY_VERIFY2_WITH_TIMEOUT(namesIn(libraryOf(home)).contains(QStringLiteral("Forwarded tone.m4a")),
                                  first.log.constData(), 20000);
        QVERIFY(QFileInfo(attachment).isDir());
        QCOMPARE(first.process.state(), QProcess::Running);

        Murmelo third(home, {wav});
        QVERIFY2(third.finishedWith(0), third.log.constData());
        QTRY_VERIFY2_WITH_TIMEOUT(first.log.contains("VIEW::Alert: The recording need to be converted before use."),
                                  first.log.constData(), 20000);
        // The first one still answers while its question is open.
        Murmelo fourth(home);
        QVERIFY2(fourth.finishedWith(0), fourth.log.constData());

        // Nobody waited at login: no hand-over.
        QVERIFY(listener.arguments.isEmpty());
    }

    // A first start imports the files it is given, like those handed over later.
    void firstStartOpensItsFiles()
    {
        QTemporaryDir home;
        QTemporaryDir outside;
        const QString recording = outside.filePath(QStringLiteral("Given at start.m4a"));
        QVERIFY2(TestMedia::makeTone(recording, 0.5), qPrintable(TestMedia::lastError()));
        Murmelo murmelo(home, {recording});
        QTRY_VERIFY2_WITH_TIMEOUT(namesIn(libraryOf(home)).contains(QStringLiteral("Given at start.m4a")),
                                  murmelo.log.constData(), 20000);
    }

    // Without a session bus there is no lock to take: the program runs all the same.
    void runsWithoutBus()
    {
        QTemporaryDir home;
        Murmelo murmelo(home, {}, {},
                        {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                          QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus"))}});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(libraryOf(home)).isDir(), 20000);
        // Its standard error is read as it arrives: the line may come after the folder.
        QTRY_VERIFY2_WITH_TIMEOUT(murmelo.log.contains("APP::No session bus"), murmelo.log.constData(), 10000);
        QCOMPARE(murmelo.process.state(), QProcess::Running);
        QVERIFY(!isOwned(MurmeloBus::kMurmeloService));
    }

    // Started while the login helper waits: the program tells it to quit, from the connection
    // that owns Murmelo's name.
    void handsOverFromTheLoginHelper()
    {
        TerminateListener listener;
        QDBusConnection helper = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("helper"));
        const auto closeHelper = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("helper")); });
        QVERIFY(helper.registerService(MurmeloBus::kHelperService));

        QTemporaryDir home;
        Murmelo murmelo(home);
        QTRY_VERIFY_WITH_TIMEOUT(listener.arguments.size() == 1, 20000);
        QCOMPARE(listener.arguments.first(), QStringLiteral("com.tarnwick.Murmelo"));
        QCOMPARE(listener.senders.first(),
                 QDBusConnection::sessionBus().interface()->serviceOwner(MurmeloBus::kMurmeloService).value());
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
