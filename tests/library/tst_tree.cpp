// The tree item base: notices and batches, loading mode, children, titles, copies; and the
// tree operations: validation of IDs and stored order, index paths, moves and search.

#include "Document.h"
#include "TKLog.h"
#include "TKTreeItemOld.h"

#include <QtTest>

namespace {

// Records every notice it receives, in order: "C:<ids>" or "S:<ids>" (IDs sorted).
struct Listener : TKTreeItemOldDelegate {
    QStringList log;
    // Runs after the notice is logged and while it is still being delivered, so a test can change
    // the tree from inside a notice.
    std::function<void(const QStringList&)> onChange;
    void treeItemsChanged(const QStringList& ids) override
    {
        // Sorted so that an expected entry does not depend on the order in which a batch collected
        // its IDs.
        QStringList s = ids;
        s.sort();
        log << QStringLiteral("C:") + s.join(QLatin1Char(','));
        if (onChange)
            onChange(ids);
    }
    void treeItemsStateChanged(const QStringList& ids) override
    {
        QStringList s = ids;
        s.sort();
        log << QStringLiteral("S:") + s.join(QLatin1Char(','));
    }
};

// Makes an item that looks freshly loaded. The setters run in loading mode, so they leave it
// unmodified, and the reloading flag is cleared because validation treats a tree with such an item
// as not fully loaded. The ID doubles as the title.
TKTreeItemOldPtr item(const QString& id, bool group = false)
{
    auto i = std::make_shared<TKTreeItemOld>();
    i->beginLoading();
    i->setID(id);
    i->setTitle(id);
    i->setIsGroup(group);
    i->endLoading();
    i->setNeedsReloading(false);
    return i;
}

// root(r) -> g(group) -> a, b ; root -> c
struct Tree {
    // The fields keep direct pointers to the items, so an item taken out of the tree by a test
    // lives on until its field is reset.
    TKTreeItemOldPtr root = item(QStringLiteral("r"), true);
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    TKTreeItemOldPtr a = item(QStringLiteral("a"));
    TKTreeItemOldPtr b = item(QStringLiteral("b"));
    TKTreeItemOldPtr c = item(QStringLiteral("c"));
    Listener listener;
    Tree()
    {
        root->addChild(g);
        g->addChild(a);
        g->addChild(b);
        root->addChild(c);
        // Adding children marks items as modified, so the flags are cleared through the whole
        // tree. The listener is attached after that, and each test starts with clean flags and an
        // empty log.
        root->setModified(false, true);
        root->addDelegate(&listener);
    }
    // Runs before the fields are destroyed, so the root drops its raw pointer while the listener
    // still exists.
    ~Tree() { root->removeDelegate(&listener); }
};

// Includes hidden children, because childItems() holds them too. The expected lists in the tests
// therefore name hidden items at their real place.
QStringList childIDs(const TKTreeItemOldPtr& parent)
{
    return TKTreeItemOld::itemsArraytoIDsArray(parent->childItems());
}

} // namespace



// There are no fields and no init or cleanup slots, so each test builds its own items.
// relativePath also sets a static library folder source and has to clear it again at its end.
class TestTree : public QObject {
    Q_OBJECT

private slots:
    void batchRules_data();
    void batchRules();
    void loadingMode();
    void addChildRules();
    void refusesCycles();
    void hiddenChildren();
    void lookups();
    void titles();
    void safeTitle_data();
    void safeTitle();
    void safeTitleIsStableAndBounded();
    void relativePath();
    void setChildItemsDetachesDropped();
    void moveInsideBatchClosesLevels();
    void listenerMayDeleteDuringNotice();
    void noDanglingListeners();
    void deleteChild();
    void copies();

    void duplicateIDs();
    void emptyIDWaitsForLoading();
    void storedOrder_data();
    void storedOrder();
    void moves_data();
    void moves();
    void moveIntoOwnSubtreeRefused();
    void moveManyItems();
    void moveChildRule();
    void indexPaths();
    void filterAndSortPaths();
    void search_data();
    void search();
};

// ---- Notices ---------------------------------------------------------------------------------

void TestTree::batchRules_data()
{
    // The number picks the case in batchRules(), so a new row needs a case of its own there.
    QTest::addColumn<int>("scenario");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("modified"); // of the changed item afterwards

    // Both the title and the expanded flag count as changes, so two setters outside a batch give
    // two entries.
    QTest::newRow("no batch: every change delivered") << 0 << QStringList{"C:a", "C:a"} << true;
    QTest::newRow("three changes, one delivery") << 1 << QStringList{"C:a"} << true;
    QTest::newRow("descendant reported under its own ID") << 2 << QStringList{"C:a,c"} << true;
    // The modified column refers to c here, not to a as in the other rows.
    QTest::newRow("changes before states") << 3 << QStringList{"C:c", "S:a,b,g"} << true;
    QTest::newRow("notifications off") << 4 << QStringList{} << true;
    // Nothing is changed in this scenario, so a stays unmodified.
    QTest::newRow("end without begin") << 5 << QStringList{} << false;
    QTest::newRow("nested levels deliver at the outermost") << 6 << QStringList{"C:a,b"} << true;
}

