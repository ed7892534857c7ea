/*
 * Keeps an exact double value beside QSlider's integer position and converts between the two.
 * Values set by code go through syncPosition to the integer scale, while the user's moves come
 * back through sliderChange; two flags keep one path from triggering the other's notices. Knobs
 * are kept in a table by marker ID, which updateMarkers brings into line with the marker list and
 * the geometry. Hovering a knob opens a note in a window of its own, and hideNote commits and
 * closes it. One NoteView is reused for successive notes and carries the ID under which its text
 * is stored.
 */
#include "TKSlider.h"

#include "AttachedWindow.h"

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProxyStyle>

#include <cmath>

namespace {

// The integer scale of the underlying QSlider.
constexpr int kScale = 100000;
// Knob layout: the track's inset (the slider's own knob), the knob's x shift, how far the
// knob reaches up over the slider's bottom edge.
constexpr double kTrackInset = 13;
constexpr double kKnobShift = 2;
constexpr int kKnobOverlap = 5;
// Note bubble: the point relative to the knob's bottom-left corner, the gap to it.
constexpr int kNoteDX = 5;
constexpr int kNoteDY = 20;
constexpr float kNoteDistance = 5;
constexpr double kKnobHidingSeconds = 0.5;

// Left clicks on the track move the handle to the click.
class AbsoluteSetStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

bool sameID(const QString& a, const QString& b)
{
    return (a.isEmpty() && b.isEmpty()) || a == b;
}

} // namespace

TKSlider::TKSlider(QWidget* parent)
    : QSlider(Qt::Horizontal, parent)
    , m_markerImage(QStringLiteral(":/icons/marker"))
    , m_selectedMarkerImage(QStringLiteral(":/icons/marker_selected"))
{
    setObjectName(QStringLiteral("slider"));
    auto* style = new AbsoluteSetStyle;
    // setStyle does not take ownership, so the slider becomes the style's parent and deletes it.
    style->setParent(this);
    setStyle(style);
    setRange(0, kScale);
    setTracking(m_continuous);
    m_hidingTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_hidingTimer, &QTimer::timeout, this, &TKSlider::hidingTimerFired);
}

TKSlider::~TKSlider()
{
    // The note goes first, while the markers its text is committed to are still held. hideNote
    // leaves the view without a parent, so it is deleted by hand. The knobs belong to the parent
    // widget and would otherwise outlive the slider.
    hideNote();
    delete m_noteView;
    removeAllKnobs();
}

// ---- Range and value ----------------------------------------------------------------------

void TKSlider::setMinValue(double value)
{
    // Compared in single precision: 100000.001 and 100000.002 become the same float and count as
    // no change.
    if (float(value) == float(m_minValue))
        return;
    m_minValue = value;
    m_value = std::max(std::min(m_value, m_maxValue), m_minValue);
    syncPosition();
    updateMarkers();
}

void TKSlider::setMaxValue(double value)
{
    if (float(value) == float(m_maxValue))
        return;
    m_maxValue = value;
    m_value = std::max(std::min(m_value, m_maxValue), m_minValue);
    // Needed even when the value stays the same, since the position is relative to the range: 30
    // lies at 50000 in 0 to 60, but at 25000 in 0 to 120.
    syncPosition();
    updateMarkers();
}

void TKSlider::setCurrentValue(double value)
{
    // At most the maximum, then at least the minimum: a minimum above the maximum wins.
    const double clamped = std::isnan(value) ? m_minValue : std::max(std::min(value, m_maxValue), m_minValue);
    // Also ends the recursion when a listener sets the reported value again from its callback.
    if (float(clamped) == float(m_value))
        return;
    m_value = clamped;
    syncPosition();
    notifyValueChanged();
}

void TKSlider::addDelegate(TKSliderDelegate* delegate)
{
    // Null is ignored, and a listener added twice is still told once.
    if (delegate && !m_delegates.contains(delegate))
        m_delegates.append(delegate);
}

