/*
 * Builds the preferences form and carries each setting between QSettings, the controls and the
 * recorder. setIsCurrent() drives the screen: entering fills the controls and, with skip silence
 * ticked, starts the level meter; leaving stops it. A user's change to a setting runs the matching
 * slot, which stores the value before handing it to the recorder or the delegate. Level readings
 * come back through recordingLevel() and reach the meter by way of the animation. The static
 * getters of stored settings read QSettings afresh on each call, so they need no screen.
 */
#include "PrefsViewController.h"

#include "Alerts.h"
#include "AutostartEntry.h"
#include "FileChoosers.h"
#include "NSAnimationForSlider.h"
#include "TKFileManager.h"
#include "TKLog.h"
#include "TKRecorder.h"
#include "TKSyncService.h"
#include "ThresholdIndicator.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {
// Changing the text of a key would orphan the values already stored under it.
const QString kInputDeviceUID = QStringLiteral("InputDeviceUID");
const QString kRecQuality = QStringLiteral("RecQuality");
const QString kSkipSilence = QStringLiteral("SkipSilence");
const QString kThreshold = QStringLiteral("Threshold");
const QString kIgnoreGlobalHotKeys = QStringLiteral("IgnoreGlobalHotKeys");
const QString kNotAddMarkerOnContinue = QStringLiteral("NotAddMarkerOnContinue");
const QString kLaunchAtStartup = QStringLiteral("LaunchAtStartup");
const QString kOutputLibFolder = QStringLiteral("OutputLibFolder");
const QString kSecurityBookmark = QStringLiteral("SecurityBookmark");
const QString kDropbox = QStringLiteral("Dropbox");

constexpr double kDefaultThreshold = -28.0;
// The meter's and the threshold slider's range, in dB.
constexpr double kMeterMin = -60.0;
constexpr double kMeterMax = 0.0;

const QColor kScreenFill(53, 53, 53);
const QColor kTextColor(226, 226, 226);

// The folder's name as the pop-up shows it (the path itself for the root).
QString lastComponent(const QString& path)
{
    // fileName() is empty for a path that ends in a slash, so the path is cleaned first:
    // "/home/music/" gives "music".
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    return name.isEmpty() ? path : name;
}

// Compares cleaned path texts without touching the disk: "/a/b/" equals "/a/./b", but a symbolic
// link differs from its target.
bool isSameFolder(const QString& a, const QString& b)
{
    return QDir::cleanPath(a) == QDir::cleanPath(b);
}

// With synchronise false the value is visible to the program at once, and writing the file is left
// to QSettings' own flush.
void writeSetting(const QString& key, const QVariant& value, bool synchronise = true)
{
    QSettings settings;
    settings.setValue(key, value);
    if (synchronise)
        settings.sync();
}
} // namespace

PrefsViewController::PrefsViewController(const Collaborators& collaborators, QWidget* parent)
    : QWidget(parent)
    , m_recorder(collaborators.recorder)
    , m_syncManager(collaborators.syncManager)
    , m_alerts(collaborators.alerts)
    , m_choosers(collaborators.choosers)
    , m_deviceScanner([this] { return m_recorder.scanInputDevices(); })
    , m_loginHelperPath(AutostartEntry::defaultHelperPath())
{
    loadView();
}

PrefsViewController::~PrefsViewController()
{
    // m_listening is set once initControls() has registered this object, so a screen that was
    // never filled has nothing to remove.
    if (m_listening && m_syncManager)
        m_syncManager->removeDelegate(this);
    // Leaving the screen stops the meter but keeps this object as the recorder's delegate, so it
    // has to be cleared here. If another delegate has been set since, it and its metering are left
    // alone.
    if (m_recorder.delegate() == this) {
        m_recorder.stopLevelMetering();
        m_recorder.setDelegate(nullptr);
    }
}

// ---- The view -------------------------------------------------------------------------------