void TestTree::batchRules()
{
    QFETCH(int, scenario);
    QFETCH(QStringList, expected);
    QFETCH(bool, modified);
    Tree t;
    // The item whose modified flag is compared at the end. Scenario 3 points it to c.
    TKTreeItemOldPtr changed = t.a;
    switch (scenario) {
    case 0:
        t.a->setTitle(QStringLiteral("x"));
        t.a->setIsExpanded(false);
        break;
    case 1:
        t.root->beginMultipleChanges();
        t.a->setTitle(QStringLiteral("x"));
        t.a->setTitle(QStringLiteral("y"));
        t.a->setIsExpanded(false);
        // Nothing may go out while the batch is open. Without this check, a delivery made too
        // early would show up only in the final comparison.
        QVERIFY(t.listener.log.isEmpty());
        t.root->endMultipleChanges();
        break;
    case 2:
        t.root->beginMultipleChanges();
        t.a->setTitle(QStringLiteral("x"));
        t.c->setTitle(QStringLiteral("y"));
        QVERIFY(t.listener.log.isEmpty());
        t.root->endMultipleChanges();
        break;
    case 3:
        changed = t.c;
        t.root->beginMultipleChanges();
        // Hiding a group is a state notice that also names its children, hence "S:a,b,g", and it
        // does not mark the group as modified. It comes after the title change in the log although
        // it was made first.
        t.g->setIsHidden(true);
        t.c->setTitle(QStringLiteral("x"));
        t.root->endMultipleChanges();
        QVERIFY(!t.g->modified());
        break;
    case 4:
        // Switching notices off at the root silences changes made inside a batch and after it, but
        // the changed item is still marked as modified.
        t.root->setSendChangesNotifications(false);
        t.root->beginMultipleChanges();
        t.a->setTitle(QStringLiteral("x"));
        t.root->endMultipleChanges();
        t.a->setIsExpanded(false);
        break;
    case 5:
        // An end with no begin must leave the level at 0. At -1, the next begin would only bring
        // it back to 0 and that batch would not hold anything.
        t.root->endMultipleChanges();
        QCOMPARE(t.root->multipleChangesMode(), 0);
        QCOMPARE(t.a->multipleChangesMode(), 0);
        break;
    case 6:
        t.root->beginMultipleChanges();
        t.g->beginMultipleChanges();
        t.a->setTitle(QStringLiteral("x"));
        // Closes only the inner level. The root's batch is still open, so the change to b below
        // joins the change to a in one notice.
        t.g->endMultipleChanges();
        t.b->setTitle(QStringLiteral("y"));
        QVERIFY(t.listener.log.isEmpty());
        t.root->endMultipleChanges();
        break;
    }
    QCOMPARE(t.listener.log, expected);
    QCOMPARE(changed->modified(), modified);
    // Whatever the scenario did, no level may stay open on the root or on a leaf, and the root's
    // fakeDelegate must be gone. A level left open would hold back later notices.
    QCOMPARE(t.root->multipleChangesMode(), 0);
    QCOMPARE(t.a->multipleChangesMode(), 0);
    QCOMPARE(t.root->fakeDelegate(), nullptr);
}

void TestTree::loadingMode()
{
    Tree t;
    // In loading mode the new title takes effect, but the item is not marked as modified and
    // nobody is told.
    t.a->beginLoading();
    t.a->setTitle(QStringLiteral("loaded"));
    QCOMPARE(t.a->title(), QStringLiteral("loaded"));
    QVERIFY(!t.a->modified());
    t.a->endLoading();
    QVERIFY(t.listener.log.isEmpty());

    t.g->beginLoading();
    TKTreeItemOldPtr x = item(QStringLiteral("x"));
    QVERIFY(t.g->addChild(x));
    // Only g is loading. The child it receives is marked as modified while g itself stays
    // unmodified.
    QVERIFY(x->modified());
    QVERIFY(!t.g->modified());
    t.g->endLoading();
    // One end too many. A level below 0 would make the next beginLoading() come out at 0, which is
    // not loading.
    t.g->endLoading(); // never below 0
    QVERIFY(!t.g->isLoading());
    QVERIFY(t.listener.log.isEmpty());
}

void TestTree::addChildRules()
{
    TKTreeItemOldPtr plain = item(QStringLiteral("p"));
    // An item that is not marked as a group and has no children refuses a child.
    QVERIFY(!plain->addChild(item(QStringLiteral("x"))));
    QVERIFY(!plain->addChild(nullptr, 0));

    TKTreeItemOldPtr group = item(QStringLiteral("g"), true);
    TKTreeItemOldPtr x = item(QStringLiteral("x"));
    TKTreeItemOldPtr y = item(QStringLiteral("y"));
    QVERIFY(group->addChild(x));
    // A second add of the same child is refused and does not move it, so the list still reads x, y
    // after the next call.
    QVERIFY(!group->addChild(x)); // already a child
    QVERIFY(group->addChild(y, 1000)); // far beyond the end: appends
    QCOMPARE(childIDs(group), (QStringList{"x", "y"}));
    QCOMPARE(x->parent(), group);
    // The parent registers itself as a listener of its child. This is how a notice climbs from an
    // item to the root.
    QVERIFY(x->delegates().contains(group.get()));
    // An item with children is a group even when not marked.
    TKTreeItemOldPtr z = item(QStringLiteral("z"));
    QVERIFY(y->isGroup() == false);
    QVERIFY(group->addChild(z, 0));
    QCOMPARE(childIDs(group), (QStringList{"z", "x", "y"}));
}

void TestTree::refusesCycles()
{
    Tree t;
    QVERIFY(!t.a->addChild(t.root)); // a is no group anyway
    QVERIFY(!t.g->addChild(t.g));
    QVERIFY(!t.g->addChild(t.root)); // an ancestor of the receiver
    TKTreeItemOldPtr inner = item(QStringLiteral("inner"), true);
    // Gives a chain of root, g and inner, so the refusals below cover the direct parent as well as
    // an ancestor further up.
    QVERIFY(t.g->addChild(inner));
    QVERIFY(!inner->addChild(t.g));
    QVERIFY(!inner->addChild(t.root));
    // setChildItems leaves such entries out as well.
    inner->setChildItems({t.root, t.g, inner});
    QVERIFY(inner->childItems().isEmpty());
    // A refused entry must not be detached from where it is: g still hangs under the root after
    // inner turned it down.
    QCOMPARE(t.g->parent(), t.root);
}

