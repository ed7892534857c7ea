// The two-way sync pass against the local Dropbox server, as a table of scenarios. Each row
// gives the items brought in step by a first pass (base), the changes made afterwards on
// each side, a fault for the next pass, and the trees and the record expected after one or
// two more passes. Every pass is checked against the promise: no version of a recording
// that existed before the pass is gone after it (it is on one side or in the Trash).

#include "tst_dropboxrig.h"

#include "TKFileLocker.h"
#include "TKLog.h"
#include "TKRunLoopThread.h"
#include "TestSettings.h"

#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

// Set once in initTestCase and emptied at the start of each test function and row, so what is
// found under it afterwards was put there by that test's own passes.
QString g_trash; // $XDG_DATA_HOME/Trash of this test process
// Lives outside the rig, so a row's value would carry over to the next one; scenario() sets it
// back to 0 before it reads the fault column.
qint64 g_clock = 0; // the local server's clock offset of the row

// One step of a row's base, local or remote column. The fields are not exclusive by type:
// applyLocal looks at renameTo first, then keepDate, remove and folder, and takes what is left as
// a file to write.
struct Item {
    QString path;
    QByteArray content;
    bool folder = false;
    bool remove = false;
    bool keepDate = false; // "@=": written keeping the file's date (touch -r, cp -p)
    QString renameTo;      // "G>g": renamed to another name in the same folder
    qint64 offset = 0; // seconds: local age (negative: older), remote server clock shift
};

// "a.m4a=r1|v1@-300;G/;-b.m4a;b.m4a=r2|v2@=;G>g" -> items
QList<Item> parseItems(const QString& text)
{
    // Items stay in text order and are applied in that order, so a row can build on its own
    // earlier items, as in "-b.m4a;b.m4a=r2|v2", which deletes a file and then writes it anew.
    QList<Item> items;
    for (QString part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        Item item;
        if (part.startsWith(QLatin1Char('-'))) {
            item.remove = true;
            part = part.mid(1);
        }
        // Both positions are taken after the leading minus is gone. The first equals sign ends the
        // path, so the one in "a.m4a=r1|v9@=" stays in the content part for the date test below.
        const qsizetype eq = part.indexOf(QLatin1Char('='));
        const qsizetype gt = part.indexOf(QLatin1Char('>'));
        // A ">" counts as a rename only in an item without content, so a recording's content may
        // hold that character. "G>g" gives path "/G" and renameTo "g", a bare name and not a path.
        if (eq < 0 && gt > 0) {
            item.renameTo = part.mid(gt + 1);
            part = part.left(gt);
        }
        QString path = eq >= 0 ? part.left(eq) : part;
        if (eq >= 0) {
            QString content = part.mid(eq + 1);
            // The last @ starts the offset, so content may hold an earlier one, but content that
            // has an @ of its own needs an offset after it. "r1|v1@-300" becomes content "r1|v1"
            // and offset -300.
            const qsizetype at = content.lastIndexOf(QLatin1Char('@'));
            if (at >= 0) {
                // For "@=" the number conversion on the next line fails and yields 0, so a
                // date-keeping item has no offset.
                item.keepDate = content.mid(at + 1) == QLatin1String("=");
                item.offset = content.mid(at + 1).toLongLong();
                content = content.left(at);
            }
            item.content = content.toUtf8();
        }
        // The slash is cut off after it has set the flag, because the rig and server calls take
        // "/G" for a folder, while the trees list it as "/G/".
        if (path.endsWith(QLatin1Char('/'))) {
            item.folder = true;
            path.chop(1);
        }
        item.path = QLatin1Char('/') + path;
        items << item;
    }
    return items;
}

