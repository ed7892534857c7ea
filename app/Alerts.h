#pragma once
// The application's modal alerts behind a small interface, so screens can be tested with
// a fake (tests/support/FakeAlerts.h) instead of modal message boxes.
//
// Buttons are given in order; the first confirms, the second declines. The answer is the
// index of the button chosen (0, 1 or 2); closing an alert without a choice answers the
// last button (the safe one). Main thread only.

#include <QString>
#include <QStringList>

class QWidget;

class Alerts {
public:
    virtual ~Alerts() = default;

    // A message with the one button "Ok".
    virtual void message(const QString& text, const QString& informative = {}) = 0;
    // A question with two or three buttons; the index of the chosen one.
    virtual int question(const QString& text, const QStringList& buttons, const QString& informative = {}) = 0;

    // The process-wide alerts (the message boxes unless a replacement is set).
    static Alerts& instance();
    // Replaces the process-wide alerts (not owned; null restores the message boxes).
    static void setInstance(Alerts* alerts);
};

// Alerts as application-modal message boxes, shown over the active window.
class MessageBoxAlerts : public Alerts {
public:
    void message(const QString& text, const QString& informative = {}) override;
    int question(const QString& text, const QStringList& buttons, const QString& informative = {}) override;
};
