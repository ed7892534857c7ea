#include "NSStringPlus.h"

#include "TKHelpers.h"

#include <QStringList>

namespace NSStringPlus {

QString stringByDeletingFirstPathComponent(const QString& path)
{
    if (path.isNull())
        return QString();
    // The root ("/") and the names after it.
    const QStringList names = pathWithLeadingSlash(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (names.size() < 2) // the root and at most one name
        return QStringLiteral("");
    return names.mid(1).join(QLatin1Char('/'));
}

} // namespace NSStringPlus
