#pragma once
// Running a block later on the calling thread, and on the main thread with a completion
// back on the calling thread.
//
// The calling thread must run a Qt event loop (the main thread, or a TKRunLoopThread):
// that is where delayed blocks and completions are delivered. Neither operation waits.

#include <QPointer>

#include <functional>

class QObject;
class QThread;

namespace NSObjectPlus {

using Block = std::function<void()>;

// Runs a copy of the block once, after `seconds` (negative or not a number: at once, on the
// next turn of the loop), on the calling thread's event loop; the caller goes on at once.
// With a context object, the block is dropped when the context is destroyed first.
void performAfterDelay(double seconds, Block block);
void performAfterDelay(QObject* context, double seconds, Block block);

// From any thread: the block runs on the main thread; after it has returned, the
// completion runs on the calling thread's event loop. Neither step waits for the other
// thread. When the block or the completion is missing, nothing is done. Called on the main
// thread itself, both steps are queued there in turn (neither runs before the call returns).
void performBlockOnMainThread(Block block, Block completion);

// Queues the block on the main thread's event loop without waiting, from any thread (also
// from the main thread itself); see TKMainThread::post.
void postToMainThread(Block block);

// The two steps of performBlockOnMainThread, for callers that hand the request on
// themselves. A request names the thread of its completion by an object living there;
// that object stays the caller's (the request never releases it).
struct BlockRequest {
    Block block;
    Block completion;
    QPointer<QObject> thread; // an object living on the completion's thread
};

// Runs the request's block, releases it, and posts the completion to the request's thread
// (dropped when that object is gone).
void performBlockWithCompletion(BlockRequest request);

// Runs a posted block and releases it.
void performBlock(Block block);

} // namespace NSObjectPlus
