/*
 * Joins the library list, the slider, the time counter and the buttons of one screen to the
 * recorder, the player, the audio editor and the file converter, which report back to it as their
 * delegate. Everything turns on the bound document m_doc: setDoc() changes it, loads the player
 * under the file lock and lets showChanges() bring the widgets in line. Recording, conversion,
 * export and splitting are only started here; their results arrive in callbacks. What a callback
 * needs from the start is kept in members such as m_importPath or m_exportTargets until then.
 */
#include "RecorderViewController.h"

#include "Alerts.h"
#include "BackgroundView.h"
#include "ContentEditor.h"
#include "DocManagerViewController.h"
#include "FileChoosers.h"
#include "FileRevealer.h"
#include "MailComposer.h"
#include "M4AFileConverter.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileLocker.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKMarker.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKSlider.h"
#include "ProgressWindowController.h"
#include "TransparentOutlineView.h"
#include "UrlOpener.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QSettings>
#include <QSet>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
constexpr double kJumpSeconds = 30.0;
// Pause between two slider updates while recording, so about five a second.
constexpr int kFollowMs = 200;
// Pause between the end of a recording or playback and the call of the rate offer.
constexpr int kRateOfferMs = 500;
// The screen's fill and the counter's colours.
const QColor kScreenFill(53, 53, 53);
// The slider's area: the slider, and room below it for the marker knobs that hang from it.
constexpr int kSliderHeight = 22;
// With the slider taking the upper 22 pixels, 18 remain for the knobs.
constexpr int kSliderAreaHeight = 40;
constexpr int kSliderInset = 10;

// A button icon; disabled, it is drawn faint, so a light icon on the dark screen still
// looks unavailable.
QIcon icon(const char* name)
{
    const QIcon source(QStringLiteral(":/icons/") + QString::fromLatin1(name));
    QIcon out;
    // Drawn for the screen's pixel ratio only (each size is an SVG rendering at start).
    QList<int> sides{22};
    // The size is rounded up so that the pixmap is not smaller than the screen needs: a ratio of
    // 1.25 gives 27.5, so 28. At 1.0 only the 22 pixel size is made.
    if (qApp->devicePixelRatio() > 1.0)
        sides.append(int(std::ceil(22 * qApp->devicePixelRatio())));
    for (int side : sides) {
        const QPixmap normal = source.pixmap(side, side);
        out.addPixmap(normal, QIcon::Normal);
        QPixmap faint(normal.size());
        // A new QPixmap has undefined contents, so it is cleared before the icon is drawn over it
        // at 30 percent.
        faint.fill(Qt::transparent);
        QPainter painter(&faint);
        painter.setOpacity(0.3);
        painter.drawPixmap(0, 0, normal);
        // The painter has to let go of the pixmap before the icon takes it.
        painter.end();
        out.addPixmap(faint, QIcon::Disabled);
    }
    return out;
}
} // namespace

RecorderViewController::RecorderViewController(const Collaborators& c, QWidget* parent)
    : QWidget(parent),
      m_manager(c.manager),
      m_recorder(c.recorder),
      m_player(c.player),
      m_editor(c.editor),
      m_converter(c.converter),
      m_alerts(c.alerts)
{
    setObjectName(QStringLiteral("recorderView"));
    loadView();
}

// Undoes the ties made in loadView() and later, because the collaborators were passed in and may
// live on. Where a tie can be read back, it is cut only if it still points to this screen, so a
// successor that has already taken the place keeps it.
RecorderViewController::~RecorderViewController()
{
    if (m_recorder.isRecording() || m_recorder.isStarting())
        m_recorder.stop();
    m_recorder.setDelegate(nullptr);
    m_player.stop();
    m_player.setSlider(nullptr);
    m_player.setDelegate(nullptr);
    if (m_manager.delegate() == this)
        m_manager.setDelegate(nullptr);
    if (m_manager.tableController() == m_docManagerViewController)
        m_manager.setTableController(nullptr);
    if (m_doc)
        m_doc->removeDelegate(this);
    m_editor.setTagsEditor(nullptr);
    if (m_editor.delegate() == this)
        m_editor.setDelegate(nullptr);
    if (m_converter.delegate() == this)
        m_converter.setDelegate(nullptr);
}

// ---- Loading --------------------------------------------------------------------------------

QToolButton* RecorderViewController::makeButton(const char* name, const char* iconName,
                                                void (RecorderViewController::*action)())
{
    // Common to both button rows. The object name is set for lookup, the icon gets its faint
    // variant from icon(), and the tool tip follows at the end of loadView().
    auto* button = new QToolButton(this);
    button->setObjectName(QString::fromLatin1(name));
    button->setIcon(icon(iconName));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    // A click leaves the keyboard focus where it is, for example in a title being edited.
    button->setFocusPolicy(Qt::NoFocus);
    // A null action leaves the click unconnected here; loadView() then connects the button itself,
    // to a signal of this screen or to a call of another kind.
    if (action)
        connect(button, &QToolButton::clicked, this, [this, action] { (this->*action)(); });
    return button;
}

