// The desktop adapters against fake desktop services: an Email portal and a FileManager1 on
// the test services' private session bus, a fake xdg-email early on PATH, and URL handlers in
// place of the browser and the file manager's folder window.
#include "FileRevealer.h"
#include "MailComposer.h"
#include "TKFileManager.h"
#include "UrlOpener.h"
#include "tests/support/FakeDesktop.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <fcntl.h>

#include <memory>

namespace {
// Runs a service object on a thread and bus connection of its own: the adapters make blocking
// calls from the test's thread, which therefore cannot serve them.
class BusService {
public:
    // Takes ownership of `object`, which must have no parent and must live in the calling thread,
    // because moveToThread() can only push an object away from its own thread.
    BusService(QObject* object, const QString& service, const QString& path)
        : m_object(object)
        , m_service(service)
        , m_path(path)
        , m_connectionName(QStringLiteral("fake-") + service)
    {
        // The move comes before the blocking call below: a blocking queued call to an object of
        // the calling thread would wait for itself for good.
        m_object->moveToThread(&m_thread);
        m_thread.start();
        // Blocks until the lambda has run on the worker thread, so m_running holds its final value
        // when the constructor returns and isRunning() needs no lock.
        QMetaObject::invokeMethod(
            m_object.get(),
            [this] {
                // A named connection of its own, apart from QDBusConnection::sessionBus(), which
                // the test's thread uses.
                QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
                // The object is registered before the service name, so that a caller who sees the
                // name finds the object too. The chain stops at the first failure and leaves
                // m_running false, for instance when the name is already taken.
                return bus.isConnected()
                    && bus.registerObject(m_path, m_object.get(),
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties)
                    && bus.registerService(m_service);
            },
            Qt::BlockingQueuedConnection, &m_running);
    }
    // Gives up the bus name on the worker thread and waits for it, so a later test finds the bus
    // without this service. revealFallsBackToFolder() depends on that after
    // revealThroughFileManager().
    ~BusService()
    {
        QMetaObject::invokeMethod(
            m_object.get(),
            [this] {
                QDBusConnection bus(m_connectionName);
                bus.unregisterService(m_service);
                bus.unregisterObject(m_path);
                QDBusConnection::disconnectFromBus(m_connectionName);
                // Hands the object back from the thread it lives in. m_thread.thread() is the
                // thread that the QThread object itself belongs to, not the worker, so the
                // unique_ptr later deletes the service object there.
                m_object->moveToThread(m_thread.thread());
            },
            Qt::BlockingQueuedConnection);
        // quit() ends the worker's event loop, and wait() must follow because destroying a QThread
        // that is still running aborts the program.
        m_thread.quit();
        m_thread.wait();
    }
    bool isRunning() const { return m_running; }

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_object;
    QString m_service;
    QString m_path;
    QString m_connectionName;
    // Written once, during the constructor's blocking call, and read afterwards.
    bool m_running = false;
};

// What a ComposeEmail call carried; the attachments as the bytes read from their descriptors.
struct ComposedMail {
    QString parentWindow;
    QString subject;
    QString body;
    QList<QByteArray> files;
    // Starts true and is cleared by the first writable descriptor. It stays true with no
    // attachments at all, so a test must also check `files`.
    bool allReadOnly = true;
};
} // namespace

// ComposeEmail() runs on BusService's thread while mails() is called from the test's thread, so
// m_mutex guards the list between them. The class info gives the interface name under which the
// slots and the property are exported.
class FakeEmailPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Email")
    Q_PROPERTY(uint version READ version)
public:
    uint version() const { return 4; }
    // Returns a copy made under the lock, which the test can go through while further calls come
    // in.
    QList<ComposedMail> mails() const
    {
        QMutexLocker lock(&m_mutex);
        return m_mails;
    }