void TestTree::hiddenChildren()
{
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    TKTreeItemOldPtr w = item(QStringLiteral("w"));
    TKTreeItemOldPtr h = item(QStringLiteral("h"));
    TKTreeItemOldPtr x = item(QStringLiteral("x"));
    g->setChildItems({w, h, x});
    h->setIsHidden(true);
    // The full list still has three entries, but counts and indexes see only the visible ones.
    // With h hidden, w is 0 and x is 1, and index 2 is past the end.
    QCOMPARE(g->childItems().size(), 3);
    QCOMPARE(g->childsCount(), 2);
    QCOMPARE(g->indexOfChild(h), TKTreeItemOld::NotFound);
    QCOMPARE(g->indexOfChild(x), 1);
    QCOMPARE(g->childAtIndex(1), x);
    QCOMPARE(g->childAtIndex(2), nullptr);
    QCOMPARE(g->indexOfChildWithID(QStringLiteral("h")), TKTreeItemOld::NotFound);
    // An empty ID finds nothing, not even a child whose own ID is still empty.
    QCOMPARE(g->indexOfChildWithID(QString()), TKTreeItemOld::NotFound);
    g->setModified(true, true);
    // Four items: the group and its three children. Setting and collecting the flag both reach the
    // hidden child, so a hidden item is not left out of the modified ones.
    QCOMPARE(g->modifiedItems().size(), 4);
    QCOMPARE(g->itemByID(QStringLiteral("h")), h);
    // The comparison ignores case and includes hidden children: "H" finds the hidden "h". An empty
    // title matches nothing.
    QVERIFY(g->hasChildWithTitle(QStringLiteral("H")));
    QVERIFY(!g->hasChildWithTitle(QString()));
}

void TestTree::lookups()
{
    Tree t;
    QCOMPARE(t.b->rootItem(), t.root);
    QCOMPARE(t.root->rootItem(), t.root);
    QVERIFY(t.root->isParentForItem(t.b));
    QVERIFY(t.g->isParentForItem(t.a));
    QVERIFY(!t.g->isParentForItem(t.c));
    // An item does not count as its own parent, and a null item has none.
    QVERIFY(!t.g->isParentForItem(t.g));
    QVERIFY(!t.g->isParentForItem(TKTreeItemOldPtr()));
    QCOMPARE(t.root->childByID(QStringLiteral("a")), nullptr); // direct children only
    QCOMPARE(t.root->itemByID(QStringLiteral("a")), t.a);
    QCOMPARE(t.root->itemByID(QStringLiteral("r")), t.root);
    QCOMPARE(t.root->itemByID(QString()), nullptr);
    QVERIFY(t.root->isAllItemsLoaded());
    // The answer covers the whole subtree: b, two levels down, makes the root incomplete, while c
    // has only itself to answer for.
    t.b->setNeedsReloading(true);
    QVERIFY(!t.root->isAllItemsLoaded());
    QVERIFY(t.c->isAllItemsLoaded());

    // A container holds items that stay in their own groups.
    auto results = std::make_shared<TKTreeItemOld>(QStringLiteral("Search results"), TKTreeItemOldList{t.a, t.c});
    QVERIFY(results->isGroup());
    QCOMPARE(results->title(), QStringLiteral("Search results"));
    QCOMPARE(childIDs(results), (QStringList{"a", "c"}));
    // Being listed in the container neither changes the parent of a nor adds a listener to it.
    // Otherwise a search would pull recordings out of their groups.
    QCOMPARE(t.a->parent(), t.g);
    QCOMPARE(t.a->delegates(), QList<TKTreeItemOldDelegate*>{t.g.get()});
    // Destroying the container must leave the real parent's listener in place on the items it
    // held.
    results.reset();
    QCOMPARE(t.a->delegates(), QList<TKTreeItemOldDelegate*>{t.g.get()});
}

void TestTree::titles()
{
    Tree t;
    t.a->setTitle(QStringLiteral("A"));
    QCOMPARE(t.a->title(), QStringLiteral("A"));
    QCOMPARE(t.listener.log, QStringList{"C:a"});
    t.a->setModified(false);
    // The blank makes the text differ from the current title, so the item is marked and a second
    // notice goes out, although the title still reads "A" afterwards.
    t.a->setTitle(QStringLiteral("A "));
    QCOMPARE(t.a->title(), QStringLiteral("A"));
    QVERIFY(t.a->modified());
    QCOMPARE(t.listener.log.size(), 2);
    // Exactly the current title, so there is no third notice.
    t.a->setTitle(QStringLiteral("A"));
    QCOMPARE(t.listener.log.size(), 2);
    t.a->setID(QStringLiteral("a2"));
    // A new ID is announced twice outside a batch: by the item under its new ID, and by the
    // parent, whose list of child IDs has changed.
    QCOMPARE(t.listener.log.mid(2), (QStringList{"C:a2", "C:g"}));
}

void TestTree::safeTitle_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("storedPath"); // of a recording; empty: none
    QTest::addColumn<QString>("expected");   // "<uuid>": some UUID

    QTest::newRow("colon and question mark") << "a:b?c" << "" << "a_b_c";
    QTest::newRow("blanks around") << "  x  " << "" << "x";
    // Sixteen characters in, sixteen underscores out: each is replaced by itself, and a run is not
    // merged into one.
    QTest::newRow("every replaced character") << ":!@#$%^/\\?*|\"<>&" << "" << QString(16, QLatin1Char('_'));
    // Line feed and the Unicode line separator vanish without an underscore, unlike the characters
    // in the row above.
    QTest::newRow("line breaks dropped") << QString::fromUtf16(u"a\nb\u2028c") << "" << "abc";
    // The length is passed because fromUtf16() would otherwise stop at the NUL and the test would
    // see just "a".
    QTest::newRow("NUL") << QString::fromUtf16(u"a\u0000b", 3) << "" << "a_b";
    QTest::newRow("line feed alone, no path") << "\n" << "" << "<uuid>";
    // "." and ".." name folders in a path, so they cannot serve as file names. The blanks in a
    // later row are trimmed before this check.
    QTest::newRow("dot") << "." << "" << "<uuid>";
    QTest::newRow("dot dot") << ".." << "" << "<uuid>";
    QTest::newRow("dot dot with blanks") << " .. " << "" << "<uuid>";
    // When the title leaves nothing usable, the name comes from the stored path without folder and
    // extension. A UUID is made only if there is no such path either.
    QTest::newRow("line feed alone, stored path") << "\n" << "/lib/G/Old talk.m4a" << "Old talk";
    QTest::newRow("dot dot, stored path") << ".." << "/lib/Old.m4a" << "Old";
    QTest::newRow("safe title wins over path") << "New" << "/lib/Old.m4a" << "New";
}