void PrefsViewController::loadView()
{
    setObjectName(QStringLiteral("prefsView"));
    QPalette screen = palette();
    screen.setColor(QPalette::Window, kScreenFill);
    screen.setColor(QPalette::WindowText, kTextColor);
    setPalette(screen);
    setAutoFillBackground(true);

    auto label = [this](const char* name, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    auto checkBox = [this](const char* name, void (PrefsViewController::*action)()) {
        auto* box = new QCheckBox(this);
        box->setObjectName(QString::fromLatin1(name));
        // clicked comes only from the user, not from setChecked(), so filling or restoring a box
        // from code never runs its action.
        connect(box, &QCheckBox::clicked, this, action);
        return box;
    };

    m_inputDeviceLabel = label("inputDeviceLabel", tr("Input Device:"));
    m_saveInLabel = label("saveInLabel", tr("Save recordings in:"));
    m_qualityLabel = label("qualityLabel", tr("Recording quality"));
    m_lowQualityLabel = label("lowQualityLabel", tr("Low"));
    m_mediumQualityLabel = label("mediumQualityLabel", tr("Medium"));
    m_highQualityLabel = label("highQualityLabel", tr("High"));
    m_globalHotKeysLabel = label("globalHotKeysLabel", tr("Use global hotkeys"));
    m_launchAtStartupLabel = label("launchAtStartupLabel", tr("Launch at startup"));
    m_markerOnContinueLabel = label("markerOnContinueLabel", tr("Add marker when continue rec"));
    m_skipSilenceLabel = label("skipSilenceLabel", tr("Skip silence during recording"));
    m_thresholdLabel = label("thresholdLabel", tr("Threshold"));

    m_devicesPopUp = new QComboBox(this);
    m_devicesPopUp->setObjectName(QStringLiteral("devicesPopUp"));
    // activated likewise reports only a user's choice; rebuilding the list or setting its index
    // does not reach the slot.
    connect(m_devicesPopUp, &QComboBox::activated, this, &PrefsViewController::inputDeviceChanged);

    m_qualitySlider = new QSlider(Qt::Horizontal, this);
    m_qualitySlider->setObjectName(QStringLiteral("qualitySlider"));
    // The range is 10 to 30, and both step sizes are one whole position, so the keyboard moves
    // between Low, Medium and High.
    m_qualitySlider->setRange(1 * kQualityScale, 3 * kQualityScale);
    m_qualitySlider->setSingleStep(kQualityScale);
    m_qualitySlider->setPageStep(kQualityScale);
    connect(m_qualitySlider, &QSlider::valueChanged, this, &PrefsViewController::qualityChanged);
    // A drag ends on the position the recorder takes.
    connect(m_qualitySlider, &QSlider::sliderReleased, this, [this] {
        // Released at 27, the slider reads 2.7, truncates to 2 and snaps to 20. The signal is
        // blocked because qualityChanged() has already stored 2 for that position.
        const QSignalBlocker blocker(m_qualitySlider);
        m_qualitySlider->setValue(int(std::trunc(qualitySliderValue())) * kQualityScale);
    });

    m_outputPopUp = new QComboBox(this);
    m_outputPopUp->setObjectName(QStringLiteral("outputPopUp"));
    m_outputPopUp->setIconSize(QSize(16, 16));
    connect(m_outputPopUp, &QComboBox::activated, this, &PrefsViewController::outputFolderChanged);

    m_skipSilenceBtn = checkBox("skipSilenceBtn", &PrefsViewController::skipSilenceChanged);
    m_launchAtStartupBtn = checkBox("launchAtStartupBtn", &PrefsViewController::launchAtStartupChanged);
    m_addMarkerOnContinueBtn = checkBox("addMarkerOnContinueBtn", &PrefsViewController::addMarkerOnContinueChanged);
    m_useHotKeysBtn = checkBox("useHotKeysBtn", &PrefsViewController::useHotKeysChanged);

    m_thresholdSlider = new QSlider(Qt::Horizontal, this);
    m_thresholdSlider->setObjectName(QStringLiteral("thresholdSlider"));
    // Gives -600 to 0 in tenths of a dB; a page step is 50, or 5 dB.
    m_thresholdSlider->setRange(int(kMeterMin * kThresholdSteps), int(kMeterMax * kThresholdSteps));
    m_thresholdSlider->setSingleStep(1);
    m_thresholdSlider->setPageStep(5 * kThresholdSteps);
    // Stays disabled until initControls() or skipSilenceChanged() finds skip silence switched on.
    m_thresholdSlider->setEnabled(false);
    connect(m_thresholdSlider, &QSlider::valueChanged, this, &PrefsViewController::thresholdChanged);

    m_levelIndicator = new ThresholdIndicator(this);
    m_levelIndicator->setObjectName(QStringLiteral("levelIndicator"));
    m_levelIndicator->setMinValue(kMeterMin);
    m_levelIndicator->setMaxValue(kMeterMax);
    m_levelIndicator->setDoubleValue(kMeterMin);

    m_dropboxBtn = new QPushButton(tr("Link to Dropbox"), this);
    m_dropboxBtn->setObjectName(QStringLiteral("dropboxBtn"));
    connect(m_dropboxBtn, &QPushButton::clicked, this, &PrefsViewController::linkUnlinkDropbox);
    m_doneBtn = new QPushButton(tr("Done"), this);
    m_doneBtn->setObjectName(QStringLiteral("doneBtn"));
    connect(m_doneBtn, &QPushButton::clicked, this, &PrefsViewController::done);

    // One column: pop-ups and sliders under their captions; check boxes at the right of
    // theirs.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 16, 14, 12);
    column->setSpacing(4);
    column->addWidget(m_inputDeviceLabel);
    column->addWidget(m_devicesPopUp);
    column->addSpacing(8);
    column->addWidget(m_qualityLabel);
    column->addWidget(m_qualitySlider);
    auto* qualities = new QHBoxLayout;
    qualities->addWidget(m_lowQualityLabel);
    qualities->addStretch(1);
    qualities->addWidget(m_mediumQualityLabel);
    qualities->addStretch(1);
    qualities->addWidget(m_highQualityLabel);
    column->addLayout(qualities);
    column->addSpacing(8);
    column->addWidget(m_saveInLabel);
    column->addWidget(m_outputPopUp);
    column->addSpacing(8);

    auto* rows = new QGridLayout;
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setHorizontalSpacing(8);
    rows->setVerticalSpacing(6);
    rows->setColumnStretch(1, 1);
    rows->addWidget(m_skipSilenceLabel, 0, 0, 1, 2);
    rows->addWidget(m_skipSilenceBtn, 0, 2, Qt::AlignRight);
    rows->addWidget(m_thresholdLabel, 1, 0);
    rows->addWidget(m_thresholdSlider, 1, 1, 1, 2);
    rows->addWidget(m_levelIndicator, 2, 0, 1, 3);
    rows->addWidget(m_globalHotKeysLabel, 3, 0, 1, 2);
    rows->addWidget(m_useHotKeysBtn, 3, 2, Qt::AlignRight);
    rows->addWidget(m_launchAtStartupLabel, 4, 0, 1, 2);
    rows->addWidget(m_launchAtStartupBtn, 4, 2, Qt::AlignRight);
    rows->addWidget(m_markerOnContinueLabel, 5, 0, 1, 2);
    rows->addWidget(m_addMarkerOnContinueBtn, 5, 2, Qt::AlignRight);
    column->addLayout(rows);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_dropboxBtn);
    buttons->addStretch(1);
    buttons->addWidget(m_doneBtn);
    column->addLayout(buttons);

    // Created last because it is handed the level indicator, which must exist by then.
    m_indicatorAnimation = new NSAnimationForSlider(this);
    m_indicatorAnimation->setDelegateIndicator(m_levelIndicator);
}