// Runs once, from the constructor. The widgets are created first and joined to each other and to
// the collaborators in the numbered steps; showChanges() comes last because it uses the slider and
// the buttons without checking them for null.
void RecorderViewController::loadView()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    // The list and its search field.
    m_searchField = new TKSearchField(this);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    column->addWidget(m_searchField);
    m_docManagerOutlineView = new TransparentOutlineView(this);
    m_docManagerOutlineView->setObjectName(QStringLiteral("docManagerOutlineView"));
    // The stretch factor gives the list the spare height; the other rows keep their own.
    column->addWidget(m_docManagerOutlineView, 1);
    m_docManagerViewController = new DocManagerViewController(m_alerts, this);
    m_docManagerViewController->setObjectName(QStringLiteral("docManagerViewController"));

    // The slider, in an area of its own: its knobs are laid out by hand around it.
    m_sliderArea = new QWidget(this);
    m_sliderArea->setObjectName(QStringLiteral("sliderArea"));
    m_sliderArea->setFixedHeight(kSliderAreaHeight);
    // The slider is in no layout: its parent is the area, and layoutSliderArea() places it at each
    // resize.
    m_slider = new TKSlider(m_sliderArea);
    m_slider->setObjectName(QStringLiteral("slider"));
    column->addWidget(m_sliderArea);

    // The counter on its background.
    m_timerBackRedView = new BackgroundView(this);
    m_timerBackRedView->setObjectName(QStringLiteral("timerBackRedView"));
    auto* counterBox = new QHBoxLayout(m_timerBackRedView);
    counterBox->setContentsMargins(4, 2, 4, 2);
    m_timeCounter = new TKTimeCounter(m_timerBackRedView);
    m_timeCounter->setObjectName(QStringLiteral("timeCounter"));
    m_timeCounter->setAlignment(Qt::AlignCenter);
    QFont counterFont = m_timeCounter->font();
    // The counter is scaled from the widget's own font, so 10 points become 22.
    counterFont.setPointSizeF(counterFont.pointSizeF() * 2.2);
    counterFont.setStyleHint(QFont::Monospace);
    m_timeCounter->setFont(counterFont);
    counterBox->addWidget(m_timeCounter);
    column->addWidget(m_timerBackRedView);

    // The buttons: the transport row and the library row.
    m_newRecButton = makeButton("newRecButton", "records", &RecorderViewController::startStopRecording);
    m_continueRecButton = makeButton("continueRecButton", "continue", &RecorderViewController::continueStopRecording);
    m_backwardButton = makeButton("backwardButton", "backward", &RecorderViewController::jumpBackward);
    m_playButton = makeButton("playButton", "play", &RecorderViewController::startStopPlaying);
    m_forwardButton = makeButton("forwardButton", "forward", &RecorderViewController::jumpForward);
    m_addMarkerButton = makeButton("addMarkerButton", "add_marker", &RecorderViewController::addMarker);
    m_delMarkerButton = makeButton("delMarkerButton", "del_marker", &RecorderViewController::delMarker);
    m_editRecButton = makeButton("editRecButton", "split", nullptr);
    connect(m_editRecButton, &QToolButton::clicked, this, &RecorderViewController::editRecording);
    m_newGroupButton = makeButton("newGroupButton", "new_group", &RecorderViewController::createNewGroup);
    m_delButton = makeButton("delButton", "delete", nullptr);
    connect(m_delButton, &QToolButton::clicked, this, [this] { m_docManagerViewController->deleteSelected(); });
    m_showNotesButton = makeButton("showNotesButton", "notes", nullptr);
    // The click is passed on as a signal of this screen. Comments, preferences and quitting are
    // handled by whoever is connected to it.
    connect(m_showNotesButton, &QToolButton::clicked, this, &RecorderViewController::showCommentsRequested);
    m_prefsButton = makeButton("prefsButton", "prefs", nullptr);
    m_prefsButton->setCheckable(true);
    connect(m_prefsButton, &QToolButton::clicked, this, &RecorderViewController::showPrefsRequested);
    m_helpButton = makeButton("helpButton", "help", nullptr);
    connect(m_helpButton, &QToolButton::clicked, this, &RecorderViewController::showHelp);
    m_exitButton = makeButton("exitButton", "quit", nullptr);
    connect(m_exitButton, &QToolButton::clicked, this, &RecorderViewController::quitRequested);

    auto* transport = new QHBoxLayout;
    transport->setSpacing(2);
    for (QToolButton* b : {m_newRecButton, m_continueRecButton, m_backwardButton, m_playButton, m_forwardButton,
                           m_addMarkerButton, m_delMarkerButton})
        transport->addWidget(b);
    column->addLayout(transport);
    auto* library = new QHBoxLayout;
    library->setSpacing(2);
    for (QToolButton* b : {m_editRecButton, m_newGroupButton, m_delButton, m_showNotesButton})
        library->addWidget(b);
    // The stretch pushes the three buttons added after it to the right edge.
    library->addStretch(1);
    for (QToolButton* b : {m_prefsButton, m_helpButton, m_exitButton})
        library->addWidget(b);
    column->addLayout(library);

    // 1. Not the shown screen until the application says so.
    m_isCurrent = false;
    // 2. The list gets its view, its search field and this screen as a delegate.
    m_docManagerViewController->setTable(m_docManagerOutlineView);
    m_docManagerViewController->setSearchField(m_searchField);
    m_docManagerViewController->addDelegate(this);
    // 3. The library manager gets the list and this screen as its delegate.
    m_manager.setTableController(m_docManagerViewController);
    m_manager.setDelegate(this);
    // 4. Slider, player.
    m_slider->addDelegate(this);
    m_player.setSlider(m_slider);
    m_player.setDelegate(this);
    // 5. The audio editor carries markers and photos into split parts through the content editor.
    m_editor.setTagsEditor(contentEditor());
    // 6. The counter's colours.
    m_timeCounter->setDelegate(this);
    QPalette counterPalette = m_timeCounter->palette();
    counterPalette.setColor(QPalette::WindowText, colorWithRGBA(226, 226, 226, 1.0));
    m_timeCounter->setPalette(counterPalette);
    m_timeCounter->setTime(0);
    m_timeCounter->updateTime();
    // 8. Tool tips.
    resetRecordButtons();
    m_playButton->setToolTip(tr("Play"));
    m_backwardButton->setToolTip(tr("Repeat the Last 30 Seconds"));
    m_forwardButton->setToolTip(tr("Skip 30 Seconds"));
    m_addMarkerButton->setToolTip(tr("Add Marker"));
    m_delMarkerButton->setToolTip(tr("Remove Selected Marker"));
    m_editRecButton->setToolTip(tr("Split Recording at Marker Positions"));
    m_newGroupButton->setToolTip(tr("Add Group"));
    m_delButton->setToolTip(tr("Move Selected Recordings to Trash"));
    m_showNotesButton->setToolTip(tr("Show Comments"));
    m_prefsButton->setToolTip(tr("Preferences"));
    m_helpButton->setToolTip(tr("Help"));
    m_exitButton->setToolTip(tr("Quit"));
    makeContextMenu();

    // While the window has the focus, the recording keys work in it as they do anywhere once
    // the global hot keys are registered.
    auto* newKey = new QShortcut(QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_R), this);
    connect(newKey, &QShortcut::activated, this, &RecorderViewController::startStopRecording);
    auto* continueKey = new QShortcut(QKeySequence(Qt::META | Qt::SHIFT | Qt::Key_C), this);
    connect(continueKey, &QShortcut::activated, this, &RecorderViewController::continueStopRecording);

    QPalette screen = palette();
    screen.setColor(QPalette::Window, kScreenFill);
    screen.setColor(QPalette::WindowText, QColor(226, 226, 226));
    setPalette(screen);
    // A child QWidget paints its palette's Window colour only when this is set.
    setAutoFillBackground(true);
    showChanges();
}

void RecorderViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutSliderArea();
}

// An area 400 pixels wide gives the slider 400 - 2 * 10 = 380. Below 20 pixels the width is held
// at 0 instead of going negative.
void RecorderViewController::layoutSliderArea()
{
    // The knobs hang below the slider; they are laid out again by the slider on its move.
    m_slider->setGeometry(kSliderInset, 0, qMax(0, m_sliderArea->width() - 2 * kSliderInset), kSliderHeight);
}

// Created at the first request and then kept, so the audio editor and every other caller share one
// instance. loadView() already asks for it, which means it exists once the constructor is done.
// This screen is its data source.
std::shared_ptr<ContentEditor> RecorderViewController::contentEditor()
{
    if (!m_contentEditor) {
        m_contentEditor = std::make_shared<ContentEditor>();
        m_contentEditor->setDataSource(this);
    }
    return m_contentEditor;
}

void RecorderViewController::setButtonImage(QToolButton* button, const char* iconName, const QString& toolTip)
{
    button->setIcon(icon(iconName));
    button->setToolTip(toolTip);
    // The icon name is kept as a property, since the QIcon made here consists of pixmaps only and
    // cannot tell which image it shows.
    button->setProperty("image", QString::fromLatin1(iconName));
}

