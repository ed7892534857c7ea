#pragma once
// Helpers of the screenshot walkers (tests/app/shots_*.cpp, run by scripts/screenshots.sh):
// waiting for a state with events running, letting the screen settle, and saving a part of
// the screen as a PNG named after the state.
#include "AppDelegate.h"
#include "M4AFileConverter.h"
#include "RecorderViewController.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TestEngines.h"
#include "TestLibrary.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QLayout>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>

namespace ScreenShots {

// The application's names, set before the application object is made (they decide the
// folders), as the program itself sets them.
inline void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
}

// The walker's output folder from its command line, made when missing; empty (with a usage
// line) when none is given.
inline QString outputFolder(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argc > 0 ? argv[0] : "walker");
        return {};
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(out);
    return out;
}

// Runs events until the condition holds; whether it did within the time.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 15000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs events for a while, so that animations and repaints have ended.
inline void settle(int ms = 400)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Saves `area` of the screen (the whole screen when empty) as folder/name.png and says so.
inline bool save(const QString& folder, const QString& name, const QRect& area = QRect())
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = area.isEmpty() ? screen->grabWindow(0)
                                        : screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    const bool ok = shot.save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

// A walker's start: the application's names, the application object, and the output folder
// of the command line (empty, and said, when none was given).
class Walker {
    struct Names {
        Names() { nameApplication(); }
    } m_names;

public:
    Walker(int& argc, char** argv)
        : app(argc, argv)
        , out(outputFolder(argc, argv))
    {
        QApplication::setApplicationDisplayName(QStringLiteral("Murmelo"));
    }

    QApplication app;
    const QString out;
};

// Lets the screen settle, then saves the window's frame with `room` around it (for what
// floats next to it: notes, alerts) as folder/name.png.
inline bool saveAround(const QWidget& window, const QString& folder, const QString& name,
                       const QMargins& room = QMargins(30, 30, 30, 30), int settleMs = 400)
{
    settle(settleMs);
    return save(folder, name, window.frameGeometry().marginsAdded(room));
}

// A walker's library: recordings made in a temporary folder, a library manager on it once
// opened (with the library's search controller), and the engines the screens are given.
class Library : public TestEngines {
public:
    // A recording (a tone of `seconds`) at the path relative to the library folder.
    bool add(const QString& relative, double seconds)
    {
        return TestLibrary::makeRecording(folder.filePath(relative), seconds);
    }
    // Makes the manager and waits for its first scan; false (and says so) on failure.
    bool open()
    {
        TKSearchControllerInterface::setFactory([] { return std::make_unique<TKSearchController>(); });
        manager = std::make_unique<TKDocumentManager>(TestLibrary::quietConfig(folder.path()));
        if (TestLibrary::waitForScan(*manager, 0))
            return true;
        std::fprintf(stderr, "could not open the library\n");
        return false;
    }
    RecorderViewController::Collaborators collaborators(Alerts& alerts)
    {
        return TestEngines::collaborators(*manager, alerts);
    }

    QTemporaryDir folder;
    std::unique_ptr<TKDocumentManager> manager;
};

// The recorder screen in its window, shown at (40, 40); the screen belongs to the window.
inline RecorderViewController* showRecorderWindow(RecorderWindow& window,
                                                  const RecorderViewController::Collaborators& collaborators)
{
    auto* screen = new RecorderViewController(collaborators, &window);
    window.layout()->addWidget(screen);
    window.move(40, 40);
    window.show();
    waitFor([&] { return window.isVisible(); });
    return screen;
}

} // namespace ScreenShots