// Turns an expected column into the form the rig's trees and record have: a leading slash on each
// entry and the rig's own sort order. Without the same order, equal trees would fail the
// comparison. An empty column gives an empty list, that is, an empty tree.
QStringList expected(const QString& text)
{
    QStringList list;
    for (const QString& part : text.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        list << (part.startsWith(QLatin1Char('/')) ? part : QLatin1Char('/') + part);
    DropboxRig::sortTree(list);
    return list;
}

// Splits "identifier|version" and returns the version. A conflict copy has another identifier but
// the same version, so "r1|v2" and "r1c|v2" both give "v2" and count as one. Content without a
// bar, such as "d1", is its own payload.
QString payload(const QString& content)
{
    const qsizetype bar = content.indexOf(QLatin1Char('|'));
    return bar >= 0 ? content.mid(bar + 1) : content;
}

// Lists contents and not names, since the Trash may rename what it takes. Hidden files are needed
// for .folder_info.xml, and subdirectories for groups thrown away whole. Duplicates stay in the
// list, so a file put there twice shows up.
QStringList trashContents()
{
    QStringList list;
    QDirIterator it(g_trash + "/files", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        list << QString::fromUtf8(FakeLibrary::read(it.next()));
    list.sort();
    return list;
}

// The recordings' versions (payloads) on either side and in the Trash.
QSet<QString> versions(const DropboxRig& rig, bool withTrash)
{
    // A set, because the promise is about a version being somewhere, not about how many copies
    // there are or on which side.
    QSet<QString> set;
    for (const QStringList& tree : {rig.localTree(), rig.remoteTree()})
        for (const QString& entry : tree) {
            // Tree entries read "/a.m4a=r1|v1" for files and "/G/" for folders. Entries without an
            // equals sign are passed over, which also keeps out a folder named like a recording,
            // such as "/X.m4a/".
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            if (eq > 0 && entry.left(eq).toLower().endsWith(QLatin1String(".m4a")))
                set.insert(payload(entry.mid(eq + 1)));
        }
    if (withTrash)
        for (const QString& content : trashContents())
            set.insert(payload(content));
    return set;
}

// Writes a file and gives it back the dates it had, to the nanosecond.
bool writeKeepingDate(const QString& path, const QByteArray& content)
{
    // The dates must be read before the open below, which truncates the file and changes them. The
    // file has to exist already, otherwise this returns false.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    // Closing comes before the dates are set: data still buffered would be written afterwards and
    // move the modification date again.
    f.close();
    // Access and modification time, in the order utimensat expects. Going from "r1|v1" to "r1|v9"
    // keeps the size at five bytes too, so neither size nor modification date gives the edit away.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Plays the user on this computer. It returns void because QVERIFY leaves the function with a
// plain return; a failure here marks the test as failed, but the caller goes on.
void applyLocal(DropboxRig& rig, const QList<Item>& items)
{
    for (const Item& item : items) {
        const QString path = rig.full(item.path);
        if (!item.renameTo.isEmpty()) {
            // The new name is put beside the old one, so "G>g" changes the letter case of the
            // group and leaves its contents and their dates alone.
            QVERIFY(QFile::rename(path, QFileInfo(path).absolutePath() + "/" + item.renameTo));
        } else if (item.keepDate) {
            QVERIFY(writeKeepingDate(path, item.content));
        } else if (item.remove) {
            // Deletes for good, not by way of the Trash. That is why rows with local deletions
            // expect an empty Trash: whatever lies there was moved by a pass.
            QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path);
        } else if (item.folder) {
            QVERIFY(QDir().mkpath(path));
        } else {
            // writeLocal takes an age, so the sign is turned: "@-300" asks for a file 300 seconds
            // old.
            QVERIFY(rig.writeLocal(item.path, item.content, -item.offset));
        }
    }
}

// Plays another client of the same Dropbox account. Renames and kept dates have no branch here, so
// rows use those forms in the local column.
void applyRemote(DropboxRig& rig, const QList<Item>& items)
{
    for (const Item& item : items) {
        if (item.remove) {
            QVERIFY(rig.server.removeItem(item.path));
        } else if (item.folder) {
            rig.server.createFolder(item.path);
        } else {
            // The server stamps a file with its own clock, so a remote date is made by shifting
            // the clock for one upload and then putting it back. With a row clock of 3600 and
            // "@-60" the file is stamped 3540 seconds ahead of this computer, yet a minute old by
            // Dropbox's clock.
            rig.server.setClockOffset(g_clock + item.offset);
            QVERIFY(!rig.server.putFile(item.path, item.content).isEmpty());
            rig.server.setClockOffset(g_clock);
        }
    }
}

// A thread with an event loop that holds file locks, as the recorder would.
class LockHolder {
public:
    // The thread runs from construction on, since hold() and release() hand it work and wait for
    // the result.
    LockHolder() : m_thread(QStringLiteral("TestLockHolder")) { m_thread.start(); }
    // The locks go first: release() needs the thread still running to take them back, and
    // performAndWait on a stopped thread could not do that.
    ~LockHolder() { release(); m_thread.stop(); }
    void hold(const QString& path)
    {
        // Locking happens on the helper thread, so the lock belongs to a thread other than the one
        // running the test. The call returns once the lock is held, so the next pass is sure to
        // meet it.
        m_thread.performAndWait([path] { TKFileLocker::instance().lockFile(path); });
        m_paths << path;
    }
    void release()
    {
        // The list is copied and cleared first, so a second call, such as the destructor's after
        // scenario() has released, finds nothing left to unlock. Unlocking runs on the thread that
        // took the locks.
        const QStringList paths = m_paths;
        m_paths.clear();
        m_thread.performAndWait([paths] {
            for (const QString& p : paths)
                TKFileLocker::instance().unlockFile(p);
        });
    }

private:
    TKRunLoopThread m_thread;
    QStringList m_paths;
};

// Builds a fault for one endpoint. The status matters to the Status kind; the other kinds are made
// with the default 500. A 429 also asks the client to wait, kept at 1 so the rows stay quick.
LocalDropboxServer::Fault fault(LocalDropboxServer::Fault::Kind kind, const char* endpoint, int status = 500)
{
    LocalDropboxServer::Fault f;
    f.kind = kind;
    f.endpoint = endpoint;
    f.status = status;
    if (status == 429)
        f.retryAfter = 1;
    return f;
}

} // namespace

// All rigs and the Trash live under one temporary directory, which goes away with the test object.
class TestDropboxSync : public QObject {
    Q_OBJECT
    QTemporaryDir m_root;

private slots:
    void initTestCase()
    {
        // Later paths are built from this directory, so nothing may run without it.
        QVERIFY(m_root.isValid());
        TestSettings::isolate();
        // The Trash of this process, on the same file system as the libraries.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root.path() + "/data"));
        // Must match the variable set above: the Trash lies in the Trash folder below
        // XDG_DATA_HOME, with the files themselves under files, where trashContents() looks.
        g_trash = m_root.path() + "/data/Trash";
    }

    // The columns base, local and remote are read by parseItems(), the expected trees and record
    // by expected(). The fault column is a list of its own, separated by semicolons, which
    // scenario() takes apart. expTrash holds whole contents, identifiers included, in any order.
    void scenario_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("passes");
        QTest::addColumn<QString>("firstRemote"); // after the first pass; "*": not checked
        QTest::addColumn<QString>("expLocal");
        QTest::addColumn<QString>("expRemote"); // "*": not checked
        QTest::addColumn<QString>("expRecord");
        QTest::addColumn<QString>("expTrash");

        // The usual base: b.m4a is left untouched in most rows that use it, and shows that a pass
        // leaves the neighbours of a changed item alone.
        const QString ab = "a.m4a=r1|v1;b.m4a=r2|v1";
        // ---- new on one side ----
        QTest::newRow("new on Dropbox") << "" << "" << "a.m4a=r1|v1" << "" << 1 << "*"
            << "a.m4a=r1|v1" << "a.m4a=r1|v1" << "a.m4a" << "";
        QTest::newRow("new locally") << "" << "a.m4a=r1|v1" << "" << "" << 1 << "*"
            << "a.m4a=r1|v1" << "a.m4a=r1|v1" << "a.m4a" << "";
        // A folder new on Dropbox comes down with everything in it, note.txt included, but the
        // record names just the folder and the recording.
        QTest::newRow("new Dropbox folder, documents or not") << "" << "" << "G/b.m4a=r2|v1;G/note.txt=hi" << "" << 1 << "*"
            << "G/;G/b.m4a=r2|v1;G/note.txt=hi" << "G/;G/b.m4a=r2|v1;G/note.txt=hi" << "G;G/b.m4a" << "";
        // The other direction differs: note.txt stays here and does not go up, while the nested
        // group does.
        QTest::newRow("new local folder, documents only") << "" << "G/b.m4a=r2|v1;G/note.txt=hi;G/S/c.m4a=r3|v1" << "" << "" << 1 << "*"
            << "G/;G/b.m4a=r2|v1;G/note.txt=hi;G/S/;G/S/c.m4a=r3|v1" << "G/;G/b.m4a=r2|v1;G/S/;G/S/c.m4a=r3|v1"
            << "G;G/b.m4a;G/S;G/S/c.m4a" << "";
        QTest::newRow("non-document on Dropbox left alone") << "" << "" << "readme.txt=hi" << "" << 1 << "*"
            << "" << "readme.txt=hi" << "" << "";
        // ---- changed ----
        QTest::newRow("changed locally") << ab << "a.m4a=r1|v2" << "" << "" << 1 << "*"
            << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        // The edited file is an hour old and so may be older than the copy it replaces. It still
        // has to go up: a change is any difference from the record, not a later date.
        QTest::newRow("changed locally to an older date") << ab << "a.m4a=r1|v2@-3600" << "" << "" << 1 << "*"
            << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        QTest::newRow("changed on Dropbox") << ab << "" << "a.m4a=r1|v2" << "" << 1 << "*"
            << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        // Dropbox's version keeps the name and the local one moves to a conflict name. Its
        // identifier goes from r1 to r1c, so the two files do not pass for the same item. Both end
        // up on both sides, and the Trash stays empty.
        QTest::newRow("changed on both sides") << ab << "a.m4a=r1|v2" << "a.m4a=r1|v3" << "" << 1 << "*"
            << "a (Conflict 1).m4a=r1c|v2;a.m4a=r1|v3;b.m4a=r2|v1" << "a (Conflict 1).m4a=r1c|v2;a.m4a=r1|v3;b.m4a=r2|v1"
            << "a (Conflict 1).m4a;a.m4a;b.m4a" << "";
        // Equal bytes are no conflict, so no second copy may appear.
        QTest::newRow("changed on both sides to the same content") << ab << "a.m4a=r1|v2" << "a.m4a=r1|v2" << "" << 1 << "*"
            << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        QTest::newRow("edited locally keeping its date") << ab << "a.m4a=r1|v9@=" << "" << "" << 1 << "*"
            << "a.m4a=r1|v9;b.m4a=r2|v1" << "a.m4a=r1|v9;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        QTest::newRow("edited on both sides, locally keeping its date") << ab << "a.m4a=r1|v9@=" << "a.m4a=r1|v3" << "" << 1 << "*"
            << "a (Conflict 1).m4a=r1c|v9;a.m4a=r1|v3;b.m4a=r2|v1" << "a (Conflict 1).m4a=r1c|v9;a.m4a=r1|v3;b.m4a=r2|v1"
            << "a (Conflict 1).m4a;a.m4a;b.m4a" << "";
        // The hook writes v7 while v2 is on its way. The download must not replace v7 unseen, so
        // v7 ends as the conflict copy; two passes are allowed for that.
        QTest::newRow("changed on Dropbox, edited locally during the download") << ab << "" << "a.m4a=r1|v2" << "editDuringDownload" << 2 << "*"
            << "a (Conflict 1).m4a=r1c|v7;a.m4a=r1|v2;b.m4a=r2|v1" << "a (Conflict 1).m4a=r1c|v7;a.m4a=r1|v2;b.m4a=r2|v1"
            << "a (Conflict 1).m4a;a.m4a;b.m4a" << "";
        // v2 goes up while v8 is written here. The record must not take v8 for the uploaded
        // version, or the second pass would find nothing to send.
        QTest::newRow("changed locally, edited again during the upload") << ab << "a.m4a=r1|v2" << "" << "editDuringUpload" << 2 << "*"
            << "a.m4a=r1|v8;b.m4a=r2|v1" << "a.m4a=r1|v8;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        // The first pass cannot fetch v3, and v2 must survive that. The conflict is settled once
        // the fault is gone.
        QTest::newRow("changed on both sides, download:500") << ab << "a.m4a=r1|v2" << "a.m4a=r1|v3" << "download:500" << 2 << "*"
            << "a (Conflict 1).m4a=r1c|v2;a.m4a=r1|v3;b.m4a=r2|v1" << "a (Conflict 1).m4a=r1c|v2;a.m4a=r1|v3;b.m4a=r2|v1"
            << "a (Conflict 1).m4a;a.m4a;b.m4a" << "";
        // ---- deleted ----
        QTest::newRow("deleted locally") << ab << "-a.m4a" << "" << "" << 1 << "*"
            << "b.m4a=r2|v1" << "b.m4a=r2|v1" << "b.m4a" << "";
        // Here it is the pass that removes the local file, so its content is expected in the
        // Trash.
        QTest::newRow("deleted on Dropbox") << ab << "" << "-a.m4a" << "" << 1 << "*"
            << "b.m4a=r2|v1" << "b.m4a=r2|v1" << "b.m4a" << "r1|v1";
        QTest::newRow("deleted on both sides") << ab << "-a.m4a" << "-a.m4a" << "" << 1 << "*"
            << "b.m4a=r2|v1" << "b.m4a=r2|v1" << "b.m4a" << "";
        // A change beats a deletion: the edited file goes back up. The next row but one has the
        // same rule in the other direction.
        QTest::newRow("changed locally, deleted on Dropbox") << ab << "a.m4a=r1|v2" << "-a.m4a" << "" << 1 << "*"
            << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        QTest::newRow("changed on Dropbox, deleted locally") << ab << "-a.m4a" << "a.m4a=r1|v2" << "" << 1 << "*"
            << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a=r1|v2;b.m4a=r2|v1" << "a.m4a;b.m4a" << "";
        // ---- folders ----
        const QString g = "G/x.m4a=r1|v1;G/y.m4a=r2|v1;k.m4a=r3|v1";
        QTest::newRow("folder deleted locally") << g << "-G" << "" << "" << 1 << "*"
            << "k.m4a=r3|v1" << "k.m4a=r3|v1" << "k.m4a" << "";
        // Deleting G here covers x and y, which the record knew. z was never seen on this side, so
        // it stays on Dropbox and comes down, bringing G back with it.
        QTest::newRow("folder deleted locally while another client adds to it") << g << "-G" << "G/z.m4a=r4|v1" << "" << 1 << "*"
            << "G/;G/z.m4a=r4|v1;k.m4a=r3|v1" << "G/;G/z.m4a=r4|v1;k.m4a=r3|v1" << "G;G/z.m4a;k.m4a" << "";
        // The other client adds the file after the pass's listing: when the pass asks Dropbox
        // about the folder again, or else when the delete arrives.
        QTest::newRow("folder deleted locally, another client adds to it before the delete") << g << "-G" << "" << "addBeforeFolderDelete" << 1 << "*"
            << "G/;G/z.m4a=r4|v4;k.m4a=r3|v1" << "G/;G/z.m4a=r4|v4;k.m4a=r3|v1" << "G;G/z.m4a;k.m4a" << "";
        // x and y go, but G holds an item that cannot be brought here. Deleting the folder would
        // destroy something the user was never shown, so G stays on Dropbox and returns here
        // empty.
        QTest::newRow("folder deleted locally, holds an unusable name on Dropbox") << g << "-G" << "G/../e.m4a=r5|x" << "" << 1 << "*"
            << "G/;k.m4a=r3|v1" << "G/;G/../;G/../e.m4a=r5|x;k.m4a=r3|v1" << "G;k.m4a" << "";
        QTest::newRow("folder deleted on Dropbox") << g << "" << "-G" << "" << 1 << "*"
            << "k.m4a=r3|v1" << "k.m4a=r3|v1" << "k.m4a" << "r1|v1;r2|v1";
        // y was unchanged and goes to the Trash; x was edited, so it goes up again and the group
        // comes back with it.
        QTest::newRow("folder deleted on Dropbox, edited inside locally") << g << "G/x.m4a=r1|v2" << "-G" << "" << 1 << "*"
            << "G/;G/x.m4a=r1|v2;k.m4a=r3|v1" << "G/;G/x.m4a=r1|v2;k.m4a=r3|v1" << "G;G/x.m4a;k.m4a" << "r2|v1";
        // Group descriptions follow another rule than recordings: the newer one wins, the older
        // goes to the Trash, and the record does not list them. The offset of 10 seconds makes d2
        // clearly later than d1.
        QTest::newRow("group description newer on Dropbox") << "G/.folder_info.xml=d1;G/x.m4a=r1|v1" << "" << "G/.folder_info.xml=d2@10" << "" << 1 << "*"
            << "G/;G/.folder_info.xml=d2;G/x.m4a=r1|v1" << "G/;G/.folder_info.xml=d2;G/x.m4a=r1|v1" << "G;G/x.m4a" << "d1";
        // d3 is 100 seconds old and d2 is stamped 10 seconds ahead, 110 seconds apart. Though both
        // sides changed, no conflict copy is made.
        QTest::newRow("group description edited locally, newer on Dropbox") << "G/.folder_info.xml=d1;G/x.m4a=r1|v1" << "G/.folder_info.xml=d3@-100" << "G/.folder_info.xml=d2@10" << "" << 1 << "*"
            << "G/;G/.folder_info.xml=d2;G/x.m4a=r1|v1" << "G/;G/.folder_info.xml=d2;G/x.m4a=r1|v1" << "G;G/x.m4a" << "d3";
        QTest::newRow("group description edited right after its date was aligned") << "G/.folder_info.xml=d1;G/x.m4a=r1|v1" << "G/.folder_info.xml=d2" << "" << "" << 1 << "*"
            << "G/;G/.folder_info.xml=d2;G/x.m4a=r1|v1" << "G/;G/.folder_info.xml=d2;G/x.m4a=r1|v1" << "G;G/x.m4a" << "";
        // With no record entry for a description, its absence here cannot be told from one never
        // fetched, so it is brought down again and not deleted on Dropbox.
        QTest::newRow("group description deleted locally comes back") << "G/.folder_info.xml=d1;G/x.m4a=r1|v1" << "-G/.folder_info.xml" << "" << "" << 1 << "*"
            << "G/;G/.folder_info.xml=d1;G/x.m4a=r1|v1" << "G/;G/.folder_info.xml=d1;G/x.m4a=r1|v1" << "G;G/x.m4a" << "";
        // ---- no record entry ----
        QTest::newRow("equal content without record") << "" << "a.m4a=r1|v1@-300" << "a.m4a=r1|v1" << "" << 1 << "*"
            << "a.m4a=r1|v1" << "a.m4a=r1|v1" << "a.m4a" << "";
        // The same identifier on both sides makes these two versions of one recording, and the one
        // 300 seconds newer goes up. The older v1 is then in neither tree nor the Trash, so the
        // dropboxKeepsRevisions mark takes it out of the versions checked.
        QTest::newRow("same item, local newer") << "" << "a.m4a=r1|v2" << "a.m4a=r1|v1@-300" << "dropboxKeepsRevisions" << 1 << "*"
            << "a.m4a=r1|v2" << "a.m4a=r1|v2" << "a.m4a" << "";
        QTest::newRow("same item, Dropbox newer") << "" << "a.m4a=r1|v1@-300" << "a.m4a=r1|v2" << "" << 1 << "*"
            << "a.m4a=r1|v2" << "a.m4a=r1|v2" << "a.m4a" << "r1|v1";
        // The identifiers r1 and r2 differ, so the dates do not decide: replacing one by the other
        // would lose a separate recording.
        QTest::newRow("different items under one name") << "" << "a.m4a=r1|v1@-300" << "a.m4a=r2|v2" << "" << 1 << "*"
            << "a (Conflict 1).m4a=r1c|v1;a.m4a=r2|v2" << "a (Conflict 1).m4a=r1c|v1;a.m4a=r2|v2" << "a (Conflict 1).m4a;a.m4a" << "";
        // Without identifiers nothing shows that the files are one item, so both are kept. The
        // copy's identifier is then just "c".
        QTest::newRow("no item identifier") << "" << "a.m4a=v1@-300" << "a.m4a=v2" << "" << 1 << "*"
            << "a (Conflict 1).m4a=c|v1;a.m4a=v2" << "a (Conflict 1).m4a=c|v1;a.m4a=v2" << "a (Conflict 1).m4a;a.m4a" << "";
        // Both are written moments apart without an offset, too close for either to count as
        // newer, so both are kept although the identifier is the same.
        QTest::newRow("same date, other content") << "" << "a.m4a=r1|v1" << "a.m4a=r1|v2" << "" << 1 << "*"
            << "a (Conflict 1).m4a=r1c|v1;a.m4a=r1|v2" << "a (Conflict 1).m4a=r1c|v1;a.m4a=r1|v2" << "a (Conflict 1).m4a;a.m4a" << "";
        // Dropbox's clock is read from the Date header of its answers; without one, from the
        // server time of an upload (n.m4a goes up before the pair is merged).
        QTest::newRow("Dropbox clock an hour ahead, no Date header") << "" << "a.m4a=r1|v2;n.m4a=r9|v1" << "a.m4a=r1|v1@-60" << "clock+3600;noDate" << 1 << "*"
            << "a.m4a=r1|v2;n.m4a=r9|v1" << "a.m4a=r1|v2;n.m4a=r9|v1" << "a.m4a;n.m4a" << "";
        // Dropbox's copy is stamped 3600 - 60 = 3540 seconds ahead of this computer and looks
        // newer. Less the clock difference it is a minute older, so v2 must win.
        QTest::newRow("Dropbox clock an hour ahead, local newer") << "" << "a.m4a=r1|v2" << "a.m4a=r1|v1@-60" << "clock+3600;dropboxKeepsRevisions" << 1 << "*"
            << "a.m4a=r1|v2" << "a.m4a=r1|v2" << "a.m4a" << "";
        // Dropbox's stamp lies 3600 seconds back and the local file is 300 old, so the local one
        // looks 3300 seconds newer. With the clock taken into account v2 is 300 seconds newer and
        // wins.
        QTest::newRow("Dropbox clock an hour behind, Dropbox newer") << "" << "a.m4a=r1|v1@-300" << "a.m4a=r1|v2" << "clock-3600" << 1 << "*"
            << "a.m4a=r1|v2" << "a.m4a=r1|v2" << "a.m4a" << "r1|v1";
        // ---- names ----
        QTest::newRow("Unicode names") << "" << "Zürich 日本 🎤.m4a=r1|v1" << "Ünï/Ä.m4a=r2|v1" << "" << 1 << "*"
            << "Ünï/;Ünï/Ä.m4a=r2|v1;Zürich 日本 🎤.m4a=r1|v1" << "Ünï/;Ünï/Ä.m4a=r2|v1;Zürich 日本 🎤.m4a=r1|v1"
            << "Ünï;Ünï/Ä.m4a;Zürich 日本 🎤.m4a" << "";
        // Dropbox ignores letter case in paths, so one of the two can go up. The other stays here,
        // untouched and outside the record, and is not taken for a deletion or a conflict.
        QTest::newRow("local names differing only in case") << "" << "Notes.m4a=r1|v1;notes.m4a=r2|v1" << "" << "" << 1 << "*"
            << "Notes.m4a=r1|v1;notes.m4a=r2|v1" << "Notes.m4a=r1|v1" << "Notes.m4a" << "";
        // Each side keeps its own spelling, and the record uses the local one.
        QTest::newRow("sides differing in case are one item") << "" << "Talk.m4a=r1|v1@-300;Box/" << "talk.m4a=r1|v1;box/" << "" << 1 << "*"
            << "Box/;Talk.m4a=r1|v1" << "box/;talk.m4a=r1|v1" << "Box;Talk.m4a" << "";
        // The renamed group is still matched with Dropbox's G: the deletion of G/x.m4a reaches
        // g/x.m4a, and y is neither sent again nor fetched twice.
        QTest::newRow("group renamed in letter case, a file in it deleted on Dropbox") << "G/x.m4a=r1|v1;G/y.m4a=r2|v1" << "G>g" << "-G/x.m4a" << "" << 1 << "*"
            << "g/;g/y.m4a=r2|v1" << "G/;G/y.m4a=r2|v1" << "g;g/y.m4a" << "r1|v1";
        // U+00B5 MICRO SIGN and U+03BC GREEK SMALL LETTER MU: both lower case, two names.
        QTest::newRow("names that lower-case apart are two items") << "" << "" << QString::fromUtf8("\u00b5.m4a=r1|v1;\u03bc.m4a=r2|v2") << "" << 1 << "*"
            << QString::fromUtf8("\u00b5.m4a=r1|v1;\u03bc.m4a=r2|v2") << QString::fromUtf8("\u00b5.m4a=r1|v1;\u03bc.m4a=r2|v2")
            << QString::fromUtf8("\u00b5.m4a;\u03bc.m4a") << "";
        // 304 bytes with the extension, above the limit of 255 that common Linux file systems set
        // for one name.
        const QString tooLong = QString(300, QLatin1Char('a')) + ".m4a";
        QTest::newRow("name too long for this file system") << "" << "" << tooLong + "=r1|x;ok.m4a=r2|v1" << "" << 1 << "*"
            << "ok.m4a=r2|v1" << tooLong + "=r1|x;ok.m4a=r2|v1" << "ok.m4a" << "";
        // The folder takes the name on both sides. The file lives on as a conflict copy with a new
        // identifier, and its original, still r1, is expected in the Trash.
        QTest::newRow("file here, folder of that name on Dropbox") << "" << "X.m4a=r1|v1" << "X.m4a/b.m4a=r2|v1" << "" << 1 << "*"
            << "X (Conflict 1).m4a=r1c|v1;X.m4a/;X.m4a/b.m4a=r2|v1" << "X (Conflict 1).m4a=r1c|v1;X.m4a/;X.m4a/b.m4a=r2|v1"
            << "X (Conflict 1).m4a;X.m4a;X.m4a/b.m4a" << "r1|v1";
        // Again the folder keeps the name, but here the file is Dropbox's and it keeps the
        // identifier r1, as no second copy of it remains.
        QTest::newRow("folder here, file of that name on Dropbox") << "" << "X.m4a/b.m4a=r2|v1" << "X.m4a=r1|v1" << "" << 1 << "*"
            << "X (Conflict 1).m4a=r1|v1;X.m4a/;X.m4a/b.m4a=r2|v1" << "X (Conflict 1).m4a=r1|v1;X.m4a/;X.m4a/b.m4a=r2|v1"
            << "X (Conflict 1).m4a;X.m4a;X.m4a/b.m4a" << "";
        // The item stays on Dropbox as it is and must not be written here. The check of the rig's
        // directory in scenario() would show evil.m4a beside the library folder.
        QTest::newRow("traversal name from Dropbox") << "" << "" << "../evil.m4a=r1|x;ok.m4a=r2|v1" << "" << 1 << "*"
            << "ok.m4a=r2|v1" << "../;../evil.m4a=r1|x;ok.m4a=r2|v1" << "ok.m4a" << "";
        // ---- safety ----
        QTest::newRow("empty library folder against a full record")
            << "a.m4a=1|1;b.m4a=2|1;c.m4a=3|1;d.m4a=4|1;e.m4a=5|1;f.m4a=6|1;g.m4a=7|1;h.m4a=8|1"
            << "-a.m4a;-b.m4a;-c.m4a;-d.m4a;-e.m4a;-f.m4a;-g.m4a;-h.m4a" << "" << "" << 1 << "*"
            << "" << "a.m4a=1|1;b.m4a=2|1;c.m4a=3|1;d.m4a=4|1;e.m4a=5|1;f.m4a=6|1;g.m4a=7|1;h.m4a=8|1"
            << "a.m4a;b.m4a;c.m4a;d.m4a;e.m4a;f.m4a;g.m4a;h.m4a" << "";
        // Eight of nine recorded files are missing here, so the deletions wait: the files stay on
        // Dropbox and in the record. The edit of k still comes down and the new n still goes up.
        QTest::newRow("deletions held back, new and changed items still cross")
            << "a.m4a=1|1;b.m4a=2|1;c.m4a=3|1;d.m4a=4|1;e.m4a=5|1;f.m4a=6|1;g.m4a=7|1;h.m4a=8|1;k.m4a=9|1"
            << "-a.m4a;-b.m4a;-c.m4a;-d.m4a;-e.m4a;-f.m4a;-g.m4a;-h.m4a;n.m4a=10|1" << "k.m4a=9|2" << "" << 1 << "*"
            << "k.m4a=9|2;n.m4a=10|1" << "a.m4a=1|1;b.m4a=2|1;c.m4a=3|1;d.m4a=4|1;e.m4a=5|1;f.m4a=6|1;g.m4a=7|1;h.m4a=8|1;k.m4a=9|2;n.m4a=10|1"
            << "a.m4a;b.m4a;c.m4a;d.m4a;e.m4a;f.m4a;g.m4a;h.m4a;k.m4a;n.m4a" << "";
        // The first pass must leave out the two locked files, so Dropbox still has v1 of a.m4a and
        // no n.m4a. With the locks released, the second pass sends both.
        QTest::newRow("file locked by another thread") << ab << "a.m4a=r1|v2;n.m4a=r5|v1" << "" << "lock:a.m4a;lock:n.m4a" << 2
            << "a.m4a=r1|v1;b.m4a=r2|v1"
            << "a.m4a=r1|v2;b.m4a=r2|v1;n.m4a=r5|v1" << "a.m4a=r1|v2;b.m4a=r2|v1;n.m4a=r5|v1" << "a.m4a;b.m4a;n.m4a" << "";
        // The other client's v3 arrives after the pass has listed Dropbox. The upload of v2 must
        // not overwrite it, as the tree after the first pass shows; the second pass settles the
        // conflict.
        QTest::newRow("remote edit between listing and upload") << ab << "a.m4a=r1|v2" << "" << "editDuringPass" << 2 << "a.m4a=r1|v3;b.m4a=r2|v1"
            << "a (Conflict 1).m4a=r1c|v2;a.m4a=r1|v3;b.m4a=r2|v1" << "a (Conflict 1).m4a=r1c|v2;a.m4a=r1|v3;b.m4a=r2|v1"
            << "a (Conflict 1).m4a;a.m4a;b.m4a" << "";
        // ---- faults: nothing lost, a clean later pass finishes the job ----
        const QString edited = "a.m4a=r1|v2;b.m4a=r2|v1";
        // For a plain 500 or 429 Dropbox must still hold v1 after the first pass. For the other
        // kinds the tree at that point is left unchecked; what counts is that v2 survives and both
        // sides hold it in the end.
        for (const char* f : {"upload:500", "upload:429", "upload:stall", "upload:cut", "upload:hash", "upload:corrupt"})
            QTest::newRow(qPrintable(QString("local edit, ") + f)) << ab << "a.m4a=r1|v2" << "" << f << 2
                << (QByteArray(f) == "upload:500" || QByteArray(f) == "upload:429" ? "a.m4a=r1|v1;b.m4a=r2|v1" : "*")
                << edited << edited << "a.m4a;b.m4a" << "";
        // A broken or wrong download must not take the place of the good local file, nor be
        // recorded as done, or the second pass would not fetch v2 again.
        for (const char* f : {"download:500", "download:429", "download:stall", "download:cut", "download:hash"})
            QTest::newRow(qPrintable(QString("Dropbox edit, ") + f)) << ab << "" << "a.m4a=r1|v2" << f << 2 << "*"
                << edited << edited << "a.m4a;b.m4a" << "";
        // Each side has its own edit, so the row shows that a failed listing neither loses a
        // change nor makes the second pass miss the other side's.
        for (const char* f : {"list:500", "list:429", "list:stall", "list:cut"})
            QTest::newRow(qPrintable(QString("Dropbox edit, ") + f)) << ab << "a.m4a=r1|v2" << "b.m4a=r2|v2" << f << 2 << "*"
                << "a.m4a=r1|v2;b.m4a=r2|v2" << "a.m4a=r1|v2;b.m4a=r2|v2" << "a.m4a;b.m4a" << "";
        // After a failed delete the record has to keep a.m4a. If it were forgotten, the file on
        // Dropbox would look new and come back here.
        for (const char* f : {"delete:500", "delete:429", "delete:stall"})
            QTest::newRow(qPrintable(QString("local deletion, ") + f)) << ab << "-a.m4a" << "" << f << 2 << "*"
                << "b.m4a=r2|v1" << "b.m4a=r2|v1" << "b.m4a" << "";
    }

    // Runs one row: base, changes on both sides, faults, passes with the checks after each, then
    // the final state. Two further passes show that the result is at rest.
    void scenario()
    {
        QFETCH(QString, base);
        QFETCH(QString, local);
        QFETCH(QString, remote);
        QFETCH(QString, fault);
        QFETCH(int, passes);
        QFETCH(QString, firstRemote);
        QFETCH(QString, expLocal);
        QFETCH(QString, expRemote);
        QFETCH(QString, expRecord);
        QFETCH(QString, expTrash);

        // The Trash is shared by the whole process, so what an earlier row left would spoil both
        // the version check and the final comparison.
        QDir(g_trash).removeRecursively();
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());

        // The base: made locally, brought in step by a first pass.
        if (!base.isEmpty()) {
            // The base is made on this side alone and the pass carries it to Dropbox. The record
            // must not be empty afterwards, as the rows rely on items being known from an earlier
            // pass.
            applyLocal(rig, parseItems(base));
            rig.pass();
            QCOMPARE(rig.remoteTree(), rig.localTree());
            QVERIFY(!rig.recordPaths().isEmpty());
        }
        // Dropbox's clock may run ahead of ours; remote offsets are relative to it.
        g_clock = 0;
        // The clock and the Date header are set before the remote items are written, because their
        // stamps depend on the clock. Hooks, locks and faults wait for a second loop, after both
        // sides are changed, so that the changes themselves do not trip them.
        for (const QString& f : fault.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            if (f.startsWith(QLatin1String("clock")))
                g_clock = f.mid(5).toLongLong();
            else if (f == QLatin1String("noDate"))
                rig.server.setSendsDate(false);
        }
        rig.server.setClockOffset(g_clock);
        applyLocal(rig, parseItems(local));
        applyRemote(rig, parseItems(remote));

        LockHolder holder;
        // The rig is declared earlier and so outlives this variable, and its server keeps the
        // callbacks that use the counter. Sharing the ownership keeps the counter alive as long as
        // they are.
        auto added = std::make_shared<std::atomic<int>>(0);
        for (const QString& f : fault.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            using F = LocalDropboxServer::Fault;
            if (f.startsWith("lock:"))
                holder.hold(rig.full("/" + f.mid(5)));
            else if (f == "editDuringDownload")
                rig.server.onCall("files/download", "/a.m4a", [&rig] { rig.writeLocal("/a.m4a", "r1|v7"); });
            else if (f == "editDuringUpload")
                rig.server.onCall("files/upload", "/a.m4a", [&rig] { rig.writeLocal("/a.m4a", "r1|v8"); });
            else if (f == "editDuringPass")
                rig.library.onExtensions = [&rig] { rig.server.putFile("/a.m4a", "r1|v3"); };
            else if (f == "addBeforeFolderDelete") {
                // Hung on two calls, as either may come first; the counter lets just the first of
                // them add the file. The pass loop later checks that it ran at all.
                const auto add = [&rig, added] {
                    if (added->fetch_add(1) == 0)
                        rig.server.putFile("/G/z.m4a", "r4|v4");
                };
                rig.server.onCall("files/list_folder", "/G", add);
                rig.server.onCall("files/delete_v2", "/G", add);
            }
            else if (f.contains(QLatin1Char(':'))) {
                // "upload:500" gives the call "upload" and the kind "500". Any call other than
                // upload, download or delete means the listing, and there the request that
                // continues from a cursor, which the base pass has left behind.
                const QString call = f.section(QLatin1Char(':'), 0, 0);
                const QString kind = f.section(QLatin1Char(':'), 1, 1);
                const char* endpoint = call == "upload" ? "files/upload"
                    : call == "download"                ? "files/download"
                    : call == "delete"                  ? "files/delete_v2"
                                                        : "files/list_folder/continue";
                // The leading colons are needed: the row's own variable named fault hides the
                // helper function.
                if (kind == "500" || kind == "429")
                    rig.server.addFault(::fault(F::Status, endpoint, kind.toInt()));
                else if (kind == "stall")
                    rig.server.addFault(::fault(F::Stall, endpoint));
                else if (kind == "cut") {
                    // A recording such as "r1|v2" is five characters long, so a cut after 5 would
                    // leave it whole; 2 falls inside it.
                    F c = ::fault(F::CutBody, endpoint);
                    c.cutAfter = call == "download" ? 2 : 5;
                    rig.server.addFault(c);
                } else if (kind == "hash")
                    rig.server.addFault(::fault(F::WrongHash, endpoint));
                else if (kind == "corrupt")
                    rig.server.addFault(::fault(F::CorruptStored, endpoint));
            }
        }

        // The versions that one side has not seen yet.
        QSet<QString> unseen;
        // Collects the payloads that must still be found after every pass. Deletions and folders
        // bring no version, and group descriptions are left out, as their older version may be
        // replaced.
        for (const Item& item : parseItems(local))
            if (!item.remove && !item.folder && item.path.endsWith(".m4a"))
                unseen.insert(payload(QString::fromUtf8(item.content)));
        // Versions written by a hook are in no column, so they are added by hand.
        if (fault.contains("addBeforeFolderDelete"))
            unseen.insert("v4");
        if (fault.contains("editDuringDownload"))
            unseen.insert("v7");
        if (fault.contains("editDuringUpload")) {
            unseen.remove("v2"); // it reached Dropbox, and a later local edit replaces it
            unseen.insert("v8");
        }
        // Where the row expects the local version to replace Dropbox's, the replaced one remains
        // as a revision on Dropbox, which the trees do not show.
        if (!fault.contains("dropboxKeepsRevisions"))
            for (const Item& item : parseItems(remote))
                if (!item.remove && !item.folder && item.path.endsWith(".m4a"))
                    unseen.insert(payload(QString::fromUtf8(item.content)));
        // The promise is checked after each pass and not just at the end, since a version lost in
        // the first could be hidden by the second. A faulty pass has to keep it too.
        for (int n = 0; n < passes; ++n) {
            rig.pass();
            const QSet<QString> after = versions(rig, true);
            for (const QString& v : unseen)
                QVERIFY2(after.contains(v), qPrintable("version lost in pass " + QString::number(n + 1) + ": " + v));
            // Nothing was written outside the library folder.
            QCOMPARE(QDir(rig.dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList {"Library"});
            // Just the first pass runs under the fault. Its result is checked before anything is
            // cleared, and then all obstacles go, so that a second pass can finish the work. The
            // wait lets a pause asked for by a 429 run out.
            if (n == 0) {
                if (fault.contains("addBeforeFolderDelete"))
                    QVERIFY2(added->load() > 0, "the other client's addition never ran");
                if (firstRemote != QLatin1String("*"))
                    QCOMPARE(rig.remoteTree(), expected(firstRemote));
                rig.server.clearFaults();
                holder.release();
                rig.library.onExtensions = nullptr;
                rig.waitWhileThrottled();
            }
        }
        // The trees are compared with names and full contents, so a wrong identifier on a conflict
        // copy fails here although the payload check above ignores it.
        QCOMPARE(rig.localTree(), expected(expLocal));
        if (expRemote != QLatin1String("*"))
            QCOMPARE(rig.remoteTree(), expected(expRemote));
        QCOMPARE(DropboxRig::recordPaths(), expected(expRecord));
        // Whole contents are compared, so the row also fails when a pass throws away something it
        // need not have.
        QStringList trash = expTrash.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        trash.sort();
        QCOMPARE(trashContents(), trash);

        // Further passes find everything in step: they change nothing, and once the pass
        // has seen its own changes come back from Dropbox, a pass costs one request.
        const QStringList localBefore = rig.localTree();
        const QStringList remoteBefore = rig.remoteTree();
        // This pass may still receive the changes made by the one before it. The request list is
        // emptied after it, so the count below covers the last pass alone.
        rig.pass();
        rig.server.clearRequests();
        rig.pass();
        QCOMPARE(rig.localTree(), localBefore);
        QCOMPARE(rig.remoteTree(), remoteBefore);
        QCOMPARE(DropboxRig::recordPaths(), expected(expRecord));
        QStringList calls;
        // Gathered for the failure message, so that it names the requests that were too many.
        for (const LocalDropboxServer::Request& r : rig.server.requests())
            calls << QString::fromUtf8(r.endpoint) + " " + r.path;
        QVERIFY2(rig.server.requestCount() == 1, qPrintable(calls.join(", ")));
        // Nor does it read a local file to hash it.
        QCOMPARE(rig.service->lastPass().localHashes, 0);
    }

    // A recording or group in the library that is a symbolic link may lead anywhere: the
    // pass reads nothing through it, writes nothing through it and sets no date on it.
    void symbolicLinksAreNotFollowed()
    {
        // The outside folder lies under the same root but not in the library, so whatever changes
        // in it can have come only through the links.
        QDir(g_trash).removeRecursively();
        DropboxRig rig(false, m_root.path());
        QVERIFY(rig.start());
        QTemporaryDir outside(m_root.path() + "/outside-XXXXXX");
        const QString file = outside.filePath("elsewhere.m4a");
        QVERIFY(QDir().mkpath(outside.filePath("Folder")));
        for (const QString& path : {file, outside.filePath("Folder/inner.m4a")}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("r9|outside");
            f.close();
            // Set after closing, as writing would renew it. A date an hour back makes any later
            // write or date change plain to see, which the moment of creation would not.
            QVERIFY(TKFileManager::instance().setModificationDate(QDateTime::currentDateTimeUtc().addSecs(-3600), path));
        }
        const QDateTime fileDate = QFileInfo(file).lastModified();
        QVERIFY(QFile::link(file, rig.full("/Link.m4a")));
        QVERIFY(QFile::link(outside.filePath("Folder"), rig.full("/LinkGroup")));
        // An ordinary recording beside the links: that it arrives on Dropbox shows that the passes
        // did run and were not stopped by the links.
        QVERIFY(rig.writeLocal("/a.m4a", "r1|v1"));
        // Dropbox has items of the same names.
        rig.server.putFile("/LinkGroup/x.m4a", "r7|remote");
        // Items of the same names tempt the pass to download through the links or to upload over
        // them.
        rig.server.putFile("/Link.m4a", "r8|remote");

        // Two passes, so that a wrong conclusion drawn in the first, such as taking a link for a
        // deleted item, would show in the second.
        rig.pass();
        rig.pass();
        QVERIFY(rig.server.item("/a.m4a"));
        // Neither the content behind the link nor a deletion may have reached Dropbox's own item.
        QCOMPARE(rig.server.item("/Link.m4a")->content, QByteArray("r8|remote"));
        QVERIFY(!rig.server.item("/LinkGroup/inner.m4a"));
        QCOMPARE(FakeLibrary::read(file), QByteArray("r9|outside"));
        QCOMPARE(QFileInfo(file).lastModified(), fileDate);
        // x.m4a from Dropbox's LinkGroup would appear in this list if it had been written through
        // the folder link.
        QCOMPARE(QDir(outside.filePath("Folder")).entryList(QDir::Files | QDir::Hidden), QStringList {"inner.m4a"});
        // The links are still links: they were not replaced by a downloaded file or folder.
        QVERIFY(QFileInfo(rig.full("/Link.m4a")).isSymLink());
        QVERIFY(QFileInfo(rig.full("/LinkGroup")).isSymLink());
        QCOMPARE(DropboxRig::recordPaths(), QStringList {"/a.m4a"});
    }

    // When the mass-deletion guard holds deletions back, the user is told once, not at
    // every pass; a pass without held deletions ends the notice.
    void heldDeletionsAreToldOnce()
    {
        QDir(g_trash).removeRecursively();
        DropboxRig rig(false, m_root.path());
        NoticeLog log;
        // Attached before the start, so that no notice is missed.
        rig.service->setDelegate(&log);
        QVERIFY(rig.start());
        applyLocal(rig, parseItems("a.m4a=1|1;b.m4a=2|1;c.m4a=3|1;d.m4a=4|1;e.m4a=5|1;f.m4a=6|1;g.m4a=7|1"));
        rig.pass();
        // All seven must be on Dropbox first, otherwise their absence later would not count as
        // deletions.
        QCOMPARE(rig.remoteTree().size(), 7);
        applyLocal(rig, parseItems("-a.m4a;-b.m4a;-c.m4a;-d.m4a;-e.m4a;-f.m4a;-g.m4a"));
        // Both passes find the same seven deletions held, but one notice is expected in all.
        rig.pass();
        rig.pass();
        QCOMPARE(log.events.count("notice:Dropbox"), 1);
        QCOMPARE(log.notices.size(), 1);
        // The notice has to tell the user how many items are concerned.
        QVERIFY(log.notices.first().contains("7"));
        QVERIFY(rig.service->lastPass().deletionsHeld);
        QCOMPARE(rig.remoteTree().size(), 7);
        // The folder is back: the next time deletions pile up, the user is told again.
        applyLocal(rig, parseItems("a.m4a=1|1;b.m4a=2|1;c.m4a=3|1;d.m4a=4|1;e.m4a=5|1;f.m4a=6|1;g.m4a=7|1"));
        // The files are back with their old content, so nothing is left to delete. This pass
        // clears the held state, without which the next pile of deletions would pass in silence.
        rig.pass();
        QVERIFY(!rig.service->lastPass().deletionsHeld);
        applyLocal(rig, parseItems("-a.m4a;-b.m4a;-c.m4a;-d.m4a;-e.m4a;-f.m4a;-g.m4a"));
        rig.pass();
        QCOMPARE(log.events.count("notice:Dropbox"), 2);
        // Delegate calls must arrive on the main thread, wherever the pass does its work.
        for (QThread* t : log.threads)
            QCOMPARE(t, QCoreApplication::instance()->thread());
    }
};

// Makes a main() with a QCoreApplication and an event loop but no window system. The moc file is
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestDropboxSync)
#include "tst_dropboxsync.moc"
