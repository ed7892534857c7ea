#include "MailComposer.h"

#include "TKFileManager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kEmailInterface = QStringLiteral("org.freedesktop.portal.Email");
// Long enough for the bus to start the portal.
constexpr int kCallTimeoutMs = 5000;

// The message goes to the Email portal; the attachments travel as read-only descriptors, so
// no file name reaches the mail program as text.
class PortalMailComposer : public MailComposer {
public:
    // Whether the portal answers for its Email interface now (the bus starts it if needed)
    // and the bus can carry file descriptors.
    static bool isAvailable()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath,
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << kEmailInterface << QStringLiteral("version");
        return bus.call(call, QDBus::Block, kCallTimeoutMs).type() == QDBusMessage::ReplyMessage;
    }

    bool compose(const QString& subject, const QString& body, const QStringList& attachments) override
    {
        qDBusRegisterMetaType<QList<QDBusUnixFileDescriptor>>();
        QList<QDBusUnixFileDescriptor> fds;
        for (const QString& path : attachments) {
            // Non-blocking, so that a FIFO cannot stall the open; fstat then keeps regular files.
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                continue;
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                continue;
            }
            QDBusUnixFileDescriptor descriptor;
            descriptor.giveFileDescriptor(fd);
            fds.append(descriptor);
        }
        QVariantMap options;
        options.insert(QStringLiteral("subject"), subject);
        options.insert(QStringLiteral("body"), body);
        if (!fds.isEmpty())
            options.insert(QStringLiteral("attachment_fds"), QVariant::fromValue(fds));
        QDBusMessage call =
            QDBusMessage::createMethodCall(kPortalService, kPortalPath, kEmailInterface, QStringLiteral("ComposeEmail"));
        call << QString() << options;
        return QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs).type()
            == QDBusMessage::ReplyMessage;
    }
};

// The file name reduced to ASCII letters, digits, "-" and "_" (any other run becomes one "_"),
// its extension kept the same way: xdg-email hands names to some mail programs inside a
// quoted, comma-separated compose field, where "'", "," or "%" would end or add a field.
QString safeFileName(const QString& path)
{
    const auto reduce = [](const QString& text) {
        QString out;
        for (const QChar c : text) {
            const bool safe = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
                || c == u'-' || c == u'_';
            if (safe)
                out.append(c);
            else if (!out.endsWith(u'_'))
                out.append(u'_');
        }
        return out;
    };
    const QFileInfo info(path);
    QString base = reduce(info.completeBaseName());
    // A leading "-" could read as an option to a tool down the line.
    if (base.isEmpty() || base.startsWith(u'-'))
        base.prepend(QStringLiteral("attachment"));
    const QString ext = reduce(info.suffix());
    return ext.isEmpty() ? base : base + u'.' + ext;
}

// The message goes to xdg-email, started with an argument list. Each attachment is a copy
// under a safe, unique name in a fresh private folder inside the temporary folder; the copies
// stay there for the mail program to read.
class XdgEmailComposer : public MailComposer {
public:
    bool compose(const QString& subject, const QString& body, const QStringList& attachments) override
    {
        QStringList arguments{QStringLiteral("--utf8"), QStringLiteral("--subject"), subject,
                              QStringLiteral("--body"), body};
        QString folder;
        for (const QString& path : attachments) {
            if (!QFileInfo(path).isFile())
                continue;
            if (folder.isEmpty()) {
                QTemporaryDir dir(TKFileManager::tempFolder() + QStringLiteral("/mail-XXXXXX"));
                if (!dir.isValid())
                    return false;
                dir.setAutoRemove(false);
                folder = dir.path();
            }
            const QString name = safeFileName(path);
            QString copy = folder + u'/' + name;
            for (int i = 1; QFileInfo::exists(copy); ++i) {
                const QFileInfo info(name);
                copy = folder + u'/' + info.completeBaseName() + u'-' + QString::number(i)
                    + (info.suffix().isEmpty() ? QString() : u'.' + info.suffix());
            }
            if (!QFile::copy(path, copy)) {
                QDir(folder).removeRecursively();
                return false;
            }
            arguments << QStringLiteral("--attach") << copy;
        }
        if (QProcess::startDetached(QStringLiteral("xdg-email"), arguments))
            return true;
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
        return false;
    }
};

MailComposer* g_composer = nullptr;
} // namespace

MailComposer& MailComposer::instance()
{
    static PortalMailComposer portal;
    static XdgEmailComposer xdgEmail;
    if (g_composer)
        return *g_composer;
    return PortalMailComposer::isAvailable() ? static_cast<MailComposer&>(portal) : xdgEmail;
}

void MailComposer::setInstance(MailComposer* composer)
{
    g_composer = composer;
}
