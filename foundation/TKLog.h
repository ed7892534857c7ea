#pragma once
// The tagged diagnostic log. Every message is a format "AREA::text" with its values
// (see TKFormat.h). Messages are discarded unless a sink is installed: nothing is
// formatted or kept then, so a call costs next to nothing. Tests and debugging builds
// install a sink; MURMELO_LOG=1 in the environment makes the program write to stderr.

#include "TKFormat.h"

#include <QStringList>
#include <atomic>
#include <functional>

class TKLog {
public:
    using Sink = std::function<void(const QString& message)>;

    template <typename... A>
    static void log(const char* format, const A&... args)
    {
        if (!enabled())
            return;
        write(TKFormat(format, args...));
    }

    // Logs the message, then one line per element as described by `describe`.
    template <typename List, typename Describe>
    static void logArray(const List& list, Describe describe, const char* message)
    {
        if (!enabled())
            return;
        QString text = QString::fromUtf8(message);
        for (const auto& element : list)
            text += QStringLiteral("\n\t") + describe(element);
        write(text);
    }

    // Installs (or, with an empty function, removes) the process-wide sink.
    static void setSink(Sink sink);
    static bool enabled() { return s_enabled.load(std::memory_order_relaxed); }

    // Internal: whether anything listens (a sink or a capture).
    static std::atomic<bool> s_enabled;

private:
    static void write(const QString& message);
};

// Collects the log lines of its lifetime; for tests that check what was logged.
class TKLogCapture {
public:
    TKLogCapture();
    ~TKLogCapture();
    QStringList lines() const;
    bool contains(const QString& fragment) const;
    void clear();

private:
    TKLogCapture(const TKLogCapture&) = delete;
    TKLogCapture& operator=(const TKLogCapture&) = delete;
};
