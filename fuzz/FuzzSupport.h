#pragma once
// Shared pieces of the fuzz targets: the application object some code paths expect, and a
// private scratch file for targets whose code under test reads from a path.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace FuzzSupport {

inline void startApplication()
{
    static int argc = 1;
    static char name[] = "murmelo-fuzz";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
        QCoreApplication::setApplicationName(QStringLiteral("MurmeloFuzz"));
        new QCoreApplication(argc, argv);
    }
}

// A folder of this process, removed at exit.
inline QString scratchFolder()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/murmelo-fuzz-XXXXXX"));
    return dir.path();
}

// Writes the input to `name` in the scratch folder and answers its path.
inline QString writeScratch(const QString& name, const uint8_t* data, size_t size)
{
    const QString path = scratchFolder() + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    return path;
}

} // namespace FuzzSupport
