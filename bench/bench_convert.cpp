// Benchmarks of the audio engine's file work:
//   import-m4a: converting a 10-minute MP3 to AAC in M4A (through the 16-bit PCM CAF),
//     divided by `ffmpeg -i in.mp3 -c:a aac -b:a 128k out.m4a` in the same run.
//   export-mp3: exporting a 10-minute recording with tags to MP3 (WAV, LAME, ID3), divided
//     by FFmpeg decoding it to WAV piped into the `lame` command line with the exporter's
//     VBR routine (`lame --vbr-old -V 4`).
//   split: splitting a 60-minute recording with markers into 10 parts (packets copied,
//     markers and photos carried into each part, every part flushed before any is put in
//     place), divided by a durable copy of the file (`cp`, then `sync` of the copy).

#include "BenchSupport.h"
#include "ContentEditor.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "M4AFileConverter.h"
#include "M4AMetadata.h"
#include "Mp3Exporter.h"
#include "TKAudioEditor.h"
#include "TKAudioFileConverter.h"
#include "TKFileManager.h"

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

namespace {

// Every external tool run by this benchmark gets up to this long.
constexpr int kToolTimeoutMs = 1800000;

bool run(const QString& program, const QStringList& args)
{
    return BenchSupport::runTool(program, args, kToolTimeoutMs);
}

bool ffmpeg(const QStringList& args)
{
    return BenchSupport::runFfmpeg(args, kToolTimeoutMs);
}

// The best of `rounds` timings of fn, in seconds; negative when fn fails. `cleanup` runs
// after each round, outside the timing.
double timeBest(int rounds, const std::function<bool()>& fn, const std::function<void()>& cleanup = {})
{
    double best = -1;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        const bool ok = fn();
        const double s = timer.nsecsElapsed() / 1e9;
        if (cleanup)
            cleanup();
        if (!ok)
            return -1;
        if (best < 0 || s < best)
            best = s;
    }
    return best;
}

