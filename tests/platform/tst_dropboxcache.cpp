// The Dropbox metadata cache keeps its index and its tree in step whatever the listings
// hold: entries in any order, names that disagree with their path_lower, display paths that
// disagree with it, names that fold alike.
#include "DropboxMetadataCache.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// A display left out is a null string and becomes the lower path; the test is isNull, so a caller
// can still pass an empty display and have it sent as it is.
QJsonObject folder(const QString& name, const QString& lower, const QString& display = QString())
{
    return {{".tag", "folder"}, {"name", name}, {"path_lower", lower},
            {"path_display", display.isNull() ? lower : display}, {"id", "id:" + lower}};
}

QJsonObject file(const QString& name, const QString& lower, const QString& display = QString())
{
    return {{".tag", "file"}, {"name", name}, {"path_lower", lower}, {"path_display", display.isNull() ? lower : display},
            {"id", "id:" + lower}, {"rev", "a1"}, {"size", 1}, {"server_modified", "2015-03-08T14:05:09Z"},
            {"client_modified", "2015-03-08T14:05:09Z"}};
}

// A deletion carries no id and no display path. Its name is cut from the lower path after the last
// slash, so "/trip/a.m4a" gives "a.m4a".
QJsonObject deleted(const QString& lower) { return {{".tag", "deleted"}, {"name", lower.mid(lower.lastIndexOf('/') + 1)}, {"path_lower", lower}}; }

// Every node reachable from the root, counted through the public listing; each one found
// again by its own path.
int walk(const DropboxMetadataCache& cache, const DropboxPath& path)
{
    int count = 0;
    const auto children = cache.children(path);
    if (!children)
        return 0;
    for (const DropboxFileInfo& child : *children) {
        const auto again = cache.lookup(child.path);
        // The large negative value outweighs the few thousand nodes these tests can add on the way
        // up, so one node that is not found again makes the total differ from count().
        if (!again || again->pathLower != child.pathLower)
            return -1000000;
        // A file counts as 1; a folder counts as 1 plus everything below it.
        count += 1 + (child.isFolder ? walk(cache, child.path) : 0);
    }
    return count;
}

} // namespace

class TestDropboxCache : public QObject {
    Q_OBJECT

private slots:
    void indexAndTreeAgree_data()
    {
        QTest::addColumn<QJsonArray>("entries");
        QTest::addColumn<QStringList>("found");   // paths that must be found
        QTest::addColumn<QStringList>("missing"); // paths that must not
        // The folder entry is refused because "Trip" does not lower to "tsip", yet the file still
        // arrives under "/trip". Both deletions follow, so neither spelling may leave a node
        // behind.
        QTest::newRow("name and path_lower disagree")
            << QJsonArray{folder("Trip", "/tsip", "/Trip"), file("Interview.m4a", "/trip/interview.m4a", "/Trip/Interview.m4a"),
                          deleted("/tsip"), deleted("/trip")}
            << QStringList{} << QStringList{"/Trip", "/tsip", "/Trip/Interview.m4a"};
        QTest::newRow("children before their parents")
            << QJsonArray{file("c.m4a", "/a/b/c.m4a", "/A/B/c.m4a"), folder("A", "/a"), folder("B", "/a/b")}
            << QStringList{"/A", "/a/B", "/A/B/c.m4a"} << QStringList{};
        // The lower path decides where an entry goes. A display path in another folder must not
        // bring that folder into being.
        QTest::newRow("display path not the lowered one")
            << QJsonArray{file("y.m4a", "/x/y.m4a", "/Other/y.m4a")} << QStringList{"/x/y.m4a"} << QStringList{"/Other"};
        // Both small sigmas have the same capital, but the lower paths differ. With both lists
        // empty, the row rests on the count and on the final removal alone.
        QTest::newRow("names that fold alike")
            << QJsonArray{folder("Σ", "/σ"), file("a.m4a", "/σ/a.m4a"), folder("ς", "/ς"), file("b.m4a", "/ς/b.m4a")}
            << QStringList{} << QStringList{};
        // The file comes back with no new entry for its folder, so the cache has to supply the
        // missing parent again.
        QTest::newRow("a folder deleted before its children")
            << QJsonArray{folder("A", "/a"), file("b.m4a", "/a/b.m4a"), deleted("/a"), file("b.m4a", "/a/b.m4a")}
            << QStringList{"/a/b.m4a"} << QStringList{};
        QTest::newRow("a file replaced by a folder of its name")
            << QJsonArray{file("a", "/a"), folder("A", "/a"), file("b.m4a", "/a/b.m4a")} << QStringList{"/A/b.m4a"}
            << QStringList{};
    }
    void indexAndTreeAgree()
    {
        QFETCH(QJsonArray, entries);
        QFETCH(QStringList, found);
        QFETCH(QStringList, missing);
        DropboxMetadataCache cache;
        // Results of applyEntry are not checked here, since some rows hold entries that are meant
        // to be refused.
        for (const QJsonValue& entry : entries)
            cache.applyEntry(entry.toObject());
        QCOMPARE(walk(cache, DropboxPath::root()), cache.count());
        for (const QString& path : found)
            QVERIFY2(cache.lookup(DropboxPath(path)), qPrintable(path));
        for (const QString& path : missing)
            QVERIFY2(!cache.lookup(DropboxPath(path)), qPrintable(path));
        // Everything removed, from the top: nothing is left in the index either.
        const auto top = cache.children(DropboxPath::root());
        QVERIFY(top);
        // Only top-level items are removed by name; the count reaches 0 only if each takes its
        // whole subtree out of the index.
        for (const DropboxFileInfo& info : *top)
            cache.removeLower(info.pathLower);
        QCOMPARE(cache.count(), 0);
    }

    // A listing thousands of folders deep: the levels that fit are kept, the rest refused.
    void deepListing()
    {
        DropboxMetadataCache cache;
        QString lower;
        int taken = 0;
        for (int depth = 0; depth < 3000; ++depth) {
            lower += QStringLiteral("/d");
            taken += cache.applyEntry(folder(QStringLiteral("d"), lower)) ? 1 : 0;
        }
        // Each level adds the two bytes "/d", so half of kMaxPathBytes levels fit. The loop's 3000
        // levels make 6000 bytes, which has to stay above the limit for any refusal to occur.
        QCOMPARE(taken, DropboxMetadataCache::kMaxPathBytes / 2);
        QCOMPARE(cache.count(), taken);
        QVERIFY(!cache.applyEntry(file(QStringLiteral("f.m4a"), lower + QStringLiteral("/f.m4a"))));
        QCOMPARE(walk(cache, DropboxPath::root()), cache.count());
    }

    void mismatchedNameIsRefused()
    {
        DropboxMetadataCache cache;
        QVERIFY(!cache.applyEntry(folder("Trip", "/tsip")));
        QVERIFY(cache.applyEntry(folder("Trip", "/trip")));
        // The refused entry must leave nothing behind, so only the second folder is counted.
        QCOMPARE(cache.count(), 1);
    }
};

// Q_OBJECT sits in a source file here, so the moc output has to be included below the class for
// the test to link.
QTEST_GUILESS_MAIN(TestDropboxCache)
#include "tst_dropboxcache.moc"