void TKSlider::removeDelegate(TKSliderDelegate* delegate)
{
    m_delegates.removeAll(delegate);
}

void TKSlider::setContinuous(bool continuous)
{
    m_continuous = continuous;
    setTracking(continuous);
}

int TKSlider::toScale(double value) const
{
    // Written as a negation so that a NaN bound is caught along with an empty or reversed range;
    // the division below then has a positive divisor. In 0 to 200, the value 50 becomes 25000.
    if (!(m_maxValue > m_minValue))
        return 0;
    return int(std::lround((value - m_minValue) / (m_maxValue - m_minValue) * kScale));
}

double TKSlider::fromScale(int position) const
{
    if (!(m_maxValue > m_minValue))
        return m_minValue;
    // One step is a 100000th of the range, so over 3600 s the user's moves land on multiples of
    // 0.036 s.
    return m_minValue + double(position) / kScale * (m_maxValue - m_minValue);
}

void TKSlider::syncPosition()
{
    // setValue calls sliderChange before it returns. Without the flag that would overwrite the
    // exact value with the rounded one and report it: in 0 to 3600, 10.01 goes to position 278,
    // which reads back as 10.008.
    m_syncing = true;
    setValue(toScale(m_value));
    m_syncing = false;
}

void TKSlider::notifyValueChanged()
{
    // A snapshot: a listener may remove itself.
    const QList<TKSliderDelegate*> delegates = m_delegates;
    // A listener removed during the loop is still called in this round, so it must stay alive
    // until the loop ends.
    for (TKSliderDelegate* d : delegates)
        d->sliderValueChanged(this);
}

// ---- The user's moves ---------------------------------------------------------------------

void TKSlider::sliderChange(SliderChange change)
{
    QSlider::sliderChange(change);
    if (change != SliderValueChange || m_syncing)
        return;
    m_value = fromScale(value());
    // A press or release reports after the base class has returned, so that the begin or end call
    // comes first and the value is told once. Other moves, such as a drag, report here.
    if (!m_inMouseHandler)
        notifyValueChanged();
}

void TKSlider::mousePressEvent(QMouseEvent* event)
{
    const bool wasDown = isSliderDown();
    m_inMouseHandler = true;
    QSlider::mousePressEvent(event);
    m_inMouseHandler = false;
    // Only a press that has just taken hold of the handle counts; a second button pressed during a
    // drag does not begin another one. Outside continuous mode the release does the reporting.
    if (wasDown || !isSliderDown() || !m_continuous)
        return;
    if (!m_dragging) {
        m_dragging = true;
        const QList<TKSliderDelegate*> delegates = m_delegates;
        for (TKSliderDelegate* d : delegates)
            d->beginChangingSliderValue(this);
    }
    notifyValueChanged();
}

void TKSlider::mouseReleaseEvent(QMouseEvent* event)
{
    const bool wasDown = isSliderDown();
    m_inMouseHandler = true;
    QSlider::mouseReleaseEvent(event);
    m_inMouseHandler = false;
    if (!wasDown || isSliderDown())
        return;
    // Tests m_dragging and not m_continuous, so a begin call gets its end call even if the mode
    // was switched during the drag.
    if (m_dragging) {
        m_dragging = false;
        const QList<TKSliderDelegate*> delegates = m_delegates;
        for (TKSliderDelegate* d : delegates)
            d->endChangingSliderValue(this);
    }
    notifyValueChanged();
}

// ---- Knobs --------------------------------------------------------------------------------

void TKSlider::setMarkers(const TKMarkerPtr& markers)
{
    m_markers = markers;
    showChanges();
}

void TKSlider::showChanges()
{
    updateMarkers();
}

void TKSlider::setSelectedMarkerID(const QString& markerID, bool jump)
{
    if (!sameID(markerID, m_selectedMarkerID)) {
        m_selectedMarkerID = markerID;
        updateMarkers();
    }
    // Outside the comparison above, so choosing the selected marker again still moves the value
    // back to it.
    if (!jump)
        return;
    if (const TKMarkerPtr marker = markerWithID(markerID))
        setCurrentValue(marker->offset());
}