double PrefsViewController::qualitySliderValue() const
{
    return double(m_qualitySlider->value()) / kQualityScale;
}

double PrefsViewController::thresholdSliderValue() const
{
    // A slider value of -285 is -28.5 dB.
    return double(m_thresholdSlider->value()) / kThresholdSteps;
}

// ---- Settings -------------------------------------------------------------------------------

int PrefsViewController::quality()
{
    const QSettings settings;
    // A missing key and a stored position outside 1 to 3 both end as 1, Medium.
    if (!settings.contains(kRecQuality))
        return 1;
    return oldStyleToNew(settings.value(kRecQuality).toLongLong());
}

QString PrefsViewController::inputDevice()
{
    const QString uid = QSettings().value(kInputDeviceUID).toString();
    // An empty stored string becomes a null one, so "none stored" has a single form.
    return uid.isEmpty() ? QString() : uid;
}

bool PrefsViewController::skipSilence()
{
    return QSettings().value(kSkipSilence).toBool();
}

double PrefsViewController::threshold()
{
    bool ok = false;
    const double value = QSettings().value(kThreshold).toDouble(&ok);
    // The conversion fails for a missing key as well as for text that is no number, and both give
    // the default. A stored 0 is a valid threshold and is kept.
    return ok ? value : kDefaultThreshold;
}

