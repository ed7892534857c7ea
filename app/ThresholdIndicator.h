#pragma once
// A level meter over a range in dB that marks a threshold with a red line of width 2.
// The bar fills from the left up to the current value.

#include <QWidget>

#include <optional>

class ThresholdIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ThresholdIndicator(QWidget* parent = nullptr);

    double minValue() const { return m_minValue; }
    void setMinValue(double value);
    double maxValue() const { return m_maxValue; }
    void setMaxValue(double value);
    // The level shown; drawn clamped to the range.
    double doubleValue() const { return m_doubleValue; }
    void setDoubleValue(double value);

    double threshold() const { return m_threshold; }
    // Redraws when the threshold changes.
    void setThreshold(double threshold);

    // The x of the threshold line for a meter `width` wide: the threshold's place between
    // insets of 6 on each side, truncated toward zero to a whole pixel, plus 0.5 (the middle
    // of that pixel). None when the range is empty (max <= min).
    static std::optional<double> thresholdLineX(double threshold, double min, double max, double width);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_minValue = 0.0;
    double m_maxValue = 1.0;
    double m_doubleValue = 0.0;
    double m_threshold = 0.0;
};
