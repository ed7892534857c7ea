// The Dropbox file system against the local Dropbox server: the metadata cache (first
// synchronisation with paging, incremental updates, one request per idle refresh), downloads
// that never damage the local file, uploads that never overwrite another client's edit,
// Unicode names, folders, deletions and the error policy.

#include "DropboxAccount.h"
#include "DropboxAccountManager.h"
#include "DropboxAuthorization.h"
#include "DropboxContentHash.h"
#include "DropboxFile.h"
#include "DropboxFilesystem.h"
#include "DropboxHttp.h"
#include "SecretStore.h"
#include "TKLog.h"
#include "tests/support/LocalDropboxServer.h"
#include "tests/support/TestSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Fault = LocalDropboxServer::Fault;

// A file that cannot be opened gives a marker text instead of empty bytes, so a comparison can
// tell a missing file from an empty one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// QVERIFY and QCOMPARE return from the function they stand in. A failure here is recorded, but the
// calling test carries on, and the function has to return void.
void writeFile(const QString& path, const QByteArray& data, const QDateTime& modified = QDateTime())
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
    f.close();
    // The time is set in a second opening, after the data has been written and closed, because a
    // later write would move it again. ReadWrite keeps the content, whereas WriteOnly alone would
    // truncate it.
    if (modified.isValid()) {
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }
}

// Hidden entries are included, so a temporary file left beside a download shows up even when its
// name starts with a dot.
QStringList folderEntries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A linked account on the local server, made the way the link window makes it.
struct Linked {
    // Members are destroyed in reverse order, so the file system and the account go before the
    // server they talk to. Keep the server first.
    std::unique_ptr<LocalDropboxServer> server;
    std::shared_ptr<MemorySecretStore> store;
    std::shared_ptr<DropboxAccountManager> manager;
    std::shared_ptr<DropboxAccount> account;
    std::shared_ptr<DropboxFilesystem> fs;

    // The adjust function gets the server's config before the manager is built from it, which lets
    // a test set limits such as the upload chunk size.
    explicit Linked(const std::function<void(DropboxConfig&)>& adjust = {})
    {
        server = std::make_unique<LocalDropboxServer>();
        store = std::make_shared<MemorySecretStore>();
        DropboxConfig config = server->config();
        if (adjust)
            adjust(config);
        manager = DropboxAccountManager::create(config.appKey, config, store);
        // The server grants a code for the authorize URL, the code is exchanged for tokens, and
        // finishLink turns the tokens into an account.
        DropboxAuthorization authorization(manager->config());
        const LocalDropboxServer::Authorization grant = server->authorize(authorization.authorizeUrl());
        const DropboxTokens tokens = authorization.exchangeCode(grant.code);
        account = manager->finishLink(tokens);
        // If linking fails, fs stays null. The first test checks for that; the others use it
        // directly.
        if (account)
            fs = DropboxFilesystem::create(account);
    }
};

} // namespace

// QtTest runs initTestCase once before the other slots and pairs a slot with the one of the same
// name ending in _data. A test that needs a server makes its own Linked, so no cached listing or
// planned fault passes from one test to the next.
class TestDropboxFilesystem : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void firstSyncListsEverythingInPages();
    void interruptedFirstSyncStartsOver();
    void incrementalUpdateAndReset();
    void idleRefreshMakesOneRequest();
    void namesThatCannotBePathsAreIgnored();
    void downloadReplacesLocalFile();
    void downloadOfEmptyFile();
    void failedDownloadLeavesLocalFile_data();
    void failedDownloadLeavesLocalFile();
    void downloadRetriesOnceAfterCut();
    void newerVersionOnDownload();
    void uploadNewAndReplace();
    void replaceAfterOtherClientEditIsRefused();
    void addOverItemCreatedElsewhereIsRefused();
    void largeFileGoesThroughSession();
    void unicodeNamesRoundTrip_data();
    void unicodeNamesRoundTrip();
    void foldersAndDeletion();
    void deleteAfterOtherClientEditIsRefused();
    void throttledCallsWait();
    void serverFailuresAreRetriedOnce();
    void serverStrictness();
    void httpDates_data();
    void httpDates();
    void serverClockFromDateHeader();
    void uploadAnsweredWithOtherHashFails_data();
    void uploadAnsweredWithOtherHashFails();

private:
    QString m_config; // this process's settings folder
};

void TestDropboxFilesystem::initTestCase()
{
    // Settings of this test stay in a folder of its own (tests run in parallel).
    m_config = TestSettings::isolate();
    QVERIFY(!m_config.isEmpty());
}

