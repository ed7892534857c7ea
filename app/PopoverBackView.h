#pragma once
// The popover's content: it shows one screen at a time (the recorder screen or the
// preferences) and replaces it by pushing: the new screen slides in from one side while the
// old one slides out on the other (250 ms, linear).

#include <QParallelAnimationGroup>
#include <QPointer>
#include <QWidget>

class PopoverBackView : public QWidget {
    Q_OBJECT
public:
    enum class Push { None, FromLeft, FromRight };
    static constexpr int kPushMs = 250;

    explicit PopoverBackView(QWidget* parent = nullptr);

    QWidget* currentView() const { return m_current; }
    // Shows `view` (made a child, sized to this view) in place of the current one: at once
    // for Push::None or when nothing is shown, otherwise by the push.
    void setCurrentView(QWidget* view, Push push);
    bool isPushing() const { return m_push.state() == QAbstractAnimation::Running; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void finishPush();

    QPointer<QWidget> m_current;
    QPointer<QWidget> m_leaving;
    QParallelAnimationGroup m_push;
};
