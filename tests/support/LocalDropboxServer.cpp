/*
 * Answers the Dropbox HTTP calls from memory on a loopback port, so a client's sign-in, listing,
 * transfer and conflict handling can be tested without the network. An accept thread gives each
 * connection a thread of its own, which reads a request, has it handled, logs it and writes the
 * answer. Handling checks the token, decodes the JSON argument, runs a registered action, picks a
 * fault and then carries out the call. Accounts, items, change log, faults and request log are
 * shared with the test's thread under one mutex; socket and thread lists have another. Functions
 * ending in "Locked", and the private helpers that read this state, expect the caller to hold the
 * first mutex.
 */
#include "LocalDropboxServer.h"

#include "DropboxPath.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QRandomGenerator>
#include <QTimeZone>
#include <QUrlQuery>
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The 24 random bytes become exactly 32 base64 characters, so no padding is needed. The URL
// alphabet lets a token stand in a query, a form or a header without escaping.
QByteArray randomToken(const char* prefix)
{
    QByteArray bytes(24, Qt::Uninitialized);
    for (auto& b : bytes)
        b = char(QRandomGenerator::system()->bounded(256));
    return QByteArray(prefix) + bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Compact output has no line breaks, which asciiJson relies on to put the text in a header.
QByteArray jsonBytes(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Header values are ASCII: characters above U+007E go as \uXXXX, as Dropbox writes them.
QByteArray asciiJson(const QJsonObject& o)
{
    const QString text = QString::fromUtf8(jsonBytes(o));
    QByteArray out;
    for (QChar c : text) {
        if (c.unicode() > 0x7e || c.unicode() < 0x20)
            out += QByteArray("\\u") + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
        else
            out += char(c.unicode());
    }
    return out;
}

QString formatTime(const QDateTime& t)
{
    return t.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// The JSON times have no fraction, so stored times drop it as well: 12.9 s is kept as 12 s. A time
// read through item() then equals the one a client got in the metadata.
QDateTime wholeSeconds(const QDateTime& t)
{
    return QDateTime::fromSecsSinceEpoch(t.toSecsSinceEpoch(), QTimeZone::utc());
}

// False when the peer is gone or the socket was shut down; part of the data may have been sent by
// then.
bool sendAll(int fd, const char* data, qint64 length)
{
    while (length > 0) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; the default SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, data, size_t(length), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

} // namespace

// Hashes each 4 MiB block, joins the raw digests and hashes those, giving lower-case hex. For 10
// MiB the blocks are 4, 4 and 2 MiB, so the outer hash covers 3 x 32 = 96 bytes. Empty data has no
// blocks and gives the hash of nothing.
QString LocalDropboxServer::contentHash(const QByteArray& data)
{
    QByteArray digests;
    const qint64 block = 4 * 1024 * 1024;
    for (qint64 at = 0; at < data.size(); at += block)
        digests += QCryptographicHash::hash(data.mid(at, block), QCryptographicHash::Sha256);
    return QString::fromLatin1(QCryptographicHash::hash(digests, QCryptographicHash::Sha256).toHex());
}

LocalDropboxServer::LocalDropboxServer()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free one, so servers in tests running in parallel don't
    // collide. getsockname below reads back which it was.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listenFd, 64) != 0)
        qFatal("LocalDropboxServer: cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last: the thread uses the listening socket, and the port must be known before a
    // caller asks for the URL.
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

// Stops in a fixed order: raise the flag, wake the sleepers, end the accept thread, and only then
// shut down and join the connections. With the accept thread gone, no connection can be added to
// the lists afterwards.
LocalDropboxServer::~LocalDropboxServer()
{
    m_stopping = true;
    {
        // Taking the mutex closes a gap: a thread in sleepFor has either not yet tested the flag,
        // and will see it set, or is already waiting and gets the notification.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopCv.notify_all();
    }
    ::shutdown(m_listenFd, SHUT_RDWR);
    ::close(m_listenFd);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        // Shutting down, not closing, wakes a thread blocked in recv or send. The descriptor stays
        // its thread's to close, at the end of serve.
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        // Taken out of the member so that the joins run without the mutex: serve locks it on its
        // way out, and joining under it would deadlock.
        threads.swap(m_threads);
    }
    for (auto& t : threads)
        t.join();
}

QString LocalDropboxServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

// API, content and web addresses are one and the same server, since handle tells the calls apart
// by path alone. The timeouts are in milliseconds.
DropboxConfig LocalDropboxServer::config() const
{
    DropboxConfig c;
    c.appKey = QString::fromLatin1(AppKey);
    c.apiBaseUrl = baseUrl();
    c.contentBaseUrl = baseUrl();
    c.webBaseUrl = baseUrl();
    c.connectTimeoutMs = 3000;
    c.callTimeoutMs = 10000;
    c.stallTimeoutMs = 1000;
    c.keyringTimeoutMs = 20000;
    return c;
}

void LocalDropboxServer::acceptLoop()
{
    while (!m_stopping) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes a blocked accept fail, and the flag, set before it,
        // tells that apart from a passing error, after which the loop goes on.
        if (fd < 0) {
            if (m_stopping)
                return;
            continue;
        }
        // Head and body go out in separate sends; without TCP_NODELAY a small body could wait for
        // the client's acknowledgement of the head.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Descriptor and thread are recorded under one lock, so the destructor finds both or
        // neither. The new thread may finish before this block ends, but it needs the same mutex
        // to take its descriptor out again.
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_fds.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

// Sleeps for a stall, yet ends at once when the server is being destroyed. True when the full time
// passed, false when stopped, which tells serve to give the connection up.
bool LocalDropboxServer::sleepFor(int ms)
{
    std::unique_lock<std::mutex> lock(m_stopMutex);
    return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

// Reads one request. Bytes received beyond its body go back into pending, where the next call
// begins, so requests sent back to back on one connection are not lost. False ends the connection:
// the peer closed, the request line is malformed or a size limit was passed.
bool LocalDropboxServer::readRequest(int fd, QByteArray& pending, HttpRequest* request)
{
    QByteArray buffer = pending;
    pending.clear();
    char chunk[65536];
    int headerEnd = -1;
    while ((headerEnd = buffer.indexOf("\r\n\r\n")) < 0) {
        // Tested before each further read, so a peer that never sends the blank line is dropped
        // once more than 64 KiB have piled up.
        if (buffer.size() > 65536)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
    }
    // Splitting at the line feed leaves a carriage return on the lines, which the trimming below
    // removes.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() < 3)
        return false;
    request->method = first[0];
    request->target = first[1];
    request->headers.clear();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        // Names are stored in lower case, so lookups elsewhere must use lower case too:
        // "Dropbox-API-Arg" is found as "dropbox-api-arg". A line without a colon, or with nothing
        // before it, is skipped.
        if (colon > 0)
            request->headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    QByteArray rest = buffer.mid(headerEnd + 4);
    // The body's length comes from Content-Length alone. A missing or unreadable value counts as
    // 0, and more than 1 GiB is refused.
    const qint64 length = request->headers.value("content-length", "0").toLongLong();
    if (length < 0 || length > 1024LL * 1024 * 1024)
        return false;
    // Such a client holds its body back until told to go on, so the reading below would wait for
    // it. When the body came along with the head there is nothing to ask for. The interim answer
    // is 25 bytes long.
    if (request->headers.value("expect").toLower() == "100-continue" && rest.size() < length)
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    while (rest.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        rest.append(chunk, n);
    }
    request->body = rest.left(length);
    // Empty unless the client sent the start of another request: with 120 bytes after the head and
    // a length of 100, the last 20 are kept.
    pending = rest.mid(length);
    return true;
}

// Serves one connection, request after request, until the peer closes, a fault cuts the answer
// short or the server stops. It owns the descriptor and closes it at the end.
void LocalDropboxServer::serve(int fd)
{
    QByteArray pending;
    while (!m_stopping) {
        HttpRequest request;
        if (!readRequest(fd, pending, &request))
            break;
        Request entry;
        entry.method = request.method;
        HttpResponse response = handle(request, &entry);
        entry.status = response.status;
        {
            // Logged before a byte of the answer is sent, so a test that has its reply will find
            // the request in the log. handle has released this mutex by now.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_log.append(entry);
        }
        // A plain stall comes before the status line, so the client sees no response at all
        // meanwhile. A stall within the body is made further down.
        if (response.stallMs > 0 && !response.stallInBody && !sleepFor(response.stallMs))
            break;
        // Content-Length states the full body even when a fault will cut it, which is how the
        // client can notice that bytes are missing.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\nContent-Length: "
            + QByteArray::number(response.body.size()) + "\r\n";
        {
            // The Date header from the server's own (adjustable) clock.
            std::lock_guard<std::mutex> lock(m_mutex);
            // Both the switch and now() read state guarded by this mutex. The C locale keeps day
            // and month names English, as HTTP requires.
            if (m_sendDate)
                head += "Date: " + QLocale::c().toString(now(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1()
                    + "\r\n";
        }
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        if (!sendAll(fd, head.constData(), head.size()))
            break;
        if (response.cutAfter >= 0) {
            // A cut beyond the body's size sends the whole body, and the connection still ends.
            // With a stall in the body, the client gets these bytes, then silence, then the end.
            sendAll(fd, response.body.constData(), qMin<qint64>(response.cutAfter, response.body.size()));
            if (response.stallInBody)
                sleepFor(response.stallMs);
            break; // the connection ends with the body short
        }
        if (!sendAll(fd, response.body.constData(), response.body.size()))
            break;
    }
    // Removed from the list and closed under one lock. Otherwise the destructor could shut down a
    // number the system had already given to another socket.
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    m_fds.erase(std::remove(m_fds.begin(), m_fds.end(), fd), m_fds.end());
    ::close(fd);
}

// The error tag is the summary's first part: "path/not_found/" gives the tag "path". The rest of
// the reason is in error_summary only.
static QByteArray errorBody(const QString& summary)
{
    const QString tag = summary.section(QLatin1Char('/'), 0, 0);
    return jsonBytes(QJsonObject {{QStringLiteral("error_summary"), summary},
                                  {QStringLiteral("error"), QJsonObject {{QStringLiteral(".tag"), tag}}}});
}

// A macro, because it returns from the function that uses it. The do-while makes it one statement,
// so it can stand after an if without braces.
#define ERROR_RESPONSE(code, summary) \
    do { HttpResponse r; r.status = (code); r.body = errorBody(QString::fromUtf8(summary)); \
         r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json")); return r; } while (0)

// Works under m_mutex from routing to the finished answer, so requests on several connections take
// effect one after another. The lock is let go only while a registered action runs. What the log
// needs is filled into entry as soon as it is known, so refused calls are logged too.
LocalDropboxServer::HttpResponse LocalDropboxServer::handle(const HttpRequest& request, Request* entry)
{
    const QUrl url(QString::fromLatin1(request.target));
    QString path = url.path();
    QByteArray endpoint = path.toUtf8();
    // The log, the faults and the actions use the name without the version: "/2/files/upload" is
    // "files/upload", and "/oauth2/token" is "oauth2/token".
    if (endpoint.startsWith("/2/"))
        endpoint = endpoint.mid(3);
    else if (endpoint.startsWith('/'))
        endpoint = endpoint.mid(1);
    entry->endpoint = endpoint;

    std::unique_lock<std::mutex> lock(m_mutex);
    if (endpoint == "oauth2/authorize" && request.method == "GET") {
        const Authorization a = authorizeLocked(url);
        HttpResponse r;
        if (!a.ok) {
            r.status = 400;
            r.body = "invalid authorisation request";
        } else if (a.redirect.isValid()) {
            r.status = 302;
            r.headers.append(QPair<QByteArray, QByteArray>("Location", a.redirect.toString(QUrl::FullyEncoded).toUtf8()));
        } else {
            r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "text/html"));
            r.body = "<html><body><p>Enter this code into Murmelo:</p><code id=\"code\">" + a.code + "</code></body></html>";
        }
        return r;
    }
    if (request.method != "POST") {
        HttpResponse r;
        r.status = 405;
        return r;
    }
    if (endpoint == "oauth2/token") {
        // Only a Status fault acts on this endpoint. No path is passed, so a fault registered for
        // a path does not match here.
        if (std::optional<Fault> f = takeFault(endpoint, QString()); f && f->kind == Fault::Status) {
            HttpResponse r;
            r.status = f->status;
            r.body = f->body;
            if (f->retryAfter >= 0)
                r.headers.append(QPair<QByteArray, QByteArray>("Retry-After", QByteArray::number(f->retryAfter)));
            return r;
        }
        return tokenEndpoint(request, entry);
    }
    // The two oauth2 endpoints were dealt with above; what remains must be under "/2/", so a call
    // without the version gets 404.
    if (!request.target.startsWith("/2/")) {
        HttpResponse r;
        r.status = 404;
        return r;
    }

    // Every call of the API carries a valid access token.
    const QByteArray authorization = request.headers.value("authorization");
    if (!authorization.startsWith("Bearer "))
        ERROR_RESPONSE(401, "missing_access_token/");
    const QByteArray token = authorization.mid(7).trimmed();
    if (!m_accessTokens.contains(token))
        ERROR_RESPONSE(401, "invalid_access_token/");
    // A token is already expired in its last second, so a lifetime of 0 gives one that is refused
    // at once. The summaries differ: an unknown or revoked token is "invalid", one past its time
    // "expired".
    if (m_accessTokens.value(token) <= now())
        ERROR_RESPONSE(401, "expired_access_token/");

    // Handled before the argument is decoded, as the call needs none. Revoking one access token
    // ends its whole grant: the refresh token is marked unusable and the other access tokens made
    // from it are removed. The map being walked is not changed, so the iterator stays valid.
    if (endpoint == "auth/token/revoke") {
        const QByteArray refresh = m_accessToRefresh.value(token);
        m_refreshTokens.insert(refresh, false);
        for (auto it = m_accessToRefresh.begin(); it != m_accessToRefresh.end(); ++it)
            if (it.value() == refresh)
                m_accessTokens.remove(it.key());
        m_accessTokens.remove(token);
        HttpResponse r;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
        r.body = "null";
        return r;
    }

    // For these calls the request or response body is the file's data, so the JSON argument comes
    // in the Dropbox-API-Arg header. The other calls carry it as their body.
    const bool content = endpoint == "files/download" || endpoint == "files/upload"
        || endpoint.startsWith("files/upload_session/");
    QJsonObject arg;
    if (content) {
        const QByteArray header = request.headers.value("dropbox-api-arg");
        // Clients must escape what is above U+007E, as asciiJson does. A raw UTF-8 name in the
        // header is refused, so a client that forgets the escaping fails its test.
        for (char c : header)
            if (uchar(c) > 0x7e) {
                HttpResponse r;
                r.status = 400;
                r.body = "Error in call to API function: Dropbox-API-Arg header must be ascii; escape other characters";
                return r;
            }
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(header, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            HttpResponse r;
            r.status = 400;
            r.body = "Error in call to API function: could not decode Dropbox-API-Arg";
            return r;
        }
        arg = doc.object();
        if (endpoint != "files/download"
            && !request.headers.value("content-type").startsWith("application/octet-stream")) {
            HttpResponse r;
            r.status = 400;
            r.body = "Bad HTTP \"Content-Type\" header; expecting application/octet-stream";
            return r;
        }
    } else {
        if (!request.headers.value("content-type").startsWith("application/json")) {
            HttpResponse r;
            r.status = 400;
            r.body = "Bad HTTP \"Content-Type\" header; expecting application/json";
            return r;
        }
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            HttpResponse r;
            r.status = 400;
            r.body = "Error in call to API function: request body could not be decoded as JSON";
            return r;
        }
        arg = doc.object();
    }
    // Finishing an upload session names the file inside "commit", so the path is looked for there
    // too. Calls that name none, such as a listing's continuation, leave it empty.
    entry->path = arg.value(QLatin1String("path")).toString();
    if (entry->path.isEmpty() && arg.contains(QLatin1String("commit")))
        entry->path = arg.value(QLatin1String("commit")).toObject().value(QLatin1String("path")).toString();

    // Runs the first registered action that fits, before the call takes effect: a test can change
    // a file between a client's decision and its request. An empty path fits every path. Paths are
    // compared by lowerOf, so case and a missing leading slash don't matter.
    for (qsizetype i = 0; i < m_callActions.size(); ++i) {
        const CallAction& a = m_callActions.at(i);
        if (a.endpoint == endpoint && (a.path.isEmpty() || lowerOf(a.path) == lowerOf(entry->path))) {
            // Taken out before it runs, so it runs once even if another request arrives while the
            // mutex is free.
            const std::function<void()> action = m_callActions.takeAt(i).action;
            // Actions may call the public functions, such as putFile, which lock this mutex
            // themselves; it isn't recursive, so holding it would deadlock. Nothing looked up
            // before this point in m_items may be used after it.
            lock.unlock();
            action();
            lock.lock();
            break;
        }
    }

    const std::optional<Fault> fault = takeFault(endpoint, entry->path);
    // A Status fault answers in place of the call, so nothing is stored or deleted. The other
    // kinds let dispatch run first: an upload with a stall or a cut answer is stored although the
    // client may see it fail.
    if (fault && fault->kind == Fault::Status) {
        HttpResponse r;
        r.status = fault->status;
        // Without a body of its own, 429 gets "too_many_requests/" and another status, such as
        // 503, "internal_error/".
        r.body = fault->body.isEmpty()
            ? errorBody(fault->status == 429 ? QStringLiteral("too_many_requests/") : QStringLiteral("internal_error/"))
            : fault->body;
        if (fault->retryAfter >= 0)
            r.headers.append(QPair<QByteArray, QByteArray>("Retry-After", QByteArray::number(fault->retryAfter)));
        return r;
    }
    // Passes the fault to commitUpload through a member. The mutex is held from here until the
    // reset, so another connection's upload can't pick it up.
    m_corruptNextCommit = fault && fault->kind == Fault::CorruptStored;
    HttpResponse response = dispatch(endpoint, arg, request);
    m_corruptNextCommit = false;
    if (fault) {
        switch (fault->kind) {
        case Fault::Stall:
            response.stallMs = fault->stallMs;
            break;
        case Fault::CutBody:
            response.cutAfter = fault->cutAfter;
            break;
        case Fault::StallBody:
            response.cutAfter = fault->cutAfter;
            response.stallMs = fault->stallMs;
            response.stallInBody = true;
            break;
        // Falsifies only the answer; the stored file is untouched. Uploads report the hash in the
        // JSON body, downloads in the result header, so both places are covered.
        case Fault::WrongHash:
            if ((endpoint == "files/upload" || endpoint == "files/upload_session/finish") && response.status == 200) {
                QJsonObject o = QJsonDocument::fromJson(response.body).object();
                o.insert(QStringLiteral("content_hash"), contentHash("not the content"));
                response.body = jsonBytes(o);
            }
            for (auto& [name, value] : response.headers) {
                if (name == "Dropbox-API-Result") {
                    QJsonObject o = QJsonDocument::fromJson(value).object();
                    o.insert(QStringLiteral("content_hash"), contentHash("not the content"));
                    value = asciiJson(o);
                }
            }
            break;
        // Both were dealt with before the switch.
        case Fault::Status:
        case Fault::CorruptStored:
            break;
        }
    }
    return response;
}

// Gives the first fault, in the order added, that fits the call; an empty endpoint or path fits
// all. The path ignores case but is otherwise compared as it stands, so it needs its leading
// slash.
std::optional<LocalDropboxServer::Fault> LocalDropboxServer::takeFault(const QByteArray& endpoint, const QString& path)
{
    for (int i = 0; i < m_faults.size(); ++i) {
        Fault& f = m_faults[i];
        if (!f.endpoint.isEmpty() && f.endpoint != endpoint)
            continue;
        if (!f.path.isEmpty() && f.path.compare(path, Qt::CaseInsensitive) != 0)
            continue;
        // Copied first, because removing the fault would leave the reference dangling. With times
        // 2, the first match leaves 1, the second reaches 0 and removes it. A count of 0 or less
        // stays until clearFaults.
        Fault copy = f;
        if (f.times > 0 && --f.times == 0)
            m_faults.removeAt(i);
        return copy;
    }
    return std::nullopt;
}

// Trades an authorisation code or a refresh token for a new access token. Refusals are 400 with an
// OAuth error name, a different shape from the API's error_summary. Needs m_mutex held.
LocalDropboxServer::HttpResponse LocalDropboxServer::tokenEndpoint(const HttpRequest& request, Request* entry)
{
    const QUrlQuery form(QString::fromUtf8(request.body));
    auto field = [&](const char* name) {
        return form.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded).toUtf8();
    };
    entry->grantType = field("grant_type");
    auto fail = [](const char* error) {
        HttpResponse r;
        r.status = 400;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
        r.body = jsonBytes(QJsonObject {{QStringLiteral("error"), QString::fromLatin1(error)},
                                        {QStringLiteral("error_description"), QStringLiteral("refused")}});
        return r;
    };
    if (!request.headers.value("content-type").startsWith("application/x-www-form-urlencoded"))
        return fail("invalid_request");
    if (field("client_id") != AppKey)
        return fail("invalid_client");
    QJsonObject answer;
    QByteArray refresh;
    if (entry->grantType == "authorization_code") {
        const QByteArray code = field("code");
        auto it = m_codes.find(code);
        if (it == m_codes.end() || it->used)
            return fail("invalid_grant");
        // Marked before the checks below, so a wrong verifier or redirect uses the code up as
        // well, and a second try with the same code is refused.
        it->used = true;
        const QByteArray verifier = field("code_verifier");
        // The PKCE check: the unpadded base64url SHA-256 of the verifier must be the challenge
        // given at authorisation. Verifiers under 43 characters, the standard's minimum, are
        // refused even if the hash fits.
        const QByteArray challenge = QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                         .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (verifier.size() < 43 || challenge != it->challenge)
            return fail("invalid_grant");
        // Must be the same text as at authorisation. When the code was shown on the page there was
        // none, and here it must be empty or left out.
        if (QString::fromUtf8(field("redirect_uri")) != it->redirect)
            return fail("invalid_grant");
        refresh = randomToken("rt.");
        m_refreshTokens.insert(refresh, true);
        m_issued.append(refresh);
        answer.insert(QStringLiteral("refresh_token"), QString::fromLatin1(refresh));
    } else if (entry->grantType == "refresh_token") {
        refresh = field("refresh_token");
        // An unknown token and a revoked one, stored as false, are refused alike. A refresh gives
        // no new refresh token, so the client goes on using the one it has.
        if (!m_refreshTokens.value(refresh, false))
            return fail("invalid_grant");
    } else {
        return fail("unsupported_grant_type");
    }
    const QByteArray access = randomToken("sl.");
    // Counted on the server's adjustable clock: moving the clock forward by the lifetime expires
    // the token without waiting.
    m_accessTokens.insert(access, now().addSecs(m_tokenLifetime));
    // Remembers the grant behind the access token, so that auth/token/revoke can end its siblings.
    m_accessToRefresh.insert(access, refresh);
    m_issued.append(access);
    answer.insert(QStringLiteral("access_token"), QString::fromLatin1(access));
    answer.insert(QStringLiteral("token_type"), QStringLiteral("bearer"));
    answer.insert(QStringLiteral("expires_in"), double(m_tokenLifetime));
    answer.insert(QStringLiteral("account_id"), accountId());
    answer.insert(QStringLiteral("uid"), QStringLiteral("12345"));
    HttpResponse r;
    r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
    r.body = jsonBytes(answer);
    return r;
}

// The browser's part of the sign-in without HTTP, for tests that play the user. Logged like a real
// request, but with status 200 even where the HTTP route would answer 302.
LocalDropboxServer::Authorization LocalDropboxServer::authorize(const QUrl& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Request entry;
    entry.method = "GET";
    entry.endpoint = "oauth2/authorize";
    const Authorization a = authorizeLocked(url);
    entry.status = a.ok ? 200 : 400;
    m_log.append(entry);
    return a;
}

// Checks the request and issues a one-time code tied to its challenge and redirect address, which
// tokenEndpoint compares later. Requests without an S256 challenge or without offline access are
// refused, and no code is made.
LocalDropboxServer::Authorization LocalDropboxServer::authorizeLocked(const QUrl& url)
{
    Authorization a;
    const QUrlQuery q(url);
    auto value = [&](const char* name) { return q.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded); };
    if (value("client_id") != QLatin1String(AppKey) || value("response_type") != QLatin1String("code")
        || value("code_challenge_method") != QLatin1String("S256") || value("code_challenge").isEmpty()
        || value("token_access_type") != QLatin1String("offline"))
        return a;
    a.code = randomToken("code.");
    Grant grant;
    grant.challenge = value("code_challenge").toUtf8();
    grant.redirect = value("redirect_uri");
    m_codes.insert(a.code, grant);
    if (!grant.redirect.isEmpty()) {
        QUrl redirect(grant.redirect);
        // Built from the redirect address's own query, so items already in it are kept.
        QUrlQuery rq(redirect);
        rq.addQueryItem(QStringLiteral("code"), QString::fromLatin1(a.code));
        // Encoded before it is added, because QUrlQuery takes its input as already in URL form: a
        // state of "a%26b" would otherwise reach the client as "a&b".
        rq.addQueryItem(QStringLiteral("state"), QString::fromUtf8(QUrl::toPercentEncoding(value("state"))));
        redirect.setQuery(rq);
        a.redirect = redirect;
    }
    a.ok = true;
    return a;
}

// ---------------------------------------------------------------- the namespace

QString LocalDropboxServer::lowerOf(const QString& path)
{
    QString p = path;
    // Gives the key an item is stored under. "Docs/A/" becomes "/Docs/A" and is then lower-cased;
    // "" and "/" both become "", the root. The root has no entry in m_items, so callers treat the
    // empty key on its own.
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    if (!p.isEmpty() && !p.startsWith(QLatin1Char('/')))
        p.prepend(QLatin1Char('/'));
    return DropboxPath::lowerCased(p);
}

// "/a/b" gives "/a"; "/a" gives "", the root, and so does the root itself.
static QString parentOf(const QString& lower)
{
    const int slash = lower.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QString() : lower.left(slash);
}

QString LocalDropboxServer::displayFor(const QString& lower) const
{
    return lower.isEmpty() ? QString() : m_items.value(lower).pathDisplay;
}

// A counter in hex shared by all files: a revision is not used twice, and writing the same content
// again still gives a new one.
QString LocalDropboxServer::newRev()
{
    return QString::number(++m_revCounter, 16);
}

// Copies the names from the stored item, so it must come after the insertion. removeLocked writes
// its own entries, since there the item is already gone.
void LocalDropboxServer::logChange(const QString& lower)
{
    const Entry e = m_items.value(lower);
    m_changes.push_back({++m_seq, lower, e.pathDisplay, e.name});
}

// Creates the missing folders from the top down, the last part included. False when a file stands
// where a folder is needed. Stored items have their parent folders stored too, so below the first
// missing folder nothing exists, and a refusal comes before anything was created.
bool LocalDropboxServer::ensureFolders(const QString& lowerParent, const QString& displayParent)
{
    if (lowerParent.isEmpty())
        return true;
    const QStringList lowers = lowerParent.mid(1).split(QLatin1Char('/'));
    QStringList names = displayParent.mid(1).split(QLatin1Char('/'));
    // Extra slashes make the counts differ: "/A/" splits into "A" and an empty part against the
    // single "a". The lower-case names are used then.
    if (names.size() != lowers.size())
        names = lowers;
    QString soFar;
    for (int i = 0; i < lowers.size(); ++i) {
        const QString parent = soFar;
        soFar += QLatin1Char('/') + lowers[i];
        auto it = m_items.find(soFar);
        if (it != m_items.end()) {
            if (!it->folder)
                return false;
            continue;
        }
        Entry e;
        e.name = names[i];
        // Built on the parent's stored spelling: a request for "/DOCS/New" under an existing
        // "/Docs" shows as "/Docs/New".
        e.pathDisplay = displayFor(parent) + QLatin1Char('/') + names[i];
        e.folder = true;
        e.id = QStringLiteral("id:folder%1").arg(m_idCounter++);
        m_items.insert(soFar, e);
        logChange(soFar);
    }
    return true;
}

// Stores a file and returns its new revision, creating parent folders as needed. Empty when the
// path is the root, names a folder or leads through a file. Conflict rules are commitUpload's
// business; this overwrites.
QString LocalDropboxServer::putLocked(const QString& path, const QByteArray& content, const QDateTime& clientModified,
                                      QString* lowerOut)
{
    const QString lower = lowerOf(path);
    if (lower.isEmpty())
        return QString();
    QString display = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    const QString name = display.mid(display.lastIndexOf(QLatin1Char('/')) + 1);
    if (!ensureFolders(parentOf(lower), display.left(display.lastIndexOf(QLatin1Char('/')))))
        return QString();
    Entry e = m_items.value(lower);
    if (m_items.contains(lower) && e.folder)
        return QString();
    // Only a new file gets a name, spelling and id. Overwriting "/Docs/A.txt" through
    // "/docs/a.TXT" keeps the old ones and changes content, revision and times.
    if (!m_items.contains(lower)) {
        e.name = name;
        e.pathDisplay = displayFor(parentOf(lower)) + QLatin1Char('/') + name;
        e.id = QStringLiteral("id:file%1").arg(m_idCounter++);
    }
    e.folder = false;
    e.content = content;
    e.rev = newRev();
    e.serverModified = wholeSeconds(now());
    // Without a valid client time, the server's own is taken for both.
    e.clientModified = clientModified.isValid() ? wholeSeconds(clientModified) : e.serverModified;
    m_items.insert(lower, e);
    logChange(lower);
    if (lowerOut)
        *lowerOut = lower;
    return e.rev;
}

// Removes an item and, for a folder, what is below it, logging each one. The added slash keeps
// "/ab" when "/a" is removed. lower must not be empty, as every path starts with "/"; the callers
// make sure of that by asking for a stored item.
void LocalDropboxServer::removeLocked(const QString& lower)
{
    // Gathered first, since removing while walking the map would invalidate the iterator.
    QStringList doomed;
    for (auto it = m_items.begin(); it != m_items.end(); ++it)
        if (it.key() == lower || it.key().startsWith(lower + QLatin1Char('/')))
            doomed.append(it.key());
    // In descending order a path comes after its own extensions, so "/a/b" is removed and logged
    // before "/a".
    std::sort(doomed.begin(), doomed.end(), std::greater<QString>());
    for (const QString& d : doomed) {
        const Entry e = m_items.value(d);
        m_items.remove(d);
        m_changes.push_back({++m_seq, d, e.pathDisplay, e.name});
    }
}

// The caller makes sure the item exists. The tag goes where an answer may be a file or a folder:
// listings, get_metadata and deletions.
QJsonObject LocalDropboxServer::metadataJson(const QString& lower, bool withTag) const
{
    const Entry e = m_items.value(lower);
    QJsonObject o {
        {QStringLiteral("name"), e.name},
        {QStringLiteral("path_lower"), lower},
        {QStringLiteral("path_display"), e.pathDisplay},
        {QStringLiteral("id"), e.id},
    };
    if (withTag)
        o.insert(QStringLiteral(".tag"), e.folder ? QStringLiteral("folder") : QStringLiteral("file"));
    if (!e.folder) {
        o.insert(QStringLiteral("client_modified"), formatTime(e.clientModified));
        o.insert(QStringLiteral("server_modified"), formatTime(e.serverModified));
        o.insert(QStringLiteral("rev"), e.rev);
        o.insert(QStringLiteral("size"), double(e.content.size()));
        // Worked out from the stored bytes on each call, so after a CorruptStored fault the
        // metadata shows the hash of the altered content.
        o.insert(QStringLiteral("content_hash"), contentHash(e.content));
        o.insert(QStringLiteral("is_downloadable"), true);
    }
    return o;
}

QString LocalDropboxServer::putFile(const QString& path, const QByteArray& content, const QDateTime& clientModified)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return putLocked(path, content, clientModified, nullptr);
}

// False when the path is the root, something is already there or a file is in the way. Missing
// parents are created.
bool LocalDropboxServer::createFolder(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString lower = lowerOf(path);
    // ensureFolders accepts folders that already exist, so this test is what makes a second
    // creation fail.
    if (lower.isEmpty() || m_items.contains(lower))
        return false;
    return ensureFolders(lower, path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path);
}

bool LocalDropboxServer::removeItem(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString lower = lowerOf(path);
    if (!m_items.contains(lower))
        return false;
    removeLocked(lower);
    return true;
}

std::optional<LocalDropboxServer::Item> LocalDropboxServer::item(const QString& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_items.constFind(lowerOf(path));
    if (it == m_items.constEnd())
        return std::nullopt;
    return Item {it->pathDisplay, it->folder, it->content, it->rev, it->serverModified, it->clientModified, it->id};
}

QStringList LocalDropboxServer::paths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList list;
    for (const Entry& e : m_items)
        list.append(e.pathDisplay);
    return list;
}

// Shifts the Date header, the server times of later writes and the expiry of tokens; negative
// seconds set the clock back.
void LocalDropboxServer::setClockOffset(qint64 seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockOffset = seconds;
}

void LocalDropboxServer::setSendsDate(bool send)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendDate = send;
}

