#pragma once
// Permanent background threads with an event loop, and posting work to any thread.
//
// TKRunLoopThread is a named QThread running exec() with a context object living on it.
// Work is posted to it without waiting (post) or performed with the caller blocked until
// it has run (performAndWait). Posted work runs one piece at a time, in the order of
// posting (FIFO across all posting threads). While it has nothing to do the thread sleeps
// in its event loop; it never polls.
//
// The thread is started by its first user (start(), or the first post/performAndWait) and
// start() returns only once the thread runs its loop. stop() ends and joins it, at most for
// a deadline; the application calls it at quit. Work not yet started when stop() is called
// is dropped; the piece running at that moment finishes first. After stop() nothing more
// runs: post and performAndWait refuse (they return false). A thread that does not end
// within the deadline is left running (its QThread is never destroyed while it runs).
//
// TKThreadContext is a QObject that lives on one thread, made by that thread on first use
// and destroyed when the thread ends; it is the target for posting work to an arbitrary
// thread that runs a Qt event loop (the main thread, a TKRunLoopThread, any QThread in
// exec()).

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class QThread;

class TKThreadContext : public QObject {
    Q_OBJECT
public:
    // The calling thread's context; created in, and living in, the calling thread.
    static TKThreadContext* current();

    // Destroys the calling thread's context now (end observers run first). A later
    // current() on the same thread makes a new one. Threads call it as they end, while
    // their Qt data is intact; otherwise the context goes with the thread's storage.
    static void releaseCurrent();

    // Registers a function called on the ending thread just before any thread's context is
    // destroyed (for tables that remember contexts). Observers are never removed.
    using EndObserver = std::function<void(TKThreadContext* context)>;
    static void addEndObserver(EndObserver observer);

    // Queues fn to run on the context's thread, in its event loop (FIFO per thread).
    void post(std::function<void()> fn);

    ~TKThreadContext() override;

private:
    TKThreadContext() = default;
    friend struct TKThreadContextHolder;
};

class TKRunLoopThread {
public:
    // name: the QThread's object name, also the system thread name (shown by ps, gdb).
    explicit TKRunLoopThread(const QString& name);
    // Stops and joins the thread when it still runs.
    virtual ~TKRunLoopThread();

    // Starts the thread once; returns when its loop runs. Returns false after stop().
    bool start();

    // Queues fn to run on the thread without waiting. false (and fn dropped) after stop().
    bool post(std::function<void()> fn);

    // Runs fn on the thread and waits until it has run; called directly when already on
    // the thread. false when fn did not run (the thread was stopped).
    bool performAndWait(std::function<void()> fn);

    // Ends the thread's loop and waits at most deadlineMs (negative: no limit) for the thread
    // to end; answers whether it ended (true also when it never started). On the main
    // thread the wait runs a local event loop, so that work blocked in a call to the main
    // thread (BlockingQueuedConnection) completes and the thread can end. From the thread
    // itself: ends the loop only and answers false. Calling it again waits again.
    bool stop(int deadlineMs = -1);

    QString name() const;
    // The running thread; nullptr before start().
    QThread* thread() const;
    // The object living on the thread to which work is posted; nullptr before start().
    QObject* context() const;
    // Set by the thread as the first act of its procedure.
    bool threadIsRun() const;
    void setThreadIsRun(bool run);
    // Whether the calling thread is this thread.
    bool isCurrentThread() const;

private:
    TKRunLoopThread(const TKRunLoopThread&) = delete;
    TKRunLoopThread& operator=(const TKRunLoopThread&) = delete;

    struct Private;
    std::unique_ptr<Private> d;
};
