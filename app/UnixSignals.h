#pragma once
// SIGTERM, SIGINT and SIGHUP as a Qt signal on the main thread. The handler only writes the
// signal's number into a socket pair (async-signal-safe, SA_RESTART); a QSocketNotifier on
// the other end reads it in the main event loop and sends received().

#include <QObject>

class QSocketNotifier;

class UnixSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one object per process (a second one installs nothing).
    explicit UnixSignals(QObject* parent = nullptr);
    ~UnixSignals() override;

    // Whether the handlers are installed.
    bool isInstalled() const { return m_notifier != nullptr; }

signals:
    // On the main thread, once per signal delivered.
    void received(int signalNumber);

private:
    void readSignals();

    QSocketNotifier* m_notifier = nullptr;
};
