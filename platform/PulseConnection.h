#pragma once
// A connection to the PulseAudio server driven by a private main loop on the calling
// thread: connect, run operations to their end, disconnect. For short synchronous
// queries (device lists, the default source); streams use their own threads.

#include <QString>

struct pa_context;
struct pa_mainloop;
struct pa_operation;
struct pa_stream;

// Ends a streaming thread's use of the server: drops the stream's read callback,
// disconnects and releases the stream and the context (either may be null) and frees the
// main loop. Whoever could still wake the loop must have forgotten it before.
void releasePulseStream(pa_mainloop* mainloop, pa_context* context, pa_stream* stream);

class PulseConnection {
public:
    PulseConnection();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects to the default server (PULSE_SERVER and the usual places) without
    // autospawning. false with the reason in *error when no server answers in time.
    bool connect(const char* clientName, QString* error = nullptr, int timeoutMs = 5000);
    // Runs the main loop until the operation ends; false when the connection fails or
    // the time runs out. The operation is unreferenced.
    bool wait(pa_operation* operation, int timeoutMs = 5000);

    pa_context* context() const { return m_context; }
    pa_mainloop* mainloop() const { return m_mainloop; }
    QString lastError() const;

private:
    pa_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
};
