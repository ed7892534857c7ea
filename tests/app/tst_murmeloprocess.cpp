// The real Murmelo program under the private X server: it opens its window, records from the
// test microphone on its key, and a SIGTERM during the recording (as at logout) leaves a
// finished M4A file with its metadata saved, and the program ends by itself.
#include "TestLibrary.h"
#include "TestMedia.h"

#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
// Runs xdotool on the private X server: whether it succeeded, and its standard output.
bool xdotool(const QStringList& arguments, QString* output = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("MURMELO_TEST_DISPLAY"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), arguments);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return false;
    if (output)
        *output = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    return true;
}

QStringList recordingsIn(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, {QStringLiteral("*.m4a")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(it.next());
    return out;
}
} // namespace

class TestMurmeloProcess : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariable("MURMELO_TEST_DISPLAY").isEmpty(), "run under scripts/with-test-services.sh");
        QVERIFY2(QFileInfo(QStringLiteral(MURMELO_BINARY)).isExecutable(), MURMELO_BINARY);
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is needed");
    }

    void sigtermDuringRecording()
    {
        TestMedia::drainMicrophone();
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("MURMELO_TEST_DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        const QString library = home.filePath(QStringLiteral("data/tarnwick/Murmelo/Documents"));

        TestLibrary::LiveMicrophone mic;
        QProcess murmelo;
        murmelo.setProcessEnvironment(env);
        murmelo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        murmelo.start(QStringLiteral(MURMELO_BINARY), {});
        QVERIFY(murmelo.waitForStarted());
        const auto stopIt = qScopeGuard([&murmelo] {
            if (murmelo.state() != QProcess::NotRunning) {
                murmelo.kill();
                murmelo.waitForFinished();
            }
        });

        // The window appears; the new-recording key starts a recording in the library folder.
        QString window;
        QTRY_VERIFY_WITH_TIMEOUT(xdotool({"search", "--onlyvisible", "--name", "^Murmelo$"}, &window) && !window.isEmpty(),
                                 20000);
        window = window.split('\n').first();
        // Wait for the first scan of the library, so the new item has a place to go.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(library), 20000);
        QVERIFY(xdotool({"windowfocus", "--sync", window}));
        QVERIFY(xdotool({"key", "--clearmodifiers", "super+shift+r"}));
        QTRY_VERIFY_WITH_TIMEOUT(!recordingsIn(library).isEmpty(), 20000);
        // Let it record a little: the file grows while recording.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(recordingsIn(library).first()).size() > 20000, 20000);

        ::kill(pid_t(murmelo.processId()), SIGTERM);
        QVERIFY(murmelo.waitForFinished(30000));
        QCOMPARE(murmelo.exitStatus(), QProcess::NormalExit);
        QCOMPARE(murmelo.exitCode(), 0);

        // One finished recording: a plain M4A with its audio and the metadata written at quit.
        const QStringList files = recordingsIn(library);
        QCOMPARE(files.size(), 1);
        const QString file = files.first();
        QVERIFY2(!QFileInfo(file).fileName().startsWith('.'), qPrintable(file));
        const QStringList boxes = TestMedia::topLevelBoxes(file);
        QVERIFY2(boxes.contains(QStringLiteral("moov")) && !boxes.contains(QStringLiteral("moof")),
                 qPrintable(boxes.join(',')));
        QVERIFY(TestMedia::probeDuration(file) > 0.5);
        const auto tags = TestMedia::probeAudio(file, true);
        QCOMPARE(tags.value(QStringLiteral("tag:genre")), QStringLiteral("Voice Recording"));
    }
};

QTEST_GUILESS_MAIN(TestMurmeloProcess)
#include "tst_murmeloprocess.moc"
