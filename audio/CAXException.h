#pragma once
// The exception with which the conversion steps of TKAudioFileConverter report a failure:
// the failed operation's text (at most 255 characters) and its status code. It never
// leaves the converter, which catches it, logs it and answers false.

#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstring>

class CAXException {
public:
    CAXException(const char* operation, int32_t status)
        : mError(status)
    {
        mOperation[0] = '\0';
        if (operation) {
            const size_t n = std::min<size_t>(strlen(operation), sizeof mOperation - 1);
            memcpy(mOperation, operation, n);
            mOperation[n] = '\0';
        }
    }

    char mOperation[256];
    int32_t mError;
};

// A status as readable text: four printable characters between single quotes ('fmt?'),
// otherwise the number in decimal between -199999 and 199999 and "0x" with lowercase
// hexadecimal beyond.
inline QString formatErrorCode(int32_t status)
{
    const uint32_t u = uint32_t(status);
    const char c[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    bool printable = true;
    for (char ch : c)
        if (uchar(ch) < 0x20 || uchar(ch) > 0x7e)
            printable = false;
    if (printable)
        return QLatin1Char('\'') + QString::fromLatin1(c, 4) + QLatin1Char('\'');
    if (status > -200000 && status < 200000)
        return QString::number(status);
    return QStringLiteral("0x") + QString::number(u, 16);
}
