/*
 * Sends one POST to Dropbox through libcurl and sorts what comes back into a Response, blocking
 * the caller until the transfer ends. perform() refuses unacceptable addresses, sets up the kept
 * curl handle afresh and runs it. Meanwhile libcurl calls the callbacks here, which share one
 * Transfer for headers, body pieces, upload data and the stall clock. libcurl itself is reached
 * through a table of function pointers that is filled once. The date and form helpers need no
 * connection.
 */
#include "DropboxHttp.h"

#include "DropboxConfig.h"
#include "TKDynamicLibrary.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <curl/curl.h>

#include <type_traits>
#include <mutex>

namespace {

// libcurl is loaded on first use, not at every start: its dependency tree is a good part of
// the libraries the program would otherwise load before its window can show.
struct CurlApi {
    // decltype takes only the types from the curl header, so the program does not link against
    // libcurl. Calls through easySetopt and easyGetinfo are plain variadic calls: an argument must
    // have exactly the type its option expects, hence the 0L, long(...) and curl_off_t(...) in
    // perform().
    decltype(&::curl_global_init) globalInit;
    decltype(&::curl_easy_init) easyInit;
    decltype(&::curl_easy_reset) easyReset;
    decltype(&::curl_easy_cleanup) easyCleanup;
    decltype(&::curl_easy_setopt) easySetopt;
    decltype(&::curl_easy_getinfo) easyGetinfo;
    decltype(&::curl_easy_perform) easyPerform;
    decltype(&::curl_slist_append) slistAppend;
    decltype(&::curl_slist_free_all) slistFreeAll;
};

// The function-local static is filled by the first call; other threads calling meanwhile wait
// until it is complete.
const CurlApi& curlApi()
{
    static const CurlApi api = [] {
        void* library = TKDynamicLibrary::open("libcurl.so.4");
        // The cast takes its type from the field, so the compiler cannot notice a name that
        // belongs to another function.
        auto get = [library](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                TKDynamicLibrary::symbol(library, name));
        };
        CurlApi a;
        get(a.globalInit, "curl_global_init");
        get(a.easyInit, "curl_easy_init");
        get(a.easyReset, "curl_easy_reset");
        get(a.easyCleanup, "curl_easy_cleanup");
        get(a.easySetopt, "curl_easy_setopt");
        get(a.easyGetinfo, "curl_easy_getinfo");
        get(a.easyPerform, "curl_easy_perform");
        get(a.slistAppend, "curl_slist_append");
        get(a.slistFreeAll, "curl_slist_free_all");
        return a;
    }();
    return api;
}

} // namespace

namespace {

// curl_global_init() works on the whole process and must precede the first easy handle, so all
// objects share this flag.
std::once_flag g_curlInit;

// State of one perform() call, passed to the callbacks as their user pointer. It borrows the
// request and the response and lives on perform()'s stack.
struct Transfer {
    const DropboxHttp::Request* request = nullptr;
    DropboxHttp::Response* response = nullptr;
    CURL* curl = nullptr;
    qint64 sent = 0;
    QElapsedTimer sinceProgress;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    // Tells a stall from an upload that onRead() gave up, since libcurl reports both as aborted by
    // a callback.
    bool stalled = false;
    bool sinkRefused = false;
};

// Gets one header line per call, not zero-terminated, hence the explicit length. Ignored lines
// must return the full length too, as any other value fails the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    QByteArray line(data, qsizetype(length));
    line = line.trimmed();
    if (line.startsWith("HTTP/")) { // a new answer (after 100 Continue, for instance)
        t->response->apiResult.clear();
        t->response->retryAfterSeconds = -1;
        t->response->date = QDateTime();
        t->response->dateReceivedMs = 0;
        return length;
    }
    // Only the first colon separates, as a time such as 08:49:37 holds more. The blank line that
    // ends the headers has none and is skipped.
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return length;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "dropbox-api-result")
        t->response->apiResult = value;
    else if (name == "date") {
        t->response->date = DropboxHttp::parseHttpDate(value);
        // Our clock is read as the header arrives, not after the body, so a long download does not
        // distort the comparison with the server's clock.
        t->response->dateReceivedMs = t->response->date.isValid() ? QDateTime::currentMSecsSinceEpoch() : 0;
    } else if (name == "retry-after") {
        bool ok = false;
        // Only the form in seconds counts: "30" gives 30, while a date or a negative number leaves
        // -1.
        const int seconds = value.toInt(&ok);
        if (ok && seconds >= 0)
            t->response->retryAfterSeconds = seconds;
    }
    return length;
}

