#include "TKFileLocker.h"

#include "TKHelpers.h"
#include "TKLog.h"
#include "TKRunLoopThread.h"

#include <QHash>
#include <QList>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QThread>

#include <optional>

namespace {

struct LockEntry {
    QThread* thread = nullptr;   // the holder
    qint32 locks = 0;            // levels held, at least 1
    quint64 pendingGrant = 0;    // a hand-over whose completion has not run yet (0: none)
    TKThreadContext* grantContext = nullptr; // where that completion was posted
};

struct LockRequest {
    QString path;                       // normalised
    TKFileLocker::Completion block;     // optional
    QThread* thread = nullptr;          // the requesting thread
    TKThreadContext* context = nullptr; // lives on `thread`; the target of the hand-over
};

// A completion to run on the calling thread once the table is released.
struct RunNow {
    TKFileLocker::Completion block;
    QString path;
};

// The last path component for the log: "/a/b.m4a" gives "b.m4a", "/a/b/" gives "b", "/"
// gives "/".
QString lastComponent(const QString& path)
{
    if (path.isNull())
        return path;
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == QLatin1Char('/'))
        --end;
    const QString trimmed = path.left(end);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

struct TKFileLocker::Private {
    QRecursiveMutex locker;
    QHash<QString, LockEntry> lockedFiles;
    QList<LockRequest> lockQueue;
    quint64 nextGrant = 1;

    // All below: with `locker` held.

    bool isLocked(const QString& path, QThread* thread) const
    {
        if (path.isNull() || !thread)
            return false;
        auto it = lockedFiles.constFind(path);
        return it != lockedFiles.constEnd() && it->thread != thread;
    }

    bool waitToLock(const QString& path, QThread* thread) const
    {
        for (const LockRequest& r : lockQueue)
            if (r.thread == thread && isEqualPaths(r.path, path))
                return true;
        return false;
    }

    bool removeLockRequestForFile(const QString& path, QThread* thread)
    {
        for (qsizetype i = 0; i < lockQueue.size(); ++i) {
            if (lockQueue[i].thread == thread && isEqualPaths(lockQueue[i].path, path)) {
                lockQueue.removeAt(i);
                return true;
            }
        }
        return false;
    }

    std::optional<LockRequest> popLockRequestForFile(const QString& path)
    {
        for (qsizetype i = 0; i < lockQueue.size(); ++i) {
            if (isEqualPaths(lockQueue[i].path, path))
                return lockQueue.takeAt(i);
        }
        return std::nullopt;
    }

    // Locking for thread `thread` (its context is needed when the request must wait or
    // its completion is posted). A completion for the calling thread goes into `runNow`.
    void lock(TKFileLocker* self, const QString& rawPath, Completion block, QThread* thread,
              TKThreadContext* context, std::optional<RunNow>& runNow)
    {
        if (!thread)
            return;
        const QString path = pathWithLeadingSlash(rawPath);
        if (isLocked(path, thread)) {
            lockQueue.append(LockRequest{path, std::move(block), thread, context});
            TKLog::log("FILES_EXT::Added to lock queue file \"%@\" on thread %d, it was locked before in other thread",
                       lastComponent(path), thread);
            return;
        }
        LockEntry* entry = nullptr;
        if (!path.isNull()) {
            auto it = lockedFiles.find(path);
            if (it != lockedFiles.end()) {
                ++it->locks;
            } else {
                it = lockedFiles.insert(path, LockEntry{thread, 1, 0, nullptr});
                TKLog::log("FILES_EXT::Locked file \"%@\" in thread %p", lastComponent(path), thread);
            }
            entry = &*it;
        }
        if (!block)
            return;
        if (thread == QThread::currentThread()) {
            runNow = RunNow{std::move(block), path};
            return;
        }
        // A hand-over to a waiting thread: post the completion to its event loop. The
        // grant stays pending until the completion runs, so that an unlock arriving in
        // between withdraws it.
        if (!entry || !context)
            return;
        const quint64 grant = nextGrant++;
        entry->pendingGrant = grant;
        entry->grantContext = context;
        context->post([self, grant, path, block = std::move(block)]() { self->performBlock(grant, path, block); });
    }

    // The file is free: hand it to the first waiting request for it, if any.
    void handOver(TKFileLocker* self, const QString& path, std::optional<RunNow>& runNow)
    {
        std::optional<LockRequest> next = popLockRequestForFile(path);
        if (next)
            lock(self, next->path, std::move(next->block), next->thread, next->context, runNow);
    }

