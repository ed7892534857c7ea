/*
 * Runs external tools for benchmarks and blocks until they end, reporting each failure on stderr
 * before returning false.
 */
#include "BenchSupport.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace BenchSupport {

bool runTool(const QString& program, const QStringList& args, int timeoutMs)
{
    const QString exe = QStandardPaths::findExecutable(program);
    if (exe.isEmpty()) {
        std::fprintf(stderr, "%s is not installed\n", qPrintable(program));
        return false;
    }
    QProcess p;
    p.start(exe, args);
    // waitForFinished also returns false when the process could not start, so that case ends here
    // too. The exit code is meaningful only after a normal exit, hence the order.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool runFfmpeg(const QStringList& args, int timeoutMs)
{
    return runTool(QStringLiteral("ffmpeg"),
                   QStringList {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"} + args, timeoutMs);
}

} // namespace BenchSupport