public slots:
    // Reads the attachments while the call is being served, since the descriptors are closed once
    // `fds` goes away. What is kept is plain data that outlives the message.
    QDBusObjectPath ComposeEmail(const QString& parentWindow, const QVariantMap& options)
    {
        ComposedMail mail;
        mail.parentWindow = parentWindow;
        mail.subject = options.value(QStringLiteral("subject")).toString();
        mail.body = options.value(QStringLiteral("body")).toString();
        // A list inside the options arrives still marshalled as a QDBusArgument, which qdbus_cast
        // unpacks. A missing key gives an empty list, and so a mail without files.
        const auto fds =
            qdbus_cast<QList<QDBusUnixFileDescriptor>>(options.value(QStringLiteral("attachment_fds")));
        for (const QDBusUnixFileDescriptor& fd : fds) {
            // The access mode is a field of values and not a set of flags: O_RDONLY is 0 on Linux,
            // so the masked value has to be compared. A descriptor opened O_RDWR gives 2 and
            // clears the result.
            mail.allReadOnly = mail.allReadOnly && (fcntl(fd.fileDescriptor(), F_GETFL) & O_ACCMODE) == O_RDONLY;
            QFile file;
            // The QDBusUnixFileDescriptor owns the descriptor and closes it. Without
            // DontCloseHandle the QFile would close it as well.
            file.open(fd.fileDescriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
            mail.files.append(file.readAll());
        }
        // Locked after the files are read, so mails() never waits for file input.
        QMutexLocker lock(&m_mutex);
        m_mails.append(mail);
        // The size is read under the same lock as the append, so the first mail's path ends in t1
        // and the second's in t2.
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1_1/t%1").arg(m_mails.size()));
    }

private:
    mutable QMutex m_mutex;
    QList<ComposedMail> m_mails;
};

// Works like the mail portal above: the slot fills the list on the service's thread, and the test
// reads a copy under the same mutex.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown() const
    {
        QMutexLocker lock(&m_mutex);
        return m_shown;
    }

public slots:
    // One call adds one list, so the outer size counts calls and the inner size counts the items
    // of a call.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        // The parameter has to stay although its value is not needed, because Qt derives the D-Bus
        // signature of the method from the slot's parameters.
        Q_UNUSED(startupId);
        QMutexLocker lock(&m_mutex);
        m_shown.append(uris);
    }

private:
    mutable QMutex m_mutex;
    QList<QStringList> m_shown;
};

// Stands in for the browser and the folder window: QDesktopServices hands it the URLs.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Filled in the order of opening and emptied by init(), so a test sees its own URLs alone.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by the name "open" given to setUrlHandler(), so the name, the
    // slot and the QUrl parameter must stay in step with that string.
    void open(const QUrl& url) { opened.append(url); }
};