// Puts back both buttons, so a caller need not know whether the new or the continued recording had
// the stop image.
void RecorderViewController::resetRecordButtons()
{
    setButtonImage(m_newRecButton, "records", tr("Start a New Recording (Cmd+Shift+R)"));
    setButtonImage(m_continueRecButton, "continue", tr("Continue Recording (Cmd+Shift+C)"));
}

void RecorderViewController::setIsCurrent(bool isCurrent)
{
    if (m_isCurrent == isCurrent)
        return;
    m_isCurrent = isCurrent;
    // The button is checkable, so a click checks it. Unchecking waits for the next turn of the
    // event loop, when a click that led here has been handled in full. With this screen as the
    // context, the call is dropped if the screen is destroyed first.
    QTimer::singleShot(0, this, [this] { m_prefsButton->setChecked(false); });
}

// ---- Binding ---------------------------------------------------------------------------------

void RecorderViewController::setDoc(const DocumentPtr& newDoc)
{
    // The document already bound, as after a library reload, is only refreshed: a running
    // recording goes on and the delegate is not told. Null does not take this way, so
    // setDoc(nullptr) runs in full even when nothing was bound.
    if (newDoc && newDoc == m_doc) {
        setupPlayer();
        showChanges();
        return;
    }
    // Recording and playback belong to the old document, so both are ended while m_doc still
    // points to it.
    if (m_recorder.isRecording() || m_recorder.isStarting())
        stopRecording();
    stopPlaying();

    // fixRecording() answers true when the file needs converting, whether the user agreed or
    // postponed it. Nothing is bound in that case, and the screen goes on as if no item were
    // selected. A group has no audio of its own and is bound without this check.
    DocumentPtr doc = newDoc;
    if (doc && !doc->isGroup() && fixRecording(doc->storedPath()))
        doc = nullptr;

    if (m_doc)
        m_doc->removeDelegate(this);
    m_doc = doc;
    if (m_doc)
        m_doc->addDelegate(this);

    // The player may be loaded only later, when the file lock is granted, so the counter and the
    // slider go to 0 here without waiting for it.
    m_timeCounter->setTime(0);
    m_slider->setCurrentValue(0);
    setupPlayer();
    showChanges();
    if (m_delegate)
        m_delegate->documentChanged();
}

QString RecorderViewController::currentRecordingPath() const
{
    // The empty path is how setupPlayer(), startRecording() and updateDuration() learn that there
    // is no audio to work on.
    if (!m_doc || m_doc->isGroup())
        return {};
    return m_doc->path();
}

// ---- Recording -------------------------------------------------------------------------------

void RecorderViewController::startStopRecording()
{
    // A recorder that is still starting counts as recording, so a quick second press stops it
    // instead of creating a second item.
    if (m_recorder.isRecording() || m_recorder.isStarting()) {
        stopRecording();
        return;
    }
    // The title editor is opened only in a window the user can see; a recording started with the
    // window hidden or minimised keeps the title it was created with.
    createNewRecording(window() && window()->isVisible() && !window()->isMinimized());
}

void RecorderViewController::continueStopRecording()
{
    if (m_recorder.isRecording() || m_recorder.isStarting()) {
        stopRecording();
        return;
    }
    // Unlike startStopRecording(), this creates no item: it records into the bound document, and
    // startRecording() does nothing more when there is none.
    startRecording();
}

void RecorderViewController::clearSearch()
{
    // With no search text there is nothing to undo, and the list is not filtered again.
    TKSearchField* field = m_docManagerViewController->searchField();
    if (!field || field->text().isEmpty())
        return;
    field->clear();
    // Announce the empty text at once, as the search button does, so the list shows the live
    // tree in which the new item is made.
    if (auto* controller = dynamic_cast<TKSearchFieldDelegate*>(m_manager.searchController()))
        controller->searchFieldSearchButtonClicked(field);
    else
        m_manager.updateFilteredData();
}

void RecorderViewController::createNewRecording(bool editTitle)
{
    // A new item made while the input is metered or while search results are shown would be
    // left behind empty or unseen: stop the meter and show the whole library first.
    if (m_recorder.isLevelMetering())
        m_recorder.stopLevelMetering();
    clearSearch();

    // A collapsed group is opened before the item is made, so a new row inside it can be shown and
    // selected.
    TKTreeItemOldPtr selected = m_docManagerViewController->chiefSelectedItem();
    if (selected && selected->isGroup() && !selected->isExpanded())
        selected->setIsExpanded(true);
    DocumentPtr doc = m_manager.createNewDoc(false);
    if (!doc)
        return;
    // Selecting the row normally leads through selectionChanged() to setDoc(), so the document is
    // usually bound when this returns; the check below covers the other case.
    m_docManagerViewController->selectItemsWithIDs({doc->ID()}, true);
    if (m_doc != doc) {
        // The list could not show the new item: bind it directly.
        setDoc(doc);
    }
    if (editTitle)
        m_docManagerViewController->beginEditingItemWithID(doc->ID());
    // Marks the item as made for this recording. The ID is set before the start, so that
    // recordingFailed() finds it whenever the report comes and can take the empty item away again.
    m_newRecordingID = doc->ID();
    startRecording();
}

void RecorderViewController::createNewGroup()
{
    // Takes the same first steps as createNewRecording(), but the group is neither selected nor
    // bound here; only its title editor is opened.
    clearSearch();
    TKTreeItemOldPtr selected = m_docManagerViewController->chiefSelectedItem();
    if (selected && selected->isGroup() && !selected->isExpanded())
        selected->setIsExpanded(true);
    DocumentPtr group = m_manager.createNewDoc(true);
    if (!group)
        return;
    m_docManagerViewController->beginEditingItemWithID(group->ID());
}

void RecorderViewController::startRecording()
{
    if (m_recorder.isRecording() || m_recorder.isStarting())
        return;
    stopPlaying();
    // The recorder is given the path even when it is empty, so it does not keep the file of an
    // earlier document.
    const QString path = currentRecordingPath();
    m_recorder.setPath(path);
    if (path.isEmpty()) {
        m_newRecordingID.clear();
        return;
    }
    // A file already on disk makes this a continued recording, otherwise a new one. The flag also
    // decides in recordingStarted() which of the two buttons becomes the stop button.
    m_isContinueRecording = QFileInfo::exists(path);
    // An offset left over from an earlier start is dropped before a new one is chosen. The
    // slider's maximum serves as the length of the audio in the file: with 95 seconds recorded the
    // marker goes to 95. It has to be read now, because the maximum grows with the recording later
    // on.
    m_pendingContinueOffset.reset();
    // The continue marker goes at the end of the audio already in the file; it is added
    // once the recording has started, so a failed start leaves no marker behind.
    if (m_isContinueRecording && !QSettings().value(QStringLiteral("NotAddMarkerOnContinue")).toBool())
        m_pendingContinueOffset = m_slider->maxValue();
    // An item that already has a file was not made for this recording, so a failed start must not
    // try to remove it.
    if (m_isContinueRecording)
        m_newRecordingID.clear();
    // The delegate is set at each start; loadView() does not do it.
    m_recorder.setDelegate(this);
    m_recorder.start();
}

