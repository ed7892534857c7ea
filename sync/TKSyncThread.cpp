/*
 * Creates the single sync thread on first use; its constructor starts it.
 */
#include "TKSyncThread.h"

TKSyncThread& TKSyncThread::instance()
{
    static TKSyncThread* instance = new TKSyncThread;
    return *instance;
}

TKSyncThread::TKSyncThread() : TKRunLoopThread(QStringLiteral("TKSyncThread"))
{
    setThreadIsRun(false);
    start();
}
