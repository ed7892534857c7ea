// TKFileManager::moveToTrash: the one way the application sends a file or folder to the
// Trash. Each case runs with its own XDG data folder and current directory.

#include "TKFileManager.h"
#include "TKLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestFileManagerTrash : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_data;    // XDG_DATA_HOME of the case; missing at its start
    QString m_cwd;     // the current directory of the case
    QString m_items;   // where the case's items are made
    QString m_oldCwd;
    QByteArray m_oldData;

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        static int n = 0;
        const QString root = m_dir.filePath(QString::number(++n));
        m_data = root + "/home/.local/share";
        m_cwd = root + "/cwd";
        m_items = root + "/items";
        QVERIFY(QDir().mkpath(m_cwd));
        QVERIFY(QDir().mkpath(m_items));
        m_oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data));
        m_oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_cwd));
    }
    void cleanup()
    {
        QDir::setCurrent(m_oldCwd);
        qputenv("XDG_DATA_HOME", m_oldData);
    }

    // The data folder does not exist yet: the Trash is made in it, with its usual mode,
    // and nothing lands below the current directory.
    void missingDataFolder_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("relative");
        QTest::newRow("file") << false << false;
        QTest::newRow("folder") << true << false;
        QTest::newRow("file given relative to the current directory") << false << true;
    }
    void missingDataFolder()
    {
        QFETCH(bool, folder);
        QFETCH(bool, relative);
        QVERIFY(!QFileInfo::exists(m_data));
        QString item = relative ? m_cwd + "/Talk.m4a" : m_items + (folder ? "/Group" : "/Talk.m4a");
        QVERIFY(writeFile(folder ? item + "/inner.m4a" : item, "take one"));
        QString inTrash;
        QVERIFY(TKFileManager::moveToTrash(relative ? QStringLiteral("Talk.m4a") : item, &inTrash));
        QVERIFY(!QFileInfo::exists(item));
        const QString trash = m_data + "/Trash";
        QVERIFY2(inTrash.startsWith(trash + "/files/"), qPrintable(inTrash));
        QCOMPARE(readFile(folder ? inTrash + "/inner.m4a" : inTrash), QByteArray("take one"));
        QVERIFY(QFileInfo::exists(trash + "/info/" + QFileInfo(inTrash).fileName() + ".trashinfo"));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(trash).constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 0777), 0700);
        const QStringList left = QDir(m_cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
        // A second item with the same name goes in beside the first.
        QVERIFY(writeFile(item, "take two"));
        QString second;
        QVERIFY(TKFileManager::moveToTrash(item, &second));
        QVERIFY(second != inTrash);
        QCOMPARE(readFile(second), QByteArray("take two"));
    }

    // No Trash can be had (the data folder's place is taken by a file): the item stays where
    // it is, whole, and nothing else is made.
    void noUsableTrashKeepsTheItem()
    {
        QVERIFY(writeFile(m_data, "not a folder"));
        const QString item = m_items + "/Talk.m4a";
        QVERIFY(writeFile(item, "take one"));
        TKLogCapture log;
        QString inTrash = QStringLiteral("stale");
        QVERIFY(!TKFileManager::moveToTrash(item, &inTrash));
        QVERIFY(inTrash.isEmpty());
        QCOMPARE(readFile(item), QByteArray("take one"));
        QVERIFY(QDir(m_cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        QVERIFY(log.contains("stays where it is"));
        // Nor does a data folder that is not absolute serve.
        qputenv("XDG_DATA_HOME", "relative/share");
        QVERIFY(!TKFileManager::moveToTrash(item));
        QCOMPARE(readFile(item), QByteArray("take one"));
    }

    void nothingToTrash()
    {
        QVERIFY(!TKFileManager::moveToTrash(QString()));
        QVERIFY(!TKFileManager::moveToTrash(m_items + "/missing.m4a"));
    }

    // A symlink goes to the Trash itself; what it names stays.
    void symlinkItself()
    {
        const QString target = m_items + "/target.m4a";
        QVERIFY(writeFile(target, "kept"));
        const QString link = m_items + "/link.m4a";
        QVERIFY(QFile::link(target, link));
        QString inTrash;
        QVERIFY(TKFileManager::moveToTrash(link, &inTrash));
        QVERIFY(!QFileInfo(link).isSymLink() && !QFileInfo::exists(link));
        QCOMPARE(readFile(target), QByteArray("kept"));
        QVERIFY(QFileInfo(inTrash).isSymLink());
    }
};

QTEST_GUILESS_MAIN(TestFileManagerTrash)
#include "tst_filemanager_trash.moc"
