/*
 * Drives one synchronisation step by step: a test changes files through writeLocal() or on the
 * server, calls pass(), and compares localTree(), remoteTree() and recordPaths(), which share one
 * path form and sort order. A pass runs on the sync thread while the caller blocks, and
 * main-thread notices arrive only when events are processed, in pass(), drain() or the test's own
 * waiting. start() must come first, since it links the account and attaches the library. The
 * settings, the sync thread and the synchronised-items record are shared by the whole process, so
 * rigs must follow one another and not overlap.
 */
#pragma once
// The fixture of the Dropbox sync tests and the benchmark: a local Dropbox server, an
// account linked to it through the real OAuth flow, a Dropbox service that the test drives
// pass by pass on the real sync thread, the real synchronised-items record and file locker,
// and a small library (FakeLibrary) as the data source.
//
// FakeLibrary's recordings are small text files "ID|payload": the item identifier is the
// text before "|" (none without one); a conflict copy "Name (Conflict N).m4a" gets the
// identifier with "c" appended.

#include "DropboxAccountManager.h"
#include "DropboxAuthorization.h"
#include "DropboxFilesystem.h"
#include "LocalDropboxServer.h"
#include "SecretStore.h"
#include "TKDropboxService.h"
#include "TKFileManager.h"
#include "TKSyncThread.h"
#include "TKSynchronizedItems.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>

class FakeLibrary : public TKSyncServiceDataSource {
public:
    QString folder;
    std::function<void()> onExtensions; // run once, at the next documentExtensions()
    QList<QVariantMap> dateUpdates;     // main thread
    QList<QThread*> dateUpdateThreads;

    QString documentsFolder() override { return folder; }
    QStringList documentExtensions() override
    {
        if (onExtensions) {
            // The hook is taken out before it runs, so it runs once even if it leads to another
            // documentExtensions() call or installs a new hook. A moved-from std::function has no
            // defined content, hence the explicit reset.
            auto fn = std::move(onExtensions);
            onExtensions = nullptr;
            fn();
        }
        return {QStringLiteral("m4a"), QStringLiteral(".folder_info.xml")};
    }
    // Writes the copy beside the original, which stays unchanged. "One.m4a" holding "r1|v1" gives
    // "One (Conflict 1).m4a" holding "r1c|v1"; content without a bar, such as "abc", becomes
    // "c|abc". A null string means that no copy was made.
    QString createItemConflictVerson(const QString& fullPath) override
    {
        const QByteArray content = read(fullPath);
        const QFileInfo info(fullPath);
        QString target;
        for (int n = 1; n < 100; ++n) {
            target = info.absolutePath() + QStringLiteral("/%1 (Conflict %2).%3").arg(info.completeBaseName()).arg(n).arg(info.suffix());
            if (!QFileInfo::exists(target))
                break;
        }
        const qsizetype bar = content.indexOf('|');
        const QByteArray id = bar >= 0 ? content.left(bar) : QByteArray();
        const QByteArray payload = bar >= 0 ? content.mid(bar + 1) : content;
        QFile f(target);
        // NewOnly refuses an existing file, so when all 99 names are taken the last one tried is
        // not overwritten and the call fails.
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return QString();
        f.write(id + "c|" + payload);
        return target;
    }
    QString getItemID(const QString& fullPath) override
    {
        const QByteArray content = read(fullPath);
        const qsizetype bar = content.indexOf('|');
        // A bar at position 0 means an empty identifier, which is reported as none: "|v1" gives a
        // null string.
        return bar > 0 ? QString::fromUtf8(content.left(bar)) : QString();
    }
    bool canResolveConflictForItem(const QString& relativePath) override
    {
        return relativePath.toLower().endsWith(QLatin1String("m4a"));
    }
    void updateItemModificationDate(const QVariantMap& info) override
    {
        dateUpdates << info;
        dateUpdateThreads << QThread::currentThread();
    }
    // A missing or unreadable file gives the same empty result as an empty one, so callers that
    // care must check for existence themselves.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// Records the service's notices with the thread they arrived on.
class NoticeLog : public TKSyncServiceDelegate {
public:
    QStringList events;
    QList<QThread*> threads;
    // Adds to both lists, so an event and its thread share an index as long as a test clears the
    // two together.
    void add(const QString& e)
    {
        events << e;
        threads << QThread::currentThread();
    }
    void syncStarted(const QString& id) override { add("started:" + id); }
    void syncEnded(const QString& id) override { add("ended:" + id); }
    void serviceLinked(const QString& id) override { add("linked:" + id); }
    void serviceUnlinked(const QString& id) override { add("unlinked:" + id); }
    void changesInDocumentFolder(const QString& id) override { add("changes:" + id); }
    void syncNotice(const QString& id, const QString& text) override
    {
        add("notice:" + id);
        notices << text;
    }
    QStringList notices;
};

class DropboxRig {
public:
    LocalDropboxServer server;
    // Shared so that a test can build a second manager on the same store and find the sign-in
    // there, as after a restart.
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DropboxAccountManager> manager;
    std::unique_ptr<TKDropboxService> service;
    QTemporaryDir dir;
    FakeLibrary library;
    // Read through the options' callback whenever the service asks, so a change takes effect
    // without rebuilding the service.
    bool reachable = true;

