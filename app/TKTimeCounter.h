#pragma once
// The recorder screen's time display: a label showing a time in seconds as hh:mm:ss. While
// counting, it asks its delegate for the time every 0.2 seconds.

#include <QLabel>
#include <QTimer>

class TKTimeCounter;

class TKTimeCounterDelegate {
public:
    virtual ~TKTimeCounterDelegate() = default;
    virtual double timeForCounter(TKTimeCounter* counter) = 0;
};

class TKTimeCounter : public QLabel {
    Q_OBJECT

public:
    explicit TKTimeCounter(QWidget* parent = nullptr);

    // A different time (exact comparison) is stored and shown.
    void setTime(double time);
    double time() const { return m_time; }

    // Starts the 0.2 s refresh unless it runs; stopCounting stops it.
    void startCounting();
    void stopCounting();
    bool isCounting() const { return m_timer.isActive(); }
    // The delegate's time, or 0 without a delegate.
    void updateTime();

    TKTimeCounterDelegate* delegate() const { return m_delegate; }
    // Non-owning.
    void setDelegate(TKTimeCounterDelegate* delegate) { m_delegate = delegate; }

private:
    double m_time = 0;
    QTimer m_timer;
    TKTimeCounterDelegate* m_delegate = nullptr;
};
