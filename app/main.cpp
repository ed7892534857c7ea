// Murmelo: the composition root. The application's names come first (they decide every
// folder), then the application object, then the search factory (before the library manager
// exists), then the engines, which are handed to the screens by reference.
#include "AppDelegate.h"
#include "Alerts.h"
#include "M4AFileConverter.h"
#include "PlatformTexts.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TKSearchController.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Murmelo"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/murmelo")));
    PlatformTexts platformTexts;
    QCoreApplication::installTranslator(&platformTexts);

    TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });

    TKDocumentManager& manager = TKDocumentManager::instance();
    manager.setCyclesDeferredWhen([] { return QApplication::activeModalWidget() != nullptr; });
    AppDelegate delegate({manager, TKRecorder::instance(), TKAudioPlayer::instance(), TKAudioEditor::instance(),
                          M4AFileConverter::instance(), Alerts::instance()});
    delegate.start();
    return app.exec();
}
