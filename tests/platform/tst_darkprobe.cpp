// The dark-panel notice: a change of the application palette and the portal's notice that
// the colour scheme changed each re-read the answer, and only a changed answer is told.
#include "DarkPanelProbe.h"
#include "FakePortal.h"

#include <QDBusVariant>
#include <QGuiApplication>
#include <QMutex>
#include <QPalette>
#include <QSignalSpy>
#include <QtTest>

namespace {
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");

QPalette paletteWithWindow(const QColor& window)
{
    QPalette p = QGuiApplication::palette();
    p.setColor(QPalette::Window, window);
    return p;
}

// A portal whose "color-scheme" setting the test sets, and which tells of each change.
class FakeSettings {
public:
    FakeSettings()
        : m_portal([this](const QDBusMessage& call, const QDBusConnection& bus) {
              if (call.interface() != kSettings || call.member() != QLatin1String("Read"))
                  return false;
              const QVariantList a = call.arguments();
              if (a.value(0).toString() != QLatin1String("org.freedesktop.appearance") ||
                  a.value(1).toString() != QLatin1String("color-scheme")) {
                  bus.send(call.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), {}));
                  return true;
              }
              // The portal's value comes wrapped twice.
              bus.send(call.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(scheme()))))));
              return true;
          })
    {
    }

    bool isRunning() const { return m_portal.isRunning(); }
    QString service() const { return m_portal.service(); }

    uint scheme() const
    {
        QMutexLocker lock(&m_mutex);
        return m_scheme;
    }

    // Changes the setting and sends the notice of (`group`, `key`).
    void change(uint scheme, const QString& group = QStringLiteral("org.freedesktop.appearance"),
                const QString& key = QStringLiteral("color-scheme"))
    {
        {
            QMutexLocker lock(&m_mutex);
            m_scheme = scheme;
        }
        QDBusMessage notice = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"), kSettings,
                                                         QStringLiteral("SettingChanged"));
        notice << group << key << QVariant::fromValue(QDBusVariant(scheme));
        QVERIFY(m_portal.send(notice));
    }

private:
    mutable QMutex m_mutex;
    uint m_scheme = 0;
    FakePortal m_portal;
};
} // namespace

class TestDarkProbe : public QObject {
    Q_OBJECT
private slots:
    void init() { QGuiApplication::setPalette(paletteWithWindow(Qt::white)); }
    void cleanupTestCase() { QGuiApplication::setPalette(QPalette()); }

    // Without a portal the palette decides: each change of the answer is told once.
    void paletteChangeTells()
    {
        DarkPanelWatcher watcher(nullptr, QStringLiteral("org.murmelo.test.noportal"));
        QVERIFY(!watcher.isDark());
        QSignalSpy changed(&watcher, &DarkPanelWatcher::changed);

        QGuiApplication::setPalette(paletteWithWindow(QColor(0x20, 0x20, 0x20)));
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toBool(), true);
        QVERIFY(watcher.isDark());

        // Another dark palette: the answer stays, nothing is told.
        QGuiApplication::setPalette(paletteWithWindow(QColor(0x30, 0x10, 0x10)));
        QCOMPARE(changed.size(), 1);
        QGuiApplication::setPalette(paletteWithWindow(QColor(0xf0, 0xf0, 0xf0)));
        QTRY_COMPARE(changed.size(), 2);
        QCOMPARE(changed.at(1).at(0).toBool(), false);
        QVERIFY(!watcher.isDark());
    }

    // The portal's setting wins over the palette, and its notice is followed.
    void portalNoticeTells()
    {
        FakeSettings portal;
        QVERIFY(portal.isRunning());
        QGuiApplication::setPalette(paletteWithWindow(QColor(0x20, 0x20, 0x20)));
        DarkPanelWatcher watcher(nullptr, portal.service());
        QVERIFY(!watcher.isDark());
        QVERIFY(!DarkPanelProbe::isDarkFrom(portal.service()));
        QSignalSpy changed(&watcher, &DarkPanelWatcher::changed);

        portal.change(1);
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toBool(), true);
        QVERIFY(DarkPanelProbe::isDarkFrom(portal.service()));

        // A notice of another setting is not this one's; the next notice of it comes through.
        portal.change(0, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("gtk-theme"));
        portal.change(2);
        portal.change(0);
        QTRY_COMPARE(changed.size(), 2);
        QCOMPARE(changed.at(1).at(0).toBool(), false);
        // The palette does not decide while the portal answers (its notice is synchronous).
        QGuiApplication::setPalette(paletteWithWindow(QColor(0x10, 0x10, 0x10)));
        QCOMPARE(changed.size(), 2);
        QVERIFY(!watcher.isDark());
    }
};

QTEST_MAIN(TestDarkProbe)
#include "tst_darkprobe.moc"