    // A thread's context goes away (the thread ends): its waiting requests and the
    // hand-overs whose completions were never run are withdrawn.
    void contextEnded(TKFileLocker* self, TKThreadContext* context)
    {
        for (qsizetype i = lockQueue.size() - 1; i >= 0; --i) {
            if (lockQueue[i].context == context) {
                TKLog::log("FILES_EXT::Removed from lock queue file \"%@\" on thread %d, the thread ended",
                           lastComponent(lockQueue[i].path), lockQueue[i].thread);
                lockQueue.removeAt(i);
            }
        }
        QStringList withdrawn;
        for (auto it = lockedFiles.begin(); it != lockedFiles.end(); ++it)
            if (it->pendingGrant && it->grantContext == context)
                withdrawn.append(it.key());
        for (const QString& path : withdrawn) {
            auto it = lockedFiles.find(path);
            TKLog::log("FILES_EXT::Removed from lock queue file \"%@\" on thread %d, the thread ended",
                       lastComponent(path), it->thread);
            it->pendingGrant = 0;
            it->grantContext = nullptr;
            if (--it->locks > 0)
                continue;
            lockedFiles.erase(it);
            std::optional<RunNow> runNow; // stays empty: the ending thread waits for nothing now
            handOver(self, path, runNow);
        }
    }
};

TKFileLocker& TKFileLocker::instance()
{
    static TKFileLocker* locker = new TKFileLocker; // thread-safe first use; never destroyed
    return *locker;
}

TKFileLocker::TKFileLocker() : d(std::make_unique<Private>())
{
    TKThreadContext::addEndObserver([this](TKThreadContext* context) {
        QMutexLocker lock(&d->locker);
        d->contextEnded(this, context);
    });
}

TKFileLocker::~TKFileLocker() = default;

void TKFileLocker::lockFile(const QString& path, Completion completion)
{
    QThread* thread = QThread::currentThread();
    TKThreadContext* context = TKThreadContext::current();
    std::optional<RunNow> runNow;
    {
        QMutexLocker lock(&d->locker);
        d->lock(this, path, std::move(completion), thread, context, runNow);
    }
    if (runNow)
        runNow->block(runNow->path);
}

bool TKFileLocker::tryLockFile(const QString& path)
{
    QThread* thread = QThread::currentThread();
    std::optional<RunNow> runNow;
    QMutexLocker lock(&d->locker);
    if (d->isLocked(pathWithLeadingSlash(path), thread))
        return false;
    d->lock(this, path, {}, thread, nullptr, runNow);
    return true;
}

bool TKFileLocker::isFileLocked(const QString& path)
{
    return isFileLocked(path, QThread::currentThread());
}

bool TKFileLocker::isFileLocked(const QString& path, QThread* thread)
{
    const QString p = pathWithLeadingSlash(path);
    if (p.isNull() || !thread)
        return false;
    QMutexLocker lock(&d->locker);
    return d->isLocked(p, thread);
}

bool TKFileLocker::waitToLock(const QString& path, QThread* thread)
{
    QMutexLocker lock(&d->locker);
    return d->waitToLock(pathWithLeadingSlash(path), thread);
}

void TKFileLocker::unlockFile(const QString& rawPath)
{
    const QString path = pathWithLeadingSlash(rawPath);
    if (path.isNull())
        return;
    QThread* thread = QThread::currentThread();
    std::optional<RunNow> runNow;
    {
        QMutexLocker lock(&d->locker);
        auto it = d->lockedFiles.find(path);
        if (it == d->lockedFiles.end()) {
            if (d->removeLockRequestForFile(path, thread)) {
                TKLog::log("FILES_EXT::Removed from lock queue file \"%@\" on thread %d, unlock was called before file was locked in this thread",
                           lastComponent(path), thread);
            } else {
                TKLog::log("FILES_EXT::!!!Try to unlock not locked file");
            }
            return;
        }
        if (it->thread != thread) {
            // The caller may be waiting for the file: then it withdraws its request. An
            // unlock from a thread that neither holds nor waits for the file is ignored:
            // it must not release the holder's lock.
            if (d->removeLockRequestForFile(path, thread)) {
                TKLog::log("FILES_EXT::Removed from lock queue file \"%@\" on thread %d, unlock was called before file was locked in this thread",
                           lastComponent(path), thread);
            } else {
                TKLog::log("FILES_EXT::!!!Try to unlock file \"%@\" on thread %p, it is locked in other thread %p",
                           lastComponent(path), thread, it->thread);
            }
            return;
        }
        if (it->pendingGrant && it->locks == 1) {
            // The file was handed to the caller, but the completion has not run yet: the
            // caller gives up a lock it has not received. The completion never runs.
            TKLog::log("FILES_EXT::Removed from lock queue file \"%@\" on thread %d, unlock was called before file was locked in this thread",
                       lastComponent(path), thread);
            d->lockedFiles.erase(it);
            d->handOver(this, path, runNow);
        } else if (it->locks > 1) {
            --it->locks;
        } else {
            d->lockedFiles.erase(it);
            TKLog::log("FILES_EXT::Unlocked file \"%@\" in thread %p", lastComponent(path), thread);
            d->handOver(this, path, runNow);
        }
    }
    if (runNow)
        runNow->block(runNow->path);
}

void TKFileLocker::performBlock(quint64 grant, const QString& path, const Completion& block)
{
    {
        QMutexLocker lock(&d->locker);
        auto it = d->lockedFiles.find(path);
        if (it == d->lockedFiles.end() || it->pendingGrant != grant)
            return; // withdrawn before it ran
        it->pendingGrant = 0;
        it->grantContext = nullptr;
    }
    block(path);
    TKLog::log("FILES_EXT::Performed completion block for lock file \"%@\" on thread: %d", lastComponent(path),
               QThread::currentThread());
}
