#include "TKHelpers.h"

#include "TKFileOps.h"
#include "TKFormat.h"
#include "TKLog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
}

// ---- Equality and normalisation -------------------------------------------------------

bool isEqualStrings(const QString& a, const QString& b, bool caseSensitive)
{
    if (a.isEmpty() && b.isEmpty())
        return true; // both missing or empty (also the same object)
    if (a.isNull() || b.isNull())
        return false;
    return a.compare(b, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

bool isEqualPaths(const QString& a, const QString& b)
{
    if (a.isNull() || b.isNull())
        return false;
    // pathWithLeadingSlash(a) == pathWithLeadingSlash(b), without making new texts.
    const bool slashA = a.startsWith(QLatin1Char('/'));
    const bool slashB = b.startsWith(QLatin1Char('/'));
    if (slashA == slashB)
        return a == b;
    const QString& withSlash = slashA ? a : b;
    const QString& without = slashA ? b : a;
    return withSlash.size() == without.size() + 1 && QStringView(withSlash).mid(1) == QStringView(without);
}

QString pathWithLeadingSlash(const QString& path)
{
    if (path.isNull())
        return QString();
    if (path.startsWith(QLatin1Char('/')))
        return path;
    return QLatin1Char('/') + path;
}

QString nonNilString(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

bool isEqualDates(const QDateTime& a, const QDateTime& b)
{
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    // The same instant; QDateTime compares two local times without a time zone look-up
    // (toMSecsSinceEpoch() asks the C library's time zone for each date).
    return a == b;
}

bool isNearlyEqual(double a, double b, double epsilon)
{
    return std::fabs(a - b) < epsilon;
}

bool openRegularFileForReading(QFile& file, const QString& path)
{
    file.close();
    const int fd = TKFileOps::openRegularFile(QFile::encodeName(path), O_RDONLY);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

std::optional<qint64> wholeNumberInRange(double value, qint64 min, qint64 max)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double whole = std::trunc(value);
    // The bounds as doubles may round up past them: compare, then convert within range.
    if (whole < double(min) || whole > double(max))
        return std::nullopt;
    const long double exact = whole;
    if (exact > (long double)max || exact < (long double)min)
        return std::nullopt;
    return qint64(whole);
}

// ---- Dates ----------------------------------------------------------------------------

namespace {

const QLocale& dateLocale()
{
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

} // namespace

QString formatDateTime(const QDateTime& date)
{
    if (!date.isValid())
        return QString();
    // The offset is written in whole minutes (as "+hhmm"); the clock time shown is the
    // instant moved by exactly that offset, so that text and offset always name the same
    // instant (even for historic zones whose offset has seconds).
    // The zone's offset at that instant straight from the C library: Qt's conversion to
    // local time serialises every thread on one lock and costs tens of microseconds.
    const qint64 ms = date.toMSecsSinceEpoch();
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); // milliseconds cut
    int offsetSeconds = 0;
    const time_t instant = time_t(seconds);
    struct tm parts;
    if (qint64(instant) == seconds && ::localtime_r(&instant, &parts))
        offsetSeconds = int(parts.tm_gmtoff);
    else
        offsetSeconds = date.toLocalTime().offsetFromUtc();
    const int offsetMinutes = offsetSeconds / 60; // cut toward zero
    const QDateTime shown = QDateTime::fromSecsSinceEpoch(seconds + qint64(offsetMinutes) * 60, Qt::UTC);
    const QDate day = shown.date();
    const QTime time = shown.time();
    const QString clock = day.year() >= 1000 && day.year() <= 9999
        ? QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", day.year(), day.month(), day.day(), time.hour(),
                            time.minute(), time.second())
        : dateLocale().toString(shown, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const int absMinutes = std::abs(offsetMinutes);
    const QChar sign = offsetMinutes < 0 ? QLatin1Char('-') : QLatin1Char('+');
    return clock + QLatin1Char(' ') + sign
        + QStringLiteral("%1%2").arg(absMinutes / 60, 2, 10, QLatin1Char('0')).arg(absMinutes % 60, 2, 10, QLatin1Char('0'));
}

QDateTime parseDateTime(const QString& text)
{
    if (text.isEmpty())
        return QDateTime();
    // "yyyy-MM-dd HH:mm:ss" and the zone: "+hhmm", "+hh:mm", "+hh", optionally after
    // "GMT"/"UTC", or a bare "GMT"/"UTC"/"Z".
    static const QRegularExpression re(QStringLiteral(
        "^([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) "
        "(?:(?:GMT|UTC)?([+-])([0-9]{2})(?::?([0-9]{2}))?|(GMT|UTC|Z))$"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return QDateTime();
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    int offsetSeconds = 0;
    if (m.capturedLength(7) > 0) {
        const int hours = m.captured(8).toInt();
        const int minutes = m.capturedLength(9) > 0 ? m.captured(9).toInt() : 0;
        if (hours > 18 || minutes > 59)
            return QDateTime();
        offsetSeconds = (hours * 60 + minutes) * 60;
        if (m.captured(7) == QLatin1String("-"))
            offsetSeconds = -offsetSeconds;
    }
    const QDateTime utc = QDateTime(date, time, QTimeZone::utc()).addSecs(-offsetSeconds);
    if (!utc.isValid())
        return QDateTime();
    return utc.toLocalTime();
}

// ---- Durations and colours ------------------------------------------------------------

QString formatDuration(const QString& format, double seconds)
{
    if (!(seconds > 0)) // negative and NaN count as 0
        seconds = 0;
    // Cap far beyond any recording so that the whole-number cuts stay in range.
    seconds = std::min(seconds, 1.0e12);
    const long long h = static_cast<long long>(seconds / 3600);
    const double r = seconds - 3600.0 * double(h);
    long long m = static_cast<long long>(r / 60);
    long long s = static_cast<long long>(r - 60.0 * double(m));
    m = std::clamp(m, 0LL, 59LL);
    s = std::clamp(s, 0LL, 59LL);

    if (format == QLatin1String("hms")) {
        if (h == 0 && m == 0)
            return TKFormat(QCoreApplication::translate("Localizable", "%d sec"), s);
        if (h != 0)
            return TKFormat(QCoreApplication::translate("Localizable", "%dh %dm"), h, m);
        return TKFormat(QCoreApplication::translate("Localizable", "%dm %ds"), m, s);
    }
    if (format.isNull() || h != 0 || format == QLatin1String("[:::]"))
        return TKFormat("%02d:%02d:%02d", h, m, s);
    return TKFormat("%02d:%02d", m, s);
}

QColor colorWithRGBA(int red, int green, int blue, double alpha)
{
    auto unit = [](int v) { return std::clamp(v, 0, 255) / 255.0; };
    double a = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
    return QColor::fromRgbF(float(unit(red)), float(unit(green)), float(unit(blue)), float(a));
}

// ---- Application and user -------------------------------------------------------------

QString appName()
{
    return QCoreApplication::applicationName();
}

QString appVersion()
{
    return QCoreApplication::applicationVersion();
}

namespace {

QPointer<QWidget>& mainWindowRef()
{
    static QPointer<QWidget> window;
    return window;
}

bool onGuiThread()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance())
        && QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace

QWidget* appMainWindow()
{
    return mainWindowRef().data();
}

void setAppMainWindow(QWidget* window)
{
    mainWindowRef() = window;
}

std::unique_ptr<QMessageBox> makeAlertBox(const QString& message)
{
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(appName());
    box->setText(message);
    box->setInformativeText(QString());
    QPushButton* ok = box->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

int showAlert(const QString& message)
{
    if (message.isEmpty())
        return 0;
    TKLog::log("VIEW::Alert: %@", message);
    if (!onGuiThread()) {
        TKLog::log("ERROR::!!! Alert outside the main thread of a widget application: %@", message);
        return 0;
    }
    std::unique_ptr<QMessageBox> box = makeAlertBox(message);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        // Nobody can press the button on the offscreen platform: the alert is shown and
        // answered at once, so that unattended runs never hang on it.
        box->show();
        box->close();
        return kAlertFirstButtonReturn;
    }
    box->exec();
    return kAlertFirstButtonReturn;
}

QString newUUIDString()
{
    // A random (version 4) UUID from the process's securely seeded generator: the system
    // source behind QUuid::createUuid() costs a hardware or kernel round trip per call,
    // and a scan makes one for every item.
    quint64 bits[2];
    QRandomGenerator::global()->fillRange(bits, 2);
    uchar bytes[16];
    std::memcpy(bytes, bits, sizeof bytes);
    bytes[6] = uchar((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = uchar((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    QString text = QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes), 16))
                       .toString(QUuid::WithoutBraces);
    // Upper-case hex digits; the text is ASCII, which QString::toUpper() would look up in
    // the Unicode tables character by character.
    for (QChar& ch : text) {
        if (ch >= QLatin1Char('a') && ch <= QLatin1Char('f'))
            ch = QChar(ch.unicode() - 'a' + 'A');
    }
    return text;
}

double randomUnit()
{
    return std::ldexp(double(QRandomGenerator::global()->generate()), -32);
}

// ---- Files ----------------------------------------------------------------------------

double audioFileDuration(const QString& path)
{
    if (path.isEmpty())
        return 0;
    std::error_code ec;
    const std::filesystem::path fsPath(path.toStdString());
    // A regular file only: a FIFO or device would block or never end.
    if (!std::filesystem::is_regular_file(fsPath, ec) || ec)
        return 0;
    const std::filesystem::path absolute = std::filesystem::absolute(fsPath, ec);
    if (ec)
        return 0;
    // "file:" in front, so that no part of the name is taken for another protocol.
    const std::string url = "file:" + absolute.string();

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kAudioProtocolWhitelist, 0);
    av_dict_set(&options, "format_whitelist", kAudioFormatWhitelist, 0);
    AVFormatContext* context = nullptr;
    const int opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0 || !context) {
        TKLog::log("FILES::!!! Could not read the audio file\n\t%@", path);
        return 0;
    }

    double seconds = 0;
    if (avformat_find_stream_info(context, nullptr) >= 0) {
        bool hasAudio = false;
        double streamSeconds = 0;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* stream = context->streams[i];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            hasAudio = true;
            if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0)
                streamSeconds = std::max(streamSeconds, double(stream->duration) * av_q2d(stream->time_base));
        }
        if (hasAudio) {
            if (context->duration != AV_NOPTS_VALUE)
                seconds = double(context->duration) / AV_TIME_BASE;
            else
                seconds = streamSeconds;
        }
    }
    avformat_close_input(&context);
    return validMediaDuration(seconds);
}

double validMediaDuration(double seconds)
{
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
}

// ---- Ranges and wide strings ----------------------------------------------------------

FRange FloatRangeMake(float location, float length)
{
    return FRange{location, length};
}

bool LocationInFloatRange(float x, FRange r)
{
    return r.location <= x && (x - r.location) < r.length;
}

std::u32string wstringFromNSString(const QString& text)
{
    if (text.isNull())
        return std::u32string();
    return text.toStdU32String();
}

std::wstring wideStringFromString(const QString& text)
{
    if (text.isNull())
        return std::wstring();
    return text.toStdWString();
}