void RecorderViewController::stopRecording()
{
    // Only asks the recorder to stop. The buttons, the list and the player change when
    // recordingStopped() is called.
    m_recorder.stop();
}

void RecorderViewController::addContinueMarker(double offset)
{
    if (!m_doc || m_doc->isGroup() || !m_doc->markers())
        return;
    // Gives a text such as "Mar 05, 2:07 PM", with the month's name taken from the system's
    // locale.
    const QString when = QLocale::system().toString(QDateTime::currentDateTime(), QStringLiteral("MMM dd, h:mm AP"));
    m_doc->markers()->addMarkerAtOffset(offset, tr("Continued (%1)").arg(when));
    showChanges();
}

// Switches the screen to recording once the recorder has really begun. What is changed here for
// the time of the recording, above all the slider, the selection lock and the button image, is put
// back by recordingStopped().
void RecorderViewController::recordingStarted()
{
    // During a recording the slider shows the recorded length, so the player must not drive it as
    // well.
    m_player.setSlider(nullptr);
    // A change of selection would reach setDoc(), which stops the recording.
    m_docManagerViewController->setAllowChangeSelection(false);
    if (m_pendingContinueOffset) {
        addContinueMarker(*m_pendingContinueOffset);
        m_pendingContinueOffset.reset();
    }
    // The recording is under way, so the item is no longer an empty one that a later failure
    // report should remove.
    m_newRecordingID.clear();
    showChanges();
    m_followingRecording = true;
    // The first call is made directly; from then on the method schedules itself.
    updateSliderDuringRecording();
    m_timeCounter->startCounting();
    m_timerBackRedView->setColor(colorWithRGBA(221, 99, 79, 1.0));
    if (m_delegate)
        m_delegate->recordingStarted();
    if (m_isContinueRecording)
        setButtonImage(m_continueRecButton, "stop", tr("Stop Recording (Cmd+Shift+C)"));
    else
        setButtonImage(m_newRecButton, "stop", tr("Stop Recording (Cmd+Shift+R)"));
}

void RecorderViewController::recordingStopped()
{
    // The slider goes back to the player before setupPlayer() loads the finished file.
    m_player.setSlider(m_slider);
    m_docManagerViewController->setAllowChangeSelection(true);
    showChanges();
    // The file may still be in the recorder's hands at this point. Both calls go through
    // withCurrentPathLocked(), which repeats them once the recorder has finalised it.
    setupPlayer();
    updateDuration();
    if (m_delegate)
        m_delegate->recordingStopped();
    resetRecordButtons();
    // The offer is optional and is looked up only when the timer fires. The number tells it the
    // occasion: 1 after a recording, 2 after a playback.
    QTimer::singleShot(kRateOfferMs, this, [this] {
        if (m_rateOffer)
            m_rateOffer(1);
    });
}

void RecorderViewController::recordingFailed(const QString& reason)
{
    // A start that failed leaves nothing behind: no continue marker, and no empty new item.
    m_pendingContinueOffset.reset();
    // The ID is moved out of the member before the removal, which can bind the screen anew. It is
    // empty for a continued recording, and then nothing is removed.
    const QString made = m_newRecordingID;
    m_newRecordingID.clear();
    if (!made.isEmpty())
        removeItemIfEmpty(made);
    showChanges();
    // The message comes last, when the item is gone and the screen is already up to date.
    m_alerts.message(tr("The recording could not be made."), reason);
}

void RecorderViewController::removeItemIfEmpty(const QString& ID)
{
    // Works from the ID alone: an item that no longer exists, is a group or is not a Document
    // makes the cast or the check fail, and nothing is deleted.
    TKTreeItemOldPtr item = m_manager.docByID(ID);
    auto doc = std::dynamic_pointer_cast<Document>(item);
    if (!doc || doc->isGroup())
        return;
    // The file on disk decides what counts as empty. An item without a stored path is checked
    // under the path buildPath() gives, and if a file is there the item stays.
    const QString stored = doc->storedPath();
    if (QFileInfo::exists(stored.isEmpty() ? doc->buildPath() : stored))
        return;
    // The screen lets go of the document before the manager deletes it.
    if (m_doc == doc)
        setDoc(nullptr);
    m_manager.deleteItemsWithIDs({ID});
}

void RecorderViewController::updateSliderDuringRecording()
{
    // The chain of timers ends by itself: the first call that finds no recording schedules no
    // further one.
    if (!m_recorder.isRecording()) {
        m_followingRecording = false;
        return;
    }
    // Range and value follow the recorded length, which keeps the slider at its right end: after
    // 12.4 seconds it runs from 0 to 12.4 and stands at 12.4. The maximum is raised first, so the
    // value does not lie beyond the range.
    const double duration = m_recorder.duration();
    m_slider->setMinValue(0);
    m_slider->setMaxValue(duration);
    m_slider->setCurrentValue(duration);
    QTimer::singleShot(kFollowMs, this, &RecorderViewController::updateSliderDuringRecording);
}

// ---- Player and duration under the file lock -------------------------------------------------

void RecorderViewController::withCurrentPathLocked(const QString& path, std::function<void(const QString&)> work,
                                                   std::function<void()> redo)
{
    // A recording still being finished belongs to the recorder until it is done; its lock is
    // this thread's own, so it would not hold the player back.
    if (m_recorder.isFinalising()) {
        // Instead of waiting, the caller's redo starts from the beginning after finalising and
        // reads the current path again, since another document may be bound by then. The redo
        // functions hold a plain this pointer, so the QPointer has to be checked before one is
        // called.
        QPointer<RecorderViewController> self(this);
        m_recorder.runWhenFinalised([self, redo] {
            if (self)
                redo();
        });
        return;
    }
    QPointer<RecorderViewController> self(this);
    // The lock may be granted later, when the screen or its document has changed. The callback
    // therefore has three ways out, and each of them unlocks the granted path exactly once; a way
    // without that would keep the file locked for others.
    TKFileLocker::instance().lockFile(path, [self, work, redo](const QString& granted) {
        if (!self) {
            TKFileLocker::instance().unlockFile(granted);
            return;
        }
        if (granted != self->currentRecordingPath()) {
            // The current document changed while the lock was pending: redo it for the new one.
            TKFileLocker::instance().unlockFile(granted);
            redo();
            return;
        }
        // The lock covers just this call, so the work has to be done with the file when it
        // returns.
        work(granted);
        TKFileLocker::instance().unlockFile(granted);
    });
}

void RecorderViewController::setupPlayer()
{
    const QString path = currentRecordingPath();
    // With nothing to play the player is loaded with an empty path, so it does not hold on to the
    // previous recording.
    if (path.isEmpty()) {
        m_player.load(QString());
        return;
    }
    withCurrentPathLocked(path, [this](const QString& granted) { m_player.load(granted); },
                          [this] { setupPlayer(); });
}

void RecorderViewController::updateDuration()
{
    const QString path = currentRecordingPath();
    // With no file on disk the duration in the library stays as it is, rather than being
    // overwritten with a measurement of nothing.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    withCurrentPathLocked(path,
                          [this](const QString& granted) {
                              // The length is measured from the file itself while it is locked,
                              // not taken from the recorder or the slider.
                              if (m_doc)
                                  m_doc->setDuration(audioFileDuration(granted));
                          },
                          [this] { updateDuration(); });
}

