// The login item's autostart entry, under a configuration folder of this test's own
// (XDG_CONFIG_HOME is set before anything reads it).
#include "AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Points at a local of main(), which sets it before the test object exists and outlives every
// test.
QTemporaryDir* g_config = nullptr;

// An executable file at `path`, its folders made.
bool makeProgram(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("#!/bin/sh\nexit 0\n") < 0)
        return false;
    f.close();
    // This replaces all permissions, and the execute bit is the part that matters: install()
    // refuses a helper without it.
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A file that cannot be opened reads as empty text, so a missing entry shows up as a failed
// comparison.
QString readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The Exec line of a desktop entry's text.
QString execLine(const QString& text)
{
    // The first match wins, and mid(5) drops the five characters of "Exec=". A key such as TryExec
    // does not match, as the line has to start with the word.
    for (const QString& line : text.split(u'\n'))
        if (line.startsWith(QLatin1String("Exec=")))
            return line.mid(5);
    return {};
}
} // namespace

// The tests share one configuration folder, so init() clears the autostart part of it and makes a
// new helper before each test and each data row.
class TestAutostart : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_helper;

    QString autostartFolder() const { return g_config->filePath(QStringLiteral("autostart")); }

private slots:
    void init()
    {
        // The path may hold a folder or, after unwritableFolderFails(), a plain file. Each call
        // handles one of the two, and its failure on the other is ignored.
        QDir(autostartFolder()).removeRecursively();
        QFile::remove(autostartFolder());
        m_dir = std::make_unique<QTemporaryDir>();
        // The space in the folder name makes every test that installs this helper depend on
        // quoting.
        m_helper = m_dir->filePath(QStringLiteral("Login helpers/dawnlatch"));
        QVERIFY(makeProgram(m_helper));
    }

    void entryPathFollowsTheConfigFolder()
    {
        QCOMPARE(AutostartEntry::entryPath(),
                 g_config->filePath(QStringLiteral("autostart/com.tarnwick.Dawnlatch.desktop")));
    }

    void execValueQuotes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "/usr/bin/dawnlatch" << "\"/usr/bin/dawnlatch\"";
        QTest::newRow("space") << "/opt/my apps/dawnlatch" << "\"/opt/my apps/dawnlatch\"";
        // Quoting gives \$, and the string escape doubles its backslash.
        QTest::newRow("dollar") << "/opt/$HOME/dawnlatch" << "\"/opt/\\\\$HOME/dawnlatch\"";
        // Two layers apply: quoting turns " into \", then the string escape doubles the backslash
        // to give \\". The C++ literal escapes all of that once more.
        QTest::newRow("quote") << "/opt/a\"b/dawnlatch" << "\"/opt/a\\\\\"b/dawnlatch\"";
        QTest::newRow("backtick") << "/opt/a`id`/dawnlatch" << "\"/opt/a\\\\`id\\\\`/dawnlatch\"";
        // One backslash becomes two by quoting and four by the string escape, written as eight in
        // the literal.
        QTest::newRow("backslash") << "/opt/a\\b/dawnlatch" << "\"/opt/a\\\\\\\\b/dawnlatch\"";
        // A single % starts a field code in an Exec line, so %f would be replaced by a file name;
        // %% stands for the sign itself.
        QTest::newRow("percent") << "/opt/100%f/dawnlatch" << "\"/opt/100%%f/dawnlatch\"";
        // A raw newline would end the Exec line early. It is written as \n by the string escape
        // alone, hence the single backslash.
        QTest::newRow("newline") << "/opt/a\nb/dawnlatch" << "\"/opt/a\\nb/dawnlatch\"";
    }
    void execValueQuotes()
    {
        QFETCH(QString, program);
        QFETCH(QString, value);
        QCOMPARE(AutostartEntry::execValue(program), value);
    }

    void installWritesAndRemoveDeletes()
    {
        QVERIFY(!AutostartEntry::isInstalled());
        QVERIFY(AutostartEntry::install(m_helper));
        QVERIFY(AutostartEntry::isInstalled());
        const QString text = readAll(AutostartEntry::entryPath());
        QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\n")));
        QVERIFY(text.contains(QLatin1String("\nType=Application\n")));
        QCOMPARE(execLine(text), AutostartEntry::execValue(m_helper));
        // Nothing but the entry is left in the folder (the atomic write's temporary is gone).
        QCOMPARE(QDir(autostartFolder()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{AutostartEntry::fileName()});

        // A second install replaces the entry.
        const QString other = m_dir->filePath(QStringLiteral("$x `y` \"z\"/dawnlatch"));
        // The program has to exist before install() is called, because a missing helper is
        // refused.
        QVERIFY(makeProgram(other));
        QVERIFY(AutostartEntry::install(other));
        QCOMPARE(execLine(readAll(AutostartEntry::entryPath())), AutostartEntry::execValue(other));

        QVERIFY(AutostartEntry::remove());
        QVERIFY(!AutostartEntry::isInstalled());
        QVERIFY(!QFileInfo::exists(AutostartEntry::entryPath()));
        // Removing what is not there succeeds.
        QVERIFY(AutostartEntry::remove());
    }

    void relativeHelperIsWrittenAbsolute()
    {
        // The working folder belongs to the whole process. It is put back before the first check,
        // since a failed check returns at once and would leave later tests in the wrong folder.
        const QString before = QDir::currentPath();
        QDir::setCurrent(QFileInfo(m_helper).absolutePath());
        const bool installed = AutostartEntry::install(QStringLiteral("dawnlatch"));
        QDir::setCurrent(before);
        QVERIFY(installed);
        QCOMPARE(execLine(readAll(AutostartEntry::entryPath())), AutostartEntry::execValue(m_helper));
    }

    void installRefusesAMissingOrPlainHelper_data()
    {
        // Rows name a kind and not a path, because Qt Test collects them before init() has made
        // the folder for the row.
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << "empty";
        QTest::newRow("missing") << "missing";
        QTest::newRow("not executable") << "plain";
        QTest::newRow("folder") << "folder";
    }
    void installRefusesAMissingOrPlainHelper()
    {
        QFETCH(QString, kind);
        // The "empty" row matches no branch below and leaves this string empty.
        QString helper;
        if (kind == QLatin1String("missing")) {
            helper = m_dir->filePath(QStringLiteral("nothing/dawnlatch"));
        } else if (kind == QLatin1String("plain")) {
            helper = m_dir->filePath(QStringLiteral("dawnlatch.txt"));
            QFile f(helper);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (kind == QLatin1String("folder")) {
            // A folder normally has its execute bit set on Unix, so testing that bit alone would
            // let it through.
            helper = m_dir->path();
        }
        QVERIFY(!AutostartEntry::install(helper));
        QVERIFY(!AutostartEntry::isInstalled());
    }

    // The configuration folder cannot take the entry: a file stands where the autostart
    // folder belongs, or a folder where the entry belongs (permissions do not stop root).
    void unwritableFolderFails()
    {
        {
            QFile blocker(autostartFolder());
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        QVERIFY(!AutostartEntry::install(m_helper));
        QVERIFY(!AutostartEntry::isInstalled());
        QVERIFY(QFileInfo(autostartFolder()).isFile());
        // There is no entry to delete, so remove() succeeds although the folder is not one.
        QVERIFY(AutostartEntry::remove());

        QVERIFY(QFile::remove(autostartFolder()));
        // The extra folder inside keeps the entry's path from being an empty folder, which could
        // simply be deleted.
        QVERIFY(QDir().mkpath(AutostartEntry::entryPath() + QStringLiteral("/inside")));
        QVERIFY(!AutostartEntry::install(m_helper));
        QVERIFY(!AutostartEntry::isInstalled());
        // Unlike before, something does stand at the entry's path and cannot be removed, so this
        // has to report failure.
        QVERIFY(!AutostartEntry::remove());
        QVERIFY(QFileInfo(AutostartEntry::entryPath()).isDir());
    }
};

// Written out instead of using a Qt Test macro, because the variable must be set before the
// application object is made. `config` is declared first and so destroyed last, after the test
// object that uses it.
int main(int argc, char* argv[])
{
    QTemporaryDir config;
    g_config = &config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QCoreApplication app(argc, argv);
    TestAutostart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_autostart.moc"
