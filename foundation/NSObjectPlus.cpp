#include "NSObjectPlus.h"

#include "TKLog.h"
#include "TKMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <climits>
#include <cmath>

namespace NSObjectPlus {

namespace {

int delayMilliseconds(double seconds)
{
    if (!(seconds > 0)) // negative and NaN: at once
        return 0;
    const double ms = std::round(seconds * 1000.0);
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

} // namespace

void performAfterDelay(double seconds, Block block)
{
    if (!block)
        return;
    QTimer::singleShot(delayMilliseconds(seconds), Qt::PreciseTimer, std::move(block));
}

void performAfterDelay(QObject* context, double seconds, Block block)
{
    if (!block || !context)
        return;
    QTimer::singleShot(delayMilliseconds(seconds), Qt::PreciseTimer, context, std::move(block));
}

void performBlockOnMainThread(Block block, Block completion)
{
    if (!block || !completion)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        TKLog::log("ERROR::!!! No application to run a block on the main thread");
        return;
    }
    // A receiver living on the calling thread carries the completion back there; it is
    // deleted there once the completion has run. Only this request ever touches it.
    auto* receiver = new QObject;
    BlockRequest request;
    request.block = std::move(block);
    request.completion = [completion = std::move(completion), receiver]() mutable {
        Block run = std::move(completion);
        run();
        receiver->deleteLater();
    };
    request.thread = receiver;
    QMetaObject::invokeMethod(
        app, [request = std::move(request)]() mutable { performBlockWithCompletion(std::move(request)); },
        Qt::QueuedConnection);
}

void postToMainThread(Block block)
{
    TKMainThread::post(std::move(block), TKMainThread::MainThreadPolicy::Queue);
}

void performBlockWithCompletion(BlockRequest request)
{
    performBlock(std::move(request.block));
    QObject* receiver = request.thread.data();
    if (!receiver || !request.completion)
        return;
    QMetaObject::invokeMethod(
        receiver,
        [completion = std::move(request.completion)]() mutable {
            Block run = std::move(completion);
            run(); // released when this returns, on the completion's thread
        },
        Qt::QueuedConnection);
}

void performBlock(Block block)
{
    if (block)
        block();
    // The block (and what it holds) is released here, on this thread.
}

} // namespace NSObjectPlus
