#pragma once
// Plain helper functions used everywhere: when two texts, paths or dates count as equal,
// how a path gets its leading slash, the stored date format, duration texts, colours,
// alerts, UUIDs, random numbers, the duration of an audio file, the float time range
// FRange and the 32-bit wide string taken by the MP3 tagger for a file name.
//
// Missing values: a null QString is a missing text, an invalid QDateTime a missing date.
// Every function may be called from any thread, except showAlert and appMainWindow, which
// belong to the main thread.

#include <QColor>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <memory>
#include <optional>
#include <string>

class QMessageBox;
class QWidget;

// ---- Equality and normalisation -------------------------------------------------------

// true when both are missing or empty; false when only one is missing; otherwise the texts
// compared with or without regard to case.
bool isEqualStrings(const QString& a, const QString& b, bool caseSensitive);

// false when either is missing; otherwise both get their leading slash and must be exactly
// equal (case-sensitive): "a/b" equals "/a/b".
bool isEqualPaths(const QString& a, const QString& b);

// Missing stays missing; a path beginning with "/" is unchanged; any other text gets "/" in
// front, so "" becomes "/".
QString pathWithLeadingSlash(const QString& path);

// The text, or "" when it is missing.
QString nonNilString(const QString& text);

// true when both are missing; false when exactly one is; otherwise whether they name the
// same instant.
bool isEqualDates(const QDateTime& a, const QDateTime& b);

// true when |a - b| is strictly below epsilon.
bool isNearlyEqual(double a, double b, double epsilon);

// Opens `path` for reading only when it is a regular file (a link is followed to what it
// names): a FIFO, a device or a socket named like a library file is refused at once instead
// of blocking the open or feeding endless bytes. false (and `file` closed) otherwise.
bool openRegularFileForReading(QFile& file, const QString& path);

// A number from outside (a server's answer, a file) as a whole number: nullopt when it is
// not finite or lies outside [min, max]; a fraction is cut toward zero. Converting such a
// value without the check is undefined.
std::optional<qint64> wholeNumberInRange(double value, qint64 min, qint64 max);

// ---- Dates, durations, colours --------------------------------------------------------

// The stored date form "yyyy-MM-dd HH:mm:ss ZZZ" (en_US) in the system's current time zone,
// for example "2015-03-08 14:05:09 +0100". A missing date gives a missing text.
QString formatDateTime(const QDateTime& date);

// Reads the stored date form; the offset is "+hhmm"/"-hhmm" (also accepted: "Z", "GMT",
// "UTC", "GMT+hh:mm", "+hh:mm"). Missing, empty or ill-formed text gives an invalid date.
// The result is in the system's current time zone.
QDateTime parseDateTime(const QString& text);

// Duration text for the format words "hms" (words such as "1h 2m"), ":::" (mm:ss under an
// hour, hh:mm:ss from an hour on), "[:::]" (always hh:mm:ss); a missing format gives
// hh:mm:ss. Negative seconds count as 0; values are cut, never rounded.
QString formatDuration(const QString& format, double seconds);

// A colour from 0-255 components (each divided by 255.0) and alpha clamped to 0..1.
QColor colorWithRGBA(int red, int green, int blue, double alpha);

// ---- Application and user -------------------------------------------------------------

// The application's name and version (QCoreApplication::applicationName/-Version).
QString appName();
QString appVersion();

// The application's main window, or nullptr when it has none. Set by the application.
QWidget* appMainWindow();
void setAppMainWindow(QWidget* window);

// Button code of the single "Ok" button of showAlert.
constexpr int kAlertFirstButtonReturn = 1000;

// An empty or missing message shows nothing and gives 0; otherwise an application-modal
// alert with the message and one "Ok" button, shown until the user presses it; gives
// kAlertFirstButtonReturn. Under the offscreen platform (tests) the alert is not waited
// for: it is closed at once and gives the same code.
int showAlert(const QString& message);

// The alert box that showAlert shows (text, empty informative text, one "Ok" button,
// application-modal), not yet shown. Main thread, with a QApplication.
std::unique_ptr<QMessageBox> makeAlertBox(const QString& message);

// A new random UUID: 36 characters, upper-case hexadecimal digits in groups 8-4-4-4-12.
QString newUUIDString();

// A uniformly distributed number in [0, 1): a random 32-bit unsigned integer times 2^-32.
double randomUnit();

// ---- Files, ranges and wide strings ---------------------------------------------------

// The duration in seconds of the media in the audio file at path. 0 for an empty path, a
// path with no regular file, a file that is no audio file of a known format, and a
// non-finite or negative duration. Only the local file is read (no other protocols, no
// playlists or concatenation lists).
double audioFileDuration(const QString& path);

// A duration as media reports it, made safe: 0 for a negative or non-finite value.
double validMediaDuration(double seconds);

// The FFmpeg demuxers accepted for audio files we did not write (the "format_whitelist"
// of every open), and the protocols ("protocol_whitelist").
// (MP4/M4A/MOV, MP3, WAV, Wave64, AIFF, CAF, FLAC, Ogg, ADTS AAC.)
inline constexpr const char* kAudioFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,mp3,wav,aiff,caf,flac,ogg,aac,w64";
inline constexpr const char* kAudioProtocolWhitelist = "file";

// A time range in seconds: start and length.
struct FRange {
    float location = 0;
    float length = 0;
    bool operator==(const FRange&) const = default;
};

FRange FloatRangeMake(float location, float length);

// true when r.location <= x and x - r.location < r.length: the start belongs to the range,
// the end does not.
bool LocationInFloatRange(float x, FRange r);

// The text's Unicode code points, one 32-bit unit each (surrogate pairs joined); a missing
// text gives the empty string.
std::u32string wstringFromNSString(const QString& text);
// The same as wchar_t units (32-bit on Linux), the form taken by TagLib's file names.
std::wstring wideStringFromString(const QString& text);
