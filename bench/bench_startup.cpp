// Benchmark of the application's start:
//   startup-to-window: the time from starting the real murmelo program (window mode, on the
//     offscreen platform, with a library of 1,000 recordings in 20 groups) to its first shown
//     window, divided by the same time of a minimal Qt Widgets program that shows an empty
//     window. Medians of 7 rounds each, the two programs taking turns.

#include "TestMedia.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 7;
constexpr int kGroups = 20;
constexpr int kPerGroup = 50;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds from the start of `program` to its "first-window-shown" line; negative when it
// did not show a window in time. The program is killed afterwards.
double timeToWindow(const QString& program, const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    p.start(program, {});
    double elapsed = -1;
    while (p.waitForReadyRead(30000)) {
        if (p.readAllStandardOutput().contains("first-window-shown")) {
            elapsed = double(timer.nsecsElapsed()) / 1e6;
            break;
        }
    }
    p.kill();
    p.waitForFinished(10000);
    return elapsed;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    const QString library = home.filePath(QStringLiteral("data/tarnwick/Murmelo/Documents"));
    const QString tone = home.filePath(QStringLiteral("tone.m4a"));
    if (!TestMedia::makeTone(tone, 0.2)) {
        std::fprintf(stderr, "bench_startup: no recording made: %s\n", qPrintable(TestMedia::lastError()));
        return 1;
    }
    for (int g = 0; g < kGroups; ++g) {
        const QString group = QDir(library).filePath(QStringLiteral("Group %1").arg(g));
        if (!QDir().mkpath(group))
            return 1;
        for (int r = 0; r < kPerGroup; ++r) {
            if (!QFile::copy(tone, QDir(group).filePath(QStringLiteral("Recording %1.m4a").arg(r)))) {
                std::fprintf(stderr, "bench_startup: could not fill the library\n");
                return 1;
            }
        }
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("MURMELO_WINDOW_MODE"), QStringLiteral("1"));
    env.insert(QStringLiteral("MURMELO_REPORT_FIRST_WINDOW"), QStringLiteral("1"));

    std::vector<double> murmelo;
    std::vector<double> anchor;
    // One run of each first, so both start from warm caches.
    timeToWindow(QStringLiteral(STARTUP_ANCHOR), env);
    timeToWindow(QStringLiteral(MURMELO_BINARY), env);
    for (int i = 0; i < kRounds; ++i) {
        anchor.push_back(timeToWindow(QStringLiteral(STARTUP_ANCHOR), env));
        murmelo.push_back(timeToWindow(QStringLiteral(MURMELO_BINARY), env));
        if (anchor.back() < 0 || murmelo.back() < 0) {
            std::fprintf(stderr, "bench_startup: a program showed no window\n");
            return 1;
        }
    }
    const double a = median(anchor);
    const double m = median(murmelo);
    std::fprintf(stderr, "startup: murmelo %.1f ms, empty window %.1f ms (medians of %d)\n", m, a, kRounds);
    std::printf("startup-to-window: %.2f (goal <= 3)\n", a > 0 ? m / a : 0.0);
    return 0;
}