void TestTree::safeTitle()
{
    QFETCH(QString, title);
    QFETCH(QString, storedPath);
    QFETCH(QString, expected);
    DocumentPtr d = Document::doc();
    d->setTitle(title);
    if (!storedPath.isEmpty())
        d->setPath(storedPath);
    const QString safe = d->safeTitle();
    if (expected == QLatin1String("<uuid>")) {
        // The UUID differs from run to run, so only its shape is compared: 36 characters with four
        // hyphens and no braces.
        QCOMPARE(safe.size(), 36);
        QCOMPARE(safe.count(QLatin1Char('-')), 4);
    } else {
        QCOMPARE(safe, expected);
    }
    // A slash would add a folder level to the path, and a NUL would cut it short in system calls.
    QVERIFY(!safe.contains(QLatin1Char('/')));
    QVERIFY(!safe.contains(QChar(0)));
}

void TestTree::safeTitleIsStableAndBounded()
{
    // No fresh name at every call: the file would be renamed at every notice.
    TKTreeItemOldPtr i = item(QStringLiteral("x"));
    i->setTitle(QStringLiteral("\n"));
    // The title holds only a line feed, so this name is a made-up UUID. It has to be remembered by
    // the item for the next calls to agree.
    const QString first = i->safeTitle();
    QCOMPARE(i->safeTitle(), first);
    QCOMPARE(i->relativePath(), first);
    QCOMPARE(i->copyDeep(true)->safeTitle(), first); // a copy stands for the same file

    // 255-byte names with room for " NN.m4a", cut at a character boundary.
    const QString ascii(400, QLatin1Char('a'));
    i->setTitle(ascii);
    // One byte per letter, so the 400 letters are cut exactly at the limit.
    QCOMPARE(i->safeTitle().toUtf8().size(), TKTreeItemOld::maxSafeTitleBytes);
    const QString euro = QString(100, QChar(0x20AC)); // 3 bytes each
    i->setTitle(euro);
    // 82 signs of 3 bytes make 246. One more would make 249, over the limit of 248, so the cut
    // falls short of it.
    QCOMPARE(i->safeTitle().toUtf8().size(), 246);
    QVERIFY(QString::fromUtf8(i->safeTitle().toUtf8()) == i->safeTitle());
    const QString emoji = QString::fromUtf16(u"\U0001F600").repeated(80); // 4 bytes each
    i->setTitle(emoji);
    // 62 characters of 4 bytes make exactly 248.
    QCOMPARE(i->safeTitle().toUtf8().size(), 248);
    // Each of these characters takes two QChar units, and a cut between them would leave a lone
    // high surrogate at the end.
    QVERIFY(!i->safeTitle().back().isHighSurrogate());
    // A cut that ends on a blank does not leave it at the end.
    i->setTitle(QString(247, QLatin1Char('b')) + QStringLiteral(" cd"));
    // The 247 letters and the blank fill the 248 bytes exactly, so the cut falls right after the
    // blank, which then has to go too.
    QVERIFY(!i->safeTitle().endsWith(QLatin1Char(' ')));
}

void TestTree::relativePath()
{
    // Stands in for the configured library folder. It is static, so it applies to every document
    // until it is cleared below.
    TKDocumentInfo::setLibraryFolderSource([] { return QStringLiteral("/home/u/Lib"); });
    DocumentPtr root = Document::doc();
    root->setTitle(QStringLiteral("Lib"));
    root->setIsGroup(true);
    DocumentPtr group = Document::doc();
    group->setTitle(QStringLiteral("Trips"));
    group->setIsGroup(true);
    DocumentPtr rec = Document::doc();
    rec->setTitle(QStringLiteral("Day: 1"));
    QVERIFY(root->addChild(group));
    QVERIFY(group->addChild(rec));
    // The path joins the safe titles from the root down, so the colon becomes an underscore. A
    // recording gets the .m4a ending and a group does not.
    QCOMPARE(rec->relativePath(), QStringLiteral("Lib/Trips/Day_ 1.m4a"));
    QCOMPARE(group->relativePath(), QStringLiteral("Lib/Trips"));
    // The root's own title is not added a second time: "Lib" at the start of the relative path is
    // the library folder itself.
    QCOMPARE(rec->buildPath(), QStringLiteral("/home/u/Lib/Trips/Day_ 1.m4a"));
    QCOMPARE(root->buildPath(), QStringLiteral("/home/u/Lib"));
    // The first call stores the built path, which is why the title change below does not alter it.
    QCOMPARE(rec->path(), QStringLiteral("/home/u/Lib/Trips/Day_ 1.m4a"));
    // A path is stored once; a later title change is what itemsToMove finds.
    group->path();
    group->setTitle(QStringLiteral("Travels"));
    QCOMPARE(rec->path(), QStringLiteral("/home/u/Lib/Trips/Day_ 1.m4a"));
    const TKTreeItemOldList moves = root->itemsToMove();
    // The recording's stored path is out of date as well, but only the group is listed: moving the
    // folder takes its contents along.
    QCOMPARE(moves.size(), 1);
    QCOMPARE(moves.first(), group);
    QCOMPARE(root->docInfoByPath(QStringLiteral("/home/u/Lib/Trips/Day_ 1.m4a")), rec);
    // The lookup by path respects case, unlike the title comparison in hiddenChildren.
    QCOMPARE(root->docInfoByPath(QStringLiteral("/home/u/lib/trips/day_ 1.m4a")), nullptr);
    // Only paths inside the library folder (on a "/" boundary) are moved.
    DocumentPtr outside = Document::doc();
    outside->setTitle(QStringLiteral("Elsewhere"));
    // Starts with the same letters as "/home/u/Lib" but lies in another folder, so a plain prefix
    // comparison would wrongly list it.
    outside->setPath(QStringLiteral("/home/u/Library2/Other.m4a"));
    QVERIFY(root->addChild(outside));
    QCOMPARE(root->itemsToMove().size(), 1);
    outside->setPath(QStringLiteral("/home/u/Lib/Other.m4a"));
    // Now inside the library, and its file name "Other" no longer fits the title "Elsewhere", so
    // it joins the group in the list.
    QCOMPARE(root->itemsToMove().size(), 2);
    TKDocumentInfo::setLibraryFolderSource({});
    DocumentPtr loose = Document::doc();
    // With no library folder and no stored path there is nothing to build from, so the path is
    // empty.
    QCOMPARE(loose->path(), QString());
}