void TestDropboxFilesystem::firstSyncListsEverythingInPages()
{
    Linked l;
    QVERIFY(l.fs);
    l.server->setPageSize(2);
    // Only "/Empty" is created as a folder by name; "/Group A" and "/Group A/Deep" come into being
    // with the files put below them.
    l.server->putFile("/Meeting.m4a", "one");
    l.server->putFile("/Group A/Talk.m4a", "two");
    l.server->putFile("/Group A/.folder_info.xml", "<xml/>");
    l.server->putFile("/Group A/Deep/Note.m4a", "three");
    l.server->createFolder("/Empty");

    QVERIFY(!l.fs->completedFirstSync());
    // Before the first synchronisation a listing has no answer at all, which is different from an
    // empty folder.
    QVERIFY(!l.fs->listFolder(DropboxPath("/")));
    QVERIFY(l.fs->refreshMetadata());
    QVERIFY(l.fs->completedFirstSync());
    // 7 entries (with the folder "Deep") in pages of 2: one list_folder and three continues.
    QCOMPARE(l.server->requestCount("files/list_folder"), 1);
    // The pages hold 2, 2, 2 and 1 entries; the first comes with list_folder and the other three
    // with continue.
    QCOMPARE(l.server->requestCount("files/list_folder/continue"), 3);

    const auto root = l.fs->listFolder(DropboxPath("/"));
    QVERIFY(root);
    QStringList names;
    // The added slash marks folders, so the comparison below checks kind and order together with
    // the names.
    for (const DropboxFileInfo& info : *root)
        names << info.path.stringValue() + (info.isFolder ? "/" : "");
    QCOMPARE(names, QStringList({"/Empty/", "/Group A/", "/Meeting.m4a"}));

    const auto group = l.fs->listFolder(DropboxPath("/Group A"));
    QVERIFY(group);
    // The three are the recording, the hidden xml file and "Deep". The note lies one level further
    // down and must not be listed here.
    QCOMPARE(group->size(), 3);
    // The root is not among the seven entries the server lists, so the file system has to answer
    // for it itself.
    const auto rootInfo = l.fs->fileInfoForPath(DropboxPath("/"));
    QVERIFY(rootInfo && rootInfo->isFolder);

    // Case-insensitive lookup; the answer keeps the caller's parent text and Dropbox's name.
    const auto talk = l.fs->fileInfoForPath(DropboxPath("/group a/TALK.M4A"));
    QVERIFY(talk);
    QCOMPARE(talk->path.stringValue(), QString("/group a/Talk.m4a"));
    QVERIFY(!talk->isFolder);
    QCOMPARE(talk->modifiedTime, l.server->item("/Group A/Talk.m4a")->serverModified);
    QCOMPARE(talk->rev, l.server->item("/Group A/Talk.m4a")->rev);
    QCOMPARE(talk->size, qint64(3));
    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/Group A/Missing.m4a")));
    QVERIFY(!l.fs->listFolder(DropboxPath("/Meeting.m4a"))); // not a folder
}

void TestDropboxFilesystem::interruptedFirstSyncStartsOver()
{
    Linked l;
    l.server->setPageSize(2);
    for (int i = 0; i < 5; ++i)
        l.server->putFile(QString("/R%1.m4a").arg(i), "x");
    // Five files in pages of 2 need continue calls. The first page arrives, then the next request
    // fails once with a 409 that is no reset, so the synchronisation stops with part of the
    // listing received.
    l.server->addFault(Fault {Fault::Status, "files/list_folder/continue", {}, 409, R"({"error_summary": "other/"})",
                              -1, 0, 0, 1});
    QVERIFY(!l.fs->refreshMetadata());
    QVERIFY(!l.fs->completedFirstSync());
    // What the first page brought must not be visible, or a caller could take files not yet listed
    // for deleted ones.
    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/R0.m4a")));
    l.server->clearRequests();
    QVERIFY(l.fs->refreshMetadata());
    QVERIFY(l.fs->completedFirstSync());
    // A new list_folder shows that the second attempt began at the start and did not go on from
    // the cursor of the broken one.
    QCOMPARE(l.server->requestCount("files/list_folder"), 1);
    QCOMPARE(l.fs->listFolder(DropboxPath("/"))->size(), 5);
}

void TestDropboxFilesystem::incrementalUpdateAndReset()
{
    Linked l;
    l.server->putFile("/Old/A.m4a", "a");
    l.server->putFile("/Old/B.m4a", "b");
    l.server->putFile("/Keep.m4a", "k");
    QVERIFY(l.fs->refreshMetadata());

    // The whole folder is removed, and the lookups below expect its files to be gone from the
    // cache along with it.
    l.server->removeItem("/Old");
    l.server->putFile("/Keep.m4a", "changed");
    l.server->putFile("/New/C.m4a", "c");
    l.server->clearRequests();
    QVERIFY(l.fs->refreshMetadata());
    // With no list_folder call, the changes can only have come through the cursor kept from the
    // first synchronisation.
    QCOMPARE(l.server->requestCount("files/list_folder"), 0);
    QVERIFY(l.server->requestCount("files/list_folder/continue") >= 1);

    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/Old")));
    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/Old/A.m4a")));
    // The cached revision has to be the one of the changed content, so an entry for a known path
    // must replace the old one.
    QCOMPARE(l.fs->fileInfoForPath(DropboxPath("/Keep.m4a"))->rev, l.server->item("/Keep.m4a")->rev);
    QVERIFY(l.fs->fileInfoForPath(DropboxPath("/New/C.m4a")));

    // A reset lists everything again.
    l.server->resetCursors();
    l.server->putFile("/After reset.m4a", "r");
    l.server->clearRequests();
    QVERIFY(l.fs->refreshMetadata());
    // The refused cursor and the full listing that follows are handled within a single
    // refreshMetadata call; the caller does not have to ask twice.
    QCOMPARE(l.server->requestCount("files/list_folder"), 1);
    QVERIFY(l.fs->fileInfoForPath(DropboxPath("/After reset.m4a")));
    // This file was there before the reset and has to survive the rebuilding of the cache.
    QVERIFY(l.fs->fileInfoForPath(DropboxPath("/New/C.m4a")));

    // A failed refresh leaves listings unanswered rather than stale.
    l.server->addFault(Fault {Fault::Status, "files/list_folder/continue", {}, 409,
                              R"({"error_summary": "path/not_found/"})"});
    // A 409 with another error summary is a plain failure and must not be taken for a reset.
    QVERIFY(!l.fs->refreshMetadata());
    QVERIFY(!l.fs->listFolder(DropboxPath("/")));
    // The fault was added without a count of its own, so it is removed before the refresh that has
    // to succeed.
    l.server->clearFaults();
    QVERIFY(l.fs->refreshMetadata());
    QVERIFY(l.fs->listFolder(DropboxPath("/")));
}

