#pragma once
// The permanent background thread of synchronisation ("TKSyncThread"): it carries every
// sync pass and the pass timer, the sync-thread half of unlinking, and every switch of the
// library folder, so that these never overlap. Requests run one at a time in the order of
// posting; idle, the thread sleeps in its event loop.
//
// Made on first use of instance(), which starts the thread and returns only once it runs;
// never destroyed. The application calls stop() at quit.

#include "TKRunLoopThread.h"

class TKSyncThread : public TKRunLoopThread {
public:
    static TKSyncThread& instance();

private:
    TKSyncThread();
};
