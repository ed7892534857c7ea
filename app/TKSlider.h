#pragma once
// The playback-position slider: a double range and value in seconds, listeners, a knob per
// marker of the current recording along the track, and the markers' notes in a bubble.
//
// Range and value are doubles; the underlying QSlider runs on a fixed integer scale over
// them. A value set by code is clamped to the range and reported only when it differs from
// the current one in single precision. The user's moves report, in continuous mode,
// beginChangingSliderValue and sliderValueChanged on the press, sliderValueChanged on each
// move, endChangingSliderValue and sliderValueChanged on the release; otherwise only
// sliderValueChanged on the release. A click on the track jumps to the click.
//
// Knobs are TKButtons (object name "markerKnob") in the slider's parent widget, above the
// slider: x from the marker's offset along the track (a range from 0 is assumed), the top
// 5 pixels above the slider's bottom edge. They follow the slider's geometry, the range and
// the marker list (showChanges). Clicking a knob selects its marker (its image), moves the
// value there, then tells the listeners markerSelected. Hovering a knob opens the marker's
// note above it; leaving it starts a 0.5 s timer whose ticks close the note once the pointer
// is not over the note window (ticks wait while a modal dialog runs). Closing the note ends
// its editing, which writes the text into the marker's title.
//
// Main thread only.

#include "AttachedWindow.h"
#include "NoteView.h"
#include "TKButton.h"
#include "TKMarker.h"
#include "TKSliderDelegate.h"

#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSlider>
#include <QTimer>



class TKSlider : public QSlider,
                 public TKSliderControl,
                 private TKButtonDelegate,
                 private NoteViewDelegate {
    Q_OBJECT

public:
    explicit TKSlider(QWidget* parent = nullptr);
    ~TKSlider() override;

    // TKSliderControl. A range change keeps the value inside the range without a notice.
    double minValue() const override { return m_minValue; }
    double maxValue() const override { return m_maxValue; }
    double currentValue() const override { return m_value; }
    void setMinValue(double value) override;
    void setMaxValue(double value) override;
    void setCurrentValue(double value) override;
    void addDelegate(TKSliderDelegate* delegate) override;
    void removeDelegate(TKSliderDelegate* delegate) override;
    void setContinuous(bool continuous) override;
    bool isContinuous() const { return m_continuous; }
    // A press of the slider's own handle has begun and not yet ended.
    bool isDragging() const { return m_dragging; }

    // The recording's marker list (may be null); the knobs are laid out again.
    void setMarkers(const TKMarkerPtr& markers);
    TKMarkerPtr markers() const { return m_markers; }
    // Lays the knobs out again: new markers get knobs, deleted ones lose theirs.
    void showChanges();

    // A different ID (null and empty count as equal) is stored and the knobs show it; with
    // jump, the value then moves to that marker's offset when the marker exists.
    void setSelectedMarkerID(const QString& markerID, bool jump = true);
    QString selectedMarkerID() const { return m_selectedMarkerID; }

    // Closes an open note (committing it), then opens the marker's note above its knob.
    void showMarkerNote(const QString& markerID);
    // (Re)starts the repeating note-hiding timer with the period.
    void startHidingTimer(double seconds);
    // Stops the timer; ends the note's editing (committing it) and closes its window.
    void hideNote();
    // The note-hiding timer (repeating; inactive when stopped).
    const QTimer* hidingTimer() const { return &m_hidingTimer; }
    NoteWindow* noteWindow() const { return m_noteWindow; }
    // Made on first use; reused for every note.
    NoteView* noteView();
    TKButton* knobForMarker(const QString& markerID) const { return m_markersButtons.value(markerID); }

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void sliderChange(SliderChange change) override;

private:
    void updateMarkers();
    void removeAllKnobs();
    TKMarkerPtr markerWithID(const QString& markerID) const;
    QString knobID(const TKButton* knob) const;
    void markerButtonPressed(TKButton* knob);
    void hidingTimerFired();
    int toScale(double value) const;
    double fromScale(int position) const;
    void syncPosition();
    void notifyValueChanged();

    void mouseEnteredInBtn(TKButton* button) override;
    void mouseExitFromBtn(TKButton* button) override;
    void noteTextDidEndEditing(NoteView* noteView) override;

    double m_minValue = 0;
    double m_maxValue = 0;
    double m_value = 0;
    bool m_continuous = false;
    bool m_dragging = false;
    // Set while the value is pushed to the integer scale, or while a press or release is
    // being handled (which reports by itself).
    bool m_syncing = false;
    bool m_inMouseHandler = false;

    TKMarkerPtr m_markers;
    QString m_selectedMarkerID;
    QHash<QString, QPointer<TKButton>> m_markersButtons;
    QList<TKSliderDelegate*> m_delegates;
    QPixmap m_markerImage;
    QPixmap m_selectedMarkerImage;

    QPointer<NoteView> m_noteView;
    QPointer<NoteWindow> m_noteWindow;
    QTimer m_hidingTimer;
};