void TestDropboxFilesystem::idleRefreshMakesOneRequest()
{
    Linked l;
    // arg replaces both places marked %1, so each file gets a folder of its own: "/G0/R0.m4a" up
    // to "/G4/R4.m4a".
    for (int i = 0; i < 5; ++i)
        l.server->putFile(QString("/G%1/R%1.m4a").arg(i), "x");
    QVERIFY(l.fs->refreshMetadata());
    l.server->clearRequests();

    // What a pass does in an idle state: one refresh, then every folder and item looked up.
    QVERIFY(l.fs->refreshMetadata());
    // The lambda calls itself, which needs a named std::function captured by reference. A failing
    // check inside returns from the current folder only; the failure is recorded and the walk goes
    // on elsewhere.
    std::function<void(const DropboxPath&)> walk = [&](const DropboxPath& folder) {
        const auto children = l.fs->listFolder(folder);
        QVERIFY(children);
        for (const DropboxFileInfo& child : *children) {
            QVERIFY(l.fs->fileInfoForPath(child.path));
            if (child.isFolder)
                walk(child.path);
        }
    };
    walk(DropboxPath("/"));
    // The single request is the refresh; the walk over five folders and five files is answered
    // from the cache.
    QCOMPARE(l.server->requestCount(), 1);
    QCOMPARE(l.server->requests().first().endpoint, QByteArray("files/list_folder/continue"));
}

void TestDropboxFilesystem::namesThatCannotBePathsAreIgnored()
{
    Linked l;
    l.server->putFile("/Good.m4a", "g");
    l.server->putFile("/../Escape.m4a", "bad");   // a folder named ".." on the server
    l.server->putFile("/Group/./Dot.m4a", "bad");
    QVERIFY(l.fs->refreshMetadata());
    const auto root = l.fs->listFolder(DropboxPath("/"));
    QVERIFY(root);
    QStringList names;
    for (const auto& info : *root)
        names << info.name;
    // The ".." folder is dropped with everything in it, while "Group" stays although its only
    // child cannot be a path.
    QCOMPARE(names, QStringList({"Good.m4a", "Group"}));
    QCOMPARE(l.fs->listFolder(DropboxPath("/Group"))->size(), 0);
    QVERIFY(!DropboxPath("/../Escape.m4a").isValid());
    // The same name is refused on the way in as well, so a caller cannot reach the item by
    // spelling out its path.
    QVERIFY(!l.fs->openFile(DropboxPath("/../Escape.m4a")));
}

void TestDropboxFilesystem::downloadReplacesLocalFile()
{
    Linked l;
    QTemporaryDir dir;
    const QByteArray content(300000, 'r');
    l.server->putFile("/Rec.m4a", content);
    QVERIFY(l.fs->refreshMetadata());
    const QString target = dir.filePath("Rec.m4a");
    // The target exists beforehand, so the test covers replacing a file and not just creating one.
    writeFile(target, "old local content");

    auto file = l.fs->openFile(DropboxPath("/Rec.m4a"));
    QVERIFY(file && file->isOpen());
    QVERIFY(!file->hasNewerVersion());
    QVERIFY(file->readToFile(target));
    QCOMPARE(file->state(), DropboxFileState::Idle);
    QCOMPARE(readAll(target), content);
    // The recording is the only entry left, so no temporary file of the download remains beside
    // it.
    QCOMPARE(folderEntries(dir.path()), QStringList({"Rec.m4a"}));
    const auto data = file->readData();
    QVERIFY(data);
    QCOMPARE(*data, content);
    file->close();
    QVERIFY(!file->isOpen());
    // A closed file gives no data, although the same call succeeded a few lines earlier.
    QVERIFY(!file->readData());
    QVERIFY(!l.fs->openFile(DropboxPath("/"))); // folders are not files
}

void TestDropboxFilesystem::downloadOfEmptyFile()
{
    Linked l;
    QTemporaryDir dir;
    l.server->putFile("/Empty.m4a", QByteArray());
    QVERIFY(l.fs->refreshMetadata());
    const QString target = dir.filePath("Empty.m4a");
    writeFile(target, "something");
    auto file = l.fs->openFile(DropboxPath("/Empty.m4a"));
    QVERIFY(file);
    const auto data = file->readData();
    // An empty file gives a value that holds no bytes; no value at all would mean that the
    // download failed.
    QVERIFY(data);
    QVERIFY(data->isEmpty());
    QVERIFY(file->readToFile(target));
    QCOMPARE(QFileInfo(target).size(), qint64(0));
}

void TestDropboxFilesystem::failedDownloadLeavesLocalFile_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    // The number of body bytes sent before the server stops. With 100000, a quarter of the
    // 400000-byte recording arrives first. Rows whose fault does not use it pass 0.
    QTest::addColumn<qint64>("cutAfter");
    QTest::newRow("stalled before the answer") << int(Fault::Stall) << 200 << qint64(0);
    QTest::newRow("stalled in the body") << int(Fault::StallBody) << 200 << qint64(100000);
    QTest::newRow("body cut short") << int(Fault::CutBody) << 200 << qint64(100000);
    // The answer starts normally but has no body, which must not be taken for an empty file.
    QTest::newRow("body cut to nothing") << int(Fault::CutBody) << 200 << qint64(0);
    QTest::newRow("wrong content hash") << int(Fault::WrongHash) << 200 << qint64(0);
    QTest::newRow("server failure") << int(Fault::Status) << 503 << qint64(0);
    QTest::newRow("not found") << int(Fault::Status) << 409 << qint64(0);
}

