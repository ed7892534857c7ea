#pragma once
// A small store of secrets (the Dropbox refresh token) by key.
//
// KeychainSecretStore keeps them in the desktop keyring through qtkeychain (the Secret
// Service of GNOME Keyring, KWallet), never in a plain-text file: qtkeychain's insecure
// fallback is off. MemorySecretStore keeps them in memory; tests use it, and it can pretend
// that no keyring answers.
//
// Threads. qtkeychain's jobs are asynchronous Qt jobs that need an event loop, so every job
// is created and run on the main thread:
//  - write() and remove() never wait: they post the job to the main thread (or start it
//    directly there) and report through the completion, which runs on the main thread.
//  - read() answers synchronously. Called on any other thread (the sync thread), it posts
//    the job to the main thread and waits for the answer on a condition variable, up to the
//    timeout; that thread spins no event loop. This cannot deadlock, because the main thread
//    never waits for a background thread. Called on the main thread itself, it runs a local
//    QEventLoop until the job ends or the timeout passes (the only place where this class
//    spins a loop, and only on the main thread); the program itself reads only from the sync
//    thread.
//  - A timeout answers Unavailable; the job may still finish later, harmlessly.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <mutex>

class SecretStore {
public:
    enum class Status { Ok, NotFound, Unavailable };
    using Completion = std::function<void(Status)>;

    virtual ~SecretStore() = default;
    virtual Status read(const QString& key, QByteArray* secret, int timeoutMs) = 0;
    virtual void write(const QString& key, const QByteArray& secret, Completion completion) = 0;
    virtual void remove(const QString& key, Completion completion) = 0;
};

class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(const QString& service = QStringLiteral("Murmelo"));
    Status read(const QString& key, QByteArray* secret, int timeoutMs) override;
    void write(const QString& key, const QByteArray& secret, Completion completion) override;
    void remove(const QString& key, Completion completion) override;

private:
    QString m_service;
};

// Synchronous: completions run before write() and remove() return.
class MemorySecretStore : public SecretStore {
public:
    Status read(const QString& key, QByteArray* secret, int timeoutMs) override;
    void write(const QString& key, const QByteArray& secret, Completion completion) override;
    void remove(const QString& key, Completion completion) override;

    // With false, every call answers Unavailable, as when no keyring answers.
    void setAvailable(bool available);
    bool contains(const QString& key) const;
    QByteArray value(const QString& key) const;
    int readCount() const;

private:
    mutable std::mutex m_mutex;
    QHash<QString, QByteArray> m_secrets;
    bool m_available = true;
    int m_reads = 0;
};
