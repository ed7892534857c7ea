// Benchmarks of the library manager's scan cycle, on libraries of small recordings with notes
// and three markers each, in groups of 100 with their description files:
//   rescan-vs-stat: a whole rescan (walk, compare, answer) of 10,000 recordings with no
//     change, divided by a bare stat walk of the same folder tree in the same run.
//   rescan-main-idle: the main thread's time in one rescan with no change (starting it and
//     handling its answer) of 10,000 recordings, divided by the same bare stat walk.
//   rescan-main-thread: the main thread's time in one rescan that finds one file changed
//     (pre-fill, merge, notices) with 10,000 recordings, divided by 10 times the same with
//     1,000 recordings: the main thread's share grows linearly with the library.
//   library-first-load-cold: finding and loading 10,000 recordings with the page cache of
//     every file of the library dropped before each round, divided by a bare loop that opens
//     each recording with TagLib and reads the same three items, also cold.
// Each figure is the median of several rounds.

#include "BenchLibrary.h"
#include "BenchSupport.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "M4AMetadata.h"
#include "TKDocInfoArch.h"
#include "TKDocumentManager.h"
#include "TKFileManager.h"
#include "TKFileProcessingThread.h"
#include "TKHelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

namespace {

constexpr int kToolTimeoutMs = 600000;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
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
    return spinUntil([&] { return flag->load(); }, kToolTimeoutMs);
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

double threadCpuMs()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct RescanMeasure {
    double idleWholeMs = 0;
    double idleMainMs = 0;
    double changedMainMs = 0;
    double statMs = 0;
    bool ok = false;
};

RescanMeasure measureRescans(const QString& library, int count, int rounds)
{
    RescanMeasure m;
    TKDocumentManager::Config config;
    config.documentsFolder = library;
    config.firstScanDelay = 0;
    config.rescanInterval = 3600;
    config.saveInterval = 3600;
    auto manager = std::make_unique<TKDocumentManager>(config);
    if (!spinUntil([&] { return manager->stats().scansLoaded >= 1; }, kToolTimeoutMs)) {
        std::fprintf(stderr, "the first load did not end\n");
        return m;
    }
    auto rescan = [&] {
        const int before = manager->stats().scansLoaded;
        manager->scanDocumentsFolder();
        return spinUntil([&] { return manager->stats().scansLoaded > before; }, kToolTimeoutMs);
    };
    // Write what the first load made up, until a rescan finds nothing changed.
    bool settled = false;
    for (int i = 0; i < 4 && !settled; ++i) {
        manager->saveMofifiedDocs(nullptr);
        drainFileThread();
        QCoreApplication::processEvents();
        const int unchanged = manager->stats().scansUnchanged;
        if (!rescan())
            return m;
        settled = manager->stats().scansUnchanged > unchanged;
    }
    if (!settled) {
        std::fprintf(stderr, "the library does not settle\n");
        return m;
    }

    std::vector<double> wholeMs, mainMs, changedMs, statMs;
    const QByteArray nativeLibrary = QFile::encodeName(library);
    const QString touched = library + QStringLiteral("/Group 000/Recording 000.m4a");
    for (int i = 0; i < rounds; ++i) {
        // No change: the main thread starts the scan and takes its answer.
        const int unchanged = manager->stats().scansUnchanged;
        const int before = manager->stats().scansLoaded;
        QElapsedTimer t;
        t.start();
        const double cpu0 = threadCpuMs();
        manager->scanDocumentsFolder();
        const double startMs = threadCpuMs() - cpu0;
        if (!spinUntil([&] { return manager->stats().scansLoaded > before; }, kToolTimeoutMs))
            return m;
        wholeMs.push_back(double(t.nsecsElapsed()) / 1e6);
        mainMs.push_back(startMs + double(manager->stats().lastScanMainThreadNs) / 1e6);
        if (manager->stats().scansUnchanged != unchanged + 1) {
            std::fprintf(stderr, "a rescan with no change was not taken as one\n");
            return m;
        }
        QElapsedTimer s;
        s.start();
        const long entries = statWalk(nativeLibrary);
        statMs.push_back(double(s.nsecsElapsed()) / 1e6);
        if (entries < count)
            return m;

        // One file changed: pre-fill and merge.
        const QDateTime date = QFileInfo(touched).lastModified().addSecs(1);
        if (!TKFileManager::instance().setModificationDate(date, touched) || !rescan())
            return m;
        changedMs.push_back(double(manager->stats().lastScanMainThreadNs) / 1e6);
        if (!rescan()) // settles again (the changed file was read)
            return m;
    }
    drainFileThread();
    manager.reset();
    m.idleWholeMs = median(wholeMs);
    m.idleMainMs = median(mainMs);
    m.changedMainMs = median(changedMs);
    m.statMs = median(statMs);
    m.ok = true;
    return m;
}

// ---- library-first-load-cold ----------------------------------------------------------------

// Drops the page cache of every file below the folder (their pages are clean: written and
// synced before).
bool dropCache(const QString& folder)
{
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        if (rc != 0)
            return false;
    }
    return true;
}