TKMarkerPtr TKSlider::markerWithID(const QString& markerID) const
{
    if (!m_markers || markerID.isEmpty())
        return nullptr;
    // An item that is not a marker gives null, just like an unknown ID.
    return std::dynamic_pointer_cast<TKMarker>(m_markers->itemByID(markerID));
}

QString TKSlider::knobID(const TKButton* knob) const
{
    for (auto it = m_markersButtons.cbegin(); it != m_markersButtons.cend(); ++it) {
        if (it.value() == knob)
            return it.key();
    }
    // An empty ID means the knob is no longer in the table; the callers then ignore its event.
    return QString();
}

// Works in three passes: make knobs for new IDs, drop entries without a marker or a living knob,
// then place what is left. The last pass uses knob and marker unchecked, so it must follow the
// second. With no marker list, the second pass empties the table.
void TKSlider::updateMarkers()
{
    QWidget* superview = parentWidget();
    if (superview && m_markers) {
        for (const TKTreeItemOldPtr& child : m_markers->childItems()) {
            const QString id = child->ID();
            if (id.isEmpty() || m_markersButtons.contains(id))
                continue;
            auto* knob = new TKButton(superview);
            knob->setObjectName(QStringLiteral("markerKnob"));
            knob->setFlat(true);
            knob->setFocusPolicy(Qt::NoFocus);
            knob->setDelegate(this);
            knob->setStretchableImage(m_markerImage);
            knob->setAltStretchableImage(m_selectedMarkerImage);
            knob->resize(m_markerImage.isNull() ? QSize(20, 20) : m_markerImage.size());
            connect(knob, &QAbstractButton::clicked, this, [this, knob] { markerButtonPressed(knob); });
            // Made after the slider, so drawn over it and hit first where they overlap.
            knob->show();
            m_markersButtons.insert(id, knob);
        }
    }

    for (auto it = m_markersButtons.begin(); it != m_markersButtons.end();) {
        if (it.value() && markerWithID(it.key())) {
            ++it;
            continue;
        }
        // Later: the knob may be the one whose click is being handled.
        if (it.value()) {
            it.value()->hide();
            it.value()->deleteLater();
        }
        it = m_markersButtons.erase(it);
    }

    const double m = m_maxValue;
    for (auto it = m_markersButtons.cbegin(); it != m_markersButtons.cend(); ++it) {
        const TKMarkerPtr marker = markerWithID(it.key());
        TKButton* knob = it.value();
        knob->setStretchableImage(it.key() == m_selectedMarkerID ? m_selectedMarkerImage : m_markerImage);
        // With width 313, maximum 60 and offset 30, t is 30 * 300 / 60 = 150; for a slider at x =
        // 10 the knob goes to 162. A maximum of 0 puts the knobs at the start instead of dividing
        // by zero.
        const double t = m == 0 ? 0 : marker->offset() * (width() - kTrackInset) / m;
        knob->move(int(t + x() + kKnobShift + 0.5), y() + height() - kKnobOverlap);
    }
}

void TKSlider::removeAllKnobs()
{
    for (const QPointer<TKButton>& knob : std::as_const(m_markersButtons)) {
        if (knob) {
            // deleteLater keeps the knob alive until the event loop runs again, when the slider
            // itself may be gone, so the link back is cut first.
            knob->setDelegate(nullptr);
            knob->hide();
            knob->deleteLater();
        }
    }
    m_markersButtons.clear();
}

void TKSlider::markerButtonPressed(TKButton* knob)
{
    const QString id = knobID(knob);
    if (id.isEmpty())
        return;
    // Moves the value first, so listeners hear sliderValueChanged, if the value differs, before
    // markerSelected.
    setSelectedMarkerID(id);
    const QList<TKSliderDelegate*> delegates = m_delegates;
    for (TKSliderDelegate* d : delegates)
        d->markerSelected(id);
}

