#include "RecorderViewController.h"

#include "Alerts.h"
#include "BackgroundView.h"
#include "ContentEditor.h"
#include "DocManagerViewController.h"
#include "M4AFileConverter.h"
#include "TKAudioEditor.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKFileLocker.h"
#include "TKHelpers.h"
#include "TKLog.h"
#include "TKMarker.h"
#include "TKRecorder.h"
#include "TKSearchController.h"
#include "TKSearchField.h"
#include "TKSlider.h"
#include "TransparentOutlineView.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
constexpr double kJumpSeconds = 30.0;
constexpr int kFollowMs = 200;
constexpr int kRateOfferMs = 500;
// The screen's fill and the counter's colours.
const QColor kScreenFill(53, 53, 53);
// The slider's area: the slider, and room below it for the marker knobs that hang from it.
constexpr int kSliderHeight = 22;
constexpr int kSliderAreaHeight = 40;
constexpr int kSliderInset = 10;

// A button icon; disabled, it is drawn faint, so a light icon on the dark screen still
// looks unavailable.
QIcon icon(const char* name)
{
    const QIcon source(QStringLiteral(":/icons/") + QString::fromLatin1(name));
    QIcon out;
    for (int side : {22, 44}) {
        const QPixmap normal = source.pixmap(side, side);
        out.addPixmap(normal, QIcon::Normal);
        QPixmap faint(normal.size());
        faint.fill(Qt::transparent);
        QPainter painter(&faint);
        painter.setOpacity(0.3);
        painter.drawPixmap(0, 0, normal);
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
}

// ---- Loading --------------------------------------------------------------------------------

QToolButton* RecorderViewController::makeButton(const char* name, const char* iconName,
                                                void (RecorderViewController::*action)())
{
    auto* button = new QToolButton(this);
    button->setObjectName(QString::fromLatin1(name));
    button->setIcon(icon(iconName));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    if (action)
        connect(button, &QToolButton::clicked, this, [this, action] { (this->*action)(); });
    return button;
}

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
    column->addWidget(m_docManagerOutlineView, 1);
    m_docManagerViewController = new DocManagerViewController(m_alerts, this);
    m_docManagerViewController->setObjectName(QStringLiteral("docManagerViewController"));

    // The slider, in an area of its own: its knobs are laid out by hand around it.
    m_sliderArea = new QWidget(this);
    m_sliderArea->setObjectName(QStringLiteral("sliderArea"));
    m_sliderArea->setFixedHeight(kSliderAreaHeight);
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
    connect(m_editRecButton, &QToolButton::clicked, this, &RecorderViewController::splitRequested);
    m_newGroupButton = makeButton("newGroupButton", "new_group", &RecorderViewController::createNewGroup);
    m_delButton = makeButton("delButton", "delete", nullptr);
    connect(m_delButton, &QToolButton::clicked, this, [this] { m_docManagerViewController->deleteSelected(); });
    m_showNotesButton = makeButton("showNotesButton", "notes", nullptr);
    connect(m_showNotesButton, &QToolButton::clicked, this, &RecorderViewController::showCommentsRequested);
    m_prefsButton = makeButton("prefsButton", "prefs", nullptr);
    m_prefsButton->setCheckable(true);
    connect(m_prefsButton, &QToolButton::clicked, this, &RecorderViewController::showPrefsRequested);
    m_helpButton = makeButton("helpButton", "help", nullptr);
    connect(m_helpButton, &QToolButton::clicked, this, &RecorderViewController::showHelpRequested);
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
    setAutoFillBackground(true);
    showChanges();
}

void RecorderViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutSliderArea();
}

void RecorderViewController::layoutSliderArea()
{
    // The knobs hang below the slider; they are laid out again by the slider on its move.
    m_slider->setGeometry(kSliderInset, 0, qMax(0, m_sliderArea->width() - 2 * kSliderInset), kSliderHeight);
}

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
    button->setProperty("image", QString::fromLatin1(iconName));
}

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
    QTimer::singleShot(0, this, [this] { m_prefsButton->setChecked(false); });
}

// ---- Binding ---------------------------------------------------------------------------------

void RecorderViewController::setDoc(const DocumentPtr& newDoc)
{
    if (newDoc && newDoc == m_doc) {
        setupPlayer();
        showChanges();
        return;
    }
    if (m_recorder.isRecording() || m_recorder.isStarting())
        stopRecording();
    stopPlaying();

    DocumentPtr doc = newDoc;
    if (doc && !doc->isGroup() && fixRecording(doc->storedPath()))
        doc = nullptr;

    if (m_doc)
        m_doc->removeDelegate(this);
    m_doc = doc;
    if (m_doc)
        m_doc->addDelegate(this);

    m_timeCounter->setTime(0);
    m_slider->setCurrentValue(0);
    setupPlayer();
    showChanges();
    if (m_delegate)
        m_delegate->documentChanged();
}

