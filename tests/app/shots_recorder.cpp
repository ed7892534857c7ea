// murmelo_shots_recorder OUTDIR: shows the recorder window on a small library it makes, walks it
// through its states and saves a PNG of the screen in each (idle, recording, playing with
// marker knobs, a marker's note open, search results). Run by scripts/screenshots.sh under
// the test services and a private X server.
#include "AppDelegate.h"
#include "DocManagerViewController.h"
#include "FakeAlerts.h"
#include "M4AFileConverter.h"
#include "RecorderViewController.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKMarker.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKSlider.h"
#include "ScreenShots.h"
#include "TestLibrary.h"

#include <QApplication>
#include <QLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolButton>

#include <cstdio>
#include <functional>

namespace {
using ScreenShots::waitFor;
} // namespace

// The steps build on each other: each picture shows the state left by the steps before it, so
// their order matters.
int main(int argc, char* argv[])
{
    ScreenShots::Walker walker(argc, argv);
    if (walker.out.isEmpty())
        return 2;
    const QString& out = walker.out;
    ScreenShots::Library lib;
    // Only Team meeting is longer than 30 seconds. The slider waits below and the marker at 31
    // depend on that, so keep its length above both.
    if (!lib.add(QStringLiteral("Team meeting.m4a"), 40.0) || !lib.add(QStringLiteral("Lecture notes.m4a"), 12.0)
        || !lib.add(QStringLiteral("Trip to Rome/Colosseum.m4a"), 8.0)
        || !lib.add(QStringLiteral("Trip to Rome/Forum.m4a"), 5.0) || !lib.open())
        return 1;
    TKDocumentManager& manager = *lib.manager;
    TKRecorder& recorder = lib.recorder;
    TKAudioPlayer& player = lib.player;
    FakeAlerts alerts;
    RecorderWindow window;
    RecorderViewController* screen = ScreenShots::showRecorderWindow(window, lib.collaborators(alerts));

    int failures = 0;
    // The tree hands out general items; the cast gives the Document, whose markers are needed
    // later.
    DocumentPtr meeting = std::dynamic_pointer_cast<Document>(TestLibrary::childTitled(manager.rawData(), QStringLiteral("Team meeting")));
    screen->docManagerViewController()->selectItemsWithIDs({meeting->ID()}, true);
    // A maximum above 30 shows that the slider has taken over the 40 second recording, as no other
    // one reaches that.
    waitFor([&] { return screen->slider()->maxValue() > 30; });
    failures += !ScreenShots::saveAround(window, out, QStringLiteral("recorder-1-idle"));

    {
        // The microphone lives for this block only, so the block must not end before the recorder
        // is done with it.
        TestLibrary::LiveMicrophone mic;
        screen->findChild<QToolButton*>(QStringLiteral("newRecButton"))->click();
        waitFor([&] { return recorder.isRecording() && recorder.duration() > 2.0; });
        failures += !ScreenShots::saveAround(window, out, QStringLiteral("recorder-2-recording"));
        screen->findChild<QToolButton*>(QStringLiteral("newRecButton"))->click();
        // The same button stops the recording, but the file may still be being finalised, so both
        // states have to clear before the selection changes.
        waitFor([&] { return !recorder.isRecording() && !recorder.isFinalising(); });
    }

    // Goes back to the long recording. The one just made lasts only a little over 2 seconds, so
    // the same slider check tells them apart.
    screen->docManagerViewController()->selectItemsWithIDs({meeting->ID()}, true);
    waitFor([&] { return screen->slider()->maxValue() > 30; });
    // The offsets are seconds and all lie within the 40 second recording.
    meeting->markers()->addMarkerAtOffset(6, QStringLiteral("Agenda"));
    meeting->markers()->addMarkerAtOffset(17, QStringLiteral("Budget"));
    meeting->markers()->addMarkerAtOffset(31, QStringLiteral("Next steps"));
    screen->findChild<QToolButton*>(QStringLiteral("playButton"))->click();
    // Past 1.0 second the playhead has left the start but is still short of the first marker at 6.
    waitFor([&] { return player.isPlaying() && player.tell() > 1.0; });
    failures += !ScreenShots::saveAround(window, out, QStringLiteral("recorder-3-playing-with-markers"));
    screen->findChild<QToolButton*>(QStringLiteral("playButton"))->click();

    // Index 1 is the second marker, Budget at 17; order of adding and order of offset agree here.
    const QString budget = meeting->markers()->childItems().at(1)->ID();
    screen->slider()->showMarkerNote(budget);
    failures += !ScreenShots::saveAround(window, out, QStringLiteral("recorder-4-marker-note"));
    // Hidden again so that the note does not cover the search results.
    screen->slider()->hideNote();

    auto* field = screen->findChild<TKSearchField*>(QStringLiteral("searchField"));
    // The letter is in Lecture notes, Trip to Rome, Colosseum and Forum but not in Team meeting,
    // so a search by title leaves something out.
    field->setText(QStringLiteral("o"));
    manager.searchField(field, field->text());
    failures += !ScreenShots::saveAround(window, out, QStringLiteral("recorder-5-search-results"));

    return failures ? 1 : 0;
}