bool measureFirstLoadCold(const QString& library, const QStringList& paths, double* oursMs, double* bareMs)
{
    TKDocumentInfo::setLibraryFolderSource([library] { return library; });
    TKDocInfoArch worker;
    BenchLibrary::LoadDelegate delegate;
    worker.setDelegate(&delegate);
    const qsizetype expected = paths.size() + paths.size() / 100; // recordings and groups
    auto ours = [&] {
        QEventLoop loop;
        delegate.loop = &loop;
        delegate.result.reset();
        worker.findAndLoadDocsInFolder(library, {QStringLiteral("m4a")}, true);
        loop.exec();
        return delegate.result && delegate.result->loadedDocs.size() >= expected;
    };
    std::vector<double> oursTimes, bareTimes;
    bool ok = true;
    for (int round = 0; round < 5 && ok; ++round) {
        QElapsedTimer t;
        ok = dropCache(library);
        t.start();
        ok = ok && BenchLibrary::bareRead(paths);
        bareTimes.push_back(double(t.nsecsElapsed()) / 1e6);
        ok = ok && dropCache(library);
        t.restart();
        ok = ok && ours();
        oursTimes.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    worker.setDelegate(nullptr);
    TKDocumentInfo::setLibraryFolderSource({});
    *oursMs = median(oursTimes);
    *bareMs = median(bareTimes);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString base = qEnvironmentVariable("MURMELO_BENCH_DIR");
    QTemporaryDir work(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-manager-XXXXXX")
                                      : base + QStringLiteral("/bench-manager-XXXXXX"));
    if (!work.isValid())
        return 1;
    const QString small = work.filePath(QStringLiteral("Small"));
    const QString large = work.filePath(QStringLiteral("Large"));
    const QStringList smallPaths = BenchLibrary::makeLibrary(work.path(), small, 1000, kToolTimeoutMs);
    const QStringList largePaths = BenchLibrary::makeLibrary(work.path(), large, 10000, kToolTimeoutMs);
    if (smallPaths.isEmpty() || largePaths.isEmpty()) {
        std::fprintf(stderr, "cannot make the libraries\n");
        return 1;
    }

    double oursMs = 0, bareMs = 0;
    if (!measureFirstLoadCold(large, largePaths, &oursMs, &bareMs)) {
        std::fprintf(stderr, "library-first-load-cold: a step failed\n");
        return 1;
    }
    std::fprintf(stderr, "library-first-load-cold: find and load %.1f ms, bare TagLib loop %.1f ms\n", oursMs, bareMs);
    std::printf("library-first-load-cold: %.3f (goal <= 1.5)\n", oursMs / bareMs);
    std::fflush(stdout);

    // The small library's rounds are short: more of them for a steady median.
    const RescanMeasure s = measureRescans(small, 1000, 15);
    const RescanMeasure l = measureRescans(large, 10000, 9);
    if (!s.ok || !l.ok) {
        std::fprintf(stderr, "measurement failed\n");
        return 1;
    }
    std::fprintf(stderr,
                 "10,000: idle rescan %.2f ms (main thread %.3f ms), stat walk %.2f ms; one change: main thread "
                 "%.2f ms (1,000: %.2f ms)\n",
                 l.idleWholeMs, l.idleMainMs, l.statMs, l.changedMainMs, s.changedMainMs);
    std::printf("rescan-vs-stat: %.3f (goal <= 1.5)\n", l.idleWholeMs / l.statMs);
    std::printf("rescan-main-idle: %.4f (goal <= 0.25)\n", l.idleMainMs / l.statMs);
    std::printf("rescan-main-thread: %.3f (goal <= 1.5)\n", l.changedMainMs / (10.0 * s.changedMainMs));
    TKFileProcessingThread::instance().stop();
    return 0;
}
