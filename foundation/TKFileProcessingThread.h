#pragma once
// The permanent background thread on which the library's file work and the audio engine's
// file operations run ("TKFileProcessingThread"). Requests are posted without waiting and
// run one at a time in the order of posting; completions of file locks requested on this
// thread arrive through the same event loop, between requests. Idle, it sleeps.
//
// Made on first use of instance(), which starts the thread and returns only once it runs;
// never destroyed. The application calls stop() at quit (ends the thread, with a deadline).

#include "TKRunLoopThread.h"

#include <functional>

class QThread;

class TKFileProcessingThread {
public:
    static TKFileProcessingThread& instance();

    // The running thread; the target for posted requests.
    QThread* thread() const;
    // The start flag, set by the thread as the first act of its procedure.
    bool threadIsRun() const;
    void setThreadIsRun(bool run);

    // Queues a request without waiting; false when the thread was stopped.
    bool post(std::function<void()> request);
    // Runs fn on the thread and waits for it (directly when already on it). Never from the
    // main thread: the main thread does not wait for this thread.
    bool performAndWait(std::function<void()> fn);
    // Whether the calling thread is this thread.
    bool isCurrentThread() const;
    // Ends the thread and waits at most deadlineMs (negative: no limit); whether it ended.
    // Called at quit; see TKRunLoopThread::stop.
    bool stop(int deadlineMs = -1);

    TKRunLoopThread& runLoopThread();

private:
    TKFileProcessingThread();
    TKFileProcessingThread(const TKFileProcessingThread&) = delete;
    TKFileProcessingThread& operator=(const TKFileProcessingThread&) = delete;

    TKRunLoopThread m_thread;
};