bool RecorderViewController::fixRecording(const QString& path)
{
    // The conversion prompt for recordings that need repair comes with the library actions;
    // until then every recording is bound as it is.
    Q_UNUSED(path);
    return false;
}

QString RecorderViewController::currentRecordingPath() const
{
    if (!m_doc || m_doc->isGroup())
        return {};
    return m_doc->path();
}

// ---- Recording -------------------------------------------------------------------------------

void RecorderViewController::startStopRecording()
{
    if (m_recorder.isRecording() || m_recorder.isStarting()) {
        stopRecording();
        return;
    }
    createNewRecording(window() && window()->isVisible() && !window()->isMinimized());
}

void RecorderViewController::continueStopRecording()
{
    if (m_recorder.isRecording() || m_recorder.isStarting()) {
        stopRecording();
        return;
    }
    startRecording();
}

void RecorderViewController::clearSearch()
{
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

    TKTreeItemOldPtr selected = m_docManagerViewController->chiefSelectedItem();
    if (selected && selected->isGroup() && !selected->isExpanded())
        selected->setIsExpanded(true);
    DocumentPtr doc = m_manager.createNewDoc(false);
    if (!doc)
        return;
    m_docManagerViewController->selectItemsWithIDs({doc->ID()}, true);
    if (m_doc != doc) {
        // The list could not show the new item: bind it directly.
        setDoc(doc);
    }
    if (editTitle)
        m_docManagerViewController->beginEditingItemWithID(doc->ID());
    m_newRecordingID = doc->ID();
    startRecording();
}

void RecorderViewController::createNewGroup()
{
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
    const QString path = currentRecordingPath();
    m_recorder.setPath(path);
    if (path.isEmpty()) {
        m_newRecordingID.clear();
        return;
    }
    m_isContinueRecording = QFileInfo::exists(path);
    m_pendingContinueOffset.reset();
    // The continue marker goes at the end of the audio already in the file; it is added
    // once the recording has started, so a failed start leaves no marker behind.
    if (m_isContinueRecording && !QSettings().value(QStringLiteral("NotAddMarkerOnContinue")).toBool())
        m_pendingContinueOffset = m_slider->maxValue();
    if (m_isContinueRecording)
        m_newRecordingID.clear();
    m_recorder.setDelegate(this);
    m_recorder.start();
}

void RecorderViewController::stopRecording()
{
    m_recorder.stop();
}

void RecorderViewController::addContinueMarker(double offset)
{
    if (!m_doc || m_doc->isGroup() || !m_doc->markers())
        return;
    const QString when = QLocale::system().toString(QDateTime::currentDateTime(), QStringLiteral("MMM dd, h:mm AP"));
    m_doc->markers()->addMarkerAtOffset(offset, tr("Continued (%1)").arg(when));
    showChanges();
}

void RecorderViewController::recordingStarted()
{
    m_player.setSlider(nullptr);
    m_docManagerViewController->setAllowChangeSelection(false);
    if (m_pendingContinueOffset) {
        addContinueMarker(*m_pendingContinueOffset);
        m_pendingContinueOffset.reset();
    }
    m_newRecordingID.clear();
    showChanges();
    m_followingRecording = true;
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
    m_player.setSlider(m_slider);
    m_docManagerViewController->setAllowChangeSelection(true);
    showChanges();
    setupPlayer();
    updateDuration();
    if (m_delegate)
        m_delegate->recordingStopped();
    resetRecordButtons();
    QTimer::singleShot(kRateOfferMs, this, [this] {
        if (m_rateOffer)
            m_rateOffer(1);
    });
}

void RecorderViewController::recordingFailed(const QString& reason)
{
    // A start that failed leaves nothing behind: no continue marker, and no empty new item.
    m_pendingContinueOffset.reset();
    const QString made = m_newRecordingID;
    m_newRecordingID.clear();
    if (!made.isEmpty())
        removeItemIfEmpty(made);
    showChanges();
    m_alerts.message(tr("The recording could not be made."), reason);
}

void RecorderViewController::removeItemIfEmpty(const QString& ID)
{
    TKTreeItemOldPtr item = m_manager.docByID(ID);
    auto doc = std::dynamic_pointer_cast<Document>(item);
    if (!doc || doc->isGroup())
        return;
    const QString stored = doc->storedPath();
    if (QFileInfo::exists(stored.isEmpty() ? doc->buildPath() : stored))
        return;
    if (m_doc == doc)
        setDoc(nullptr);
    m_manager.deleteItemsWithIDs({ID});
}