// Reads the offset without locking, so the caller holds m_mutex.
QDateTime LocalDropboxServer::now() const
{
    return QDateTime::currentDateTimeUtc().addSecs(m_clockOffset);
}

void LocalDropboxServer::setPageSize(int entries)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // At least 1: with 0 a listing that has entries would report more forever and never move on.
    m_pageSize = qMax(1, entries);
}

// Cursors carry the epoch they were made in, so the ones handed out so far now get "reset/", and
// the client has to list afresh.
void LocalDropboxServer::resetCursors()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_epoch;
}

// Applies to files/upload, where a body of more than this many bytes gets 413; exactly this many
// pass. Upload sessions are not measured against it.
void LocalDropboxServer::setUploadLimit(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_uploadLimit = bytes;
}

// Takes effect for tokens issued from now on; those already out keep their expiry.
void LocalDropboxServer::setAccessTokenLifetime(qint64 seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenLifetime = seconds;
}

// The tokens stay known, so the answer is "expired_access_token/" and a refresh still works.
void LocalDropboxServer::expireAccessTokens()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_accessTokens.begin(); it != m_accessTokens.end(); ++it)
        it.value() = now().addSecs(-1);
}

// Here access tokens become unknown and refresh tokens are refused, so the client must be
// authorised again.
void LocalDropboxServer::revokeAllGrants()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_refreshTokens.begin(); it != m_refreshTokens.end(); ++it)
        it.value() = false;
    m_accessTokens.clear();
}