void TestTree::setChildItemsDetachesDropped()
{
    Tree t;
    TKTreeItemOldPtr x = item(QStringLiteral("x"));
    t.listener.log.clear();
    t.g->setChildItems({t.a, t.b});
    QVERIFY(t.listener.log.isEmpty()); // the same items in the same order
    // Drops a, keeps b and brings in x with one call, which sends one notice under the ID of g.
    t.g->setChildItems({t.b, x});
    QCOMPARE(childIDs(t.g), (QStringList{"b", "x"}));
    QCOMPARE(t.a->parent(), nullptr);
    QVERIFY(!t.a->delegates().contains(t.g.get()));
    QCOMPARE(x->parent(), t.g);
    QCOMPARE(x->delegates(), QList<TKTreeItemOldDelegate*>{t.g.get()});
    // The dropped item has no listener left in the tree, so this title change does not reach the
    // root and the log keeps its single entry.
    t.a->setTitle(QStringLiteral("gone"));
    QCOMPARE(t.listener.log, QStringList{"C:g"});
}

void TestTree::moveInsideBatchClosesLevels()
{
    Tree t;
    t.root->beginMultipleChanges();
    // Called on the root, yet it removes a from g. The item leaves while the batch is open and
    // comes back under another parent, so its levels must be closed on leaving and opened again on
    // joining.
    QVERIFY(t.root->deleteItem(t.a));
    QVERIFY(t.root->addChild(t.a, 0));
    t.a->setTitle(QStringLiteral("moved"));
    QVERIFY(t.listener.log.isEmpty());
    t.root->endMultipleChanges();
    QCOMPARE(t.a->multipleChangesMode(), 0);
    QCOMPARE(t.a->fakeDelegate(), nullptr);
    // One notice for all three: a has a new title, g lost a child and the root gained one.
    QCOMPARE(t.listener.log, QStringList{"C:a,g,r"});
    t.a->setTitle(QStringLiteral("again"));
    // Delivered at once, which shows that the move left no batch level open on a.
    QCOMPARE(t.listener.log.last(), QStringLiteral("C:a"));
}

void TestTree::listenerMayDeleteDuringNotice()
{
    auto t = std::make_unique<Tree>();
    // Weak pointers, so that the test can watch the items die without keeping them alive.
    std::weak_ptr<TKTreeItemOld> weakA = t->a;
    std::weak_ptr<TKTreeItemOld> weakG = t->g;
    // The listener removes the changed item's group from the tree while the notice runs.
    t->listener.onChange = [&](const QStringList&) {
        if (TKTreeItemOldPtr g = weakG.lock())
            t->root->deleteChild(g);
    };
    // Gives up the fixture's own pointers. From here on, the tree is the only owner of g, a and b.
    t->g.reset();
    t->a.reset();
    t->b.reset();
    // The notice climbs from a through g to the root, whose listener then removes g. Both items
    // must outlive the calls still running on them: lock() holds a until the end of the statement,
    // but nothing here holds g.
    weakA.lock()->setTitle(QStringLiteral("x")); // the temporary is the last owner after the notice
    // Both are gone once the notice is over, so no owner was left behind by the delivery.
    QVERIFY(weakG.expired());
    QVERIFY(weakA.expired());
    QCOMPARE(childIDs(t->root), QStringList{"c"});
}

void TestTree::noDanglingListeners()
{
    // A child that outlives its parent keeps no listener pointing at it.
    TKTreeItemOldPtr child = item(QStringLiteral("c"));
    {
        TKTreeItemOldPtr parent = item(QStringLiteral("p"), true);
        QVERIFY(parent->addChild(child));
        QCOMPARE(child->delegates().size(), 1);
    }
    QVERIFY(child->delegates().isEmpty());
    QCOMPARE(child->parent(), nullptr);
    // Sends a notice. A listener entry still pointing at the destroyed parent would be called
    // here.
    child->setTitle(QStringLiteral("still fine"));
    // The same for a recording's lists that someone else holds.
    TKMarkerPtr list;
    {
        DocumentPtr d = Document::doc();
        // The document listens to its marker list. The list outlives it here, so the document has
        // to take itself off on destruction.
        list = d->markers();
    }
    QVERIFY(list->delegates().isEmpty());
    QVERIFY(list->addMarkerAtOffset(1, QStringLiteral("m")));
}

void TestTree::deleteChild()
{
    Tree t;
    TKLogCapture cap;
    // deleteChild() looks at direct children only, and a belongs to g. The lookup by ID further
    // down searches the whole subtree.
    QVERIFY(!t.root->deleteChild(t.a)); // not a direct child
    QVERIFY(!t.root->deleteItem(t.root)); // no parent
    QVERIFY(!t.root->deleteItemWithID(QStringLiteral("nothing")));
    QVERIFY(t.root->deleteItemWithID(QStringLiteral("a")));
    QVERIFY(cap.contains(QStringLiteral("MODEL::Deleted from model Item \"a\"")));
    QCOMPARE(t.a->parent(), nullptr);
    QVERIFY(!t.a->delegates().contains(t.g.get()));
    // The refused attempts sent nothing. The removal is reported under g, the parent that lost a
    // child, and not under the deleted item.
    QCOMPARE(t.listener.log, QStringList{"C:g"});
    QVERIFY(t.root->deleteItem(t.g));
    QVERIFY(cap.contains(QStringLiteral("MODEL::Deleted from model Group \"g\"")));
    QCOMPARE(childIDs(t.g), QStringList{"b"}); // the removed subtree stays intact
    t.root->deleteAllChilds();
    QVERIFY(t.root->childItems().isEmpty());
}

