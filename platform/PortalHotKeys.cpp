/*
 * Provides global hot keys through the desktop portal over D-Bus. registerHotKey() stores a
 * registration and queues bind(), which creates a session if there is none and then sends the
 * whole set of registrations in one call. Both portal calls go through request(), which parks a
 * callback in m_pending under the request's path until response() or a failed call takes it out.
 * Key presses come back through activated(), which looks up the handler by id. Apart from
 * isAvailable(), nothing here waits for the portal, so answers need a running event loop.
 */
#include "PortalHotKeys.h"

#include "HotKeyKeys.h"
#include "TKLog.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <algorithm>
#include <atomic>

const QString PortalHotKeys::kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalHotKeys::kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString PortalHotKeys::kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

namespace {
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSessionInterface = QStringLiteral("org.freedesktop.portal.Session");
constexpr int kVersionTimeoutMs = 1000;
// Handed to a callback when the call itself failed; callbacks treat any code but 0 as failure.
constexpr uint kResponseFailed = 2;
constexpr size_t kMaxUnclaimed = 16;

// Tokens are unique in the process: requests of every instance share one sender.
std::atomic<int> s_tokens{0};
QString newToken()
{
    return QStringLiteral("murmelo%1").arg(++s_tokens);
}

// Where the portal puts a request of this connection: the sender's unique name without its
// colon, dots turned into underscores, then the token.
QString requestPath(const QDBusConnection& bus, const QString& token)
{
    // For sender ":1.42" and token "murmelo3" the path ends in "/request/1_42/murmelo3".
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return PortalHotKeys::kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

void registerTypes()
{
    static const bool registered = [] {
        // The Activated slot's argument types must be known before it is connected.
        qRegisterMetaType<QDBusObjectPath>();
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Accepts the session handle as an object path or as plain text; a missing value gives an empty
// string, which the caller treats as failure.
QString pathText(const QVariant& value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}
} // namespace

// The field order here must match the reading operator below: the id, then the property map,
// inside one structure.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// Blocks for up to a second. An error, an empty reply or version 0 all count as unavailable.
bool PortalHotKeys::isAvailable(const QDBusConnection& bus, const QString& service)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << kInterface << QStringLiteral("version");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kVersionTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt() > 0;
}

// Only subscribes to signals; the session is created by the first bind() that finds a
// registration.
PortalHotKeys::PortalHotKeys(const QDBusConnection& bus, const QString& service)
    : m_bus(bus),
      m_service(service)
{
    registerTypes();
    m_bus.connect(m_service, kPath, kInterface, QStringLiteral("Activated"), this,
                  SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    // Every request's answer, whatever its path: a portal that does not place the request
    // where predicted may answer before its path is known.
    m_bus.connect(m_service, QString(), kRequestInterface, QStringLiteral("Response"), this,
                  SLOT(response(QDBusMessage)));
}

PortalHotKeys::~PortalHotKeys()
{
    closeSession();
}

// The handle is returned before the portal has been asked, so it does not prove that the key is
// bound; a later refusal is only logged. An id already in use gives 0.
HotKeyService::Handle PortalHotKeys::registerHotKey(const QString& id, const QString& description,
                                                    const QKeyCombination& chord, std::function<void()> handler)
{
    for (const auto& [handle, r] : m_registrations)
        if (r.id == id) {
            TKLog::log("HOTKEYS::The hot key %@ is registered already", id);
            return 0;
        }
    const Handle handle = m_nextHandle++;
    m_registrations.emplace(handle, Registration{id, description, HotKeyKeys::portalTrigger(chord), std::move(handler)});
    scheduleBind();
    return handle;
}

// An unknown handle is ignored. While other registrations remain, the portal may still report the
// removed id, and activated() then finds no match.
void PortalHotKeys::unregisterHotKey(Handle handle)
{
    if (!m_registrations.erase(handle))
        return;
    // The portal binds no shortcut away; a removed one is ignored, and the last one closes
    // the session, which releases them all.
    if (m_registrations.empty())
        closeSession();
}

// Signals for another session, or arriving after ours was closed, are dropped.
void PortalHotKeys::activated(const QDBusObjectPath& session, const QString& id, qulonglong, const QVariantMap&)
{
    if (m_session.isEmpty() || session.path() != m_session)
        return;
    for (const auto& [handle, r] : m_registrations)
        if (r.id == id) {
            // A copy: the handler may remove its own registration.
            const std::function<void()> handler = r.handler;
            if (handler)
                handler();
            // Leaves at once, since the handler may have changed the map being walked.
            return;
        }
}

// Sends one portal call and arranges for done to run at most once, with the code and results of
// the Response signal or with kResponseFailed if the call is refused. The entry leaves m_pending
// before done runs, because done may start another request and change the map.
void PortalHotKeys::request(const QString& method, QVariantList arguments, QVariantMap options,
                            std::function<void(uint, const QVariantMap&)> done)
{
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    const QString predicted = requestPath(m_bus, token);
    // Parked before the call is sent, so a Response that overtakes the method's reply finds its
    // callback.
    m_pending.emplace(predicted, std::move(done));
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, kPath, kInterface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, predicted] {
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        watcher->deleteLater();
        auto it = m_pending.find(predicted);
        if (it == m_pending.end())
            return; // answered already
        if (reply.isError()) {
            const auto done = std::move(it->second);
            m_pending.erase(it);
            TKLog::log("HOTKEYS::The desktop portal refused the call: %@", reply.error().message());
            done(kResponseFailed, {});
            return;
        }
        const QString path = reply.value().path();
        // The usual case: the entry stays where it is and response() will finish it.
        if (path == predicted)
            return;
        // The portal chose another path. If its Response came early, it waits in m_unclaimed and
        // is delivered now; otherwise the callback is parked again under the real path.
        auto done = std::move(it->second);
        m_pending.erase(it);
        auto early = m_unclaimed.find(path);
        if (early == m_unclaimed.end()) {
            m_pending.emplace(path, std::move(done));
            return;
        }
        const auto [code, results] = early->second;
        m_unclaimed.erase(early);
        done(code, results);
    });
}

void PortalHotKeys::response(const QDBusMessage& message)
{
    const QVariantList a = message.arguments();
    const uint code = a.value(0).toUInt();
    const QVariantMap results = qdbus_cast<QVariantMap>(a.value(1));
    // The signal's object path is the request's path, the key used in m_pending.
    auto it = m_pending.find(message.path());
    if (it == m_pending.end()) {
        // Kept until its request's path is known; a few at most.
        if (m_unclaimed.size() >= kMaxUnclaimed)
            m_unclaimed.clear();
        m_unclaimed.emplace(message.path(), std::make_pair(code, results));
        return;
    }
    const auto done = std::move(it->second);
    m_pending.erase(it);
    done(code, results);
}

void PortalHotKeys::scheduleBind()
{
    // Registrations made together are bound together: one call, one question to the user.
    if (m_bindQueued)
        return;
    // With three registrations in a row, the first queues bind() and the other two return above;
    // bind() then runs from the event loop and sees all three.
    m_bindQueued = true;
    QMetaObject::invokeMethod(this, &PortalHotKeys::bind, Qt::QueuedConnection);
}

void PortalHotKeys::bind()
{
    // Cleared first, so a registration made from here on queues a new run.
    m_bindQueued = false;
    if (m_registrations.empty())
        return;
    if (m_session.isEmpty()) {
        // Keys added during the wait are not lost: the callback below calls bind() again, which
        // reads the registrations afresh.
        if (m_creatingSession)
            return;
        m_creatingSession = true;
        request(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), newToken()}},
                [this](uint code, const QVariantMap& results) {
                    m_creatingSession = false;
                    const QString session = pathText(results.value(QStringLiteral("session_handle")));
                    // m_session stays empty on failure, so the next registration tries to create a
                    // session again.
                    if (code != 0 || session.isEmpty()) {
                        TKLog::log("HOTKEYS::The desktop gave no global shortcuts session (response %d)", int(code));
                        return;
                    }
                    m_session = session;
                    // The last key may have been removed while the answer was on its way.
                    if (m_registrations.empty())
                        closeSession();
                    else
                        bind();
                });
        return;
    }
    // One BindShortcuts call runs at a time. If B and C are added at different moments while A is
    // being bound, the flag is set twice, yet one further call follows, carrying A, B and C.
    if (m_binding) {
        m_bindAgain = true;
        return;
    }
    QList<PortalShortcut> shortcuts;
    for (const auto& [handle, r] : m_registrations) {
        QVariantMap properties{{QStringLiteral("description"), r.description}};
        // The chord is only a preference; without a trigger text the entry is left out rather than
        // sent empty.
        if (!r.trigger.isEmpty())
            properties.insert(QStringLiteral("preferred_trigger"), r.trigger);
        shortcuts.append({r.id, properties});
    }
    m_binding = true;
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString()}, {},
            [this, shortcuts](uint code, const QVariantMap& results) {
                m_binding = false;
                if (code != 0) {
                    TKLog::log("HOTKEYS::The desktop did not bind the global shortcuts (response %d)", int(code));
                } else {
                    const auto bound = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
                    // Compares with the list that was sent, not with m_registrations, which may
                    // have changed since. A success code can still leave out single keys.
                    for (const PortalShortcut& s : shortcuts) {
                        const bool found = std::any_of(bound.begin(), bound.end(),
                                                       [&](const PortalShortcut& b) { return b.id == s.id; });
                        if (!found)
                            TKLog::log("HOTKEYS::The desktop did not bind the hot key %@", s.id);
                    }
                }
                // Runs after a failure too, so keys added meanwhile get their own attempt.
                if (m_bindAgain) {
                    m_bindAgain = false;
                    bind();
                }
            });
}

// Does nothing without a session, so the destructor may call it at any time. Close is sent without
// waiting for an answer; clearing the path makes activated() ignore late signals and the next
// bind() start a new session.
void PortalHotKeys::closeSession()
{
    if (m_session.isEmpty())
        return;
    m_bus.send(QDBusMessage::createMethodCall(m_service, m_session, kSessionInterface, QStringLiteral("Close")));
    m_session.clear();
}