// The status line precedes the body, so the status can already decide where each piece goes: to
// the sink for a 2xx answer, else into the response. Returning less than the piece's length makes
// libcurl end the transfer with a write error.
size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    long status = 0;
    curlApi().easyGetinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->request->sink && status >= 200 && status < 300) {
        if (!t->request->sink(data, length)) {
            t->sinkRefused = true;
            return 0;
        }
        return length;
    }
    if (t->response->body.size() > 16 * 1024 * 1024)
        return 0; // an error body never needs this much
    t->response->body.append(data, qsizetype(length));
    return length;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    // Never reads past bodySize, even if the device holds more. With 100000 bytes to send and room
    // for 65536, the first call asks for 65536 and, if it got them all, the next for 34464.
    const qint64 want = qMin<qint64>(qint64(size * count), t->request->bodySize - t->sent);
    if (want <= 0)
        return 0;
    const qint64 n = t->request->bodyDevice->read(buffer, want);
    // The device ended or failed while bytes are still owed, so the request is aborted instead of
    // being sent short.
    if (n <= 0)
        return CURL_READFUNC_ABORT;
    t->sent += n;
    return size_t(n);
}

// libcurl calls this regularly, also while nothing moves; a non-zero answer aborts. With the
// default limits, a transfer whose last byte moved after 10 s ends soon after 40 s, ahead of the
// 60 s deadline. Connecting and waiting for the answer count as well.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    auto* t = static_cast<Transfer*>(user);
    if (down != t->lastDown || up != t->lastUp) {
        t->lastDown = down;
        t->lastUp = up;
        t->sinceProgress.restart();
        return 0;
    }
    if (t->sinceProgress.elapsed() > t->request->stallTimeoutMs) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

} // namespace

DropboxHttp::DropboxHttp()
{
    std::call_once(g_curlInit, [] { curlApi().globalInit(CURL_GLOBAL_DEFAULT); });
}

DropboxHttp::~DropboxHttp()
{
    if (m_curl)
        curlApi().easyCleanup(static_cast<CURL*>(m_curl));
}

namespace {
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `count` decimal digits, or answers -1; signs and spaces are refused too. The
// caller has to make sure that the range lies within the text.
int digits(const QByteArray& text, int from, int count)
{
    int value = 0;
    for (int i = from; i < from + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}
} // namespace

QDateTime DropboxHttp::parseHttpDate(const QByteArray& text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    //  0123456789012345678901234567 8
    if (text.size() != 29 || text.mid(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' '
        || text[19] != ':' || text[22] != ':' || text.mid(25) != " GMT")
        return QDateTime();
    // An index of 7 here, or 12 for the month, means that no name matched. The comparison is
    // case-sensitive.
    int weekday = 0;
    while (weekday < 7 && text.left(3) != kDays[weekday])
        ++weekday;
    int month = 0;
    while (month < 12 && text.mid(8, 3) != kMonths[month])
        ++month;
    const int day = digits(text, 5, 2);
    const int year = digits(text, 12, 4);
    const int hour = digits(text, 17, 2);
    const int minute = digits(text, 20, 2);
    const int second = digits(text, 23, 2);
    if (weekday == 7 || month == 12 || day < 0 || year < 0 || hour < 0 || minute < 0 || second < 0)
        return QDateTime();
    const QDate date(year, month + 1, day);
    const QTime time(hour, minute, second);
    // The weekday must fit the date: 6 Nov 1994 has dayOfWeek() 7 and "Sun" has index 6, so it
    // passes, while "Mon, 06 Nov 1994" does not.
    if (!date.isValid() || !time.isValid() || date.dayOfWeek() != weekday + 1)
        return QDateTime();
    return QDateTime(date, time, QTimeZone::utc());
}

// Uses the English tables instead of the locale's names, as the format demands. The time must be
// valid, because its weekday and month index the tables. The result has 29 characters.
QByteArray DropboxHttp::formatHttpDate(const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char buffer[40];
    qsnprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[d.dayOfWeek() - 1], d.day(),
              kMonths[d.month() - 1], d.year(), t.hour(), t.minute(), t.second());
    return QByteArray(buffer);
}

// Spaces become %20, not a plus sign: the fields (a, "x y") and (b, "1&2") give "a=x%20y&b=1%262".
QByteArray DropboxHttp::formEncode(const QList<std::pair<QByteArray, QByteArray>>& fields)
{
    QByteArray out;
    for (const auto& [name, value] : fields) {
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(QString::fromUtf8(name));
        out += '=';
        out += QUrl::toPercentEncoding(QString::fromUtf8(value));
    }
    return out;
}

QByteArray DropboxHttp::Response::errorSummary() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        if (o.contains(QLatin1String("error_summary")))
            return o.value(QLatin1String("error_summary")).toString().toUtf8();
        // Here "error" counts only when it is a string, such as "invalid_grant"; an object falls
        // through to the raw text, cut to 200 bytes.
        if (o.value(QLatin1String("error")).isString())
            return o.value(QLatin1String("error")).toString().toUtf8();
    }
    return body.left(200);
}

