#pragma once
// The recorder screen: the library list above, the position slider with its marker knobs,
// the time counter on a background that turns red while recording, and the buttons (new
// recording, continue, play, jumps, markers, split, new group, delete, comments,
// preferences, help, quit).
//
// It binds the current document (the recording or group selected in the list) to the
// recorder, the player, the slider and the counter; starts, continues and stops recordings;
// plays and seeks; adds and removes markers; and tells its delegate (the application) what
// happened. Its collaborators are given by reference, so tests build it on their own
// instances. Main thread only.

#include "ContentEditorDataSource.h"
#include "Document.h"
#include "TKAudioPlayerDelegate.h"
#include "TKDocumentManagerDelegate.h"
#include "TKRecorderDelegate.h"
#include "TKSliderDelegate.h"
#include "TKTableControllerProtocols.h"
#include "TKTimeCounter.h"
#include "TKTreeItemOld.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class Alerts;
class BackgroundView;
class ContentEditor;
class DocManagerViewController;
class M4AFileConverter;
class QToolButton;
class TKAudioEditor;
class TKAudioPlayer;
class TKDocumentManager;
class TKRecorder;
class TKSearchField;
class TKSlider;
class TKTableView;

// The application's side of the recorder screen; every operation is required.
class RecorderViewControllerDelegate {
public:
    virtual ~RecorderViewControllerDelegate() = default;
    virtual void documentChanged() = 0;
    virtual void sliderValueChanged() = 0;
    virtual void recordingStarted() = 0;
    virtual void recordingStopped() = 0;
};

class RecorderViewController : public QWidget,
                               public TKRecorderDelegate,
                               public TKAudioPlayerDelegate,
                               public TKSliderDelegate,
                               public TKTreeItemOldDelegate,
                               public TKDocumentManagerDelegate,
                               public TKTableControllerDelegate,
                               public ContentEditorDataSource,
                               public TKTimeCounterDelegate {
    Q_OBJECT
public:
    struct Collaborators {
        TKDocumentManager& manager;
        TKRecorder& recorder;
        TKAudioPlayer& player;
        TKAudioEditor& editor;
        M4AFileConverter& converter;
        Alerts& alerts;
    };

    explicit RecorderViewController(const Collaborators& collaborators, QWidget* parent = nullptr);
    ~RecorderViewController() override;

    // ---- What the application uses ------------------------------------------------------
    void setDelegate(RecorderViewControllerDelegate* delegate) { m_delegate = delegate; }
    RecorderViewControllerDelegate* delegate() const { return m_delegate; }
    // Binds a new current document (null: none).
    void setDoc(const DocumentPtr& doc);
    DocumentPtr doc() const { return m_doc; }
    DocManagerViewController* docManagerViewController() const { return m_docManagerViewController; }
    TKSlider* slider() const { return m_slider; }
    void jumpToTime(double seconds);
    bool isCurrent() const { return m_isCurrent; }
    void setIsCurrent(bool isCurrent);
    bool isContinueRecording() const { return m_isContinueRecording; }
    // A library path to select at the next library reload.
    void setSelectItemWithPath(const QString& path) { m_selectItemWithPath = path; }
    QString selectItemWithPath() const { return m_selectItemWithPath; }
    // The rate prompt's offers (after a recording: 1, after playback: 2); none by default.
    void setRateOffer(std::function<void(int point)> offer) { m_rateOffer = std::move(offer); }

    // ---- Actions -------------------------------------------------------------------------
    void startStopRecording();
    void continueStopRecording();
    void startStopPlaying();
    void jumpBackward();
    void jumpForward();
    void addMarker();
    void delMarker();
    void createNewGroup();
    // A new recording item, selected and recorded into; `editTitle` starts editing its title.
    void createNewRecording(bool editTitle);
    void startRecording();
    void stopRecording();
    void startPlaying();
    void stopPlaying();
    void showChanges();

    // ---- Delegate operations -------------------------------------------------------------
    void recordingStarted() override;
    void recordingStopped() override;
    void recordingFailed(const QString& reason) override;
    void playingStarted() override;
    void playingStopped() override;
    void playingFailed() override;
    void sliderValueChanged(TKSliderControl* slider) override;
    void treeItemsChanged(const QStringList& ids) override;
    void treeItemsStateChanged(const QStringList& ids) override;
    void docsReloaded() override;
    void docsWillBeDeleted(const QStringList& ids) override;
    void selectionChanged(TKTableControllerInterface* controller) override;
    std::optional<bool> cellShouldEndEditing(TKTableViewCell* cell) override;
    DocumentPtr editingDoc() override { return nullptr; }
    double timeForCounter(TKTimeCounter* counter) override;

    std::shared_ptr<ContentEditor> contentEditor();

signals:
    // The buttons whose work belongs to the application.
    void showCommentsRequested();
    void showPrefsRequested();
    void showHelpRequested();
    void splitRequested();
    void quitRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void loadView();
    QToolButton* makeButton(const char* name, const char* icon, void (RecorderViewController::*action)());
    void setButtonImage(QToolButton* button, const char* icon, const QString& toolTip);
    void resetRecordButtons();
    void setupPlayer();
    void updateDuration();
    // Runs `work` with the current recording's path locked, again for the current document
    // when it changed while the lock was pending; nothing for an empty path.
    void withCurrentPathLocked(const QString& path, std::function<void(const QString&)> work,
                               std::function<void()> redo);
    void updateSliderDuringRecording();
    QString currentRecordingPath() const;
    void addContinueMarker(double offset);
    void clearSearch();
    void removeItemIfEmpty(const QString& ID);
    void layoutSliderArea();
    bool fixRecording(const QString& path);

    TKDocumentManager& m_manager;
    TKRecorder& m_recorder;
    TKAudioPlayer& m_player;
    TKAudioEditor& m_editor;
    M4AFileConverter& m_converter;
    Alerts& m_alerts;

    // Outlets.
    TKSearchField* m_searchField = nullptr;
    TKTableView* m_docManagerOutlineView = nullptr;
    DocManagerViewController* m_docManagerViewController = nullptr;
    QWidget* m_sliderArea = nullptr;
    TKSlider* m_slider = nullptr;
    TKTimeCounter* m_timeCounter = nullptr;
    BackgroundView* m_timerBackRedView = nullptr;
    QToolButton* m_newRecButton = nullptr;
    QToolButton* m_continueRecButton = nullptr;
    QToolButton* m_playButton = nullptr;
    QToolButton* m_backwardButton = nullptr;
    QToolButton* m_forwardButton = nullptr;
    QToolButton* m_addMarkerButton = nullptr;
    QToolButton* m_delMarkerButton = nullptr;
    QToolButton* m_editRecButton = nullptr;
    QToolButton* m_newGroupButton = nullptr;
    QToolButton* m_delButton = nullptr;
    QToolButton* m_showNotesButton = nullptr;
    QToolButton* m_prefsButton = nullptr;
    QToolButton* m_helpButton = nullptr;
    QToolButton* m_exitButton = nullptr;

    // State.
    DocumentPtr m_doc;
    bool m_isContinueRecording = false;
    bool m_isCurrent = false;
    QString m_selectItemWithPath;
    std::shared_ptr<ContentEditor> m_contentEditor;
    RecorderViewControllerDelegate* m_delegate = nullptr;
    std::function<void(int)> m_rateOffer;
    // The offset of the continue marker to add once the recording has started.
    std::optional<double> m_pendingContinueOffset;
    // The item made for the recording being started, removed again if the start fails.
    QString m_newRecordingID;
    bool m_followingRecording = false;
};
