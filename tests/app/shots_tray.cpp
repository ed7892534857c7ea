// murmelo_shots_tray OUTDIR: Murmelo in the tray of our own XEmbed tray host at the top right
// of the private X server, on a small library it makes; saves the whole screen with the icon
// alone, with the popover open below it, during the push to the preferences page, with that
// page shown, and with the comments panel beside the popover. Run by scripts/screenshots.sh
// under the test services.
#include "AppDelegate.h"
#include "DocManagerViewController.h"
#include "FakeAlerts.h"
#include "M4AFileConverter.h"
#include "RecorderViewController.h"
#include "StatusItemView.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "ScreenShots.h"
#include "TestLibrary.h"
#include "XEmbedTrayHost.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace {
using ScreenShots::settle;
using ScreenShots::waitFor;

bool shoot(const QString& folder, const QString& name, int settleMs = 400)
{
    settle(settleMs);
    return ScreenShots::save(folder, name);
}
} // namespace

int main(int argc, char* argv[])
{
    ScreenShots::Walker walker(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (walker.out.isEmpty())
        return 2;
    const QString& out = walker.out;
    ScreenShots::Library lib;
    if (!lib.add(QStringLiteral("Team meeting.m4a"), 40.0) || !lib.add(QStringLiteral("Lecture notes.m4a"), 12.0)
        || !lib.add(QStringLiteral("Trip to Rome/Forum.m4a"), 5.0) || !lib.open())
        return 1;
    TKDocumentManager& manager = *lib.manager;
    FakeAlerts alerts;

    XEmbedTrayHost host(XEmbedTrayHost::Edge::TopRight);
    if (!host.isRunning()) {
        std::fprintf(stderr, "no tray host\n");
        return 1;
    }
    AppDelegate::Options options;
    options.terminateHelperApp = [] { return true; };
    options.libraryFolder = [&lib] { return lib.folder.path(); };
    options.isSyncing = [] { return false; };
    AppDelegate delegate(lib.collaborators(alerts), options);
    delegate.start();
    if (!waitFor([&] { return delegate.statusView() && !host.iconRects().isEmpty()
                              && delegate.statusView()->trayIcon()->geometry() == host.iconRects().first(); })) {
        std::fprintf(stderr, "the icon did not dock\n");
        return 1;
    }

    int failures = 0;
    failures += !shoot(out, QStringLiteral("tray-1-icon"));
    delegate.statusView()->mouseDown();
    waitFor([&] { return delegate.isPopoverVisible(); });
    failures += !shoot(out, QStringLiteral("tray-2-popover"));

    delegate.showPrefs();
    // Half-way through the push.
    failures += !shoot(out, QStringLiteral("tray-3-push"), PopoverBackView::kPushMs / 2);
    waitFor([&] { return !delegate.backView()->isPushing(); });
    failures += !shoot(out, QStringLiteral("tray-4-preferences"));

    delegate.closePrefs();
    waitFor([&] { return !delegate.backView()->isPushing(); });
    for (const TKTreeItemOldPtr& item : manager.rawData()->childItems())
        if (item->title() == QStringLiteral("Team meeting"))
            delegate.recorderViewController()->docManagerViewController()->selectItemsWithIDs({item->ID()}, true);
    delegate.showComments();
    waitFor([&] { return delegate.isCommentsPanelVisible(); });
    failures += !shoot(out, QStringLiteral("tray-5-comments"));
    return failures ? 1 : 0;
}
