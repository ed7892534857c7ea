/*
 * Keeps secrets in the system keychain through QtKeychain, or in a map in memory. Keychain jobs
 * are made and started on the main thread, since they need its event loop; write() and remove()
 * return at once and report through a completion, while read() blocks until the job ends or time
 * runs out. A blocked read() and its job meet in a shared ReadState. The memory store answers
 * directly, with a mutex around its map, its availability flag and its read counter.
 */
#include "SecretStore.h"

#include "TKMainThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

// Everything except success and a missing entry becomes Unavailable, including a refused access or
// a missing keychain service, so callers can tell "no secret" from "could not look".
SecretStore::Status statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretStore::Status::Ok;
    case QKeychain::EntryNotFound:
        return SecretStore::Status::NotFound;
    default:
        return SecretStore::Status::Unavailable;
    }
}

bool onMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs `fn` on the main thread: at once when already there, otherwise queued. False without
// an application object, whose event loop the keychain jobs need.
bool runOnMainThread(std::function<void()> fn)
{
    if (!QCoreApplication::instance())
        return false;
    TKMainThread::post(std::move(fn), TKMainThread::MainThreadPolicy::RunNow);
    return true;
}

// Starts a keychain job on `key` (it deletes itself when done; never an insecure fallback
// that would keep the secret in the clear); `finished` gets the job when it ends.
void startJob(QKeychain::Job* job, const QString& key, std::function<void(QKeychain::Job*)> finished)
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
    // The job deletes itself after finishing, so `finished` must take what it needs from the job
    // and not keep the pointer.
    QObject::connect(job, &QKeychain::Job::finished, job, std::move(finished));
    job->start();
}

// Runs the job that `makeJob` creates on the main thread and tells `completion` its result
// (Unavailable when it cannot be posted there).
void postJob(std::function<QKeychain::Job*()> makeJob, const QString& key, SecretStore::Completion completion)
{
    // makeJob is called inside the posted function so that the job, a QObject, belongs to the main
    // thread. The completion runs there too, except when posting fails: then it runs at once on
    // the calling thread.
    const bool posted = runOnMainThread([makeJob, key, completion] {
        startJob(makeJob(), key, [completion](QKeychain::Job* j) {
            if (completion)
                completion(statusOf(j->error()));
        });
    });
    if (!posted && completion)
        completion(SecretStore::Status::Unavailable);
}

// Shared by a waiting read() and its job; the mutex guards all the other fields. `finished` is set
// last and tells whether status and secret hold an answer.
struct ReadState {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SecretStore::Status status = SecretStore::Status::Unavailable;
    QByteArray secret;
};

} // namespace

KeychainSecretStore::KeychainSecretStore(const QString& service)
    : m_service(service)
{
}

SecretStore::Status KeychainSecretStore::read(const QString& key, QByteArray* secret, int timeoutMs)
{
    // Shared ownership lets the job finish after read() has timed out and returned: the late
    // answer goes into this object and is freed with it.
    auto state = std::make_shared<ReadState>();
    // Copied so that the queued function does not depend on the store still existing.
    const QString service = m_service;
    auto start = [state, service, key] {
        startJob(new QKeychain::ReadPasswordJob(service), key, [state](QKeychain::Job* j) {
            auto* readJob = static_cast<QKeychain::ReadPasswordJob*>(j);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->status = statusOf(j->error());
            if (state->status == SecretStore::Status::Ok)
                state->secret = readJob->binaryData();
            state->finished = true;
            state->done.notify_all();
        });
    };

    // Blocking the main thread on the condition would stall the event loop that the job needs, so
    // events are processed here instead. Other handlers can therefore run during a read(), and the
    // calling code must cope with being re-entered.
    if (onMainThread()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        start();
        timer.start(timeoutMs);
        while (true) {
            {
                // The lock covers only the check. The job's handler runs inside processEvents() on
                // this same thread and takes the same mutex, so holding it there would deadlock.
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->finished || !timer.isActive())
                    break;
            }
            // Sleeps until some event comes. The timer's expiry is one as well, so the loop wakes
            // at the time limit and finds the timer inactive.
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        }
    } else {
        if (!runOnMainThread(start))
            return Status::Unavailable;
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate guards against spurious wake-ups and against a job that finished before
        // the wait began.
        state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->finished; });
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->finished)
        return Status::Unavailable;
    // *secret is written only on success; otherwise the caller's value stays as it was.
    if (state->status == Status::Ok && secret)
        *secret = state->secret;
    return state->status;
}

void KeychainSecretStore::write(const QString& key, const QByteArray& secret, Completion completion)
{
    // The service and the secret are copied into the function, which may run after write() has
    // returned.
    const QString service = m_service;
    postJob(
        [service, secret] {
            auto* job = new QKeychain::WritePasswordJob(service);
            job->setBinaryData(secret);
            return job;
        },
        key, std::move(completion));
}

void KeychainSecretStore::remove(const QString& key, Completion completion)
{
    const QString service = m_service;
    postJob([service] { return new QKeychain::DeletePasswordJob(service); }, key, std::move(completion));
}

SecretStore::Status MemorySecretStore::read(const QString& key, QByteArray* secret, int)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts every call, also those that find the store unavailable or the key missing.
    ++m_reads;
    if (!m_available)
        return Status::Unavailable;
    auto it = m_secrets.constFind(key);
    if (it == m_secrets.constEnd())
        return Status::NotFound;
    if (secret)
        *secret = it.value();
    return Status::Ok;
}

void MemorySecretStore::write(const QString& key, const QByteArray& secret, Completion completion)
{
    Status status = Status::Ok;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_available)
            status = Status::Unavailable;
        else
            m_secrets.insert(key, secret);
    }
    // Called before write() returns, on the caller's thread, and after the lock is released, so
    // that a completion may use the store again without deadlocking.
    if (completion)
        completion(status);
}

// Removing a key that is not there reports NotFound, and the completion runs outside the lock as
// in write().
void MemorySecretStore::remove(const QString& key, Completion completion)
{
    Status status = Status::Ok;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_available)
            status = Status::Unavailable;
        else if (!m_secrets.remove(key))
            status = Status::NotFound;
    }
    if (completion)
        completion(status);
}

// Switching the store off keeps its secrets: read(), write() and remove() answer Unavailable until
// it is switched on again, while contains() and value() still see the map.
void MemorySecretStore::setAvailable(bool available)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_available = available;
}

bool MemorySecretStore::contains(const QString& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secrets.contains(key);
}

// A missing key gives an empty array, just like a stored empty secret; contains() tells them
// apart.
QByteArray MemorySecretStore::value(const QString& key) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secrets.value(key);
}

int MemorySecretStore::readCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}
