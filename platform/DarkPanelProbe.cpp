/*
 * Decides between dark and light by asking the desktop portal over D-Bus, with the application
 * palette as fallback. The watcher keeps the last answer and listens to two triggers, the portal's
 * signal and the palette change event. Both lead to reread(), which asks again and emits only on a
 * difference.
 */
#include "DarkPanelProbe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

const QString DarkPanelProbe::kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");

namespace {
// A portal that does not answer quickly is taken as absent: the icon is drawn meanwhile.
constexpr int kPortalTimeoutMs = 250;
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants.
QVariant unwrap(QVariant value)
{
    // Loops because the nesting depth varies; a value that is not a QDBusVariant passes through
    // unchanged.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}
} // namespace

bool DarkPanelProbe::isDarkValue(const QVariant& value)
{
    // The type decides first: the number 1 is dark, 0 and 2 are light, and the text "1" is light
    // because it is not "dark".
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString().compare(QLatin1String("dark"), Qt::CaseInsensitive) == 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong() == 1;
    default:
        return false;
    }
}

bool DarkPanelProbe::isDark()
{
    return isDarkFrom(kPortalService);
}

bool DarkPanelProbe::isDarkFrom(const QString& portalService)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    call << kAppearance << kColorScheme;
    // Blocks the calling thread for up to the timeout.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kPortalTimeoutMs);
    // Any reply with a value settles the matter, even one of an unexpected type, which counts as
    // light. The palette is consulted on an error or an empty reply.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
        return isDarkValue(unwrap(reply.arguments().first()));
    // Lightness runs from 0 to 255, so 128 splits it in half.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

DarkPanelWatcher::DarkPanelWatcher(QObject* parent, const QString& portalService)
    : QObject(parent),
      m_service(portalService),
      m_dark(DarkPanelProbe::isDarkFrom(portalService))
{
    QDBusConnection::sessionBus().connect(m_service, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"),
                                          this, SLOT(settingChanged(QString, QString, QDBusVariant)));
    // The application object gets the palette change notice.
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
}

bool DarkPanelWatcher::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        reread();
    // The event is observed, not consumed: the base class lets it travel on to the application.
    return QObject::eventFilter(watched, event);
}

// The delivered value is ignored; reading again keeps a single path for both triggers, including
// the fallback.
void DarkPanelWatcher::settingChanged(const QString& group, const QString& key, const QDBusVariant&)
{
    if (group == kAppearance && key == kColorScheme)
        reread();
}

void DarkPanelWatcher::reread()
{
    const bool dark = DarkPanelProbe::isDarkFrom(m_service);
    // One theme switch can fire both triggers; the second finds the same answer and stays silent.
    if (dark == m_dark)
        return;
    // Stored before the signal, so a slot calling isDark() sees the new answer.
    m_dark = dark;
    emit changed(dark);
}
