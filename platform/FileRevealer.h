#pragma once
// Shows files in the desktop's file manager: org.freedesktop.FileManager1.ShowItems with the
// files' URIs, falling back to opening the folder of the first one. Main thread only.

#include <QStringList>

class FileRevealer {
public:
    virtual ~FileRevealer() = default;

    // true when the file manager (or the folder) was opened.
    virtual bool reveal(const QStringList& paths) = 0;

    static FileRevealer& instance();
    static void setInstance(FileRevealer* revealer);
};
