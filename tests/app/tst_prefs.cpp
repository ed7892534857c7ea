// The preferences screen with the real recorder (PulseAudio test services, "testmic"), real
// settings and autostart entry under this test's own configuration and data folders, fake
// alerts and folder choosers, and a sync manager over a fake Dropbox service.
#include "AutostartEntry.h"
#include "FakeAlerts.h"
#include "FakeChoosers.h"
#include "IsolatedTestMain.h"
#include "NSAnimationForSlider.h"
#include "PrefsViewController.h"
#include "TKLog.h"
#include "TKRecorder.h"
#include "TKSyncManager.h"
#include "TKSyncService.h"
#include "TestLibrary.h"
#include "TestMedia.h"
#include "ThresholdIndicator.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
// Records what the screen tells the application.
class RecordingDelegate : public PrefsControllerDelegate {
public:
    // All notices go into one list, so a test can check their order and also that no other notice
    // came.
    void closePrefs() override { calls << QStringLiteral("closePrefs"); }
    void enableAccessToOutputFolder(bool enable) override
    {
        // The flag is written as a number, so enabling access is logged as "enableAccess:1", the
        // text folderFlows expects.
        calls << QStringLiteral("enableAccess:%1").arg(enable);
    }
    void outputFolderChanged() override { calls << QStringLiteral("outputFolderChanged"); }
    void useHotKeysChanged() override { calls << QStringLiteral("useHotKeysChanged"); }
    QStringList calls;
};

// Folder choosers that also note whether the screen marked its dialog as running.
class WatchingChoosers : public FakeChoosers {
public:
    QString chooseFolder(const QString& title, const QString& prompt, const QString& directory) override
    {
        // The state is noted before the answer is given, while the screen is still inside its call
        // to the chooser. Without a screen the entry is false.
        sawOpenDialog.append(screen && screen->inOpenDialog());
        return FakeChoosers::chooseFolder(title, prompt, directory);
    }
    using FakeChoosers::chooseFolder;
    // Set by makeScreen for each new screen. init empties the whole object first, which also
    // clears this pointer.
    PrefsViewController* screen = nullptr;
    QList<bool> sawOpenDialog;
};

// A Dropbox service that only counts the requests; the test tells when it is linked.
class FakeDropbox : public TKSyncService {
public:
    // The ID is the same text as the key in the manager's service table and the name passed in the
    // notices in dropboxButton.
    FakeDropbox() { setServiceID(QStringLiteral("Dropbox")); }
    void link(QWidget* window) override
    {
        Q_UNUSED(window);
        // Only the request is counted and linked stays as it was, so a test can look at the screen
        // between the click and the finished link.
        ++links;
    }
    void unlink() override { ++unlinks; }
    bool isLinked() const override { return linked; }
    // The test sets this by hand before it sends the matching notice, as the screen may ask
    // isLinked at any time.
    bool linked = false;
    int links = 0;
    int unlinks = 0;
};

// Builds one entry in the form the device scanner returns. An empty uid or name makes a device
// that the pop-up must leave out.
QVariantMap device(const QString& uid, const QString& name)
{
    return {{QStringLiteral("deviceUID"), uid}, {QStringLiteral("deviceName"), name},
            {QStringLiteral("deviceManufacturer"), QString()}};
}

// A separator shows up here as an empty text, so the expected lists contain "" at its place.
QStringList itemTexts(const QComboBox* box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts << box->itemText(i);
    return texts;
}

// Creates a small script with the execute permission, and its parent folders. The result of mkpath
// is not looked at, since a missing folder makes the open fail and so gives false.
bool makeProgram(const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("#!/bin/sh\n") < 0)
        return false;
    // Closing writes the buffered line to the disk before the permissions change.
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Accepts only a strong red. Red blended half with white, about (255, 128, 128), does not count,
// so a soft edge next to the line is not taken for the line.
bool isRed(const QColor& c)
{
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
}
} // namespace

