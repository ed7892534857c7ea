#pragma once
// The short animation that slides a level meter to each new level: 100 ms, linear, on the
// main event loop (it never blocks). Each start goes from where the meter stands to the
// target, as a rise or a fall.

#include <QPointer>
#include <QVariantAnimation>

class ThresholdIndicator;

class NSAnimationForSlider : public QVariantAnimation {
    Q_OBJECT
public:
    static constexpr int kDurationMs = 100;

    explicit NSAnimationForSlider(QObject* parent = nullptr);

    ThresholdIndicator* delegateIndicator() const { return m_delegateIndicator; }
    void setDelegateIndicator(ThresholdIndicator* indicator) { m_delegateIndicator = indicator; }
    float animateToValue() const { return m_animateToValue; }
    void setAnimateToValue(float value) { m_animateToValue = value; }
    float initValue() const { return m_initValue; }
    double min() const { return m_min; }
    double max() const { return m_max; }
    // A rise: the target is not below the value at the start.
    bool isRise() const { return m_rise; }

    // From the meter's current value to animateToValue() (a running move is restarted).
    void startAnimation();
    // The meter at progress p (0..1) of the move.
    void setCurrentProgress(double progress);

protected:
    void updateCurrentValue(const QVariant& value) override;

private:
    QPointer<ThresholdIndicator> m_delegateIndicator;
    float m_initValue = 0.0f;
    float m_animateToValue = 0.0f;
    double m_min = 0.0;
    double m_max = 0.0;
    bool m_rise = true;
};
