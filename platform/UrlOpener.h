#pragma once
// Opens web pages in the desktop's browser: http and https addresses only (anything else is
// refused), through QDesktopServices. Main thread only.

#include <QUrl>

class UrlOpener {
public:
    virtual ~UrlOpener() = default;

    // true when the browser took the address; false for a refused or failed one.
    virtual bool openUrl(const QUrl& url) = 0;

    static UrlOpener& instance();
    static void setInstance(UrlOpener* opener);
};
