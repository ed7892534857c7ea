/*
 * Reduces the given paths to those that exist, sends them as encoded file URIs over the session
 * bus, and opens the first one's folder if the call brings no normal reply. Callers reach it
 * through instance(), which prefers an object given to setInstance().
 */
#include "FileRevealer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace {
const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");
// Long enough for the file manager to be started by the bus.
constexpr int kCallTimeoutMs = 5000;

// Asks the file manager to show the items; without one, opens the first item's folder.
class DesktopFileRevealer : public FileRevealer {
public:
    bool reveal(const QStringList& paths) override
    {
        QStringList uris;
        QString first;
        for (const QString& path : paths) {
            const QFileInfo info(path);
            if (path.isEmpty() || !info.exists())
                continue;
            if (first.isEmpty())
                first = info.absoluteFilePath();
            uris.append(QString::fromUtf8(QUrl::fromLocalFile(info.absoluteFilePath()).toEncoded()));
        }
        if (uris.isEmpty())
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("ShowItems"));
        call << uris << QString();
        // Blocks the calling thread for up to five seconds. A missing service, an error and a
        // timeout all give another message type and lead to the fallback.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(first).absolutePath()));
    }
};

FileRevealer* g_revealer = nullptr;
} // namespace

FileRevealer& FileRevealer::instance()
{
    static DesktopFileRevealer desktop;
    return g_revealer ? *g_revealer : desktop;
}

// The pointer is not owned, so the object must live as long as it is set; null brings the desktop
// version back.
void FileRevealer::setInstance(FileRevealer* revealer)
{
    g_revealer = revealer;
}
