#pragma once
// A desktop portal of the test's own on the test bus: a bus name and a thread of its own, so
// that the code under test may call it blocking, as it calls the real one. Method calls to
// the portal's object (and the objects below it) go to `handler` on the fake's thread.
#include <QAtomicInt>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>

#include <functional>

class FakePortal {
public:
    // Answers one call (through `bus.send(call.createReply(...))`); false leaves it unknown.
    using Handler = std::function<bool(const QDBusMessage& call, const QDBusConnection& bus)>;

    explicit FakePortal(Handler handler)
        : m_object(std::move(handler))
    {
        static QAtomicInt count;
        const int n = ++count;
        m_name = QStringLiteral("fakeportal%1").arg(n);
        m_service = QStringLiteral("org.murmelo.test.portal.p%1.n%2").arg(QCoreApplication::applicationPid()).arg(n);
        m_object.moveToThread(&m_thread);
        m_thread.start();
        // Registered on the fake's thread, where its object lives.
        QMetaObject::invokeMethod(
            &m_object,
            [this] {
                QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name);
                m_running = bus.isConnected() &&
                            bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &m_object,
                                                      QDBusConnection::SubPath) &&
                            bus.registerService(m_service);
            },
            Qt::BlockingQueuedConnection);
    }

    ~FakePortal()
    {
        QDBusConnection bus(m_name);
        bus.unregisterService(m_service);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(m_name);
        m_thread.quit();
        m_thread.wait();
    }

    bool isRunning() const { return m_running; }
    QString service() const { return m_service; }
    QString uniqueName() const { return QDBusConnection(m_name).baseService(); }
    // Sends a signal from the portal.
    bool send(const QDBusMessage& signal) const { return QDBusConnection(m_name).send(signal); }

private:
    class Object : public QDBusVirtualObject {
    public:
        explicit Object(Handler handler) : m_handler(std::move(handler)) {}
        QString introspect(const QString&) const override { return {}; }
        bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
        {
            return m_handler(message, connection);
        }

    private:
        Handler m_handler;
    };

    Object m_object;
    QThread m_thread;
    QString m_name;
    QString m_service;
    bool m_running = false;
};