void RecorderViewController::updateSliderDuringRecording()
{
    if (!m_recorder.isRecording()) {
        m_followingRecording = false;
        return;
    }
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
        QPointer<RecorderViewController> self(this);
        m_recorder.runWhenFinalised([self, redo] {
            if (self)
                redo();
        });
        return;
    }
    QPointer<RecorderViewController> self(this);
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
        work(granted);
        TKFileLocker::instance().unlockFile(granted);
    });
}

void RecorderViewController::setupPlayer()
{
    const QString path = currentRecordingPath();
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
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    withCurrentPathLocked(path,
                          [this](const QString& granted) {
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
    if (m_recorder.isRecording())
        return m_recorder.duration();
    // The red background means recording: playback that starts before the counter's first
    // idle tick after a recording clears it too.
    m_timerBackRedView->setColor(QColor());
    if (m_player.isPlaying())
        return m_player.tell();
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
    if (m_recorder.isRecording() || m_recorder.isStarting() || m_player.isPlaying())
        return;
    m_player.setSlider(m_slider);
    m_player.play();
    showChanges();
    m_timeCounter->startCounting();
}

void RecorderViewController::stopPlaying()
{
    m_player.stop();
}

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
    setButtonImage(m_playButton, "stop_play", tr("Stop"));
}

void RecorderViewController::playingStopped()
{
    setButtonImage(m_playButton, "play", tr("Play"));
    QTimer::singleShot(kRateOfferMs, this, [this] {
        if (m_rateOffer)
            m_rateOffer(2);
    });
}

void RecorderViewController::playingFailed()
{
    setButtonImage(m_playButton, "play", tr("Play"));
}

void RecorderViewController::sliderValueChanged(TKSliderControl* slider)
{
    if (slider != m_slider)
        return;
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
    if (m_doc->markers()->markerByOffset(at)) {
        m_alerts.message(tr("Another marker already exists here"));
        return;
    }
    TKMarkerPtr marker = m_doc->markers()->addMarkerAtOffset(at, QString());
    if (!marker)
        return;
    showChanges();
    m_slider->showMarkerNote(marker->ID());
    m_slider->startHidingTimer(1.5);
}

void RecorderViewController::delMarker()
{
    if (!m_doc || m_doc->isGroup() || !m_doc->markers())
        return;
    const QString ID = m_slider->selectedMarkerID();
    if (ID.isEmpty())
        return;
    m_doc->markers()->deleteItemWithID(ID);
}

// ---- Screen ----------------------------------------------------------------------------------

void RecorderViewController::showChanges()
{
    const bool recording = m_recorder.isRecording();
    m_slider->setMarkers(m_doc && !m_doc->isGroup() ? m_doc->markers() : nullptr);
    m_slider->setEnabled(m_doc && !m_doc->isGroup() && !recording);
    for (QToolButton* b : {m_prefsButton, m_newGroupButton, m_delButton, m_backwardButton, m_playButton,
                           m_forwardButton, m_editRecButton})
        b->setEnabled(!recording);
}

void RecorderViewController::treeItemsChanged(const QStringList& ids)
{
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
    TKTreeItemOldPtr selected = m_docManagerViewController->chiefSelectedItem();
    if (!selected || selected->ID().isEmpty())
        return;
    setDoc(std::dynamic_pointer_cast<Document>(m_manager.docByID(selected->ID())));
    if (!m_selectItemWithPath.isEmpty()) {
        TKDocumentInfoPtr item = m_manager.docByPath(m_selectItemWithPath);
        if (item && !item->ID().isEmpty()) {
            m_docManagerViewController->selectItemsWithIDs({item->ID()}, true);
            m_docManagerViewController->scrollToItemWithID(item->ID(), true);
            m_selectItemWithPath.clear();
        }
    }
    if (m_delegate)
        m_delegate->documentChanged();
}

void RecorderViewController::docsWillBeDeleted(const QStringList& ids)
{
    // The current document, or a group holding it, is going: unbind it first, so nothing
    // keeps playing or recording a file on its way to the Trash.
    if (!m_doc)
        return;
    for (const QString& ID : ids) {
        if (ID == m_doc->ID()) {
            setDoc(nullptr);
            return;
        }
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
    setDoc(std::dynamic_pointer_cast<Document>(controller->chiefSelectedItem()));
}

std::optional<bool> RecorderViewController::cellShouldEndEditing(TKTableViewCell* cell)
{
    Q_UNUSED(cell);
    return true;
}
