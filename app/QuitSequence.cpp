/*
 * Winds the application down step by step, blocking inside run() while a nested event loop keeps
 * timers and callbacks going. waitFor() turns a callback-style completion into a yes or no with a
 * deadline. A step that fails only clears the overall result, and the next one still runs. Two
 * flags let the sequence run once per object.
 */
#include "QuitSequence.h"

#include "TKAudioPlayer.h"
#include "TKDocumentManager.h"
#include "TKFileProcessingThread.h"
#include "TKLog.h"
#include "TKRecorder.h"
#include "TKRunLoopThread.h"
#include "sync/TKSyncManager.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Runs the main event loop until `done` is called or the deadline passes; whether it was.
bool waitFor(int deadlineMs, const std::function<void(std::function<void()> done)>& start)
{
    QEventLoop loop;
    // A late completion can arrive after this function has returned. The flag is shared and the
    // loop is held by a QPointer, so such a call touches no dead stack variable.
    auto finished = std::make_shared<bool>(false);
    QPointer<QEventLoop> guard(&loop);
    start([finished, guard] {
        *finished = true;
        if (guard)
            guard->quit();
    });
    // A completion called inside start() quits a loop that is not running yet, which has no
    // effect; exec() would then sit out the whole deadline, 10000 ms by default.
    if (*finished)
        return true;
    QTimer::singleShot(deadlineMs, &loop, &QEventLoop::quit);
    loop.exec();
    return *finished;
}

} // namespace

QuitSequence::QuitSequence(TKRecorder& recorder, TKAudioPlayer& player, TKDocumentManager& library, TKSyncManager& sync,
                           TKFileProcessingThread& fileThread, TKRunLoopThread& syncThread, Config config, QObject* parent)
    : QObject(parent)
    , m_recorder(recorder)
    , m_player(player)
    , m_library(library)
    , m_sync(sync)
    , m_fileThread(fileThread)
    , m_syncThread(syncThread)
    , m_config(config)
{
}

void QuitSequence::trigger()
{
    run();
}

bool QuitSequence::run()
{
    // The nested loops can deliver another trigger while this call is still on the stack.
    if (m_running || m_done)
        return false;
    m_running = true;
    TKLog::log("APP::Quitting");
    bool complete = true;

    // The recording first: its duration reaches the library before the save.
    m_recorder.stop();
    if (!waitFor(m_config.finaliseDeadlineMs, [this](auto done) { m_recorder.runWhenFinalised(done); })) {
        TKLog::log("APP::!!!The recording was not finalised in time; it stays fragmented");
        complete = false;
    }
    m_player.stop();

    auto saved = std::make_shared<bool>(false); // the completion may come after the deadline
    if (!waitFor(m_config.saveDeadlineMs, [this, saved](auto done) {
            m_library.saveMofifiedDocs(nullptr, [done, saved](bool ok) {
                *saved = ok;
                done();
            });
        })) {
        TKLog::log("APP::!!!The library was not saved in time");
        complete = false;
    } else if (!*saved) {
        TKLog::log("APP::!!!Some library items could not be saved");
        complete = false;
    }

    m_sync.requestStop();
    if (!m_syncThread.stop(m_config.threadDeadlineMs)) {
        TKLog::log("APP::!!!The sync thread did not end in time");
        complete = false;
    }
    if (!m_fileThread.stop(m_config.threadDeadlineMs)) {
        TKLog::log("APP::!!!The file-processing thread did not end in time");
        complete = false;
    }

    // The flags are settled before finished() goes out, so its receivers see hasRun() true.
    m_running = false;
    m_done = true;
    TKLog::log(complete ? "APP::Quit sequence complete" : "APP::Quit sequence ended with work left undone");
    emit finished(complete);
    return complete;
}