// ---- Counter ---------------------------------------------------------------------------------

double RecorderViewController::timeForCounter(TKTimeCounter* counter)
{
    if (counter != m_timeCounter)
        return 0;
    // The counter asks for its time here, and the sources have an order: the recorded length
    // first, then the player's position, then the slider's value.
    if (m_recorder.isRecording())
        return m_recorder.duration();
    // The red background means recording: playback that starts before the counter's first
    // idle tick after a recording clears it too.
    m_timerBackRedView->setColor(QColor());
    if (m_player.isPlaying())
        return m_player.tell();
    // The counter is stopped from inside its own query: the first one that finds neither recording
    // nor playback ends the counting and shows where the slider stands. For that reason no
    // callback at the end of a playback or recording has to stop it.
    m_timeCounter->stopCounting();
    return m_slider->currentValue();
}

// ---- Playback --------------------------------------------------------------------------------

void RecorderViewController::startStopPlaying()
{
    if (m_player.isPlaying())
        stopPlaying();
    else
        startPlaying();
}

void RecorderViewController::startPlaying()
{
    // Playback is refused while the recorder runs or starts, since both would need the same slider
    // and file.
    if (m_recorder.isRecording() || m_recorder.isStarting() || m_player.isPlaying())
        return;
    // recordingStarted() takes the slider away from the player, so it is handed over again before
    // each playback.
    m_player.setSlider(m_slider);
    m_player.play();
    showChanges();
    // The counter runs until timeForCounter() finds the player idle.
    m_timeCounter->startCounting();
}

void RecorderViewController::stopPlaying()
{
    m_player.stop();
}

// Moves only the slider by 30 seconds. The player was given that slider with setSlider() and is
// not called here.
void RecorderViewController::jumpBackward()
{
    m_slider->setCurrentValue(m_slider->currentValue() - kJumpSeconds);
}

void RecorderViewController::jumpForward()
{
    m_slider->setCurrentValue(m_slider->currentValue() + kJumpSeconds);
}

void RecorderViewController::jumpToTime(double seconds)
{
    m_slider->setCurrentValue(seconds);
}

void RecorderViewController::playingStarted()
{
    // The image changes when the player reports its start, not at the click, so a playback that
    // fails does not leave a stop button behind.
    setButtonImage(m_playButton, "stop_play", tr("Stop"));
}

void RecorderViewController::playingStopped()
{
    setButtonImage(m_playButton, "play", tr("Play"));
    // Waits and asks like the timer in recordingStopped(), with 2 for a playback.
    QTimer::singleShot(kRateOfferMs, this, [this] {
        if (m_rateOffer)
            m_rateOffer(2);
    });
}

// Puts the button back as playingStopped() does, but makes no rate offer after a failure.
void RecorderViewController::playingFailed()
{
    setButtonImage(m_playButton, "play", tr("Play"));
}

void RecorderViewController::sliderValueChanged(TKSliderControl* slider)
{
    if (slider != m_slider)
        return;
    // While recording or playing, the counter gets its time from timeForCounter(), so the slider's
    // value is passed on only when both are idle. The delegate hears of the change in either case.
    if (!m_recorder.isRecording() && !m_player.isPlaying())
        m_timeCounter->setTime(m_slider->currentValue());
    if (m_delegate)
        m_delegate->sliderValueChanged();
}

// ---- Markers ---------------------------------------------------------------------------------

void RecorderViewController::addMarker()
{
    if (!m_doc || m_doc->isGroup() || !m_doc->markers())
        return;
    const double at = m_slider->currentValue();
    // An offset can hold one marker, so a second press at the same position adds nothing and says
    // so.
    if (m_doc->markers()->markerByOffset(at)) {
        m_alerts.message(tr("Another marker already exists here"));
        return;
    }
    TKMarkerPtr marker = m_doc->markers()->addMarkerAtOffset(at, QString());
    if (!marker)
        return;
    // showChanges() hands the markers to the slider first, so that the note can then be asked for
    // by the new marker's ID.
    showChanges();
    m_slider->showMarkerNote(marker->ID());
    m_slider->startHidingTimer(1.5);
}

void RecorderViewController::delMarker()
{
    if (!m_doc || m_doc->isGroup() || !m_doc->markers())
        return;
    // The marker to delete is the one selected on the slider; an empty ID means that none is.
    const QString ID = m_slider->selectedMarkerID();
    if (ID.isEmpty())
        return;
    m_doc->markers()->deleteItemWithID(ID);
}

// ---- Screen ----------------------------------------------------------------------------------

void RecorderViewController::showChanges()
{
    // Derives the state of the slider and the buttons afresh from the document and the recorder,
    // so it can be called after any change and as often as needed. The two recording buttons, the
    // two marker buttons, comments, help and quit are not in the list below and stay usable during
    // a recording.
    const bool recording = m_recorder.isRecording();
    // A null marker list clears the knobs when a group or nothing is bound.
    m_slider->setMarkers(m_doc && !m_doc->isGroup() ? m_doc->markers() : nullptr);
    m_slider->setEnabled(m_doc && !m_doc->isGroup() && !recording);
    for (QToolButton* b : {m_prefsButton, m_newGroupButton, m_delButton, m_backwardButton, m_playButton,
                           m_forwardButton, m_editRecButton})
        b->setEnabled(!recording);
}

void RecorderViewController::treeItemsChanged(const QStringList& ids)
{
    // The IDs are not needed, as the whole screen is brought up to date whichever items changed.
    Q_UNUSED(ids);
    showChanges();
}

void RecorderViewController::treeItemsStateChanged(const QStringList& ids)
{
    Q_UNUSED(ids);
    showChanges();
}

void RecorderViewController::docsReloaded()
{
    // Without a selected item nothing is rebound, and a path waiting in m_selectItemWithPath is
    // kept for a later reload.
    TKTreeItemOldPtr selected = m_docManagerViewController->chiefSelectedItem();
    if (!selected || selected->ID().isEmpty())
        return;
    // The document is looked up again by its ID, because a reload may have put a new object in its
    // place. If the item is gone or is not a Document, the result is null and the screen is
    // emptied.
    setDoc(std::dynamic_pointer_cast<Document>(m_manager.docByID(selected->ID())));
    // Set by audioEditorEndOperation() for the result of a split. The path is cleared only when
    // the library knows the item, so if this reload comes too early the next one tries again.
    if (!m_selectItemWithPath.isEmpty()) {
        TKDocumentInfoPtr item = m_manager.docByPath(m_selectItemWithPath);
        if (item && !item->ID().isEmpty()) {
            m_docManagerViewController->selectItemsWithIDs({item->ID()}, true);
            m_docManagerViewController->scrollToItemWithID(item->ID(), true);
            m_selectItemWithPath.clear();
        }
    }
    // setDoc() says nothing to the delegate when the document is the same object, so the delegate
    // is told of the reload here.
    if (m_delegate)
        m_delegate->documentChanged();
}