// initTestCase() builds the surroundings once: folders, environment, fake xdg-email and URL
// handlers. init() puts them back to a known state before each test and each data row. The tests
// then call the adapters through their instance() and look at what the fakes received.
class TestDesktopAdapters : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_bin;
    QString m_argvFile;
    // The search path with the fake's folder in front, kept because mailWithoutXdgEmail() replaces
    // PATH and init() has to restore it.
    QByteArray m_path;
    UrlRecorder m_urls;

    // Returns the full path, or an empty string when the file cannot be opened or is written
    // short. Callers check for that before using the path.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_root.filePath(QStringLiteral("files/") + name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return path;
    }
    // The arguments the fake xdg-email was started with, once it has run.
    QStringList xdgEmailArguments()
    {
        // The script moves its finished file into place, so existence alone means that the list is
        // complete. After 10 seconds without it the result is empty, and the caller's size check
        // fails.
        if (!QTest::qWaitFor([this] { return QFile::exists(m_argvFile); }, 10000))
            return {};
        QFile file(m_argvFile);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList arguments;
        // Zero bytes separate the arguments because titles may hold newlines. "a\0b\0" splits into
        // "a", "b" and an empty piece, which is dropped below.
        for (const QByteArray& argument : file.readAll().split('\0'))
            arguments.append(QString::fromUtf8(argument));
        arguments.removeLast(); // after the last terminator
        return arguments;
    }
    // Gives bare folder names, not paths; init() puts the temporary folder in front of them.
    QStringList mailFolders() const
    {
        return QDir(TKFileManager::tempFolder()).entryList({QStringLiteral("mail-*")}, QDir::Dirs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "the private session bus is needed");
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("files")));
        // A temporary folder of this test's own, apart from tests running beside it.
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("tmp")));
        // Set before this test first asks for the temporary folder. The check after it matters
        // because init() deletes mail folders there, which must not be those of another program.
        qputenv("TMPDIR", QFile::encodeName(m_root.filePath(QStringLiteral("tmp"))));
        QVERIFY(TKFileManager::isPathInFolder(TKFileManager::tempFolder(), m_root.path()));

        m_bin = m_root.filePath(QStringLiteral("bin"));
        m_argvFile = m_root.filePath(QStringLiteral("xdg-email.argv"));
        QVERIFY(QDir().mkpath(m_bin));
        QFile script(m_bin + QStringLiteral("/xdg-email"));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The arguments go to a ".part" file first and are then renamed within the same folder, so
        // the waiting test never sees a half-written list.
        script.write("#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + QFile::encodeName(m_argvFile) + ".part' && mv '"
                     + QFile::encodeName(m_argvFile) + ".part' '" + QFile::encodeName(m_argvFile) + "'\n");
        // Closed before it is run, since Linux refuses to execute a file that is still open for
        // writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The fake comes first and so hides an installed xdg-email. The old PATH stays behind it
        // because the script needs `mv`.
        m_path = QFile::encodeName(m_bin) + ':' + qgetenv("PATH");
        qputenv("PATH", m_path);

        // The schemes that must be refused get a handler too, so that a URL let through by mistake
        // is recorded here instead of starting a real program.
        for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_urls, "open");
    }
    void cleanupTestCase()
    {
        // The handlers point to m_urls, a member of this object, so they are removed while it
        // still exists.
        for (const char* scheme : {"http", "https", "file", "javascript", "ftp"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    void init()
    {
        // A list left by the test before would end the wait in xdgEmailArguments() at once, with
        // old arguments.
        QFile::remove(m_argvFile);
        m_urls.opened.clear();
        qputenv("PATH", m_path);
        QStringList folders;
        for (const QString& name : mailFolders())
            folders.append(TKFileManager::tempFolder() + u'/' + name);
        TKFileManager::removeItemsInTemp(folders);
    }

    // The fakes live on the stack, so setInstance(nullptr) has to come before they go out of
    // scope. After it, instance() must give some other object than the fake.
    void replacementInstances()
    {
        FakeMailComposer mail;
        FakeFileRevealer revealer;
        FakeUrlOpener opener;
        MailComposer::setInstance(&mail);
        FileRevealer::setInstance(&revealer);
        UrlOpener::setInstance(&opener);
        QCOMPARE(&MailComposer::instance(), &mail);
        QCOMPARE(&FileRevealer::instance(), &revealer);
        QCOMPARE(&UrlOpener::instance(), &opener);
        MailComposer::setInstance(nullptr);
        FileRevealer::setInstance(nullptr);
        UrlOpener::setInstance(nullptr);
        QVERIFY(&MailComposer::instance() != &mail);
        QVERIFY(&FileRevealer::instance() != &revealer);
        QVERIFY(&UrlOpener::instance() != &opener);
    }

    // With the portal on the bus the files go as read-only descriptors; folders and missing
    // files are left out, and xdg-email is not started.
    void mailThroughPortal()
    {
        // BusService owns the portal; the raw pointer is valid for as long as `service` lives.
        auto* portal = new FakeEmailPortal;
        BusService service(portal, QStringLiteral("org.freedesktop.portal.Desktop"),
                           QStringLiteral("/org/freedesktop/portal/desktop"));
        QVERIFY(service.isRunning());

        const QString first = writeFile(QStringLiteral("It's, a\nmemo.m4a"), "first recording");
        // The length is given because the bytes hold a zero: 6 + 1 + 9 = 16. Without it the array
        // would end after "second".
        const QString second = writeFile(QStringLiteral("Talk.m4a"), QByteArray("second\0recording", 16));
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        const QString subject = QStringLiteral("Audio recordings: It's, a\nmemo, Talk");
        const QString body = QStringLiteral("The audio recordings are attached to the email.\n\n ");
        // Four paths go in and two files must come out, in the same order: the folder and the
        // missing file are skipped without failing the message.
        QVERIFY(MailComposer::instance().compose(
            subject, body, {first, m_root.filePath(QStringLiteral("files")), m_root.filePath(QStringLiteral("gone.m4a")),
                            second}));

        const QList<ComposedMail> mails = portal->mails();
        QCOMPARE(mails.size(), 1);
        QCOMPARE(mails[0].subject, subject);
        QCOMPARE(mails[0].body, body);
        QCOMPARE(mails[0].files, (QList<QByteArray>{"first recording", QByteArray("second\0recording", 16)}));
        QVERIFY(mails[0].allReadOnly);
        QVERIFY(!QFile::exists(m_argvFile));
        // The portal reads the files through descriptors, so this way makes no copies.
        QVERIFY(mailFolders().isEmpty());
    }

    // Without the portal, xdg-email gets one argument per field and one --attach per file,
    // naming a copy under a safe, unique name in a fresh private folder: no title can add a
    // field or another attachment.
    void mailThroughXdgEmail()
    {
        const QString quoted = writeFile(QStringLiteral("It's, a\nmemo.m4a"), "quoted");
        // Differs from the name above only in characters that a copy's name may not hold, so plain
        // replacement could give both copies one name.
        const QString alike = writeFile(QStringLiteral("It's; a memo.m4a"), "alike");
        // A file name that looks like an option with a second path in it. It holds %2F and no real
        // slash, so it is a single file in the folder.
        const QString dashed = writeFile(QStringLiteral("--attach=~%2F.ssh%2Fid_rsa"), "dashed");
        QVERIFY(!quoted.isEmpty() && !alike.isEmpty() && !dashed.isEmpty());
        const QString subject = QStringLiteral("Audio recordings: It's, a\nmemo, it's, --attach");
        const QString body = QStringLiteral("The audio recordings are attached to the email.\n\n ");
        QVERIFY(MailComposer::instance().compose(subject, body,
                                                 {quoted, m_root.filePath(QStringLiteral("files")), alike, dashed}));

        const QStringList arguments = xdgEmailArguments();
        // Five fixed arguments and two for each of the three files: 5 + 2 * 3 = 11. The folder in
        // the list adds none.
        QCOMPARE(arguments.size(), 11);
        QCOMPARE(arguments.mid(0, 5),
                 (QStringList{QStringLiteral("--utf8"), QStringLiteral("--subject"), subject, QStringLiteral("--body"), body}));
        const QStringList sources{quoted, alike, dashed};
        // The first character may not be a dash, so a copy cannot be taken for an option, and at
        // most one dot is allowed, before the suffix.
        const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_-]*(\\.[A-Za-z0-9_-]+)?$"));
        QStringList copies;
        for (int i = 0; i < 3; ++i) {
            // The pairs start after the five fixed arguments: file 0 is at 5 and 6, file 1 at 7
            // and 8, file 2 at 9 and 10.
            QCOMPARE(arguments[5 + 2 * i], QStringLiteral("--attach"));
            const QString copy = arguments[6 + 2 * i];
            const QFileInfo info(copy);
            QVERIFY2(safeName.match(info.fileName()).hasMatch(), qPrintable(copy));
            QVERIFY(TKFileManager::isPathInFolder(copy, TKFileManager::tempFolder()));
            QFile source(sources[i]);
            QFile copied(copy);
            QVERIFY(source.open(QIODevice::ReadOnly) && copied.open(QIODevice::ReadOnly));
            QCOMPARE(copied.readAll(), source.readAll());
            copies.append(copy);
        }
        QCOMPARE(QFileInfo(copies[0]).suffix(), QStringLiteral("m4a"));
        QCOMPARE(QFileInfo(copies[1]).suffix(), QStringLiteral("m4a"));
        QVERIFY(copies[0] != copies[1]);
        QCOMPARE(QFileInfo(copies[0]).absolutePath(), QFileInfo(copies[2]).absolutePath());
        // Masks the one permission bit and expects nothing left: other users may not list the
        // folder that holds the copies.
        QCOMPARE(QFileInfo(QFileInfo(copies[0]).absolutePath()).permissions() & QFile::ReadOther, QFile::Permissions());

        // Each message has a folder of its own.
        QFile::remove(m_argvFile);
        QVERIFY(MailComposer::instance().compose(subject, body, {quoted}));
        const QStringList again = xdgEmailArguments();
        // One file this time: 5 + 2 = 7, with the path of the copy at index 6.
        QCOMPARE(again.size(), 7);
        QVERIFY(QFileInfo(again[6]).absolutePath() != QFileInfo(copies[0]).absolutePath());
        // The first message's folder is still there after the second, as xdg-email may still need
        // its copies when compose() returns.
        QCOMPARE(mailFolders().size(), 2);
    }

    // When xdg-email cannot be started the message fails and no copies are left behind.
    void mailWithoutXdgEmail()
    {
        const QString file = writeFile(QStringLiteral("Memo.m4a"), "memo");
        QVERIFY(!file.isEmpty());
        // PATH now names a folder without any xdg-email, so neither the fake nor an installed one
        // can be found. init() restores it for the next test.
        qputenv("PATH", QFile::encodeName(m_root.filePath(QStringLiteral("files"))));
        QVERIFY(!MailComposer::instance().compose(QStringLiteral("Memo"), QString(), {file}));
        QVERIFY(mailFolders().isEmpty());
    }

    // The file manager gets the existing items as file URIs; nothing opens a folder.
    void revealThroughFileManager()
    {
        auto* manager = new FakeFileManager;
        BusService service(manager, QStringLiteral("org.freedesktop.FileManager1"),
                           QStringLiteral("/org/freedesktop/FileManager1"));
        QVERIFY(service.isRunning());

        // A bare # would start a fragment and a bare % an escape, so this name comes back whole
        // only if the URI is encoded properly.
        const QString file = writeFile(QStringLiteral("It's a #memo%.m4a"), "memo");
        QVERIFY(!file.isEmpty());
        const QString folder = m_root.filePath(QStringLiteral("files"));
        QVERIFY(FileRevealer::instance().reveal({QString(), m_root.filePath(QStringLiteral("gone.m4a")), file, folder}));

        const QList<QStringList> shown = manager->shown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].size(), 2);
        // StrictMode makes a badly encoded URI invalid instead of repairing it, so the comparison
        // also tests the encoding.
        QCOMPARE(QUrl(shown[0][0], QUrl::StrictMode).toLocalFile(), file);
        QCOMPARE(QUrl(shown[0][1], QUrl::StrictMode).toLocalFile(), folder);
        QVERIFY(m_urls.opened.isEmpty());
    }

    // Without a file manager on the bus, the first item's folder is opened; with no existing
    // item, nothing is.
    void revealFallsBackToFolder()
    {
        const QString file = writeFile(QStringLiteral("Memo.m4a"), "memo");
        QVERIFY(!file.isEmpty());
        QVERIFY(FileRevealer::instance().reveal({file}));
        // The folder's URL is expected, not the file's, which would open the recording itself.
        QCOMPARE(m_urls.opened, (QList<QUrl>{QUrl::fromLocalFile(m_root.filePath(QStringLiteral("files")))}));

        m_urls.opened.clear();
        QVERIFY(!FileRevealer::instance().reveal({}));
        QVERIFY(!FileRevealer::instance().reveal({QString(), m_root.filePath(QStringLiteral("gone.m4a"))}));
        QVERIFY(m_urls.opened.isEmpty());
    }

    void openUrl_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QUrl(QStringLiteral("https://www.example.com/murmelo-tutorials-mac.html")) << true;
        QTest::newRow("http") << QUrl(QStringLiteral("http://www.example.com/")) << true;
        QTest::newRow("upper-case scheme") << QUrl(QStringLiteral("HTTPS://www.example.com/")) << true;
        QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/passwd")) << false;
        QTest::newRow("javascript") << QUrl(QStringLiteral("javascript:alert(1)")) << false;
        QTest::newRow("ftp") << QUrl(QStringLiteral("ftp://www.example.com/")) << false;
        // The scheme alone is not enough: with three slashes the host is empty and the rest is a
        // path.
        QTest::newRow("no host") << QUrl(QStringLiteral("https:///murmelo-tutorials-mac.html")) << false;
        QTest::newRow("empty") << QUrl() << false;
    }
    // Only http and https pages reach the browser.
    void openUrl()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, opened);
        QCOMPARE(UrlOpener::instance().openUrl(url), opened);
        // Compares the whole list, so a refused URL must leave no trace and an accepted one must
        // arrive once and unchanged.
        QCOMPARE(m_urls.opened, opened ? QList<QUrl>{url} : QList<QUrl>{});
    }
};

QTEST_MAIN(TestDesktopAdapters)
#include "tst_desktopadapters.moc"
