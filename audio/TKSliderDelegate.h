#pragma once
// The position slider as the audio engine sees it, and its listener protocol.
//
// TKSliderControl is what the player and the recorder screen use of the playback-position
// slider: its range and value in seconds, its listeners, and the continuous mode in which
// it reports while being dragged. The slider widget (TKSlider, with its marker knobs)
// implements it; tests use a plain implementation.
//
// TKSliderDelegate: every operation is optional; the slider calls them on the main thread,
// on each listener in the order the listeners were added.

#include <QString>

class TKSliderDelegate;

class TKSliderControl {
public:
    virtual ~TKSliderControl() = default;

    virtual double minValue() const = 0;
    virtual double maxValue() const = 0;
    virtual double currentValue() const = 0;
    virtual void setMinValue(double value) = 0;
    virtual void setMaxValue(double value) = 0;
    // Clamps to the range; a value that differs from the current one (in single precision)
    // tells every listener sliderValueChanged.
    virtual void setCurrentValue(double value) = 0;

    // Appends a listener unless null or already present; removes one (null ignored).
    virtual void addDelegate(TKSliderDelegate* delegate) = 0;
    virtual void removeDelegate(TKSliderDelegate* delegate) = 0;

    // Continuous: the slider reports on the press, every move and the release of its knob.
    virtual void setContinuous(bool continuous) = 0;
};

class TKSliderDelegate {
public:
    virtual ~TKSliderDelegate() = default;

    // The value changed, by the user or by setCurrentValue.
    virtual void sliderValueChanged(TKSliderControl* slider) { (void)slider; }
    // The user pressed the slider's knob.
    virtual void beginChangingSliderValue(TKSliderControl* slider) { (void)slider; }
    // The user released it.
    virtual void endChangingSliderValue(TKSliderControl* slider) { (void)slider; }
    // The user clicked a marker knob.
    virtual void markerSelected(const QString& markerID) { (void)markerID; }
};