void RecorderViewController::docsWillBeDeleted(const QStringList& ids)
{
    // The current document, or a group holding it, is going: unbind it first, so nothing
    // keeps playing or recording a file on its way to the Trash.
    if (!m_doc)
        return;
    // Each way that unbinds also returns: m_doc is null after setDoc(nullptr), and the next round
    // of the loop would use it.
    for (const QString& ID : ids) {
        if (ID == m_doc->ID()) {
            setDoc(nullptr);
            return;
        }
        // The walk goes up through all the parents. For a recording in group B inside group A, the
        // deletion of A is found in the second step.
        for (TKTreeItemOldPtr up = m_doc->parent(); up; up = up->parent()) {
            if (up->ID() == ID) {
                setDoc(nullptr);
                return;
            }
        }
    }
}

void RecorderViewController::selectionChanged(TKTableControllerInterface* controller)
{
    // No selection, or an item that is not a Document, gives null and so unbinds the current
    // document.
    setDoc(std::dynamic_pointer_cast<Document>(controller->chiefSelectedItem()));
}

std::optional<bool> RecorderViewController::cellShouldEndEditing(TKTableViewCell* cell)
{
    Q_UNUSED(cell);
    return true;
}

// ---- Library actions -------------------------------------------------------------------------

void RecorderViewController::makeContextMenu()
{
    m_contextMenu = new QMenu(tr("Context menu"), this);
    m_contextMenu->setObjectName(QStringLiteral("contextMenu"));
    addMenuAction(tr("Show in Finder"), "showInFinderAction", &RecorderViewController::showInFileManager);
    addMenuAction(tr("Send by Email"), "sendByEmailAction", &RecorderViewController::sendByEmail);
    m_contextMenu->addSeparator();
    addMenuAction(tr("Move to Trash"), "moveToTrashAction", &RecorderViewController::moveToTrash);
    m_contextMenu->addSeparator();
    // std::exchange() hands over the row the menu was opened on and sets the member back to -1,
    // which actionItems() reads as no clicked row.
    m_contextMenu->addAction(tr("Export to MP3..."), this, [this] { exportSelected(true, std::exchange(m_menuRow, -1)); })
        ->setObjectName(QStringLiteral("exportMP3Action"));
    m_contextMenu->addAction(tr("Export to AAC..."), this, [this] { exportSelected(false, std::exchange(m_menuRow, -1)); })
        ->setObjectName(QStringLiteral("exportAACAction"));
    // The entries act on the row the menu was opened on; they need items, and no recording.
    connect(m_contextMenu, &QMenu::aboutToShow, this, [this] {
        // The row is noted when the menu opens, since the clicked row need not be part of the
        // selection. The entries are switched on or off at the same moment, as the state may have
        // changed since the last opening.
        m_menuRow = static_cast<TransparentOutlineView*>(m_docManagerOutlineView)->clickedRow();
        const bool enabled = !actionItems(m_menuRow).isEmpty() && !m_recorder.isRecording() && !m_recorder.isStarting();
        for (QAction* action : m_contextMenu->actions())
            action->setEnabled(enabled);
    });
    static_cast<TransparentOutlineView*>(m_docManagerOutlineView)->setMenu(m_contextMenu);
}

void RecorderViewController::addMenuAction(const QString& text, const char* name,
                                           void (RecorderViewController::*action)(int))
{
    // Actions added this way receive the noted row as their argument and reset it, as the export
    // entries do.
    QAction* item = m_contextMenu->addAction(text, this, [this, action] { (this->*action)(std::exchange(m_menuRow, -1)); });
    item->setObjectName(QString::fromLatin1(name));
}

QList<TKTreeItemOldPtr> RecorderViewController::actionItems(int clickedRow) const
{
    // Finds out what a command applies to. With rows 2, 3 and 5 selected, a click on row 3 means
    // all three, a click on row 7 means row 7 alone, and -1 means the selection.
    QList<int> rows = m_docManagerViewController->selectedRows();
    if (clickedRow >= 0 && !rows.contains(clickedRow))
        rows = {clickedRow};
    TKTableControllerDataSource* source = m_docManagerViewController->dataSource();
    // The items are taken from the list's own data source, so they match the rows it shows.
    // Without a source or a tree the result is empty, and the callers then do nothing.
    const TKTreeItemOldPtr tree = source ? source->data() : nullptr;
    QList<TKTreeItemOldPtr> found;
    if (!tree)
        return found;
    for (int row : rows) {
        const QString ID = m_docManagerViewController->itemIDAtRow(row);
        if (TKTreeItemOldPtr item = ID.isEmpty() ? nullptr : tree->itemByID(ID))
            found.append(item);
    }
    // A group and its contents are never acted on twice.
    QList<TKTreeItemOldPtr> items;
    for (const TKTreeItemOldPtr& item : found) {
        // With a group and one of its recordings both selected, the recording is left out, because
        // the group answers isParentForItem() for it and already covers it.
        const bool inner = std::any_of(found.cbegin(), found.cend(),
                                       [&](const TKTreeItemOldPtr& other) { return other->isParentForItem(item); });
        if (!inner)
            items.append(item);
    }
    return items;
}

namespace {
// The item's file or folder; null when it has none on disk.
QString existingPath(const TKTreeItemOldPtr& item)
{
    const auto info = std::dynamic_pointer_cast<TKDocumentInfo>(item);
    const QString path = info ? info->path() : QString();
    return !path.isEmpty() && TKFileManager::itemExists(path) ? path : QString();
}

// The recording files of an item: its own file, or those of a group's tree.
void collectRecordingFiles(const TKTreeItemOldPtr& item, QStringList* files)
{
    // Descends through groups inside groups and keeps the order of the child items. An item whose
    // file is missing, or whose path is a folder, adds nothing.
    if (!item->isGroup()) {
        const QString path = existingPath(item);
        if (!path.isEmpty() && QFileInfo(path).isFile())
            files->append(path);
        return;
    }
    for (const TKTreeItemOldPtr& child : item->childItems())
        collectRecordingFiles(child, files);
}

// The first variant of `path` (" N" before the extension, as TKFileManager names them) that
// neither exists nor is taken by an earlier item of the same export.
QString freeExportPath(const QString& path, const QSet<QString>& taken)
{
    // For "Talk.mp3" the first candidate is "Talk 1.mp3", then "Talk 2.mp3", and so on without an
    // upper limit. completeBaseName() cuts off only the last suffix, so "Part 1.2.mp3" becomes
    // "Part 1.2 1.mp3". A name without a suffix, such as that of a folder, gets just the number.
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString base = info.suffix().isEmpty() ? info.fileName() : info.completeBaseName();
    for (int n = 1;; ++n) {
        const QString candidate = info.dir().filePath(QStringLiteral("%1 %2%3").arg(base).arg(n).arg(suffix));
        if (!taken.contains(candidate) && !TKFileManager::itemExists(candidate))
            return candidate;
    }
}
} // namespace

std::optional<bool> RecorderViewController::importFiles(const QStringList& paths, const TKIndexPath& toPath)
{
    return importFilesToPath(paths, toPath);
}

