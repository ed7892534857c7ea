#pragma once
// File choosers for tests: they record every request and answer the queued files and
// folders (none: cancelled). Install with FileChoosers::setInstance; no window opens.
#include "FileChoosers.h"

#include <QList>

class FakeChoosers : public FileChoosers {
public:
    QStringList openFiles(const QString& title) override
    {
        titles.append(title);
        return files.isEmpty() ? QStringList() : files.takeFirst();
    }
    QString chooseFolder(const QString& title, const QString& prompt) override
    {
        titles.append(title);
        prompts.append(prompt);
        return folders.isEmpty() ? QString() : folders.takeFirst();
    }
    QString chooseFolder(const QString& title, const QString& prompt, const QString& directory) override
    {
        directories.append(directory);
        return chooseFolder(title, prompt);
    }

    QList<QStringList> files;
    QStringList folders;
    QStringList titles;
    QStringList prompts;
    QStringList directories;
};