void TestDropboxFilesystem::failedDownloadLeavesLocalFile()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(qint64, cutAfter);
    Linked l;
    QTemporaryDir dir;
    l.server->putFile("/Rec.m4a", QByteArray(400000, 'n'));
    QVERIFY(l.fs->refreshMetadata());
    const QString target = dir.filePath("Rec.m4a");
    const QByteArray old = "the old recording, which must survive";
    writeFile(target, old);

    Fault fault;
    fault.kind = Fault::Kind(kind);
    fault.endpoint = "files/download";
    // The path is given in lower case although the file was put as "/Rec.m4a".
    fault.path = "/rec.m4a";
    fault.status = status;
    fault.cutAfter = cutAfter;
    fault.stallMs = 8000; // far past the 1-second stall limit of the test config
    l.server->addFault(fault);

    auto file = l.fs->openFile(DropboxPath("/Rec.m4a"));
    QVERIFY(file);
    QVERIFY(!file->readToFile(target));
    // After a failure the state stays at Downloading, where a successful download returns to Idle.
    // It tells the caller which operation failed.
    QCOMPARE(file->state(), DropboxFileState::Downloading);
    QCOMPARE(readAll(target), old);
    // Bytes that did arrive must not remain in a partial file beside the old recording.
    QCOMPARE(folderEntries(dir.path()), QStringList({"Rec.m4a"}));
    // This second download has to fail too, so the fault must still be in force after the first.
    QVERIFY(!file->readData());
}

void TestDropboxFilesystem::downloadRetriesOnceAfterCut()
{
    Linked l;
    QTemporaryDir dir;
    const QByteArray content(200000, 'c');
    l.server->putFile("/Rec.m4a", content);
    QVERIFY(l.fs->refreshMetadata());
    // The body is cut after 5000 of the 200000 bytes, one time only, so the second attempt meets a
    // healthy server.
    l.server->addFault(Fault {Fault::CutBody, "files/download", {}, 200, {}, -1, 0, 5000, 1});
    l.server->clearRequests();
    auto file = l.fs->openFile(DropboxPath("/Rec.m4a"));
    const QString target = dir.filePath("Rec.m4a");
    QVERIFY(file->readToFile(target));
    QCOMPARE(readAll(target), content);
    // The caller sees one successful read, while the server has seen the cut request and its
    // repetition.
    QCOMPARE(l.server->requestCount("files/download"), 2);
    QCOMPARE(folderEntries(dir.path()), QStringList({"Rec.m4a"}));
}

void TestDropboxFilesystem::newerVersionOnDownload()
{
    Linked l;
    l.server->putFile("/Rec.m4a", "first");
    QVERIFY(l.fs->refreshMetadata());
    auto file = l.fs->openFile(DropboxPath("/Rec.m4a"));
    // The revision is copied now because the download below replaces the file's own metadata.
    const QString openedRev = file->info().rev;

    // Another client replaces the file after the listing: the download brings the newer
    // version and its metadata, which also patches the cache.
    const QString newRev = l.server->putFile("/Rec.m4a", "second, newer");
    // If the server gave the same revision for new content, the checks that follow would prove
    // nothing.
    QVERIFY(newRev != openedRev);
    const auto data = file->readData();
    QVERIFY(data);
    QCOMPARE(*data, QByteArray("second, newer"));
    QCOMPARE(file->info().rev, newRev);
    QCOMPARE(l.fs->fileInfoForPath(DropboxPath("/Rec.m4a"))->rev, newRev);
    // The download moved the file and the cache to the same revision, so nothing newer is pending.
    QVERIFY(!file->hasNewerVersion());

    // A newer version seen by a refresh is pending until the file switches to it.
    auto other = l.fs->openFile(DropboxPath("/Rec.m4a"));
    const QString third = l.server->putFile("/Rec.m4a", "third");
    QVERIFY(l.fs->refreshMetadata());
    // The open file still stands at the second revision while the refreshed cache holds the third;
    // that difference is what is reported here.
    QVERIFY(other->hasNewerVersion());
    QVERIFY(other->update());
    QVERIFY(!other->hasNewerVersion());
    QCOMPARE(other->info().rev, third);
}

void TestDropboxFilesystem::uploadNewAndReplace()
{
    Linked l;
    QTemporaryDir dir;
    QVERIFY(l.fs->refreshMetadata());
    const QString local = dir.filePath("New.m4a");
    // A time in whole seconds comes back unchanged from the server, whose timestamps carry no
    // fraction, so it can be compared exactly below.
    const QDateTime modified = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc());
    writeFile(local, "new recording", modified);

    // The folder "/Group" does not exist yet. The upload creates it on the server, and it appears
    // in the cache without another refresh.
    auto file = l.fs->createFile(DropboxPath("/Group/New.m4a"));
    QVERIFY(file);
    QVERIFY(file->writeContentsOfFile(local, false));
    QVERIFY(QFile::exists(local)); // never taken over
    auto stored = l.server->item("/Group/New.m4a");
    QVERIFY(stored);
    QCOMPARE(stored->content, QByteArray("new recording"));
    QCOMPARE(stored->clientModified, modified);
    const auto info = l.fs->fileInfoForPath(DropboxPath("/Group/New.m4a"));
    QVERIFY(info);
    QCOMPARE(info->rev, stored->rev);
    QCOMPARE(info->modifiedTime, stored->serverModified);
    QCOMPARE(info->contentHash, LocalDropboxServer::contentHash("new recording"));
    QVERIFY(l.fs->fileInfoForPath(DropboxPath("/Group"))->isFolder);
    // The answer to the upload has put the file in the cache, so a second creation is refused.
    QVERIFY(!l.fs->createFile(DropboxPath("/Group/New.m4a"))); // exists now

    // The same file object writes again as an update of its new revision.
    writeFile(local, "second take");
    // This works only if the first upload gave the file object its new revision, since a
    // replacement has to name the revision it replaces.
    QVERIFY(file->writeContentsOfFile(local));
    QCOMPARE(l.server->item("/Group/New.m4a")->content, QByteArray("second take"));

    // An opened file replaces its revision.
    auto opened = l.fs->openFile(DropboxPath("/group/new.m4a"));
    writeFile(local, "third take");
    QVERIFY(opened->writeContentsOfFile(local));
    QCOMPARE(l.server->item("/Group/New.m4a")->content, QByteArray("third take"));
    // The file was opened by a lower-case path, and replacing its content must not rename it on
    // Dropbox.
    QCOMPARE(l.server->item("/Group/New.m4a")->pathDisplay, QString("/Group/New.m4a"));

    // An empty file is content too.
    writeFile(local, QByteArray());
    QVERIFY(opened->writeContentsOfFile(local));
    QCOMPARE(l.server->item("/Group/New.m4a")->content, QByteArray());
    // A local file that cannot be read makes the upload fail, where the empty one above is sent.
    QVERIFY(!opened->writeContentsOfFile(dir.filePath("missing.m4a")));
}