bool RecorderViewController::importFilesToPath(const QStringList& paths, const TKIndexPath& toPath)
{
    QStringList files;
    // Folders and missing paths are dropped here; if nothing is left, the import is refused with
    // false.
    for (const QString& path : paths) {
        if (QFileInfo(path).isFile())
            files.append(path);
    }
    if (files.isEmpty())
        return false;
    // The question and the progress window may follow, so a hidden window is asked to appear
    // first.
    if (!window() || !window()->isVisible())
        emit showWindowRequested();
    // Plain M4A recordings are the library's own form; anything else is converted first.
    const bool needsConversion = std::any_of(files.cbegin(), files.cend(), [this](const QString& path) {
        return QFileInfo(path).suffix().toLower() != QLatin1String("m4a") || m_converter.needToBeFixed(path);
    });
    if (!needsConversion)
        return m_manager.importDocuments(files, toPath);
    const int answer = m_alerts.question(tr("The recording need to be converted before use."),
                                         {tr("Convert"), tr("Later")}, tr("Would you like to convert it now?"));
    // The answer is the index of the button, so 0 is "Convert". With the other answer the files
    // are imported as they are, and setDoc() asks again when one that needs it is selected.
    if (answer != 0)
        return m_manager.importDocuments(files, toPath);
    // The conversion reports back later, so the target place and the requested files are kept for
    // filesConverted(). The true returned below therefore means that the import was taken on, not
    // that it is finished.
    m_importPath = toPath;
    m_importRequest = files;
    m_converter.setDelegate(this);
    m_converter.convertFiles(files, true);
    return true;
}

void RecorderViewController::chooseFilesToImport()
{
    const QStringList files = FileChoosers::instance().openFiles(tr("Import Recordings"));
    // An empty list means the user chose nothing. The default index path names no particular place
    // in the library.
    if (!files.isEmpty())
        importFilesToPath(files, TKIndexPath());
}

bool RecorderViewController::fixRecording(const QString& path)
{
    // Tells setDoc() whether the file must stay unbound for now. Only an existing M4A file that
    // the converter wants to repair gets as far as the question; everything else is bound as it
    // is.
    if (path.isEmpty() || !QFileInfo(path).isFile() || QFileInfo(path).suffix().toLower() != QLatin1String("m4a")
        || !m_converter.needToBeFixed(path))
        return false;
    const int answer = m_alerts.question(tr("The recording need to be converted before use."),
                                         {tr("Convert"), tr("Later")}, tr("Would you like to convert it now?"));
    if (answer != 0) {
        // Dropping the selection keeps the same question from coming back at the next reload,
        // which binds the selected item again.
        m_docManagerViewController->deselectAll();
        return true;
    }
    // The question may have been open for a while, so the file is checked once more before the
    // converter gets it. The answer stays true either way, and the library scan in fileFixed()
    // brings in the result.
    if (QFileInfo::exists(path)) {
        m_converter.setDelegate(this);
        m_converter.fixM4AFile(path);
    }
    return true;
}

void RecorderViewController::exportSelected(bool toMP3, int clickedRow)
{
    // Works in two phases: first it settles a source and a target for each item, asking where
    // needed, then it hands the whole batch to the converter. filesExported() does the checking
    // and clearing up.
    const QList<TKTreeItemOldPtr> items = actionItems(clickedRow);
    if (items.isEmpty())
        return;
    const QString folder = FileChoosers::instance().chooseFolder(tr("Choose Directory for Export"), tr("Save"));
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    QStringList sources, targets, links;
    QSet<QString> taken;
    for (const TKTreeItemOldPtr& item : items) {
        const QString path = existingPath(item);
        if (path.isEmpty())
            continue;
        const QFileInfo source(path);
        // A group is exported as a folder and keeps its name; only a single recording gets the new
        // suffix, so "Talk.m4a" becomes "Talk.mp3".
        const bool asMP3 = toMP3 && !item->isGroup();
        QString name = source.fileName();
        if (asMP3)
            name = (source.suffix().isEmpty() ? name : source.completeBaseName()) + QStringLiteral(".mp3");
        QString target = QDir(folder).filePath(name);
        QString exported = path;
        // A clash within the batch is looked for before one on disk, because the earlier item's
        // file does not exist yet and itemExists() could not see it.
        if (taken.contains(target)) {
            // Another item of this export has the name: this one gets the next free one, by
            // way of a link of that name in the temporary folder (the converter names its
            // targets after its sources).
            target = freeExportPath(target, taken);
            const QFileInfo free(target);
            // The link carries the new base name with the source's suffix. If "Talk.mp3" is taken,
            // the target is "Talk 1.mp3" and the link "Talk 1.m4a", from which the converter
            // arrives at the same target. Without the change of format, the link has the target's
            // name.
            const QString linkName = asMP3 && !source.suffix().isEmpty()
                                         ? free.completeBaseName() + QLatin1Char('.') + source.suffix()
                                         : free.fileName();
            const QString linkFolder = TKFileManager::tempItemPath();
            exported = QDir(linkFolder).filePath(linkName);
            if (!QDir().mkpath(linkFolder) || !QFile::link(path, exported)) {
                TKLog::log("WARNING::Unable to link an item for export:\n\t%@", exported);
                // The item is left out of the export, and the folder made for its link goes at
                // once because it is not in the list that is cleared later.
                TKFileManager::removeItemsInTemp({linkFolder});
                continue;
            }
            links.append(linkFolder);
        } else if (TKFileManager::itemExists(target)) {
            const QString text = QFileInfo(target).isDir()
                                     ? tr("A folder with name \"%1\" already exists. Are you sure you want to replace it?")
                                     : tr("A file with name \"%1\" already exists. Are you sure you want to replace it?");
            // Only the first answer, "Replace", keeps the item; "Skip" passes on to the next one
            // and leaves its name free.
            if (m_alerts.question(text.arg(name), {tr("Replace"), tr("Skip")}) != 0)
                continue;
        }
        // The lists grow together and only for accepted items, so a link folder always belongs to
        // a source. When the sources are empty, there is thus nothing temporary to remove.
        taken.insert(target);
        sources.append(exported);
        targets.append(target);
    }
    if (sources.isEmpty())
        return;
    // Both lists are stored before the converter starts, so they are in place whenever
    // filesExported() is called.
    m_exportTargets = targets;
    m_exportLinks = links;
    m_converter.setDelegate(this);
    m_converter.exportFiles(sources, toMP3, folder);
}

void RecorderViewController::sendByEmail(int clickedRow)
{
    const QList<TKTreeItemOldPtr> items = actionItems(clickedRow);
    if (items.isEmpty())
        return;
    const qsizetype n = items.size();
    // One item gives its title alone as the subject. Two items named "Intro" and "Talk" give
    // "Audio recordings: Intro, Talk".
    QString subject = n == 1 ? QString() : tr("Audio recordings:");
    QStringList files;
    for (qsizetype i = 0; i < n; ++i) {
        const QString& title = items.at(i)->title();
        if (!title.isEmpty()) {
            if (n >= 2)
                subject += i > 0 ? QStringLiteral(", ") : QStringLiteral(" ");
            subject += title;
        }
        // The files are collected whether or not the item has a title, and a group contributes
        // every recording in its tree.
        collectRecordingFiles(items.at(i), &files);
    }
    const QString body = (n == 1 ? tr("The audio recording is attached to the email.")
                                 : tr("The audio recordings are attached to the email."))
                         + QStringLiteral("\n\n ");
    MailComposer::instance().compose(subject, body, files);
}

