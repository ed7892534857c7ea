#include "DropboxHttp.h"

#include "DropboxConfig.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <curl/curl.h>
#include <mutex>

namespace {

std::once_flag g_curlInit;

struct Transfer {
    const DropboxHttp::Request* request = nullptr;
    DropboxHttp::Response* response = nullptr;
    CURL* curl = nullptr;
    qint64 sent = 0;
    QElapsedTimer sinceProgress;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool stalled = false;
    bool sinkRefused = false;
};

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
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return length;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "dropbox-api-result")
        t->response->apiResult = value;
    else if (name == "date") {
        t->response->date = DropboxHttp::parseHttpDate(value);
        t->response->dateReceivedMs = t->response->date.isValid() ? QDateTime::currentMSecsSinceEpoch() : 0;
    } else if (name == "retry-after") {
        bool ok = false;
        const int seconds = value.toInt(&ok);
        if (ok && seconds >= 0)
            t->response->retryAfterSeconds = seconds;
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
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
    const qint64 want = qMin<qint64>(qint64(size * count), t->request->bodySize - t->sent);
    if (want <= 0)
        return 0;
    const qint64 n = t->request->bodyDevice->read(buffer, want);
    if (n <= 0)
        return CURL_READFUNC_ABORT;
    t->sent += n;
    return size_t(n);
}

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
    std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DropboxHttp::~DropboxHttp()
{
    if (m_curl)
        curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

namespace {
const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
    if (!date.isValid() || !time.isValid() || date.dayOfWeek() != weekday + 1)
        return QDateTime();
    return QDateTime(date, time, QTimeZone::utc());
}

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
        if (o.value(QLatin1String("error")).isString())
            return o.value(QLatin1String("error")).toString().toUtf8();
    }
    return body.left(200);
}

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
        m_curl = curl_easy_init();
    CURL* curl = static_cast<CURL*>(m_curl);
    if (!curl) {
        response.curlCode = CURLE_FAILED_INIT;
        return response;
    }
    curl_easy_reset(curl);

    Transfer t;
    t.request = &request;
    t.response = &response;
    t.curl = curl;
    t.sinceProgress.start();

    curl_easy_setopt(curl, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plainHttp ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Murmelo/1.0");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeoutMs));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (request.bodyDevice) {
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, &t);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodySize));
    } else {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
    }

    curl_slist* headers = nullptr;
    bool hasContentType = false;
    for (const QByteArray& h : request.headers) {
        if (h.toLower().startsWith("content-type:"))
            hasContentType = true;
        headers = curl_slist_append(headers, h.constData());
    }
    if (!hasContentType)
        headers = curl_slist_append(headers, "Content-Type:"); // send none
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    response.curlCode = int(code);
    if (code != CURLE_OK) {
        if (code == CURLE_OPERATION_TIMEDOUT || t.stalled)
            response.timedOut = true;
        else if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING
                 || code == CURLE_PARTIAL_FILE)
            response.connectionReset = true;
    }
    return response;
}
