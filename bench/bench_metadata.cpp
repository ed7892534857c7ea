// Benchmarks of the recordings' metadata:
//   metadata-save: saving the metadata of a 60-minute recording (the safe write: the index
//     rewritten in place under a journal, flushed and checked, the journal removed),
//     divided by a durable copy of the same file in the same run: `cp`, `sync` of the copy
//     (fsync) and the removal of the copy, all timed as the save's own clean-up is.
//   library-first-stamp: the first save pass over 1,000 plain recordings of 30 seconds
//     (no items yet: the first load finds each without metadata, and the pass writes it),
//     divided by `cp` of the same files into another folder plus `sync` of the copies
//     (fsync of each).
//   library-first-load: finding and loading 10,000 small recordings with metadata in 100
//     groups, divided by a bare loop that opens each file with TagLib and reads the same
//     three items.

#include "BenchLibrary.h"
#include "BenchSupport.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "M4AMetadata.h"
#include "TKDocInfoArch.h"
#include "TKHelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

namespace {

// Every external tool run by this benchmark gets up to this long.
constexpr int kToolTimeoutMs = 600000;

bool run(const QString& program, const QStringList& args)
{
    return BenchSupport::runTool(program, args, kToolTimeoutMs);
}

bool ffmpeg(const QStringList& args)
{
    return BenchSupport::runFfmpeg(args, kToolTimeoutMs);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double timeMs(const std::function<bool()>& fn, bool* ok)
{
    QElapsedTimer t;
    t.start();
    const bool result = fn();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (!result)
        *ok = false;
    return ms;
}

QString sampleXml(int round)
{
    QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Recording version=\"1.1\">\n"
                                 "\t<Expanded>1</Expanded>\n\t<ID>%1</ID>\n\t<Title>Long talk</Title>\n")
                      .arg(round);
    xml += QStringLiteral("\t<Markers>\n");
    for (int i = 0; i < 40; ++i)
        xml += QStringLiteral("\t\t<Marker>\n\t\t\t<Title>Marker %1</Title>\n\t\t\t<Offset>%2.000000</Offset>\n\t\t</Marker>\n")
                   .arg(i)
                   .arg(i * 60);
    xml += QStringLiteral("\t</Markers>\n</Recording>\n");
    return xml;
}

int benchMetadataSave(const QString& folder)
{
    const QString one = folder + QStringLiteral("/one.m4a");
    const QString path = folder + QStringLiteral("/Long talk.m4a");
    // One minute encoded once, looped without re-encoding into 60 minutes.
    if (!ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("sine=frequency=300:sample_rate=44100:duration=60"), QStringLiteral("-ac"),
                 QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                 QStringLiteral("128k"), one})
        || !ffmpeg({QStringLiteral("-stream_loop"), QStringLiteral("59"), QStringLiteral("-i"), one,
                    QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-f"), QStringLiteral("ipod"), path}))
        return 1;
    QFile::remove(one);
    if (!M4AMetadata::writeRecordingItems(path, sampleXml(0), QStringLiteral("first")))
        return 1;

    const QString copy = folder + QStringLiteral("/copy.m4a");
    std::vector<double> cpTimes;
    std::vector<double> saveTimes;
    bool ok = true;
    for (int round = 1; round <= 7; ++round) {
        cpTimes.push_back(timeMs([&] {
            return run(QStringLiteral("cp"), {path, copy}) && run(QStringLiteral("sync"), {copy}) && QFile::remove(copy);
        }, &ok));
        saveTimes.push_back(timeMs([&] {
            return M4AMetadata::writeRecordingItems(path, sampleXml(round), QStringLiteral("comment %1").arg(round));
        }, &ok));
    }
    if (!ok) {
        std::fprintf(stderr, "metadata-save: a step failed\n");
        return 1;
    }
    const double cp = median(cpTimes);
    const double save = median(saveTimes);
    std::fprintf(stderr, "metadata-save: save %.1f ms, cp + fsync + rm %.1f ms (%.1f MB)\n", save, cp,
                 double(QFileInfo(path).size()) / 1e6);
    std::printf("metadata-save: %.3f (goal <= 0.2)\n", save / cp);
    std::fflush(stdout);
    return 0;
}

// ---- library-first-stamp ----------------------------------------------------------------

int benchLibraryFirstStamp(const QString& folder)
{
    // One plain 30-second recording (no items at all), copied 1,000 times for each round.
    const QString templ = folder + QStringLiteral("/plain.m4a");
    if (!ffmpeg({QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("sine=frequency=300:sample_rate=44100:duration=30"), QStringLiteral("-ac"),
                 QStringLiteral("2"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                 QStringLiteral("64k"), QStringLiteral("-map_metadata"), QStringLiteral("-1"), QStringLiteral("-f"),
                 QStringLiteral("ipod"), templ}))
        return 1;
    const QString library = folder + QStringLiteral("/Stamp");
    const QString copies = folder + QStringLiteral("/Copies");
    constexpr int kFiles = 1000;
    QStringList paths;
    QStringList copyPaths;
    for (int i = 0; i < kFiles; ++i) {
        paths << library + QStringLiteral("/Recording %1.m4a").arg(i);
        copyPaths << copies + QStringLiteral("/Recording %1.m4a").arg(i);
    }
    auto fresh = [&] {
        QDir(library).removeRecursively();
        QDir(copies).removeRecursively();
        QDir().mkpath(library);
        for (const QString& p : paths) {
            if (!QFile::copy(templ, p))
                return false;
        }
        return run(QStringLiteral("sync"), {}); // the fresh files on disk before the timing
    };
    // The library as its first load finds it: every recording without metadata, so every one
    // is modified; the save pass then writes them all.
    TKDocumentInfo::setLibraryFolderSource([library] { return library; });
    TKDocInfoArch worker;
    DocumentPtr root;
    auto load = [&] {
        root = TKDocInfoArch::findDocs(library, {QStringLiteral("m4a")}, true);
        if (!root)
            return false;
        worker.load(root, true);
        const qsizetype modified = root->modifiedItems().size();
        if (modified < kFiles)
            std::fprintf(stderr, "library-first-stamp: %lld modified after the load\n", (long long)modified);
        return modified >= kFiles;
    };
    auto stamp = [&] {
        const qsizetype saved = worker.save(root, true).size();
        if (saved < kFiles)
            std::fprintf(stderr, "library-first-stamp: %lld saved\n", (long long)saved);
        return saved >= kFiles;
    };
    auto copyDurably = [&] {
        return run(QStringLiteral("cp"), {QStringLiteral("-r"), library, copies}) && run(QStringLiteral("sync"), copyPaths);
    };
    std::vector<double> stampTimes;
    std::vector<double> copyTimes;
    bool ok = true;
    for (int round = 0; round < 5; ++round) {
        ok = ok && fresh();
        copyTimes.push_back(timeMs(copyDurably, &ok));
        ok = ok && load();
        stampTimes.push_back(timeMs(stamp, &ok));
    }
    root.reset();
    QDir(library).removeRecursively();
    QDir(copies).removeRecursively();
    if (!ok) {
        std::fprintf(stderr, "library-first-stamp: a step failed\n");
        return 1;
    }
    const double a = median(stampTimes);
    const double b = median(copyTimes);
    std::fprintf(stderr, "library-first-stamp: first save pass %.1f ms, cp + fsync %.1f ms\n", a, b);
    std::printf("library-first-stamp: %.3f (goal <= 0.2)\n", a / b);
    std::fflush(stdout);
    return 0;
}

// ---- library-first-load -----------------------------------------------------------------

int benchLibraryFirstLoad(const QString& folder)
{
    const QString library = folder + QStringLiteral("/Library");
    QDir().mkpath(library);
    TKDocumentInfo::setLibraryFolderSource([library] { return library; });

    const QStringList paths = BenchLibrary::makeLibrary(folder, library, 10000, kToolTimeoutMs);
    if (paths.size() != 10000)
        return 1;

    TKDocInfoArch worker;
    BenchLibrary::LoadDelegate delegate;
    worker.setDelegate(&delegate);
    auto ours = [&] {
        QEventLoop loop;
        delegate.loop = &loop;
        delegate.result.reset();
        worker.findAndLoadDocsInFolder(library, {QStringLiteral("m4a")}, true);
        loop.exec();
        // 10,000 recordings and the 100 groups' description files.
        return delegate.result && delegate.result->loadedDocs.size() == 10100;
    };
    bool ok = true;
    BenchLibrary::bareRead(paths); // warm the page cache
    ours();
    std::vector<double> oursTimes;
    std::vector<double> bareTimes;
    for (int round = 0; round < 5; ++round) {
        bareTimes.push_back(timeMs([&] { return BenchLibrary::bareRead(paths); }, &ok));
        oursTimes.push_back(timeMs(ours, &ok));
    }
    // Where the time goes (the same two steps, run here on the main thread).
    QElapsedTimer t;
    t.start();
    DocumentPtr root = TKDocInfoArch::findDocs(library, {QStringLiteral("m4a")}, true);
    const double scanMs = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    const qsizetype loaded = worker.load(root, true).size();
    const double loadMs = double(t.nsecsElapsed()) / 1e6;
    t.restart();
    root.reset();
    const double freeMs = double(t.nsecsElapsed()) / 1e6;
    std::fprintf(stderr, "library-first-load: scan %.1f ms, load %.1f ms (%lld items), release %.1f ms\n", scanMs,
                 loadMs, static_cast<long long>(loaded), freeMs);
    TKDocumentInfo::setLibraryFolderSource({});
    if (!ok) {
        std::fprintf(stderr, "library-first-load: a step failed\n");
        return 1;
    }
    const double a = median(oursTimes);
    const double b = median(bareTimes);
    std::fprintf(stderr, "library-first-load: find and load %.1f ms, bare TagLib loop %.1f ms\n", a, b);
    std::printf("library-first-load: %.3f (goal <= 1.5)\n", a / b);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString base = qEnvironmentVariable("MURMELO_BENCH_DIR");
    QTemporaryDir dir(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench-metadata-XXXXXX")
                                     : base + QStringLiteral("/bench-metadata-XXXXXX"));
    if (!dir.isValid())
        return 1;
    // Optional arguments pick benchmarks by name.
    const QStringList picks = app.arguments().mid(1);
    auto wanted = [&picks](const char* name) { return picks.isEmpty() || picks.contains(QLatin1String(name)); };
    int failures = 0;
    if (wanted("metadata-save"))
        failures += benchMetadataSave(dir.path());
    if (wanted("library-first-stamp"))
        failures += benchLibraryFirstStamp(dir.path());
    if (wanted("library-first-load"))
        failures += benchLibraryFirstLoad(dir.path());
    return failures ? 1 : 0;
}
