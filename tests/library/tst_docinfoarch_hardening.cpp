// What a library scan and the metadata readers make of odd things in the library folder:
// FIFOs and devices named like recordings or description files, temporaries left by a
// killed recorder, names that are not valid UTF-8, and oversized description files.

#include "Document.h"
#include "FileInfoArch.h"
#include "FolderInfoArch.h"
#include "TKDocInfoArch.h"
#include "TKFileManager.h"
#include "TKLog.h"
#include "tst_metadata_media.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace MetaMedia;

namespace {

QStringList titles(const TKTreeItemOldPtr& item)
{
    QStringList result;
    if (!item)
        return result;
    for (const TKTreeItemOldPtr& child : item->childItems())
        result << child->title();
    result.sort();
    return result;
}

int countLines(const TKLogCapture& log, const QString& fragment)
{
    int n = 0;
    for (const QString& line : log.lines())
        n += line.contains(fragment) ? 1 : 0;
    return n;
}

// Makes a file whose name is given as raw bytes (which need not be valid UTF-8).
bool makeRawNamedFile(const QByteArray& path, const QByteArray& content)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return ::close(fd) == 0 && ok;
}

} // namespace

class TstDocInfoArchHardening : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_lib;

    QString lib(const QString& relative) const { return m_lib + QLatin1Char('/') + relative; }
    bool recording(const QString& relative)
    {
        QDir().mkpath(QFileInfo(lib(relative)).absolutePath());
        return TestMedia::makeSilence(lib(relative), 0.2, 44100, 2, QStringLiteral("m4a"));
    }
    DocumentPtr scan() { return TKDocInfoArch::findDocs(m_lib, {QStringLiteral("m4a")}, true); }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_lib = m_dir->filePath(QStringLiteral("Library"));
        QVERIFY(QDir().mkpath(m_lib));
    }
    void cleanup() { m_dir.reset(); }

    // A FIFO or a link to a device named like a recording would block or never end the
    // reader: not a recording, for the library scan and for the sync's walk alike; logged
    // once however often the folder is scanned.
    void onlyRegularFilesAreRecordings()
    {
        QVERIFY2(recording(QStringLiteral("Real.m4a")), qPrintable(lastError()));
        QVERIFY2(recording(QStringLiteral("Target.m4a.data")), qPrintable(lastError()));
        QVERIFY(QFile::link(lib(QStringLiteral("Target.m4a.data")), lib(QStringLiteral("Linked.m4a"))));
        QCOMPARE(::mkfifo(QFile::encodeName(lib(QStringLiteral("Pipe.m4a"))).constData(), 0600), 0);
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), lib(QStringLiteral("Zero.m4a"))));
        QVERIFY(QDir().mkpath(lib(QStringLiteral("G"))));
        QCOMPARE(::mkfifo(QFile::encodeName(lib(QStringLiteral("G/Deep.M4A"))).constData(), 0600), 0);

        TKLogCapture log;
        for (int round = 0; round < 2; ++round) {
            DocumentPtr root = scan();
            QVERIFY(root);
            QCOMPARE(titles(root), QStringList({QStringLiteral("G"), QStringLiteral("Linked"), QStringLiteral("Real")}));
            QVERIFY(titles(root->docInfoByPath(lib(QStringLiteral("G")))).isEmpty());
            TKDocInfoArch worker;
            worker.load(root, true);
            for (const char* name : {"Real.m4a", "Linked.m4a"})
                QVERIFY(!root->docInfoByPath(lib(QLatin1String(name)))->needsReloading()); // read
        }
        for (const char* name : {"Pipe.m4a", "Zero.m4a", "G/Deep.M4A"})
            QCOMPARE(countLines(log, QStringLiteral("not a regular file:\n\t") + lib(QLatin1String(name))), 1);

        const TKFileInfoPtr walk = TKFileManager::instance().fileInfoForPath(m_lib, {QStringLiteral(".m4a")}, 1);
        QVERIFY(walk);
        QStringList names;
        for (const TKFileInfoPtr& child : walk->childItems())
            names << QFileInfo(child->path()).fileName();
        names.sort();
        QCOMPARE(names, QStringList({QStringLiteral("G"), QStringLiteral("Linked.m4a"), QStringLiteral("Real.m4a")}));

        // Asked directly, the recording reader refuses them as well.
        FileInfoArch arch;
        QVERIFY(!arch.infoFromMeta(lib(QStringLiteral("Pipe.m4a"))));
        QVERIFY(!arch.infoFromMeta(lib(QStringLiteral("Zero.m4a"))));
    }

    void groupDescriptionMustBeRegular_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("folder") << "folder";
    }
    void groupDescriptionMustBeRegular()
    {
        QFETCH(QString, kind);
        const QString file = lib(QStringLiteral(".folder_info.xml"));
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        else if (kind == QLatin1String("zero"))
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), file));
        else
            QVERIFY(QDir().mkpath(file));
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        group->setModified(false);
        FolderInfoArch arch;
        QVERIFY(!arch.loadObject(group.get(), m_lib));
        QVERIFY(group->modified());
        QVERIFY(!group->needsReloading());
    }

    // Description files come from outside: one over the cap is a failed load (logged), read
    // no further; one just under it loads.
    void oversizedDescriptionIsAFailedLoad_data()
    {
        QTest::addColumn<qint64>("notesSize");
        QTest::addColumn<bool>("loads");
        QTest::newRow("small") << qint64(1000) << true;
        QTest::newRow("just under the cap") << FolderInfoArch::kMaxDescriptionFileSize - 4096 << true;
        QTest::newRow("over the cap") << FolderInfoArch::kMaxDescriptionFileSize + 1 << false;
    }
    void oversizedDescriptionIsAFailedLoad()
    {
        QFETCH(qint64, notesSize);
        QFETCH(bool, loads);
        const QByteArray notes(notesSize, 'n');
        const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Group version=\"1.1\" big=\"" + notes
            + "\">\n\t<ID>G-1</ID>\n\t<Title>Talks</Title>\n\t<Description>kept notes</Description>\n</Group>\n";
        QVERIFY(writeFile(lib(QStringLiteral(".folder_info.xml")), xml));
        DocumentPtr group = Document::doc();
        group->setIsGroup(true);
        TKLogCapture log;
        FolderInfoArch arch;
        QCOMPARE(arch.loadObject(group.get(), m_lib), loads);
        QCOMPARE(group->description() == QStringLiteral("kept notes"), loads);
        QCOMPARE(log.contains(QStringLiteral("over the limit")), !loads);
    }

    // The recorder's hidden siblings left by a kill go with the next scan, unless the
    // recording they belong to is held (a recorder at work).
    void recorderTemporariesRemovedUnlessHeld()
    {
        QVERIFY2(recording(QStringLiteral("A.m4a")), qPrintable(lastError()));
        QVERIFY2(recording(QStringLiteral("G/B.m4a")), qPrintable(lastError()));
        const QStringList leftovers{QStringLiteral(".A.m4a.recording"), QStringLiteral(".A.m4a.finishing"),
                                    QStringLiteral("G/.B.m4a.recording"), QStringLiteral("G/.B.m4a.finishing"),
                                    QStringLiteral(".Gone.m4a.recording")};
        for (const QString& name : leftovers)
            QVERIFY(writeFile(lib(name), "half a recording"));
        QVERIFY(writeFile(lib(QStringLiteral("notes.recording")), "not hidden: not ours"));

        LockHolder holder(lib(QStringLiteral("G/B.m4a")));
        QVERIFY(holder.hold());
        TKLogCapture log;
        DocumentPtr root = scan();
        QCOMPARE(titles(root), QStringList({QStringLiteral("A"), QStringLiteral("G")}));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral(".A.m4a.recording"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral(".A.m4a.finishing"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral(".Gone.m4a.recording"))));
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("G/.B.m4a.recording"))));
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("G/.B.m4a.finishing"))));
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("notes.recording"))));
        QVERIFY(log.contains(QStringLiteral("FILES::Removed stale temporary file \".A.m4a.recording\"")));
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("A.m4a"))));

        holder.release();
        scan();
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("G/.B.m4a.recording"))));
        QVERIFY(!QFileInfo::exists(lib(QStringLiteral("G/.B.m4a.finishing"))));
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("G/B.m4a"))));
    }

    // A name that is not valid UTF-8 cannot be shown or synced: the file (or the folder with
    // everything in it) stays out, and the log says so once per name.
    void invalidUtf8NamesAreLogged()
    {
        QVERIFY2(recording(QStringLiteral("Real.m4a")), qPrintable(lastError()));
        const QByteArray root = QFile::encodeName(m_lib);
        QVERIFY(makeRawNamedFile(root + "/Caf\xe9.m4a", "latin-1 name"));
        QCOMPARE(::mkdir(root + "/Dir\xfe", 0755), 0);
        QVERIFY(makeRawNamedFile(root + "/Dir\xfe/Inside.m4a", "in a folder with a bad name"));
        QVERIFY(writeFile(lib(QStringLiteral("Caf\u00e9 ok.m4a")), "valid UTF-8 name"));

        TKLogCapture log;
        for (int round = 0; round < 2; ++round)
            QCOMPARE(titles(scan()), QStringList({QStringLiteral("Caf\u00e9 ok"), QStringLiteral("Real")}));
        QCOMPARE(countLines(log, QStringLiteral("not valid UTF-8")), 2);
        QCOMPARE(countLines(log, m_lib + QStringLiteral("/Caf%E9.m4a")), 1);
        QCOMPARE(countLines(log, m_lib + QStringLiteral("/Dir%FE")), 1);
        QVERIFY(!log.contains(QStringLiteral("Inside.m4a")));
    }
};

QTEST_GUILESS_MAIN(TstDocInfoArchHardening)
#include "tst_docinfoarch_hardening.moc"
