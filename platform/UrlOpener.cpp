/*
 * Hands web addresses to the desktop, or to a replacement set with setInstance().
 */
#include "UrlOpener.h"

#include <QDesktopServices>

namespace {
// Opens http and https addresses with a host in the desktop's browser.
class DesktopUrlOpener : public UrlOpener {
public:
    bool openUrl(const QUrl& url) override
    {
        const QString scheme = url.scheme();
        if (!url.isValid() || url.host().isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return false;
        return QDesktopServices::openUrl(url);
    }
};

UrlOpener* g_opener = nullptr;
} // namespace

UrlOpener& UrlOpener::instance()
{
    static DesktopUrlOpener desktop;
    return g_opener ? *g_opener : desktop;
}

void UrlOpener::setInstance(UrlOpener* opener)
{
    // Not owned: it must outlive its use. Null brings the desktop opener back.
    g_opener = opener;
}
