// Benchmarks of the Dropbox sync pass's scaling, against the local Dropbox server:
//   sync-pass-scaling: the time of a pass with no changes over 10,000 recordings in 300
//     groups, divided by 10 times the time of the same pass over 1,000 recordings in 30
//     groups (the anchor, measured in the same run). A pass that costs O(folders + records)
//     gives about 1; one that costs folders x records gives about 10.

#include "tests/sync/tst_dropboxrig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

// The fastest of a few idle passes over a library of `groups` x `perGroup` recordings that
// is in step with Dropbox, in nanoseconds; -1 when the library did not come in step.
qint64 idlePassNs(const QString& root, int groups, int perGroup)
{
    DropboxRig rig(false, root);
    rig.server.setPageSize(2000);
    if (!rig.start())
        return -1;
    // The same small files on both sides: the first pass only aligns their dates and
    // records them, without a transfer.
    for (int g = 0; g < groups; ++g) {
        rig.server.createFolder(QStringLiteral("/Group %1").arg(g));
        for (int r = 0; r < perGroup; ++r) {
            const QString path = QStringLiteral("/Group %1/Recording %2.m4a").arg(g).arg(r);
            const QByteArray content = QStringLiteral("id%1-%2|recording").arg(g).arg(r).toUtf8();
            if (!rig.writeLocal(path, content) || rig.server.putFile(path, content).isEmpty())
                return -1;
        }
    }
    rig.pass();
    rig.pass();
    if (DropboxRig::recordPaths().size() != groups * perGroup + groups) {
        std::fprintf(stderr, "the library did not come in step (%d recorded)\n", int(DropboxRig::recordPaths().size()));
        return -1;
    }
    qint64 best = -1;
    for (int i = 0; i < 5; ++i) {
        rig.server.clearRequests();
        QElapsedTimer timer;
        timer.start();
        rig.pass();
        const qint64 ns = timer.nsecsElapsed();
        if (rig.server.requestCount() != 1 || rig.service->lastPass().uploads + rig.service->lastPass().downloads != 0) {
            std::fprintf(stderr, "the idle pass was not idle\n");
            return -1;
        }
        best = best < 0 ? ns : std::min(best, ns);
    }
    return best;
}

} // namespace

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

    const qint64 small = idlePassNs(root.path(), 30, 1000 / 30 + 1);
    const qint64 large = idlePassNs(root.path(), 300, 10000 / 300 + 1);
    if (small <= 0 || large <= 0)
        return 1;
    std::fprintf(stderr, "idle pass: %.1f ms over ~1,000 recordings, %.1f ms over ~10,000\n", small / 1e6, large / 1e6);
    std::printf("sync-pass-scaling: %.2f (goal <= 1.5)\n", double(large) / (10.0 * double(small)));
    return 0;
}
