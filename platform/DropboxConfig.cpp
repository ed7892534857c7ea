/*
 * Builds the client's configuration by laying non-empty settings over the built-in defaults, and
 * checks application keys and base addresses. fromSettings() does not validate what it reads;
 * callers use the check functions for that.
 */
#include "DropboxConfig.h"

#include <QSettings>
#include <QUrl>

#ifndef MURMELO_DROPBOX_APP_KEY
#define MURMELO_DROPBOX_APP_KEY ""
#endif

QString DropboxConfig::applicationKey()
{
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    const QVariant value = settings.value(QStringLiteral("DropboxAppKey"));
    // An empty setting counts as absent, so it cannot blank out the key from the build.
    if (value.isValid() && !value.toString().isEmpty())
        return value.toString();
    return QString::fromUtf8(MURMELO_DROPBOX_APP_KEY);
}

DropboxConfig DropboxConfig::fromSettings()
{
    DropboxConfig config;
    config.appKey = applicationKey();
    QSettings settings(QStringLiteral("tarnwick"), QStringLiteral("Murmelo"));
    auto read = [&](const char* key, QString& field) {
        const QString value = settings.value(QString::fromLatin1(key)).toString();
        if (!value.isEmpty())
            field = value;
    };
    read("DropboxAPIBaseURL", config.apiBaseUrl);
    read("DropboxContentBaseURL", config.contentBaseUrl);
    read("DropboxWebBaseURL", config.webBaseUrl);
    read("DropboxRedirectURL", config.redirectUrl);
    return config;
}

bool DropboxConfig::isValidAppKey(const QString& key)
{
    if (key.size() != 15)
        return false;
    for (QChar c : key) {
        // Compared by code unit because QChar's isLower() and isDigit() also accept letters and
        // digits of other scripts.
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

bool DropboxConfig::isAcceptableBaseUrl(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    // User info is refused because it can disguise the real host, as in "known-name@other-host".
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1")
        || host == QLatin1String("localhost");
}
