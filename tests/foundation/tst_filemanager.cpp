/*
 * Runs TKFileManager against real files on disk: its standard and temporary folders, path checks,
 * free names, folder scans and modification dates. initTestCase first points TMPDIR and
 * XDG_DATA_HOME at throwaway directories, since later tests delete and re-create the temp folder
 * and must not reach the user's own. It also builds one scan tree, which the scan tests only read.
 * Qt Test calls the slots in declaration order, and a few depend on it: the sandbox folder must
 * still be absent when its test starts, and a test that spoils the temp folder restores it before
 * the next one. Most cases are table rows from a "_data" slot that the slot of the same name
 * fetches one at a time.
 */
#include "TKFileInfo.h"
#include "TKFileManager.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes the missing parent folders first, so a fixture can name a deep path directly. An existing
// file is truncated. The result is false when the file cannot be opened or the write is short,
// which also covers a failed mkpath.
bool writeFile(const QString& path, const QByteArray& data = QByteArray("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    return f.write(data) == data.size();
}

// Uses lstat, so a symlink reports its own mode and not that of its target. On failure the result
// is 0, which passes neither S_ISDIR nor a comparison with 0700.
mode_t modeOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

// The tree below root as sorted relative paths, folders ending in "/".
void collect(const TKFileInfoPtr& node, const QString& root, QStringList* out)
{
    for (const TKFileInfoPtr& child : node->childItems()) {
        // The root stays the same through the recursion, so deep entries are relative to the top:
        // with root "/w/scan", "/w/scan/sub/c.m4a" becomes "sub/c.m4a". The +1 drops the slash, so
        // root must not end in one.
        QString rel = child->path().mid(root.size() + 1);
        out->append(child->isFolder() ? rel + QLatin1Char('/') : rel);
        collect(child, root, out);
    }
}

// Sorting makes the result independent of the order in which the disk lists entries. The order is
// by character code, so "." comes before "B" and "B" before "a"; expected lists must be written
// that way. A null node gives an empty list.
QStringList shape(const TKFileInfoPtr& node, const QString& root)
{
    QStringList out;
    if (node)
        collect(node, root, &out);
    out.sort();
    return out;
}

} // namespace

class TestFileManager : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;      // becomes TMPDIR
    QTemporaryDir m_data;     // becomes XDG_DATA_HOME
    // Lives as long as the test object, so what one test leaves here is still present for the
    // next. Each test therefore works in a subfolder with a name of its own.
    QTemporaryDir m_work;     // fixtures
    // Set once in initTestCase, without a trailing slash, as shape() needs.
    QString m_scanRoot;

    QString tempRoot() const { return m_tmp.path(); }
    // Works out the expected name independently of the manager: for effective user id 1000 it is
    // "<TMPDIR>/Murmelo-1000". It is valid only after initTestCase has set the application name.
    QString primaryTemp() const
    {
        return tempRoot() + QLatin1Char('/') + QCoreApplication::applicationName()
            + QLatin1Char('-') + QString::number(::geteuid());
    }