    explicit DropboxRig(bool automatic = false, const QString& parent = QString(),
                        const std::function<void(TKDropboxService::Options&)>& tweak = {})
        : dir(parent.isEmpty() ? QDir::tempPath() + "/dbsync-XXXXXX" : parent + "/dbsync-XXXXXX")
    {
        // An account or an on/off choice saved by an earlier rig would carry over, so both are
        // removed before the manager and the service are created.
        QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
        settings.remove(QStringLiteral("DropboxAccountID"));
        settings.remove(QStringLiteral("Dropbox"));
        settings.sync();
        manager = DropboxAccountManager::create(QString::fromLatin1(LocalDropboxServer::AppKey), server.config(), store);
        TKDropboxService::Options options;
        options.automaticPasses = automatic;
        options.reachable = [this] { return reachable; };
        // Runs after the defaults are set and before the service is built, so a test can override
        // any option.
        if (tweak)
            tweak(options);
        service = std::make_unique<TKDropboxService>(manager, options);
        // A subfolder, so that a test can keep other files in dir without their becoming part of
        // the library.
        library.folder = QDir::cleanPath(dir.path() + "/Library");
        QDir().mkpath(library.folder);
        // The provider is process-wide and can outlive this rig, so it holds a copy of the path,
        // not the rig. Changing library.folder later does not change what it returns.
        const QString folder = library.folder;
        TKSynchronizedItems::setDocumentsFolderProvider([folder] { return folder; });
    }
    ~DropboxRig()
    {
        // Members are destroyed in reverse order, which would take library and dir away before the
        // service that uses them. The service therefore goes first, and drain() finishes queued
        // work while the rest still exists.
        service.reset();
        drain();
    }

    bool link()
    {
        DropboxAuthorization authorization(manager->config());
        const LocalDropboxServer::Authorization granted = server.authorize(authorization.authorizeUrl());
        if (!granted.ok)
            return false;
        const DropboxTokens tokens = authorization.exchangeCode(granted.code);
        if (!tokens.ok() || !manager->finishLink(tokens))
            return false;
        drain();
        return true;
    }
    // Links and attaches the library: passes from now on do their work.
    bool start()
    {
        if (!link())
            return false;
        service->setDataSource(&library);
        return true;
    }
    // Lets the sync thread finish what is queued, then delivers the main-thread notices.
    static void drain()
    {
        // An empty job that is waited for: it returns once the jobs queued before it have run.
        TKSyncThread::instance().performAndWait([] {});
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    void pass()
    {
        TKSyncThread::instance().performAndWait([this] { service->syncThread(); });
        QCoreApplication::processEvents();
    }
    // Polls for at most 100 rounds of 50 ms, about 5 seconds, then returns even if still
    // throttled. Without a file system it returns at once.
    void waitWhileThrottled()
    {
        for (int i = 0; i < 100; ++i) {
            std::shared_ptr<DropboxFilesystem> fs = service->filesystem();
            if (!fs || !fs->isThrottled())
                return;
            QThread::msleep(50);
        }
    }

    // Cleaning collapses doubled slashes, so "/a.m4a" and "a.m4a" give the same path.
    QString full(const QString& relative) const { return QDir::cleanPath(library.folder + "/" + relative); }

    bool writeLocal(const QString& relative, const QByteArray& content, qint64 ageSeconds = 0)
    {
        const QString path = full(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            return false;
        // Closed before the date is set, because flushing buffered data afterwards would renew the
        // modification time.
        f.close();
        if (ageSeconds != 0)
            return TKFileManager::instance().setModificationDate(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds), path);
        return true;
    }

    // "path=content" for files, "path/" for folders, sorted; ".synchronized.xml" left out.
    QStringList localTree() const
    {
        QStringList list;
        QDirIterator it(library.folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Keeps the leading slash, so "<folder>/G/b.m4a" becomes "/G/b.m4a", the form the
            // server's paths have.
            const QString rel = path.mid(library.folder.size());
            if (rel == QLatin1String("/.synchronized.xml"))
                continue;
            if (QFileInfo(path).isDir())
                list << rel + "/";
            else
                list << rel + "=" + QString::fromUtf8(FakeLibrary::read(path));
        }
        sortTree(list);
        return list;
    }
    QStringList remoteTree() const
    {
        QStringList list;
        for (const QString& path : server.paths()) {
            const std::optional<LocalDropboxServer::Item> item = server.item(path);
            if (!item)
                continue;
            list << (item->folder ? path + "/" : path + "=" + QString::fromUtf8(item->content));
        }
        sortTree(list);
        return list;
    }
    static QStringList recordPaths()
    {
        QStringList list;
        // No record for the service gives a null pointer, which ends as an empty list.
        if (const auto* items = TKSynchronizedItems::instance().synchronizedItemsForService("Dropbox"))
            list = items->keys();
        sortTree(list);
        return list;
    }
    static void sortTree(QStringList& list)
    {
        std::sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            // Paths that differ only in case are ordered by a case-sensitive comparison, "/A"
            // before "/a"; otherwise their order would be unspecified and list comparisons could
            // fail by chance.
            return c != 0 ? c < 0 : a < b;
        });
    }
};
