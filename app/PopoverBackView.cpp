/*
 * Swaps the visible child widget, at once or by two parallel position animations. setCurrentView()
 * makes the new view current before the slide begins, and finishPush() then hides the old one and
 * puts both at the origin. It runs from the finished signal or, when another change interrupts, by
 * a direct call.
 */
#include "PopoverBackView.h"

#include <QPropertyAnimation>

PopoverBackView::PopoverBackView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("backView"));
    connect(&m_push, &QAbstractAnimation::finished, this, &PopoverBackView::finishPush);
}

void PopoverBackView::setCurrentView(QWidget* view, Push push)
{
    if (!view || view == m_current)
        return;
    if (isPushing()) {
        // Stopping midway emits no finished signal, so the clean-up is called by hand.
        m_push.stop();
        finishPush();
    }
    view->setParent(this);
    view->setGeometry(rect());
    QWidget* old = m_current;
    m_current = view;
    if (!old || push == Push::None) {
        if (old)
            old->hide();
        view->show();
        return;
    }
    // The new screen enters from the named side; the old one leaves on the other.
    const int w = width();
    // At width 300, FromRight moves the new view from 300 to 0 and the old one from 0 to -300.
    const int sign = push == Push::FromRight ? 1 : -1;
    view->move(sign * w, 0);
    view->show();
    view->raise();
    m_leaving = old;
    // Deletes the previous push's animations, which the group owns.
    m_push.clear();
    auto* in = new QPropertyAnimation(view, "pos");
    in->setDuration(kPushMs);
    in->setStartValue(QPoint(sign * w, 0));
    in->setEndValue(QPoint(0, 0));
    auto* out = new QPropertyAnimation(old, "pos");
    out->setDuration(kPushMs);
    out->setStartValue(QPoint(0, 0));
    out->setEndValue(QPoint(-sign * w, 0));
    m_push.addAnimation(in);
    m_push.addAnimation(out);
    m_push.start();
}

void PopoverBackView::finishPush()
{
    if (m_leaving && m_leaving != m_current) {
        m_leaving->hide();
        m_leaving->move(0, 0);
    }
    m_leaving = nullptr;
    if (m_current)
        m_current->move(0, 0);
}

void PopoverBackView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_current)
        m_current->resize(size());
}
