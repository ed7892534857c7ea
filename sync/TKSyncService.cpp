/*
 * Holds the state that sync services share: the identifier and delegate behind one lock, and an
 * atomic enabled flag mirrored in the user defaults under the identifier. The pass and linking
 * operations are stubs for subclasses to override.
 */
#include "TKSyncService.h"

#include "TKHelpers.h"
#include "TKLog.h"

#include <QSettings>

TKSyncService::TKSyncService() = default;

QString TKSyncService::serviceID() const
{
    QMutexLocker lock(&m_lock);
    return m_serviceID;
}

void TKSyncService::setServiceID(const QString& serviceID)
{
    {
        QMutexLocker lock(&m_lock);
        if (isEqualStrings(m_serviceID, serviceID, true))
            return;
        m_serviceID = serviceID;
    }
    if (serviceID.isEmpty())
        return;
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    // Runs after the lock is released: setEnabled() calls serviceID(), which takes the same
    // non-recursive lock and would deadlock.
    if (settings.contains(serviceID))
        setEnabled(settings.value(serviceID).toBool());
}

void TKSyncService::setEnabled(bool enabled)
{
    // The exchange yields the old flag, so setting the same value again writes nothing.
    if (m_enabled.exchange(enabled) == enabled)
        return;
    const QString id = serviceID();
    if (id.isEmpty())
        return;
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    settings.setValue(id, enabled);
    settings.sync();
}

TKSyncServiceDelegate* TKSyncService::delegate() const
{
    QMutexLocker lock(&m_lock);
    return m_delegate;
}

void TKSyncService::setDelegate(TKSyncServiceDelegate* delegate)
{
    QMutexLocker lock(&m_lock);
    m_delegate = delegate;
}

void TKSyncService::sync(void*)
{
    TKLog::log("SYNC::!!!Sync method should be overloaded in subclass");
}

void TKSyncService::link(QWidget*) {}

void TKSyncService::unlink() {}

bool TKSyncService::isLinked() const { return false; }
