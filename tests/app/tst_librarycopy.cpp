// The copy of the old library into a new library folder, on temporary folders: everything is
// copied into an empty folder; existing recordings and XML files are asked about, other
// existing files are left alone; another spelling of the same folder copies nothing; a new
// folder inside the old one is not copied into itself; symlinked folders, loops and special
// files are not followed; a replacement whose copy fails keeps the file that was there. Then
// the application's part: the questions, the copy in the background under the progress
// window, and the library switched after it.
#include "AppDelegate.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "FakeHotKeyService.h"
#include "IsolatedTestMain.h"
#include "LibraryCopy.h"
#include "ProgressWindowController.h"
#include "TKLog.h"
#include "TestEngines.h"
#include "TestLibrary.h"

#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file below the folder (hidden ones too, symlinked folders not entered) with its content.
QMap<QString, QByteArray> contents(const QString& folder)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).isFile())
            out.insert(base.relativeFilePath(path), readFile(path));
    }
    return out;
}

// The old library: recordings, group files, the sync record, a text file and sub-folders.
struct OldLibrary {
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    QString file(const QString& relative) const { return dir.filePath(relative); }
    bool make()
    {
        const QList<QPair<QString, QByteArray>> files = {
            {"Meeting.m4a", "old meeting"}, {"Talk.M4A", "talk"},           {".folder_info.xml", "<root/>"},
            {".synchronized.xml", "<sync/>"}, {"notes.txt", "old notes"}, {"Trip/Forum.m4a", "forum"},
            {"Trip/.folder_info.xml", "<trip/>"}, {"Trip/Day 2/Walk.m4a", "walk"}};
        for (const auto& f : files)
            if (!writeFile(file(f.first), f.second))
                return false;
        return QDir().mkpath(file(QStringLiteral("Empty group")));
    }
};

// The copy with the questions answered by `answer`; the destinations asked about go to `asked`.
int copy(const QString& from, const QString& to, bool answer, QStringList* asked = nullptr)
{
    const LibraryCopy::Plan plan = LibraryCopy::plan(from, to, [&](const QString& path) {
        if (asked)
            asked->append(path);
        return answer;
    });
    return LibraryCopy::run(plan);
}

