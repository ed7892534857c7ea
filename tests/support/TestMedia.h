#pragma once
// Small audio fixtures for tests, made with the `ffmpeg` command-line tool (run through
// QProcess with an argument list, never a shell). Every function answers false (or an
// empty result) on failure and leaves the reason in lastError(), so a test writes
//     QVERIFY2(TestMedia::makeTone(path, 1.0), qPrintable(TestMedia::lastError()));
// A missing ffmpeg is a failure, never a skip. Everything is inline, so a test needs only
// the header: "TestMedia.h" when tests/support is on the include path, otherwise
// "tests/support/TestMedia.h" (the top folder always is).
//
// Formats are named by the file's extension unless given: "m4a" (AAC in M4A, the
// recordings' form), "mp4", "caf" (16-bit PCM), "wav" (16-bit PCM), "aiff" (16-bit PCM),
// "mp3", "flac", "ogg" (FLAC in Ogg), "aac" (ADTS).

#include "TKFileLocker.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fcntl.h>
#include <unistd.h>

namespace TestMedia {

// The path of ffmpeg, or an empty text when it is not installed.
QString ffmpegPath();

// Runs ffmpeg (with -hide_banner -nostdin -loglevel error -y before `arguments`); true when
// it exits with 0. Waits at most `timeoutMs`.
bool runFfmpeg(const QStringList& arguments, int timeoutMs = 60000);

// A sine tone of `frequency` Hz, `seconds` long, at `rate` Hz with `channels` channels, in
// the given format (empty: from the extension of `path`). Overwrites `path`.
bool makeTone(const QString& path, double seconds, int rate = 44100, int channels = 2,
              const QString& format = QString(), int frequency = 440);

// Digital silence, otherwise as makeTone.
bool makeSilence(const QString& path, double seconds, int rate = 44100, int channels = 2,
                 const QString& format = QString());

// A file of `size` random bytes (no media), or of exactly `bytes`.
bool makeRandomFile(const QString& path, qint64 size);
bool writeFile(const QString& path, const QByteArray& bytes);

// Raw interleaved signed 16-bit little-endian PCM of a sine tone, made in-process: for
// feeding the "testmic" pipe source. `amplitude` is 0..1 of full scale.
QByteArray sinePcm16(double seconds, int rate, int channels, double frequency = 440,
                     double amplitude = 0.5);

// The duration in seconds as ffprobe reports it (-1 on failure); an independent check.
double probeDuration(const QString& path);

// The first audio stream and the container as ffprobe sees them: codec_name, sample_rate,
// channels, format_name, duration and, with `withFormatTags`, the container's tags as
// "tag:<name>". Keys are in lower case; empty on failure.
QMap<QString, QString> probeAudio(const QString& path, bool withFormatTags = false);

// The reason of the last failure (ffmpeg's error output, or what was missing).
QString lastError();

// The file decoded by the ffmpeg tool (an independent reader) to mono signed 16-bit PCM at
// `rate` Hz; empty on failure.
QVector<qint16> decodeMono16(const QString& path, int rate);

// The four-letter types of an MP4 file's top-level boxes, in order (64-bit sizes understood).
QStringList topLevelBoxes(const QString& path);

// Reads away what an earlier feed left in the testmic FIFO ($MURMELO_TESTMIC_FIFO; the pipe
// source does not read it while nobody records), so that a recording starts with the
// test's own signal.
void drainMicrophone();

// A thread with an event loop that takes and gives back file locks for the test, as another
// part of the program (the recorder, the player) would.
class LockThread {
public:
    LockThread()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~LockThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    LockThread(const LockThread&) = delete;
    LockThread& operator=(const LockThread&) = delete;