void TestTree::copies()
{
    Tree t;
    t.b->setIsHidden(true);
    t.a->setModified(true);
    TKTreeItemOldPtr copy = t.root->copyDeep(true);
    QCOMPARE(copy->parent(), nullptr);
    QVERIFY(copy->delegates().isEmpty());
    // The copy keeps the IDs of its source, so the two trees must not be merged as they are: IDs
    // would no longer be unique.
    QCOMPARE(copy->ID(), QStringLiteral("r"));
    TKTreeItemOldPtr g2 = copy->childByID(QStringLiteral("g"));
    QVERIFY(g2 && g2 != t.g);
    QCOMPARE(childIDs(g2), (QStringList{"a", "b"}));
    // The hidden and modified flags are copied for each item, so b stays hidden and only a of the
    // two children is marked as modified.
    QVERIFY(g2->childByID(QStringLiteral("b"))->isHidden());
    QVERIFY(g2->childByID(QStringLiteral("a"))->modified());
    QVERIFY(!g2->childByID(QStringLiteral("b"))->modified());
    QCOMPARE(g2->childByID(QStringLiteral("a"))->parent(), g2);

    // Not deep: the children shared with the source move to the front in its order.
    TKTreeItemOldPtr target = item(QStringLiteral("t"), true);
    TKTreeItemOldPtr x = item(QStringLiteral("x"));
    TKTreeItemOldPtr b = item(QStringLiteral("b"));
    TKTreeItemOldPtr a = item(QStringLiteral("a"));
    target->setChildItems({x, b, a});
    // Shared children are matched by ID, since the target's a and b are other objects than those
    // of g. The child x, unknown to the source, is kept behind them, and the target takes over the
    // source's ID.
    target->copyFrom(t.g.get(), false);
    QCOMPARE(childIDs(target), (QStringList{"a", "b", "x"}));
    QCOMPARE(target->ID(), QStringLiteral("g"));
}

// ---- Validation ------------------------------------------------------------------------------

void TestTree::duplicateIDs()
{
    Tree t;
    // Loading mode keeps c unmodified while the duplicate is set up, so the flag checked below can
    // only come from validate().
    t.c->beginLoading();
    t.c->setID(QStringLiteral("a"));
    t.c->endLoading();
    t.root->validate(true);
    // The order is r, g, a, b, c, so a is met before c and it is c that gets a new ID. That
    // changes c, which is marked as modified.
    QCOMPARE(t.a->ID(), QStringLiteral("a")); // first in pre-order keeps it
    QVERIFY(t.c->ID() != QStringLiteral("a"));
    QCOMPARE(t.c->ID().size(), 36);
    QVERIFY(t.c->modified());
    QVERIFY(!t.a->modified());
}

void TestTree::emptyIDWaitsForLoading()
{
    Tree t;
    t.b->beginLoading();
    t.b->setID(QString());
    t.b->endLoading();
    // An item still to be loaded may yet bring its own ID, so the root's level cannot be validated
    // and a warning is logged.
    t.c->setNeedsReloading(true);
    {
        TKLogCapture cap;
        t.root->validate(true);
        QVERIFY(cap.contains(QStringLiteral("WARNING::Try to validate IDs but not all child IDs loaded yet")));
    }
    // g's subtree is loaded: validated on its own level.
    QCOMPARE(t.b->ID().size(), 36);
    t.b->beginLoading();
    t.b->setID(QString());
    t.b->endLoading();
    // Now the item with the empty ID is itself waiting to be loaded. It must stay empty, or a
    // made-up ID would take the place of the one about to be read.
    t.b->setNeedsReloading(true);
    t.root->validate(true);
    QVERIFY(t.b->ID().isEmpty());
    t.b->setNeedsReloading(false);
    t.c->setNeedsReloading(false);
    // Everything is loaded by now, so only the root's loading mode can hold validation back.
    t.root->beginLoading();
    t.root->validate(true); // nothing while loading
    QVERIFY(t.b->ID().isEmpty());
    t.root->endLoading();
    t.root->validate(true);
    QCOMPARE(t.b->ID().size(), 36);
}

void TestTree::storedOrder_data()
{
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QStringList>("expected");
    // The children start as w, x, y, z. Those named in the stored order come first, and the rest
    // follow in the order they had.
    QTest::newRow("two named") << QStringList{"x", "y"} << QStringList{"x", "y", "w", "z"};
    QTest::newRow("unknown ID") << QStringList{"nothing"} << QStringList{"w", "x", "y", "z"};
    // The second z is ignored, since the first mention already fixed its place.
    QTest::newRow("reverse, repeated") << QStringList{"z", "y", "z", "x", "w"} << QStringList{"z", "y", "x", "w"};
    // The group's own ID and an empty one name no child and are skipped, which leaves only z to
    // come to the front.
    QTest::newRow("own ID and empty") << QStringList{"g", "", "z"} << QStringList{"z", "w", "x", "y"};
}

void TestTree::storedOrder()
{
    QFETCH(QStringList, order);
    QFETCH(QStringList, expected);
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    g->setChildItems({item("w"), item("x"), item("y"), item("z")});
    Listener l;
    // Attached after the children are set, so the empty log checked below speaks only of
    // validate().
    g->addDelegate(&l);
    g->setSortingOrder(order);
    g->validate(true);
    QCOMPARE(childIDs(g), expected);
    // The stored order is used once and then cleared. Later reordering by the user is not undone
    // by the next validation.
    QVERIFY(g->sortingOrder().isEmpty());
    QVERIFY(l.log.isEmpty());
    g->removeDelegate(&l);
}

