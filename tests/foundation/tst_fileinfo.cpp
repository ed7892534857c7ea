/*
 * Checks trees of TKFileInfo nodes: changing child lists, removing and finding nodes, comparing
 * whole trees and copying them. Each test builds a small tree from node() and keeps the shared
 * pointers, so it can tell whether it got the very same node or only an equal one. That difference
 * runs through all of it: adding and removing go by identity, searching goes by path, and
 * comparison goes by content.
 */
#include "TKFileInfo.h"

#include <QtTest>

namespace {

// The path is only a label here: it does not place the node in a tree, and some tests put a node
// under a parent its path does not suggest.
TKFileInfoPtr node(const QString& path, quint64 size = 0, bool folder = false)
{
    TKFileInfoPtr n = TKFileInfo::fileInfo(path);
    n->setSize(size);
    n->setIsFolder(folder);
    return n;
}

// Lists one level only, in child order, so a comparison checks the order too. Each entry is
// dereferenced, so the list must hold no nulls.
QStringList paths(const TKFileInfoList& list)
{
    QStringList out;
    for (const TKFileInfoPtr& n : list)
        out << n->path();
    return out;
}

} // namespace

class TestFileInfo : public QObject {
    Q_OBJECT
private slots:
    void newNodeIsEmpty()
    {
        TKFileInfoPtr n = TKFileInfo::fileInfo();
        QVERIFY(n->path().isEmpty());
        QVERIFY(!n->isFolder());
        QCOMPARE(n->size(), quint64(0));
        // An invalid date stands for a missing one, which the equality table also relies on.
        QVERIFY(!n->modificationDate().isValid());
        QVERIFY(n->childItems().isEmpty());
    }

    void folderAnswerFollowsChildren()
    {
        TKFileInfoPtr parent = node("/p");
        QVERIFY(!parent->isFolder());
        TKFileInfoPtr child = node("/p/a");
        // The child alone makes the parent a folder. The stored flag stays false, as the answer
        // after the removal shows; only setIsFolder makes it last without children.
        parent->addChild(child);
        QVERIFY(parent->isFolder());
        parent->removeChilds({child});
        QVERIFY(!parent->isFolder());
        parent->setIsFolder(true);
        QVERIFY(parent->isFolder());
    }

    void addChildIgnoresMissingRepeatedAndCycles()
    {
        TKFileInfoPtr root = node("/r");
        TKFileInfoPtr a = node("/r/a");
        TKFileInfoPtr b = node("/r/a/b");
        root->addChild(nullptr);
        root->addChild(a);
        root->addChild(a);
        a->addChild(b);
        root->addChild(root); // itself
        // Nodes keep their children alive through shared pointers, so a cycle would never be freed
        // and a walk down the tree would not end. The tree is root, a, b at this point, which
        // makes both root and a ancestors of b.
        b->addChild(root);    // an ancestor: would make a cycle
        b->addChild(a);
        QCOMPARE(paths(root->childItems()), QStringList{"/r/a"});
        QCOMPARE(paths(a->childItems()), QStringList{"/r/a/b"});
        QVERIFY(b->childItems().isEmpty());
        // An equal but distinct node is another node.
        root->addChild(node("/r/a"));
        QCOMPARE(root->childCount(), 2);
    }

    void childItemsIsACopy()
    {
        TKFileInfoPtr root = node("/r");
        root->addChild(node("/r/a"));
        TKFileInfoList list = root->childItems();
        // Changes only the caller's list; the node still has one child.
        list.append(node("/r/b"));
        QCOMPARE(root->childCount(), 1);
        // Replaces the earlier child instead of adding to it and leaves out the null: three
        // entries go in, two are kept.
        root->setChildItems({node("/r/x"), node("/r/y"), nullptr});
        QCOMPARE(paths(root->childItems()), (QStringList{"/r/x", "/r/y"}));
        root->setChildItems({});
        QCOMPARE(root->childCount(), 0);
    }

    void removeChilds()
    {
        TKFileInfoPtr root = node("/r");
        TKFileInfoPtr a = node("/r/a"), b = node("/r/b"), c = node("/r/c");
        TKFileInfoPtr deep = node("/r/a/d");
        a->addChild(deep);
        root->setChildItems({a, b, c});
        // Only c and a match direct children by identity. The grandchild, the second node with the
        // path /r/a and the null are passed over without stopping the rest, so b remains.
        root->removeChilds({c, deep, node("/r/a"), nullptr, a});
        QCOMPARE(paths(root->childItems()), QStringList{"/r/b"});
        QCOMPARE(a->childCount(), 1); // only direct children are removed
    }

    void removeFileInfo()
    {
        TKFileInfoPtr root = node("/r");
        TKFileInfoPtr a = node("/r/a"), b = node("/r/b");
        TKFileInfoPtr a1 = node("/r/a/1"), b1 = node("/r/b/1");
        a->addChild(a1);
        b->addChild(b1);
        root->setChildItems({a, b});
        // Unlike removeChilds, this searches the whole tree: b1 hangs below b and is taken from
        // there. A second attempt finds nothing and returns false.
        QVERIFY(root->removeFileInfo(b1));
        QVERIFY(b->childItems().isEmpty());
        QVERIFY(!root->removeFileInfo(b1));
        QVERIFY(!root->removeFileInfo(node("/r/a/1"))); // by identity, not by path
        QVERIFY(!root->removeFileInfo(nullptr));
        // The node it is called on has no parent within the search, so it cannot be removed.
        QVERIFY(!root->removeFileInfo(root));
        QVERIFY(root->removeFileInfo(a));
        QCOMPARE(paths(root->childItems()), QStringList{"/r/b"});
    }

