#pragma once
// Opens a local file in the desktop's default application for it, behind a small interface
// so that screens can be tested with a fake (tests/support/FakeFileOpener.h). Main thread
// only.

#include <QString>

class FileOpener {
public:
    virtual ~FileOpener() = default;

    // true when the desktop took the file.
    virtual bool openFile(const QString& path) = 0;

    // The process-wide opener (the desktop's unless a replacement is set).
    static FileOpener& instance();
    // Replaces the process-wide opener (not owned; null restores the desktop's).
    static void setInstance(FileOpener* opener);
};

// Opens files through QDesktopServices with file URLs.
class DesktopFileOpener : public FileOpener {
public:
    bool openFile(const QString& path) override;
};
