/*
 * Plays the status notifier watcher on the session bus, so a test can see which items register,
 * fetch the first item's icon and activate it. A worker object with its own bus connection lives
 * on a separate thread, and the outer class hands it work through queued calls. This lets the
 * worker block on a D-Bus reply while the calling thread keeps processing events, which an item
 * living in that thread needs in order to answer. Both threads use the item list, so a mutex
 * guards it.
 */
#include "FakeStatusNotifierWatcher.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <memory>

namespace {
const QString kService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// "a(iiay)": ARGB32 in network byte order, the largest kept.
QImage largestPixmap(const QDBusArgument& argument)
{
    QImage best;
    argument.beginArray();
    while (!argument.atEnd()) {
        int w = 0;
        int h = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> w >> h >> bytes;
        argument.endStructure();
        // The structure is already closed here, so skipping an entry leaves the reader at the next
        // one. A 16x16 entry needs 1024 bytes; if a 32x32 one follows, its 1024 pixels beat 256
        // and it replaces the first. On equal areas the earlier entry stays.
        if (w <= 0 || h <= 0 || bytes.size() < qsizetype(w) * h * 4 || w * h <= best.width() * best.height())
            continue;
        QImage image(w, h, QImage::Format_ARGB32);
        // Alpha comes first in the data but is the last argument of qRgba.
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x, p += 4)
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        best = image;
    }
    argument.endArray();
    return best;
}
} // namespace

class FakeStatusNotifierWatcherWorker : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList registeredItems() const
    {
        QMutexLocker lock(&mutex);
        return items;
    }
    // Reports a host from the start, so no host has to register first.
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // On the worker's thread.
    void open()
    {
        connection = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QDBusConnection::SessionBus, QStringLiteral("fake-status-notifier-watcher")));
        // The object is exported before the name is claimed, so a client that sees the name finds
        // the object behind it. The first failing step stops the chain and leaves running false.
        running = connection->isConnected()
            && connection->registerObject(kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties
                                                           | QDBusConnection::ExportAllSignals)
            && connection->registerService(kService);
    }
    void close()
    {
        if (connection) {
            connection->unregisterService(kService);
            connection->unregisterObject(kPath);
            // The handle is dropped first because the named connection stays open while a
            // QDBusConnection still refers to it.
            connection.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-status-notifier-watcher"));
        }
    }
    QString firstItem() const
    {
        QMutexLocker lock(&mutex);
        return items.value(0);
    }
    QImage readIcon()
    {
        const QString item = firstItem();
        if (item.isEmpty() || !connection)
            return {};
        QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << kItemInterface << QStringLiteral("IconPixmap");
        // Blocks the worker thread for up to 4 seconds; calls queued to the worker meanwhile wait
        // their turn.
        const QDBusMessage reply = connection->call(get, QDBus::Block, 4000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        const QVariant v = reply.arguments().first().value<QDBusVariant>().variant();
        return largestPixmap(v.value<QDBusArgument>());
    }
    void sendActivate(int x, int y)
    {
        const QString item = firstItem();
        if (item.isEmpty() || !connection)
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"), kItemInterface,
                                                           QStringLiteral("Activate"));
        call << x << y;
        connection->call(call, QDBus::NoBlock);
    }

    // Guards items, which the slot fills on the worker's thread while registeredItems may read it
    // from the test's thread.
    mutable QMutex mutex;
    QStringList items;
    std::unique_ptr<QDBusConnection> connection;
    std::atomic<bool> running{false};

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        // An item may give its path instead of its name; then the sender is the item.
        const QString name = service.startsWith('/') ? message.service() : service;
        {
            QMutexLocker lock(&mutex);
            // A repeated registration keeps a single entry in its first position, yet the signal
            // below is emitted again.
            if (!items.contains(name))
                items.append(name);
        }
        emit StatusNotifierItemRegistered(name);
    }
    void RegisterStatusNotifierHost(const QString& service) { Q_UNUSED(service) }

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
};

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher()
{
    m_worker = new FakeStatusNotifierWatcherWorker;
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    // Waits for open(), so isRunning() is already settled when the constructor returns. A blocking
    // queued call deadlocks if made from the worker's own thread.
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->open(); }, Qt::BlockingQueuedConnection);
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher()
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->close(); }, Qt::BlockingQueuedConnection);
    // The worker is deleted on its own thread while the event loop still runs; after quit() this
    // queued call would never be served.
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { delete w; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

bool FakeStatusNotifierWatcher::isRunning() const
{
    return m_worker->running;
}

QStringList FakeStatusNotifierWatcher::items() const
{
    return m_worker->registeredItems();
}

QImage FakeStatusNotifierWatcher::iconPixmap(int timeoutMs)
{
    // Shared with the lambda, since after a timeout the worker may still write the result when
    // this function has returned.
    auto result = std::make_shared<QImage>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(m_worker, [w = m_worker, result, done] {
        *result = w->readIcon();
        *done = true;
    });
    QElapsedTimer t;
    t.start();
    // Processing events here lets an item in this thread answer the worker's request. The flag is
    // set after the image is stored, so the image is read only once complete.
    while (!*done && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return *done ? *result : QImage();
}

void FakeStatusNotifierWatcher::activate(int x, int y)
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker, x, y] { w->sendActivate(x, y); });
}

#include "FakeStatusNotifierWatcher.moc"
