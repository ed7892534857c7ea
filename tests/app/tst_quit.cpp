// The application's quit and the Unix signals that start it. Each quit runs in a child
// process of this test (the permanent threads end with it, once per process): a save
// queued behind a slow request on the file thread, one slower than the save's deadline,
// and a quit during a real recording from the test microphone. The parent checks the
// files the child left.
#include "DocumentInfoFactory.h"
#include "M4AWriter.h"
#include "QuitSequence.h"
#include "TKAudioPlayer.h"
#include "TKDocInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TKHelpers.h"
#include "TKRecorder.h"
#include "UnixSignals.h"
#include "sync/TKSyncManager.h"
#include "sync/TKSyncThread.h"
#include "tests/support/TestLibrary.h"
#include "tests/support/TestMedia.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <thread>

namespace {

using TestLibrary::quietConfig;
using TestLibrary::readBack;

constexpr int kRate = 44100;

// Writes a tone into the testmic FIFO at the pace of real time.
void feedMicrophone(double seconds)
{
    TestLibrary::MicFeeder(TestMedia::sinePcm16(seconds, kRate, 2, 440, 0.3)).wait();
}

// The recorder screen's part at a stop: the duration goes into the library item.
class DurationKeeper : public TKRecorderDelegate {
public:
    DurationKeeper(TKRecorder& r, DocumentPtr d) : recorder(r), doc(std::move(d)) { }
    void recordingStopped() override { doc->setDuration(recorder.duration()); }
    TKRecorder& recorder;
    DocumentPtr doc;
};

// The child: runs one quit in the library folder TST_QUIT_DIR. Exit code 0 when the quit
// finished everything in time, 3 when it ended with work left, 2 on a set-up failure.
int quitChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString scenario = qEnvironmentVariable("TST_QUIT_CHILD");
    const QString folder = qEnvironmentVariable("TST_QUIT_DIR");
    TKSyncThread::instance();
    TKDocumentManager manager(quietConfig(folder));
    QElapsedTimer t;
    t.start();
    while (manager.stats().scansLoaded < 1 && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!manager.rawData())
        return 2;

    TKSyncManager sync({});
    TKRecorder& recorder = TKRecorder::instance();
    QuitSequence::Config config;
    std::unique_ptr<DurationKeeper> keeper;
    if (scenario == "record") {
        DocumentPtr doc = manager.createNewDoc(false);
        if (!doc)
            return 2;
        doc->setTitle("Quit");
        doc->setDescription("quit while recording");
        keeper = std::make_unique<DurationKeeper>(recorder, doc);
        recorder.setDelegate(keeper.get());
        recorder.setInputDeviceUID("testmic");
        recorder.setPath(doc->path());
        recorder.start();
        if (!recorder.isRecording())
            return 2;
        feedMicrophone(2.0);
        // Until what was spoken is in the file (written buffer by buffer as it is captured).
        const QString path = doc->path();
        if (!QTest::qWaitFor([&] { return audioFileDuration(path) > 1.9; }, 10000))
            return 2;
    } else {
        auto doc = std::dynamic_pointer_cast<Document>(manager.rawData()->childItems().value(0));
        if (!doc)
            return 2;
        doc->setDescription("saved at quit");
        // A request ahead of the save, slower than the save's deadline in "slow".
        const int slowMs = scenario == "slow" ? 4000 : 700;
        TKFileProcessingThread::instance().post([slowMs] { QThread::msleep(slowMs); });
        if (scenario == "slow")
            config.saveDeadlineMs = config.threadDeadlineMs = 300;
    }
    QuitSequence quit(recorder, TKAudioPlayer::instance(), manager, sync, TKFileProcessingThread::instance(),
                      TKSyncThread::instance(), config);
    int finished = 0;
    QObject::connect(&quit, &QuitSequence::finished, [&] { ++finished; });
    // A second trigger while the first runs (the session and a signal at once) is ignored.
    QTimer::singleShot(100, [&] { quit.trigger(); });
    const bool complete = quit.run();
    QCoreApplication::processEvents();
    quit.trigger();
    recorder.setDelegate(nullptr);
    if (finished != 1 || !quit.hasRun())
        return 2;
    return complete ? 0 : 3;
}

} // namespace

class TestQuit : public QObject {
    Q_OBJECT
private:
    int runChild(const QString& scenario, const QString& folder)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TST_QUIT_CHILD", scenario);
        env.insert("TST_QUIT_DIR", folder);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {});
        if (!child.waitForStarted() || !child.waitForFinished(60000))
            return -1;
        return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!TestMedia::ffmpegPath().isEmpty(), "the ffmpeg tool is needed");
        QVERIFY2(!qgetenv("MURMELO_TESTMIC_FIFO").isEmpty(), "run under scripts/with-test-services.sh");
    }

    // The save waits behind a slow request and ends in time with the metadata on disk; a
    // request slower than the deadline makes the quit end all the same, reporting it.
    void quitSavesBehindASlowRequest_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("slow request, within the deadline") << "save" << 0;
        QTest::newRow("request slower than the deadline") << "slow" << 3;
    }
    void quitSavesBehindASlowRequest()
    {
        QFETCH(QString, scenario);
        QFETCH(int, exitCode);
        QTemporaryDir dir;
        const QString path = dir.filePath("Talk.m4a");
        QVERIFY(TestMedia::makeSilence(path, 0.5));
        QCOMPARE(runChild(scenario, dir.path()), exitCode);
        if (scenario == "save") {
            DocumentPtr disk = readBack(path);
            QVERIFY(disk);
            QCOMPARE(disk->description(), QStringLiteral("saved at quit"));
        }
    }

    // A quit during a real recording leaves a plain M4A of the recorded length, with the
    // item's metadata (its duration among them) saved into it.
    void quitDuringARecording()
    {
        TestMedia::drainMicrophone();
        QTemporaryDir dir;
        QCOMPARE(runChild("record", dir.path()), 0);
        const QString path = dir.filePath("Quit.m4a");
        QVERIFY(QFile::exists(path));
        const QStringList boxes = TestMedia::topLevelBoxes(path);
        QVERIFY2(!boxes.contains("moof") && boxes.contains("moov"), qPrintable(boxes.join(',')));
        const double length = TestMedia::probeDuration(path);
        QVERIFY2(length > 1.9 && length < 4.0, qPrintable(QString::number(length)));
        DocumentPtr disk = readBack(path);
        QVERIFY(disk);
        QCOMPARE(disk->description(), QStringLiteral("quit while recording"));
        QVERIFY2(std::fabs(disk->duration() - length) < 0.05, qPrintable(QString::number(disk->duration())));
        QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        left.removeIf([](const QString& name) { return !M4AWriter::isRecorderTemporary(name); });
        QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    }

    // Each termination signal reaches the Qt signal on the main thread.
    void signalsReachTheMainThread_data()
    {
        QTest::addColumn<int>("number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signalsReachTheMainThread()
    {
        QFETCH(int, number);
        UnixSignals signalsWatch;
        QVERIFY(signalsWatch.isInstalled());
        UnixSignals second;
        QVERIFY(!second.isInstalled());
        QThread* main = QThread::currentThread();
        QThread* heardOn = nullptr;
        QObject::connect(&signalsWatch, &UnixSignals::received, [&] { heardOn = QThread::currentThread(); });
        QSignalSpy spy(&signalsWatch, &UnixSignals::received);
        QCOMPARE(::raise(number), 0);
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), number);
        QCOMPARE(heardOn, main);
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("TST_QUIT_CHILD"))
        return quitChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestQuit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quit.moc"
