#include "TKLog.h"
#include "TKSynchronizedItems.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <clocale>

namespace {

QDateTime at(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

void writeFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestSynchronizedItems : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_folder;

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_folder = m_dir.path() + "/" + QString::number(QRandomGenerator::global()->generate());
        QVERIFY(QDir().mkpath(m_folder));
        const QString folder = m_folder;
        TKSynchronizedItems::setDocumentsFolderProvider([folder] { return folder; });
    }

    void addAndReplace()
    {
        TKSynchronizedItems r;
        r.addItem("Meeting.m4a", at(1000), "Dropbox");
        QVERIFY(r.modified());
        QVERIFY(r.itemInfo("/Meeting.m4a", "Dropbox"));
        QCOMPARE(r.modificationDateOfItem("Meeting.m4a", "Dropbox"), at(1000));
        QVERIFY(r.save());
        QVERIFY(!r.modified());
        r.addItem("/Meeting.m4a", at(1000), "Dropbox");
        QVERIFY(!r.modified());
        r.addItem("/Meeting.m4a", at(2000), "Dropbox");
        QVERIFY(r.modified());
        QCOMPARE(r.modificationDateOfItem("/Meeting.m4a", "Dropbox"), at(2000));
        // Nothing for an empty path, identifier or date.
        r.addItem("", at(1), "Dropbox");
        r.addItem("/x", at(1), "");
        r.addItem("/y", QDateTime(), "Dropbox");
        QCOMPARE(r.synchronizedItemsForService("Dropbox")->size(), 1);
        QVERIFY(!r.synchronizedItemsForService("Other"));
        QVERIFY(!r.synchronizedItemsForService(""));
    }

    void renameMovesTheSubtreeOnly()
    {
        TKSynchronizedItems r;
        for (const char* p : {"/Lectures", "/Lectures/Week 1.m4a", "/Lectures/Old/Week 0.m4a", "/Lectures 2/x.m4a"})
            r.addItem(p, at(5), "Dropbox", "rev", "hash");
        QVERIFY(r.save());
        r.renameItem("/Lectures", "/lectures", "Dropbox");
        QVERIFY(r.modified());
        QStringList paths = r.synchronizedItemsForService("Dropbox")->keys();
        paths.sort();
        QCOMPARE(paths, (QStringList{"/Lectures 2/x.m4a", "/lectures", "/lectures/Old/Week 0.m4a", "/lectures/Week 1.m4a"}));
        QCOMPARE(r.itemInfo("/lectures/Week 1.m4a", "Dropbox")->rev, QStringLiteral("rev"));
        QVERIFY(r.save());
        r.renameItem("/Nothing", "/nothing", "Dropbox");
        QVERIFY(!r.modified());
    }

    void deleteRemovesTheSubtreeOnly()
    {
        TKSynchronizedItems r;
        for (const char* p : {"/Lectures", "/Lectures/Week 1.m4a", "/Lectures/Old", "/Lectures/Old/Week 0.m4a",
                              "/Lectures 2", "/Lectures 2/x.m4a", "/Meeting.m4a"})
            r.addItem(p, at(5), "Dropbox");
        r.deleteItem("Lectures", "Dropbox");
        QStringList left = r.synchronizedItemsForService("Dropbox")->keys();
        left.sort();
        QCOMPARE(left, (QStringList{"/Lectures 2", "/Lectures 2/x.m4a", "/Meeting.m4a"}));
        auto root = r.synchronizedItemsForFolder("/", "Dropbox");
        QVERIFY(root);
        root->sort();
        QCOMPARE(*root, (QStringList{"/Lectures 2", "/Meeting.m4a"}));
        QCOMPARE(*r.synchronizedItemsForFolder("/Lectures 2", "Dropbox"), QStringList{"/Lectures 2/x.m4a"});
        QVERIFY(!r.synchronizedItemsForFolder(QString(), "Dropbox"));
    }

