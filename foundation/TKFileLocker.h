#pragma once
// The process-wide table of per-file locks through which the main thread, the
// file-processing thread and the sync thread keep out of each other's way.
//
// A lock belongs to a thread (QThread identity) and is re-entrant on it. A request for a
// file that another thread holds waits in a first-come, first-served queue; its completion
// then runs on the requesting thread's own event loop once the file is handed over, with
// the lock held by that thread. Nothing blocks: a thread gets the lock at once or is
// called back later. Every thread that locks files runs a Qt event loop.
//
// Paths get a leading "/" (pathWithLeadingSlash) and are otherwise compared exactly:
// case, doubled or trailing slashes, "." and ".." make different paths. A missing (null)
// path takes no lock; its completion still runs at once.
//
// Unlocking: each unlockFile gives up one level of the caller's lock; the last level hands
// the file to the first waiting request. A thread that waits for a file and has not yet
// received it (still queued, or handed over but its completion has not run yet) withdraws
// its request by calling unlockFile: its completion never runs. An unlock from a thread
// that neither holds nor waits for the file is ignored and logged.
//
// Completions never run while the locker's own mutex is held: a completion that runs at
// once (in lockFile, or in unlockFile when the file passes to the caller's own waiting
// request) runs before the call returns, after the table is updated and released.

#include <QString>
#include <functional>
#include <memory>

class QThread;
class TKThreadContext;

class TKFileLocker {
public:
    // Called with the normalised path, on the requesting thread, with the lock held.
    using Completion = std::function<void(const QString& path)>;

    // The process-wide locker, made on first use (thread-safe) and never destroyed.
    static TKFileLocker& instance();

    // Takes the lock for the calling thread and runs the completion at once (before this
    // returns), or queues the request when another thread holds the file.
    void lockFile(const QString& path, Completion completion = {});

    // true and the lock taken (or its count raised) when no other thread holds the file;
    // false otherwise. Never queues, never waits.
    bool tryLockFile(const QString& path);

    // true when a thread other than the caller holds the file.
    bool isFileLocked(const QString& path);
    // true when a thread other than `thread` holds the file; false for a missing path or
    // thread.
    bool isFileLocked(const QString& path, QThread* thread);

    // Gives up one level of the caller's lock, or withdraws the caller's waiting request.
    void unlockFile(const QString& path);

    // Whether the queue holds a request of `thread` for the path.
    bool waitToLock(const QString& path, QThread* thread);

private:
    TKFileLocker();
    ~TKFileLocker();
    TKFileLocker(const TKFileLocker&) = delete;
    TKFileLocker& operator=(const TKFileLocker&) = delete;

    // Runs a completion posted to its thread, unless the hand-over was withdrawn.
    void performBlock(quint64 grant, const QString& path, const Completion& block);

    struct Private;
    std::unique_ptr<Private> d;
};