void TestDropboxFilesystem::replaceAfterOtherClientEditIsRefused()
{
    Linked l;
    QTemporaryDir dir;
    l.server->putFile("/Rec.m4a", "listed version");
    QVERIFY(l.fs->refreshMetadata());
    auto file = l.fs->openFile(DropboxPath("/Rec.m4a"));
    l.server->putFile("/Rec.m4a", "edited by another client");

    const QString local = dir.filePath("Rec.m4a");
    writeFile(local, "local version");
    // The file object still holds the listed revision, while the server now has another one, so
    // the replacement is refused and the other client's content stays.
    QVERIFY(!file->writeContentsOfFile(local));
    // As with downloads, a failed upload leaves the state at the operation that failed.
    QCOMPARE(file->state(), DropboxFileState::Uploading);
    QCOMPARE(l.server->item("/Rec.m4a")->content, QByteArray("edited by another client"));
    // A file deleted on Dropbox since the listing is not recreated by a replacement either.
    l.server->removeItem("/Rec.m4a");
    QVERIFY(!file->writeContentsOfFile(local));
    QVERIFY(!l.server->item("/Rec.m4a"));
}

void TestDropboxFilesystem::addOverItemCreatedElsewhereIsRefused()
{
    Linked l;
    QTemporaryDir dir;
    QVERIFY(l.fs->refreshMetadata());
    // The cache knows of no such item, so the creation is accepted here; the conflict only comes
    // to light when the content is sent.
    auto file = l.fs->createFile(DropboxPath("/Rec.m4a"));
    QVERIFY(file);
    // The spelling differs in case, but Dropbox treats both as one path, so an add must fail and
    // not make a second file.
    l.server->putFile("/REC.m4a", "made elsewhere");
    const QString local = dir.filePath("Rec.m4a");
    writeFile(local, "mine");
    QVERIFY(!file->writeContentsOfFile(local));
    QCOMPARE(l.server->item("/rec.m4a")->content, QByteArray("made elsewhere"));
}

void TestDropboxFilesystem::largeFileGoesThroughSession()
{
    // Small limits make a 250 KiB file pass through the session code, so the test needs no really
    // large recording.
    Linked l([](DropboxConfig& c) {
        c.uploadSessionThreshold = 100 * 1024;
        c.uploadChunkSize = 40 * 1024;
    });
    // The server also refuses larger bodies, so sending the file in a single request would not go
    // unnoticed.
    l.server->setUploadLimit(100 * 1024);
    QTemporaryDir dir;
    QVERIFY(l.fs->refreshMetadata());
    QByteArray content;
    // The bytes repeat every 251 positions, which does not divide the chunk size. The second chunk
    // starts at position 40960, with byte value 78 instead of 0, so chunks that are swapped or
    // sent twice change the content.
    for (int i = 0; i < 250 * 1024; ++i)
        content.append(char(i * 7 % 251));
    const QString local = dir.filePath("Long.m4a");
    writeFile(local, content);
    auto file = l.fs->createFile(DropboxPath("/Long.m4a"));
    QVERIFY(file->writeContentsOfFile(local));
    QCOMPARE(l.server->item("/Long.m4a")->content, content);
    QCOMPARE(l.server->requestCount("files/upload"), 0);
    QCOMPARE(l.server->requestCount("files/upload_session/start"), 1);
    // Of the 250 KiB, the start carries 40, five appends carry 200, and the finish brings the last
    // 10 together with the commit.
    QCOMPARE(l.server->requestCount("files/upload_session/append_v2"), 5);
    QCOMPARE(l.server->requestCount("files/upload_session/finish"), 1);
    QCOMPARE(l.fs->fileInfoForPath(DropboxPath("/Long.m4a"))->size, qint64(content.size()));

    // A small file goes in one request.
    writeFile(local, "short");
    QVERIFY(l.fs->createFile(DropboxPath("/Short.m4a"))->writeContentsOfFile(local));
    QCOMPARE(l.server->requestCount("files/upload"), 1);
}

void TestDropboxFilesystem::unicodeNamesRoundTrip_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("accents") << QString::fromUtf8("/Réunion d'été/Entretien n°1.m4a");
    QTest::newRow("cjk") << QString::fromUtf8("/日本語/録音.m4a");
    // These characters take two UTF-16 units each in a QString, so code that cuts or escapes
    // single units would break them.
    QTest::newRow("astral") << QString::fromUtf8("/Ideas 🎙/Take 🎧.m4a");
    QTest::newRow("greek case") << QString::fromUtf8("/ΣΟΦΊΑ/Λόγος.m4a");
}

