/*
 * Paints a level bar and a threshold line from four stored values. The setters keep a value and
 * ask for a repaint, and paintEvent turns the values into pixels. Bar and line use the same range
 * and inset, so a level equal to the threshold ends within a pixel of the line.
 */
#include "ThresholdIndicator.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
// The inset of the bar at each end; the threshold line uses the same.
constexpr double kInset = 6.0;
}

ThresholdIndicator::ThresholdIndicator(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ThresholdIndicator::setMinValue(double value)
{
    m_minValue = value;
    update();
}

void ThresholdIndicator::setMaxValue(double value)
{
    m_maxValue = value;
    update();
}

void ThresholdIndicator::setDoubleValue(double value)
{
    if (value == m_doubleValue)
        return;
    m_doubleValue = value;
    update();
}

void ThresholdIndicator::setThreshold(double threshold)
{
    if (threshold == m_threshold)
        return;
    m_threshold = threshold;
    update();
}

std::optional<double> ThresholdIndicator::thresholdLineX(double threshold, double min, double max, double width)
{
    // The negated test also catches a NaN bound, and it keeps the division below from dividing by
    // zero.
    if (!(max > min))
        return std::nullopt;
    // For a range of -60 to 0, a threshold of -20 and a width of 112, 40 * 100 / 60 + 6 is 72.67,
    // cut to 72, so the line is at 72.5. The threshold is not clamped: one outside the range lands
    // outside the insets.
    return std::trunc((threshold - min) * (width - 2 * kInset) / (max - min) + kInset) + 0.5;
}

QSize ThresholdIndicator::sizeHint() const
{
    return {112, 16};
}

void ThresholdIndicator::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter p(this);
    // The half pixels put the outline, 1 wide, on pixel centres, so antialiasing does not smear it
    // over two rows.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 2.5, -0.5, -2.5);

    // The meter: a rounded trough, filled from the left up to the level.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::Mid), 1.0));
    p.setBrush(palette().color(QPalette::Base));
    p.drawRoundedRect(frame, 3, 3);
    if (m_maxValue > m_minValue) {
        const double share = std::clamp((m_doubleValue - m_minValue) / (m_maxValue - m_minValue), 0.0, 1.0);
        const double barWidth = share * (width() - 2 * kInset);
        if (barWidth > 0) {
            QLinearGradient fill(frame.topLeft(), frame.bottomLeft());
            fill.setColorAt(0, QColor(124, 214, 92));
            fill.setColorAt(1, QColor(62, 160, 48));
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRect(QRectF(kInset, frame.top() + 2, barWidth, frame.height() - 4));
        }
    }

    // The threshold line, over the whole height.
    if (const auto x = thresholdLineX(m_threshold, m_minValue, m_maxValue, width())) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(Qt::red, 2.0));
        p.drawLine(QPointF(*x, 0), QPointF(*x, height()));
    }
}
