#pragma once
// The preferences screen, shown in the popover in place of the recorder screen: the input
// device, the recording quality, skipping silence with its threshold (a live input-level
// meter shows the threshold as a red line), the library folder, the global hot keys, launch
// at startup, the marker added when a recording is continued, and linking Dropbox.
//
// Every setting lives in the application's QSettings. The screen writes them, pushes the
// recording settings into the recorder and tells its delegate (the application) what it
// must act on. The controls are filled when the screen becomes current, never while the
// recorder records or meters. Its collaborators are given by reference, so tests build it
// on their own instances. Main thread only.

#include "TKRecorderDelegate.h"
#include "TKSyncManager.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class Alerts;
class FileChoosers;
class NSAnimationForSlider;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class ThresholdIndicator;
class TKRecorder;

// The application's side of the preferences screen; every operation is required.
class PrefsControllerDelegate {
public:
    virtual ~PrefsControllerDelegate() = default;
    // The Done button.
    virtual void closePrefs() = 0;
    // Starts (true) or stops (false) access to the library folder of the stored bookmark.
    virtual void enableAccessToOutputFolder(bool enable) = 0;
    // A new library folder has been stored (outputFolder()).
    virtual void outputFolderChanged() = 0;
    // The global hot keys were switched on or off (useGlobalHotKeys()).
    virtual void useHotKeysChanged() = 0;
};

class PrefsViewController : public QWidget, public TKRecorderDelegate, public TKSyncManagerDelegate {
    Q_OBJECT
public:
    struct Collaborators {
        TKRecorder& recorder;
        // Null: the Dropbox button keeps its title and does nothing.
        TKSyncManager* syncManager;
        Alerts& alerts;
        FileChoosers& choosers;
    };

    // The tags of the library pop-up's fixed items.
    static constexpr int kDefaultFolderTag = 10;
    static constexpr int kOtherFolderTag = 11;
    // The quality slider counts tenths of a position (1 Low .. 3 High); a drag ends on a
    // whole position.
    static constexpr int kQualityScale = 10;
    // The threshold slider counts tenths of a dB.
    static constexpr int kThresholdSteps = 10;
    // The input devices as TKRecorder::scanInputDevices lists them.
    using DeviceScanner = std::function<std::optional<QList<QVariantMap>>()>;

    explicit PrefsViewController(const Collaborators& collaborators, QWidget* parent = nullptr);
    ~PrefsViewController() override;

    void setDelegate(PrefsControllerDelegate* delegate) { m_delegate = delegate; }
    PrefsControllerDelegate* delegate() const { return m_delegate; }

    // ---- Settings (they only read the application's QSettings) --------------------------
    // The recorder's quality (0 High, 1 Medium, 2 Low) from the stored slider position.
    static int quality();
    // The stored input device's UID; null when none is stored.
    static QString inputDevice();
    static bool skipSilence();
    // dB; -28 when none is stored.
    static double threshold();
    static bool useGlobalHotKeys();
    static bool launchAtStartup();
    static bool addMarkerOnContinue();
    // The stored library folder when something exists there, else the default folder.
    static QString outputFolder();
    static QString defaultOutputFolder();
    // The stored bookmark of a library folder outside the container (its path as UTF-8);
    // empty when none is stored.
    static QByteArray securityBookmark();
    // A stored slider position (1 Low, 2 Medium, 3 High) as the recorder's quality; any
    // other position is Medium.
    static int oldStyleToNew(qint64 position);
    // The recorder's quality as a slider position; qualities above Low are Low.
    static qint64 newStyleToOld(int quality);

    // ---- Writers ----------------------------------------------------------------------------
    // Stores the bookmark (empty: removes it), then has the delegate start access through it.
    void setSecurityBookmark(const QByteArray& bookmark);
    // Stores the library folder, shows it in the pop-up and tells the delegate; nothing for
    // an empty path.
    void setOutputFolder(const QString& path);
    // Runs the folder chooser (opened at the current folder) and takes the chosen folder;
    // true when a folder was taken.
    bool selectOutputFolder(const QString& title);

    // ---- Screen state -------------------------------------------------------------------
    void setIsCurrent(bool isCurrent);
    bool isCurrent() const { return m_isCurrent; }
    // The folder chooser runs.
    bool inOpenDialog() const { return m_inOpenDialog; }
    // Fills the controls from the recorder and the settings (nothing while the recorder
    // records or meters).
    void initControls();
    void initInputDevicePopup();
    // The library pop-up for the folder `path`: its own item (unless it is the default
    // folder), "Default Folder", a separator and "Other...", with the folder's icon.
    void setOutputFolderToPopup(const QString& path);
    // Starts (the screen becomes the recorder's delegate) or stops the input-level meter;
    // stopping drops the meter to its minimum.
    void showInputLevel(bool show);

