/*
 * Decides whether the default route can be used by turning a set of route flags into one of two
 * states. The flags come from a replaceable source kept under a mutex, with the routing table as
 * the fallback, and both static questions pass them through the same flag rule. They differ when
 * no flags can be had: one question then counts the route as down, the other as up.
 */
#include "Reachability.h"

#include "NetworkRoutes.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <mutex>

namespace {
std::mutex g_sourceMutex;
Reachability::FlagsSource g_source;

std::optional<uint32_t> defaultRouteFlags()
{
    // The source is copied under the lock and called after the lock is released, so a source that
    // calls setFlagsSource does not deadlock and a slow one does not hold up its replacement.
    Reachability::FlagsSource source;
    {
        std::lock_guard<std::mutex> lock(g_sourceMutex);
        source = g_source;
    }
    return source ? source() : NetworkRoutes::defaultRouteFlags();
}
} // namespace

void Reachability::setFlagsSource(FlagsSource source)
{
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    g_source = std::move(source);
}

std::unique_ptr<Reachability> Reachability::reachabilityForInternetConnection()
{
    sockaddr_in zero {};
    zero.sin_family = AF_INET;
    zero.sin_port = 0;
    zero.sin_addr.s_addr = INADDR_ANY;
    return reachabilityWithAddress(zero);
}

std::unique_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr_in& address)
{
    if (address.sin_family != AF_INET || address.sin_addr.s_addr != INADDR_ANY)
        return nullptr;
    return std::unique_ptr<Reachability>(new Reachability);
}

Reachability::NetworkStatus Reachability::networkStatusForFlags(uint32_t flags)
{
    using namespace NetworkRoutes;
    // The order of the tests decides. Reachable with ConnectionRequired and ConnectionOnDemand is
    // answered Reachable by the second test; add InterventionRequired and it falls through to the
    // third, which answers NotReachable.
    if (!(flags & NetworkRoutes::Reachable))
        return NotReachable;
    if ((flags & (ConnectionOnTraffic | ConnectionOnDemand)) && !(flags & InterventionRequired))
        return Reachable;
    if (flags & ConnectionRequired)
        return NotReachable;
    return Reachable;
}

Reachability::NetworkStatus Reachability::currentReachabilityStatus() const
{
    const auto flags = defaultRouteFlags();
    if (!flags)
        return NotReachable;
    return networkStatusForFlags(*flags);
}

bool Reachability::internetAvailable()
{
    auto reachability = reachabilityForInternetConnection();
    if (!reachability)
        return false;
    return reachability->currentReachabilityStatus() != NotReachable;
}

bool Reachability::checkReachabilityWithMessage(bool show)
{
    auto reachability = reachabilityForInternetConnection();
    if (!reachability)
        return true;
    // The question cannot be asked: count the route as reachable here.
    const auto flags = defaultRouteFlags();
    if (!flags)
        return true;
    const NetworkStatus status = networkStatusForFlags(*flags);
    // Qt allows widgets on the application's thread only, so a call from elsewhere, or without a
    // QApplication, still returns the status but shows nothing.
    if (show && status == NotReachable && qobject_cast<QApplication*>(QCoreApplication::instance())
        && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        auto* box = new QMessageBox(QApplication::activeWindow());
        box->setObjectName(QStringLiteral("noInternetAlert"));
        box->setText(QCoreApplication::translate("Murmelo", "No internet connection available"));
        box->addButton(QCoreApplication::translate("Murmelo", "Ok"), QMessageBox::AcceptRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(box->parentWidget() ? Qt::WindowModal : Qt::NonModal);
        box->open();
    }
    return status != NotReachable;
}
