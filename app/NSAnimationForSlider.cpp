/*
 * Runs a value from 0 to 1 and maps it onto the way from the meter's present level to the target.
 * startAnimation() fixes both ends, then Qt calls updateCurrentValue() for each step.
 */
#include "NSAnimationForSlider.h"

#include "ThresholdIndicator.h"

#include <QEasingCurve>

NSAnimationForSlider::NSAnimationForSlider(QObject* parent)
    : QVariantAnimation(parent)
{
    setDuration(kDurationMs);
    setEasingCurve(QEasingCurve::Linear);
    setStartValue(0.0);
    setEndValue(1.0);
}

void NSAnimationForSlider::startAnimation()
{
    // start() does nothing on a running animation, so a running move is ended first.
    stop();
    m_initValue = m_delegateIndicator ? float(m_delegateIndicator->doubleValue()) : 0.0f;
    m_rise = !(m_animateToValue < m_initValue);
    m_min = m_rise ? m_initValue : m_animateToValue;
    m_max = m_rise ? m_animateToValue : m_initValue;
    start();
}

void NSAnimationForSlider::setCurrentProgress(double progress)
{
    if (!m_delegateIndicator)
        return;
    const double span = m_max - m_min;
    // A fall from 0.8 to 0.2 stands at 0.8 - 0.25 * 0.6 = 0.65 after a quarter.
    m_delegateIndicator->setDoubleValue(m_rise ? m_min + progress * span : m_max - progress * span);
}

void NSAnimationForSlider::updateCurrentValue(const QVariant& value)
{
    setCurrentProgress(value.toDouble());
}
