/*
 * Connects to the PulseAudio server and runs its operations synchronously by turning a private
 * main loop on the caller's thread. connect() must succeed before operations are made on context()
 * and passed to wait(). Both poll in short slices so that they can check their time limit.
 * releasePulseStream() is separate: it tears down the objects of a thread that runs its own loop.
 */
#include "PulseConnection.h"

#include <QElapsedTimer>

#include <pulse/pulseaudio.h>

PulseConnection::PulseConnection()
{
    m_mainloop = pa_mainloop_new();
}

PulseConnection::~PulseConnection()
{
    // The context works through the main loop's API, so it has to go before the loop.
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_mainloop)
        pa_mainloop_free(m_mainloop);
}

QString PulseConnection::lastError() const
{
    return m_context ? QString::fromUtf8(pa_strerror(pa_context_errno(m_context))) : QStringLiteral("no connection");
}

bool PulseConnection::connect(const char* clientName, QString* error, int timeoutMs)
{
    if (!m_mainloop) {
        if (error)
            *error = QStringLiteral("no main loop");
        return false;
    }
    m_context = pa_context_new(pa_mainloop_get_api(m_mainloop), clientName);
    // After a failure m_context is kept, so lastError() can still give the reason; the destructor
    // releases it.
    if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error)
            *error = lastError();
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY)
            return true;
        if (!PA_CONTEXT_IS_GOOD(state) || timer.elapsed() > timeoutMs) {
            if (error)
                *error = PA_CONTEXT_IS_GOOD(state) ? QStringLiteral("time-out") : lastError();
            return false;
        }
        // The poll sleeps at most 100,000 microseconds, so the time limit is checked about ten
        // times a second even when the server is silent.
        pa_mainloop_prepare(m_mainloop, 100 * 1000);
        pa_mainloop_poll(m_mainloop);
        pa_mainloop_dispatch(m_mainloop);
    }
}

// A null operation, which PulseAudio returns when a request could not be made, counts as failed.
// Otherwise the caller's reference is used up whatever the result.
bool PulseConnection::wait(pa_operation* operation, int timeoutMs)
{
    if (!operation)
        return false;
    QElapsedTimer timer;
    timer.start();
    bool ok = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || timer.elapsed() > timeoutMs) {
            // After cancelling, the operation's callback is not called any more, so it cannot
            // touch the caller's data once this has returned.
            pa_operation_cancel(operation);
            ok = false;
            break;
        }
        pa_mainloop_prepare(m_mainloop, 100 * 1000);
        pa_mainloop_poll(m_mainloop);
        pa_mainloop_dispatch(m_mainloop);
    }
    // An operation can also end as cancelled, for instance when the connection drops.
    if (ok && pa_operation_get_state(operation) != PA_OPERATION_DONE)
        ok = false;
    pa_operation_unref(operation);
    return ok;
}

void releasePulseStream(pa_mainloop* mainloop, pa_context* context, pa_stream* stream)
{
    if (stream) {
        // The callback's user data belongs to the caller and may be gone soon, so it is detached
        // first.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context) {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    if (mainloop)
        pa_mainloop_free(mainloop);
}