bool TKSlider::event(QEvent* event)
{
    // The knobs live in the parent: a new parent gets new ones.
    if (event->type() == QEvent::ParentChange) {
        removeAllKnobs();
        updateMarkers();
    }
    return QSlider::event(event);
}

void TKSlider::moveEvent(QMoveEvent* event)
{
    QSlider::moveEvent(event);
    // Knob positions are in the parent's coordinates, so they do not move along with the slider by
    // themselves.
    updateMarkers();
}

void TKSlider::resizeEvent(QResizeEvent* event)
{
    QSlider::resizeEvent(event);
    updateMarkers();
}

// ---- Notes --------------------------------------------------------------------------------

NoteView* TKSlider::noteView()
{
    if (!m_noteView) {
        m_noteView = new NoteView;
        m_noteView->setDelegate(this);
    }
    return m_noteView;
}

void TKSlider::showMarkerNote(const QString& markerID)
{
    if (markerID.isEmpty())
        return;
    // Has to come before the view is refilled: it still holds the previous marker's ID and text,
    // which are committed here. An open note is therefore closed even if the new marker turns out
    // not to exist.
    hideNote();
    const TKMarkerPtr marker = markerWithID(markerID);
    TKButton* knob = knobForMarker(markerID);
    if (!marker || !knob)
        return;

    // Above the knob: the point lies 20 pixels up from its bottom-left corner, 5 in.
    const QPoint point = knob->parentWidget()->mapTo(window(), QPoint(knob->x() + kNoteDX,
                                                                      knob->y() + knob->height() - kNoteDY));
    NoteView* view = noteView();
    view->setText(marker->title());
    view->setOffset(int(marker->offset()));
    view->setMarkerID(markerID);
    m_noteWindow = NoteWindow::create(view, point, window(), 3, kNoteDistance);
    m_noteWindow->show();
    m_noteWindow->raise();
    m_noteWindow->activateWindow();
    // The focus set here is what hideNote later clears to end the editing.
    view->noteField->setFocus();
}

void TKSlider::startHidingTimer(double seconds)
{
    m_hidingTimer.start(int(std::lround(seconds * 1000)));
}

void TKSlider::hideNote()
{
    m_hidingTimer.stop();
    NoteWindow* window = m_noteWindow;
    if (!window)
        return;
    // Cleared before the focus changes, so a nested hideNote during the commit finds no window and
    // returns.
    m_noteWindow = nullptr;
    // Ending the editing commits the text.
    if (QWidget* focus = window->focusWidget())
        focus->clearFocus();
    // The view outlives the window: it is reused for the next note.
    if (m_noteView && m_noteView->parentWidget() == window)
        m_noteView->setParent(nullptr);
    window->close();
    window->deleteLater();
}

void TKSlider::hidingTimerFired()
{
    // Timers fire inside modal loops too; the note waits until the dialog is gone.
    if (QApplication::activeModalWidget())
        return;
    if (!m_noteWindow) {
        m_hidingTimer.stop();
        return;
    }
    // While the pointer is over the note the timer keeps running and looks again on the next tick.
    if (!m_noteWindow->rect().contains(m_noteWindow->mapFromGlobal(QCursor::pos())))
        hideNote();
}

void TKSlider::mouseEnteredInBtn(TKButton* button)
{
    const QString id = knobID(button);
    // Returning to a knob also stops a running hiding timer, because showMarkerNote calls hideNote
    // first.
    if (!id.isEmpty())
        showMarkerNote(id);
}

void TKSlider::mouseExitFromBtn(TKButton* button)
{
    if (!knobID(button).isEmpty())
        startHidingTimer(kKnobHidingSeconds);
}

void TKSlider::noteTextDidEndEditing(NoteView* noteView)
{
    // Looked up by ID at this moment, so text for a marker deleted in the meantime is dropped.
    if (const TKMarkerPtr marker = markerWithID(noteView->markerID()))
        marker->setTitle(noteView->text());
}
