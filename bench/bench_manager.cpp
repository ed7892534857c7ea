// Benchmarks of the library manager's scan cycle on a library with no changes:
//   rescan-main-thread: main-thread time of one rescan (pre-fill, merge, notices) with
//     10,000 recordings, divided by 10 times the same with 1,000 recordings; the main
//     thread's share must grow linearly with the library.
//   rescan-vs-stat: a whole rescan (scan, pre-fill, load, merge) of 10,000 recordings in
//     100 groups, divided by a bare stat walk of the same folder tree in the same run:
//     unchanged files are not read again.

#include "TKDocumentManager.h"
#include "TKFileProcessingThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool makeTemplate(const QString& path)
{
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (exe.isEmpty()) {
        std::fprintf(stderr, "ffmpeg is not installed\n");
        return false;
    }
    QProcess p;
    p.start(exe, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "anullsrc=channel_layout=stereo:sample_rate=44100", "-t", "0.1", "-c:a", "aac",
                  "-b:a", "64k", "-f", "ipod", path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// `count` recordings in count/100 groups.
bool makeLibrary(const QString& folder, const QString& templ, int count)
{
    const int groups = std::max(1, count / 100);
    for (int g = 0; g < groups; ++g) {
        const QString dir = QStringLiteral("%1/Group %2").arg(folder).arg(g, 3, 10, QLatin1Char('0'));
        if (!QDir().mkpath(dir))
            return false;
        for (int r = 0; r < count / groups; ++r) {
            const QString file = QStringLiteral("%1/Recording %2.m4a").arg(dir).arg(r, 3, 10, QLatin1Char('0'));
            if (!QFile::copy(templ, file))
                return false;
        }
    }
    return true;
}

bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

bool drainFileThread()
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    TKFileProcessingThread::instance().post([flag] { flag->store(true); });
    return spinUntil([&] { return flag->load(); }, 600000);
}

// A bare walk of the tree that stats every entry.
long statWalk(const QByteArray& path)
{
    long n = 0;
    DIR* d = ::opendir(path.constData());
    if (!d)
        return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        const QByteArray child = path + '/' + e->d_name;
        struct stat st;
        if (::lstat(child.constData(), &st) != 0)
            continue;
        ++n;
        if (S_ISDIR(st.st_mode))
            n += statWalk(child);
    }
    ::closedir(d);
    return n;
}

struct Measure {
    double mainThreadMs = 0;
    double wholeMs = 0;
    double statMs = 0;
    bool ok = false;
};

Measure measureLibrary(const QString& templ, int count, int rounds)
{
    Measure m;
    QTemporaryDir dir;
    if (!dir.isValid() || !makeLibrary(dir.path(), templ, count)) {
        std::fprintf(stderr, "cannot make the library of %d recordings\n", count);
        return m;
    }
    TKDocumentManager::Config config;
    config.documentsFolder = dir.path();
    config.firstScanDelay = 0;
    config.rescanInterval = 3600;
    config.saveInterval = 3600;
    auto manager = std::make_unique<TKDocumentManager>(config);
    if (!spinUntil([&] { return manager->stats().scansLoaded >= 1; }, 600000)) {
        std::fprintf(stderr, "the first load did not end\n");
        return m;
    }
    // Write what the first load made up (fresh metadata, description files), so that the
    // library is as it would be on a second start.
    for (int i = 0; i < 3 && !manager->rawData()->modifiedItems().isEmpty(); ++i) {
        manager->saveMofifiedDocs(nullptr);
        drainFileThread();
        QCoreApplication::processEvents();
    }
    // One rescan to settle, then the measured ones.
    std::vector<double> mainMs, wholeMs, statMs;
    for (int i = 0; i <= rounds; ++i) {
        const int before = manager->stats().scansLoaded;
        QElapsedTimer t;
        t.start();
        manager->scanDocumentsFolder();
        if (!spinUntil([&] { return manager->stats().scansLoaded > before; }, 600000))
            return m;
        const double whole = t.nsecsElapsed() / 1e6;
        if (i == 0)
            continue;
        wholeMs.push_back(whole);
        mainMs.push_back(manager->stats().lastScanMainThreadNs / 1e6);
        QElapsedTimer s;
        s.start();
        const long entries = statWalk(QFile::encodeName(dir.path()));
        statMs.push_back(s.nsecsElapsed() / 1e6);
        if (entries < count)
            return m;
    }
    drainFileThread();
    manager.reset();
    m.mainThreadMs = median(mainMs);
    m.wholeMs = median(wholeMs);
    m.statMs = median(statMs);
    m.ok = true;
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    const QString templ = work.filePath("template.m4a");
    if (!work.isValid() || !makeTemplate(templ))
        return 1;
    const Measure small = measureLibrary(templ, 1000, 7);
    const Measure large = measureLibrary(templ, 10000, 5);
    if (!small.ok || !large.ok) {
        std::fprintf(stderr, "measurement failed\n");
        return 1;
    }
    std::fprintf(stderr, "1,000: main thread %.2f ms; 10,000: main thread %.2f ms, whole %.2f ms, stat walk %.2f ms\n",
                 small.mainThreadMs, large.mainThreadMs, large.wholeMs, large.statMs);
    std::printf("rescan-main-thread: %.3f (goal <= 1.5)\n", large.mainThreadMs / (10.0 * small.mainThreadMs));
    std::printf("rescan-vs-stat: %.3f (goal <= 3)\n", large.wholeMs / large.statMs);
    TKFileProcessingThread::instance().stop();
    return 0;
}