bool PrefsViewController::useGlobalHotKeys()
{
    // Stored in the negative, so a missing key, which reads as false, means the hot keys are on.
    return !QSettings().value(kIgnoreGlobalHotKeys).toBool();
}

bool PrefsViewController::launchAtStartup()
{
    return QSettings().value(kLaunchAtStartup).toBool();
}

bool PrefsViewController::addMarkerOnContinue()
{
    // Also stored in the negative: with no key the marker is added.
    return !QSettings().value(kNotAddMarkerOnContinue).toBool();
}

QString PrefsViewController::outputFolder()
{
    // A stored folder that is missing is passed over but not erased, so it is used again once it
    // reappears.
    const QString stored = QSettings().value(kOutputLibFolder).toString();
    if (!stored.isEmpty() && QFileInfo::exists(stored))
        return stored;
    return defaultOutputFolder();
}

QString PrefsViewController::defaultOutputFolder()
{
    return TKFileManager::documentsFolder();
}

QByteArray PrefsViewController::securityBookmark()
{
    return QSettings().value(kSecurityBookmark).toByteArray();
}

int PrefsViewController::oldStyleToNew(qint64 position)
{
    // The two scales run in opposite directions: position 1 gives 2, 2 gives 1 and 3 gives 0.
    return position >= 1 && position <= 3 ? int(3 - position) : 1;
}

qint64 PrefsViewController::newStyleToOld(int quality)
{
    // Within 0 to 2 this is the inverse of oldStyleToNew(): quality 0 gives position 3 and quality
    // 2 gives position 1.
    const unsigned q = unsigned(quality);
    return q > 2 ? 2 : 3 - qint64(q);
}

void PrefsViewController::reconcileLaunchAtStartup()
{
    // Written only when it differs: an unchanged setting costs no write of the settings file.
    const bool installed = AutostartEntry::isInstalled();
    // A missing key reads as false, so contains() is needed to get the key written even when no
    // entry is installed.
    if (launchAtStartup() != installed || !QSettings().contains(kLaunchAtStartup))
        writeSetting(kLaunchAtStartup, installed, false);
}

// ---- Writers --------------------------------------------------------------------------------

void PrefsViewController::setSecurityBookmark(const QByteArray& bookmark)
{
    QSettings settings;
    if (bookmark.isEmpty())
        settings.remove(kSecurityBookmark);
    else
        settings.setValue(kSecurityBookmark, bookmark);
    // The bookmark is in the settings before the delegate is called, so a delegate that asks
    // securityBookmark() gets the new one.
    settings.sync();
    if (m_delegate)
        m_delegate->enableAccessToOutputFolder(true);
}

void PrefsViewController::setOutputFolder(const QString& path)
{
    if (path.isEmpty())
        return;
    // Stored before the delegate is told, so that outputFolder() already answers with the new
    // folder when outputFolderChanged() runs.
    writeSetting(kOutputLibFolder, path);
    setOutputFolderToPopup(path);
    if (m_delegate)
        m_delegate->outputFolderChanged();
}

bool PrefsViewController::selectOutputFolder(const QString& title)
{
    m_inOpenDialog = true;
    const QString path = m_choosers.chooseFolder(title, tr("Open"), outputFolder());
    // Cleared before the checks below, so a cancelled choice cannot leave the flag set.
    m_inOpenDialog = false;
    // The stored bookmark is replaced only once the chosen folder is known to be usable.
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return false;
    // A folder outside the container is reached through its bookmark: its path.
    setSecurityBookmark(TKFileManager::isItemInSandbox(path) ? QByteArray() : path.toUtf8());
    // Comes after the bookmark, so the delegate is asked to enable access before it hears that the
    // folder has changed. A folder inside the container removes any older bookmark.
    setOutputFolder(path);
    return true;
}