    void roundTripKeepsDatesAndOptionalFields()
    {
        // Numbers are written in the C locale whatever the user's locale.
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
        {
            TKSynchronizedItems r;
            r.addItem("/Lectures/Week 1.m4a", at(1425819909123), "Dropbox", "rev1", "hash1");
            r.addItem("/Lectures", at(1425819909000), "Dropbox");
            QVERIFY(r.save());
        }
        std::setlocale(LC_NUMERIC, "C");
        const QByteArray text = readFile(TKSynchronizedItems::recordPath());
        QVERIFY(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SyncedItems version=\"1.1\">\n"));
        QVERIFY2(text.contains("<ModificationDate>1425819909.123000</ModificationDate>"), text.constData());
        QVERIFY(text.contains("\t\t<ID>Dropbox</ID>\n"));
        TKSynchronizedItems back;
        QVERIFY(back.load());
        auto info = back.itemInfo("/Lectures/Week 1.m4a", "Dropbox");
        QVERIFY(info);
        QCOMPARE(info->modificationDate, at(1425819909123));
        QCOMPARE(info->rev, QStringLiteral("rev1"));
        QCOMPARE(info->contentHash, QStringLiteral("hash1"));
        QVERIFY(info->modificationDate == at(1425819909123));
    }

    void readerRules()
    {
        writeFile(TKSynchronizedItems::recordPath(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SyncedItems version=\"1.1\">\n"
                  "<Service><id>Dropbox</id>"
                  "<Item><Path>/a.m4a</Path><ModificationDate>  12.5</ModificationDate></Item>"
                  "<Item><Path>/a.m4a</Path><ModificationDate>99</ModificationDate></Item>"
                  "<Item><Path>/nodate.m4a</Path></Item>"
                  "<Item><Path>/junk.m4a</Path><ModificationDate>junk</ModificationDate></Item>"
                  "<Item><Path>/exp.m4a</Path><ModificationDate>1.5e3</ModificationDate></Item>"
                  "<Item><Path></Path></Item>"
                  "</Service>"
                  "<Service><ID></ID></Service>"
                  "<Other/>"
                  "<Service><ID>Box</ID><Item><Path>/b</Path><ModificationDate>1</ModificationDate></Item></Service>"
                  "</SyncedItems>\n");
        TKSynchronizedItems r;
        QVERIFY(!r.load()); // repeated path, empty path, empty identifier, stray element
        QCOMPARE(r.modificationDateOfItem("/a.m4a", "Dropbox"), at(12500)); // the first entry counts
        QVERIFY(r.itemInfo("/nodate.m4a", "Dropbox"));
        QVERIFY(!r.itemInfo("/nodate.m4a", "Dropbox")->modificationDate.isValid());
        QCOMPARE(r.modificationDateOfItem("/junk.m4a", "Dropbox"), at(0));
        QCOMPARE(r.modificationDateOfItem("/exp.m4a", "Dropbox"), at(1500000));
        QCOMPARE(r.modificationDateOfItem("/b", "Box"), at(1000));
        // An entry without a date is written with the time of the save.
        r.addItem("/new", at(7), "Dropbox");
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        QVERIFY(r.save());
        TKSynchronizedItems back;
        back.load();
        QVERIFY(back.modificationDateOfItem("/nodate.m4a", "Dropbox") >= before);
    }

    // Dates keep their microseconds through a save and a load, and the local file's
    // identity goes with them; an entry of the older form (date with milliseconds, no
    // identity) reads as it always did.
    void microsecondsAndLocalIdentityRoundTrip()
    {
        {
            TKSynchronizedItems r;
            TKSynchronizedItems::ItemInfo info;
            info.setModificationMicros(1425819909123456);
            info.rev = "rev1";
            info.contentHash = "hash1";
            info.size = 42;
            info.inode = 123456789012;
            info.changeTimeNs = 1425819909123456789;
            info.localHash = "hash0";
            r.addItem("/a.m4a", info, "Dropbox");
            QVERIFY(r.modified());
            QVERIFY(r.save());
            r.addItem("/a.m4a", info, "Dropbox");
            QVERIFY(!r.modified());
            TKSynchronizedItems::ItemInfo before = info;
            before.setModificationMicros(-1500001); // before 1970
            r.addItem("/old.m4a", before, "Dropbox");
            QVERIFY(r.save());
        }
        const QByteArray text = readFile(TKSynchronizedItems::recordPath());
        QVERIFY2(text.contains("<ModificationDate>1425819909.123456</ModificationDate>"), text.constData());
        QVERIFY2(text.contains("<ModificationDate>-1.500001</ModificationDate>"), text.constData());
        TKSynchronizedItems back;
        QVERIFY(back.load());
        const auto info = back.itemInfo("/a.m4a", "Dropbox");
        QVERIFY(info);
        QCOMPARE(info->modificationMicros(), qint64(1425819909123456));
        QCOMPARE(info->modificationDate, at(1425819909123));
        QCOMPARE(info->size, qint64(42));
        QCOMPARE(info->inode, quint64(123456789012));
        QCOMPARE(info->changeTimeNs, qint64(1425819909123456789));
        QCOMPARE(info->recordedLocalHash(), QStringLiteral("hash0"));
        QCOMPARE(back.itemInfo("/old.m4a", "Dropbox")->modificationMicros(), qint64(-1500001));

        writeFile(TKSynchronizedItems::recordPath(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SyncedItems version=\"1.1\">\n"
                  "<Service><ID>Dropbox</ID>"
                  "<Item><Path>/b.m4a</Path><ModificationDate>1425819909.123000</ModificationDate><Rev>r</Rev></Item>"
                  "</Service></SyncedItems>\n");
        TKSynchronizedItems old;
        QVERIFY(old.load());
        const auto b = old.itemInfo("/b.m4a", "Dropbox");
        QVERIFY(b);
        QCOMPARE(b->modificationMicros(), qint64(1425819909123000));
        QCOMPARE(b->size, qint64(-1));
        QCOMPARE(b->inode, quint64(0));
        QCOMPARE(b->recordedLocalHash(), QString());
    }

    void wrongRootReadsNothing()
    {
        writeFile(TKSynchronizedItems::recordPath(),
                  "<Other><Service><ID>Dropbox</ID><Item><Path>/a</Path></Item></Service></Other>");
        TKSynchronizedItems r;
        QVERIFY(!r.load());
        QVERIFY(!r.synchronizedItemsForService("Dropbox"));
    }

    void saveWithoutChangesWritesNothing()
    {
        TKSynchronizedItems r;
        QVERIFY(r.save());
        QVERIFY(!QFile::exists(TKSynchronizedItems::recordPath()));
    }

    void deleteAllSavesAtOnce()
    {
        TKSynchronizedItems r;
        r.addItem("/a", at(1), "Dropbox");
        QVERIFY(r.save());
        r.deleteAllItemsForService("Dropbox");
        QVERIFY(!r.modified());
        TKSynchronizedItems back;
        back.load();
        QVERIFY(!back.synchronizedItemsForService("Dropbox"));
    }

    // A library folder whose record vanished (an unmounted drive) or was replaced is read
    // again before the next pass, instead of acting on entries of a file that is gone.
    void reloadsWhenTheFileVanishesOrChanges()
    {
        TKSynchronizedItems r;
        r.addItem("/a.m4a", at(1000), "Dropbox");
        QVERIFY(r.save());
        r.reloadIfChanged();
        QVERIFY(r.itemInfo("/a.m4a", "Dropbox"));
        QVERIFY(QFile::remove(TKSynchronizedItems::recordPath()));
        r.reloadIfChanged();
        QVERIFY(!r.synchronizedItemsForService("Dropbox"));

        TKSynchronizedItems other;
        other.addItem("/b.m4a", at(2000), "Dropbox");
        QVERIFY(other.save());
        r.reloadIfChanged();
        QVERIFY(r.itemInfo("/b.m4a", "Dropbox"));

        // A switch of the library folder reads the new folder's record.
        QTemporaryDir second;
        const QString folder = second.path();
        TKSynchronizedItems::setDocumentsFolderProvider([folder] { return folder; });
        r.reloadIfChanged();
        QVERIFY(!r.synchronizedItemsForService("Dropbox"));
    }
};

QTEST_GUILESS_MAIN(TestSynchronizedItems)
#include "tst_synchronizeditems.moc"
