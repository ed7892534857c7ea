#include "AppDelegate.h"

#include "QuitSequence.h"
#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKFileProcessingThread.h"
#include "TKLog.h"
#include "TKRecorder.h"
#include "TKSyncManager.h"
#include "TKSyncThread.h"
#include "UnixSignals.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QVBoxLayout>

RecorderWindow::RecorderWindow(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("recorderWindow"));
    setWindowTitle(QApplication::applicationDisplayName());
    setWindowIcon(QIcon(QStringLiteral(":/icons/murmelo")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(340, 520);
    setMinimumSize(300, 420);
}

void RecorderWindow::closeEvent(QCloseEvent* event)
{
    // The application decides: it runs the quit sequence, which closes the window.
    event->ignore();
    emit closeRequested();
}

AppDelegate::AppDelegate(const RecorderViewController::Collaborators& collaborators, QObject* parent)
    : QObject(parent),
      m_collaborators(collaborators)
{
}

AppDelegate::~AppDelegate()
{
    delete m_window;
}

void AppDelegate::start()
{
    m_window = new RecorderWindow;
    m_recorderViewController = new RecorderViewController(m_collaborators, m_window);
    m_window->layout()->addWidget(m_recorderViewController);
    m_recorderViewController->setDelegate(this);
    connect(m_recorderViewController, &RecorderViewController::quitRequested, this, &AppDelegate::quit);
    connect(m_window, &RecorderWindow::closeRequested, this, &AppDelegate::quit);

    m_signals = std::make_unique<UnixSignals>();
    connect(m_signals.get(), &UnixSignals::received, this, [this](int number) {
        TKLog::log("VIEW::Signal %d: quitting", number);
        quit();
    });
    // At the end of the session the data is saved and the recording closed before the
    // session manager goes on.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { quit(); },
            Qt::DirectConnection);

    m_window->show();
}

void AppDelegate::quit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    if (m_recorderViewController)
        m_recorderViewController->setEnabled(false);
    QuitSequence sequence(m_collaborators.recorder, m_collaborators.player, m_collaborators.manager,
                          TKSyncManager::instance(), TKFileProcessingThread::instance(), TKSyncThread::instance(),
                          QuitSequence::Config{});
    const bool complete = sequence.run();
    TKLog::log("VIEW::Quit sequence %@", complete ? QStringLiteral("complete") : QStringLiteral("cut short"));
    if (m_window)
        m_window->hide();
    emit quitFinished();
    QCoreApplication::quit();
}

void AppDelegate::recordingStarted()
{
}

void AppDelegate::recordingStopped()
{
}
