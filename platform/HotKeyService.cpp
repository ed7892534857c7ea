#include "HotKeyService.h"

#include "PortalHotKeys.h"
#include "TKLog.h"
#include "X11HotKeys.h"

#include <QGuiApplication>

namespace {
// Registers nothing: the session offers no way to take keys system-wide.
class NoHotKeyService : public HotKeyService {
public:
    Handle registerHotKey(const QString& id, const QString&, const QKeyCombination&, std::function<void()>) override
    {
        TKLog::log("ERROR::Global hot keys are not available in this session: %@", id);
        return 0;
    }
    void unregisterHotKey(Handle) override {}
};
} // namespace

std::unique_ptr<HotKeyService> HotKeyService::create()
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland"))) {
        // X clients of Xwayland see keys only while one of them has the focus: no grabs here.
        if (PortalHotKeys::isAvailable(QDBusConnection::sessionBus()))
            return std::make_unique<PortalHotKeys>(QDBusConnection::sessionBus());
        return std::make_unique<NoHotKeyService>();
    }
    if (platform == QLatin1String("xcb")) {
        if (auto x11 = X11HotKeys::onApplicationConnection())
            return x11;
    } else if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        // Another Qt platform still gets the keys of a reachable X server.
        if (auto x11 = X11HotKeys::onOwnConnection())
            return x11;
    }
    return std::make_unique<NoHotKeyService>();
}