QStringList hiddenTemporaries(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral(".Meeting.m4a.*")}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestLibraryCopy : public QObject {
    Q_OBJECT
private slots:
    void init() { QSettings().clear(); }

    // Into an empty folder: every file of any extension, every folder (an empty one too),
    // their modification dates kept, nothing asked.
    void intoEmptyFolder()
    {
        OldLibrary old;
        QVERIFY(old.make());
        const QDateTime then = QDateTime::currentDateTime().addDays(-3);
        QVERIFY(TKFileManager::instance().setModificationDate(then, old.file(QStringLiteral("Trip/Forum.m4a"))));
        QTemporaryDir target;
        QStringList asked;
        QCOMPARE(copy(old.path(), target.path(), true, &asked), 0);
        QVERIFY(asked.isEmpty());
        QCOMPARE(contents(target.path()), contents(old.path()));
        QCOMPARE(contents(target.path()).size(), 8);
        QVERIFY(QFileInfo(target.filePath(QStringLiteral("Empty group"))).isDir());
        QCOMPARE(QFileInfo(target.filePath(QStringLiteral("Trip/Forum.m4a"))).lastModified().toSecsSinceEpoch(),
                 then.toSecsSinceEpoch());
    }

    // Meeting.m4a and notes.txt exist in the new folder: the question comes for the recording
    // only; "Skip" keeps it, "Replace" replaces it in place; notes.txt stays as it was.
    void existingNames_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("Skip") << false;
        QTest::newRow("Replace") << true;
    }
    void existingNames()
    {
        QFETCH(bool, replace);
        OldLibrary old;
        QVERIFY(old.make());
        QTemporaryDir target;
        QVERIFY(writeFile(target.filePath(QStringLiteral("Meeting.m4a")), "my meeting"));
        QVERIFY(writeFile(target.filePath(QStringLiteral("notes.txt")), "my notes"));
        QStringList asked;
        QCOMPARE(copy(old.path(), target.path(), replace, &asked), 0);
        QCOMPARE(asked, QStringList{target.filePath(QStringLiteral("Meeting.m4a"))});
        QCOMPARE(readFile(target.filePath(QStringLiteral("Meeting.m4a"))),
                 replace ? QByteArray("old meeting") : QByteArray("my meeting"));
        QCOMPARE(readFile(target.filePath(QStringLiteral("notes.txt"))), QByteArray("my notes"));
        QCOMPARE(readFile(target.filePath(QStringLiteral("Trip/Day 2/Walk.m4a"))), QByteArray("walk"));
        QCOMPARE(readFile(target.filePath(QStringLiteral(".synchronized.xml"))), QByteArray("<sync/>"));
        QVERIFY(hiddenTemporaries(target.path()).isEmpty());
    }

    // The old folder under another name: nothing is planned, nothing changes.
    void sameFolder_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("trailing slash") << "%1/";
        QTest::newRow("dot-dot") << "%1/Trip/..";
        QTest::newRow("symlink") << "link";
    }
    void sameFolder()
    {
        QFETCH(QString, spelling);
        OldLibrary old;
        QVERIFY(old.make());
        QTemporaryDir place;
        QVERIFY(QFile::link(old.path(), place.filePath(QStringLiteral("link"))));
        const QString target = spelling.contains(QLatin1String("%1")) ? spelling.arg(old.path())
                                                                       : place.filePath(spelling);
        const auto before = contents(old.path());
        QVERIFY(LibraryCopy::isSameFolder(old.path(), target));
        QStringList asked;
        QVERIFY(LibraryCopy::plan(old.path(), target, [&](const QString& p) {
                    asked << p;
                    return true;
                }).isEmpty());
        QVERIFY(asked.isEmpty());
        QCOMPARE(contents(old.path()), before);
    }

    // A sub-folder of the old library as the new one: the rest is copied into it once, and it
    // is not copied into itself, however the new folder is named.
    void intoOwnSubFolder_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("plain") << "%1/Trip";
        QTest::newRow("trailing slash") << "%1/Trip/";
        QTest::newRow("dot-dot") << "%1/Trip/../Trip";
        QTest::newRow("symlink") << "link";
    }
    void intoOwnSubFolder()
    {
        QFETCH(QString, spelling);
        OldLibrary old;
        QVERIFY(old.make());
        QTemporaryDir place;
        QVERIFY(QFile::link(old.file(QStringLiteral("Trip")), place.filePath(QStringLiteral("link"))));
        const QString target = spelling.contains(QLatin1String("%1")) ? spelling.arg(old.path())
                                                                       : place.filePath(spelling);
        QStringList asked;
        QCOMPARE(copy(old.path(), target, false, &asked), 0);
        // The group's own description is not replaced by the library's ("Skip").
        const QString trip = old.file(QStringLiteral("Trip"));
        QCOMPARE(asked, QStringList{QFileInfo(trip).canonicalFilePath() + QStringLiteral("/.folder_info.xml")});
        QCOMPARE(readFile(old.file(QStringLiteral("Trip/.folder_info.xml"))), QByteArray("<trip/>"));
        QVERIFY(!QFileInfo::exists(old.file(QStringLiteral("Trip/Trip"))));
        QCOMPARE(readFile(old.file(QStringLiteral("Trip/Meeting.m4a"))), QByteArray("old meeting"));
        QCOMPARE(readFile(old.file(QStringLiteral("Trip/.synchronized.xml"))), QByteArray("<sync/>"));
        QVERIFY(QFileInfo(old.file(QStringLiteral("Trip/Empty group"))).isDir());
        // Trip's 3 files of its own, and 4 copied from the level above.
        QCOMPARE(contents(trip).size(), 3 + 4);
    }

    // Symlinked folders (a loop among them), dangling symlinks and pipes are not copied; the
    // walk ends and the rest is copied; a symlink to a file is copied as the file.
    void linksAndSpecialFiles()
    {
        OldLibrary old;
        QVERIFY(old.make());
        QVERIFY(QFile::link(old.path(), old.file(QStringLiteral("loop"))));
        QVERIFY(QFile::link(QStringLiteral(".."), old.file(QStringLiteral("Trip/up"))));
        QVERIFY(QFile::link(old.file(QStringLiteral("nowhere")), old.file(QStringLiteral("dangling.m4a"))));
        QVERIFY(QFile::link(old.file(QStringLiteral("notes.txt")), old.file(QStringLiteral("notes link.txt"))));
        QCOMPARE(::mkfifo(QFile::encodeName(old.file(QStringLiteral("pipe.m4a"))).constData(), 0600), 0);
        QTemporaryDir target;
        QCOMPARE(copy(old.path(), target.path(), true), 0);
        for (const char* absent : {"loop", "Trip/up", "dangling.m4a", "pipe.m4a"})
            QVERIFY2(!TKFileManager::itemExists(target.filePath(QString::fromLatin1(absent))), absent);
        QCOMPARE(readFile(target.filePath(QStringLiteral("notes link.txt"))), QByteArray("old notes"));
        QVERIFY(!QFileInfo(target.filePath(QStringLiteral("notes link.txt"))).isSymLink());
        QCOMPARE(readFile(target.filePath(QStringLiteral("Trip/Day 2/Walk.m4a"))), QByteArray("walk"));
    }

    // A name taken by the other kind (a file where a folder goes, a folder where a file goes):
    // that entry fails with its log line, the folder's content stays out, the walk goes on.
    void nameTakenByTheOtherKind()
    {
        OldLibrary old;
        QVERIFY(old.make());
        QTemporaryDir target;
        QVERIFY(writeFile(target.filePath(QStringLiteral("Trip")), "a file"));
        QVERIFY(QDir().mkpath(target.filePath(QStringLiteral("Meeting.m4a"))));
        TKLogCapture capture;
        QStringList asked;
        QCOMPARE(copy(old.path(), target.path(), true, &asked), 2);
        QVERIFY(asked.isEmpty());
        QVERIFY(capture.lines().contains(QStringLiteral("ERROR::Unable to create folder: ") + target.filePath("Trip")));
        QVERIFY(capture.lines().contains(QStringLiteral("ERROR::Unable to copy file to: ")
                                         + target.filePath("Meeting.m4a")));
        QCOMPARE(readFile(target.filePath(QStringLiteral("Trip"))), QByteArray("a file"));
        QCOMPARE(readFile(target.filePath(QStringLiteral("notes.txt"))), QByteArray("old notes"));
        QCOMPARE(readFile(target.filePath(QStringLiteral("Talk.M4A"))), QByteArray("talk"));
    }

    // "Replace" whose copy fails (a source that cannot be read, or one gone after the plan):
    // the file that was there is kept, and no temporary file is left beside it.
    void failedReplaceKeepsTheFile_data()
    {
        QTest::addColumn<bool>("unreadable");
        QTest::newRow("source cannot be read") << true;
        QTest::newRow("source gone after the plan") << false;
    }
    void failedReplaceKeepsTheFile()
    {
        QFETCH(bool, unreadable);
        OldLibrary old;
        QVERIFY(old.make());
        if (unreadable) {
            // Reading this process's memory from offset 0 fails (nothing is mapped there).
            QVERIFY(QFile::remove(old.file(QStringLiteral("Meeting.m4a"))));
            QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), old.file(QStringLiteral("Meeting.m4a"))));
        }
        QTemporaryDir target;
        const QString mine = target.filePath(QStringLiteral("Meeting.m4a"));
        QVERIFY(writeFile(mine, "my meeting"));
        const LibraryCopy::Plan plan = LibraryCopy::plan(old.path(), target.path(), [](const QString&) { return true; });
        if (!unreadable)
            QVERIFY(QFile::remove(old.file(QStringLiteral("Meeting.m4a"))));
        TKLogCapture capture;
        QCOMPARE(LibraryCopy::run(plan), 1);
        QVERIFY(capture.lines().contains(QStringLiteral("ERROR::Unable to copy file to: ") + mine));
        QCOMPARE(readFile(mine), QByteArray("my meeting"));
        QVERIFY(hiddenTemporaries(target.path()).isEmpty());
        QCOMPARE(readFile(target.filePath(QStringLiteral("notes.txt"))), QByteArray("old notes"));
    }

    // Through the application: the copy offer and the replace question with the recording's
    // name, the copy in the background under the progress window (hot keys do nothing
    // meanwhile), then the library switched to the new folder.
    void applicationCopiesThenSwitches()
    {
        QTemporaryDir oldFolder;
        QVERIFY(TestLibrary::makeRecording(oldFolder.filePath(QStringLiteral("Meeting.m4a"))));
        QVERIFY(TestLibrary::makeRecording(oldFolder.filePath(QStringLiteral("Trip/Forum.m4a"))));
        QVERIFY(writeFile(oldFolder.filePath(QStringLiteral("notes.txt")), "notes"));
        QTemporaryDir newFolder;
        QVERIFY(writeFile(newFolder.filePath(QStringLiteral("Meeting.m4a")), "my meeting"));

        TKDocumentManager manager(TestLibrary::quietConfig(oldFolder.path()));
        TestEngines engines;
        FakeAlerts alerts;
        FakeChoosers choosers;
        FakeHotKeyService keys;
        AppDelegate::Options options;
        options.trayWaitMs = 3600 * 1000;
        options.choosers = &choosers;
        options.hotKeys = &keys;
        options.libraryFolder = [&] { return oldFolder.path(); };
        AppDelegate app(engines.collaborators(manager, alerts), options);
        app.start();
        QVERIFY(TestLibrary::scanNow(manager));

        alerts.answers << 0 << 1; // "Copy", then "Skip"
        QSignalSpy copied(&app, &AppDelegate::contentCopied);
        app.prefsViewController()->setOutputFolder(newFolder.path());
        QCOMPARE(alerts.texts(),
                 QStringList({QStringLiteral("Do you want to copy all previous recordings to the specified folder?"),
                              QStringLiteral("A file with name \"Meeting\" already exists. Are you sure you want to "
                                             "replace it?")}));
        QCOMPARE(alerts.shown.at(1).buttons, QStringList({QStringLiteral("Replace"), QStringLiteral("Skip")}));
        QVERIFY(alerts.shown.at(1).informative.isEmpty());
        // Still copying: the progress window holds the application, the library is the old one.
        QVERIFY(app.isCopyingContent());
        QVERIFY(qobject_cast<ProgressWindowController*>(QApplication::activeModalWidget()));
        QCOMPARE(manager.documentsFolder(), oldFolder.path());
        QVERIFY(keys.press(QKeyCombination(Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_R)));
        QVERIFY(!engines.recorder.isStarting() && !engines.recorder.isRecording());
        QVERIFY(copied.wait(20000));
        QCOMPARE(copied.first().first().toInt(), 0);
        QVERIFY(!app.isCopyingContent());
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(readFile(newFolder.filePath(QStringLiteral("Meeting.m4a"))), QByteArray("my meeting"));
        QCOMPARE(readFile(newFolder.filePath(QStringLiteral("Trip/Forum.m4a"))),
                 readFile(oldFolder.filePath(QStringLiteral("Trip/Forum.m4a"))));
        QCOMPARE(readFile(newFolder.filePath(QStringLiteral("notes.txt"))), QByteArray("notes"));
        QTRY_COMPARE(manager.documentsFolder(), newFolder.path());
        QVERIFY(IsolatedTest::waitForFileThread());
    }
};

MURMELO_ISOLATED_TEST_MAIN(TestLibraryCopy)
#include "tst_librarycopy.moc"
