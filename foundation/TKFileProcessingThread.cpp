/*
 * Gives the process one background thread by wrapping a single TKRunLoopThread, to which every
 * call is forwarded. The constructor starts the thread, so the first call of instance() does too.
 */
#include "TKFileProcessingThread.h"

TKFileProcessingThread& TKFileProcessingThread::instance()
{
    // Thread-safe first use; never destroyed.
    static TKFileProcessingThread* instance = new TKFileProcessingThread;
    return *instance;
}

TKFileProcessingThread::TKFileProcessingThread() : m_thread(QStringLiteral("TKFileProcessingThread"))
{
    // Cleared before start(), since the thread sets the flag itself once it runs; clearing it
    // afterwards could wipe out that mark.
    m_thread.setThreadIsRun(false);
    m_thread.start(); // returns once the thread runs its loop
}

QThread* TKFileProcessingThread::thread() const
{
    return m_thread.thread();
}

bool TKFileProcessingThread::threadIsRun() const
{
    return m_thread.threadIsRun();
}

void TKFileProcessingThread::setThreadIsRun(bool run)
{
    m_thread.setThreadIsRun(run);
}

bool TKFileProcessingThread::post(std::function<void()> request)
{
    return m_thread.post(std::move(request));
}

bool TKFileProcessingThread::performAndWait(std::function<void()> fn)
{
    return m_thread.performAndWait(std::move(fn));
}

bool TKFileProcessingThread::isCurrentThread() const
{
    return m_thread.isCurrentThread();
}

bool TKFileProcessingThread::stop(int deadlineMs)
{
    return m_thread.stop(deadlineMs);
}

TKRunLoopThread& TKFileProcessingThread::runLoopThread()
{
    return m_thread;
}
