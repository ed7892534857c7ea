/*
 * Uses ownership of one session-bus name to decide which process runs, and moves files from a
 * later start to the running one. A start calls registerInstance(); on false it calls
 * forwardToRunningInstance(), and on Forwarded::Quitting then waitToTakeOver(), which ends in
 * registerInstance() again. In the running process the adaptor's slots first check the quitting
 * flag, then openFiles() filters the paths into m_pending. deliverPending() empties that list into
 * openFilesRequested from the event loop, and m_retryTimer calls it again while delivery is
 * deferred.
 */
#include "InstanceService.h"

#include "MurmeloBus.h"
#include "TKLog.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace {

// The instance interface as served at the object path.
class InstanceAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", MURMELO_BUS_INTERFACE)
public:
    explicit InstanceAdaptor(InstanceService* service) : QDBusAbstractAdaptor(service), m_service(service) {}

public slots:
    // QtDBus fills in the trailing QDBusMessage itself; it is not part of the bus signature, so
    // callers send the paths alone.
    void OpenFiles(const QStringList& paths, const QDBusMessage& message)
    {
        if (!refusedWhileQuitting(message))
            m_service->openFiles(paths);
    }
    void Activate(const QDBusMessage& message)
    {
        if (refusedWhileQuitting(message))
            return;
        // Queued, so the slot returns and the sender gets its reply before anything connected to
        // activateRequested runs. A direct emit would keep the sender blocked for as long as those
        // receivers take.
        QMetaObject::invokeMethod(
            m_service, [service = m_service] { emit service->activateRequested(); }, Qt::QueuedConnection);
    }

private:
    bool refusedWhileQuitting(const QDBusMessage& message)
    {
        if (!m_service->isQuitting())
            return false;
        // Turns off the empty success reply that QtDBus would send when the slot returns, which
        // leaves the error below as the one answer.
        message.setDelayedReply(true);
        m_service->connection().send(message.createErrorReply(MurmeloBus::kQuittingError,
                                                                    QStringLiteral("Murmelo is quitting")));
        return true;
    }

    InstanceService* m_service;
};

} // namespace

InstanceService::InstanceService(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus))
{
    // No pointer is kept: as a child of this object the adaptor is found by ExportAdaptors and
    // deleted along with it.
    new InstanceAdaptor(this);
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(kDeferredRetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &InstanceService::deliverPending);
}

InstanceService::~InstanceService()
{
    // Set only when this process became the owner, so a start that lost the name leaves the bus
    // alone here.
    if (m_registered) {
        m_bus.unregisterObject(MurmeloBus::kObjectPath);
        m_bus.interface()->unregisterService(MurmeloBus::kMurmeloService);
    }
}

bool InstanceService::registerInstance()
{
    if (!m_bus.isConnected() || !m_bus.interface()) {
        TKLog::log("APP::No session bus: running without the single-instance lock");
        return true;
    }
    // The object first, so that a second start that sees the name can already call it.
    if (!m_bus.registerObject(MurmeloBus::kObjectPath, this, QDBusConnection::ExportAdaptors)) {
        TKLog::log("APP::Unable to serve %@ on the session bus", MurmeloBus::kObjectPath);
        // The name is not requested in this case, so no process owns a name behind which nothing
        // answers.
        return true;
    }
    const auto reply = m_bus.interface()->registerService(MurmeloBus::kMurmeloService,
                                                          QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return true;
    }
    // Both outcomes left, a refusal and a bus error, mean the name is not ours, so the object is
    // withdrawn before they are told apart.
    m_bus.unregisterObject(MurmeloBus::kObjectPath);
    if (!reply.isValid()) {
        // The bus refused for another reason than an owner: no lock, but this start runs.
        TKLog::log("APP::Unable to own %@: %@", MurmeloBus::kMurmeloService, reply.error().message());
        return true;
    }
    TKLog::log("APP::%@ runs already", MurmeloBus::kMurmeloService);
    return false;
}

InstanceService::Forwarded InstanceService::forwardToRunningInstance(const QStringList& paths)
{
    const auto call = [this](const QString& method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(MurmeloBus::kMurmeloService, MurmeloBus::kObjectPath,
                                                              MurmeloBus::kInterface, method);
        message.setArguments(arguments);
        // QDBus::Block waits without running an event loop, so no other event of this process is
        // handled until the reply or the time-out.
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, kForwardTimeoutMs);
        if (reply.type() != QDBusMessage::ErrorMessage)
            return Forwarded::Taken;
        if (reply.errorName() == MurmeloBus::kQuittingError) {
            TKLog::log("APP::The running Murmelo is quitting: this one runs after it");
            return Forwarded::Quitting;
        }
        TKLog::log("APP::The running Murmelo did not take %@: %@", method, reply.errorMessage());
        return Forwarded::Failed;
    };
    if (!paths.isEmpty()) {
        // The braces wrap the list as a single argument: two paths travel as one string array, not
        // as two arguments.
        const Forwarded opened = call(MurmeloBus::kOpenFiles, {paths});
        // Files that were not taken end the hand-over here, so the caller learns why and the other
        // instance is not activated without them.
        if (opened != Forwarded::Taken)
            return opened;
    }
    return call(MurmeloBus::kActivate, {});
}