void RecorderViewController::moveToTrash(int clickedRow)
{
    QStringList ids;
    // Items without an ID are passed over, as the list selects and deletes by ID.
    for (const TKTreeItemOldPtr& item : actionItems(clickedRow)) {
        if (!item->ID().isEmpty())
            ids.append(item->ID());
    }
    if (ids.isEmpty())
        return;
    // The list's own confirmation and deletion act on its selection: the items become it.
    if (ids != m_docManagerViewController->selectedItemsIDs())
        m_docManagerViewController->selectItemsWithIDs(ids, true);
    m_docManagerViewController->deleteSelected();
}

void RecorderViewController::showInFileManager(int clickedRow)
{
    TKTreeItemOldPtr item;
    // One item is revealed, not the whole selection: the clicked row's or, without a click, the
    // chief selected one. An item with no file on disk does nothing.
    if (clickedRow >= 0) {
        const QString ID = m_docManagerViewController->itemIDAtRow(clickedRow);
        TKTableControllerDataSource* source = m_docManagerViewController->dataSource();
        const TKTreeItemOldPtr tree = source ? source->data() : nullptr;
        item = tree && !ID.isEmpty() ? tree->itemByID(ID) : nullptr;
    } else {
        item = m_docManagerViewController->chiefSelectedItem();
    }
    const QString path = item ? existingPath(item) : QString();
    if (!path.isEmpty())
        FileRevealer::instance().reveal({path});
}

void RecorderViewController::editRecording()
{
    if (!m_doc || m_doc->isGroup())
        return;
    // Each visible marker becomes a cut; hidden ones are passed over. The offsets go through float
    // on the way, so 0.1 reaches the editor as about 0.1000000015.
    QList<double> cutLines;
    if (const TKMarkerPtr markers = m_doc->markers()) {
        for (const TKTreeItemOldPtr& item : markers->childItems()) {
            const auto marker = std::dynamic_pointer_cast<TKMarker>(item);
            if (marker && !marker->isHidden())
                cutLines.append(static_cast<float>(marker->offset()));
        }
    }
    // A recording without visible markers cannot be split, so the user is told how to set the
    // cuts.
    if (cutLines.isEmpty()) {
        m_alerts.message(tr("Add marker(s) in position where you want to split the recording."));
        return;
    }
    // The outcome comes back through audioEditorEndOperation() or audioEditorFailOperation(), so
    // the delegate has to be set before the split begins.
    m_editor.setDelegate(this);
    m_editor.split(m_doc->path(), cutLines);
}

void RecorderViewController::showHelp()
{
    // The host can be replaced in the settings; the scheme and the page are fixed.
    const QString host = QSettings().value(QStringLiteral("WebSiteHost"), QStringLiteral("www.tarnwick.com")).toString();
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host);
    url.setPath(QStringLiteral("/murmelo-tutorials-mac.html"));
    UrlOpener::instance().openUrl(url);
}

ProgressWindowController* RecorderViewController::progressController()
{
    // Created when a long operation first needs it and then reused by fixing, converting and
    // exporting. As a child of this screen it is deleted with it.
    if (!m_progressController)
        m_progressController = new ProgressWindowController(this);
    return m_progressController;
}

void RecorderViewController::beginFileFixing(const QString& path)
{
    Q_UNUSED(path);
    progressController()->showWithTitle(tr("Converting"));
}

void RecorderViewController::fileFixed(const QString& path)
{
    Q_UNUSED(path);
    // The scan lets the library take in the repaired file before the progress window goes.
    m_manager.scanDocumentsFolder();
    progressController()->hideWindow();
}

void RecorderViewController::unableToFixFile(const QString& path)
{
    Q_UNUSED(path);
    // The progress window is application-modal, so it is closed before the message asks for
    // attention.
    progressController()->hideWindow();
    m_alerts.message(tr("Unable to convert the file"));
    // As "Later" does: the prompt would otherwise return at every library reload.
    m_docManagerViewController->deselectAll();
}

void RecorderViewController::beginFilesConverting(const QStringList& paths)
{
    Q_UNUSED(paths);
    progressController()->showWithTitle(tr("Converting"));
}

void RecorderViewController::filesConverted(const QStringList& paths)
{
    if (paths.isEmpty())
        return;
    // The import comes first, because the converted files in the temporary folder are removed
    // further down.
    m_manager.importDocuments(paths, m_importPath);
    QStringList inTemp, failed;
    // A path in the temporary folder is a converted result and is only cleared away. A requested
    // path that comes back as itself and is still not an M4A was not converted: "b.wav" returned
    // as "b.wav" is reported by name.
    for (const QString& path : paths) {
        if (TKFileManager::isItemInTemp(path))
            inTemp.append(path);
        else if (m_importRequest.contains(path) && QFileInfo(path).suffix().toLower() != QLatin1String("m4a"))
            failed.append(QFileInfo(path).fileName());
    }
    TKFileManager::removeItemsInTemp(inTemp);
    m_importRequest.clear();
    progressController()->hideWindow();
    if (!failed.isEmpty())
        m_alerts.message(tr("Unable to convert the file"), failed.join(QLatin1Char('\n')));
}

void RecorderViewController::convertingProgress(int percent)
{
    // Serves importing and exporting alike, as both use the same window.
    progressController()->setProgress(percent);
}

void RecorderViewController::beginFilesExporting(const QStringList& paths)
{
    Q_UNUSED(paths);
    progressController()->showWithTitle(tr("Exporting"));
}

void RecorderViewController::filesExported()
{
    // The converter reads its sources through these links, so they can go only now that the export
    // has ended.
    TKFileManager::removeItemsInTemp(m_exportLinks);
    m_exportLinks.clear();
    QStringList failed;
    // This callback brings no list of results, so each target is looked for on disk, and the names
    // of the missing ones go into one message.
    for (const QString& target : std::as_const(m_exportTargets)) {
        if (!TKFileManager::itemExists(target))
            failed.append(QFileInfo(target).fileName());
    }
    m_exportTargets.clear();
    progressController()->hideWindow();
    if (!failed.isEmpty())
        m_alerts.message(tr("Unable to export the recordings"), failed.join(QLatin1Char('\n')));
}

void RecorderViewController::audioEditorEndOperation(const QVariantMap& result)
{
    const QString path = result.value(QStringLiteral("path")).toString();
    // Operations other than a split, and a result without a path, change nothing on this screen.
    if (result.value(QStringLiteral("operation")).toInt() != TKAudioEditor::Split || path.isEmpty())
        return;
    // The path is set before the scan, so that docsReloaded() can select the new item even if it
    // is called while the scan is still running.
    m_selectItemWithPath = path;
    m_manager.scanDocumentsFolder();
}

void RecorderViewController::audioEditorFailOperation(int operation)
{
    // Only a failed split is reported here, since that is the operation this screen starts.
    if (operation == TKAudioEditor::Split)
        m_alerts.message(tr("Unable to split recording"));
}