void TestDropboxFilesystem::unicodeNamesRoundTrip()
{
    QFETCH(QString, path);
    Linked l;
    QTemporaryDir dir;
    QVERIFY(l.fs->refreshMetadata());
    const QString local = dir.filePath("in.m4a");
    // The content is the path itself, so every row stores different bytes and the download at the
    // end can be checked against them.
    writeFile(local, path.toUtf8());

    const DropboxPath dropboxPath(path);
    QVERIFY(l.fs->createFolder(dropboxPath.parent()));
    auto created = l.fs->createFile(dropboxPath);
    QVERIFY(created);
    QVERIFY(created->writeContentsOfFile(local));
    QCOMPARE(l.server->item(path)->pathDisplay, path);

    // Listed again from scratch, the names come back as they were written.
    l.server->resetCursors();
    // The reset forces a full listing, so the names checked below come from the server and not
    // from what the client remembered of its own calls.
    QVERIFY(l.fs->refreshMetadata());
    const auto children = l.fs->listFolder(dropboxPath.parent());
    QVERIFY(children);
    QCOMPARE(children->size(), 1);
    QCOMPARE(children->first().path.stringValue(), path);
    // The path is lowered by Qt here and has to lead to the entry listed under Dropbox's lower
    // path, also for Greek and accented letters.
    const auto info = l.fs->fileInfoForPath(DropboxPath(path.toLower()));
    QVERIFY(info);
    QCOMPARE(info->name, dropboxPath.name());

    auto opened = l.fs->openFile(dropboxPath);
    const QString target = dir.filePath("out.m4a");
    QVERIFY(opened->readToFile(target));
    QCOMPARE(readAll(target), path.toUtf8());
    QVERIFY(l.fs->deletePath(dropboxPath));
    QVERIFY(!l.server->item(path));
}

void TestDropboxFilesystem::foldersAndDeletion()
{
    Linked l;
    l.server->putFile("/Group/Sub/Rec.m4a", "r");
    l.server->putFile("/Group/Other.m4a", "o");
    QVERIFY(l.fs->refreshMetadata());

    QVERIFY(l.fs->createFolder(DropboxPath("/Fresh")));
    QVERIFY(l.server->item("/Fresh")->folder);
    QVERIFY(l.fs->fileInfoForPath(DropboxPath("/Fresh"))->isFolder);
    QVERIFY(l.fs->createFolder(DropboxPath("/Fresh")));   // exists already: still true
    l.server->createFolder("/Made Elsewhere");
    // The server reports a conflict with a folder that is already there. That counts as success,
    // and the folder enters the cache without a refresh, as the next line expects.
    QVERIFY(l.fs->createFolder(DropboxPath("/made elsewhere"))); // unknown to the cache, exists
    QVERIFY(l.fs->fileInfoForPath(DropboxPath("/Made Elsewhere")));
    // A conflict with a file is a real failure, since the caller would go on to put items into
    // something that is no folder.
    QVERIFY(!l.fs->createFolder(DropboxPath("/Group/Other.m4a"))); // a file is there

    QVERIFY(l.fs->deletePath(DropboxPath("/Group/Other.m4a")));
    QVERIFY(!l.server->item("/Group/Other.m4a"));
    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/Group/Other.m4a")));
    QVERIFY(l.fs->deletePath(DropboxPath("/Group")));   // with everything in it
    QVERIFY(!l.server->item("/Group/Sub/Rec.m4a"));
    // Deleting the folder has to drop its descendants from the cache at once; no refresh comes in
    // between.
    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/Group/Sub")));
    QVERIFY(!l.fs->deletePath(DropboxPath("/Group")));  // gone
    // The root can never be deleted, whatever the cache holds.
    QVERIFY(!l.fs->deletePath(DropboxPath("/")));
}

void TestDropboxFilesystem::deleteAfterOtherClientEditIsRefused()
{
    Linked l;
    l.server->putFile("/Rec.m4a", "listed");
    QVERIFY(l.fs->refreshMetadata());
    l.server->putFile("/Rec.m4a", "edited elsewhere");
    // The cache still has the listed revision, so the deletion is refused and cannot discard an
    // edit this client has not seen.
    QVERIFY(!l.fs->deletePath(DropboxPath("/Rec.m4a")));
    QCOMPARE(l.server->item("/Rec.m4a")->content, QByteArray("edited elsewhere"));
    QVERIFY(l.fs->refreshMetadata());
    // The refresh brought the new revision into the cache, and the same call now goes through.
    QVERIFY(l.fs->deletePath(DropboxPath("/Rec.m4a")));
}

void TestDropboxFilesystem::throttledCallsWait()
{
    Linked l;
    QVERIFY(l.fs->refreshMetadata());
    // The server answers once with 429 and a Retry-After of 2 seconds.
    l.server->addFault(Fault {Fault::Status, "files/list_folder/continue", {}, 429, {}, 2, 0, 0, 1});
    l.server->clearRequests();
    QVERIFY(!l.fs->refreshMetadata());
    QVERIFY(l.fs->isThrottled());
    // The call returns without sitting out the wait, so more than one of the two seconds must
    // still remain.
    QVERIFY(l.fs->throttledForMs() > 1000);
    // Until Retry-After has passed, nothing more is asked.
    QVERIFY(!l.fs->refreshMetadata());
    QVERIFY(!l.fs->createFolder(DropboxPath("/X")));
    // The count is that of the throttled request itself; the second refresh and the folder
    // creation failed without reaching the server.
    QCOMPARE(l.server->requestCount(), 1);
    // The limit of 4 seconds leaves room around the 2-second wait on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(!l.fs->isThrottled(), 4000);
    QVERIFY(l.fs->refreshMetadata());
}

