// Benchmarks of the Dropbox sync pass, against the local Dropbox server:
//   sync-idle-requests: the number of HTTP requests that a pass with no changes makes over
//     a library of 1,000 recordings in 50 folders that is in step with Dropbox (the anchor
//     is the library itself: it is brought in step by earlier passes of the same run).

#include "tests/sync/tst_dropboxrig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root.path() + "/config");
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + "/data"));

    DropboxRig rig(false, root.path());
    if (!rig.start()) {
        std::fprintf(stderr, "could not link to the local Dropbox server\n");
        return 1;
    }
    constexpr int folders = 50;
    constexpr int perFolder = 20;
    for (int f = 0; f < folders; ++f)
        for (int r = 0; r < perFolder; ++r)
            if (!rig.writeLocal(QStringLiteral("/Group %1/Recording %2.m4a").arg(f).arg(r),
                                QStringLiteral("id%1-%2|recording").arg(f).arg(r).toUtf8())) {
                std::fprintf(stderr, "could not write the library\n");
                return 1;
            }
    // In step: the first pass uploads everything, the second sees its own changes come back.
    QElapsedTimer timer;
    timer.start();
    rig.pass();
    rig.pass();
    const qint64 setupMs = timer.elapsed();
    if (DropboxRig::recordPaths().size() != folders * perFolder + folders) {
        std::fprintf(stderr, "the library did not come in step (%d recorded)\n", int(DropboxRig::recordPaths().size()));
        return 1;
    }
    const QStringList localBefore = rig.localTree();
    rig.server.clearRequests();
    timer.restart();
    rig.pass();
    const qint64 idleMs = timer.elapsed();
    const int requests = rig.server.requestCount();
    if (rig.localTree() != localBefore) {
        std::fprintf(stderr, "the idle pass changed the library\n");
        return 1;
    }
    std::fprintf(stderr, "setup %lld ms, idle pass %lld ms\n", (long long)setupMs, (long long)idleMs);
    std::printf("sync-idle-requests: %d (goal <= 1)\n", requests);
    return 0;
}
