// A stand-in for Murmelo in the login helper's tests, copied to where the helper looks for
// Murmelo. It appends "started <pid>" to the file named in FAKE_MURMELO_LOG, then, when a
// session bus is there, owns Murmelo's name and serves /fake (interface
// com.tarnwick.FakeMurmelo): Send(s) sends TERMINATEHELPER from this owner with that
// argument, Quit() ends it. With FAKE_MURMELO_SIGNAL set it sends that argument at once. It
// ends by itself after two minutes, should a test not get to end it. With FAKE_MURMELO_EXIT
// set it ends right after the log line.
#include "MurmeloBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QTimer>

class FakeMurmelo : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.tarnwick.FakeMurmelo")
public slots:
    void Send(const QString& argument)
    {
        QDBusMessage signal = QDBusMessage::createSignal(MurmeloBus::kObjectPath, MurmeloBus::kInterface,
                                                         MurmeloBus::kTerminateHelper);
        signal << argument;
        QDBusConnection::sessionBus().send(signal);
    }
    void Quit() { QCoreApplication::quit(); }
};

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QFile log(qEnvironmentVariable("FAKE_MURMELO_LOG"));
    if (!log.open(QIODevice::Append | QIODevice::Text))
        return 2;
    log.write("started " + QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    log.close();
    if (qEnvironmentVariableIsSet("FAKE_MURMELO_EXIT"))
        return 0;

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return 0;
    FakeMurmelo fake;
    if (!bus.registerObject(QStringLiteral("/fake"), &fake, QDBusConnection::ExportAllSlots)
        || bus.interface()->registerService(MurmeloBus::kMurmeloService, QDBusConnectionInterface::DontQueueService)
               != QDBusConnectionInterface::ServiceRegistered)
        return 3;
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    if (qEnvironmentVariableIsSet("FAKE_MURMELO_SIGNAL"))
        fake.Send(qEnvironmentVariable("FAKE_MURMELO_SIGNAL"));
    return app.exec();
}

#include "fake_murmelo.moc"