void TestDropboxFilesystem::serverFailuresAreRetriedOnce()
{
    Linked l;
    QVERIFY(l.fs->refreshMetadata());
    // The last value is how often the fault applies: once here, and without limit where it is -1
    // further down.
    l.server->addFault(Fault {Fault::Status, "files/create_folder_v2", {}, 500, {}, -1, 0, 0, 1});
    l.server->clearRequests();
    QVERIFY(l.fs->createFolder(DropboxPath("/Once")));
    // The first request got the 500 and the second succeeded, so the caller sees only success.
    QCOMPARE(l.server->requestCount("files/create_folder_v2"), 2);

    l.server->addFault(Fault {Fault::Status, "files/create_folder_v2", {}, 503, {}, -1, 0, 0, -1});
    l.server->clearRequests();
    QVERIFY(!l.fs->createFolder(DropboxPath("/Never")));
    // With every answer a 503, the client stops after one repetition and does not go on asking.
    QCOMPARE(l.server->requestCount("files/create_folder_v2"), 2);
    QVERIFY(!l.server->item("/Never"));

    // A stall past the deadline is not retried and fails in time.
    l.server->clearFaults();
    l.server->addFault(Fault {Fault::Stall, "files/create_folder_v2", {}, 200, {}, -1, 9000, 0, -1});
    l.server->clearRequests();
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!l.fs->createFolder(DropboxPath("/Slow")));
    // The server would stall for 9 seconds, so a return in under 7 shows that the client's own
    // deadline ended the call.
    QVERIFY(timer.elapsed() < 7000);
    QCOMPARE(l.server->requestCount("files/create_folder_v2"), 1);
}

void TestDropboxFilesystem::serverStrictness()
{
    // The local server refuses what the real service refuses, so the client's care is tested.
    Linked l;
    // Requests are built by hand here, past the client's own path checks and escaping, to see what
    // the server does with bad ones.
    DropboxHttp http;
    QByteArray token;
    QCOMPARE(l.account->accessToken(&token, false, nullptr), DropboxAccount::TokenStatus::Ok);
    DropboxHttp::Request request;
    request.url = (l.server->baseUrl() + "/2/files/download").toUtf8();
    // The two bytes of the accented letter stand raw in the header. The argument has to be ASCII,
    // with such letters written as JSON escapes, so the server answers 400.
    request.headers << ("Authorization: Bearer " + token)
                    << QByteArray("Dropbox-API-Arg: {\"path\": \"/R\xc3\xa9union.m4a\"}");
    QCOMPARE(http.perform(request).status, 400L);

    request = {};
    request.url = (l.server->baseUrl() + "/2/files/get_metadata").toUtf8();
    request.headers << ("Authorization: Bearer " + token) << "Content-Type: application/json";
    request.body = R"({"path": ""})";
    QCOMPARE(http.perform(request).status, 400L);

    // The body is well formed this time, so the refusal can only come from the token.
    request.headers = {"Authorization: Bearer not-a-token", "Content-Type: application/json"};
    request.body = R"({"path": "/x"})";
    const DropboxHttp::Response bad = http.perform(request);
    QCOMPARE(bad.status, 401L);
    QVERIFY(bad.errorSummary().startsWith("invalid_access_token"));

    // Plain http to anything but a loopback address is never attempted.
    request.url = "http://example.com/2/files/get_metadata";
    // The refused flag marks a request stopped before any connection, so this check needs no
    // network and the token cannot leave in plain text.
    QVERIFY(http.perform(request).refused);
}


void TestDropboxFilesystem::httpDates_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QDateTime>("expected");
    // A row with an invalid QDateTime as its expected value is a text the parser must refuse.
    const QDateTime t(QDate(1994, 11, 6), QTime(8, 49, 37), QTimeZone::utc());
    QTest::newRow("IMF-fixdate") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << t;
    QTest::newRow("leap day") << QByteArray("Mon, 29 Feb 2016 23:59:59 GMT")
                              << QDateTime(QDate(2016, 2, 29), QTime(23, 59, 59), QTimeZone::utc());
    QTest::newRow("wrong weekday") << QByteArray("Mon, 06 Nov 1994 08:49:37 GMT") << QDateTime();
    QTest::newRow("not GMT") << QByteArray("Sun, 06 Nov 1994 08:49:37 UTC") << QDateTime();
    // A parser that rolled this over to 1 December 1994 would find the weekday right, since that
    // day was a Thursday. The day has to be checked against the month as well.
    QTest::newRow("no such day") << QByteArray("Thu, 31 Nov 1994 08:49:37 GMT") << QDateTime();
    QTest::newRow("hour 24") << QByteArray("Sun, 06 Nov 1994 24:49:37 GMT") << QDateTime();
    // The minus sign keeps the text at its proper length with every field in place, so only a
    // check for digits catches it.
    QTest::newRow("sign in a number") << QByteArray("Sun, 06 Nov 1994 08:-9:37 GMT") << QDateTime();
    // The two older HTTP date forms are refused too; only the fixed-length form is read.
    QTest::newRow("rfc850 form") << QByteArray("Sunday, 06-Nov-94 08:49:37 GMT") << QDateTime();
    QTest::newRow("asctime form") << QByteArray("Sun Nov  6 08:49:37 1994") << QDateTime();
    QTest::newRow("trailing text") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMTX") << QDateTime();
    QTest::newRow("empty") << QByteArray() << QDateTime();
}

void TestDropboxFilesystem::httpDates()
{
    QFETCH(QByteArray, text);
    QFETCH(QDateTime, expected);
    const QDateTime parsed = DropboxHttp::parseHttpDate(text);
    // Validity is compared first, so a refused text ends here and only valid dates go on to the
    // value and the round trip.
    QCOMPARE(parsed.isValid(), expected.isValid());
    if (expected.isValid()) {
        QCOMPARE(parsed, expected);
        QCOMPARE(parsed.offsetFromUtc(), 0);
        // Formatting has to give back the exact bytes, including the weekday and the leading zero
        // of the day.
        QCOMPARE(DropboxHttp::formatHttpDate(parsed), text);
    }
}