    // Where the device pop-up takes its devices from (by default the recorder's scan).
    void setDeviceScanner(DeviceScanner scanner) { m_deviceScanner = std::move(scanner); }
    // The login helper the autostart entry starts (by default the one beside the program).
    void setLoginHelperPath(const QString& path) { m_loginHelperPath = path; }
    QString loginHelperPath() const { return m_loginHelperPath; }
    // At start: "LaunchAtStartup" follows whether the autostart entry exists.
    static void reconcileLaunchAtStartup();

    // ---- Outlets ----------------------------------------------------------------------------
    QComboBox* devicesPopUp() const { return m_devicesPopUp; }
    QSlider* qualitySlider() const { return m_qualitySlider; }
    QComboBox* outputPopUp() const { return m_outputPopUp; }
    QCheckBox* skipSilenceBtn() const { return m_skipSilenceBtn; }
    QCheckBox* launchAtStartupBtn() const { return m_launchAtStartupBtn; }
    QCheckBox* addMarkerOnContinueBtn() const { return m_addMarkerOnContinueBtn; }
    QSlider* thresholdSlider() const { return m_thresholdSlider; }
    ThresholdIndicator* levelIndicator() const { return m_levelIndicator; }
    QCheckBox* useHotKeysBtn() const { return m_useHotKeysBtn; }
    QPushButton* dropboxBtn() const { return m_dropboxBtn; }
    QPushButton* doneBtn() const { return m_doneBtn; }
    NSAnimationForSlider* indicatorAnimation() const { return m_indicatorAnimation; }

    // ---- TKRecorderDelegate and TKSyncManagerDelegate -------------------------------------
    // The input's peak level in dB: the meter slides to it.
    void recordingLevel(float peakPower) override;
    void syncServiceLinked(const QString& serviceID) override;
    void syncServiceUnlinked(const QString& serviceID) override;

public slots:
    // ---- Control actions --------------------------------------------------------------------
    void inputDeviceChanged();
    void qualityChanged();
    void skipSilenceChanged();
    void thresholdChanged();
    void outputFolderChanged();
    void useHotKeysChanged();
    void launchAtStartupChanged();
    void addMarkerOnContinueChanged();
    void linkUnlinkDropbox();
    void done();

private:
    void loadView();
    // The quality slider's position (1..3, in tenths).
    double qualitySliderValue() const;
    // The threshold slider's dB value.
    double thresholdSliderValue() const;
    // Writes "LaunchAtStartup" and the autostart entry; on failure both go back, with an alert.
    void addToStartUp();
    void removeFromStartUp();

    TKRecorder& m_recorder;
    TKSyncManager* m_syncManager;
    Alerts& m_alerts;
    FileChoosers& m_choosers;

    // Captions.
    QLabel* m_inputDeviceLabel = nullptr;
    QLabel* m_saveInLabel = nullptr;
    QLabel* m_qualityLabel = nullptr;
    QLabel* m_lowQualityLabel = nullptr;
    QLabel* m_mediumQualityLabel = nullptr;
    QLabel* m_highQualityLabel = nullptr;
    QLabel* m_globalHotKeysLabel = nullptr;
    QLabel* m_launchAtStartupLabel = nullptr;
    QLabel* m_markerOnContinueLabel = nullptr;
    QLabel* m_skipSilenceLabel = nullptr;
    QLabel* m_thresholdLabel = nullptr;
    // Controls.
    QComboBox* m_devicesPopUp = nullptr;
    QSlider* m_qualitySlider = nullptr;
    QComboBox* m_outputPopUp = nullptr;
    QCheckBox* m_skipSilenceBtn = nullptr;
    QCheckBox* m_launchAtStartupBtn = nullptr;
    QCheckBox* m_addMarkerOnContinueBtn = nullptr;
    QSlider* m_thresholdSlider = nullptr;
    ThresholdIndicator* m_levelIndicator = nullptr;
    QCheckBox* m_useHotKeysBtn = nullptr;
    QPushButton* m_dropboxBtn = nullptr;
    QPushButton* m_doneBtn = nullptr;

    PrefsControllerDelegate* m_delegate = nullptr;
    NSAnimationForSlider* m_indicatorAnimation = nullptr;
    DeviceScanner m_deviceScanner;
    QString m_loginHelperPath;
    bool m_isCurrent = false;
    bool m_inOpenDialog = false;
    bool m_listening = false;
};
