#pragma once
// One Murmelo per session. Owning the session-bus name "com.tarnwick.Murmelo" is the instance
// lock: the first start owns it (never queued behind another owner) and serves OpenFiles and
// Activate; a second start hands its files to the first over the bus and ends. An instance
// that has begun to quit refuses both (MurmeloBus::kQuittingError) and keeps the name until
// it ends; a second start that meets it waits for the name and runs as the next instance
// with its files. Also the hand-over from the login helper: a start that finds Dawnlatch
// waiting tells it to quit. Without a session bus there is no lock; the start runs on its
// own.

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class InstanceService : public QObject {
    Q_OBJECT
public:
    // How long a second start waits for the first one's answers.
    static constexpr int kForwardTimeoutMs = 10000;
    // How long a start waits for a quitting instance to end (its quit sequence is cut short
    // well before).
    static constexpr int kTakeOverTimeoutMs = 60000;

    enum class Forwarded {
        Taken,    // the running instance took the files and the activation
        Quitting, // it is quitting: wait for it (waitToTakeOver)
        Failed,   // the bus or the instance did not answer
    };
    // How often deferred files are offered again.
    static constexpr int kDeferredRetryMs = 250;

    explicit InstanceService(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~InstanceService() override;

    // Takes the lock and serves the instance interface. False only when another process holds
    // the name; true also when there is no bus (logged).
    bool registerInstance();
    // The second start's half: the running instance gets `paths` (when any) through OpenFiles,
    // then Activate.
    Forwarded forwardToRunningInstance(const QStringList& paths);
    // After Forwarded::Quitting: waits up to `timeoutMs` for the name to be given up, then
    // takes it; answers registerInstance()'s answer (false: another start took it first),
    // and false on time-out.
    bool waitToTakeOver(int timeoutMs = kTakeOverTimeoutMs);
    // From the start of the quit sequence on, OpenFiles and Activate are refused.
    void setQuitting();
    bool isQuitting() const { return m_quitting; }
    const QDBusConnection& connection() const { return m_bus; }
    // When Dawnlatch's name is owned, sends TERMINATEHELPER with Murmelo's name and answers
    // true (a start at login); otherwise false and nothing is sent.
    bool terminateHelperApp();

    // Files handed to this instance (by OpenFiles, or its own command line): the absolute paths
    // of existing regular files are passed on in openFilesRequested, from the event loop, so
    // the caller never waits for the import (nor for a dialog it may show). Anything else is
    // logged and dropped.
    void openFiles(const QStringList& paths);
    // While `deferred` answers true (a modal dialog runs, whose loop would start an import in
    // the middle of another), files wait and are passed on together once it answers false.
    void setDeliveryDeferredWhen(std::function<bool()> deferred);

    // Command-line arguments as absolute, cleaned paths against `workingFolder`.
    static QStringList absolutePaths(const QStringList& arguments, const QString& workingFolder);

signals:
    void openFilesRequested(const QStringList& paths);
    void activateRequested();

private:
    void deliverPending();

    QDBusConnection m_bus;
    bool m_registered = false;
    bool m_quitting = false;
    std::function<bool()> m_deferred;
    QStringList m_pending;
    QTimer m_retryTimer;
};