// ---- Screen state -----------------------------------------------------------------------------

void PrefsViewController::setIsCurrent(bool isCurrent)
{
    // A repeated call must not refill the controls or restart the meter.
    if (isCurrent == m_isCurrent)
        return;
    m_isCurrent = isCurrent;
    if (isCurrent)
        initControls();
    // Follows initControls(), which fills the check box read here and would return early if
    // metering had already begun.
    showInputLevel(isCurrent && m_skipSilenceBtn->isChecked());
}

void PrefsViewController::initControls()
{
    if (m_recorder.isRecording() || m_recorder.isLevelMetering())
        return;
    initInputDevicePopup();
    {
        // Without the blocker, filling the slider would run qualityChanged() and write the value
        // back to the settings. Recorder quality 0 becomes position 3, so the slider is set to 30.
        const QSignalBlocker blocker(m_qualitySlider);
        m_qualitySlider->setValue(int(newStyleToOld(m_recorder.quality())) * kQualityScale);
    }
    const bool skip = m_recorder.skipSilence();
    m_skipSilenceBtn->setChecked(skip);
    {
        const QSignalBlocker blocker(m_thresholdSlider);
        // Rounding rather than truncating keeps a product just short of a whole number from losing
        // a tenth: -28.5 dB gives -285.
        m_thresholdSlider->setValue(int(std::lround(m_recorder.threshold() * kThresholdSteps)));
    }
    // setChecked() does not run skipSilenceChanged(), so the slider is enabled or disabled here.
    m_thresholdSlider->setEnabled(skip);
    // Set directly because the blocked slider signal did not pass the threshold on to the
    // indicator.
    m_levelIndicator->setThreshold(m_recorder.threshold());
    setOutputFolderToPopup(outputFolder());
    m_useHotKeysBtn->setChecked(useGlobalHotKeys());
    m_launchAtStartupBtn->setChecked(launchAtStartup());
    m_addMarkerOnContinueBtn->setChecked(addMarkerOnContinue());
    m_doneBtn->setText(tr("Done"));
    // With no manager or no such service, the button keeps the title it already has.
    if (TKSyncService* dropbox = m_syncManager ? m_syncManager->serviceByID(kDropbox) : nullptr)
        m_dropboxBtn->setText(dropbox->isLinked() ? tr("Unlink from Dropbox") : tr("Link to Dropbox"));
    if (m_syncManager) {
        m_syncManager->addDelegate(this);
        m_listening = true;
    }
}

void PrefsViewController::initInputDevicePopup()
{
    m_devicesPopUp->clear();
    QString uid = QSettings().value(kInputDeviceUID).toString();
    // A failed scan is treated as an empty device list.
    const QList<QVariantMap> devices = m_deviceScanner().value_or(QList<QVariantMap>());
    const bool stored = std::any_of(devices.begin(), devices.end(), [&](const QVariantMap& d) {
        const QString deviceUID = d.value(QStringLiteral("deviceUID")).toString();
        return !deviceUID.isEmpty() && deviceUID == uid;
    });
    // A stored device that is not in the scan gives way to the recorder's current one for the
    // selection only; the stored setting stays as it is.
    if (!stored)
        uid = m_recorder.inputDeviceUID();
    for (const QVariantMap& d : devices) {
        const QString name = d.value(QStringLiteral("deviceName")).toString();
        const QString deviceUID = d.value(QStringLiteral("deviceUID")).toString();
        if (name.isEmpty() || deviceUID.isEmpty())
            continue;
        // The UID travels as the item's data, so inputDeviceChanged() can tell apart two devices
        // that share a name.
        m_devicesPopUp->addItem(name, deviceUID);
        if (deviceUID == uid)
            m_devicesPopUp->setCurrentIndex(m_devicesPopUp->count() - 1);
    }
    // This placeholder carries no UID, which is how inputDeviceChanged() knows to ignore it.
    if (m_devicesPopUp->count() == 0)
        m_devicesPopUp->addItem(tr("No Input Devices"));
}

