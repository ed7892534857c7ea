#pragma once
// Fixtures for tests of the application's screens: a library manager of its own on a
// temporary folder (no synchronisation, no timers that fire during a test), recordings made
// with ffmpeg, and a microphone that keeps speaking into the test services' "testmic" pipe
// source while a test records.
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "DocumentInfoFactory.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "TKDocInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TestMedia.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestLibrary {

// A manager that scans at once and otherwise only when asked.
inline TKDocumentManager::Config quietConfig(const QString& folder)
{
    TKDocumentManager::Config c;
    c.documentsFolder = folder;
    c.firstScanDelay = 0.0;
    c.rescanInterval = 3600;
    c.saveInterval = 3600;
    return c;
}

// A short recording (a tone of `seconds`) at `path`, its folder made.
inline bool makeRecording(const QString& path, double seconds = 0.5)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestMedia::makeTone(path, seconds);
}

// The first child of `parent` titled `title`, or null.
inline TKTreeItemOldPtr childTitled(const TKTreeItemOldPtr& parent, const QString& title)
{
    if (!parent)
        return nullptr;
    for (const TKTreeItemOldPtr& c : parent->childItems())
        if (c->title() == title)
            return c;
    return nullptr;
}

// Reads the metadata stored in a recording file into a throw-away item (null on failure).
inline DocumentPtr readBack(const QString& path)
{
    const TKFileInfoPtr snap = TKFileManager::instance().fileInfoForPath(path, {}, 0);
    DocumentPtr item = DocumentInfoFactory::docInfoWithFileInfo(snap);
    if (!item)
        return nullptr;
    TKDocInfoArch worker;
    if (worker.load(item, false).isEmpty())
        return nullptr;
    return item;
}

// Waits (running events) until the manager has loaded one more scan than `before`.
inline bool waitForScan(TKDocumentManager& m, int before, int timeoutMs = 30000)
{
    QElapsedTimer t;
    t.start();
    while (m.stats().scansLoaded <= before) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs a scan and waits for its result.
inline bool scanNow(TKDocumentManager& m)
{
    const int before = m.stats().scansLoaded;
    m.scanDocumentsFolder();
    return waitForScan(m, before);
}

// Waits until every request queued on the file-processing thread so far has run and its
// results have reached the main thread.
inline bool drainFileThread()
{
    for (int round = 0; round < 2; ++round) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        TKFileProcessingThread::instance().post([done] { done->store(true); });
        QElapsedTimer t;
        t.start();
        while (!done->load()) {
            if (t.elapsed() > 30000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QCoreApplication::processEvents();
    }
    return true;
}

// Saves every modified item and waits until the saves have landed (a save may mark more
// items modified: a few rounds).
inline bool saveNow(TKDocumentManager& m)
{
    for (int round = 0; round < 3; ++round) {
        m.saveMofifiedDocs(nullptr);
        if (!drainFileThread())
            return false;
        if (!m.rawData() || m.rawData()->modifiedItems().isEmpty())
            return true;
    }
    return false;
}

// Saves and rescans until a rescan finds nothing changed (what the first load made up, such
// as fresh metadata and description files, is written first).
inline bool settle(TKDocumentManager& m)
{
    for (int round = 0; round < 4; ++round) {
        if (!saveNow(m))
            return false;
        const int unchanged = m.stats().scansUnchanged;
        if (!scanNow(m))
            return false;
        if (m.stats().scansUnchanged > unchanged)
            return true;
    }
    return false;
}

// Writes notes into a recording file as another writer (a sync pass) would.
inline bool writeNotesFromOutside(const QString& path, const QString& notes)
{
    DocumentPtr doc = readBack(path);
    if (!doc)
        return false;
    doc->setDescription(notes);
    doc->setModified(true);
    return DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), path);
}

// Writes a group's notes into its description file as another writer would.
inline bool writeGroupNotesFromOutside(const QString& folder, const QString& notes)
{
    DocumentPtr group = Document::doc();
    group->setIsGroup(true);
    FolderInfoArch arch;
    if (!arch.loadObject(group.get(), folder))
        return false;
    group->setDescription(notes);
    group->setModified(true);
    return arch.saveObject(group.get(), folder);
}

// Sets the modification date of a file or folder to now (its access date kept).
inline bool touch(const QString& path)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_NOW;
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Writes the given PCM (signed 16-bit stereo at 44100 Hz) into the "testmic" FIFO at the
// pace of real time, from a thread of its own; wait() returns when all of it is written.
class MicFeeder {
public:
    explicit MicFeeder(QByteArray pcm)
        : m_pcm(std::move(pcm))
    {
        m_thread = std::thread([this] {
            QFile fifo(QString::fromLocal8Bit(qgetenv("MURMELO_TESTMIC_FIFO")));
            if (!fifo.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
                return;
            constexpr int kRate = 44100;
            const int chunk = kRate / 20 * 4; // 50 ms
            QElapsedTimer timer;
            timer.start();
            for (qsizetype at = 0; at < m_pcm.size(); at += chunk) {
                const qint64 due = qint64(double(at) / (kRate * 4) * 1000);
                while (timer.elapsed() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                fifo.write(m_pcm.constData() + at, std::min<qsizetype>(chunk, m_pcm.size() - at));
            }
            m_done = true;
        });
    }
    ~MicFeeder() { wait(); }
    MicFeeder(const MicFeeder&) = delete;
    MicFeeder& operator=(const MicFeeder&) = delete;
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }

private:
    QByteArray m_pcm;
    std::thread m_thread;
    std::atomic<bool> m_done {false};
};

// Speaks a tone into the "testmic" FIFO at the pace of real time from a thread of its own,
// from construction until destruction.
class LiveMicrophone {
public:
    explicit LiveMicrophone(double amplitude = 0.3)
    {
        m_thread = std::thread([this, amplitude] {
            // Non-blocking: while nothing records, the source stops reading and the pipe
            // fills; the speaker then drops what it cannot write instead of blocking.
            const QByteArray path = qgetenv("MURMELO_TESTMIC_FIFO");
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return;
            constexpr int kRate = 44100;
            const QByteArray chunk = TestMedia::sinePcm16(0.05, kRate, 2, 440, amplitude);
            QElapsedTimer timer;
            timer.start();
            for (qint64 n = 0; !m_stop; ++n) {
                while (!m_stop && timer.elapsed() < n * 50)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (::write(fd, chunk.constData(), size_t(chunk.size())) < 0 && errno != EAGAIN)
                    break;
            }
            ::close(fd);
        });
    }
    ~LiveMicrophone()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
};

} // namespace TestLibrary
