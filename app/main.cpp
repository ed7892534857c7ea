// Murmelo: the composition root. The application's names come first (they decide every
// folder), then the application object, then the search factory (before the library manager
// exists), then the engines, which are handed to the screens by reference.
#include "AppDelegate.h"
#include "Alerts.h"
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

#include <QApplication>
#include <QDir>

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
    QApplication app(argc, argv);
    // One Murmelo per session: a second start hands its files to the running one and ends
    // here, before anything touches the library or the temporary folder. A start that finds
    // the login helper waiting tells it to quit, and counts as a start at login.
    InstanceService instance;
    const QStringList openedFiles = InstanceService::absolutePaths(app.arguments().mid(1), QDir::currentPath());
    if (!instance.registerInstance())
        return instance.forwardToRunningInstance(openedFiles) ? 0 : 1;
    instance.setDeliveryDeferredWhen([] { return QApplication::activeModalWidget() != nullptr; });
    AppDelegate::Options options;
    options.startedAtLogin = instance.terminateHelperApp();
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
    AppDelegate delegate({manager, TKRecorder::instance(), TKAudioPlayer::instance(), TKAudioEditor::instance(),
                          M4AFileConverter::instance(), Alerts::instance()},
                         options);
    delegate.start();
    QObject::connect(&instance, &InstanceService::openFilesRequested, &delegate, [&delegate](const QStringList& paths) {
        if (RecorderViewController* recorder = delegate.recorderViewController())
            recorder->importFilesToPath(paths, TKIndexPath());
    });
    QObject::connect(&instance, &InstanceService::activateRequested, &delegate, &AppDelegate::showWindow);
    instance.openFiles(openedFiles);
    return app.exec();
}
