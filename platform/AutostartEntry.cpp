/*
 * Manages one desktop entry file in the user's autostart folder. Installing checks the helper,
 * creates the folder, and writes the text with the helper's path passed through execValue();
 * removal and the installed check look at the same path from entryPath(). No state is kept, so the
 * file itself is the answer.
 */
#include "AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QString AutostartEntry::fileName()
{
    return QStringLiteral("com.tarnwick.Dawnlatch.desktop");
}

QString AutostartEntry::entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + fileName();
}

QString AutostartEntry::defaultHelperPath()
{
    // canonicalFilePath() resolves the ".." and symbolic links; its empty result for a missing
    // helper is refused by install().
    return QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../loginhelper/dawnlatch"))
        .canonicalFilePath();
}

QString AutostartEntry::execValue(const QString& program)
{
    // Inside double quotes, ", `, $ and \ take a backslash; % is doubled (it starts field
    // codes). The value is then a string, whose own escapes apply on top.
    QString quoted;
    // Example: /opt/a$b first becomes /opt/a\$b, then the second pass doubles the backslash,
    // giving "/opt/a\\$b". The passes must keep this order, as the second escapes the backslashes
    // added by the first.
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        else if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    QString value = QStringLiteral("\"");
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value + u'"';
}

bool AutostartEntry::install(const QString& helperPath)
{
    const QFileInfo helper(helperPath);
    if (helperPath.isEmpty() || !helper.isFile() || !helper.isExecutable())
        return false;
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Dawnlatch\n"
                                        "Comment=Starts Murmelo at login\n"
                                        "Exec=%1\n"
                                        "Terminal=false\n"
                                        "NoDisplay=true\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(execValue(helper.absoluteFilePath()));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    // commit() moves the temporary file over the entry and also returns false after a failed
    // write, so the result of write() needs no check of its own.
    return file.commit();
}

bool AutostartEntry::remove()
{
    const QString path = entryPath();
    // exists() follows links and is false for a dangling one, so the link test lets such an entry
    // be deleted as well.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return true;
    return QFile::remove(path);
}

bool AutostartEntry::isInstalled()
{
    return QFileInfo(entryPath()).isFile();
}
