/*
 * Hands local files to the desktop as file URLs through one replaceable opener; an empty path
 * fails without asking the desktop.
 */
#include "FileOpener.h"

#include <QDesktopServices>
#include <QUrl>

namespace {
FileOpener* g_opener = nullptr;
} // namespace

FileOpener& FileOpener::instance()
{
    static DesktopFileOpener desktop;
    return g_opener ? *g_opener : desktop;
}

void FileOpener::setInstance(FileOpener* opener)
{
    g_opener = opener;
}

bool DesktopFileOpener::openFile(const QString& path)
{
    return !path.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
