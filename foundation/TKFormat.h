#pragma once
// Printf-style formatting of the system's own message and name formats ("%@ %d",
// "FILES_EXT::Locked file \"%@\" in thread %p") in one pass over the format, so that a
// value that itself holds a "%" marker is never formatted again.
//
// Conversions: %@ and %s take any value; %d %i %u %ld %lu %lld %llu %zu take integers;
// %f %g %e (with optional width and precision, such as %.2f or %02d) take numbers and
// always use the C locale; %p takes a pointer; %x %X hex; %c a character; %% a percent sign.
// Surplus values are ignored; a missing value leaves its conversion as written.

#include <QString>
#include <QStringList>
#include <QByteArray>
#include <QDateTime>
#include <QVariant>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace TKFormatDetail {

struct Arg {
    enum Kind { Text, Int, UInt, Real, Pointer } kind = Text;
    QString text;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    const void* p = nullptr;
};

inline Arg toArg(const QString& v) { Arg a; a.text = v; return a; }
inline Arg toArg(const char* v) { Arg a; a.text = v ? QString::fromUtf8(v) : QStringLiteral("(null)"); return a; }
inline Arg toArg(const std::string& v) { Arg a; a.text = QString::fromStdString(v); return a; }
inline Arg toArg(std::string_view v) { Arg a; a.text = QString::fromUtf8(v.data(), qsizetype(v.size())); return a; }
inline Arg toArg(const QByteArray& v) { Arg a; a.text = QString::fromUtf8(v); return a; }
inline Arg toArg(const QStringList& v) { Arg a; a.text = QLatin1Char('(') + v.join(QStringLiteral(", ")) + QLatin1Char(')'); return a; }
inline Arg toArg(const QDateTime& v) { Arg a; a.text = v.isValid() ? v.toString(Qt::ISODateWithMs) : QStringLiteral("(null)"); return a; }
inline Arg toArg(const QVariant& v) { Arg a; a.text = v.toString(); return a; }
inline Arg toArg(bool v) { Arg a; a.kind = Arg::Int; a.i = v ? 1 : 0; a.text = v ? QStringLiteral("YES") : QStringLiteral("NO"); return a; }
inline Arg toArg(QChar v) { Arg a; a.text = QString(v); return a; }

template <typename T>
Arg toArg(const T& v) requires std::is_integral_v<T> && std::is_signed_v<T>
{ Arg a; a.kind = Arg::Int; a.i = static_cast<long long>(v); return a; }
template <typename T>
Arg toArg(const T& v) requires std::is_integral_v<T> && std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
{ Arg a; a.kind = Arg::UInt; a.u = static_cast<unsigned long long>(v); return a; }
template <typename T>
Arg toArg(const T& v) requires std::is_floating_point_v<T>
{ Arg a; a.kind = Arg::Real; a.d = static_cast<double>(v); return a; }
template <typename T>
Arg toArg(const T& v) requires std::is_enum_v<T>
{ Arg a; a.kind = Arg::Int; a.i = static_cast<long long>(v); return a; }
template <typename T>
Arg toArg(T* v) { Arg a; a.kind = Arg::Pointer; a.p = static_cast<const void*>(v); return a; }

QString formatArgs(QStringView format, const std::vector<Arg>& args);

} // namespace TKFormatDetail

// TKFormat("%@ %d", title, 3) -> "Recording 3".
template <typename... A>
QString TKFormat(QStringView format, const A&... args)
{
    std::vector<TKFormatDetail::Arg> list;
    list.reserve(sizeof...(A));
    (list.push_back(TKFormatDetail::toArg(args)), ...);
    return TKFormatDetail::formatArgs(format, list);
}

template <typename... A>
QString TKFormat(const char* format, const A&... args)
{
    return TKFormat(QStringView(QString::fromUtf8(format)), args...);
}
