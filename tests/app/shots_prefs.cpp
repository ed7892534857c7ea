// murmelo_shots_prefs OUTDIR: the preferences screen in a popover bubble, with the real
// recorder on the test services; saves a PNG of the screen as it opens, with the input-device
// list open, with skip silence on and the meter moving on the test microphone, and with the
// library-folder pop-up open on a folder of its own. Run by scripts/screenshots.sh under the
// test services and a private X server.
#include "AttachedWindow.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "PrefsViewController.h"
#include "ScreenShots.h"
#include "TKHelpers.h"
#include "TKRecorder.h"
#include "TestLibrary.h"
#include "ThresholdIndicator.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace {
using ScreenShots::settle;
using ScreenShots::waitFor;

// The bubble, and the open pop-up list when there is one.
bool shoot(const QWidget& window, const QComboBox* openPopUp, const QString& folder, const QString& name)
{
    settle();
    QRect area = window.frameGeometry();
    if (openPopUp && openPopUp->view()->window()->isVisible())
        area = area.united(openPopUp->view()->window()->frameGeometry());
    return ScreenShots::save(folder, name, area.adjusted(-20, -20, 20, 20));
}
} // namespace

int main(int argc, char* argv[])
{
    ScreenShots::Walker walker(argc, argv);
    if (walker.out.isEmpty())
        return 2;
    const QString& out = walker.out;
    // The walker's own settings: what it stores stays out of the user's preferences.
    QTemporaryDir home;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    QSettings().clear();

    TKRecorder recorder;
    recorder.setQuality(PrefsViewController::quality());
    recorder.setSkipSilence(PrefsViewController::skipSilence());
    recorder.setThreshold(PrefsViewController::threshold());
    FakeAlerts alerts;
    FakeChoosers choosers;
    auto* screen = new PrefsViewController({recorder, nullptr, alerts, choosers});
    screen->resize(270, 420);
    AttachedWindow* bubble = AttachedWindow::create(screen, QPointF(400, 30), nullptr, 1, 5);
    bubble->setBackgroundColor(colorWithRGBA(53, 53, 53, 0.97));
    bubble->show();
    waitFor([&] { return bubble->isVisible(); });
    screen->setIsCurrent(true);

    int failures = 0;
    failures += !shoot(*bubble, nullptr, out, QStringLiteral("prefs-1-screen"));

    QComboBox* devices = screen->devicesPopUp();
    devices->showPopup();
    waitFor([&] { return devices->view()->isVisible(); });
    failures += !shoot(*bubble, devices, out, QStringLiteral("prefs-2-input-devices"));
    devices->hidePopup();

    {
        TestLibrary::LiveMicrophone microphone;
        screen->skipSilenceBtn()->click();
        ThresholdIndicator* meter = screen->levelIndicator();
        if (!waitFor([&] { return meter->doubleValue() > meter->threshold(); })) {
            std::fprintf(stderr, "the meter did not move\n");
            ++failures;
        }
        failures += !shoot(*bubble, nullptr, out, QStringLiteral("prefs-3-meter"));
        screen->setIsCurrent(false);
    }

    QTemporaryDir library;
    const QString folder = QDir(library.path()).filePath(QStringLiteral("Interviews 2026"));
    QDir().mkpath(folder);
    choosers.folders << folder;
    QComboBox* output = screen->outputPopUp();
    output->setCurrentIndex(output->findData(PrefsViewController::kOtherFolderTag));
    emit output->activated(output->currentIndex());
    screen->setIsCurrent(true);
    output->showPopup();
    waitFor([&] { return output->view()->isVisible(); });
    failures += !shoot(*bubble, output, out, QStringLiteral("prefs-4-folder-popup"));
    output->hidePopup();

    screen->setIsCurrent(false);
    delete bubble;
    return failures ? 1 : 0;
}
