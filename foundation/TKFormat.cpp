/*
 * Expands a printf-like format against a list of typed arguments. The parser copies plain text and
 * rebuilds each conversion without its length modifier. Numbers then go through snprintf in the C
 * locale, while text and pointers are turned into strings directly. The argument's own kind, not
 * the format, decides which stored value is read, so a mismatched conversion converts the value
 * instead of misreading it.
 */
#include "TKFormat.h"

#include <cstdio>
#include <locale.h>

namespace TKFormatDetail {

namespace {

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// printf of one number in the C locale, whatever the process locale is.
QString cFormat(const std::string& conversion, const Arg& a, char conv)
{
    // Made once and kept for the life of the process. uselocale() switches the calling thread
    // only, and the old locale must be put back before returning.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    locale_t old = uselocale(cLocale);
    char buf[512];
    int n = 0;
    switch (conv) {
    case 'f': case 'F': case 'g': case 'G': case 'e': case 'E': {
        double d = a.kind == Arg::Real ? a.d : a.kind == Arg::Int ? double(a.i) : double(a.u);
        n = std::snprintf(buf, sizeof buf, (conversion + conv).c_str(), d);
        break;
    }
    case 'x': case 'X': case 'o': case 'u': {
        // A negative Int wraps to 64 bits: -1 with "%x" gives "ffffffffffffffff".
        unsigned long long u = a.kind == Arg::UInt ? a.u : a.kind == Arg::Int ? static_cast<unsigned long long>(a.i)
                                                                              : static_cast<unsigned long long>(a.d);
        // The value is always passed as long long, so "ll" is added here: "%08" and 'x' become
        // "%08llx".
        n = std::snprintf(buf, sizeof buf, (conversion + "ll" + conv).c_str(), u);
        break;
    }
    default: { // d, i
        long long i = a.kind == Arg::Int ? a.i : a.kind == Arg::UInt ? static_cast<long long>(a.u)
                                                                    : static_cast<long long>(a.d);
        n = std::snprintf(buf, sizeof buf, (conversion + "lld").c_str(), i);
        break;
    }
    }
    uselocale(old);
    if (n < 0)
        return {};
    // snprintf returns the length the full text would need, so longer output is cut to the 511
    // characters that buf holds.
    return QString::fromLatin1(buf, qMin<int>(n, int(sizeof buf) - 1));
}

QString asText(const Arg& a)
{
    switch (a.kind) {
    case Arg::Text: return a.text;
    case Arg::Int: return QString::number(a.i);
    case Arg::UInt: return QString::number(a.u);
    case Arg::Real: return cFormat("%", a, 'g');
    case Arg::Pointer: return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(a.p), 16);
    }
    return {};
}

} // namespace

QString formatArgs(QStringView format, const std::vector<Arg>& args)
{
    QString out;
    out.reserve(format.size() + 16 * qsizetype(args.size()));
    size_t next = 0;
    const qsizetype n = format.size();
    for (qsizetype i = 0; i < n; ++i) {
        QChar c = format[i];
        // A "%" that is the last character is copied as plain text.
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out.append(c);
            continue;
        }
        if (format[i + 1] == QLatin1Char('%')) {
            out.append(QLatin1Char('%'));
            ++i;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        qsizetype j = i + 1;
        // Collects flags, width and precision only: for "%-8.3lf" it ends as "%-8.3", with conv
        // 'f'.
        std::string conversion = "%";
        while (j < n && QStringView(u"-+ #0").contains(format[j]))
            conversion += char(format[j++].unicode());
        while (j < n && isAsciiDigit(format[j]))
            conversion += char(format[j++].unicode());
        if (j < n && format[j] == QLatin1Char('.')) {
            conversion += '.';
            ++j;
            while (j < n && isAsciiDigit(format[j]))
                conversion += char(format[j++].unicode());
        }
        while (j < n && QStringView(u"hlqLzjt").contains(format[j]))
            ++j;
        // The format ended inside a conversion, so the rest is copied as written: "abc %5" stays
        // "abc %5".
        if (j >= n) {
            out.append(format.mid(i));
            break;
        }
        const char conv = char(format[j].unicode());
        const bool known = QStringView(u"@sdiufFgGeExXocp").contains(format[j]);
        // An unknown conversion, or one with no argument left, is copied as written and uses up no
        // argument: "%d %d" with the single argument 7 gives "7 %d".
        if (!known || next >= args.size()) {
            out.append(format.mid(i, j - i + 1));
            i = j;
            continue;
        }
        const Arg& a = args[next++];
        switch (conv) {
        case '@': case 's': case 'p':
            // A text stored beside a non-text value takes precedence over the value's default
            // rendering.
            out.append(a.kind != Arg::Text && !a.text.isNull() ? a.text : asText(a));
            break;
        case 'c':
            out.append(a.kind == Arg::Text ? a.text.left(1) : QString(QChar(char16_t(a.kind == Arg::Int ? a.i : a.u))));
            break;
        default:
            // These kinds hold no number for cFormat to print, so a numeric conversion shows their
            // text form.
            if (a.kind == Arg::Text || a.kind == Arg::Pointer)
                out.append(asText(a));
            else
                out.append(cFormat(conversion, a, conv));
            break;
        }
        // Leaves i on the conversion character; the loop's increment steps past it.
        i = j;
    }
    return out;
}

} // namespace TKFormatDetail
