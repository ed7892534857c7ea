#pragma once
// Settings of this test process alone: tests run in parallel under one private HOME, so a
// test that reads or writes settings first gives itself a fresh folder for them.

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

namespace TestSettings {

// Points XDG_CONFIG_HOME and QSettings' user scope at a temporary folder of this process
// (removed at exit) and answers it. Call before anything reads settings; calling again
// answers the same folder.
inline QString isolate()
{
    static QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/murmelo-settings-XXXXXX"));
    static const bool done = [] {
        qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
        return true;
    }();
    Q_UNUSED(done);
    return folder.path();
}

} // namespace TestSettings