void PrefsViewController::setOutputFolderToPopup(const QString& path)
{
    if (path.isEmpty())
        return;
    // The folder's own icon, else the style's folder icon (with no icon theme there is none).
    QIcon icon = QFileIconProvider().icon(QFileInfo(path));
    if (icon.pixmap(16, 16).isNull())
        icon = style()->standardIcon(QStyle::SP_DirIcon);
    m_outputPopUp->clear();
    if (path != defaultOutputFolder())
        m_outputPopUp->addItem(icon, lastComponent(path));
    m_outputPopUp->addItem(icon, tr("Default Folder"), kDefaultFolderTag);
    m_outputPopUp->insertSeparator(m_outputPopUp->count());
    m_outputPopUp->addItem(icon, tr("Other..."), kOtherFolderTag);
    // The first item stands for the folder in use, whether that is its own item or "Default
    // Folder".
    m_outputPopUp->setCurrentIndex(0);
}

void PrefsViewController::showInputLevel(bool show)
{
    if (show) {
        // The delegate is set before metering starts, so the first level already has a receiver.
        m_recorder.setDelegate(this);
        m_recorder.startLevelMetering();
        return;
    }
    m_recorder.stopLevelMetering();
    // The animation is stopped before the meter drops; a slide still running could move it up
    // again.
    m_indicatorAnimation->stop();
    m_levelIndicator->setDoubleValue(m_levelIndicator->minValue());
}

// ---- Control actions ----------------------------------------------------------------------------

void PrefsViewController::inputDeviceChanged()
{
    if (!m_delegate)
        return;
    // The device is the one the chosen item names, and it must still be there.
    const QString uid = m_devicesPopUp->currentData().toString();
    // True for the "No Input Devices" placeholder.
    if (uid.isEmpty())
        return;
    // Scans again because the device may have been unplugged since the pop-up was filled; a failed
    // scan counts as no devices.
    const QList<QVariantMap> devices = m_deviceScanner().value_or(QList<QVariantMap>());
    const bool present = std::any_of(devices.begin(), devices.end(), [&](const QVariantMap& d) {
        return d.value(QStringLiteral("deviceUID")).toString() == uid
            && !d.value(QStringLiteral("deviceName")).toString().isEmpty();
    });
    if (!present)
        return;
    writeSetting(kInputDeviceUID, uid);
    m_recorder.setInputDeviceUID(uid);
}

void PrefsViewController::qualityChanged()
{
    // The fraction is cut off during a drag: 29 stores 2, and only 30 stores 3.
    writeSetting(kRecQuality, qint64(std::trunc(qualitySliderValue())));
    // quality() reads back the setting just written and converts it to the recorder's scale, so
    // the write has to come first: a stored 3 reaches the recorder as 0.
    m_recorder.setQuality(quality());
}

void PrefsViewController::skipSilenceChanged()
{
    const bool on = m_skipSilenceBtn->isChecked();
    writeSetting(kSkipSilence, on);
    m_thresholdSlider->setEnabled(on);
    // The m_isCurrent test keeps the meter from starting while the screen is not the current one.
    showInputLevel(m_isCurrent && on);
    m_recorder.setSkipSilence(on);
}

void PrefsViewController::thresholdChanged()
{
    // Runs throughout a drag, not just at its end, so the red line and the recorder follow the
    // handle: slider value -300 stores and applies -30.0 dB.
    const double value = thresholdSliderValue();
    writeSetting(kThreshold, value);
    m_levelIndicator->setThreshold(value);
    m_recorder.setThreshold(value);
}

