/*
 * Turns Dropbox metadata objects into DropboxFileInfo values and converts their timestamps.
 * fromJson() checks name and path first, then branches on the tag, and asks more of a file than of
 * a folder or a deleted item. An object that fails a check gives an empty answer, never a partly
 * filled one.
 */
#include "DropboxFileInfo.h"

#include "TKHelpers.h"

#include <QJsonValue>
#include <QTimeZone>

QDateTime DropboxFileInfo::parseTime(const QString& text)
{
    // Only the exact 20-character form passes: "2024-03-05T06:07:08Z" has its T at index 10 and
    // the time at 11 to 18. Fractions of a second or an offset such as +01:00 give an invalid
    // date.
    if (text.size() != 20 || text[10] != QLatin1Char('T') || !text.endsWith(QLatin1Char('Z')))
        return QDateTime();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, QTimeZone::utc());
}

QString DropboxFileInfo::formatTime(const QDateTime& time)
{
    QDateTime utc = time.toUTC();
    utc = QDateTime::fromSecsSinceEpoch(utc.toSecsSinceEpoch(), QTimeZone::utc());
    return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

static bool isAbsoluteLowerPath(const QString& p)
{
    if (!p.startsWith(QLatin1Char('/')) || p.size() < 2)
        return false;
    // "/a/b" gives "a" and "b"; "/a/" also gives an empty last part, which is refused as a name.
    const QStringList parts = p.mid(1).split(QLatin1Char('/'));
    for (const QString& part : parts)
        if (!DropboxPath::isUsableName(part))
            return false;
    return true;
}

std::optional<DropboxFileInfo> DropboxFileInfo::fromJson(const QJsonObject& object,
                                                         const QString& defaultTag, QString* tagOut)
{
    QString tag = object.value(QLatin1String(".tag")).toString();
    if (tag.isEmpty())
        tag = defaultTag;
    // Set before the checks, so the caller learns the tag even when the object is refused.
    if (tagOut)
        *tagOut = tag;
    DropboxFileInfo info;
    info.name = object.value(QLatin1String("name")).toString();
    info.pathLower = object.value(QLatin1String("path_lower")).toString();
    if (!DropboxPath::isUsableName(info.name) || !isAbsoluteLowerPath(info.pathLower))
        return std::nullopt;
    info.id = object.value(QLatin1String("id")).toString();
    // A deleted item looks like an empty file in the result, so callers must look at the tag.
    if (tag == QLatin1String("deleted"))
        return info;
    if (tag == QLatin1String("folder")) {
        info.isFolder = true;
        return info;
    }
    if (tag != QLatin1String("file"))
        return std::nullopt;
    info.rev = object.value(QLatin1String("rev")).toString();
    info.modifiedTime = parseTime(object.value(QLatin1String("server_modified")).toString());
    info.clientModified = parseTime(object.value(QLatin1String("client_modified")).toString());
    // Sizes beyond what a double holds exactly are no sizes (and converting them is undefined).
    info.size = wholeNumberInRange(object.value(QLatin1String("size")).toDouble(-1), 0, qint64(1) << 53).value_or(-1);
    info.contentHash = object.value(QLatin1String("content_hash")).toString();
    // A missing or out-of-range size has become -1 by now. A missing client_modified or
    // content_hash does not refuse the file.
    if (info.rev.isEmpty() || !info.modifiedTime.isValid() || info.size < 0)
        return std::nullopt;
    return info;
}
