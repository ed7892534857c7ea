#pragma once
// The application's quit, in this order: the recorder stops and its file is finalised, the
// player stops, the modified library items are saved, synchronisation is asked to end its
// pass, and the two permanent threads are stopped. Every wait has a deadline and runs the
// main event loop; what did not finish in time is logged and left behind. The caller quits
// the application once finished() is sent.

#include <QObject>

class TKAudioPlayer;
class TKDocumentManager;
class TKFileProcessingThread;
class TKRecorder;
class TKRunLoopThread;
class TKSyncManager;

class QuitSequence : public QObject {
    Q_OBJECT
public:
    struct Config {
        int finaliseDeadlineMs = 10000; // the recorder's finalise
        int saveDeadlineMs = 10000;     // the save of the modified items
        int threadDeadlineMs = 5000;    // each permanent thread, sync first
    };

    QuitSequence(TKRecorder& recorder, TKAudioPlayer& player, TKDocumentManager& library, TKSyncManager& sync,
                 TKFileProcessingThread& fileThread, TKRunLoopThread& syncThread, Config config, QObject* parent = nullptr);

    // Runs the whole sequence and returns when it has ended (true: everything finished in
    // time). A trigger while the sequence runs, or after it ended, is ignored (false).
    bool run();
    bool isRunning() const { return m_running; }
    bool hasRun() const { return m_done; }

public slots:
    // For signal connections (Unix signals, the session's commitDataRequest, the Quit
    // button): run(), ignored while running.
    void trigger();

signals:
    // The sequence has ended; the application may quit now.
    void finished(bool complete);

private:
    TKRecorder& m_recorder;
    TKAudioPlayer& m_player;
    TKDocumentManager& m_library;
    TKSyncManager& m_sync;
    TKFileProcessingThread& m_fileThread;
    TKRunLoopThread& m_syncThread;
    Config m_config;
    bool m_running = false;
    bool m_done = false;
};