// Every answer's Date header tells the server's clock; the latest one counts.
void TestDropboxFilesystem::serverClockFromDateHeader()
{
    Linked l;
    // Linking has already made requests to the server, but the file system knows no offset until
    // one of its own calls is answered.
    QVERIFY(!l.fs->serverClockOffsetMs());
    l.server->setClockOffset(3600);
    QVERIFY(l.fs->refreshMetadata());
    QVERIFY(l.fs->serverClockOffsetMs());
    // The server's offset is set in seconds and reported in milliseconds. The Date header holds
    // whole seconds, which costs up to 1000 ms, and the rest of the 1500 is left for the run
    // itself.
    QVERIFY2(qAbs(*l.fs->serverClockOffsetMs() - 3600 * 1000) <= 1500, qPrintable(QString::number(*l.fs->serverClockOffsetMs())));
    l.server->setClockOffset(-120);
    QVERIFY(l.fs->refreshMetadata());
    // The expected value is -120000 ms, so adding 120000 should come out near zero.
    QVERIFY(qAbs(*l.fs->serverClockOffsetMs() + 120 * 1000) <= 1500);
    // An error answer carries the server's clock as well.
    l.server->setClockOffset(30);
    LocalDropboxServer::Fault f;
    f.endpoint = "files/list_folder/continue";
    f.status = 409;
    f.body = R"({"error_summary": "path/not_found/", "error": {".tag": "path"}})";
    // The fault applies once, so the refresh after it gets a normal answer again.
    f.times = 1;
    l.server->addFault(f);
    QVERIFY(!l.fs->refreshMetadata());
    QVERIFY(qAbs(*l.fs->serverClockOffsetMs() - 30 * 1000) <= 1500);
    // An answer without a Date header leaves the last one in force.
    l.server->setSendsDate(false);
    // The clock is set back to 0, so an offset that wrongly followed this answer would come out
    // near 0 and not near 30 seconds.
    l.server->setClockOffset(0);
    QVERIFY(l.fs->refreshMetadata());
    QVERIFY(qAbs(*l.fs->serverClockOffsetMs() - 30 * 1000) <= 1500);
}

// Dropbox answers an upload with the metadata of what it stored: content that is not what
// was sent is a failed upload, and the cache does not take it for the sent file.
void TestDropboxFilesystem::uploadAnsweredWithOtherHashFails_data()
{
    QTest::addColumn<QByteArray>("endpoint");
    // False means the server stores the right bytes but answers with another hash; true means the
    // stored bytes themselves are changed.
    QTest::addColumn<bool>("corruptStored");
    QTest::newRow("upload, wrong hash answered") << QByteArray("files/upload") << false;
    QTest::newRow("upload, body stored corrupted") << QByteArray("files/upload") << true;
    QTest::newRow("session, wrong hash answered") << QByteArray("files/upload_session/finish") << false;
    QTest::newRow("session, body stored corrupted") << QByteArray("files/upload_session/finish") << true;
}

void TestDropboxFilesystem::uploadAnsweredWithOtherHashFails()
{
    QFETCH(QByteArray, endpoint);
    QFETCH(bool, corruptStored);
    const bool session = endpoint.contains("session");
    // With both limits at 4 bytes, the ten bytes of "first take" go through an upload session; the
    // other rows keep the normal limits and use a single upload.
    Linked l([session](DropboxConfig& c) {
        if (session) {
            c.uploadSessionThreshold = 4;
            c.uploadChunkSize = 4;
        }
    });
    QTemporaryDir dir;
    QVERIFY(l.fs->refreshMetadata());
    const QString local = dir.filePath("a.m4a");
    writeFile(local, "first take");
    LocalDropboxServer::Fault f;
    f.kind = corruptStored ? LocalDropboxServer::Fault::CorruptStored : LocalDropboxServer::Fault::WrongHash;
    f.endpoint = endpoint;
    f.times = 1;
    l.server->addFault(f);
    // The capture has to exist before the upload, as it is the upload that writes the message.
    TKLogCapture log;
    auto file = l.fs->createFile(DropboxPath("/a.m4a"));
    QVERIFY(file);
    QVERIFY(!file->writeContentsOfFile(local));
    QVERIFY(log.contains("Dropbox stored other content than sent"));
    QVERIFY(!l.fs->fileInfoForPath(DropboxPath("/a.m4a"))); // the answer is not taken
    // The listing brings what Dropbox really has.
    QVERIFY(l.fs->refreshMetadata());
    const std::optional<LocalDropboxServer::Item> stored = l.server->item("/a.m4a");
    QVERIFY(stored);
    // One comparison covers both kinds of row: the content is intact exactly when the fault did
    // not corrupt it.
    QCOMPARE(stored->content == "first take", !corruptStored);
    // The listing's hash is that of the stored bytes in every row, since the wrong hash was given
    // only in the answer to the upload.
    QCOMPARE(l.fs->fileInfoForPath(DropboxPath("/a.m4a"))->contentHash, LocalDropboxServer::contentHash(stored->content));
    // The revision answered with other content than sent is known as a damaged upload until
    // a good one replaces it.
    QVERIFY(l.fs->isDamagedUpload(DropboxPath("/A.m4a"), stored->rev));
    auto again = l.fs->openFile(DropboxPath("/a.m4a"));
    QVERIFY(again);
    // The fault has been used up, and the file was opened with the refreshed revision, so this
    // replacement is accepted.
    QVERIFY(again->writeContentsOfFile(local));
    QCOMPARE(l.server->item("/a.m4a")->content, QByteArray("first take"));
    // Even in the rows where the stored bytes were good, the revision had been marked, because the
    // client judges by the answered hash. The successful upload clears the mark.
    QVERIFY(!l.fs->isDamagedUpload(DropboxPath("/a.m4a"), stored->rev));
}

// This gives the file a main of its own with a QCoreApplication, so the test needs no display and
// has to be built as a separate program.
QTEST_GUILESS_MAIN(TestDropboxFilesystem)
#include "tst_dropboxfilesystem.moc"
