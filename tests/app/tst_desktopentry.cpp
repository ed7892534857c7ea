// The desktop entry that run.sh installs (scripts/install-desktop-entry.sh): written for the
// program's absolute path, however odd its characters, and read back by a real desktop-entry
// launcher (GLib's gio), which starts the program with the opened file.
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Each row runs the whole chain once: a shell script takes the program's place in an oddly named
// folder, the install script writes its entry below a temporary data folder, and gio launches that
// entry with a file. Both commands go through run() with one environment, which also tells the
// shell script where to leave its report. The test then waits for the report and compares it with
// the paths it started from.
bool run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env, QByteArray* errors)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    // False when the program does not start, takes longer than 30 seconds, crashes or exits with a
    // code other than 0. The error text is filled in either way, for QVERIFY2 to print.
    const bool ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    *errors = p.readAllStandardError();
    return ok;
}

} // namespace

class TestDesktopEntry : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty(), "gio (libglib2.0-bin) is needed");
    }

    void launchesTheProgramWithTheFile_data()
    {
        QTest::addColumn<QString>("folderName");
        QTest::newRow("plain") << QStringLiteral("bin");
        QTest::newRow("spaces") << QStringLiteral("my programs/Murmelo build");
        QTest::newRow("shell characters") << QStringLiteral("$HOME `id` \"quoted\" it's \\back;&|<>*?#()~");
    }
    void launchesTheProgramWithTheFile()
    {
        QFETCH(QString, folderName);
        QTemporaryDir dir;
        // A stand-in program that writes its own path and its arguments, one a line.
        const QString ran = dir.filePath(QStringLiteral("ran"));
        const QString program = dir.filePath(folderName + QStringLiteral("/murmelo"));
        // The second row's name holds a slash, so two nested folders have to be made.
        QVERIFY(QDir().mkpath(QFileInfo(program).absolutePath()));
        {
            QFile script(program);
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The report is renamed into place once complete, because the test polls for its name
            // and could otherwise read it half written.
            script.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$MURMELO_TEST_RAN.tmp\"\n"
                         "mv \"$MURMELO_TEST_RAN.tmp\" \"$MURMELO_TEST_RAN\"\n");
            QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
        }
        const QString opened = dir.filePath(QStringLiteral("A recording $1.m4a"));
        QVERIFY(QFile(opened).open(QIODevice::WriteOnly));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Keeps the entry and the icon out of the user's own data folder.
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("share")));
        env.insert(QStringLiteral("MURMELO_TEST_RAN"), ran);
        QByteArray errors;
        QVERIFY2(run(QStringLiteral(MURMELO_SOURCE_DIR "/scripts/install-desktop-entry.sh"), {program}, env, &errors),
                 errors.constData());

        const QString entry = dir.filePath(QStringLiteral("share/applications/com.tarnwick.Murmelo.desktop"));
        const QString icon = dir.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/com.tarnwick.Murmelo.svg"));
        QVERIFY(QFileInfo(icon).isFile());
        QSettings read(entry, QSettings::IniFormat);
        read.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(read.value(QStringLiteral("Icon")).toString(), QStringLiteral("com.tarnwick.Murmelo"));

        QVERIFY2(run(QStringLiteral("gio"), {QStringLiteral("launch"), entry, opened}, env, &errors),
                 errors.constData());
        // gio may return before the program has run, so the report is awaited.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(ran), 20000);
        QFile f(ran);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Exactly two lines: a path split at a space or expanded by a shell would change their
        // number or their text.
        QCOMPARE(lines, QStringList({program, opened}));
    }
};

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
