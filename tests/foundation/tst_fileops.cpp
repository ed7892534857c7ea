// The file operations on real folders. The no-replace rename with the file system's own
// no-replace flag, and as on a file system that refuses the flag (the hard-link way for
// files, the checked rename for folders): it never replaces anything and never leaves an
// item under two names. The durable replace: the new content in place, or, on failure,
// the old one untouched. The folder walk: what it visits, and the folders it never enters
// (symlinked ones, ones the visitor declines, ones below the depth cap).

#include "TKFileOps.h"

#include <QtTest>

#include <cerrno>

#include <sys/stat.h>

namespace {

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestFileOps : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { TKFileOps::setNoReplaceFlagRefused(false); }

    void renameNoReplace_data()
    {
        QTest::addColumn<bool>("flagRefused");
        QTest::addColumn<QString>("source");  // "file", "folder", "symlink" or "missing"
        QTest::addColumn<QString>("target");  // "free", "file", "empty folder" or "dangling symlink"
        QTest::addColumn<int>("error");       // 0: moved
        for (const bool refused : {false, true}) {
            const QByteArray way = refused ? "refused flag: " : "flag: ";
            QTest::newRow(way + "file to a free name") << refused << "file" << "free" << 0;
            QTest::newRow(way + "file onto a file") << refused << "file" << "file" << EEXIST;
            QTest::newRow(way + "file onto a dangling symlink") << refused << "file" << "dangling symlink" << EEXIST;
            QTest::newRow(way + "symlink to a free name") << refused << "symlink" << "free" << 0;
            QTest::newRow(way + "folder to a free name") << refused << "folder" << "free" << 0;
            QTest::newRow(way + "folder onto an empty folder") << refused << "folder" << "empty folder" << EEXIST;
            QTest::newRow(way + "missing source") << refused << "missing" << "free" << ENOENT;
        }
    }
    void renameNoReplace()
    {
        QFETCH(bool, flagRefused);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(int, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString from = dir.filePath("from");
        const QString to = dir.filePath("to");
        if (source == "file")
            QVERIFY(writeFile(from, "moved"));
        else if (source == "folder") {
            QVERIFY(QDir().mkdir(from));
            QVERIFY(writeFile(from + "/inner", "inside"));
        } else if (source == "symlink")
            QVERIFY(QFile::link(dir.filePath("elsewhere"), from));
        if (target == "file")
            QVERIFY(writeFile(to, "kept"));
        else if (target == "empty folder")
            QVERIFY(QDir().mkdir(to));
        else if (target == "dangling symlink")
            QVERIFY(QFile::link(dir.filePath("nowhere"), to));

        TKFileOps::setNoReplaceFlagRefused(flagRefused);
        errno = 0;
        const bool moved = TKFileOps::renameNoReplace(from, to);
        const int got = errno;
        QCOMPARE(moved, error == 0);
        if (!moved) {
            QCOMPARE(got, error);
            // Nothing moved: both sides as they were.
            QCOMPARE(QFileInfo(from).exists() || QFileInfo(from).isSymLink(), source != "missing");
            if (target == "file")
                QCOMPARE(readFile(to), QByteArray("kept"));
            else if (target == "empty folder")
                QVERIFY(QDir(to).isEmpty());
            else if (target == "dangling symlink")
                QCOMPARE(QFileInfo(to).symLinkTarget(), dir.filePath("nowhere"));
            return;
        }
        // Moved, and under one name only.
        QVERIFY(!QFileInfo(from).exists() && !QFileInfo(from).isSymLink());
        if (source == "file") {
            QCOMPARE(readFile(to), QByteArray("moved"));
            QCOMPARE(QFileInfo(to).size(), 5);
        } else if (source == "folder")
            QCOMPARE(readFile(to + "/inner"), QByteArray("inside"));
        else
            QCOMPARE(QFileInfo(to).symLinkTarget(), dir.filePath("elsewhere"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                 QStringList {"to"});
    }

    // A hard-linked file keeps one link after the fallback: no second name is left behind.
    void fallbackLeavesOneLink()
    {
        QTemporaryDir dir;
        const QString from = dir.filePath("a.m4a");
        QVERIFY(writeFile(from, "data"));
        TKFileOps::setNoReplaceFlagRefused(true);
        QVERIFY(TKFileOps::renameNoReplace(from, dir.filePath("b.m4a")));
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(dir.filePath("b.m4a")).constData(), &st), 0);
        QCOMPARE(int(st.st_nlink), 1);
    }

