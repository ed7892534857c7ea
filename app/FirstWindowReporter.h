#pragma once
// Prints "first-window-shown" on the standard output when the application first shows a
// window, for the start-up benchmark (which also builds it into its minimal anchor program,
// so it depends on Qt alone). Install it on the application object.
#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cstdio>

class FirstWindowReporter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
            std::fputs("first-window-shown\n", stdout);
            std::fflush(stdout);
            qApp->removeEventFilter(this);
        }
        return false;
    }
};