void TestTree::moves_data()
{
    QTest::addColumn<QList<TKIndexPath>>("paths");
    QTest::addColumn<TKIndexPath>("drop");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("expected"); // children of the root; "g/..." for g's

    using P = QList<TKIndexPath>;
    // root: w, h(hidden), x, y, g(i, j)
    QTest::newRow("before x") << P{{2}} << TKIndexPath{1} << true << QStringList{"w", "h", "y", "x", "g", "g/i,j"};
    // Four children are visible (w, x, y, g at 0 to 3), so 4 is already the position after the
    // last one.
    QTest::newRow("position 3 or more appends") << P{{0}} << TKIndexPath{4} << true << QStringList{"h", "x", "y", "g", "w", "g/i,j"};
    QTest::newRow("far beyond") << P{{0}} << TKIndexPath{40} << true << QStringList{"h", "x", "y", "g", "w", "g/i,j"};
    // The drop position is x, which is itself among the moved items. It stays as the anchor, and w
    // and y go in front of it in tree order, whatever order the paths came in.
    QTest::newRow("anchor moved along stays") << P{{1}, {0}, {2}} << TKIndexPath{1} << true << QStringList{"h", "w", "y", "x", "g", "g/i,j"};
    // The path of i lies inside that of g, so only g moves and i stays in it.
    QTest::newRow("group with its item") << P{{3, 0}, {3}} << TKIndexPath{0} << true << QStringList{"g", "w", "h", "x", "y", "g/i,j"};
    // The drop position refers to the tree before the move. Once w and y are out, g is no longer
    // at index 3, so the target has to be found first.
    QTest::newRow("into the group") << P{{0}, {2}} << TKIndexPath{3, 1} << true << QStringList{"h", "x", "g", "g/i,w,y,j"};
    QTest::newRow("out of the group") << P{{3, 1}} << TKIndexPath{0} << true << QStringList{"j", "w", "h", "x", "y", "g", "g/i"};
    // Index 1 is the recording x, which takes no children. The item goes back to visible place 0,
    // directly before x, and so ends up behind the hidden h.
    QTest::newRow("into a recording, put back at its visible place") << P{{0}} << TKIndexPath{1, 0} << false << QStringList{"h", "w", "x", "y", "g", "g/i,j"};
    QTest::newRow("nothing resolves") << P{{9}} << TKIndexPath{0} << false << QStringList{"w", "h", "x", "y", "g", "g/i,j"};
    QTest::newRow("empty drop") << P{{0}} << TKIndexPath{} << false << QStringList{"w", "h", "x", "y", "g", "g/i,j"};
}

void TestTree::moves()
{
    QFETCH(QList<TKIndexPath>, paths);
    QFETCH(TKIndexPath, drop);
    QFETCH(bool, answer);
    QFETCH(QStringList, expected);
    TKTreeItemOldPtr root = item(QStringLiteral("r"), true);
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    root->setChildItems({item("w"), item("h"), item("x"), item("y"), g});
    g->setChildItems({item("i"), item("j")});
    root->childByID(QStringLiteral("h"))->setIsHidden(true);
    Listener l;
    root->addDelegate(&l);
    QCOMPARE(root->moveItemsAtPaths(paths, drop), answer);
    QStringList got = childIDs(root);
    got << QStringLiteral("g/") + childIDs(g).join(QLatin1Char(','));
    QCOMPARE(got, expected);
    // A refused move may send nothing at all, so the log can be empty. More than one entry would
    // mean the move was not held together as a batch.
    QVERIFY(l.log.size() <= 1); // one batch
    QCOMPARE(root->multipleChangesMode(), 0);
    root->removeDelegate(&l);
}

void TestTree::moveIntoOwnSubtreeRefused()
{
    TKTreeItemOldPtr root = item(QStringLiteral("r"), true);
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    TKTreeItemOldPtr inner = item(QStringLiteral("inner"), true);
    root->setChildItems({item("w"), g});
    g->setChildItems({inner});
    inner->setChildItems({item("i")});
    // Both drops lie below g itself: the first inside inner, the second directly in g. Either
    // would cut the group off from the root in a loop.
    QVERIFY(!root->moveItemsAtPaths({TKIndexPath{1}}, TKIndexPath{1, 0, 0}));
    QVERIFY(!root->moveItemsAtPaths({TKIndexPath{1}}, TKIndexPath{1, 0}));
    QCOMPARE(childIDs(root), (QStringList{"w", "g"}));
    QCOMPARE(g->parent(), root);
    QCOMPARE(inner->parent(), g);
}

void TestTree::moveManyItems()
{
    TKTreeItemOldPtr root = item(QStringLiteral("r"), true);
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    TKTreeItemOldList childs;
    QList<TKIndexPath> paths;
    QStringList expected;
    for (int i = 0; i < 3000; ++i) {
        childs << item(QStringLiteral("i%1").arg(i));
        expected << QStringLiteral("i%1").arg(i);
        // Prepending gives the paths from 2999 down to 0, while the items must still arrive as i0
        // to i2999.
        paths.prepend(TKIndexPath{i}); // any order: they are sorted
    }
    childs << g;
    g->setChildItems({item("first"), item("last")});
    root->setChildItems(childs);
    // Clears the flags set while building, so that the check on i7 below shows what the move
    // marked.
    root->setModified(false, true);
    Listener l;
    root->addDelegate(&l);
    // The group g sits at index 3000, after all the recordings, and position 1 in it lies between
    // "first" and "last".
    QVERIFY(root->moveItemsAtPaths(paths, TKIndexPath{3000, 1}));
    QCOMPARE(childIDs(root), QStringList{"g"});
    QCOMPARE(childIDs(g), QStringList{"first"} + expected + QStringList{"last"});
    QCOMPARE(l.log.size(), 1);
    for (const TKTreeItemOldPtr& c : g->childItems()) {
        QCOMPARE(c->parent(), g);
        // Each moved item listens to one parent only: the old one is gone and the new one was not
        // added twice.
        QCOMPARE(c->delegates(), QList<TKTreeItemOldDelegate*>{g.get()});
        QCOMPARE(c->multipleChangesMode(), 0);
    }
    QVERIFY(g->childByID(QStringLiteral("i7"))->modified());
    root->removeDelegate(&l);
}