    void replaceDurably_data()
    {
        QTest::addColumn<QString>("temp");   // "written" or "missing"
        QTest::addColumn<QString>("target"); // "file", "none" or "in a missing folder"
        QTest::addColumn<int>("error");      // 0: replaced
        QTest::newRow("over a file") << "written" << "file" << 0;
        QTest::newRow("to a free name") << "written" << "none" << 0;
        QTest::newRow("temporary missing") << "missing" << "file" << ENOENT;
        QTest::newRow("target folder missing") << "written" << "in a missing folder" << ENOENT;
    }
    void replaceDurably()
    {
        QFETCH(QString, temp);
        QFETCH(QString, target);
        QFETCH(int, error);
        QTemporaryDir dir;
        const QString from = dir.filePath(".new.tmp");
        const QString to = target == "in a missing folder" ? dir.filePath("gone/old.m4a") : dir.filePath("old.m4a");
        if (temp == "written")
            QVERIFY(writeFile(from, "new"));
        if (target == "file")
            QVERIFY(writeFile(to, "old"));
        errno = 0;
        const bool done = TKFileOps::replaceDurably(from, to);
        QCOMPARE(done, error == 0);
        if (done) {
            QCOMPARE(readFile(to), QByteArray("new"));
            QVERIFY(!QFileInfo::exists(from));
            return;
        }
        QCOMPARE(errno, error);
        // The caller's temporary and the old file are as they were.
        QCOMPARE(QFileInfo::exists(from), temp == "written");
        if (target == "file")
            QCOMPARE(readFile(to), QByteArray("old"));
    }

    void fsyncPath()
    {
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("a"), "x"));
        QVERIFY(TKFileOps::fsyncPath(dir.filePath("a")));
        QVERIFY(TKFileOps::fsyncPath(dir.path()));
        QVERIFY(TKFileOps::fsyncParentFolder(dir.filePath("a")));
        errno = 0;
        QVERIFY(!TKFileOps::fsyncPath(dir.filePath("missing")));
        QCOMPARE(errno, ENOENT);
        QVERIFY(!TKFileOps::fsyncParentFolder(dir.filePath("missing/a")));
    }

    void walkFolder()
    {
        QTemporaryDir dir;
        const QString r = dir.path();
        QVERIFY(QDir().mkpath(r + "/a/b/c"));
        QVERIFY(QDir().mkpath(r + "/skip/inner"));
        QVERIFY(writeFile(r + "/top.m4a", "x"));
        QVERIFY(writeFile(r + "/a/b/c/deep.m4a", "x"));
        QVERIFY(writeFile(r + "/skip/inner/hidden.m4a", "x"));
        QVERIFY(QFile::link(r + "/a", r + "/a/b/loop"));      // back up: never entered
        QVERIFY(QFile::link(r + "/top.m4a", r + "/a/link.m4a")); // a symlink to a file
        QVERIFY(QFile::link(r + "/nowhere", r + "/dangling"));

        auto walk = [&](int maxDepth) {
            QStringList seen;
            TKFileOps::walkFolder(QFile::encodeName(r), [&](const QByteArray& path, const char* name, TKFileOps::EntryKind kind) {
                const QString rel = QFile::decodeName(path).mid(r.size() + 1);
                if (!path.endsWith(QByteArray("/") + name))
                    seen << "bad path " + rel;
                seen << rel + (kind == TKFileOps::EntryKind::Folder ? "/" : kind == TKFileOps::EntryKind::File ? "" : "@");
                return rel != "skip";
            }, maxDepth);
            seen.sort();
            return seen;
        };
        QCOMPARE(walk(64), QStringList({"a/", "a/b/", "a/b/c/", "a/b/c/deep.m4a", "a/b/loop@", "a/link.m4a@",
                                        "dangling@", "skip/", "top.m4a"}));
        // Depth 1: the folder's own entries and those one level down.
        QCOMPARE(walk(1), QStringList({"a/", "a/b/", "a/link.m4a@", "dangling@", "skip/", "top.m4a"}));
        QCOMPARE(walk(0), QStringList({"a/", "dangling@", "skip/", "top.m4a"}));
        // A folder that cannot be listed gives nothing.
        int calls = 0;
        TKFileOps::walkFolder(QFile::encodeName(r + "/missing"), [&](const QByteArray&, const char*, TKFileOps::EntryKind) {
            ++calls;
            return true;
        });
        QCOMPARE(calls, 0);
    }

    void hiddenTempPath()
    {
        QTemporaryDir dir;
        const QString a = TKFileOps::hiddenTempPath(dir.path());
        const QString b = TKFileOps::hiddenTempPath(dir.path() + "/");
        QCOMPARE(QFileInfo(a).absolutePath(), dir.path());
        QCOMPARE(QFileInfo(b).absolutePath(), dir.path());
        QVERIFY(QFileInfo(a).fileName().startsWith('.'));
        QVERIFY(a.endsWith(".copy.tmp"));
        QVERIFY(a != b);
        QVERIFY(!QFileInfo::exists(a));
    }
};

QTEST_GUILESS_MAIN(TestFileOps)
#include "tst_fileops.moc"
