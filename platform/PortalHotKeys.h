#pragma once
// Hot keys through the desktop portal's global shortcuts (Wayland): one session holds every
// registration, bound with its preferred trigger; the desktop may ask the user and has the
// last word on the trigger. The portal answers asynchronously, so a registration succeeds
// at once and a refusal by the desktop is logged when it comes.

#include "HotKeyService.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QVariantMap>

#include <functional>
#include <map>

// One shortcut as the portal passes it: its id and its properties ("description",
// "preferred_trigger", "trigger_description").
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcut)
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

class PortalHotKeys : public QObject, public HotKeyService {
    Q_OBJECT
public:
    // The portal's bus name, object path and interface.
    static const QString kService;
    static const QString kPath;
    static const QString kInterface;

    // Whether `service` on `bus` offers global shortcuts: it answers the interface's
    // "version" property.
    static bool isAvailable(const QDBusConnection& bus, const QString& service = kService);

    explicit PortalHotKeys(const QDBusConnection& bus, const QString& service = kService);
    ~PortalHotKeys() override;

    Handle registerHotKey(const QString& id, const QString& description, const QKeyCombination& chord,
                          std::function<void()> handler) override;
    void unregisterHotKey(Handle handle) override;

    // The session the shortcuts are bound in; empty until the portal has made it.
    QString session() const { return m_session; }

private slots:
    void activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                   const QVariantMap& options);
    void response(const QDBusMessage& message);

private:
    struct Registration {
        QString id;
        QString description;
        QString trigger;
        std::function<void()> handler;
    };

    // Calls a portal method that answers through a Request object; `options` get the
    // request's token, and `done` the response code and results.
    void request(const QString& method, QVariantList arguments, QVariantMap options,
                 std::function<void(uint, const QVariantMap&)> done);
    void scheduleBind();
    void bind();
    void closeSession();

    QDBusConnection m_bus;
    // Requests waiting for their answer, by the path of their request object; answers that
    // came before their request's path was known.
    std::map<QString, std::function<void(uint, const QVariantMap&)>> m_pending;
    std::map<QString, std::pair<uint, QVariantMap>> m_unclaimed;
    QString m_service;
    QString m_session;
    bool m_creatingSession = false;
    bool m_bindQueued = false;
    bool m_binding = false;
    bool m_bindAgain = false;
    int m_tokens = 0;
    std::map<Handle, Registration> m_registrations;
    Handle m_nextHandle = 1;
};
