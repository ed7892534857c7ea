/*
 * Rewrites source texts by plain substring replacement, whatever their context or plural count,
 * and returns a null string for texts it does not change.
 */
#include "PlatformTexts.h"

QString PlatformTexts::translate(const char* context, const char* sourceText, const char* disambiguation,
                                 int n) const
{
    Q_UNUSED(context);
    Q_UNUSED(disambiguation);
    Q_UNUSED(n);
    if (!sourceText)
        return {};
    const QString text = QString::fromUtf8(sourceText);
    if (!text.contains(QLatin1String("Cmd+")) && !text.contains(QLatin1String("Finder")))
        return {}; // not translated: the source text shows
    QString shown = text;
    shown.replace(QLatin1String("Cmd+"), QLatin1String("Super+"));
    // Runs before the bare "Finder" replacement, which would otherwise turn it into "Show in file
    // manager".
    shown.replace(QLatin1String("Show in Finder"), QLatin1String("Show in File Manager"));
    shown.replace(QLatin1String("Finder"), QLatin1String("file manager"));
    return shown;
}
