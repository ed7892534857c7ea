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
//
// It also carries the actions on library items as files: import (with conversion), the
// repair prompt, export to MP3 or M4A, e-mail, reveal, Trash, split at markers and help,
// most reached through the list's context menu. Import, repair and export run in the
// background under the progress window (ProgressWindowController).

#include "ContentEditorDataSource.h"
#include "Document.h"
#include "M4AFileConverterDelegate.h"
#include "TKAudioEditorDelegate.h"
#include "TKAudioPlayerDelegate.h"
#include "TKDocumentManagerDelegate.h"
#include "TKIndexPath.h"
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
class ProgressWindowController;
class QMenu;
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
                               public TKTimeCounterDelegate,
                               public M4AFileConverterDelegate,
                               public TKAudioEditorDelegate {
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

    // ---- Library actions -----------------------------------------------------------------
    // The items an action works on: with a context-clicked row (0 or more) inside the
    // selection, the selected rows' items; outside it, that row's item; without one (-1),
    // the selected rows' items. Items inside another listed item are left out; row order.
    QList<TKTreeItemOldPtr> actionItems(int clickedRow) const;
    // Imports audio files at the list position (an empty path: the top of the library); files
    // of other formats and damaged M4A files are converted first when the user agrees. False
    // when no path names an existing plain file.
    bool importFilesToPath(const QStringList& paths, const TKIndexPath& toPath);
    // Asks for files to import at the top of the library.
    void chooseFilesToImport();
    // Asks for a folder and exports the action items into it, as MP3 or as M4A copies.
    void exportSelected(bool toMP3, int clickedRow = -1);
    // A new e-mail message with the action items' files attached (a group's recordings).
    void sendByEmail(int clickedRow = -1);
    // Asks, then moves the action items to the Trash.
    void moveToTrash(int clickedRow = -1);
    // Shows the clicked row's item (else the chief selected one) in the file manager.
    void showInFileManager(int clickedRow = -1);
    // Splits the current recording at its markers.
    void editRecording();
    // Opens the tutorials page.
    void showHelp();
    QMenu* contextMenu() const { return m_contextMenu; }
    // Made on first use.
    ProgressWindowController* progressController();
    // The conversion prompt for a recording that needs repair; true when it was shown.
    bool fixRecording(const QString& path);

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
    std::optional<bool> importFiles(const QStringList& paths, const TKIndexPath& toPath) override;
    void beginFileFixing(const QString& path) override;
    void fileFixed(const QString& path) override;
    void unableToFixFile(const QString& path) override;
    void beginFilesConverting(const QStringList& paths) override;
    void filesConverted(const QStringList& paths) override;
    void convertingProgress(int percent) override;
    void beginFilesExporting(const QStringList& paths) override;
    void filesExported() override;
    void audioEditorEndOperation(const QVariantMap& result) override;
    void audioEditorFailOperation(int operation) override;

    std::shared_ptr<ContentEditor> contentEditor();

signals:
    // The buttons whose work belongs to the application.
    void showCommentsRequested();
    void showPrefsRequested();
    void quitRequested();
    // An import began while the screen is not shown: the application shows it.
    void showWindowRequested();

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
    void makeContextMenu();
    // Runs a menu action on the items of the row the menu was opened on.
    void addMenuAction(const QString& text, const char* name, void (RecorderViewController::*action)(int));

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

    // Library actions.
    QMenu* m_contextMenu = nullptr;
    int m_menuRow = -1;
    ProgressWindowController* m_progressController = nullptr;
    TKIndexPath m_importPath;
    // The paths the running import was asked for (a result equal to one of another format
    // is a failed conversion).
    QStringList m_importRequest;
    // The files the running export must produce, and the links in the temporary folder that
    // give same-named items their free names.
    QStringList m_exportTargets;
    QStringList m_exportLinks;
};