void TestTree::moveChildRule()
{
    TKTreeItemOldPtr g = item(QStringLiteral("g"), true);
    g->setChildItems({item("a"), item("b"), item("c"), item("d")});
    g->setModified(false);
    // Moving an item to the place it already has succeeds but does not mark the group as modified.
    QVERIFY(g->moveChild(QStringLiteral("a"), 0));
    QVERIFY(!g->modified());
    // The index counts the children before a is taken out: 3 is d, and a lands in front of it.
    // Counted after the removal, 3 would have been the end.
    QVERIFY(g->moveChild(QStringLiteral("a"), 3));
    QCOMPARE(childIDs(g), (QStringList{"b", "c", "a", "d"}));
    QVERIFY(g->modified());
    QVERIFY(g->moveChild(QStringLiteral("d"), 0));
    QCOMPARE(childIDs(g), (QStringList{"d", "b", "c", "a"}));
    QVERIFY(!g->moveChild(QStringLiteral("zz"), 0));

    TKTreeItemOldPtr i = item(QStringLiteral("i"));
    QVERIFY(g->addItem(i, TKIndexPath{1}));
    QCOMPARE(childIDs(g), (QStringList{"d", "i", "b", "c", "a"}));
    // An empty path names no position to insert at, so the call is refused.
    QVERIFY(!g->addItem(item("j"), TKIndexPath{}));
    QVERIFY(!g->addItem(item("j"), TKIndexPath{0, 0})); // d is no group
    QVERIFY(!g->addItem(nullptr, TKIndexPath{0}));
}

void TestTree::indexPaths()
{
    Tree t;
    QVERIFY(t.root->indexPath().isEmpty());
    QCOMPARE(t.b->indexPath(), (TKIndexPath{0, 1}));
    QCOMPARE(t.root->itemByIndexPath(TKIndexPath{0, 1}), t.b);
    QCOMPARE(t.root->itemByIndexPath(TKIndexPath{}), t.root);
    // The root has two visible children, so index 2 is one past the last.
    QCOMPARE(t.root->itemByIndexPath(TKIndexPath{2}), nullptr); // childsCount
    t.a->setIsHidden(true);
    // Paths count visible children only, so b moves up from 1 to 0 when a is hidden, and the last
    // step of a's own path has no valid index.
    QCOMPARE(t.b->indexPath(), (TKIndexPath{0, 0}));
    QCOMPARE(t.a->indexPath().indexAtPosition(1), TKIndexPath::NotFound);
}

void TestTree::filterAndSortPaths()
{
    TKTreeItemOldPtr r = item(QStringLiteral("r"), true);
    const QList<TKIndexPath> out
        = r->filterAndSortPaths({TKIndexPath{2}, TKIndexPath{0, 1}, TKIndexPath{2, 3, 4}, TKIndexPath{1}, TKIndexPath{0, 1}, TKIndexPath{0}});
    // Repeated paths go, and so do paths below another one in the list: {0,1} falls to {0},
    // although that came last, and {2,3,4} falls to {2}. The group has no children, so the paths
    // are handled as numbers without looking up items.
    QCOMPARE(out, (QList<TKIndexPath>{TKIndexPath{0}, TKIndexPath{1}, TKIndexPath{2}}));
    QVERIFY(r->filterAndSortPaths({}).isEmpty());
}

void TestTree::search_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("weight"); // of the recording "Trip to rome" (-1: not found)
    // A smaller weight is a better match. 0 is the whole title, 1 its beginning, 2 the start of a
    // later word, 3 the inside of a word, and 4 a match outside the title.
    QTest::newRow("exact in another case") << "TRIP TO ROME" << 0;
    QTest::newRow("first word") << "trip" << 1;
    QTest::newRow("later word") << "rome" << 2;
    QTest::newRow("inside a word") << "ome" << 3;
    QTest::newRow("marker text only") << "colosseum" << 4;
    QTest::newRow("notes only") << "pizza" << 4;
    QTest::newRow("nothing") << "paris" << -1;
}

void TestTree::search()
{
    QFETCH(QString, text);
    QFETCH(int, weight);
    DocumentPtr root = Document::doc();
    // The title contains some of the searched texts on purpose, so that the root would match if it
    // were searched along with its children.
    root->setTitle(QStringLiteral("Trip to rome library"));
    root->setIsGroup(true);
    DocumentPtr rec = Document::doc();
    rec->setTitle(QStringLiteral("Trip to rome"));
    rec->setDescription(QStringLiteral("Pizza"));
    rec->markers()->addMarkerAtOffset(3, QStringLiteral("The Colosseum"));
    QVERIFY(root->addChild(rec));
    const std::optional<TKSearchResultList> results = root->searchChilds(text);
    QVERIFY(results.has_value());
    for (const TKSearchResult& r : *results)
        QVERIFY(r.item != root); // the root itself is never a result
    if (weight < 0) {
        QVERIFY(results->isEmpty());
    } else {
        QCOMPARE(results->size(), 1);
        QCOMPARE(results->first().item, rec);
        QCOMPARE(*results->first().weight, weight);
    }
    // An empty text gives no list at all, whereas a text that is not found gives an empty list.
    QVERIFY(!root->searchChilds(QString()).has_value());

    // Only the first occurrence counts; results are sorted by weight.
    TKTreeItemOldPtr a = item(QStringLiteral("x"));
    a->setTitle(QStringLiteral("Grome rome"));
    // The first match is inside "Grome", which weighs 3. The better match at the start of the
    // second word, worth 2, is not looked for.
    QCOMPARE(a->meetsSearch(QStringLiteral("rome")), 3);
    DocumentPtr exact = Document::doc();
    exact->setTitle(QStringLiteral("Rome"));
    QVERIFY(root->addChild(exact));
    const TKSearchResultList both = *root->searchChilds(QStringLiteral("rome"));
    QCOMPARE(both.size(), 2);
    // Added after the other recording but listed first, because its weight 0 comes before the
    // other's 2.
    QCOMPARE(both.at(0).item, exact);
    QCOMPARE(*both.at(1).weight, 2);
}

QTEST_GUILESS_MAIN(TestTree)
#include "tst_tree.moc"
