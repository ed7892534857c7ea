#pragma once
// One HTTP request to Dropbox with libcurl's easy interface, made synchronously on the
// calling thread: no event loop is involved, so the sync thread can call it inside a pass.
//
// Every request has a deadline (the whole call) and a stall limit (no byte moved for so
// long); TLS peers and host names are always verified; redirects are never followed; only
// https addresses are accepted, and plain http only for loopback hosts. Nothing of a request
// (headers, tokens, bodies) is ever logged. One object keeps one curl handle (and so its
// connections); it serves one request at a time and may be used from any one thread at a
// time (calls are serialised by a mutex).

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <functional>
#include <memory>
#include <mutex>

class QIODevice;

class DropboxHttp {
public:
    struct Request {
        QByteArray url;
        QList<QByteArray> headers;   // "Name: value"; a "Content-Type" given here is used
        QByteArray body;             // the body, unless `bodyDevice` is set
        QIODevice* bodyDevice = nullptr; // streamed body: `bodySize` bytes from its position
        qint64 bodySize = 0;
        // Receives the body of a 2xx answer in pieces; answering false aborts the transfer.
        // Without it the body is collected in Response::body. Error bodies are always
        // collected.
        std::function<bool(const char* data, size_t length)> sink;
        int connectTimeoutMs = 15000;
        int timeoutMs = 60000;
        int stallTimeoutMs = 30000;
    };

    struct Response {
        long status = 0;            // 0 when no answer arrived
        int curlCode = 0;           // CURLcode; 0 when the transfer completed
        bool timedOut = false;      // the deadline or the stall limit ended the call
        bool connectionReset = false; // the connection broke or the body came short
        bool refused = false;       // the address was not acceptable; nothing was sent
        QByteArray body;
        QByteArray apiResult;       // the Dropbox-API-Result header
        int retryAfterSeconds = -1; // the Retry-After header of a 429
        // The Date header (the server's clock, to the second; invalid without a usable one)
        // and our clock when it arrived (ms since the epoch).
        QDateTime date;
        qint64 dateReceivedMs = 0;
        bool completed() const { return curlCode == 0 && status != 0; }
        bool ok() const { return completed() && status >= 200 && status < 300; }
        // The "error_summary" of a JSON error body, or the body itself for plain text.
        QByteArray errorSummary() const;
    };

    DropboxHttp();
    ~DropboxHttp();
    DropboxHttp(const DropboxHttp&) = delete;
    DropboxHttp& operator=(const DropboxHttp&) = delete;

    Response perform(const Request& request);

    // An HTTP date in its only current form (RFC 7231 IMF-fixdate, "Sun, 06 Nov 1994
    // 08:49:37 GMT"), in UTC; invalid for anything else.
    static QDateTime parseHttpDate(const QByteArray& text);
    // The form of parseHttpDate() (for servers).
    static QByteArray formatHttpDate(const QDateTime& time);

    // Form encoding of the token endpoint's fields (percent-encoded values).
    static QByteArray formEncode(const QList<std::pair<QByteArray, QByteArray>>& fields);

private:
    void* m_curl = nullptr;
    std::mutex m_mutex;
};