void PrefsViewController::outputFolderChanged()
{
    switch (m_outputPopUp->currentData().toInt()) {
    case kDefaultFolderTag:
        // Choosing the folder already in use changes nothing.
        if (!isSameFolder(outputFolder(), defaultOutputFolder()))
            setOutputFolder(defaultOutputFolder());
        break;
    case kOtherFolderTag: {
        const QString current = outputFolder();
        // Puts the selection back on the folder in use before the chooser opens, so a cancel does
        // not leave "Other..." showing. A successful choice rebuilds the pop-up through
        // setOutputFolder().
        m_outputPopUp->setCurrentIndex(current == defaultOutputFolder() ? m_outputPopUp->findData(kDefaultFolderTag)
                                                                        : m_outputPopUp->findText(lastComponent(current)));
        selectOutputFolder(tr("Select a folder"));
        break;
    }
    // The item of a non-default folder has no tag, so it reads as 0 and picking it again changes
    // nothing.
    default:
        break;
    }
}

void PrefsViewController::useHotKeysChanged()
{
    // The box says "use" while the key says "ignore", hence the negation.
    writeSetting(kIgnoreGlobalHotKeys, !m_useHotKeysBtn->isChecked());
    if (m_delegate)
        m_delegate->useHotKeysChanged();
}

void PrefsViewController::launchAtStartupChanged()
{
    const bool on = m_launchAtStartupBtn->isChecked();
    // Nothing is installed or removed when the stored setting already agrees with the box.
    if (on == launchAtStartup())
        return;
    if (on)
        addToStartUp();
    else
        removeFromStartUp();
}

void PrefsViewController::addToStartUp()
{
    // The setting is written ahead of the install and taken back if that fails. The box is
    // restored as well, before the alert appears, and unticking it from code does not start
    // removeFromStartUp().
    writeSetting(kLaunchAtStartup, true, false);
    if (AutostartEntry::install(m_loginHelperPath))
        return;
    TKLog::log("ERROR::Unable to enable launch at startup");
    writeSetting(kLaunchAtStartup, false, false);
    m_launchAtStartupBtn->setChecked(false);
    m_alerts.message(tr("Unable to enable launch at startup"));
}

void PrefsViewController::removeFromStartUp()
{
    // Mirrors addToStartUp(): if the entry cannot be removed, the setting returns to true and the
    // box is ticked again.
    writeSetting(kLaunchAtStartup, false, false);
    if (AutostartEntry::remove())
        return;
    TKLog::log("ERROR::Unable to disable launch at startup");
    writeSetting(kLaunchAtStartup, true, false);
    m_launchAtStartupBtn->setChecked(true);
    m_alerts.message(tr("Unable to disable launch at startup"));
}

void PrefsViewController::addMarkerOnContinueChanged()
{
    // Neither the recorder nor the delegate is told; the change shows at the next call of
    // addMarkerOnContinue().
    writeSetting(kNotAddMarkerOnContinue, !m_addMarkerOnContinueBtn->isChecked());
}

void PrefsViewController::linkUnlinkDropbox()
{
    TKSyncService* dropbox = m_syncManager ? m_syncManager->serviceByID(kDropbox) : nullptr;
    if (!dropbox)
        return;
    // The title is not changed here. It follows in syncServiceLinked() or syncServiceUnlinked(),
    // so a link that is not completed leaves it as it was.
    if (!dropbox->isLinked())
        dropbox->link(nullptr);
    else
        dropbox->unlink();
}

void PrefsViewController::done()
{
    // The screen does not hide itself; closing it is left to the delegate.
    if (m_delegate)
        m_delegate->closePrefs();
}

// ---- Callbacks ----------------------------------------------------------------------------------

void PrefsViewController::recordingLevel(float peakPower)
{
    // A level that arrives after metering has stopped is replaced by the minimum, so a late
    // reading cannot leave the meter raised.
    const float target = m_recorder.isLevelMetering() ? peakPower : float(m_levelIndicator->minValue());
    m_indicatorAnimation->setAnimateToValue(target);
    m_indicatorAnimation->startAnimation();
}

void PrefsViewController::syncServiceLinked(const QString& serviceID)
{
    // Other services may report here too, but the button belongs to Dropbox alone. The title
    // matches the one initControls() sets for a linked service.
    if (serviceID == kDropbox)
        m_dropboxBtn->setText(tr("Unlink from Dropbox"));
}

void PrefsViewController::syncServiceUnlinked(const QString& serviceID)
{
    if (serviceID == kDropbox)
        m_dropboxBtn->setText(tr("Link to Dropbox"));
}