// The mutex is held for the whole transfer, so a sink must not call perform() on the same object:
// it would wait for itself.
DropboxHttp::Response DropboxHttp::perform(const Request& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Response response;
    const QString urlText = QString::fromUtf8(request.url);
    if (!DropboxConfig::isAcceptableBaseUrl(urlText)) {
        response.refused = true;
        response.curlCode = CURLE_UNSUPPORTED_PROTOCOL;
        return response;
    }
    const bool plainHttp = urlText.startsWith(QLatin1String("http:"), Qt::CaseInsensitive);

    if (!m_curl)
        m_curl = curlApi().easyInit();
    CURL* curl = static_cast<CURL*>(m_curl);
    if (!curl) {
        response.curlCode = CURLE_FAILED_INIT;
        return response;
    }
    // Clears the options of the previous call, including its pointers to a Transfer that is gone,
    // but keeps the open connections for reuse.
    curlApi().easyReset(curl);

    Transfer t;
    t.request = &request;
    t.response = &response;
    t.curl = curl;
    t.sinceProgress.start();

    curlApi().easySetopt(curl, CURLOPT_URL, request.url.constData());
    curlApi().easySetopt(curl, CURLOPT_PROTOCOLS_STR, plainHttp ? "http" : "https");
    curlApi().easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curlApi().easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curlApi().easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this libcurl may use signals for timeouts, which does not go well with several
    // threads.
    curlApi().easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    curlApi().easySetopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curlApi().easySetopt(curl, CURLOPT_USERAGENT, "Murmelo/1.0");
    curlApi().easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeoutMs));
    curlApi().easySetopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeoutMs));
    curlApi().easySetopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curlApi().easySetopt(curl, CURLOPT_HEADERDATA, &t);
    curlApi().easySetopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curlApi().easySetopt(curl, CURLOPT_WRITEDATA, &t);
    curlApi().easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
    curlApi().easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curlApi().easySetopt(curl, CURLOPT_XFERINFODATA, &t);
    curlApi().easySetopt(curl, CURLOPT_POST, 1L);
    if (request.bodyDevice) {
        curlApi().easySetopt(curl, CURLOPT_READFUNCTION, onRead);
        curlApi().easySetopt(curl, CURLOPT_READDATA, &t);
        curlApi().easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodySize));
    } else {
        curlApi().easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        // libcurl does not copy these bytes; they stay valid because the request outlives the
        // transfer.
        curlApi().easySetopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
    }

    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const QByteArray& h : request.headers) {
        if (h.toLower().startsWith("content-type:"))
            hasContentType = true;
        headers = curlApi().slistAppend(headers, h.constData());
    }
    if (!hasContentType)
        headers = curlApi().slistAppend(headers, "Content-Type:"); // send none
    // An empty header removes the one libcurl would add, so a large body is sent without first
    // waiting for a 100 Continue.
    headers = curlApi().slistAppend(headers, "Expect:");
    curlApi().easySetopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curlApi().easyPerform(curl);
    curlApi().easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    // The handle outlives this call, so it must let go of the list before the list is freed.
    curlApi().easySetopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curlApi().slistFreeAll(headers);

    response.curlCode = int(code);
    if (code != CURLE_OK) {
        // Failures outside both groups, such as an unresolved host name, set neither flag and show
        // only in curlCode.
        if (code == CURLE_OPERATION_TIMEDOUT || t.stalled)
            response.timedOut = true;
        else if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING
                 || code == CURLE_PARTIAL_FILE)
            response.connectionReset = true;
    }
    return response;
}
