// The metadata save in place under a journal: crashes and full disks at every step, the
// roll-back or roll-forward by the next scan or save, the copy path for files whose index is not last, and
// the checks of the index tables and of the file's type before anything is written.

#include "../library/tst_metadata_media.h"

#include "M4ABoxes.h"
#include "M4AJournal.h"
#include "M4AMetadata.h"
#include "DocInfoArchFactory.h"
#include "Document.h"
#include "FileInfoArch.h"
#include "TKDocInfoArch.h"
#include "TKFileLocker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using M4AMetadata::JournalFault;
using M4AMetadata::JournalStep;
using MetaMedia::fileHash;
using MetaMedia::hiddenTemporaries;
using MetaMedia::makeRecording;

const char kJournalSuffix[] = ".journal";

ino_t inodeOf(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

QString journalOf(const QString& path)
{
    return QFile::decodeName(M4AJournal::pathFor(QFile::encodeName(path)));
}

QString longDescription(const QString& path)
{
    const auto items = M4AMetadata::readRecordingItems(path);
    return items ? items->longDescription : QStringLiteral("<unreadable>");
}

// Whether FFmpeg decodes the recording to its end: as many samples as its length holds.
bool playsToTheEnd(const QString& path, double seconds)
{
    const QVector<qint16> samples = TestMedia::decodeMono16(path, 8000);
    return std::abs(samples.size() / 8000.0 - seconds) < 0.1;
}

QString xmlOfSize(const QString& word, int repeats)
{
    QString xml = QStringLiteral("<Recording>");
    for (int i = 0; i < repeats; ++i)
        xml += word;
    return xml + QStringLiteral("</Recording>");
}

// Overwrites 4 bytes at `offsetAfterType` bytes after the first "type" in the file.
bool patchBox(const QString& path, const char* type, int offsetAfterType, quint32 value)
{
    QByteArray bytes = MetaMedia::readAll(path);
    const qsizetype at = bytes.indexOf(type);
    if (at < 0)
        return false;
    const char v[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    bytes.replace(at + 4 + offsetAfterType, 4, QByteArray(v, 4));
    return MetaMedia::writeFile(path, bytes);
}

} // namespace

class TstM4AJournal : public QObject {
    Q_OBJECT

    QString m_oldXml = xmlOfSize(QStringLiteral("old "), 200);

    // A recording of 3 s with the old items; its hash and duration.
    bool makeSaved(const QString& path, QByteArray* hash, double* seconds)
    {
        if (!makeRecording(path, {QStringLiteral("title=T")}, 3.0))
            return false;
        if (!M4AMetadata::writeRecordingItems(path, m_oldXml, QStringLiteral("old")))
            return false;
        *hash = fileHash(path);
        *seconds = MetaMedia::probeDuration(path);
        return *seconds > 2.9;
    }

    // `count` recordings "Talk 0.m4a", "Talk 1.m4a"... in `dir`, each a copy of one saved with
    // the old items (its hash and duration); empty on failure.
    QStringList makeSavedCopies(const QTemporaryDir& dir, int count, QByteArray* hash, double* seconds)
    {
        QStringList paths{dir.filePath(QStringLiteral("Talk 0.m4a"))};
        if (!makeSaved(paths.first(), hash, seconds))
            return {};
        for (int i = 1; i < count; ++i) {
            paths << dir.filePath(QStringLiteral("Talk %1.m4a").arg(i));
            if (!QFile::copy(paths.first(), paths.last()))
                return {};
        }
        return paths;
    }

    // The hash of the recording as a complete save of `xml` (and the comments "new") leaves
    // it, saved on a copy beside it; empty on failure.
    static QByteArray savedHash(const QString& path, const QString& xml)
    {
        const QString twin = QFileInfo(path).absolutePath() + QStringLiteral("/Twin.m4a");
        if (!QFile::copy(path, twin) || !M4AMetadata::writeRecordingItems(twin, xml, QStringLiteral("new")))
            return {};
        const QByteArray hash = fileHash(twin);
        return QFile::remove(twin) ? hash : QByteArray();
    }

private slots:
    void cleanup()
    {
        M4AMetadata::setJournalHookForTesting({});
        M4AMetadata::setFaultHookForTesting({});
    }

    void savesInPlaceKeepingTheAudioAndTheInode_data()
    {
        QTest::addColumn<int>("repeats");
        QTest::newRow("index grows") << 5000;
        QTest::newRow("index shrinks") << 1;
    }
    void savesInPlaceKeepingTheAudioAndTheInode()
    {
        QFETCH(int, repeats);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Talk.m4a"));
        QByteArray hash;
        double seconds = 0;
        QVERIFY2(makeSaved(path, &hash, &seconds), qPrintable(MetaMedia::lastError()));
        const ino_t inode = inodeOf(path);
        M4ABoxes::Layout before;
        {
            const int fd = M4ABoxes::openRegular(QFile::encodeName(path), O_RDONLY);
            QVERIFY(fd >= 0);
            QVERIFY(M4ABoxes::readLayout(fd, &before, nullptr));
            ::close(fd);
        }
        QVERIFY(before.indexIsLast());
        const QByteArray audio = MetaMedia::readAll(path).left(before.moov.offset);

        bool copied = false;
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep step, const QString&) {
            copied = copied || step == M4AMetadata::SafeWriteStep::Synced;
            return false;
        });
        const QString xml = xmlOfSize(QStringLiteral("new "), repeats);
        QVERIFY(M4AMetadata::writeRecordingItems(path, xml, QStringLiteral("new")));
        QVERIFY(!copied);
        QCOMPARE(inodeOf(path), inode);
        QCOMPARE(longDescription(path), xml);
        const QByteArray after = MetaMedia::readAll(path);
        QCOMPARE(after.left(before.moov.offset), audio);
        QCOMPARE(after.size() > before.fileSize, repeats > 200);
        QVERIFY(playsToTheEnd(path, seconds));
        QVERIFY2(hiddenTemporaries(dir.path()).isEmpty(), qPrintable(hiddenTemporaries(dir.path()).join(',')));
    }

    void indexBeforeTheAudioTakesTheCopyPath()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Streamed.m4a"));
        QVERIFY2(makeRecording(path, {QStringLiteral("title=T")}, 2.0, 44100, true), qPrintable(MetaMedia::lastError()));
        const ino_t inode = inodeOf(path);
        bool copied = false;
        M4AMetadata::setFaultHookForTesting([&](M4AMetadata::SafeWriteStep step, const QString&) {
            copied = copied || step == M4AMetadata::SafeWriteStep::Synced;
            return false;
        });
        bool journaled = false;
        M4AMetadata::setJournalHookForTesting([&](JournalStep) {
            journaled = true;
            return std::optional<JournalFault>();
        });
        QVERIFY(M4AMetadata::writeRecordingItems(path, m_oldXml, QStringLiteral("c")));
        QVERIFY(copied);
        QVERIFY(!journaled);
        QVERIFY(inodeOf(path) != inode); // replaced by the copy
        QCOMPARE(longDescription(path), m_oldXml);
        QVERIFY(playsToTheEnd(path, MetaMedia::probeDuration(path)));
    }

    void fileWithASecondNameIsReplacedNotWrittenInto()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Talk.m4a"));
        QByteArray hash;
        double seconds = 0;
        QVERIFY2(makeSaved(path, &hash, &seconds), qPrintable(MetaMedia::lastError()));
        const QString second = dir.filePath(QStringLiteral("second name"));
        QVERIFY(::link(QFile::encodeName(path).constData(), QFile::encodeName(second).constData()) == 0);
        bool journaled = false;
        M4AMetadata::setJournalHookForTesting([&](JournalStep) {
            journaled = true;
            return std::optional<JournalFault>();
        });
        const QString xml = xmlOfSize(QStringLiteral("new "), 3);
        QVERIFY(M4AMetadata::writeRecordingItems(path, xml, QStringLiteral("new")));
        QVERIFY(!journaled);
        QCOMPARE(longDescription(path), xml);
        QCOMPARE(fileHash(second), hash); // the other name keeps what it had
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());
    }

    void interruptedSavesLeaveOldOrNewItems_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("recovery"); // "scan", "save" or "" (the save recovered itself)
        QTest::addColumn<int>("repeats");
        QTest::addColumn<bool>("whole"); // a crash left the new index whole in the file
        const int crash = int(JournalFault::Crash);
        const int fail = int(JournalFault::Fail);
        struct Row {
            const char* name;
            JournalStep step;
            bool whole;
        };
        const Row rows[] = {{"journal write", JournalStep::JournalWrite, false},
                            {"journal flushed", JournalStep::JournalSynced, false},
                            {"index write", JournalStep::IndexWrite, false},
                            {"index written", JournalStep::IndexWritten, true},
                            {"index flushed", JournalStep::IndexSynced, true},
                            {"index checked", JournalStep::Verified, true}};
        for (const Row& row : rows) {
            QTest::addRow("crash at %s, scan", row.name) << int(row.step) << crash << "scan" << 5000 << row.whole;
            QTest::addRow("crash at %s, next save", row.name) << int(row.step) << crash << "save" << 5000 << row.whole;
            QTest::addRow("crash at %s, shrinking", row.name) << int(row.step) << crash << "scan" << 1 << row.whole;
            QTest::addRow("disk full at %s", row.name) << int(row.step) << fail << "" << 5000 << false;
        }
    }
    void interruptedSavesLeaveOldOrNewItems()
    {
        QFETCH(int, step);
        QFETCH(int, fault);
        QFETCH(QString, recovery);
        QFETCH(int, repeats);
        QFETCH(bool, whole);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Talk.m4a"));
        QByteArray hash;
        double seconds = 0;
        QVERIFY2(makeSaved(path, &hash, &seconds), qPrintable(MetaMedia::lastError()));
        const ino_t inode = inodeOf(path);
        const QByteArray newHash = savedHash(path, xmlOfSize(QStringLiteral("new "), repeats)); // a complete save's
        QVERIFY(!newHash.isEmpty());

        int hits = 0;
        M4AMetadata::setJournalHookForTesting([&](JournalStep s) -> std::optional<JournalFault> {
            if (int(s) != step)
                return std::nullopt;
            ++hits;
            return JournalFault(fault);
        });
        const QString newXml = xmlOfSize(QStringLiteral("new "), repeats);
        QVERIFY(!M4AMetadata::writeRecordingItems(path, newXml, QStringLiteral("new")));
        M4AMetadata::setJournalHookForTesting({});
        QCOMPARE(hits, 1);
        QCOMPARE(inodeOf(path), inode);

        if (recovery.isEmpty()) {
            // A failure rolls back at once: the file is as it was, and no journal is left.
            QVERIFY(!QFileInfo::exists(journalOf(path)));
        } else {
            // A crash leaves the journal (whole, or cut short while it was written).
            QVERIFY(QFileInfo::exists(journalOf(path)));
            if (recovery == QLatin1String("scan")) {
                QVERIFY(TKDocInfoArch::findDocs(dir.path(), {QStringLiteral("m4a")}, true));
            } else {
                QVERIFY(M4AMetadata::writeRecordingItems(path, newXml, QStringLiteral("new")));
                QCOMPARE(longDescription(path), newXml);
                QCOMPARE(inodeOf(path), inode);
                QVERIFY(playsToTheEnd(path, seconds));
                QVERIFY(hiddenTemporaries(dir.path()).isEmpty());
                return;
            }
        }
        // The recovery keeps a new index that is whole in the file, and puts the old one back
        // otherwise.
        QCOMPARE(fileHash(path), whole ? newHash : hash);
        QCOMPARE(longDescription(path), whole ? newXml : m_oldXml);
        QVERIFY(!QFileInfo::exists(journalOf(path)));
        QCOMPARE(inodeOf(path), inode);
        QVERIFY(std::abs(MetaMedia::probeDuration(path) - seconds) < 0.01);
        QVERIFY(playsToTheEnd(path, seconds));
        // The scan removes the scratch file a crash leaves; nothing else is left behind.
        M4AMetadata::removeStaleSafeWriteTemporaries(dir.path());
        QVERIFY2(hiddenTemporaries(dir.path()).isEmpty(), qPrintable(hiddenTemporaries(dir.path()).join(',')));
    }

    // A batch of recordings saved together: each in place (its inode kept, its audio
    // untouched), a recording whose index comes first by the copy, a path given twice
    // written with its later edit, and no journal left.
    void batchSavesEachRecording()
    {
        QTemporaryDir dir;
        QByteArray hash;
        double seconds = 0;
        const QStringList paths = makeSavedCopies(dir, 6, &hash, &seconds);
        QVERIFY2(!paths.isEmpty(), qPrintable(MetaMedia::lastError()));
        const QString& first = paths.first();
        const QString streamed = dir.filePath(QStringLiteral("Streamed.m4a"));
        QVERIFY2(makeRecording(streamed, {}, 1.0, 44100, true), qPrintable(MetaMedia::lastError()));
        QList<ino_t> inodes;
        for (const QString& p : paths)
            inodes << inodeOf(p);
        const QByteArray audio = MetaMedia::readAll(first).left(QFileInfo(first).size() - 4096);

        QVector<M4AMetadata::RecordingWrite> writes;
        for (int i = 0; i < paths.size(); ++i)
            writes.append({paths[i], xmlOfSize(QStringLiteral("n%1 ").arg(i), i == 2 ? 5000 : 1), QStringLiteral("c")});
        writes.append({streamed, xmlOfSize(QStringLiteral("s "), 3), QStringLiteral("c")});
        writes.append({paths[1], xmlOfSize(QStringLiteral("later "), 3), QStringLiteral("c")});
        const QVector<bool> results = M4AMetadata::writeRecordingItems(writes);
        QCOMPARE(results, QVector<bool>(writes.size(), true));
        for (int i = 0; i < paths.size(); ++i) {
            QCOMPARE(longDescription(paths[i]), i == 1 ? xmlOfSize(QStringLiteral("later "), 3)
                                                        : xmlOfSize(QStringLiteral("n%1 ").arg(i), i == 2 ? 5000 : 1));
            QCOMPARE(inodeOf(paths[i]), inodes[i]);
            QVERIFY(MetaMedia::readAll(paths[i]).startsWith(audio));
        }
        QCOMPARE(longDescription(streamed), xmlOfSize(QStringLiteral("s "), 3));
        QVERIFY(playsToTheEnd(paths[2], seconds));
        QVERIFY2(hiddenTemporaries(dir.path()).isEmpty(), qPrintable(hiddenTemporaries(dir.path()).join(',')));
    }

    // The same failure points as for a save alone, hit by every recording of a batch: each
    // recording ends with its old or its new items, whole, and the next scan (or save)
    // leaves no journal.
    void interruptedBatchLeavesOldOrNewItems_data()
    {
        interruptedSavesLeaveOldOrNewItems_data();
    }
    void interruptedBatchLeavesOldOrNewItems()
    {
        QFETCH(int, step);
        QFETCH(int, fault);
        QFETCH(QString, recovery);
        QFETCH(int, repeats);
        QFETCH(bool, whole);
        QTemporaryDir dir;
        QByteArray hash;
        double seconds = 0;
        QStringList paths = makeSavedCopies(dir, 5, &hash, &seconds);
        QVERIFY2(!paths.isEmpty(), qPrintable(MetaMedia::lastError()));
        const QString first = paths.first();
        const QString newXml = xmlOfSize(QStringLiteral("new "), repeats);
        const QByteArray newHash = savedHash(first, newXml); // a complete save's
        QVERIFY(!newHash.isEmpty());
        QVector<M4AMetadata::RecordingWrite> writes;
        for (const QString& p : paths)
            writes.append({p, newXml, QStringLiteral("new")});

        std::atomic<int> hits{0};
        M4AMetadata::setJournalHookForTesting([&](JournalStep s) -> std::optional<JournalFault> {
            if (int(s) != step)
                return std::nullopt;
            ++hits;
            return JournalFault(fault);
        });
        QCOMPARE(M4AMetadata::writeRecordingItems(writes), QVector<bool>(writes.size(), false));
        M4AMetadata::setJournalHookForTesting({});
        // The journal is written once for the batch, every later step once for each recording.
        QCOMPARE(hits.load(), step == int(JournalStep::JournalWrite) ? 1 : int(paths.size()));

        if (recovery.isEmpty()) {
            QVERIFY2(hiddenTemporaries(dir.path()).isEmpty(), qPrintable(hiddenTemporaries(dir.path()).join(',')));
        } else {
            QCOMPARE(hiddenTemporaries(dir.path()), QStringList{QStringLiteral(".murmelo-batch.journal")});
            if (recovery == QLatin1String("scan")) {
                QVERIFY(TKDocInfoArch::findDocs(dir.path(), {QStringLiteral("m4a")}, true));
            } else {
                // The next save of one recording recovers the whole batch first.
                QVERIFY(M4AMetadata::writeRecordingItems(first, newXml, QStringLiteral("new")));
                QCOMPARE(longDescription(first), newXml);
                paths.removeFirst();
            }
        }
        for (const QString& p : paths) {
            QCOMPARE(fileHash(p), whole ? newHash : hash);
            QCOMPARE(longDescription(p), whole ? newXml : m_oldXml);
        }
        QVERIFY(playsToTheEnd(paths.last(), seconds));
        QVERIFY2(hiddenTemporaries(dir.path()).isEmpty(), qPrintable(hiddenTemporaries(dir.path()).join(',')));
    }

    // A save of a recording beside a batch that is writing (the batch's journal in the
    // folder) goes ahead; a recording of the batch is not written into by another save.
    void saveBesideARunningBatch()
    {
        QTemporaryDir dir;
        QByteArray hash;
        double seconds = 0;
        const QStringList paths = makeSavedCopies(dir, 4, &hash, &seconds);
        QVERIFY2(!paths.isEmpty(), qPrintable(MetaMedia::lastError()));
        const QString& first = paths.first();
        QVector<M4AMetadata::RecordingWrite> writes;
        for (const QString& p : paths)
            writes.append({p, xmlOfSize(QStringLiteral("batch "), 2), QStringLiteral("b")});
        const QString beside = dir.filePath(QStringLiteral("Beside.m4a"));
        QVERIFY(QFile::copy(first, beside));
        std::atomic<bool> asked{false};
        bool besideSaved = false;
        bool batchMemberSaved = true;
        M4AMetadata::setJournalHookForTesting([&](JournalStep s) -> std::optional<JournalFault> {
            if (s == JournalStep::IndexWrite && !asked.exchange(true)) {
                besideSaved = M4AMetadata::writeRecordingItems(beside, xmlOfSize(QStringLiteral("beside "), 2), QStringLiteral("s"));
                batchMemberSaved = M4AMetadata::writeRecordingItems(first, xmlOfSize(QStringLiteral("other "), 2), QStringLiteral("s"));
            }
            return std::nullopt;
        });
        QCOMPARE(M4AMetadata::writeRecordingItems(writes), QVector<bool>(writes.size(), true));
        M4AMetadata::setJournalHookForTesting({});
        QVERIFY(besideSaved);
        QVERIFY(!batchMemberSaved);
        QCOMPARE(longDescription(beside), xmlOfSize(QStringLiteral("beside "), 2));
        QCOMPARE(longDescription(first), xmlOfSize(QStringLiteral("batch "), 2));
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());
    }

    // The first save pass over recordings that have no items yet writes them all together,
    // in the tree's order, with the group.
    void savePassStampsANewLibrary()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("Group"));
        QVERIFY(QDir().mkpath(folder));
        const QString first = folder + QStringLiteral("/Plain 0.m4a");
        QVERIFY2(makeRecording(first, {}, 1.0), qPrintable(MetaMedia::lastError()));
        QStringList paths{first};
        for (int i = 1; i < 8; ++i) {
            paths << folder + QStringLiteral("/Plain %1.m4a").arg(i);
            QVERIFY(QFile::copy(first, paths.last()));
        }
        TKDocumentInfo::setLibraryFolderSource([&dir] { return dir.path(); });
        const DocumentPtr root = TKDocInfoArch::findDocs(dir.path(), {QStringLiteral("m4a")}, true);
        QVERIFY(root);
        TKDocInfoArch worker;
        worker.load(root, true);
        const TKTreeItemOldList modified = root->modifiedItems();
        QVERIFY(modified.size() >= paths.size());
        const TKTreeItemOldList saved = worker.save(root, true);
        QCOMPARE(saved, modified);
        QVERIFY(root->modifiedItems().isEmpty());
        for (const QString& p : paths) {
            const QString xml = longDescription(p);
            QVERIFY2(xml.contains(QStringLiteral("<ID>")), qPrintable(p));
            QCOMPARE(M4AMetadata::readRecordingItems(p)->genre, QStringLiteral("Voice Recording"));
        }
        QVERIFY(hiddenTemporaries(folder).isEmpty());
        TKDocumentInfo::setLibraryFolderSource({});
    }

    // A recording that another thread holds for a moment when the pass reaches it is
    // written once the others are.
    void savePassTriesAHeldRecordingAgain()
    {
        QTemporaryDir dir;
        QByteArray hash;
        double seconds = 0;
        const QStringList paths = makeSavedCopies(dir, 5, &hash, &seconds);
        QVERIFY2(!paths.isEmpty(), qPrintable(MetaMedia::lastError()));
        std::vector<DocumentPtr> docs;
        QVector<Document*> list;
        for (int i = 0; i < 5; ++i) {
            docs.push_back(Document::doc());
            docs.back()->setTitle(QStringLiteral("Talk %1").arg(i));
            docs.back()->setModified(true);
            list.append(docs.back().get());
        }
        // Another thread holds the first recording until the pass has written the others'
        // indexes.
        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        bool release = false;
        std::thread holder([&] {
            std::unique_lock<std::mutex> lock(m);
            TKFileLocker::instance().tryLockFile(paths[0]);
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            TKFileLocker::instance().unlockFile(paths[0]);
            held = false;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return held; });
        }
        M4AMetadata::setJournalHookForTesting([&](JournalStep s) -> std::optional<JournalFault> {
            if (s == JournalStep::Verified) {
                std::unique_lock<std::mutex> lock(m);
                release = true;
                cv.notify_all();
                cv.wait(lock, [&] { return !held; });
            }
            return std::nullopt;
        });
        const QVector<bool> saved = DocInfoArchFactory::instance().fileArch()->saveObjects(list, paths);
        M4AMetadata::setJournalHookForTesting({});
        holder.join();
        QCOMPARE(saved, QVector<bool>(5, true));
        for (int i = 0; i < 5; ++i) {
            QVERIFY(!docs[size_t(i)]->modified());
            QVERIFY(longDescription(paths[i]).contains(docs[size_t(i)]->ID()));
        }
    }

    void journalsThatAreNotOursOrStale()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Talk.m4a"));
        QByteArray hash;
        double seconds = 0;
        QVERIFY2(makeSaved(path, &hash, &seconds), qPrintable(MetaMedia::lastError()));

        // A hidden file named like a journal but not written by us is left alone.
        const QString foreign = dir.filePath(QStringLiteral(".notes") + QLatin1String(kJournalSuffix));
        QVERIFY(MetaMedia::writeFile(foreign, "someone else's"));
        QVERIFY(M4AMetadata::removeStaleSafeWriteTemporaries(dir.path()).isEmpty());
        QVERIFY(QFileInfo::exists(foreign));

        // A crashed save's journal whose recording was replaced since (a new file at the
        // name) is only removed: the new file is not touched.
        M4AMetadata::setJournalHookForTesting([](JournalStep s) -> std::optional<JournalFault> {
            return s == JournalStep::IndexWritten ? std::optional<JournalFault>(JournalFault::Crash) : std::nullopt;
        });
        QVERIFY(!M4AMetadata::writeRecordingItems(path, xmlOfSize(QStringLiteral("x"), 3), QStringLiteral("new")));
        M4AMetadata::setJournalHookForTesting({});
        const QString replacement = dir.filePath(QStringLiteral("replacement"));
        QVERIFY(makeRecording(replacement, {}, 1.0));
        const QByteArray replacementHash = fileHash(replacement);
        QVERIFY(::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(path).constData()) == 0);
        QCOMPARE(M4AMetadata::removeStaleSafeWriteTemporaries(dir.path()), QStringList {journalOf(path)});
        QCOMPARE(fileHash(path), replacementHash);
        QVERIFY(QFileInfo::exists(foreign));
    }

    void oversizedIndexTablesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("box");
        QTest::addColumn<int>("field"); // byte offset after the box's type
        QTest::addColumn<quint32>("value");
        QTest::newRow("stsz count") << QByteArray("stsz") << 8 << 0x7fffffffu;
        QTest::newRow("stsz fixed size past the file") << QByteArray("stsz") << 4 << 0x00ffffffu;
        QTest::newRow("stco count") << QByteArray("stco") << 4 << 0x3fffffffu;
        QTest::newRow("stts count") << QByteArray("stts") << 4 << 0x1fffffffu;
        QTest::newRow("stsc count") << QByteArray("stsc") << 4 << 0x10000000u;
        QTest::newRow("stsd count") << QByteArray("stsd") << 4 << 0x10000000u;
        QTest::newRow("moov size past the file") << QByteArray("moov") << -8 << 0x7ffffff0u;
    }
    void oversizedIndexTablesAreRefused()
    {
        QFETCH(QByteArray, box);
        QFETCH(int, field);
        QFETCH(quint32, value);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Crafted.m4a"));
        QVERIFY2(makeRecording(path, {QStringLiteral("title=T")}, 2.0), qPrintable(MetaMedia::lastError()));
        QVERIFY(patchBox(path, box.constData(), field, value));
        const QByteArray hash = fileHash(path);
        const qint64 size = QFileInfo(path).size();

        QString error;
        QVERIFY(!M4ABoxes::checkFile(path, &error));
        QVERIFY2(error.contains(QString::fromLatin1(box)), qPrintable(error));
        QVERIFY(!M4AMetadata::writeRecordingItems(path, m_oldXml, QStringLiteral("c")));
        QCOMPARE(fileHash(path), hash);
        QCOMPARE(QFileInfo(path).size(), size);
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());
    }

    // A blocking open of a FIFO would hang here for good (no writer ever comes).
    void fifoNamedLikeARecordingFailsAtOnce()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Pipe.m4a"));
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        QVERIFY(!M4AMetadata::writeRecordingItems(path, m_oldXml, QStringLiteral("c")));
        QVERIFY(!M4ABoxes::checkFile(path, nullptr));
        QVERIFY(M4ABoxes::openRegular(QFile::encodeName(path), O_RDONLY) < 0);
        QVERIFY(hiddenTemporaries(dir.path()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstM4AJournal)
#include "tst_m4ajournal.moc"