bool InstanceService::waitToTakeOver(int timeoutMs)
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    QDBusServiceWatcher watcher(MurmeloBus::kMurmeloService, m_bus, QDBusServiceWatcher::WatchForUnregistration);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &loop, &QEventLoop::quit);
    connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Started before the bus is asked, so the time of that blocking call counts towards the limit.
    // Should it run out meanwhile, the time-out is delivered as soon as the loop runs.
    timeout.start(timeoutMs);
    // The name may have been given up before the watcher was in place.
    if (m_bus.interface()->isServiceRegistered(MurmeloBus::kMurmeloService).value())
        loop.exec();
    // The loop ends on release and on time-out alike, so the bus is asked again instead of noting
    // which signal came. A name already taken by yet another start gives false here too.
    if (m_bus.interface()->isServiceRegistered(MurmeloBus::kMurmeloService).value()) {
        TKLog::log("APP::The quitting Murmelo did not end in time");
        return false;
    }
    return registerInstance();
}

void InstanceService::setQuitting()
{
    // Never cleared again. The name is kept until the destructor runs, which is what a start in
    // waitToTakeOver() is waiting for.
    m_quitting = true;
}

bool InstanceService::terminateHelperApp()
{
    // An invalid reply has the value false, so a failed query counts as no helper running.
    if (!m_bus.isConnected() || !m_bus.interface()
        || !m_bus.interface()->isServiceRegistered(MurmeloBus::kHelperService).value())
        return false;
    QDBusMessage signal =
        QDBusMessage::createSignal(MurmeloBus::kObjectPath, MurmeloBus::kInterface, MurmeloBus::kTerminateHelper);
    signal << MurmeloBus::kTerminateHelperArgument;
    if (!m_bus.send(signal))
        TKLog::log("APP::Unable to send %@", MurmeloBus::kTerminateHelper);
    // True reports that the helper's name was owned, even when the send failed.
    return true;
}

void InstanceService::openFiles(const QStringList& paths)
{
    QStringList files;
    for (const QString& given : paths) {
        // Relative paths would be read against this process's folder, not the sender's. The
        // path checked is the one passed on.
        const QString path = QDir::cleanPath(given);
        // isFile() follows symlinks, so a link to a regular file passes, while folders and missing
        // paths are dropped. "/music/x/../a.m4a" is tested and passed on as "/music/a.m4a".
        if (QDir::isAbsolutePath(path) && QFileInfo(path).isFile())
            files.append(path);
        else
            TKLog::log("APP::Not opening %@: not an existing file given by its absolute path", given);
    }
    if (files.isEmpty())
        return;
    // Calls made before the event loop runs add up: the first queued deliverPending() sends all
    // their files in one signal and the next finds the list empty.
    m_pending.append(files);
    QMetaObject::invokeMethod(this, &InstanceService::deliverPending, Qt::QueuedConnection);
}

void InstanceService::setDeliveryDeferredWhen(std::function<bool()> deferred)
{
    m_deferred = std::move(deferred);
}

void InstanceService::deliverPending()
{
    if (m_pending.isEmpty())
        return;
    // Without a callback nothing is deferred. The timer is single-shot, so each deferred attempt
    // arms just one more, and files added meanwhile join the same list.
    if (m_deferred && m_deferred()) {
        m_retryTimer.start();
        return;
    }
    m_retryTimer.stop();
    // The list is emptied before the signal goes out, so files that a receiver hands to
    // openFiles() during the emit start a new list and are neither lost nor sent twice.
    emit openFilesRequested(std::exchange(m_pending, {}));
}

QStringList InstanceService::absolutePaths(const QStringList& arguments, const QString& workingFolder)
{
    QStringList out;
    const QDir folder(workingFolder);
    for (const QString& argument : arguments) {
        // An empty argument would resolve to the working folder itself. Absolute arguments keep
        // their own folder; with "/home/u", "x/../a.m4a" becomes "/home/u/a.m4a".
        if (!argument.isEmpty())
            out.append(QDir::cleanPath(folder.absoluteFilePath(argument)));
    }
    return out;
}

#include "InstanceService.moc"