// Each test gets its own recorder, screen and temporary folder from init, with empty settings and
// no autostart entry. The tests then work the screen's widgets and compare four places: the stored
// settings, the recorder, the widgets and the calls noted by the fakes. A screen fills its
// controls when setIsCurrent(true) is called, so tests store their starting values before that
// call.
class TestPrefs : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<TKRecorder> m_recorder;
    // Built on the recorder above and on the fakes below, so cleanup resets it before the recorder
    // goes.
    std::unique_ptr<PrefsViewController> m_screen;
    FakeAlerts m_alerts;
    WatchingChoosers m_choosers;
    RecordingDelegate m_delegate;
    std::unique_ptr<QTemporaryDir> m_dir;
    // The program the autostart entry starts. It lies in m_dir, so its path is new for each test.
    QString m_helper;

    // As the application does at start: the recorder takes the stored recording settings.
    void pushSettings()
    {
        // These static getters read the settings and supply the defaults, so with empty settings
        // the recorder gets quality 1 and threshold -28.
        m_recorder->setQuality(PrefsViewController::quality());
        m_recorder->setInputDeviceUID(PrefsViewController::inputDevice());
        m_recorder->setSkipSilence(PrefsViewController::skipSilence());
        m_recorder->setThreshold(PrefsViewController::threshold());
    }
    // Replaces the screen. A test that wants a Dropbox service passes its own manager; with the
    // default null pointer the screen has none.
    void makeScreen(TKSyncManager* syncManager = nullptr)
    {
        // The old screen must be gone first: make_unique alone would build the new one while the
        // old one still lived on the same recorder and delegate.
        m_screen.reset();
        m_screen = std::make_unique<PrefsViewController>(
            PrefsViewController::Collaborators{*m_recorder, syncManager, m_alerts, m_choosers});
        m_screen->setDelegate(&m_delegate);
        m_screen->setLoginHelperPath(m_helper);
        // Lets the chooser ask this screen, and not an earlier one, whether its dialog is running.
        m_choosers.screen = m_screen.get();
        m_screen->resize(270, 420);
        m_screen->show();
    }
    // Looks a widget up by its object name and type. It returns a value, so QVERIFY cannot be used
    // here; an unknown name ends the whole test program through qFatal.
    template <typename T>
    T* find(const char* name) const
    {
        T* w = m_screen->findChild<T*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    // Chooses the pop-up's item as the user does.
    static void choose(QComboBox* box, int index)
    {
        // Setting the index in code does not make a combo box emit activated, which Qt keeps for
        // choices by the user. The signal is therefore sent by hand, after the index, so that the
        // screen sees the new current item.
        box->setCurrentIndex(index);
        emit box->activated(index);
    }
    QString autostartFolder() const
    {
        return QFileInfo(AutostartEntry::entryPath()).absolutePath();
    }

private slots:
    void initTestCase()
    {
        // Without the test microphone the device and metering tests cannot work, so the run stops
        // here with a hint at the script to use.
        QVERIFY2(!qgetenv("MURMELO_TESTMIC_FIFO").isEmpty(), "run under scripts/with-test-services.sh");
        QVERIFY(!PrefsViewController::defaultOutputFolder().isEmpty());
    }

    // The order counts: the settings are emptied before pushSettings reads them, and the helper
    // program and the recorder exist before makeScreen hands them to the screen.
    void init()
    {
        QSettings().clear();
        QDir(autostartFolder()).removeRecursively();
        // launchAtStartupFails can leave a plain file where the folder belongs. removeRecursively
        // leaves such a file alone, so it is removed here; after an ordinary test this call just
        // finds nothing.
        QFile::remove(autostartFolder());
        m_alerts.shown.clear();
        m_choosers = {};
        m_delegate = {};
        m_dir = std::make_unique<QTemporaryDir>();
        // The path has a space and a dollar sign, both of which need quoting in the Exec line of a
        // desktop entry.
        m_helper = m_dir->filePath(QStringLiteral("login $helper/dawnlatch"));
        QVERIFY(makeProgram(m_helper));
        m_recorder = std::make_unique<TKRecorder>();
        pushSettings();
        makeScreen();
    }

    // The screen goes first because it uses the recorder, also to stop a running meter.
    void cleanup()
    {
        m_screen.reset();
        m_recorder.reset();
    }

    void captions_data()
    {
        // The first column holds object names, so renaming a label in the screen ends the run in
        // find instead of failing one row.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("input") << "inputDeviceLabel" << "Input Device:";
        QTest::newRow("save in") << "saveInLabel" << "Save recordings in:";
        QTest::newRow("quality") << "qualityLabel" << "Recording quality";
        QTest::newRow("low") << "lowQualityLabel" << "Low";
        QTest::newRow("medium") << "mediumQualityLabel" << "Medium";
        QTest::newRow("high") << "highQualityLabel" << "High";
        QTest::newRow("hot keys") << "globalHotKeysLabel" << "Use global hotkeys";
        QTest::newRow("startup") << "launchAtStartupLabel" << "Launch at startup";
        QTest::newRow("marker") << "markerOnContinueLabel" << "Add marker when continue rec";
        QTest::newRow("skip") << "skipSilenceLabel" << "Skip silence during recording";
        QTest::newRow("threshold") << "thresholdLabel" << "Threshold";
    }
    void captions()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QCOMPARE(find<QLabel>(name.toLatin1().constData())->text(), text);
    }

    void freshDefaults()
    {
        // Filling the controls from the settings happens here, so the values below are those of a
        // first start.
        m_screen->setIsCurrent(true);
        QVERIFY(m_screen->isCurrent());
        QCOMPARE(m_recorder->quality(), 1);
        // The recorder's 1 and the slider's 2 both mean Medium, as the two scales run in opposite
        // directions. The slider counts in tenths, so it stands at 20.
        QCOMPARE(m_screen->qualitySlider()->value(), 2 * PrefsViewController::kQualityScale);
        QVERIFY(!m_screen->skipSilenceBtn()->isChecked());
        QVERIFY(!m_screen->thresholdSlider()->isEnabled());
        // The slider holds whole numbers, ten to each unit, so -28 becomes -280. The indicator
        // gets the plain value.
        QCOMPARE(m_screen->thresholdSlider()->value(), -28 * PrefsViewController::kThresholdSteps);
        QCOMPARE(m_screen->levelIndicator()->threshold(), -28.0);
        QVERIFY(m_screen->useHotKeysBtn()->isChecked());
        QVERIFY(!m_screen->launchAtStartupBtn()->isChecked());
        QVERIFY(m_screen->addMarkerOnContinueBtn()->isChecked());
        // The empty text in the middle is the separator; it takes up index 1, which puts
        // "Other..." at index 2.
        QCOMPARE(itemTexts(m_screen->outputPopUp()), (QStringList{"Default Folder", "", "Other..."}));
        QCOMPARE(m_screen->outputPopUp()->currentText(), QStringLiteral("Default Folder"));
        QCOMPARE(m_screen->outputPopUp()->itemData(0).toInt(), PrefsViewController::kDefaultFolderTag);
        QCOMPARE(m_screen->outputPopUp()->itemData(2).toInt(), PrefsViewController::kOtherFolderTag);
        QCOMPARE(m_screen->doneBtn()->text(), QStringLiteral("Done"));
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Link to Dropbox"));
        // Skipping silence is off by default, and the meter runs only when it is on.
        QVERIFY(!m_recorder->isLevelMetering());
        // Showing the screen writes nothing.
        QVERIFY(QSettings().allKeys().isEmpty());
    }

    // The stored scale is 1 Low, 2 Medium, 3 High, while the recorder has 2, 1, 0 for the same. A
    // stored 3 thus gives recorder quality 0 and slider position 30. Everything outside 1 to 3,
    // text included, counts as Medium.
    void storedQuality_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("recorderQuality");
        QTest::addColumn<int>("sliderPosition");
        QTest::newRow("absent") << QVariant() << 1 << 2;
        QTest::newRow("0") << QVariant(0) << 1 << 2;
        QTest::newRow("4") << QVariant(4) << 1 << 2;
        QTest::newRow("-1") << QVariant(-1) << 1 << 2;
        QTest::newRow("text") << QVariant(QStringLiteral("high")) << 1 << 2;
        QTest::newRow("1 Low") << QVariant(1) << 2 << 1;
        QTest::newRow("2 Medium") << QVariant(2) << 1 << 2;
        QTest::newRow("3 High") << QVariant(3) << 0 << 3;
    }
    void storedQuality()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, recorderQuality);
        QFETCH(int, sliderPosition);
        // For the "absent" row the key must really be missing, so an invalid variant is not stored
        // at all.
        if (stored.isValid())
            QSettings().setValue(QStringLiteral("RecQuality"), stored);
        // init pushed the settings before this value was stored, so the recorder needs them again.
        pushSettings();
        QCOMPARE(m_recorder->quality(), recorderQuality);
        m_screen->setIsCurrent(true);
        QCOMPARE(m_screen->qualitySlider()->value(), sliderPosition * PrefsViewController::kQualityScale);
    }

    void qualityConversions()
    {
        // Within 0 to 2 the conversion is 3 minus the quality: 0 gives 3 and 2 gives 1. Other
        // values give Medium, which is 2 here and 1 in the opposite direction.
        QCOMPARE(PrefsViewController::newStyleToOld(0), 3);
        QCOMPARE(PrefsViewController::newStyleToOld(1), 2);
        QCOMPARE(PrefsViewController::newStyleToOld(2), 1);
        QCOMPARE(PrefsViewController::newStyleToOld(3), 2);
        // Negative qualities count as unsigned, so as above Low.
        QCOMPARE(PrefsViewController::newStyleToOld(-1), 2);
        // A value wider than 32 bits is outside 1 to 3 as well and must give Medium.
        QCOMPARE(PrefsViewController::oldStyleToNew(qint64(1) << 33), 1);
    }

    // The position is cut down and not rounded: 29 tenths store 2 and 15 store 1, so High is
    // reached only at 30.
    void qualitySliderStores_data()
    {
        QTest::addColumn<int>("tenths");
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("recorderQuality");
        QTest::newRow("2.9") << 29 << 2 << 1;
        QTest::newRow("3.0") << 30 << 3 << 0;
        QTest::newRow("1.0") << 10 << 1 << 2;
        QTest::newRow("1.5") << 15 << 1 << 2;
    }
    void qualitySliderStores()
    {
        QFETCH(int, tenths);
        QFETCH(int, stored);
        QFETCH(int, recorderQuality);
        m_screen->setIsCurrent(true);
        // Moving the slider is enough to store the quality and pass it to the recorder; it need
        // not be let go first.
        m_screen->qualitySlider()->setValue(tenths);
        QCOMPARE(QSettings().value(QStringLiteral("RecQuality")).toInt(), stored);
        QCOMPARE(m_recorder->quality(), recorderQuality);
        // The end of a drag shows the position taken.
        m_screen->qualitySlider()->setSliderDown(true);
        // Letting go emits sliderReleased, on which the slider moves to the stored step: from 29
        // it goes back to 20. The stored value must not change by that move.
        m_screen->qualitySlider()->setSliderDown(false);
        QCOMPARE(m_screen->qualitySlider()->value(), stored * PrefsViewController::kQualityScale);
    }

    // Uses the devices that PulseAudio reports, with no scanner set, so it also covers the
    // screen's own scan.
    void realDevices()
    {
        m_screen->setIsCurrent(true);
        QComboBox* popUp = m_screen->devicesPopUp();
        // The item data holds the device UID, so the microphone is found whatever name it is shown
        // under. findData gives -1 if it is missing, and the message then lists the devices that
        // were found.
        const int testmic = popUp->findData(QStringLiteral("testmic"));
        QVERIFY2(testmic >= 0, qPrintable(itemTexts(popUp).join(u',')));
        QVERIFY(!popUp->itemText(testmic).isEmpty());
        // Nothing stored: the recorder's device is shown.
        QCOMPARE(popUp->currentData().toString(), m_recorder->inputDeviceUID());
        choose(popUp, testmic);
        QCOMPARE(QSettings().value(QStringLiteral("InputDeviceUID")).toString(), QStringLiteral("testmic"));
        QCOMPARE(m_recorder->inputDeviceUID(), QStringLiteral("testmic"));
        QCOMPARE(PrefsViewController::inputDevice(), QStringLiteral("testmic"));
    }

    // The chosen item's device is stored, however the list changed since it was shown.
    void deviceChoice_data()
    {
        // The index of the list that the scanner returns from the moment of the choice on; the
        // pop-up itself is always filled from list 0.
        QTest::addColumn<int>("after");
        QTest::addColumn<bool>("withDelegate");
        QTest::addColumn<QString>("stored");
        QTest::newRow("same list") << 0 << true << "B";
        QTest::newRow("a device plugged in before it") << 1 << true << "B";
        QTest::newRow("unplugged") << 2 << true << "";
        // Without a delegate a choice has no effect: nothing is stored and the recorder keeps its
        // device.
        QTest::newRow("no delegate") << 0 << false << "";
    }
    void deviceChoice()
    {
        QFETCH(int, after);
        QFETCH(bool, withDelegate);
        QFETCH(QString, stored);
        // The nameless N and the Ghost without a UID are left out of the pop-up, so Beta is item 1
        // there but entry 3 in the first list. In the second list the item at position 1 would be
        // Alpha, as Xeno comes first, so going by position would store the wrong device. In the
        // third list B is gone and nothing may be stored.
        const QList<QList<QVariantMap>> lists{
            {device("A", "Alpha"), device("N", ""), device("", "Ghost"), device("B", "Beta")},
            {device("X", "Xeno"), device("A", "Alpha"), device("N", ""), device("B", "Beta")},
            {device("A", "Alpha")},
        };
        int list = 0;
        // The lambda reads list by reference, so setting it later changes what the next scan
        // finds.
        m_screen->setDeviceScanner([&] { return std::optional(lists[list]); });
        m_recorder->setInputDeviceUID(QStringLiteral("A"));
        m_screen->setIsCurrent(true);
        QComboBox* popUp = m_screen->devicesPopUp();
        QCOMPARE(itemTexts(popUp), (QStringList{"Alpha", "Beta"}));
        QCOMPARE(popUp->currentText(), QStringLiteral("Alpha"));
        if (!withDelegate)
            m_screen->setDelegate(nullptr);
        // The devices change here while the pop-up still shows Alpha and Beta.
        list = after;
        choose(popUp, 1);
        QCOMPARE(QSettings().value(QStringLiteral("InputDeviceUID")).toString(), stored);
        // Where nothing was stored, the recorder must still have the device it had before.
        QCOMPARE(m_recorder->inputDeviceUID(), stored.isEmpty() ? QStringLiteral("A") : stored);
    }

    void storedDeviceShownOrReplaced_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("present") << "B" << "Beta";
        // A stored device that cannot be shown, because it is missing or has no name, gives way in
        // the pop-up to the recorder's device, here A.
        QTest::newRow("gone") << "Z" << "Alpha";
        QTest::newRow("nameless") << "N" << "Alpha";
    }
    void storedDeviceShownOrReplaced()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        m_screen->setDeviceScanner([] {
            return std::optional(QList<QVariantMap>{device("A", "Alpha"), device("N", ""), device("B", "Beta")});
        });
        QSettings().setValue(QStringLiteral("InputDeviceUID"), stored);
        // Set apart from the stored value on purpose: only then can the test tell which of the two
        // the pop-up follows.
        m_recorder->setInputDeviceUID(QStringLiteral("A"));
        m_screen->setIsCurrent(true);
        QCOMPARE(m_screen->devicesPopUp()->currentText(), shown);
        // The stored device stays until the user chooses another.
        QCOMPARE(QSettings().value(QStringLiteral("InputDeviceUID")).toString(), stored);
    }

    void noDevices_data()
    {
        // A scan that finds only nameless devices and a scan that fails must look the same to the
        // user.
        QTest::addColumn<bool>("readable");
        QTest::newRow("no named device") << true;
        QTest::newRow("list unreadable") << false;
    }
    void noDevices()
    {
        QFETCH(bool, readable);
        // The return type is spelled out because the two return statements have different types,
        // from which a lambda cannot deduce one.
        m_screen->setDeviceScanner([readable]() -> std::optional<QList<QVariantMap>> {
            if (!readable)
                return std::nullopt;
            return QList<QVariantMap>{device("N", "")};
        });
        m_screen->setIsCurrent(true);
        QCOMPARE(itemTexts(m_screen->devicesPopUp()), QStringList{"No Input Devices"});
        // The placeholder can be chosen like a device, but has none behind it, so no setting may
        // appear.
        choose(m_screen->devicesPopUp(), 0);
        QVERIFY(!QSettings().contains(QStringLiteral("InputDeviceUID")));
    }

    // At width 112 the rows agree with a run of 100 pixels that begins at 6.5, with the offset cut
    // toward zero. For -28 the offset is 32/60 of 100, so 53.3 becomes 53 and x is 59.5. For -70
    // it is -16.7, which becomes -16, so x is -9.5. A threshold outside the range still has a
    // position, though it may lie outside the widget; only an empty or reversed range has none.
    void thresholdLineX_data()
    {
        QTest::addColumn<double>("threshold");
        QTest::addColumn<double>("min");
        QTest::addColumn<double>("max");
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("drawn");
        QTest::addColumn<double>("x");
        QTest::newRow("inside the range") << -28.0 << -60.0 << 0.0 << 112.0 << true << 59.5;
        QTest::newRow("below the range") << -70.0 << -60.0 << 0.0 << 112.0 << true << -9.5;
        QTest::newRow("at the minimum") << -60.0 << -60.0 << 0.0 << 112.0 << true << 6.5;
        QTest::newRow("at the maximum") << 0.0 << -60.0 << 0.0 << 112.0 << true << 106.5;
        QTest::newRow("empty range") << -28.0 << -30.0 << -30.0 << 112.0 << false << 0.0;
        QTest::newRow("reversed range") << -28.0 << 0.0 << -60.0 << 112.0 << false << 0.0;
    }
    void thresholdLineX()
    {
        QFETCH(double, threshold);
        QFETCH(double, min);
        QFETCH(double, max);
        QFETCH(double, width);
        QFETCH(bool, drawn);
        QFETCH(double, x);
        const std::optional<double> lineX = ThresholdIndicator::thresholdLineX(threshold, min, max, width);
        // With no range there is no position to compare, so x is checked only for rows that draw a
        // line.
        QCOMPARE(lineX.has_value(), drawn);
        if (drawn)
            QCOMPARE(*lineX, x);
    }

    void thresholdLinePixels()
    {
        ThresholdIndicator meter;
        // The same width, range and threshold as the first row of thresholdLineX_data, so the line
        // belongs at 59.5, the middle of pixel column 59.
        meter.resize(112, 16);
        meter.setMinValue(-60.0);
        meter.setMaxValue(0.0);
        meter.setDoubleValue(-40.0);
        meter.setThreshold(-28.0);
        QImage image = meter.grab().toImage();
        // The top, middle and bottom rows of the 16 show that the line runs over the full height.
        for (int y : {0, 8, 15})
            QVERIFY2(isRed(image.pixelColor(59, y)), qPrintable(QString::number(y)));
        // Three pixels to the left and four to the right there must be no red, which limits the
        // width of the line and shows that the meter's own bar is not red here.
        QVERIFY(!isRed(image.pixelColor(56, 8)));
        QVERIFY(!isRed(image.pixelColor(63, 8)));

        // An empty range draws the meter without a line.
        meter.setMaxValue(-60.0);
        // With both ends at -60 the range is empty. The whole middle row is searched, as a
        // misplaced line could be anywhere.
        image = meter.grab().toImage();
        for (int x = 0; x < image.width(); ++x)
            QVERIFY2(!isRed(image.pixelColor(x, 8)), qPrintable(QString::number(x)));
    }

    void meterSlides_data()
    {
        QTest::addColumn<double>("from");
        QTest::addColumn<double>("to");
        QTest::addColumn<bool>("rise");
        QTest::newRow("rise") << -40.0 << -10.0 << true;
        QTest::newRow("fall") << -10.0 << -40.0 << false;
        // A slide between equal values counts as a rise.
        QTest::newRow("level") << -20.0 << -20.0 << true;
    }
    void meterSlides()
    {
        QFETCH(double, from);
        QFETCH(double, to);
        QFETCH(bool, rise);
        ThresholdIndicator meter;
        meter.setMinValue(-60.0);
        meter.setMaxValue(0.0);
        meter.setDoubleValue(from);
        NSAnimationForSlider animation;
        // The 100 ms and the linear curve are what make the half and quarter values below exact.
        QCOMPARE(animation.duration(), 100);
        QCOMPARE(animation.easingCurve().type(), QEasingCurve::Linear);
        animation.setDelegateIndicator(&meter);
        animation.setAnimateToValue(float(to));
        // The start value is read from the meter at this call, so the meter and the target must be
        // set before it.
        animation.startAnimation();
        QCOMPARE(animation.isRise(), rise);
        QCOMPARE(animation.initValue(), float(from));
        QCOMPARE(animation.min(), std::min(from, to));
        QCOMPARE(animation.max(), std::max(from, to));
        // Half of the 100 ms: the rise from -40 to -10 stands at -25. No event loop runs between
        // the start and this check, so the animation's own timer does not move it.
        animation.setCurrentTime(50);
        QCOMPARE(meter.doubleValue(), (from + to) / 2);
        // Sets the meter directly for a given progress: a quarter of the rise is -32.5, a quarter
        // of the fall -17.5.
        animation.setCurrentProgress(0.25);
        QCOMPARE(meter.doubleValue(), from + (to - from) / 4);
        // It ends on the target by itself.
        animation.setCurrentTime(0);
        // Here the event loop runs, and the animation plays from its beginning to its end.
        QTRY_COMPARE(animation.state(), QAbstractAnimation::Stopped);
        QCOMPARE(meter.doubleValue(), to);
    }

    // Metering on the test microphone follows the skip-silence box while the screen shows.
    void meterFollowsSkipSilence()
    {
        TestMedia::drainMicrophone();
        TestLibrary::LiveMicrophone microphone;
        ThresholdIndicator* meter = m_screen->levelIndicator();
        m_screen->setIsCurrent(true);
        // Being the current screen is not enough to start the meter; skipping silence must be on
        // too.
        QVERIFY(!m_recorder->isLevelMetering());

        // One click has to reach the setting, the recorder, the threshold slider and the meter,
        // each checked below.
        m_screen->skipSilenceBtn()->click();
        QVERIFY(QSettings().value(QStringLiteral("SkipSilence")).toBool());
        QVERIFY(m_recorder->skipSilence());
        QVERIFY(m_screen->thresholdSlider()->isEnabled());
        QVERIFY(m_recorder->isLevelMetering());
        // The recorder reports its levels to its delegate, so the screen must have put itself
        // there. The cast gives both sides the same pointer type for the comparison.
        QCOMPARE(m_recorder->delegate(), static_cast<TKRecorderDelegate*>(m_screen.get()));
        // Levels come from the live microphone, so the test waits for a loud enough one instead of
        // expecting a fixed value.
        QTRY_VERIFY_WITH_TIMEOUT(meter->doubleValue() > -30.0, 10000);

        // The controls are left alone while the recorder meters.
        m_recorder->setQuality(0);
        // Quality 0 would put the slider at 30. It stays at 20 because initControls changes
        // nothing during metering.
        m_screen->initControls();
        QCOMPARE(m_screen->qualitySlider()->value(), 2 * PrefsViewController::kQualityScale);

        // Leaving the screen stops the meter and drops it to its minimum; coming back
        // starts it again.
        m_screen->setIsCurrent(false);
        QVERIFY(!m_recorder->isLevelMetering());
        // The drop is immediate and does not slide, as the check follows without any wait.
        QCOMPARE(meter->doubleValue(), meter->minValue());
        m_screen->setIsCurrent(true);
        // The skip-silence setting was kept, so showing the screen is enough to start the meter
        // again.
        QVERIFY(m_recorder->isLevelMetering());
        QTRY_VERIFY_WITH_TIMEOUT(meter->doubleValue() > -30.0, 10000);

        m_screen->skipSilenceBtn()->click();
        QVERIFY(!m_recorder->isLevelMetering());
        QVERIFY(!m_screen->thresholdSlider()->isEnabled());
        QCOMPARE(meter->doubleValue(), meter->minValue());
        // A late level report while not metering keeps the meter down.
        m_screen->recordingLevel(-5.0f);
        // A slide begun by the report would need time to show, so the value is read only after the
        // animation has stopped.
        QTRY_COMPARE(m_screen->indicatorAnimation()->state(), QAbstractAnimation::Stopped);
        QCOMPARE(meter->doubleValue(), meter->minValue());
    }

    void thresholdStores()
    {
        m_screen->setIsCurrent(true);
        // The slider counts in tenths, so -355 means -35.5. The setting, the getter, the indicator
        // line and the recorder must all hold that same value.
        m_screen->thresholdSlider()->setValue(-355);
        QCOMPARE(QSettings().value(QStringLiteral("Threshold")).toDouble(), -35.5);
        QCOMPARE(PrefsViewController::threshold(), -35.5);
        QCOMPARE(m_screen->levelIndicator()->threshold(), -35.5);
        QCOMPARE(m_recorder->threshold(), -35.5);
    }

    void checkBoxesStore()
    {
        m_screen->setIsCurrent(true);
        m_screen->useHotKeysBtn()->click();
        // The setting is the reverse of the box: unchecking stores true. A missing key therefore
        // reads as a checked box, which is the default. The marker box below works the same way.
        QVERIFY(QSettings().value(QStringLiteral("IgnoreGlobalHotKeys")).toBool());
        QVERIFY(!PrefsViewController::useGlobalHotKeys());
        QCOMPARE(m_delegate.calls, QStringList{"useHotKeysChanged"});
        m_screen->addMarkerOnContinueBtn()->click();
        QVERIFY(QSettings().value(QStringLiteral("NotAddMarkerOnContinue")).toBool());
        QVERIFY(!PrefsViewController::addMarkerOnContinue());
        m_screen->doneBtn()->click();
        // The list holds no entry for the marker box, as the application is told only of the hot
        // keys and of closing.
        QCOMPARE(m_delegate.calls, (QStringList{"useHotKeysChanged", "closePrefs"}));

        // The stored values come back when the screen is shown again.
        makeScreen();
        // The new screen has no memory of the old one, so the unchecked boxes can come only from
        // the settings.
        m_screen->setIsCurrent(true);
        QVERIFY(!m_screen->useHotKeysBtn()->isChecked());
        QVERIFY(!m_screen->addMarkerOnContinueBtn()->isChecked());
    }

    // The library folder's pop-up and chooser. Names: "default" (the default folder),
    // "outside" (a folder outside the container), "inside" (one inside it); "old" is a
    // bookmark stored before.
    void folderFlows_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("folderAfter");
        QTest::addColumn<QString>("bookmarkAfter");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("shown");
        // Access to the new folder is enabled before the change is reported, so whoever handles
        // the change can already open the folder.
        const QStringList taken{"enableAccess:1", "outputFolderChanged"};
        QTest::newRow("other, cancelled") << "default" << "other" << "" << "default" << "old" << QStringList() << "Default Folder";
        QTest::newRow("other, cancelled, outside") << "outside" << "other" << "" << "outside" << "old" << QStringList() << "Outside Library";
        // A chosen path that does not exist, or is a file as in the next row, is treated like a
        // cancelled choice.
        QTest::newRow("other, vanished") << "default" << "other" << "missing" << "default" << "old" << QStringList() << "Default Folder";
        QTest::newRow("other, a file") << "default" << "other" << "file" << "default" << "old" << QStringList() << "Default Folder";
        QTest::newRow("other, outside") << "default" << "other" << "outside" << "outside" << "outside" << taken << "Outside Library";
        // A folder inside the container needs no bookmark, so the old one is removed and not just
        // left unused.
        QTest::newRow("other, inside") << "outside" << "other" << "inside" << "inside" << "" << taken << "Inside Library";
        // Choosing the current folder again through the chooser still counts as a choice: the
        // bookmark is renewed and both calls are made.
        QTest::newRow("other, the same folder") << "outside" << "other" << "outside" << "outside" << "outside" << taken << "Outside Library";
        // Going back to the default folder asks for no access and leaves the old bookmark stored.
        QTest::newRow("default folder") << "outside" << "default" << "" << "default" << "old" << QStringList{"outputFolderChanged"} << "Default Folder";
        QTest::newRow("default folder, current") << "default" << "default" << "" << "default" << "old" << QStringList() << "Default Folder";
        QTest::newRow("current folder") << "outside" << "current" << "" << "outside" << "old" << QStringList() << "Outside Library";
    }
    void folderFlows()
    {
        QFETCH(QString, current);
        QFETCH(QString, action);
        QFETCH(QString, answer);
        QFETCH(QString, folderAfter);
        QFETCH(QString, bookmarkAfter);
        QFETCH(QStringList, calls);
        QFETCH(QString, shown);

        const QString defaultFolder = PrefsViewController::defaultOutputFolder();
        const QString outside = m_dir->filePath(QStringLiteral("Outside Library"));
        // The application's data location plays the container here; a folder below it counts as
        // inside.
        const QString inside = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
            + QStringLiteral("/Inside Library");
        const QString file = m_dir->filePath(QStringLiteral("notes.txt"));
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QDir().mkpath(inside));
        // The temporary QFile creates an empty file and closes it at the end of the statement.
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        const QHash<QString, QString> paths{{"default", defaultFolder}, {"outside", outside},
                                            {"inside", inside},         {"file", file},
                                            {"missing", m_dir->filePath(QStringLiteral("gone"))}};

        QSettings settings;
        settings.setValue(QStringLiteral("SecurityBookmark"), QByteArray("/old/place"));
        // For the default folder the key stays unset, which is how the screen knows that no folder
        // was chosen.
        if (current != QLatin1String("default"))
            settings.setValue(QStringLiteral("OutputLibFolder"), paths[current]);
        // With no folder queued, the fake chooser answers as if the user had cancelled.
        if (!answer.isEmpty())
            m_choosers.folders << paths[answer];
        m_screen->setIsCurrent(true);
        QComboBox* popUp = m_screen->outputPopUp();

        if (action == QLatin1String("other")) {
            // The item is found by its tag, since its index depends on the current folder: the
            // pop-up has three items for the default folder and four for another.
            choose(popUp, popUp->findData(PrefsViewController::kOtherFolderTag));
            QCOMPARE(m_choosers.titles, QStringList{"Select a folder"});
            // The chooser must open at the folder in use.
            QCOMPARE(m_choosers.directories, QStringList{paths[current]});
            QCOMPARE(m_choosers.sawOpenDialog, QList<bool>{true});
            // The mark holds only while the chooser runs: it was true inside the call and is false
            // again here, also after a cancelled choice.
            QVERIFY(!m_screen->inOpenDialog());
        } else if (action == QLatin1String("default")) {
            choose(popUp, popUp->findData(PrefsViewController::kDefaultFolderTag));
        } else {
            // Item 0 is the folder in use, so choosing it must change nothing.
            choose(popUp, 0);
        }

        QCOMPARE(m_delegate.calls, calls);
        QCOMPARE(PrefsViewController::outputFolder(), paths[folderAfter]);
        // For the empty name the hash has no entry and gives an empty string, so the expected
        // bookmark is empty too. The check after the getter then asks that the key itself is gone.
        const QByteArray bookmark = bookmarkAfter == QLatin1String("old") ? QByteArray("/old/place")
                                                                            : paths[bookmarkAfter].toUtf8();
        QCOMPARE(PrefsViewController::securityBookmark(), bookmark);
        QCOMPARE(QSettings().contains(QStringLiteral("SecurityBookmark")), !bookmark.isEmpty());
        // If no call was made, the stored folder must be untouched; for the default folder that
        // means still without a value, and not the default path written out.
        if (calls.isEmpty())
            QCOMPARE(QSettings().value(QStringLiteral("OutputLibFolder")).toString(),
                     current == QLatin1String("default") ? QString() : paths[current]);
        // After "Other..." the pop-up must go back to the folder in use, also when the choice was
        // cancelled or refused.
        QCOMPARE(popUp->currentIndex(), popUp->findText(shown));
        QCOMPARE(popUp->currentText(), shown);
    }

    void selectOutputFolderAnswers()
    {
        // No folder is queued yet, so the chooser is cancelled and the method answers false.
        QVERIFY(!m_screen->selectOutputFolder(QStringLiteral("Select the folder with your recordings")));
        m_choosers.folders << m_dir->path();
        QVERIFY(m_screen->selectOutputFolder(QStringLiteral("Select the folder with your recordings")));
        QCOMPARE(m_choosers.titles.last(), QStringLiteral("Select the folder with your recordings"));
        QCOMPARE(PrefsViewController::outputFolder(), m_dir->path());
        // An empty path is no folder.
        m_delegate.calls.clear();
        // The folder set before must stay and the delegate must hear nothing.
        m_screen->setOutputFolder(QString());
        QVERIFY(m_delegate.calls.isEmpty());
        QCOMPARE(PrefsViewController::outputFolder(), m_dir->path());
        // A stored folder that has gone gives the default folder.
        QSettings().setValue(QStringLiteral("OutputLibFolder"), m_dir->filePath(QStringLiteral("gone")));
        // The missing folder is noticed on reading, so callers of outputFolder do not get the
        // stored path of a folder that has gone.
        QCOMPARE(PrefsViewController::outputFolder(), PrefsViewController::defaultOutputFolder());
    }

    // Every item of the folder pop-up but the separator has a 16 × 16 icon, also for a folder
    // the icon provider knows nothing of.
    void folderItemsHaveIcons_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("default") << "";
        QTest::newRow("temporary") << "temp";
        QTest::newRow("missing") << "missing";
    }
    void folderItemsHaveIcons()
    {
        QFETCH(QString, folder);
        // The "temp" row takes the test's own folder, which exists; the last row takes a path that
        // does not.
        const QString path = folder.isEmpty() ? PrefsViewController::defaultOutputFolder()
                                              : m_dir->filePath(folder == QLatin1String("temp") ? "." : "no such folder");
        m_screen->setOutputFolderToPopup(path);
        QComboBox* popUp = m_screen->outputPopUp();
        // The default folder gives three entries with the separator; another folder adds an entry
        // of its own.
        QCOMPARE(popUp->count(), folder.isEmpty() ? 3 : 4);
        for (int i = 0; i < popUp->count(); ++i) {
            // Only the separator has an empty text, and it needs no icon.
            if (popUp->itemText(i).isEmpty())
                continue;
            QVERIFY2(!popUp->itemIcon(i).pixmap(16, 16).isNull(), qPrintable(popUp->itemText(i)));
        }
        // An empty path leaves the pop-up as it is.
        m_screen->setOutputFolderToPopup(QString());
        QCOMPARE(popUp->count(), folder.isEmpty() ? 3 : 4);
    }

    void launchAtStartup()
    {
        m_screen->setIsCurrent(true);
        m_screen->launchAtStartupBtn()->click();
        QVERIFY(PrefsViewController::launchAtStartup());
        QVERIFY(AutostartEntry::isInstalled());
        QFile entry(AutostartEntry::entryPath());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // With the line breaks on both sides the text must be a whole line, so a key that merely
        // ends in Exec or a longer value does not match.
        QVERIFY(QString::fromUtf8(entry.readAll()).contains(QStringLiteral("\nExec=") + AutostartEntry::execValue(m_helper) + u'\n'));
        // A second click must remove the entry file as well as turn the setting off.
        m_screen->launchAtStartupBtn()->click();
        QVERIFY(!PrefsViewController::launchAtStartup());
        QVERIFY(!AutostartEntry::isInstalled());
        QVERIFY(m_alerts.shown.isEmpty());
    }

    // A login item that cannot be changed: an alert, and the box and the setting go back.
    void launchAtStartupFails_data()
    {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("alert");
        QTest::newRow("enable, folder blocked") << true << "folder" << "Unable to enable launch at startup";
        QTest::newRow("enable, no helper") << true << "helper" << "Unable to enable launch at startup";
        QTest::newRow("disable, entry blocked") << false << "entry" << "Unable to disable launch at startup";
    }
    void launchAtStartupFails()
    {
        QFETCH(bool, enable);
        QFETCH(QString, blocked);
        QFETCH(QString, alert);
        // The folder above must exist, or the file that blocks the autostart folder could not be
        // created.
        QVERIFY(QDir().mkpath(QFileInfo(autostartFolder()).absolutePath()));
        // Three ways to fail: a plain file stands where the folder is needed, a folder with
        // content stands where the entry file would be removed, or the helper program does not
        // exist.
        if (blocked == QLatin1String("folder"))
            QVERIFY(QFile(autostartFolder()).open(QIODevice::WriteOnly));
        else if (blocked == QLatin1String("entry"))
            QVERIFY(QDir().mkpath(AutostartEntry::entryPath() + QStringLiteral("/inside")));
        else
            m_screen->setLoginHelperPath(m_dir->filePath(QStringLiteral("no helper")));
        // The setting starts as the opposite of what the click asks for, so the click goes in the
        // wanted direction and a failure must bring this value back.
        QSettings().setValue(QStringLiteral("LaunchAtStartup"), !enable);
        m_screen->setIsCurrent(true);
        QCOMPARE(m_screen->launchAtStartupBtn()->isChecked(), !enable);

        // Must exist before the click to catch the message logged during it.
        TKLogCapture log;
        m_screen->launchAtStartupBtn()->click();
        QCOMPARE(m_alerts.texts(), QStringList{alert});
        // The click has already toggled the box, so the screen has to set it back itself.
        QCOMPARE(m_screen->launchAtStartupBtn()->isChecked(), !enable);
        QCOMPARE(PrefsViewController::launchAtStartup(), !enable);
        QVERIFY(log.contains(QStringLiteral("ERROR::") + alert));
    }

    void reconcileLaunchAtStartup_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QVariant>("stored");
        // The entry on the disk decides and the setting follows it, in both directions. With an
        // entry installed, a stored false or a missing value becomes true.
        QTest::newRow("entry, setting off") << true << QVariant(false);
        QTest::newRow("entry, no setting") << true << QVariant();
        QTest::newRow("no entry, setting on") << false << QVariant(true);
        QTest::newRow("no entry, setting off") << false << QVariant(false);
    }
    void reconcileLaunchAtStartup()
    {
        QFETCH(bool, installed);
        QFETCH(QVariant, stored);
        if (installed)
            QVERIFY(AutostartEntry::install(m_helper));
        if (stored.isValid())
            QSettings().setValue(QStringLiteral("LaunchAtStartup"), stored);
        PrefsViewController::reconcileLaunchAtStartup();
        // Compared with installed and not with stored, as the setting is what gets corrected.
        QCOMPARE(PrefsViewController::launchAtStartup(), installed);
        m_screen->setIsCurrent(true);
        QCOMPARE(m_screen->launchAtStartupBtn()->isChecked(), installed);
    }

    // The Dropbox button asks the service; its title follows the service's notices only.
    void dropboxButton()
    {
        FakeDropbox dropbox;
        // The manager finds the service under this name.
        const QHash<QString, TKSyncService*> services{{QStringLiteral("Dropbox"), &dropbox}};
        TKSyncManager manager(services);
        // Replaces the screen made by init, which has no manager.
        makeScreen(&manager);
        m_screen->setIsCurrent(true);
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Link to Dropbox"));

        m_screen->dropboxBtn()->click();
        // The request has reached the service, but the title must wait, as linking can still fail
        // or be cancelled.
        QCOMPARE(dropbox.links, 1);
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Link to Dropbox"));
        dropbox.linked = true;
        // The notice takes the real way, through the delegate set on the service. The title is
        // awaited because the notice may arrive by way of the event loop.
        dropbox.delegate()->serviceLinked(QStringLiteral("Dropbox"));
        QTRY_COMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Unlink from Dropbox"));

        // Hidden, it still hears the notices.
        m_screen->setIsCurrent(false);
        m_screen->dropboxBtn()->click();
        // The service is linked now, so the same button asks for unlinking.
        QCOMPARE(dropbox.unlinks, 1);
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Unlink from Dropbox"));
        dropbox.linked = false;
        dropbox.delegate()->serviceUnlinked(QStringLiteral("Dropbox"));
        QTRY_COMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Link to Dropbox"));

        // Shown again while linked: the title says so at once.
        dropbox.linked = true;
        // No notice is sent this time, so the title can come only from asking the service when the
        // screen is shown.
        m_screen->setIsCurrent(true);
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Unlink from Dropbox"));
        // Showing the screen several times must not register it again, or it would hear each
        // notice more than once.
        QCOMPARE(manager.delegates().size(), size_t(1));
        // The manager and the service are locals of this method, so the screen is destroyed before
        // them; it must take itself off the manager's list by then.
        m_screen.reset();
        QVERIFY(manager.delegates().empty());
    }

    void noDropboxService()
    {
        const QHash<QString, TKSyncService*> none;
        TKSyncManager manager(none);
        makeScreen(&manager);
        m_screen->setIsCurrent(true);
        // The click finds no service to ask; it must do nothing and leave the title alone.
        m_screen->dropboxBtn()->click();
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Link to Dropbox"));
        // The same without any manager. This also replaces the screen that uses the local manager
        // before the manager goes.
        makeScreen(nullptr);
        m_screen->setIsCurrent(true);
        m_screen->dropboxBtn()->click();
        QCOMPARE(m_screen->dropboxBtn()->text(), QStringLiteral("Link to Dropbox"));
    }
};

// Settings, the autostart folder and the default library of this test alone.
MURMELO_ISOLATED_TEST_MAIN(TestPrefs)

#include "tst_prefs.moc"
