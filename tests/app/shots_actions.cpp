// murmelo_shots_actions OUTDIR: shows the recorder window on a small library it makes and
// saves a PNG of the screen with the list's context menu open, with the conversion prompt of
// a damaged recording, and with the progress window during an export. Run by
// scripts/screenshots.sh under the test services and a private X server.
#include "Alerts.h"
#include "AppDelegate.h"
#include "DocManagerViewController.h"
#include "FakeChoosers.h"
#include "M4AFileConverter.h"
#include "ProgressWindowController.h"
#include "RecorderViewController.h"
#include "ScreenShots.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKTableView.h"
#include "TestLibrary.h"
#include "TestMedia.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QLayout>
#include <QMenu>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {
using ScreenShots::settle;
using ScreenShots::waitFor;

// Gives true once the PNG is saved, so callers add the negated result to their failure count. The
// margins are left 30, top 30, right 200 and bottom 60: the extra room on the right and below
// keeps a menu that reaches past the window's edge in the picture.
bool shoot(const QWidget& window, const QString& folder, const QString& name, int settleMs = 400)
{
    return ScreenShots::saveAround(window, folder, name, QMargins(30, 30, 200, 60), settleMs);
}

} // namespace

int main(int argc, char* argv[])
{
    ScreenShots::Walker walker(argc, argv);
    // Exit code 2 means there is no output folder; 1 stands for a failed library setup or a failed
    // picture.
    if (walker.out.isEmpty())
        return 2;
    const QString& out = walker.out;
    ScreenShots::Library lib;
    QTemporaryDir exported;
    // The chain stops at the first failure, and the library is opened last, when all four files
    // are in its folder. The 240 second recording gives the MP3 export enough work to be caught
    // half-way. Old memo is a fragmented MP4, whose opening index lists no samples; it serves as
    // the damaged recording.
    if (!lib.add(QStringLiteral("Team meeting.m4a"), 240.0) || !lib.add(QStringLiteral("Lecture notes.m4a"), 12.0)
        || !lib.add(QStringLiteral("Trip to Rome/Forum.m4a"), 5.0)
        || !TestMedia::runFfmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                  QStringLiteral("sine=duration=2"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                                  QStringLiteral("-movflags"), QStringLiteral("frag_keyframe+empty_moov"),
                                  QStringLiteral("-f"), QStringLiteral("ipod"),
                                  lib.folder.filePath(QStringLiteral("Old memo.m4a"))})
        || !lib.open())
        return 1;
    TKDocumentManager& manager = *lib.manager;
    manager.setCyclesDeferredWhen([] { return QApplication::activeModalWidget() != nullptr; });
    MessageBoxAlerts alerts;
    FakeChoosers choosers;
    FileChoosers::setInstance(&choosers);
    // Declared after the library, the alerts and the choosers, so it is destroyed before them.
    RecorderWindow window;
    RecorderViewController* screen = ScreenShots::showRecorderWindow(window, lib.collaborators(alerts));
    DocManagerViewController* list = screen->docManagerViewController();

    int failures = 0;
    // 1. The context menu on a selected recording.
    const QString meeting = TestLibrary::childTitled(manager.rawData(), QStringLiteral("Team meeting"))->ID();
    list->selectItemsWithIDs({meeting}, true);
    auto* view = screen->findChild<TKTableView*>(QStringLiteral("docManagerOutlineView"));
    const int row = list->rowForItemID(meeting);
    int y = 0;
    // Walks down the viewport pixel by pixel to the first y that hits the row. The event then goes
    // 4 pixels lower, inside the row: a row starting at y = 60 is clicked at 64.
    while (y < view->viewport()->height() && view->rowAtPoint(QPoint(20, y)) != row)
        ++y;
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, y + 4), view->viewport()->mapToGlobal(QPoint(20, y + 4)));
    QApplication::sendEvent(view->viewport(), &event);
    waitFor([&] { return screen->contextMenu()->isVisible(); });
    failures += !shoot(window, out, QStringLiteral("actions-1-context-menu"));
    screen->contextMenu()->hide();

    // 2. The conversion prompt of a damaged recording ("Later" closes it).
    QTimer::singleShot(0, &walker.app, [&] {
        waitFor([] { return QApplication::activeModalWidget() != nullptr; });
        settle();
        QWidget* prompt = QApplication::activeModalWidget();
        // The prompt can stick out of the window, so the picture covers both frames: a window
        // spanning x 100 to 500 and a prompt spanning 300 to 700 give 70 to 730.
        failures += !ScreenShots::save(out, QStringLiteral("actions-2-conversion-prompt"),
                                       window.frameGeometry().united(prompt->frameGeometry()).adjusted(-30, -30, 30, 30));
        QApplication::activeModalWidget()->close();
    });
    list->selectItemsWithIDs({TestLibrary::childTitled(manager.rawData(), QStringLiteral("Old memo"))->ID()}, true);
    settle();

    // 3. The progress window while the long recording is exported as MP3.
    list->selectItemsWithIDs({meeting}, true);
    // The chooser's answer has to be in place before the export asks for a folder.
    choosers.folders << exported.path();
    screen->exportSelected(true);
    waitFor([&] { return screen->progressController()->isVisible() && screen->progressController()->progress()->value() > 5; });
    // Settles for 50 ms instead of 400, since the export runs on meanwhile and could close its
    // window.
    failures += !shoot(window, out, QStringLiteral("actions-3-export-progress"), 50);
    // Allows two minutes for the export to end, so the temporary folder is not removed while files
    // are still being written to it.
    waitFor([&] { return !screen->progressController()->isVisible(); }, 120000);

    return failures ? 1 : 0;
}
