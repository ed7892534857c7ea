#pragma once
// Whether the desktop's panel (where the tray icon sits) is dark: the desktop portal's
// "org.freedesktop.appearance" "color-scheme" setting, falling back to the lightness of the
// application palette's window colour. Read anew at every call: nothing caches it.
// DarkPanelWatcher tells when the answer changes.

#include <QObject>
#include <QString>
#include <QVariant>

class QDBusVariant;

namespace DarkPanelProbe {
// The bus name of the desktop portal.
extern const QString kPortalService;
// A setting's value: dark for the number 1 (the portal's "prefer dark") and for a text equal
// to "dark" without regard to case; anything else is light.
bool isDarkValue(const QVariant& value);
bool isDark();
// The same, asking the portal at `portalService` on the session bus.
bool isDarkFrom(const QString& portalService);
} // namespace DarkPanelProbe

// Emits `changed` when the panel turns dark or light: on the portal's notice that the colour
// scheme changed and on a change of the application palette, each re-read.
class DarkPanelWatcher : public QObject {
    Q_OBJECT
public:
    explicit DarkPanelWatcher(QObject* parent = nullptr,
                              const QString& portalService = DarkPanelProbe::kPortalService);

    // The answer as last read.
    bool isDark() const { return m_dark; }

signals:
    void changed(bool dark);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void reread();

    QString m_service;
    bool m_dark = false;
};
