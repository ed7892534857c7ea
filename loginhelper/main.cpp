// Dawnlatch: a windowless program that starts Murmelo at login (see LHAppDelegate).
#include "LHAppDelegate.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Dawnlatch"));
    QCoreApplication app(argc, argv);
    // The folder comes from /proc/self/exe, never from argv[0].
    LHAppDelegate delegate(LHAppDelegate::murmeloExecutable(QCoreApplication::applicationDirPath()));
    // Run once the event loop runs, so that an early quit ends it.
    QTimer::singleShot(0, &delegate, &LHAppDelegate::applicationDidFinishLaunching);
    return app.exec();
}
