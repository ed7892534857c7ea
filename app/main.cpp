// Murmelo: the composition root. The application's names come first (they decide every
// folder), then the application object, then the search factory (before the library manager
// exists), then the engines, which are handed to the screens by reference.
//
// Arguments that are not options are files to import. Two environment variables serve the
// start-up benchmark: MURMELO_WINDOW_MODE=1 opens the window mode at once instead of waiting
// for a tray host, and MURMELO_REPORT_FIRST_WINDOW=1 prints "first-window-shown" on the
// standard output when the first window is shown (the program goes on).
#include "AppDelegate.h"
#include "Alerts.h"
#include "FirstWindowReporter.h"
#include "HotKeyService.h"
#include "InstanceService.h"
#include "LibrarySyncAdapter.h"
#include "M4AFileConverter.h"
#include "PlatformTexts.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TKFileManager.h"
#include "TKSearchController.h"
#include "TKSyncManager.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

namespace {
// The arguments that name files (the program's own name and options left out), absolute.
QStringList fileArguments()
{
    QStringList files;
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    bool options = true;
    for (const QString& argument : arguments) {
        if (options && argument == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && argument.startsWith(QLatin1Char('-')))
            continue;
        files.append(QFileInfo(argument).absoluteFilePath());
    }
    return files;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
    QApplication app(argc, argv);
    // One Murmelo per session: a second start hands its files to the running one and ends
    // here, before anything touches the library or the temporary folder; when the running one
    // is quitting, this start waits for it to end and runs as the next instance. A start that
    // finds the login helper waiting tells it to quit, and counts as a start at login.
    InstanceService instance;
    const QStringList openedFiles = fileArguments();
    for (int attempt = 0; !instance.registerInstance(); ++attempt) {
        const InstanceService::Forwarded forwarded = instance.forwardToRunningInstance(openedFiles);
        if (forwarded == InstanceService::Forwarded::Taken)
            return 0;
        if (forwarded == InstanceService::Forwarded::Failed || attempt == 2)
            return 1;
        if (instance.waitToTakeOver())
            break;
    }
    instance.setDeliveryDeferredWhen([] { return QApplication::activeModalWidget() != nullptr; });
    FirstWindowReporter reporter;
    if (qEnvironmentVariableIntValue("MURMELO_REPORT_FIRST_WINDOW") == 1)
        app.installEventFilter(&reporter);
    QApplication::setApplicationDisplayName(QStringLiteral("Murmelo"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/murmelo")));
    PlatformTexts platformTexts;
    QCoreApplication::installTranslator(&platformTexts);

    // Copies attached to e-mails of an earlier run: their mail program has long read them.
    const QDir temp(TKFileManager::tempFolder());
    QStringList attachments;
    for (const QString& name : temp.entryList({QStringLiteral("mail-*")}, QDir::Dirs | QDir::NoDotAndDotDot))
        attachments.append(temp.filePath(name));
    TKFileManager::removeItemsInTemp(attachments);

    TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });

    TKDocumentManager& manager = TKDocumentManager::instance();
    LibrarySyncAdapter::instance();
    manager.setCyclesDeferredWhen([] { return QApplication::activeModalWidget() != nullptr; });
    const std::unique_ptr<HotKeyService> hotKeys = HotKeyService::create();
    AppDelegate::Options options;
    options.terminateHelperApp = [&instance] { return instance.terminateHelperApp(); };
    options.hotKeys = hotKeys.get();
    options.syncManager = &TKSyncManager::instance();
    if (qEnvironmentVariableIntValue("MURMELO_WINDOW_MODE") == 1)
        options.trayWaitMs = 0;
    AppDelegate delegate({manager, TKRecorder::instance(), TKAudioPlayer::instance(), TKAudioEditor::instance(),
                          M4AFileConverter::instance(), Alerts::instance()},
                         options);
    delegate.start();
    QObject::connect(&instance, &InstanceService::openFilesRequested, &delegate, &AppDelegate::openFiles);
    QObject::connect(&instance, &InstanceService::activateRequested, &delegate, &AppDelegate::showWindow);
    QObject::connect(&delegate, &AppDelegate::quitStarted, &instance, &InstanceService::setQuitting);
    instance.openFiles(openedFiles);
    return app.exec();
}
