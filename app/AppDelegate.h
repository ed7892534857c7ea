#pragma once
// The application: it owns the recorder screen and the window that shows it, hears what the
// screen does, and runs the quit sequence (from the Quit button, the window's close button,
// SIGTERM, SIGINT, SIGHUP and the end of the session).
//
// Without a tray the recorder screen is shown in an ordinary window ("window mode"); closing
// that window quits, since nothing else would be left to reach the application by.

#include "RecorderViewController.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>

class UnixSignals;

// The window of the window mode: it carries the recorder screen and asks to quit when closed.
class RecorderWindow : public QWidget {
    Q_OBJECT
public:
    explicit RecorderWindow(QWidget* parent = nullptr);

signals:
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
};

class AppDelegate : public QObject, public RecorderViewControllerDelegate {
    Q_OBJECT
public:
    explicit AppDelegate(const RecorderViewController::Collaborators& collaborators, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Shows the window; signals and the session's end are routed to quit().
    void start();
    // Runs the quit sequence once, then ends the event loop.
    void quit();
    bool isQuitting() const { return m_quitting; }

    RecorderViewController* recorderViewController() const { return m_recorderViewController; }
    RecorderWindow* window() const { return m_window; }

    // RecorderViewControllerDelegate
    void documentChanged() override {}
    void sliderValueChanged() override {}
    void recordingStarted() override;
    void recordingStopped() override;

signals:
    // The quit sequence has run (the event loop ends next).
    void quitFinished();

private:
    RecorderViewController::Collaborators m_collaborators;
    QPointer<RecorderWindow> m_window;
    QPointer<RecorderViewController> m_recorderViewController;
    std::unique_ptr<UnixSignals> m_signals;
    bool m_quitting = false;
};
