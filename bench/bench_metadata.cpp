// Benchmarks of the recordings' metadata:
//   metadata-save: saving the metadata of a 60-minute recording (the safe write: copy,
//     write, flush, check, rename), divided by `cp` of the same file in the same run.
//   library-first-load: finding and loading 10,000 small recordings with metadata in 100
//     groups, divided by a bare loop that opens each file with TagLib and reads the same
//     three items.

#include "M4AMetadata.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

namespace {

bool run(const QString& program, const QStringList& args)
{
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty()) {
        std::fprintf(stderr, "%s is not installed\n", qPrintable(program));
        return false;
    }
    QProcess p;
    p.start(exe, args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool ffmpeg(QStringList args)
{
    args.prepend(QStringLiteral("-y"));
    args.prepend(QStringLiteral("error"));
    args.prepend(QStringLiteral("-loglevel"));
    args.prepend(QStringLiteral("-nostdin"));
    args.prepend(QStringLiteral("-hide_banner"));
    return run(QStringLiteral("ffmpeg"), args);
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
        cpTimes.push_back(timeMs([&] { return run(QStringLiteral("cp"), {path, copy}); }, &ok));
        QFile::remove(copy);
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
    std::fprintf(stderr, "metadata-save: save %.1f ms, cp %.1f ms (%.1f MB)\n", save, cp,
                 double(QFileInfo(path).size()) / 1e6);
    std::printf("metadata-save: %.3f (goal <= 1.5)\n", save / cp);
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
    int failures = 0;
    failures += benchMetadataSave(dir.path());
    return failures ? 1 : 0;
}