    void fileInfoByPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected"); // index into the built nodes, -1 none
        QTest::newRow("itself") << "/r" << 0;
        QTest::newRow("direct child") << "/r/b" << 3;
        // Two nodes carry this path. The walk visits /r, /r/a and then the node inside it, index
        // 2, before it gets to the later child of the root, index 5.
        QTest::newRow("depth first before later children") << "/r/x" << 2;
        // This node sits below /r/b despite its path, so the search must not skip branches whose
        // path is no prefix of the one wanted.
        QTest::newRow("deep") << "/r/a/1" << 4;
        QTest::newRow("no match") << "/r/zz" << -1;
        QTest::newRow("case differs") << "/R/b" << -1;
        QTest::newRow("empty path") << "" << -1;
    }
    void fileInfoByPath()
    {
        QFETCH(QString, path);
        QFETCH(int, expected);
        // /r { /r/a { /r/x }, /r/b, /r/x } ; /r/a/1 below /r/b
        TKFileInfoPtr r = node("/r"), a = node("/r/a"), ax = node("/r/x"), b = node("/r/b");
        TKFileInfoPtr a1 = node("/r/a/1"), x = node("/r/x");
        a->addChild(ax);
        b->addChild(a1);
        r->setChildItems({a, b, x});
        const TKFileInfoPtr built[] = {r, a, ax, b, a1, x};
        TKFileInfoPtr found = r->fileInfoByPath(path);
        if (expected < 0)
            QVERIFY(!found);
        else
            QCOMPARE(found.get(), built[expected].get());
    }

    void equality_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same content") << "" << true;
        QTest::newRow("path") << "path" << false;
        QTest::newRow("path case") << "pathcase" << false;
        QTest::newRow("size") << "size" << false;
        QTest::newRow("date") << "date" << false;
        QTest::newRow("date missing on one side") << "nodate" << false;
        QTest::newRow("same instant, other zone") << "zone" << true;
        QTest::newRow("folder flag") << "folder" << false;
        QTest::newRow("child order") << "order" << false;
        QTest::newRow("child count") << "count" << false;
        QTest::newRow("deep child size") << "deep" << false;
        QTest::newRow("missing and empty path") << "emptypath" << true;
    }
    void equality()
    {
        QFETCH(QString, change);
        QFETCH(bool, equal);
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1425819909);
        // Builds the same tree twice, the second time with the one change named by the row. Tests
        // on c affect only the changed tree; tests on change affect both.
        auto build = [&](bool changed) {
            const QString c = changed ? change : QString();
            TKFileInfoPtr r = node(c == "path" ? "/q" : c == "pathcase" ? "/R" : "/r", 10, true);
            // Both trees get a new path here, one null and one empty. Testing c instead would
            // compare a null path with "/r".
            if (change == "emptypath")
                r->setPath(changed ? QString() : QStringLiteral(""));
            r->setModificationDate(c == "nodate" ? QDateTime()
                                   : c == "date"  ? when.addMSecs(1)
                                   : c == "zone"  ? when.toUTC()
                                                  : when);
            if (c == "folder")
                r->setIsFolder(false);
            TKFileInfoPtr a = node("/r/a", c == "size" ? 2 : 1);
            TKFileInfoPtr b = node("/r/b", 1);
            b->addChild(node("/r/b/x", c == "deep" ? 6 : 5));
            if (change != "folder") // without children the flag alone tells folders apart
                r->setChildItems(c == "order" ? TKFileInfoList{b, a} : TKFileInfoList{a, b});
            if (c == "count")
                r->addChild(node("/r/c"));
            return r;
        };
        TKFileInfoPtr one = build(false), two = build(true);
        QCOMPARE(one->isEqualToFileInfo(two), equal);
        // Asked both ways round, because a comparison led by one side's children or date could
        // miss something present only on the other.
        QCOMPARE(two->isEqualToFileInfo(one), equal);
        QVERIFY(!one->isEqualToFileInfo(TKFileInfoPtr()));
    }

    void deepCopyIsIndependent()
    {
        TKFileInfoPtr r = node("/r", 0, true);
        TKFileInfoPtr a = node("/r/a", 3);
        a->setModificationDate(QDateTime::fromSecsSinceEpoch(100));
        r->addChild(a);
        TKFileInfoPtr copy = r->deepCopy();
        QVERIFY(copy->isEqualToFileInfo(r));
        QVERIFY(copy.get() != r.get());
        // Looked up through the copy, so it must be a new node. Setting its size to 4 while the
        // original keeps 3 shows that children are copied too, not shared.
        TKFileInfoPtr copiedA = copy->fileInfoByPath("/r/a");
        QVERIFY(copiedA && copiedA.get() != a.get());
        copiedA->setSize(4);
        QCOMPARE(a->size(), quint64(3));
        QVERIFY(!copy->isEqualToFileInfo(r));
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFileInfo)
#include "tst_fileinfo.moc"
