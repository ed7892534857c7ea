#include "LHAppDelegate.h"

#include "MurmeloBus.h"
#include "TKLog.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>

#include <cerrno>

#include <sys/syscall.h>
#include <unistd.h>

LHAppDelegate::LHAppDelegate(QString murmeloExecutable, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_murmeloExecutable(std::move(murmeloExecutable)), m_bus(std::move(bus))
{
}

QString LHAppDelegate::murmeloExecutable(const QString& helperFolder)
{
    return QFileInfo(QDir(helperFolder).filePath(QStringLiteral(MURMELO_RELATIVE_PATH))).canonicalFilePath();
}

void LHAppDelegate::applicationDidFinishLaunching()
{
    if (!m_bus.isConnected() || !m_bus.interface()) {
        // Nobody could tell us that Murmelo runs or has taken over: start it and be done.
        TKLog::log("LOGIN::No session bus; launching Murmelo and quitting");
        killApp(launchMurmelo(false) ? kExitDone : kExitLaunchFailed);
        return;
    }
    const auto owned = m_bus.interface()->registerService(MurmeloBus::kHelperService,
                                                          QDBusConnectionInterface::DontQueueService,
                                                          QDBusConnectionInterface::DontAllowReplacement);
    if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
        // Another helper of this session waits already; it does the hand-over.
        TKLog::log("LOGIN::Unable to own %@; quitting", MurmeloBus::kHelperService);
        killApp(kExitDone);
        return;
    }
    // Listening before the launch, so a Murmelo that starts quickly cannot signal unheard. The
    // sender is checked in the slot, against the name's owner at that moment.
    const bool listening = m_bus.connect(QString(), MurmeloBus::kObjectPath, MurmeloBus::kInterface,
                                         MurmeloBus::kTerminateHelper, this,
                                         SLOT(terminateHelper(QString, QDBusMessage)));
    if (m_bus.interface()->isServiceRegistered(MurmeloBus::kMurmeloService)) {
        TKLog::log("LOGIN::Murmelo runs already; quitting");
        killApp(kExitDone);
        return;
    }
    if (!listening) {
        // The signal could never reach us: start Murmelo and be done, as without a bus.
        TKLog::log("LOGIN::Unable to listen for %@; launching Murmelo and quitting", MurmeloBus::kTerminateHelper);
        killApp(launchMurmelo(false) ? kExitDone : kExitLaunchFailed);
        return;
    }
    if (!launchMurmelo(true))
        killApp(kExitLaunchFailed);
}

void LHAppDelegate::killApp(int exitCode)
{
    QCoreApplication::exit(exitCode);
}

void LHAppDelegate::terminateHelper(const QString& object, const QDBusMessage& message)
{
    if (object != MurmeloBus::kTerminateHelperArgument) {
        TKLog::log("LOGIN::Ignored %@ with the argument %@", MurmeloBus::kTerminateHelper, object);
        return;
    }
    const QString owner = m_bus.interface()->serviceOwner(MurmeloBus::kMurmeloService).value();
    if (owner.isEmpty() || message.service() != owner) {
        TKLog::log("LOGIN::Ignored %@ from %@, which does not own %@", MurmeloBus::kTerminateHelper,
                   message.service(), MurmeloBus::kMurmeloService);
        return;
    }
    TKLog::log("LOGIN::Murmelo has taken over; quitting");
    killApp(kExitDone);
}

bool LHAppDelegate::launchMurmelo(bool watch)
{
    qint64 pid = 0;
    if (m_murmeloExecutable.isEmpty() || !QProcess::startDetached(m_murmeloExecutable, {}, QString(), &pid)) {
        TKLog::log("LOGIN::Unable to launch Murmelo: %@", m_murmeloExecutable.isEmpty()
                                                              ? QStringLiteral("no program at " MURMELO_RELATIVE_PATH)
                                                              : m_murmeloExecutable);
        return false;
    }
    TKLog::log("LOGIN::Launched %@", m_murmeloExecutable);
    if (watch)
        watchMurmelo(pid);
    return true;
}

void LHAppDelegate::watchMurmelo(qint64 pid)
{
    const auto ended = [this] {
        TKLog::log("LOGIN::Murmelo ended before it took over");
        killApp(kExitLaunchFailed);
    };
    // A process descriptor turns readable when the process ends. Without one (an old kernel)
    // the helper only waits for the signal.
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0) {
        if (errno == ESRCH) // gone already
            ended();
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [notifier, fd, ended] {
        notifier->setEnabled(false);
        ::close(fd);
        ended();
    });
}
