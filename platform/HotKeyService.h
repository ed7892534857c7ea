#pragma once
// System-wide key combinations: a registered chord runs its handler on the main thread
// whichever application has the focus, until the registration is removed. On X11 the keys
// are grabbed on the root window; on Wayland the desktop portal's global shortcuts are used
// where a backend exists. Main thread only.

#include <QKeySequence>
#include <QString>

#include <functional>
#include <memory>

class HotKeyService {
public:
    // A registration; 0 stands for none.
    using Handle = quintptr;

    virtual ~HotKeyService() = default;

    // Registers `chord` (one key with its modifiers; Qt::MetaModifier is the Super key) under
    // `id`, a stable name the portal shows to the user. 0 when the chord could not be
    // registered (the reason is logged).
    virtual Handle registerHotKey(const QString& id, const QString& description, const QKeyCombination& chord,
                                  std::function<void()> handler) = 0;
    // Removes a registration; 0 or an unknown handle does nothing.
    virtual void unregisterHotKey(Handle handle) = 0;

    // The service for this session: X11 grabs under an X11 session, the portal under Wayland
    // when it offers global shortcuts, otherwise a service that registers nothing.
    static std::unique_ptr<HotKeyService> create();
};
