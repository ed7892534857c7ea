#include "TKRunLoopThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <vector>

// ---- TKThreadContext ------------------------------------------------------------------

namespace {

QMutex& observersMutex()
{
    static QMutex* m = new QMutex;
    return *m;
}

std::vector<TKThreadContext::EndObserver>& observers()
{
    static auto* list = new std::vector<TKThreadContext::EndObserver>;
    return *list;
}

} // namespace

namespace {

// The calling thread's context (a plain pointer, valid to read until the thread's storage
// is gone), and a holder whose destruction at thread end releases it.
thread_local TKThreadContext* t_context = nullptr;

} // namespace

struct TKThreadContextHolder {
    ~TKThreadContextHolder() { TKThreadContext::releaseCurrent(); }

    static TKThreadContext* make() { return new TKThreadContext; }
};

namespace {
thread_local TKThreadContextHolder t_holder;
}

TKThreadContext* TKThreadContext::current()
{
    if (!t_context) {
        static_cast<void>(&t_holder); // registers the release at thread end
        t_context = TKThreadContextHolder::make(); // made here, so it lives in this thread
        // A QThread reports its end on its own thread before it counts as finished:
        // release the context there, while the thread's Qt data is intact.
        QObject::connect(QThread::currentThread(), &QThread::finished, [] { TKThreadContext::releaseCurrent(); });
    }
    return t_context;
}

void TKThreadContext::releaseCurrent()
{
    TKThreadContext* c = t_context;
    if (!c)
        return;
    t_context = nullptr;
    std::vector<EndObserver> list;
    {
        QMutexLocker lock(&observersMutex());
        list = observers();
    }
    for (const auto& observer : list)
        observer(c);
    delete c; // drops the work still queued for it
}

void TKThreadContext::addEndObserver(EndObserver observer)
{
    QMutexLocker lock(&observersMutex());
    observers().push_back(std::move(observer));
}

void TKThreadContext::post(std::function<void()> fn)
{
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

TKThreadContext::~TKThreadContext() = default;

// ---- TKRunLoopThread ------------------------------------------------------------------

namespace {

class LoopThread : public QThread {
public:
    explicit LoopThread(std::function<void()> body) : m_body(std::move(body)) { }
    int runLoop() { return exec(); }

protected:
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

} // namespace

struct TKRunLoopThread::Private {
    enum State { NotStarted, Running, Stopped };

    QString name;
    mutable QMutex mutex;
    QWaitCondition started;
    State state = NotStarted;
    std::unique_ptr<LoopThread> thread;
    TKThreadContext* context = nullptr; // guarded by mutex; set while the loop runs
    std::atomic<bool> threadIsRun{false};

    void body()
    {
        threadIsRun.store(true);
        TKThreadContext* ctx = TKThreadContext::current();
        // Report the start from inside the event loop, so that start() returns only once
        // the loop runs.
        QMetaObject::invokeMethod(
            ctx,
            [this, ctx] {
                QMutexLocker lock(&mutex);
                context = ctx;
                started.wakeAll();
            },
            Qt::QueuedConnection);
        thread->runLoop();
        {
            QMutexLocker lock(&mutex);
            context = nullptr;
        }
        // Drop what is still queued while the thread's Qt data is intact.
        TKThreadContext::releaseCurrent();
    }
};

TKRunLoopThread::TKRunLoopThread(const QString& name) : d(std::make_unique<Private>())
{
    d->name = name;
}

TKRunLoopThread::~TKRunLoopThread()
{
    stop();
    if (d->thread && QThread::currentThread() != d->thread.get())
        d->thread->wait();
    else if (d->thread)
        (void)d->thread.release(); // destroyed from its own thread: leave the object
}

bool TKRunLoopThread::start()
{
    QMutexLocker lock(&d->mutex);
    if (d->state == Private::Stopped)
        return false;
    if (d->state == Private::Running)
        return true;
    Private* p = d.get();
    d->thread = std::make_unique<LoopThread>([p] { p->body(); });
    d->thread->setObjectName(d->name); // also the system thread name
    d->thread->start();
    while (!d->context)
        d->started.wait(&d->mutex);
    d->state = Private::Running;
    return true;
}

bool TKRunLoopThread::post(std::function<void()> fn)
{
    if (!start())
        return false;
    QMutexLocker lock(&d->mutex);
    if (d->state != Private::Running || !d->context)
        return false;
    d->context->post(std::move(fn));
    return true;
}

namespace {

// Releases the waiter when the last copy of the posted work goes: after it ran, or when
// the work was dropped because the thread stopped.
struct WaitToken {
    explicit WaitToken(QSemaphore* s) : semaphore(s) { }
    WaitToken(const WaitToken&) = delete;
    WaitToken& operator=(const WaitToken&) = delete;
    ~WaitToken() { semaphore->release(); }
    QSemaphore* semaphore;
};

} // namespace

bool TKRunLoopThread::performAndWait(std::function<void()> fn)
{
    if (isCurrentThread()) {
        fn();
        return true;
    }
    QSemaphore done;
    std::atomic<bool> ran{false};
    bool posted;
    {
        auto token = std::make_shared<WaitToken>(&done);
        posted = post([fn = std::move(fn), token, &ran]() {
            fn();
            ran.store(true);
        });
    }
    // Whether posted or refused, the token's last copy releases the semaphore exactly once.
    done.acquire();
    return posted && ran.load();
}

bool TKRunLoopThread::stop(int deadlineMs)
{
    QThread* t = nullptr;
    {
        QMutexLocker lock(&d->mutex);
        const bool wasRunning = d->state == Private::Running;
        d->state = Private::Stopped;
        if (!d->thread)
            return true;
        t = d->thread.get();
        if (wasRunning)
            t->quit(); // under the mutex: once post() refuses, the loop has been told to end
    }
    if (QThread::currentThread() == t)
        return false;
    QDeadlineTimer deadline(deadlineMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(deadlineMs));
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread() && !t->isFinished()) {
        // Spin the main thread while waiting: the thread may be blocked on a call to it.
        QEventLoop loop;
        bool finished = false;
        QObject::connect(t, &QThread::finished, &loop, [&] {
            finished = true;
            loop.quit();
        }, Qt::QueuedConnection);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        if (!deadline.isForever())
            timer.start(int(deadline.remainingTime()));
        if (!t->isFinished())
            loop.exec();
        if (finished)
            return t->wait(); // finished is sent just before the thread ends
    }
    return t->wait(deadline);
}

QString TKRunLoopThread::name() const
{
    return d->name;
}

QThread* TKRunLoopThread::thread() const
{
    QMutexLocker lock(&d->mutex);
    return d->thread.get();
}

QObject* TKRunLoopThread::context() const
{
    QMutexLocker lock(&d->mutex);
    return d->context;
}

bool TKRunLoopThread::threadIsRun() const
{
    return d->threadIsRun.load();
}

void TKRunLoopThread::setThreadIsRun(bool run)
{
    d->threadIsRun.store(run);
}

bool TKRunLoopThread::isCurrentThread() const
{
    QThread* current = QThread::currentThread();
    QMutexLocker lock(&d->mutex);
    return d->thread && current == d->thread.get();
}