private slots:
    void initTestCase()
    {
        // Both names become parts of the paths expected below, so they must be set before the
        // first path is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
        QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
        QVERIFY(m_tmp.isValid() && m_data.isValid() && m_work.isValid());
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        // Stops the run early if Qt does not follow the new TMPDIR. Without this check, the later
        // removeRecursively calls could not be relied on to match the folder that the manager
        // uses.
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::TempLocation), m_tmp.path());

        // The scan fixture.
        m_scanRoot = m_work.filePath(QStringLiteral("scan"));
        const QString r = m_scanRoot;
        // The three bytes are what scanAttributesAndOrder later expects as the size.
        QVERIFY(writeFile(r + "/a.m4a", "abc"));
        QVERIFY(writeFile(r + "/B.M4A"));
        QVERIFY(writeFile(r + "/notes.txt"));
        QVERIFY(writeFile(r + "/.folder_info.xml"));
        QVERIFY(writeFile(r + "/sub/c.m4a"));
        QVERIFY(writeFile(r + "/sub/deeper/d.m4a"));
        QVERIFY(writeFile(r + "/sub/deeper/e.txt"));
        QVERIFY(QDir().mkpath(r + "/empty"));
        // Four kinds of link: to a folder, back to the root, to a file and to nothing. A scan that
        // followed loop_to_root would descend again and again. Only link_file.m4a is expected in
        // scan results.
        QVERIFY(QFile::link(r + "/sub", r + "/link_to_sub"));
        QVERIFY(QFile::link(r, r + "/sub/loop_to_root"));
        QVERIFY(QFile::link(r + "/a.m4a", r + "/link_file.m4a"));
        QVERIFY(QFile::link(r + "/missing.m4a", r + "/dangling.m4a"));
    }

    // ---- Standard folders ----------------------------------------------------------

    void instanceIsOneForAllThreads()
    {
        TKFileManager* first = &TKFileManager::instance();
        std::vector<std::thread> threads;
        std::atomic<int> same{0};
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // The threads only count matches. A failing QVERIFY would return from the lambda
                // alone and not from the test, so the check is made after the joins.
                if (&TKFileManager::instance() == first)
                    ++same;
            });
        for (auto& t : threads)
            t.join();
        QCOMPARE(same.load(), 8);
    }

    void sandboxAndDocumentsFolder()
    {
        const QString home = TKFileManager::sandboxFolder();
        QCOMPARE(home, m_data.path() + QStringLiteral("/tarnwick/Murmelo"));
        // sandboxFolder only names the path and does not create it. This holds only while no
        // earlier test has made something inside it; tempFolderRefusesForeignName does so later
        // with its "tmp" fallback.
        QVERIFY(!QFileInfo::exists(home));
        const QString docs = TKFileManager::documentsFolder();
        QCOMPARE(docs, home + QStringLiteral("/Documents"));
        QVERIFY(QFileInfo(docs).isDir()); // made with every folder above it
        QVERIFY(TKFileManager::hasRWAccess(docs));
        QVERIFY(TKFileManager::isItemInSandbox(docs));
        // The documents folder must be the application's own and not the Documents folder in the
        // user's home.
        QVERIFY(!docs.startsWith(QDir::homePath() + QStringLiteral("/Documents")));
        // An existing folder is kept as it is.
        QVERIFY(writeFile(docs + "/keep.m4a"));
        QCOMPARE(TKFileManager::documentsFolder(), docs);
        QVERIFY(QFileInfo::exists(docs + "/keep.m4a"));
    }

    void tempFolderIsPrivate()
    {
        const QString temp = TKFileManager::tempFolder();
        QCOMPARE(temp, primaryTemp());
        QVERIFY(temp != QStringLiteral("/tmp"));
        // Because modeOf does not follow links, S_ISDIR here also proves that the folder itself is
        // no symlink. The 0777 mask leaves only the permission bits to compare.
        const mode_t mode = modeOf(temp);
        QVERIFY(S_ISDIR(mode));
        QCOMPARE(mode & 0777, mode_t(0700));
        QCOMPARE(QFileInfo(temp).ownerId(), uint(::geteuid()));
    }

    void tempFolderRepairsAndRecreates()
    {
        const QString temp = primaryTemp();
        // Deleting the folder between two calls shows that tempFolder checks the disk each time
        // and does not just return a remembered path.
        QVERIFY(QDir(temp).removeRecursively());
        QCOMPARE(TKFileManager::tempFolder(), temp);
        QVERIFY(QFileInfo(temp).isDir());
        // A folder of ours that is open to others is made private again.
        QVERIFY(::chmod(QFile::encodeName(temp).constData(), 0777) == 0);
        QCOMPARE(TKFileManager::tempFolder(), temp);
        QCOMPARE(modeOf(temp) & 0777, mode_t(0700));
    }

    void tempFolderRefusesForeignName_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("symlink to another folder") << "symlink";
        QTest::newRow("regular file") << "file";
        // Giving a folder to another user needs root rights, so the row exists only when the test
        // can really set it up.
        if (::geteuid() == 0)
            QTest::newRow("folder of another user") << "foreign";
    }
    void tempFolderRefusesForeignName()
    {
        QFETCH(QString, kind);
        const QString temp = primaryTemp();
        QVERIFY(QDir(temp).removeRecursively());
        // Each row gets its own target folder. Only the symlink row points at it, so that is the
        // row in which a stray write could appear there.
        const QString elsewhere = m_work.filePath(QStringLiteral("elsewhere-") + kind);
        QVERIFY(QDir().mkpath(elsewhere));
        if (kind == "symlink") {
            QVERIFY(QFile::link(elsewhere, temp));
        } else if (kind == "file") {
            QVERIFY(writeFile(temp));
        } else {
            QVERIFY(QDir().mkpath(temp));
            QVERIFY(::chown(QFile::encodeName(temp).constData(), 65534, 65534) == 0);
        }
        const QString chosen = TKFileManager::tempFolder();
        // When something unsuitable occupies the usual name, the manager moves to "tmp" inside the
        // sandbox folder, with the same private mode, and leaves the occupant alone.
        QCOMPARE(chosen, TKFileManager::sandboxFolder() + QStringLiteral("/tmp"));
        QCOMPARE(modeOf(chosen) & 0777, mode_t(0700));
        QVERIFY(S_ISDIR(modeOf(chosen)));
        // Temporary paths follow the chosen folder and nothing lands in the foreign one.
        QVERIFY(TKFileManager::tempItemPath().startsWith(chosen + QLatin1Char('/')));
        QVERIFY(QDir(elsewhere).isEmpty());
        // The order matters. QFile::remove takes away the symlink or the file itself; calling
        // removeRecursively on the link first would empty the folder it points to. The second call
        // handles the row where a real folder stands there, which QFile::remove cannot delete.
        QFile::remove(temp);
        QDir(temp).removeRecursively();
        // With the name free again, the manager returns to the usual folder, so the fallback is
        // not remembered. This also restores the state that later tests expect.
        QCOMPARE(TKFileManager::tempFolder(), temp);
    }

    void tempFolderFromManyThreads()
    {
        const QString temp = primaryTemp();
        // Starting without the folder makes the eight threads race to create it. A thread that
        // finds it just made by another must accept it and not fall back to the sandbox.
        QVERIFY(QDir(temp).removeRecursively());
        std::vector<std::thread> threads;
        // Sized before the threads start, so each one writes only its own elements and no lock is
        // needed. The index is captured by value because the loop variable keeps changing.
        std::vector<QString> folders(8), items(8);
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                folders[i] = TKFileManager::tempFolder();
                items[i] = TKFileManager::tempItemPath();
            });
        for (auto& t : threads)
            t.join();
        QSet<QString> distinct;
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(folders[i], temp);
            distinct.insert(items[i]);
        }
        QCOMPARE(distinct.size(), 8);
    }

    // ---- Temporary paths -----------------------------------------------------------

    void tempPathForItem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("ext");
        QTest::addColumn<QString>("name"); // null: no path
        // Only the last path component is used, and the result lies directly in the temp folder
        // whatever folder the item came from.
        QTest::newRow("extension replaced") << "/a/x.wav" << "m4a" << "x.m4a";
        QTest::newRow("empty extension keeps the name") << "/a/x.wav" << "" << "x.wav";
        QTest::newRow("name without extension") << "/a/Talk" << "caf" << "Talk.caf";
        QTest::newRow("only the last extension") << "/a/t.tar.gz" << "tmp" << "t.tar.tmp";
        // The extension has to be looked for in the name alone. Cutting at the last dot of the
        // whole path would split "/a.b/Talk" inside the folder name.
        QTest::newRow("dot in a folder name") << "/a.b/Talk" << "wav" << "Talk.wav";
        QTest::newRow("relative") << "Talk.m4a" << "wav" << "Talk.wav";
        QTest::newRow("trailing slash") << "/a/Group/" << "m4a" << "Group.m4a";
        // A leading dot does not start an extension, so nothing is replaced and the new one is
        // appended.
        QTest::newRow("hidden name") << "/a/.hidden" << "m4a" << ".hidden.m4a";
        QTest::newRow("empty path") << "" << "m4a" << QString();
        QTest::newRow("root") << "/" << "m4a" << QString();
        // A last component of ".." would make the result name the parent of the temp folder, and
        // "." the temp folder itself. Such input gives a null string, as does a path with no name
        // at all.
        QTest::newRow("parent component") << "/a/b/.." << "" << QString();
        QTest::newRow("parent component with ext") << ".." << "m4a" << QString();
        QTest::newRow("current component") << "/a/." << "m4a" << QString();
    }
    void tempPathForItem()
    {
        QFETCH(QString, path);
        QFETCH(QString, ext);
        QFETCH(QString, name);
        const QString result = TKFileManager::tempPathForItem(path, ext);
        // The null string marks rows that expect no path; the comparison below applies only to
        // usable names.
        if (name.isNull()) {
            QVERIFY(result.isNull());
            return;
        }
        QCOMPARE(result, TKFileManager::tempFolder() + QLatin1Char('/') + name);
        QVERIFY(TKFileManager::isItemInTemp(result));
    }

    void tempItemPathNamesNothing()
    {
        const QString temp = TKFileManager::tempFolder();
        QSet<QString> seen;
        for (int i = 0; i < 20; ++i) {
            const QString path = TKFileManager::tempItemPath();
            QCOMPARE(QFileInfo(path).absolutePath(), temp);
            const QString name = QFileInfo(path).fileName();
            QVERIFY(name.endsWith(QStringLiteral(".tmp")));
            // 36 characters for the unique part and 4 for ".tmp".
            QCOMPARE(name.size(), 36 + 4);
            QVERIFY(!TKFileManager::itemExists(path));
            QVERIFY(!seen.contains(path));
            seen.insert(path);
            // Until this write the path was only a name with nothing behind it. Creating the file
            // makes the next rounds run against a folder where earlier names are really in use.
            QVERIFY(writeFile(path)); // taken from now on
        }
        TKFileManager::removeItemsInTemp(seen.values());
        for (const QString& p : seen)
            QVERIFY(!QFileInfo::exists(p));
    }

    // ---- Inside a folder -----------------------------------------------------------

    void isPathInFolder_data()
    {
        // The rows name paths that need not exist, so the answer has to come from the text of the
        // paths. Both sides are reduced first: doubled slashes, trailing slashes and ".." must not
        // change the outcome.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("inside");
        QTest::newRow("child") << "/t/tmp/x" << "/t/tmp" << true;
        QTest::newRow("deep child") << "/t/tmp/a/b/c.m4a" << "/t/tmp" << true;
        QTest::newRow("the folder itself") << "/t/tmp" << "/t/tmp" << true;
        QTest::newRow("folder with trailing slash") << "/t/tmp/x" << "/t/tmp/" << true;
        QTest::newRow("path with trailing slash") << "/t/tmp/" << "/t/tmp" << true;
        QTest::newRow("doubled slashes") << "/t//tmp///x" << "/t/tmp" << true;
        QTest::newRow("dot-dot staying inside") << "/t/tmp/a/../b" << "/t/tmp" << true;
        // A plain prefix test would accept this, since "/t/tmp2/x" begins with "/t/tmp". The match
        // has to end at a slash or at the end of the path.
        QTest::newRow("sibling sharing the prefix") << "/t/tmp2/x" << "/t/tmp" << false;
        QTest::newRow("sibling file sharing the prefix") << "/t/tmp.m4a" << "/t/tmp" << false;
        QTest::newRow("shorter") << "/t/tm" << "/t/tmp" << false;
        QTest::newRow("parent") << "/t" << "/t/tmp" << false;
        // Reduces to "/t/etc/passwd", which is outside although the raw text begins with
        // "/t/tmp/".
        QTest::newRow("dot-dot escape") << "/t/tmp/../etc/passwd" << "/t/tmp" << false;
        QTest::newRow("dot-dot to the parent") << "/t/tmp/.." << "/t/tmp" << false;
        QTest::newRow("folder with dot-dot") << "/t/x" << "/t/tmp/.." << true;
        QTest::newRow("case differs") << "/T/tmp/x" << "/t/tmp" << false;
        // A relative path and an absolute one are never taken as nested, in either direction; the
        // current directory is not used to resolve them.
        QTest::newRow("relative against absolute") << "t/tmp/x" << "/t/tmp" << false;
        QTest::newRow("absolute against relative") << "/t/tmp/x" << "t/tmp" << false;
        QTest::newRow("relative inside relative") << "t/tmp/x" << "t/tmp" << true;
        QTest::newRow("relative outside current") << "../x" << "." << false;
        QTest::newRow("relative inside current") << "x/y" << "." << true;
        QTest::newRow("relative inside parent") << "../x" << ".." << true;
        // Leading ".." parts cannot be reduced away, so they need care: "../../x" begins with
        // "../" and yet lies above "..". The next row reduces to the same path, as "a/.." cancels
        // out.
        QTest::newRow("relative above parent") << "../../x" << ".." << false;
        QTest::newRow("relative escape from parent") << "../a/../../x" << ".." << false;
        // The root already ends in a slash, so a check that always appends one would look for "//"
        // and miss every child.
        QTest::newRow("root folder") << "/x" << "/" << true;
        QTest::newRow("empty path") << "" << "/t" << false;
        QTest::newRow("empty folder") << "/t/x" << "" << false;
    }
    void isPathInFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, folder);
        QFETCH(bool, inside);
        QCOMPARE(TKFileManager::isPathInFolder(path, folder), inside);
    }

    void isItemInTempAndSandbox_data()
    {
        QTest::addColumn<QString>("suffix"); // appended to the folder's path
        QTest::addColumn<bool>("inside");
        QTest::newRow("child") << "/x.m4a" << true;
        QTest::newRow("the folder itself") << "" << true;
        // The suffix is joined without a separator, so "Murmelo-1000" becomes
        // "Murmelo-10002/x.m4a" for the temp folder and "Murmelo" becomes "Murmelo2/x.m4a" for the
        // sandbox.
        QTest::newRow("sibling sharing the prefix") << "2/x.m4a" << false;
        QTest::newRow("dot-dot escape") << "/../x.m4a" << false;
        QTest::newRow("dot-dot escape deeper") << "/a/../../x.m4a" << false;
    }
    void isItemInTempAndSandbox()
    {
        QFETCH(QString, suffix);
        QFETCH(bool, inside);
        QCOMPARE(TKFileManager::isItemInTemp(TKFileManager::tempFolder() + suffix), inside);
        QCOMPARE(TKFileManager::isItemInSandbox(TKFileManager::sandboxFolder() + suffix), inside);
        QVERIFY(!TKFileManager::isItemInTemp(QString()));
        QVERIFY(!TKFileManager::isItemInSandbox(QString()));
    }

    void removeItemsInTemp()
    {
        const QString temp = TKFileManager::tempFolder();
        const QString outside = m_work.filePath(QStringLiteral("outside"));
        QVERIFY(writeFile(outside + "/victim.m4a"));
        QVERIFY(writeFile(outside + "/linked.m4a"));
        QVERIFY(writeFile(outside + "/dir/keep.m4a"));
        const QString sibling = temp + QStringLiteral("2");
        QVERIFY(writeFile(sibling + "/x.m4a"));

        QVERIFY(writeFile(temp + "/file.wav"));
        QVERIFY(writeFile(temp + "/folder/inner/a.caf"));
        // A link deep inside a folder that is about to be removed. The recursive removal must
        // delete the link and not enter it, or "dir/keep.m4a" outside would be lost.
        QVERIFY(QFile::link(outside + "/dir", temp + "/folder/inner/outlink"));
        QVERIFY(QFile::link(outside + "/linked.m4a", temp + "/link.m4a"));
        QVERIFY(QFile::link(outside + "/dir", temp + "/linkdir"));
        // Makes a path that is inside the temp folder by its text but outside on disk. A check of
        // the text alone would let victim.m4a be deleted.
        QVERIFY(QFile::link(outside, temp + "/outsidelink"));
        QVERIFY(writeFile(temp + "/kept.tmp"));

        TKFileManager::removeItemsInTemp({
            temp + "/file.wav",
            temp + "/folder",
            temp + "/link.m4a",             // the link goes, its target stays
            temp + "/linkdir",              // the link goes, the folder it names stays
            temp + "/outsidelink/victim.m4a", // through a symlinked folder: left alone
            outside + "/victim.m4a",        // outside: left alone
            sibling + "/x.m4a",             // prefix sibling: left alone
            temp + "/../" + QFileInfo(sibling).fileName() + "/x.m4a",
            temp,                           // the folder itself: left alone
            temp + "/missing.wav",
            QString(),
            QStringLiteral(""),
        });

        // itemExists also counts a link whose target is gone, so these checks prove that the links
        // themselves were removed.
        QVERIFY(!TKFileManager::itemExists(temp + "/file.wav"));
        QVERIFY(!TKFileManager::itemExists(temp + "/folder"));
        QVERIFY(!TKFileManager::itemExists(temp + "/link.m4a"));
        QVERIFY(!TKFileManager::itemExists(temp + "/linkdir"));
        QVERIFY(QFileInfo::exists(outside + "/linked.m4a"));
        QVERIFY(QFileInfo::exists(outside + "/dir/keep.m4a"));
        QVERIFY(QFileInfo::exists(outside + "/victim.m4a"));
        QVERIFY(QFileInfo::exists(sibling + "/x.m4a"));
        // This file was not in the list. Its survival shows that passing the temp folder itself
        // did not empty it.
        QVERIFY(QFileInfo::exists(temp + "/kept.tmp"));
        QVERIFY(QFileInfo(temp).isDir());
        // Now the link is named directly, so it is removed while the folder behind it keeps
        // victim.m4a.
        TKFileManager::removeItemsInTemp({temp + "/kept.tmp", temp + "/outsidelink"});
        QVERIFY(!TKFileManager::itemExists(temp + "/kept.tmp"));
        QVERIFY(QFileInfo::exists(outside + "/victim.m4a"));
        // The sibling is outside the temp folder, so the manager would leave it alone and the test
        // has to remove it itself.
        QDir(sibling).removeRecursively();
    }

    // ---- Access tests and free names -----------------------------------------------

    void accessTests_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("rw");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("exists");
        const bool root = ::geteuid() == 0; // root passes every permission test
        QTest::newRow("file") << "file" << true << false << true;
        QTest::newRow("folder") << "folder" << true << true << true;
        // This row and the next take away one right each, since hasRWAccess must require reading
        // and writing together.
        QTest::newRow("read-only file") << "readonly" << root << false << true;
        QTest::newRow("unreadable file") << "writeonly" << root << false << true;
        QTest::newRow("symlink to folder") << "linkdir" << true << true << true;
        // The three questions differ here: the link exists as an entry, but access and folder
        // tests look at its target, which is missing.
        QTest::newRow("dangling symlink") << "dangling" << false << false << true;
        QTest::newRow("missing") << "missing" << false << false << false;
        QTest::newRow("empty path") << "empty" << false << false << false;
    }
    void accessTests()
    {
        QFETCH(QString, kind);
        QFETCH(bool, rw);
        QFETCH(bool, folder);
        QFETCH(bool, exists);
        const QString base = m_work.filePath(QStringLiteral("access"));
        QDir().mkpath(base);
        QString path = base + QLatin1Char('/') + kind;
        if (kind == "file") {
            QVERIFY(writeFile(path));
        } else if (kind == "folder") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "readonly" || kind == "writeonly") {
            QVERIFY(writeFile(path));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), kind == "readonly" ? 0444 : 0222) == 0);
        } else if (kind == "linkdir") {
            QVERIFY(QDir().mkpath(base + "/target"));
            QVERIFY(QFile::link(base + "/target", path));
        } else if (kind == "dangling") {
            QVERIFY(QFile::link(base + "/nothing", path));
        } else if (kind == "empty") {
            // Replaces the path built from the row's kind, which would otherwise name a missing
            // file called "empty".
            path = QString();
        }
        QCOMPARE(TKFileManager::hasRWAccess(path), rw);
        QCOMPARE(TKFileManager::isFolder(path), folder);
        QCOMPARE(TKFileManager::itemExists(path), exists);
    }

    void availablePathFromPath_data()
    {
        QTest::addColumn<QStringList>("present"); // files; "name/" a folder; "name@" a dangling link
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList{} << "a.m4a" << "a.m4a";
        QTest::newRow("taken") << QStringList{"a.m4a"} << "a.m4a" << "a 1.m4a";
        QTest::newRow("first two taken") << QStringList{"a.m4a", "a 1.m4a"} << "a.m4a" << "a 2.m4a";
        // Counting starts at 1 and stops at the first free name, so a number released earlier is
        // used again and the highest one present does not matter.
        QTest::newRow("gap is used") << QStringList{"a.m4a", "a 2.m4a"} << "a.m4a" << "a 1.m4a";
        QTest::newRow("no extension") << QStringList{"Notes"} << "Notes" << "Notes 1";
        // The number goes before the last extension only: "t.tar" + " 1" + ".gz".
        QTest::newRow("extension stays last") << QStringList{"t.tar.gz"} << "t.tar.gz" << "t.tar 1.gz";
        QTest::newRow("hidden name") << QStringList{".hidden"} << ".hidden" << ".hidden 1";
        QTest::newRow("folder") << QStringList{"Group/"} << "Group" << "Group 1";
        // The dot belongs to the folder. Splitting the whole path at its last dot would put the
        // number into "v1.0" and lead to another folder.
        QTest::newRow("dotted folder, plain file") << QStringList{"v1.0/Notes"} << "v1.0/Notes" << "v1.0/Notes 1";
        QTest::newRow("other case is another name") << QStringList{"A.m4a"} << "a.m4a" << "a.m4a";
        // The name is occupied even though nothing can be opened there; writing to it would create
        // the link's target instead of a new file.
        QTest::newRow("dangling symlink counts") << QStringList{"d.m4a@"} << "d.m4a" << "d 1.m4a";
        QTest::newRow("dangling symlink variant counts") << QStringList{"d.m4a", "d 1.m4a@"} << "d.m4a" << "d 2.m4a";
    }
    void availablePathFromPath()
    {
        QFETCH(QStringList, present);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const QString& p : present) {
            // The last character selects the kind of entry: "Group/" makes a folder, and "d.m4a@"
            // loses its mark and becomes a link named "d.m4a" to "nowhere", which is never
            // created.
            if (p.endsWith('/'))
                QVERIFY(QDir().mkpath(dir.filePath(p)));
            else if (p.endsWith('@'))
                QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath(p.chopped(1))));
            else
                QVERIFY(writeFile(dir.filePath(p)));
        }
        QCOMPARE(TKFileManager::availablePathFromPath(dir.filePath(path)), dir.filePath(expected));
    }

    void availablePathFromEmptyPath()
    {
        QCOMPARE(TKFileManager::availablePathFromPath(QString()), QString());
        QCOMPARE(TKFileManager::availablePathFromPath(QStringLiteral("")), QStringLiteral(""));
    }

    // ---- Scans ---------------------------------------------------------------------

    void scan_data()
    {
        QTest::addColumn<QStringList>("ext");
        QTest::addColumn<int>("depth");
        QTest::addColumn<QStringList>("expected");
        // The links to folders and the dangling link are absent, while the link to a file is
        // listed like any file.
        const QStringList all{".folder_info.xml", "B.M4A", "a.m4a", "empty/", "link_file.m4a",
                              "notes.txt", "sub/", "sub/c.m4a", "sub/deeper/", "sub/deeper/d.m4a",
                              "sub/deeper/e.txt"};
        QTest::newRow("depth 0") << QStringList{} << 0 << QStringList{};
        QTest::newRow("depth 1") << QStringList{} << 1
                                 << QStringList{".folder_info.xml", "B.M4A", "a.m4a", "empty/",
                                                "link_file.m4a", "notes.txt", "sub/"};
        // Depth 2 does not mean two levels: "sub/deeper/d.m4a" is on the third and is still
        // expected. The result equals that of a negative depth, so here 0 gives the root alone, 1
        // its direct entries and 2 the whole tree.
        QTest::newRow("depth 2") << QStringList{} << 2 << all;
        QTest::newRow("negative depth") << QStringList{} << -1 << all;
        // The filter applies to files only. Folders stay even when nothing in them matches, as
        // "empty/" shows.
        QTest::newRow("m4a, any case, folders kept")
            << QStringList{"m4a"} << 2
            << QStringList{"B.M4A", "a.m4a", "empty/", "link_file.m4a", "sub/", "sub/c.m4a",
                           "sub/deeper/", "sub/deeper/d.m4a"};
        // A filter is compared with the end of the name, so a complete file name works as well as
        // an extension.
        QTest::newRow("hidden group file")
            << QStringList{".folder_info.xml"} << 1 << QStringList{".folder_info.xml", "empty/", "sub/"};
        // Every name ends with the empty string, so honouring that entry would let all files
        // through.
        QTest::newRow("two suffixes, empty one ignored")
            << QStringList{"", "txt", "xml"} << 2
            << QStringList{".folder_info.xml", "empty/", "notes.txt", "sub/", "sub/deeper/",
                           "sub/deeper/e.txt"};
        // The file's name is lowered before the comparison but the filter is not, so "M4A" matches
        // nothing, not even "B.M4A". Callers have to pass lower-case suffixes.
        QTest::newRow("suffix used as given")
            << QStringList{"M4A"} << 2 << QStringList{"empty/", "sub/", "sub/deeper/"};
    }
    void scan()
    {
        QFETCH(QStringList, ext);
        QFETCH(int, depth);
        QFETCH(QStringList, expected);
        TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(m_scanRoot, ext, depth);
        QVERIFY(node);
        QCOMPARE(node->path(), m_scanRoot);
        QVERIFY(node->isFolder());
        QVERIFY(node->modificationDate().isValid());
        QCOMPARE(shape(node, m_scanRoot), expected);
    }

    void scanDepthOneKeepsSubfolderAsFolder()
    {
        TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(m_scanRoot, {}, 1);
        TKFileInfoPtr sub = node->fileInfoByPath(m_scanRoot + "/sub");
        QVERIFY(sub);
        // No children were read at this depth, so isFolder must come from the item itself and not
        // from whether it has any.
        QCOMPARE(sub->childCount(), 0);
        QVERIFY(sub->isFolder());
    }

    void scanAttributesAndOrder()
    {
        TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(m_scanRoot, {}, 1);
        TKFileInfoPtr a = node->fileInfoByPath(m_scanRoot + "/a.m4a");
        QVERIFY(a);
        QVERIFY(!a->isFolder());
        QCOMPARE(a->size(), quint64(3));
        QCOMPARE(a->modificationDate(), QFileInfo(m_scanRoot + "/a.m4a").lastModified());
        // A symlinked file is taken as the file it names.
        TKFileInfoPtr link = node->fileInfoByPath(m_scanRoot + "/link_file.m4a");
        QVERIFY(link);
        // The size of a.m4a, not the length of the path stored in the link.
        QCOMPARE(link->size(), quint64(3));
        // Entries come in the order of the listing, not sorted.
        QStringList listed;
        // Lists the folder again with hidden entries included and without sorting, to get the
        // order the scan should have kept. Nothing may change the folder between the two listings.
        QDirIterator it(m_scanRoot, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString p = it.next();
            // exists() follows links, so it is false for a dangling one. This drops link_to_sub
            // and dangling.m4a and keeps link_file.m4a, just as the scan does.
            if (QFileInfo(p).isSymLink() && (QFileInfo(p).isDir() || !QFileInfo(p).exists()))
                continue;
            listed << p;
        }
        QStringList scanned;
        for (const TKFileInfoPtr& child : node->childItems())
            scanned << child->path();
        QCOMPARE(scanned, listed);
    }

    void scanSingleFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("ext");
        QTest::addColumn<bool>("found");
        QTest::newRow("no filter") << "notes.txt" << QStringList{} << true;
        // The filter also applies when the given path is itself a file: a mismatch gives a null
        // node, the same as a missing item.
        QTest::newRow("not matching") << "notes.txt" << QStringList{"m4a"} << false;
        QTest::newRow("upper-case extension") << "B.M4A" << QStringList{"m4a"} << true;
        QTest::newRow("symlinked file") << "link_file.m4a" << QStringList{"m4a"} << true;
        QTest::newRow("dangling symlink") << "dangling.m4a" << QStringList{} << false;
        QTest::newRow("missing") << "missing.m4a" << QStringList{} << false;
    }
    void scanSingleFile()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, ext);
        QFETCH(bool, found);
        const QString path = m_scanRoot + QLatin1Char('/') + name;
        TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(path, ext, 2);
        QCOMPARE(bool(node), found);
        if (node) {
            QCOMPARE(node->path(), path);
            QVERIFY(!node->isFolder());
            QCOMPARE(node->childCount(), 0);
        }
    }

    void scanEmptyPath()
    {
        QVERIFY(!TKFileManager::instance().fileInfoForPath(QString(), {}, 2));
        QVERIFY(!TKFileManager::instance().fileInfoForPath(QStringLiteral(""), {}, 2));
    }

    void scanDoesNotFollowSymlinkedFolders()
    {
        // The root given is followed; the links below it (one back to the root) are not.
        const QString start = m_scanRoot + "/link_to_sub";
        TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(start, {}, 2);
        QVERIFY(node);
        QVERIFY(node->isFolder());
        // Paths are built on the link's own name and not on the resolved "sub", otherwise shape()
        // would cut them in the wrong place. loop_to_root is below the start and so does not
        // appear.
        QCOMPARE(shape(node, start), (QStringList{"c.m4a", "deeper/", "deeper/d.m4a", "deeper/e.txt"}));

        // A loop of links ends: a -> b, b/back -> a.
        const QString loop = m_work.filePath(QStringLiteral("loop"));
        QVERIFY(writeFile(loop + "/a/x.m4a"));
        QVERIFY(QFile::link(loop + "/a", loop + "/b"));
        QVERIFY(QFile::link(loop + "/b", loop + "/a/back"));
        QVERIFY(QFile::link(loop, loop + "/a/up"));
        TKFileInfoPtr tree = TKFileManager::instance().fileInfoForPath(loop, {}, 2);
        QVERIFY(tree);
        QCOMPARE(shape(tree, loop), (QStringList{"a/", "a/x.m4a"}));
        TKFileInfoPtr viaLink = TKFileManager::instance().fileInfoForPath(loop + "/b", {}, 2);
        QVERIFY(viaLink);
        // Starting at the link "b" enters folder "a", but the links "back" and "up" inside it are
        // left out, so the walk ends after one level.
        QCOMPARE(shape(viaLink, loop + "/b"), QStringList{"x.m4a"});
    }

    void scanUnreadableFolderHasNoChildren()
    {
        if (::geteuid() == 0)
            return; // root reads every folder
        const QString dir = m_work.filePath(QStringLiteral("closed"));
        QVERIFY(writeFile(dir + "/x.m4a"));
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0) == 0);
        // The scan result is checked only after the rights are restored. A failing check returns
        // at once, and a folder left closed could not be cleaned up with the temporary directory.
        TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(dir, {}, 2);
        ::chmod(QFile::encodeName(dir).constData(), 0700);
        QVERIFY(node);
        QVERIFY(node->isFolder());
        QCOMPARE(node->childCount(), 0);
    }

    // ---- Snapshots compared --------------------------------------------------------

    void snapshotsOfUnchangedFolderAreEqual()
    {
        TKFileManager& fm = TKFileManager::instance();
        TKFileInfoPtr one = fm.fileInfoForPath(m_scanRoot, {}, 2);
        TKFileInfoPtr two = fm.fileInfoForPath(m_scanRoot, {}, 2);
        // Equality is checked in both directions, so an entry present on one side only could not
        // be missed by walking just the other side's children.
        QVERIFY(one->isEqualToFileInfo(two));
        QVERIFY(two->isEqualToFileInfo(one));
        QVERIFY(one->isEqualToFileInfo(one->deepCopy()));
    }

    void snapshotChanges_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("size") << "size";
        QTest::newRow("date") << "date";
        QTest::newRow("new entry") << "add";
        QTest::newRow("entry removed") << "remove";
    }
    void snapshotChanges()
    {
        QFETCH(QString, change);
        TKFileManager& fm = TKFileManager::instance();
        QTemporaryDir dir;
        QVERIFY(writeFile(dir.filePath("g/a.m4a"), "1234"));
        QVERIFY(writeFile(dir.filePath("g/b.m4a"), "12"));
        // One common date for the files and their folder removes accidental differences, so each
        // row changes exactly one thing between the two snapshots.
        const QDateTime fixed = QDateTime::fromSecsSinceEpoch(1425819909);
        for (const QString& p : {dir.filePath("g/a.m4a"), dir.filePath("g/b.m4a"), dir.filePath("g")})
            QVERIFY(fm.setModificationDate(fixed, p));
        TKFileInfoPtr before = fm.fileInfoForPath(dir.path(), {}, 2);
        // Grows the file from 4 to 5 bytes and then puts the old date back, so the size alone
        // gives the change away.
        if (change == "size") {
            QFile f(dir.filePath("g/a.m4a"));
            QVERIFY(f.open(QIODevice::Append));
            f.write("5");
            f.close();
            QVERIFY(fm.setModificationDate(fixed, dir.filePath("g/a.m4a")));
        } else if (change == "date") {
            QVERIFY(fm.setModificationDate(fixed.addSecs(1), dir.filePath("g/b.m4a")));
        } else if (change == "add") {
            QVERIFY(writeFile(dir.filePath("g/c.m4a")));
        } else {
            QVERIFY(QFile::remove(dir.filePath("g/b.m4a")));
        }
        // Adding or removing an entry also changes the folder's own date. Resetting it forces the
        // comparison to notice the differing children two levels below the scanned root.
        QVERIFY(fm.setModificationDate(fixed, dir.filePath("g")));
        TKFileInfoPtr after = fm.fileInfoForPath(dir.path(), {}, 2);
        QVERIFY(!before->isEqualToFileInfo(after));
    }

    // ---- Modification dates --------------------------------------------------------

    void setModificationDate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<bool>("result");
        // The 123 milliseconds would be lost if the date were stored in whole seconds, and the
        // comparison below would then fail.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1425819909123);
        QTest::newRow("file") << "file" << when << true;
        QTest::newRow("folder") << "folder" << when << true;
        // -1500 ms has to be split as -2 s plus 500 ms, because the fraction in a file time cannot
        // be negative. Rounding toward zero would give -1 s and -500 ms.
        QTest::newRow("before 1970") << "file" << QDateTime::fromMSecsSinceEpoch(-1500) << true;
        QTest::newRow("missing date") << "file" << QDateTime() << false;
        QTest::newRow("missing item") << "missing" << when << false;
        QTest::newRow("empty path") << "empty" << when << false;
    }
    void setModificationDate()
    {
        QFETCH(QString, kind);
        QFETCH(QDateTime, date);
        QFETCH(bool, result);
        QTemporaryDir dir;
        QString path = dir.filePath(kind);
        // "missing" has no branch on purpose: the path is then valid but nothing exists there.
        if (kind == "file")
            QVERIFY(writeFile(path));
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "empty")
            path = QString();
        QCOMPARE(TKFileManager::instance().setModificationDate(date, path), result);
        if (result) {
            // Depth 0 is enough, as only the item's own date is needed. The date is read back
            // through the scan and again through Qt, so an error shared by the manager's reading
            // and writing would still show.
            TKFileInfoPtr node = TKFileManager::instance().fileInfoForPath(path, {}, 0);
            QCOMPARE(node->modificationDate().toMSecsSinceEpoch(), date.toMSecsSinceEpoch());
            QCOMPARE(QFileInfo(path).lastModified().toMSecsSinceEpoch(), date.toMSecsSinceEpoch());
        }
    }
};

// Starts the tests with a QCoreApplication and no GUI, so they can run without a display.
QTEST_GUILESS_MAIN(TestFileManager)
#include "tst_filemanager.moc"
