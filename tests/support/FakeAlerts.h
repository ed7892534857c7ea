#pragma once
// Alerts for tests: records every alert and answers questions from a queue (the first
// button when the queue is empty). Install it with Alerts::setInstance or pass it to a
// screen; it never opens a window.
#include "Alerts.h"

#include <QList>

class FakeAlerts : public Alerts {
public:
    struct Shown {
        QString text;
        QStringList buttons;
        QString informative;
    };

    void message(const QString& text, const QString& informative = {}) override
    {
        shown.append({text, {QStringLiteral("Ok")}, informative});
    }
    int question(const QString& text, const QStringList& buttons, const QString& informative = {}) override
    {
        shown.append({text, buttons, informative});
        return answers.isEmpty() ? 0 : answers.takeFirst();
    }
    QStringList texts() const
    {
        QStringList out;
        for (const Shown& s : shown)
            out.append(s.text);
        return out;
    }

    QList<Shown> shown;
    QList<int> answers;
};
