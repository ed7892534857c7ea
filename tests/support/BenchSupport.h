#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the benchmark programs.
namespace BenchSupport {

// Runs an installed program and waits up to timeoutMs for it; false (with a line on stderr)
// when it is not installed, does not finish in time or exits with an error.
bool runTool(const QString& program, const QStringList& args, int timeoutMs);

// Runs ffmpeg quietly, overwriting its output, with the same time limit.
bool runFfmpeg(const QStringList& args, int timeoutMs);

} // namespace BenchSupport
