#pragma once
// A hot-key service for tests: it keeps the registrations in memory, lets the test press a
// registered chord (its handler runs at once, as the real service runs it on the main
// thread), and records every removal. onRegister hears each registration as it is made.
#include "HotKeyService.h"

#include <QList>

class FakeHotKeyService : public HotKeyService {
public:
    struct Registration {
        Handle handle = 0;
        QString id;
        QKeyCombination chord;
        std::function<void()> handler;
    };

    Handle registerHotKey(const QString& id, const QString&, const QKeyCombination& chord,
                          std::function<void()> handler) override
    {
        if (refuse)
            return 0;
        const Handle handle = ++m_last;
        registrations.append({handle, id, chord, std::move(handler)});
        if (onRegister)
            onRegister(id);
        return handle;
    }
    void unregisterHotKey(Handle handle) override
    {
        unregistered.append(handle);
        registrations.removeIf([handle](const Registration& r) { return r.handle == handle; });
    }

    // Runs the handler of the chord; false when it is not registered.
    bool press(const QKeyCombination& chord)
    {
        for (const Registration& r : registrations) {
            if (r.chord == chord) {
                const std::function<void()> handler = r.handler;
                handler();
                return true;
            }
        }
        return false;
    }
    QList<QKeyCombination> chords() const
    {
        QList<QKeyCombination> out;
        for (const Registration& r : registrations)
            out.append(r.chord);
        return out;
    }

    QList<Registration> registrations;
    QList<Handle> unregistered;
    std::function<void(const QString& id)> onRegister;
    // Every registration fails (as when another program holds the keys).
    bool refuse = false;

private:
    Handle m_last = 0;
};