QList<QByteArray> LocalDropboxServer::issuedTokens() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_issued;
}

QList<LocalDropboxServer::Request> LocalDropboxServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

int LocalDropboxServer::requestCount(const QByteArray& endpoint) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (endpoint.isEmpty())
        return int(m_log.size());
    return int(std::count_if(m_log.begin(), m_log.end(), [&](const Request& r) { return r.endpoint == endpoint; }));
}

void LocalDropboxServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

void LocalDropboxServer::addFault(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.append(fault);
}

// Drops the actions of onCall that haven't run as well.
void LocalDropboxServer::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    m_callActions.clear();
}

// The action runs once, on the connection's thread and not the caller's, before the matching call
// is carried out; the client's answer waits until it returns.
void LocalDropboxServer::onCall(const QByteArray& endpoint, const QString& path, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callActions.append(CallAction {endpoint, path, std::move(action)});
}

// ---------------------------------------------------------------- cursors and listings

QByteArray LocalDropboxServer::makeCursor(const QJsonObject& state) const
{
    QJsonObject s = state;
    // The cursor is the listing's whole state as base64url JSON, so the server stores nothing per
    // listing. Adding the epoch here covers first, next and latest cursors alike.
    s.insert(QStringLiteral("e"), m_epoch);
    return jsonBytes(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::optional<QJsonObject> LocalDropboxServer::readCursor(const QByteArray& cursor) const
{
    const QByteArray decoded = QByteArray::fromBase64(cursor, QByteArray::Base64UrlEncoding);
    const QJsonDocument doc = QJsonDocument::fromJson(decoded);
    // Text that is not a cursor fails to parse as a JSON object or lacks the phase, "ph". The
    // epoch is checked by the caller, as it calls for another error.
    if (!doc.isObject() || !doc.object().contains(QLatin1String("ph")))
        return std::nullopt;
    return doc.object();
}

// The scope itself is left out. For "/a", "/a/b" is in scope, "/a/b/c" only when recursive, and
// "/ab" not at all. The root is "", which the same tests handle: each path starts with "/", and
// "/a" has the parent "".
static bool inScope(const QString& lower, const QString& scope, bool recursive)
{
    if (lower == scope)
        return false;
    if (recursive)
        return lower.startsWith(scope + QLatin1Char('/'));
    return parentOf(lower) == scope;
}

// Gives one page and the cursor for the next. In the phase "list" the entries are the items there
// now, in "changes" what happened after "s" up to and including "u"; "p" is the folder, "r"
// recursion and "o" the entries already given.
LocalDropboxServer::HttpResponse LocalDropboxServer::listPage(const QJsonObject& state)
{
    const QString scope = state.value(QLatin1String("p")).toString();
    const bool recursive = state.value(QLatin1String("r")).toBool();
    const qint64 offset = qint64(state.value(QLatin1String("o")).toDouble());
    QJsonArray all;
    QJsonObject next = state;
    if (state.value(QLatin1String("ph")).toString() == QLatin1String("list")) {
        for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it)
            if (inScope(it.key(), scope, recursive))
                all.append(metadataJson(it.key(), true));
    } else {
        const qint64 from = qint64(state.value(QLatin1String("s")).toDouble());
        qint64 upto = qint64(state.value(QLatin1String("u")).toDouble(-1));
        // -1 means the range is still open, and the first page closes it at the newest change.
        // Further pages carry that end with them, so changes logged between pages don't extend the
        // range and wait for the next round.
        if (upto < 0)
            upto = m_seq;
        next.insert(QStringLiteral("u"), double(upto));
        // One entry per path, the last change replacing earlier ones: a file written three times
        // is reported once.
        QMap<QString, Change> latest;
        for (const Change& c : m_changes)
            if (c.seq > from && c.seq <= upto && inScope(c.lower, scope, recursive))
                latest.insert(c.lower, c);
        QStringList deleted, present;
        for (auto it = latest.constBegin(); it != latest.constEnd(); ++it)
            (m_items.contains(it.key()) ? present : deleted).append(it.key());
        // Children before their folder. Deletions also come ahead of the items present, so a
        // folder replaced by a file is cleared before the file appears.
        std::sort(deleted.begin(), deleted.end(), std::greater<QString>());
        for (const QString& d : deleted) {
            const Change c = latest.value(d);
            all.append(QJsonObject {{QStringLiteral(".tag"), QStringLiteral("deleted")},
                                    {QStringLiteral("name"), c.name},
                                    {QStringLiteral("path_lower"), c.lower},
                                    {QStringLiteral("path_display"), c.display}});
        }
        for (const QString& p : present)
            all.append(metadataJson(p, true));
    }
    QJsonArray page;
    for (qint64 i = offset; i < all.size() && i < offset + m_pageSize; ++i)
        page.append(all.at(i));
    // With 7 entries and pages of 2, offset 4 gives 4 + 2 < 7, so there is more; offset 6 gives
    // the last entry and ends the listing.
    const bool hasMore = offset + m_pageSize < all.size();
    if (hasMore) {
        next.insert(QStringLiteral("o"), double(offset + m_pageSize));
    } else {
        // After a first listing, changes are followed from where it began, not from now, so what
        // changed while its pages were fetched is still reported. After a round of changes they go
        // on from that round's end.
        const qint64 upto = state.value(QLatin1String("ph")).toString() == QLatin1String("list")
            ? qint64(state.value(QLatin1String("s")).toDouble())
            : qint64(next.value(QLatin1String("u")).toDouble());
        next = QJsonObject {{QStringLiteral("ph"), QStringLiteral("changes")},
                            {QStringLiteral("p"), scope},
                            {QStringLiteral("r"), recursive},
                            {QStringLiteral("s"), double(upto)},
                            {QStringLiteral("u"), -1},
                            {QStringLiteral("o"), 0}};
    }
    HttpResponse r;
    r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
    r.body = jsonBytes(QJsonObject {{QStringLiteral("entries"), page},
                                    {QStringLiteral("cursor"), QString::fromLatin1(makeCursor(next))},
                                    {QStringLiteral("has_more"), hasMore}});
    return r;
}

// ---------------------------------------------------------------- the calls

LocalDropboxServer::HttpResponse LocalDropboxServer::commitUpload(const QJsonObject& arg, const QByteArray& data)
{
    // Shared by files/upload and the end of an upload session. The checks come before anything is
    // stored, so a refused upload leaves the old file and its revision in place.
    const QString path = arg.value(QLatin1String("path")).toString();
    const QString lower = lowerOf(path);
    if (lower.isEmpty() || !path.startsWith(QLatin1Char('/')))
        ERROR_RESPONSE(409, "path/malformed_path/");
    const QString hash = arg.value(QLatin1String("content_hash")).toString();
    // The hash is optional. It is compared with the bytes received, before a CorruptStored fault
    // alters them.
    if (!hash.isEmpty() && hash != contentHash(data))
        ERROR_RESPONSE(409, "content_hash_mismatch/");
    QDateTime clientModified;
    if (arg.contains(QLatin1String("client_modified"))) {
        const QString text = arg.value(QLatin1String("client_modified")).toString();
        clientModified = QDateTime::fromString(text, Qt::ISODate);
        // Stricter than the Qt parser: UTC with whole seconds only, as in yyyy-MM-ddTHH:mm:ssZ,
        // which is 20 characters. Fractions and offsets are refused.
        if (!clientModified.isValid() || !text.endsWith(QLatin1Char('Z')) || text.size() != 20) {
            HttpResponse r;
            r.status = 400;
            r.body = "client_modified: not a valid timestamp";
            return r;
        }
    }
    const QJsonValue mode = arg.value(QLatin1String("mode"));
    // The mode is either a plain string, "overwrite", or an object with a ".tag", which "update"
    // needs in order to carry the revision. Left out, it is "add".
    QString tag = mode.isString() ? mode.toString() : mode.toObject().value(QLatin1String(".tag")).toString();
    if (tag.isEmpty())
        tag = QStringLiteral("add");
    const bool strict = arg.value(QLatin1String("strict_conflict")).toBool();
    auto existing = m_items.constFind(lower);
    const bool exists = existing != m_items.constEnd();
    if (exists && existing->folder)
        ERROR_RESPONSE(409, "path/conflict/folder/");
    if (tag == QLatin1String("add")) {
        if (exists)
            ERROR_RESPONSE(409, "path/conflict/file/");
    } else if (tag == QLatin1String("update")) {
        const QString rev = mode.toObject().value(QLatin1String("update")).toString();
        // An existing file must still have the revision the client knew. If the file is gone, the
        // upload creates it anew, unless strict_conflict makes that a conflict too.
        if (exists ? existing->rev != rev : strict)
            ERROR_RESPONSE(409, "path/conflict/file/");
    } else if (tag != QLatin1String("overwrite")) {
        HttpResponse r;
        r.status = 400;
        r.body = "mode: unknown tag";
        return r;
    }
    QByteArray content = data;
    // Flips bits of the first byte, 0x41 becoming 0x14, so the size stays right and only the hash
    // gives it away. Empty data has no byte to change and becomes a single zero byte.
    if (m_corruptNextCommit) // a fault: the stored body differs from the one received
        content = data.isEmpty() ? QByteArray("\0", 1) : QByteArray(data).replace(0, 1, QByteArray(1, char(data[0] ^ 0x55)));
    QString stored;
    // The path and a folder in its place were ruled out above, so a failure here means that a file
    // stands where a parent folder is needed.
    if (putLocked(path, content, clientModified, &stored).isEmpty())
        ERROR_RESPONSE(409, "path/conflict/file/");
    HttpResponse r;
    r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
    r.body = jsonBytes(metadataJson(stored, false));
    return r;
}

// Carries out one API call whose token and argument handle has already checked, with m_mutex held.
// Refusals that depend on the stored items are 409 with a summary; malformed requests are 400 with
// plain text.
LocalDropboxServer::HttpResponse LocalDropboxServer::dispatch(const QByteArray& endpoint, const QJsonObject& arg,
                                                              const HttpRequest& request)
{
    auto jsonAnswer = [](const QJsonObject& o) {
        HttpResponse r;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
        r.body = jsonBytes(o);
        return r;
    };
    const QString path = arg.value(QLatin1String("path")).toString();
    const QString lower = lowerOf(path);

    if (endpoint == "files/list_folder") {
        // The root has no stored entry and can always be listed, so it skips the lookup.
        if (!lower.isEmpty()) {
            auto it = m_items.constFind(lower);
            if (it == m_items.constEnd())
                ERROR_RESPONSE(409, "path/not_found/");
            if (!it->folder)
                ERROR_RESPONSE(409, "path/not_folder/");
        }
        return listPage(QJsonObject {{QStringLiteral("ph"), QStringLiteral("list")},
                                     {QStringLiteral("p"), lower},
                                     {QStringLiteral("r"), arg.value(QLatin1String("recursive")).toBool()},
                                     {QStringLiteral("s"), double(m_seq)},
                                     {QStringLiteral("o"), 0}});
    }
    if (endpoint == "files/list_folder/continue") {
        const std::optional<QJsonObject> state = readCursor(arg.value(QLatin1String("cursor")).toString().toUtf8());
        if (!state) {
            HttpResponse r;
            r.status = 400;
            r.body = "cursor: invalid";
            return r;
        }
        // Checked before the state is used; the client is told to start over, not that its cursor
        // is malformed.
        if (state->value(QLatin1String("e")).toInt() != m_epoch)
            ERROR_RESPONSE(409, "reset/");
        return listPage(*state);
    }
    if (endpoint == "files/list_folder/get_latest_cursor") {
        // The same state a finished listing ends with, so continuing from it gives only what
        // changes from now on.
        QJsonObject state {{QStringLiteral("ph"), QStringLiteral("changes")},
                           {QStringLiteral("p"), lower},
                           {QStringLiteral("r"), arg.value(QLatin1String("recursive")).toBool()},
                           {QStringLiteral("s"), double(m_seq)},
                           {QStringLiteral("u"), -1},
                           {QStringLiteral("o"), 0}};
        return jsonAnswer(QJsonObject {{QStringLiteral("cursor"), QString::fromLatin1(makeCursor(state))}});
    }
    if (endpoint == "files/get_metadata") {
        if (lower.isEmpty()) {
            HttpResponse r;
            r.status = 400;
            r.body = "Error in call to API function \"files/get_metadata\": request body: path: The root folder is unsupported.";
            return r;
        }
        if (!m_items.contains(lower))
            ERROR_RESPONSE(409, "path/not_found/");
        return jsonAnswer(metadataJson(lower, true));
    }
    if (endpoint == "files/download") {
        QString key = lower;
        // "rev:" and a revision names a file by its current revision. Replaced contents aren't
        // kept, so an older revision is not found, and neither is a deleted file's.
        if (path.startsWith(QLatin1String("rev:"))) {
            key.clear();
            for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it)
                if (!it->folder && it->rev == path.mid(4))
                    key = it.key();
        }
        auto it = m_items.constFind(key);
        if (key.isEmpty() || it == m_items.constEnd())
            ERROR_RESPONSE(409, "path/not_found/");
        if (it->folder)
            ERROR_RESPONSE(409, "path/not_file/");
        HttpResponse r;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/octet-stream"));
        // The body is the file itself, so its metadata travels in a header and has to be ASCII.
        r.headers.append(QPair<QByteArray, QByteArray>("Dropbox-API-Result", asciiJson(metadataJson(key, false))));
        r.body = it->content;
        return r;
    }
    if (endpoint == "files/upload") {
        if (request.body.size() > m_uploadLimit) {
            HttpResponse r;
            r.status = 413;
            r.body = "payload too large";
            return r;
        }
        return commitUpload(arg, request.body);
    }
    if (endpoint == "files/upload_session/start") {
        const QString id = QStringLiteral("session:%1").arg(m_sessionCounter++);
        // The body sent with the start is already the first part: after 4 bytes here, the next
        // call must give offset 4.
        m_sessions.insert(id, Session {request.body});
        return jsonAnswer(QJsonObject {{QStringLiteral("session_id"), id}});
    }
    if (endpoint == "files/upload_session/append_v2" || endpoint == "files/upload_session/finish") {
        const QJsonObject cursor = arg.value(QLatin1String("cursor")).toObject();
        const QString id = cursor.value(QLatin1String("session_id")).toString();
        auto it = m_sessions.find(id);
        if (it == m_sessions.end())
            ERROR_RESPONSE(409, "not_found/");
        // The offset must be exactly what the session holds, so a part sent twice or skipped is
        // refused and the session stays as it was. A missing offset counts as -1, which fits no
        // size.
        if (qint64(cursor.value(QLatin1String("offset")).toDouble(-1)) != it->data.size())
            ERROR_RESPONSE(409, "incorrect_offset/");
        it->data += request.body;
        if (endpoint == "files/upload_session/append_v2")
            return jsonAnswer(QJsonObject {});
        // Copied before the erase, which invalidates the iterator. The session ends even if the
        // commit is then refused, so a retry has to start a new one.
        const QByteArray data = it->data;
        m_sessions.erase(it);
        return commitUpload(arg.value(QLatin1String("commit")).toObject(), data);
    }
    if (endpoint == "files/create_folder_v2") {
        if (lower.isEmpty())
            ERROR_RESPONSE(409, "path/malformed_path/");
        if (auto it = m_items.constFind(lower); it != m_items.constEnd())
            ERROR_RESPONSE(409, it->folder ? "path/conflict/folder/" : "path/conflict/file/");
        // The folder itself doesn't exist at this point, so a failure means a file among its
        // parents.
        if (!ensureFolders(lower, path))
            ERROR_RESPONSE(409, "path/conflict/file/");
        return jsonAnswer(QJsonObject {{QStringLiteral("metadata"), metadataJson(lower, false)}});
    }
    if (endpoint == "files/delete_v2") {
        auto it = m_items.constFind(lower);
        if (lower.isEmpty() || it == m_items.constEnd())
            ERROR_RESPONSE(409, "path_lookup/not_found/");
        // Deletes only if the file still has the revision the client saw, so that a newer version
        // written by someone else survives. Without it the item goes whatever its revision.
        if (arg.contains(QLatin1String("parent_rev"))) {
            if (it->folder) {
                HttpResponse r;
                r.status = 400;
                r.body = "parent_rev: not supported for folders";
                return r;
            }
            if (it->rev != arg.value(QLatin1String("parent_rev")).toString())
                ERROR_RESPONSE(409, "path_write/conflict/file/");
        }
        // Taken before the removal, after which there would be nothing to describe.
        const QJsonObject metadata = metadataJson(lower, true);
        removeLocked(lower);
        return jsonAnswer(QJsonObject {{QStringLiteral("metadata"), metadata}});
    }
    HttpResponse r;
    r.status = 400;
    r.body = "Unknown API function: \"" + endpoint + "\"";
    return r;
}
