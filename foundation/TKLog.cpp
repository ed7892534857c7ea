/*
 * Passes log messages to one replaceable sink and, while a capture object lives, to a list shared
 * by all captures. Sink, list and capture count form one process-wide state behind a mutex. The
 * atomic s_enabled mirrors whether a sink or a capture exists, so each change to either updates it
 * under that lock.
 */
#include "TKLog.h"

#include <QMutex>
#include <QMutexLocker>
#include <cstdio>
#include <cstdlib>

std::atomic<bool> TKLog::s_enabled{false};

namespace {

struct LogState {
    QMutex mutex;
    TKLog::Sink sink;
    QStringList captured;
    int captures = 0;
};

LogState& state()
{
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static LogState* s = [] {
        auto* st = new LogState;
        const char* env = std::getenv("MURMELO_LOG");
        if (env && *env && *env != '0') {
            st->sink = [](const QString& m) { std::fprintf(stderr, "%s\n", m.toUtf8().constData()); };
            TKLog::s_enabled.store(true);
        }
        return st;
    }();
    return *s;
}

// Reads the environment at load; otherwise s_enabled would stay false until something else called
// state().
const bool s_envChecked = (state(), true);

} // namespace

void TKLog::setSink(Sink sink)
{
    LogState& st = state();
    QMutexLocker lock(&st.mutex);
    st.sink = std::move(sink);
    s_enabled.store(bool(st.sink) || st.captures > 0);
}

void TKLog::write(const QString& message)
{
    LogState& st = state();
    Sink sink;
    {
        QMutexLocker lock(&st.mutex);
        if (st.captures > 0)
            st.captured.append(message);
        // Copied so it runs unlocked: a sink that logs again would deadlock on this non-recursive
        // mutex.
        sink = st.sink;
    }
    if (sink)
        sink(message);
}

TKLogCapture::TKLogCapture()
{
    LogState& st = state();
    QMutexLocker lock(&st.mutex);
    // Only the outermost capture starts empty; a nested one also sees earlier lines.
    if (st.captures++ == 0)
        st.captured.clear();
    TKLog::s_enabled.store(true);
}

TKLogCapture::~TKLogCapture()
{
    LogState& st = state();
    QMutexLocker lock(&st.mutex);
    if (--st.captures == 0)
        st.captured.clear();
    TKLog::s_enabled.store(bool(st.sink) || st.captures > 0);
}

QStringList TKLogCapture::lines() const
{
    LogState& st = state();
    QMutexLocker lock(&st.mutex);
    return st.captured;
}

bool TKLogCapture::contains(const QString& fragment) const
{
    for (const QString& l : lines())
        if (l.contains(fragment))
            return true;
    return false;
}

void TKLogCapture::clear()
{
    LogState& st = state();
    QMutexLocker lock(&st.mutex);
    st.captured.clear();
}