    bool tryLock(const QString& path)
    {
        bool ok = false;
        QMetaObject::invokeMethod(&m_context, [&] { ok = TKFileLocker::instance().tryLockFile(path); },
                                  Qt::BlockingQueuedConnection);
        return ok;
    }
    void unlock(const QString& path)
    {
        QMetaObject::invokeMethod(&m_context, [&] { TKFileLocker::instance().unlockFile(path); },
                                  Qt::BlockingQueuedConnection);
    }
    // Nobody holds the file (taken and given back at once).
    bool isFree(const QString& path)
    {
        if (!tryLock(path))
            return false;
        unlock(path);
        return true;
    }

private:
    QThread m_thread;
    QObject m_context;
};

} // namespace TestMedia

// ---- Definitions (inline) ----

namespace TestMedia {

namespace detail {

struct ErrorState {
    QMutex mutex;
    QString lastError;
};

inline ErrorState& errorState()
{
    static ErrorState state;
    return state;
}

inline void setError(const QString& error)
{
    ErrorState& state = errorState();
    QMutexLocker lock(&state.mutex);
    state.lastError = error;
}

inline QStringList codecArguments(const QString& format)
{
    const QString f = format.toLower();
    if (f == QLatin1String("m4a"))
        return {"-c:a", "aac", "-b:a", "96k", "-f", "ipod"};
    if (f == QLatin1String("mp4"))
        return {"-c:a", "aac", "-b:a", "96k", "-f", "mp4"};
    if (f == QLatin1String("caf"))
        return {"-c:a", "pcm_s16be", "-f", "caf"};
    if (f == QLatin1String("wav"))
        return {"-c:a", "pcm_s16le", "-f", "wav"};
    if (f == QLatin1String("aiff") || f == QLatin1String("aif"))
        return {"-c:a", "pcm_s16be", "-f", "aiff"};
    if (f == QLatin1String("mp3"))
        return {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"};
    if (f == QLatin1String("flac"))
        return {"-c:a", "flac", "-f", "flac"};
    if (f == QLatin1String("ogg"))
        return {"-c:a", "flac", "-f", "ogg"};
    if (f == QLatin1String("aac"))
        return {"-c:a", "aac", "-b:a", "96k", "-f", "adts"};
    return {};
}

inline bool makeFromSource(const QString& path, const QString& source, double seconds, int rate,
                           int channels, const QString& format)
{
    const QString f = format.isEmpty() ? QFileInfo(path).suffix() : format;
    const QStringList codec = codecArguments(f);
    if (codec.isEmpty()) {
        setError(QStringLiteral("unknown test media format \"%1\"").arg(f));
        return false;
    }
    QStringList args{"-f", "lavfi", "-i", source, "-t", QString::number(seconds, 'f', 6),
                     "-ar", QString::number(rate), "-ac", QString::number(channels)};
    args += codec;
    args << path;
    return runFfmpeg(args);
}

} // namespace detail

using namespace detail;

inline QString ffmpegPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

inline bool runFfmpeg(const QStringList& arguments, int timeoutMs)
{
    const QString program = ffmpegPath();
    if (program.isEmpty()) {
        setError(QStringLiteral("ffmpeg is not installed"));
        return false;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, QStringList{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"} + arguments);
    if (!process.waitForStarted(10000)) {
        setError(QStringLiteral("ffmpeg did not start: ") + process.errorString());
        return false;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        setError(QStringLiteral("ffmpeg timed out"));
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        setError(QStringLiteral("ffmpeg failed (%1): %2")
                     .arg(process.exitCode())
                     .arg(QString::fromLocal8Bit(process.readAll())));
        return false;
    }
    return true;
}

inline bool makeTone(const QString& path, double seconds, int rate, int channels, const QString& format,
              int frequency)
{
    const QString source = QStringLiteral("sine=frequency=%1:sample_rate=%2:duration=%3")
                               .arg(frequency)
                               .arg(rate)
                               .arg(QString::number(seconds + 0.5, 'f', 6));
    return makeFromSource(path, source, seconds, rate, channels, format);
}

inline bool makeSilence(const QString& path, double seconds, int rate, int channels, const QString& format)
{
    const QString source = QStringLiteral("anullsrc=channel_layout=%1:sample_rate=%2")
                               .arg(channels == 1 ? QStringLiteral("mono") : QStringLiteral("stereo"))
                               .arg(rate);
    return makeFromSource(path, source, seconds, rate, channels, format);
}

inline bool makeRandomFile(const QString& path, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator* random = QRandomGenerator::global();
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(random->bounded(256));
    return writeFile(path, bytes);
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        setError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        setError(QStringLiteral("short write to %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

inline QByteArray sinePcm16(double seconds, int rate, int channels, double frequency, double amplitude)
{
    const qint64 frames = qint64(std::llround(seconds * rate));
    if (frames <= 0 || channels <= 0)
        return QByteArray();
    QByteArray pcm(frames * channels * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(pcm.data());
    for (qint64 i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate);
        const auto sample = static_cast<qint16>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
        for (int c = 0; c < channels; ++c) {
            *out++ = static_cast<unsigned char>(sample & 0xff);
            *out++ = static_cast<unsigned char>((sample >> 8) & 0xff);
        }
    }
    return pcm;
}

inline double probeDuration(const QString& path)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ffprobe"));
    if (program.isEmpty()) {
        setError(QStringLiteral("ffprobe is not installed"));
        return -1;
    }
    QProcess process;
    process.start(program, {"-v", "error", "-show_entries", "format=duration", "-of",
                            "default=noprint_wrappers=1:nokey=1", path});
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        setError(QStringLiteral("ffprobe failed: ") + QString::fromLocal8Bit(process.readAllStandardError()));
        return -1;
    }
    bool ok = false;
    const double seconds = QString::fromLatin1(process.readAllStandardOutput()).trimmed().toDouble(&ok);
    if (!ok) {
        setError(QStringLiteral("ffprobe gave no duration for ") + path);
        return -1;
    }
    return seconds;
}

inline QString lastError()
{
    ErrorState& state = errorState();
    QMutexLocker lock(&state.mutex);
    return state.lastError;
}

inline QVector<qint16> decodeMono16(const QString& path, int rate)
{
    QProcess p;
    p.start(ffmpegPath(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-f", "s16le", "-ac", "1",
                           "-ar", QString::number(rate), "-"});
    p.waitForFinished(60000);
    const QByteArray out = p.readAllStandardOutput();
    QVector<qint16> samples(out.size() / 2);
    memcpy(samples.data(), out.constData(), size_t(samples.size()) * 2);
    return samples;
}

inline QStringList topLevelBoxes(const QString& path)
{
    QFile f(path);
    QStringList boxes;
    if (!f.open(QIODevice::ReadOnly))
        return boxes;
    qint64 at = 0;
    while (at + 8 <= f.size()) {
        f.seek(at);
        const QByteArray h = f.read(16);
        quint64 size = (quint8(h[0]) << 24) | (quint8(h[1]) << 16) | (quint8(h[2]) << 8) | quint8(h[3]);
        if (size == 1 && h.size() >= 16) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | quint8(h[i]);
        }
        boxes << QString::fromLatin1(h.mid(4, 4));
        if (size < 8)
            break;
        at += qint64(size);
    }
    return boxes;
}

inline void drainMicrophone()
{
    const QByteArray fifo = qgetenv("MURMELO_TESTMIC_FIFO");
    const int fd = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

inline QMap<QString, QString> probeAudio(const QString& path, bool withFormatTags)
{
    QMap<QString, QString> fields;
    QProcess process;
    const QString entries = QStringLiteral("stream=codec_name,sample_rate,channels:format=format_name,duration")
        + (withFormatTags ? QStringLiteral(":format_tags") : QString());
    process.start(QStringLiteral("ffprobe"),
                  {"-v", "error", "-select_streams", "a:0", "-show_entries", entries, "-of",
                   "default=noprint_wrappers=1", path});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return fields;
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            fields.insert(QString::fromUtf8(line.left(eq)).toLower(), QString::fromUtf8(line.mid(eq + 1)).trimmed());
    }
    return fields;
}
} // namespace TestMedia
