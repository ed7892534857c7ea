#pragma once
// Dawnlatch, the login helper: started at login, it starts Murmelo and waits until Murmelo
// tells it to quit. It does nothing when Murmelo already runs. The two programs meet only on
// the session bus (see MurmeloBus.h) and through the launch of Murmelo's executable, which
// lies at a path fixed at build time relative to the helper's own folder.

#include <QDBusConnection>
#include <QObject>
#include <QString>

class QDBusMessage;

class LHAppDelegate : public QObject {
    Q_OBJECT
public:
    // Exit codes: done (Murmelo runs or took over), and Murmelo could not be launched or
    // ended before it took over.
    static constexpr int kExitDone = 0;
    static constexpr int kExitLaunchFailed = 1;

    // `murmeloExecutable`: the program to launch (see murmeloExecutable()).
    explicit LHAppDelegate(QString murmeloExecutable, QDBusConnection bus = QDBusConnection::sessionBus(),
                           QObject* parent = nullptr);

    // Murmelo's executable for a helper in `helperFolder`: the folder joined with the
    // build-time relative path, canonicalised; empty when nothing is there. Never a PATH lookup.
    static QString murmeloExecutable(const QString& helperFolder);

    // The whole work of the helper: owns the helper's bus name, listens for the quit signal,
    // and quits at once when Murmelo runs; otherwise launches Murmelo and waits for the
    // signal. A failed launch, or a Murmelo that ends without the signal, quits with
    // kExitLaunchFailed. Without a session bus Murmelo is launched and the helper quits at once.
    void applicationDidFinishLaunching();
    // Ends the helper's event loop with `exitCode`.
    void killApp(int exitCode = kExitDone);

private slots:
    // TERMINATEHELPER: accepted only with the right argument and from the connection that owns
    // Murmelo's name at this moment; anything else is logged and ignored.
    void terminateHelper(const QString& object, const QDBusMessage& message);

private:
    // Starts Murmelo detached; with `watch`, its end before the signal quits the helper.
    bool launchMurmelo(bool watch);
    void watchMurmelo(qint64 pid);

    QString m_murmeloExecutable;
    QDBusConnection m_bus;
};