// `ffmpeg -i in -f wav -` piped into `lame --vbr-old -V 4 - out`.
bool ffmpegIntoLame(const QString& in, const QString& out)
{
    const QString ffmpegExe = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    const QString lameExe = QStandardPaths::findExecutable(QStringLiteral("lame"));
    if (ffmpegExe.isEmpty() || lameExe.isEmpty()) {
        std::fprintf(stderr, "ffmpeg and lame are needed\n");
        return false;
    }
    QProcess decoder;
    QProcess encoder;
    decoder.setStandardOutputProcess(&encoder);
    decoder.start(ffmpegExe, {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", in, "-f", "wav", "-"});
    encoder.start(lameExe, {"--quiet", "--vbr-old", "-V", "4", "-", out});
    const bool decoded = decoder.waitForFinished(kToolTimeoutMs) && decoder.exitStatus() == QProcess::NormalExit
        && decoder.exitCode() == 0;
    const bool encoded = encoder.waitForFinished(kToolTimeoutMs) && encoder.exitStatus() == QProcess::NormalExit
        && encoder.exitCode() == 0;
    return decoded && encoded;
}

void report(const char* name, double value, double anchor, double goal)
{
    if (value < 0 || anchor <= 0) {
        std::printf("%s: failed\n", name);
        return;
    }
    std::printf("%s: %.3f (goal <= %g)\n", name, value / anchor, goal);
    std::fprintf(stderr, "  %s: %.3f s against %.3f s\n", name, value, anchor);
    std::fflush(stdout);
}

QVariantMap aacOptions()
{
    return {{QStringLiteral("format"), QVariant::fromValue(qlonglong(AudioFormatID::AAC))},
            {QStringLiteral("type"), QVariant::fromValue(qlonglong(AudioFileTypeID::M4A))}};
}

// A speech-like test signal: a tone that changes pitch, with some noise.
QString voiceSource(double seconds)
{
    return QStringLiteral("aevalsrc=0.3*sin(2*PI*(220+80*sin(2*PI*0.3*t))*t)+0.05*(random(0)-0.5):s=44100:d=%1")
        .arg(seconds);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QTemporaryDir temp;
    if (!dir.isValid() || !temp.isValid())
        return 1;
    qputenv("TMPDIR", QFile::encodeName(temp.path()));
    const QString mp3 = dir.filePath("talk.mp3");
    const QString m4a = dir.filePath("talk.m4a");
    // Names given on the command line choose the benchmarks to run.
    const QStringList names = app.arguments().mid(1);
    auto want = [&](const char* name) { return names.isEmpty() || names.contains(QLatin1String(name)); };

    // import-m4a
    if (!want("import-m4a")) {
    } else if (ffmpeg({"-f", "lavfi", "-i", voiceSource(600), "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k", mp3})) {
        const QString ours = dir.filePath("ours.m4a");
        const QString theirs = dir.filePath("theirs.m4a");
        TKAudioFileConverter converter;
        const double value = timeBest(2, [&] {
            QFile::remove(ours);
            return converter.convert(mp3, ours, aacOptions());
        });
        const double anchor = timeBest(2, [&] { return ffmpeg({"-i", mp3, "-c:a", "aac", "-b:a", "128k", theirs}); });
        report("import-m4a", value, anchor, 1.3);
    } else {
        std::printf("import-m4a: failed\n");
    }

    // export-mp3
    const bool haveRecording =
        ffmpeg({"-f", "lavfi", "-i", voiceSource(600), "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-f", "ipod", m4a});
    if (!want("export-mp3")) {
    } else if (haveRecording
        && M4AMetadata::writeRecordingItems(m4a, QStringLiteral("<Recording version=\"1.1\"/>"),
                                            QStringLiteral("Talk - notes;\n00:05 - Intro; \n"))) {
        const QString ours = dir.filePath("ours.mp3");
        const QString theirs = dir.filePath("theirs.mp3");
        const double value = timeBest(2, [&] { return Mp3Exporter::sharedExporter().exportM4A(m4a, ours); });
        const double anchor = timeBest(2, [&] { return ffmpegIntoLame(m4a, theirs); });
        report("export-mp3", value, anchor, 1.1);
    } else {
        std::printf("export-mp3: failed\n");
    }

    // split
    const QString hour = dir.filePath("Hour.m4a");
    if (!want("split")) {
    } else if (haveRecording && ffmpeg({"-stream_loop", "5", "-i", m4a, "-c", "copy", "-f", "ipod", hour})) {
        DocumentPtr doc = Document::doc();
        for (int i = 0; i < 60; ++i)
            doc->markers()->addMarkerAtOffset(i * 60.0 + 30, QStringLiteral("Marker %1").arg(i));
        doc->setModified(true);
        DocInfoArchFactory::instance().fileArch()->saveObject(doc.get(), hour, false);
        TKAudioEditor& editor = TKAudioEditor::instance();
        editor.setTagsEditor(std::make_shared<ContentEditor>());
        QVariantList cuts;
        for (int i = 1; i < 10; ++i)
            cuts.append(i * 360.0);
        const QVariantMap request {{"path", hour}, {"cut_lines", cuts}, {"operation", 2}};
        const QString parts = dir.filePath("Hour");
        auto removeParts = [&] { QDir(parts).removeRecursively(); };
        // A few tens of milliseconds each: the median of 9 rounds, the two taken in turn.
        const QString copy = dir.filePath("copy.m4a");
        std::vector<double> values;
        std::vector<double> anchors;
        for (int round = 0; round < 9; ++round) {
            values.push_back(timeBest(1, [&] {
                const QString folder = editor.editingOperation(request);
                return folder == parts && QDir(folder).entryList(QDir::Files).size() == 10;
            }, removeParts));
            anchors.push_back(timeBest(1, [&] {
                return run(QStringLiteral("cp"), {hour, copy}) && run(QStringLiteral("sync"), {copy});
            }, [&] { QFile::remove(copy); }));
        }
        std::sort(values.begin(), values.end());
        std::sort(anchors.begin(), anchors.end());
        const double value = values.front() < 0 ? -1 : values[values.size() / 2];
        const double anchor = anchors.front() < 0 ? -1 : anchors[anchors.size() / 2];
        report("split", value, anchor, 1.3);
        // For the record: the same split without the content editor's metadata writes.
        editor.setTagsEditor(nullptr);
        const double bare = timeBest(
            3, [&] { return !editor.editingOperation(request).isEmpty(); }, removeParts);
        std::fprintf(stderr, "  split without metadata: %.3f s (%.2f x cp)\n", bare, bare / anchor);
    } else {
        std::printf("split: failed\n");
    }
    return 0;
}
