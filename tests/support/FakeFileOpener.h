#pragma once
// A file opener for tests: records the paths it is asked to open, with a copy of each
// file's bytes at that moment, and answers true. Install it with FileOpener::setInstance.
#include "FileOpener.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>

class FakeFileOpener : public FileOpener {
public:
    bool openFile(const QString& path) override
    {
        opened.append(path);
        QFile file(path);
        contents.append(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
        return true;
    }

    QStringList opened;
    QList<QByteArray> contents;
};
