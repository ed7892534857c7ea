#pragma once
// The progress window of the library's long operations (import conversion, repair, export):
// an application-modal dialog with one determinate bar, shown at the operation's begin
// notice and closed at its end notice. It is shown without a nested event loop, so the
// operation's notices keep arriving; while it is up it is the application's modal widget,
// which defers the library manager's cycles. It shows over another modal window too.
// Main thread only.

#include <QDialog>

class QProgressBar;

class ProgressWindowController : public QDialog {
    Q_OBJECT
public:
    explicit ProgressWindowController(QWidget* parent = nullptr);

    QProgressBar* progress() const { return m_progress; }
    // Resets the bar to 0 of 100, sets the title and shows the window.
    void showWithTitle(const QString& title);
    // Closes the window; nothing when it is not shown.
    void hideWindow();
    // The bar's value (0 to 100).
    void setProgress(int percent);

protected:
    // The window closes with its operation, not with the Escape key.
    void reject() override {}

private:
    QProgressBar* m_progress = nullptr;
};
