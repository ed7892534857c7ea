/*
 * A timer calls updateTime, which passes the delegate's answer through setTime, so timed and
 * direct updates share one path.
 */
#include "TKTimeCounter.h"

#include "TKHelpers.h"
#include "TKLog.h"

namespace {

constexpr int kRefreshMs = 200;
const QString kFormat = QStringLiteral("[:::]");

} // namespace

TKTimeCounter::TKTimeCounter(QWidget* parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("timeCounter"));
    // Set directly, because setTime(0) would return early: m_time already starts at 0.
    setText(formatDuration(kFormat, m_time));
    m_timer.setInterval(kRefreshMs);
    connect(&m_timer, &QTimer::timeout, this, &TKTimeCounter::updateTime);
}

void TKTimeCounter::setTime(double time)
{
    if (time == m_time)
        return;
    m_time = time;
    setText(formatDuration(kFormat, m_time));
}

void TKTimeCounter::startCounting()
{
    // Starting a running QTimer restarts its interval, which would delay the next refresh.
    if (m_timer.isActive())
        return;
    m_timer.start();
    TKLog::log("VIEW::Started time counter");
}

void TKTimeCounter::stopCounting()
{
    m_timer.stop();
    TKLog::log("VIEW::Stoped time counter");
}

void TKTimeCounter::updateTime()
{
    setTime(m_delegate ? m_delegate->timeForCounter(this) : 0.0);
}
