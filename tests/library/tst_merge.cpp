// The three-way merge of library trees: the field rules, the child rules, and the library
// manager's use (the live tree as base and target, a freshly read tree as the new side).

#include "Document.h"
#include "TKLog.h"

#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// Appends one entry per notification, so changes.size() counts deliveries and each entry holds the
// IDs sent together. libraryManagerUse() relies on this to tell one grouped delivery from several.
struct Listener : TKTreeItemOldDelegate {
    QList<QStringList> changes;
    int states = 0;
    void treeItemsChanged(const QStringList& ids) override { changes << ids; }
    void treeItemsStateChanged(const QStringList&) override { ++states; }
};

// Stands for a null QString in the data tables, where a plain "" has to keep meaning an empty but
// non-null text.
const QString kNull = QStringLiteral("<null>");

QString fromTable(const QString& s)
{
    return s == kNull ? QString() : s;
}

// Builds an unmodified item. The ID doubles as the title only when the title is null, so an
// explicitly empty title is kept. The modified flag is cleared last, so that a flag seen later in
// a test comes from the test's own edits or from the merge.
DocumentPtr rec(const QString& id, const QString& title = QString())
{
    DocumentPtr d = Document::doc();
    d->beginLoading();
    d->setID(id);
    d->setTitle(title.isNull() ? id : title);
    d->endLoading();
    d->setModified(false);
    return d;
}

// Builds a group around ready-made children. The flags are cleared after the children are
// attached, so setting up the tree does not count as a change.
DocumentPtr grp(const QString& id, const QList<DocumentPtr>& childs = {})
{
    DocumentPtr g = rec(id);
    g->beginLoading();
    g->setIsGroup(true);
    g->endLoading();
    TKTreeItemOldList list;
    for (const DocumentPtr& c : childs)
        list << c;
    g->setChildItems(list);
    g->setModified(false, true);
    return g;
}

// The copy keeps the IDs of the original, markers included. The tests depend on that: the three
// trees of a merge are separate objects whose items are matched by ID.
DocumentPtr copyOf(const DocumentPtr& d)
{
    auto c = std::dynamic_pointer_cast<Document>(d->copyDeep(true));
    c->setModified(false, true);
    return c;
}

// Looks below the direct children too, for example "r2" inside "g1" when started at the root. The
// cast gives null for an item that is not a Document.
DocumentPtr find(const DocumentPtr& root, const QString& id)
{
    return std::dynamic_pointer_cast<Document>(root->itemByID(id));
}

// Lists the direct children only, in their order, so one comparison checks both which items are
// present and how they are sorted.
QStringList ids(const TKTreeItemOldPtr& parent)
{
    return TKTreeItemOld::itemsArraytoIDsArray(parent->childItems());
}

} // namespace

// Qt Test runs the private slots as tests and pairs each one with the slot of the same name ending
// in _data, calling it once per table row. The tree tests share one pattern: base->mergeWith(n, t)
// compares n and t with base, writes the outcome into t, and answers false on a conflict.
class TestMerge : public QObject {
    Q_OBJECT

private slots:
    void textRule_data();
    void textRule();
    void timeRule_data();
    void timeRule();
    void otherRules();
    void titleAndFlags_data();
    void titleAndFlags();
    void conflictStopsBeforeChildren();
    void childRules();
    void addedOnBothSides();
    void newItemPlacedByOrder();
    void orderWhenTargetDeleted();
    void orderAtScale();
    void recordingFields();
    void libraryManagerUse();
    void nanDoesNotStopTheMerge();
    void photoTakesNewPicture();
    void absentArguments();
};

// A target still equal to the base takes the new value, and a target that alone changed keeps its
// own. If both changed, equal results pass and different ones conflict, leaving the target as it
// was: A, B, C answers false and stays C. The last two rows show that null and empty count as
// different values.
void TestMerge::textRule_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("newValue");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("result");
    QTest::newRow("new side changed") << "A" << "B" << "A" << true << "B";
    QTest::newRow("target changed") << "A" << "A" << "C" << true << "C";
    QTest::newRow("both changed alike") << "A" << "B" << "B" << true << "B";
    QTest::newRow("conflict") << "A" << "B" << "C" << false << "C";
    QTest::newRow("case counts") << "A" << "a" << "A" << true << "a";
    QTest::newRow("missing to empty") << kNull << "" << kNull << true << "";
    QTest::newRow("empty vs missing conflict") << "" << kNull << "x" << false << "x";
}

void TestMerge::textRule()
{
    QFETCH(QString, base);
    QFETCH(QString, newValue);
    QFETCH(QString, target);
    QFETCH(bool, answer);
    QFETCH(QString, result);
    QString t = fromTable(target);
    QCOMPARE(mergeComparableField(fromTable(base), fromTable(newValue), &t), answer);
    QCOMPARE(t, fromTable(result));
    // QString's == treats null and empty as equal, so the comparison above cannot tell them apart.
    // Without this check the "missing to empty" row would pass even if the target stayed null.
    QCOMPARE(t.isNull(), fromTable(result).isNull());
    QVERIFY(!mergeComparableField(QStringLiteral("A"), QStringLiteral("B"), nullptr));
}

void TestMerge::timeRule_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addColumn<double>("base");
    QTest::addColumn<double>("newValue");
    QTest::addColumn<double>("target");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<double>("result");
    QTest::newRow("new side changed") << 1.0 << 2.0 << 1.0 << true << 2.0;
    QTest::newRow("target changed") << 1.0 << 1.0 << 3.0 << true << 3.0;
    QTest::newRow("conflict") << 1.0 << 2.0 << 3.0 << false << 3.0;
    // Nobody changed the value, yet the target ends as float(1.1), about 1.10000002, because the
    // result is stored in single precision. libraryManagerUse() sees the same conversion reported
    // as a change.
    QTest::newRow("single precision") << 1.1 << 1.1 << 1.1 << true << double(float(1.1));
    // Neighbouring floats near 1 are about 0.0000001 apart, so 1.00000001 rounds to 1.0 and the
    // new side does not count as changed.
    QTest::newRow("equal in single precision") << 1.0 << 1.00000001 << 1.0 << true << 1.0;
    // NaN never equals itself under ==, so a plain comparison would see three different values
    // here and report a conflict. The rule has to treat two NaNs as equal.
    QTest::newRow("NaN everywhere") << nan << nan << nan << true << nan;
    QTest::newRow("NaN base and target") << nan << 2.0 << nan << true << 2.0;
    // NaN against a base of 1 is a real change, and so is the target's 3, which makes this a
    // conflict.
    QTest::newRow("NaN only in new, target changed") << 1.0 << nan << 3.0 << false << 3.0;
}

void TestMerge::timeRule()
{
    QFETCH(double, base);
    QFETCH(double, newValue);
    QFETCH(double, target);
    QFETCH(bool, answer);
    QFETCH(double, result);
    double t = target;
    QCOMPARE(mergeFloatField(base, newValue, &t), answer);
    // NaN needs its own test because t == result would be false even for the right outcome. The
    // other rows use == rather than QCOMPARE, which compares doubles with a tolerance.
    if (std::isnan(result))
        QVERIFY(std::isnan(t));
    else
        QVERIFY(t == result); // exact
}

void TestMerge::otherRules()
{
    // The same rule for a plain value: a target of 5 equals the base and takes 7, while a target
    // of 9 differs from both sides and is kept with the answer false.
    quint64 size = 5;
    QVERIFY(mergeObjectField(5, 7, &size));
    QCOMPARE(size, quint64(7));
    size = 9;
    QVERIFY(!mergeObjectField(5, 7, &size));
    QCOMPARE(size, quint64(9));

    const QDateTime a(QDate(2020, 1, 1), QTime(1, 0), QTimeZone::utc());
    const QDateTime b = a.addSecs(60);
    // Dates are compared as instants, so the local-time form of the base date does not count as a
    // change by the target and b is taken.
    QDateTime date = a.toLocalTime(); // the same instant
    QVERIFY(mergeDateField(a, b, &date));
    QCOMPARE(date, b);
    // Two invalid dates count as equal, so a target that never had a date takes the new one.
    date = QDateTime();
    QVERIFY(mergeDateField(QDateTime(), b, &date));
    QCOMPARE(date, b);
    // The target is 5 seconds past the base and the new side 60 seconds past it, so both changed
    // and they disagree.
    date = a.addSecs(5);
    QVERIFY(!mergeDateField(a, b, &date));
    QVERIFY(!mergeDateField(a, b, nullptr));

    // A flag has only two values, so two sides that both differ from the base must agree with each
    // other. That is why this rule needs no answer: a changed new side is written, and an
    // unchanged one leaves the target's own value, as the second case shows.
    bool flag = true;
    mergeBoolField(true, false, &flag);
    QVERIFY(!flag);
    flag = true;
    mergeBoolField(false, false, &flag);
    QVERIFY(flag);
    flag = false;
    mergeBoolField(false, true, &flag); // the new side wins, never a conflict
    QVERIFY(flag);
}

void TestMerge::titleAndFlags_data()
{
    QTest::addColumn<QString>("baseTitle");
    QTest::addColumn<QString>("newTitle");
    QTest::addColumn<QString>("targetTitle");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("baseExpanded");
    QTest::addColumn<bool>("newExpanded");
    QTest::addColumn<bool>("targetExpanded");
    QTest::addColumn<bool>("resultExpanded");
    QTest::newRow("A B A") << "A" << "B" << "A" << true << "B" << true << false << true << false;
    QTest::newRow("A A C") << "A" << "A" << "C" << true << "C" << false << false << true << true;
    // The flag is true on all sides, so this row's expected flag does not depend on whether flags
    // are merged before or after the conflicting title.
    QTest::newRow("A B C") << "A" << "B" << "C" << false << "C" << true << true << true << true;
    // Title and flag are decided separately: the title comes from the new side, while the target
    // keeps its own collapsed state because the new side left the flag at the base value.
    QTest::newRow("A a A") << "A" << "a" << "A" << true << "a" << true << true << false << false;
}

void TestMerge::titleAndFlags()
{
    QFETCH(QString, baseTitle);
    QFETCH(QString, newTitle);
    QFETCH(QString, targetTitle);
    QFETCH(bool, answer);
    QFETCH(QString, result);
    QFETCH(bool, baseExpanded);
    QFETCH(bool, newExpanded);
    QFETCH(bool, targetExpanded);
    QFETCH(bool, resultExpanded);
    // The copies are made before the fields are set, so all three share the ID "g" and have no
    // children. Only the group's own fields can affect the answer.
    DocumentPtr base = grp(QStringLiteral("g"));
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    base->setTitle(baseTitle);
    n->setTitle(newTitle);
    t->setTitle(targetTitle);
    base->setIsExpanded(baseExpanded);
    n->setIsExpanded(newExpanded);
    t->setIsExpanded(targetExpanded);
    QCOMPARE(base->mergeWith(n, t), answer);
    QCOMPARE(t->title(), result);
    QCOMPARE(t->isExpanded(), resultExpanded);
}

// Both child edits on the new side would be visible in the target if the children were merged.
// Finding just "a" there shows that a conflict in the parent's own fields ends the merge first.
void TestMerge::conflictStopsBeforeChildren()
{
    DocumentPtr base = grp(QStringLiteral("g"), {rec("a")});
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    base->setTitle(QStringLiteral("A"));
    n->setTitle(QStringLiteral("B"));
    t->setTitle(QStringLiteral("C"));
    QVERIFY(n->addChild(rec("new")));
    QVERIFY(n->deleteItemWithID(QStringLiteral("a")));
    QVERIFY(!base->mergeWith(n, t));
    QCOMPARE(ids(t), QStringList{"a"});
}

void TestMerge::childRules()
{
    // base: root(g1(r1, r2), g2(r3))
    DocumentPtr base = grp(QStringLiteral("root"), {grp("g1", {rec("r1"), rec("r2")}), grp("g2", {rec("r3")})});
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    // New side: r1 deleted, r2 moved from g1 to the front of g2, r4 added to g2 (modified).
    QVERIFY(n->deleteItemWithID(QStringLiteral("r1")));
    // This pointer keeps the item alive between its removal from g1 and its insertion into g2.
    DocumentPtr r2 = find(n, QStringLiteral("r2"));
    r2->setTitle(QStringLiteral("moved"));
    QVERIFY(n->deleteItem(r2));
    QVERIFY(find(n, QStringLiteral("g2"))->addChild(r2, 0));
    DocumentPtr r4 = rec("r4");
    r4->setDescription(QStringLiteral("fresh"));
    QVERIFY(find(n, QStringLiteral("g2"))->addChild(r4));
    // Gives the two items opposite flags, r2 unmodified and r4 modified, so the checks after the
    // merge can show that a copied item carries over the flag of its source.
    find(n, QStringLiteral("r2"))->setModified(false);
    QVERIFY(r4->modified());
    // Target: r3 deleted there.
    QVERIFY(t->deleteItemWithID(QStringLiteral("r3")));

    // Has to exist before the merge runs in order to catch the message checked below.
    TKLogCapture cap;
    QVERIFY(base->mergeWith(n, t));
    // g1 loses both children for different reasons: r1 was deleted on the new side, and r2 now
    // belongs to g2. r3 is in the base, so its presence on the new side does not make it a new
    // item to add.
    QVERIFY(ids(find(t, QStringLiteral("g1"))).isEmpty());
    QCOMPARE(ids(find(t, QStringLiteral("g2"))), (QStringList{"r2", "r4"})); // r3 stays deleted
    DocumentPtr moved = find(t, QStringLiteral("r2"));
    QCOMPARE(moved->title(), QStringLiteral("moved")); // the same ID in its new group
    QVERIFY(moved != r2); // a copy of the new side's item
    QVERIFY(!moved->modified());
    DocumentPtr added = find(t, QStringLiteral("r4"));
    QCOMPARE(added->description(), QStringLiteral("fresh"));
    QVERIFY(added->modified());
    QVERIFY(cap.contains(QStringLiteral("MERGING::New item \"r4\" added")));
    // The new side's tree is untouched.
    QCOMPARE(ids(find(n, QStringLiteral("g2"))), (QStringList{"r2", "r3", "r4"}));
}

// The base has no "x", but the target already does, so the new side's item is not added a second
// time. The target's version stays whole and the differing titles are not a conflict.
void TestMerge::addedOnBothSides()
{
    DocumentPtr base = grp(QStringLiteral("g"));
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    QVERIFY(n->addChild(rec("x", "new side")));
    QVERIFY(t->addChild(rec("x", "target side")));
    QVERIFY(base->mergeWith(n, t));
    QCOMPARE(ids(t), QStringList{"x"});
    QCOMPARE(t->childItems().first()->title(), QStringLiteral("target side"));
}

void TestMerge::newItemPlacedByOrder()
{
    DocumentPtr base = grp(QStringLiteral("g"), {rec("a"), rec("b")});
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    DocumentPtr sub = grp(QStringLiteral("sub"), {rec("inner")});
    QVERIFY(n->addChild(sub, 0));
    // Adding a child can mark items as modified, so the flags are cleared afterwards; the copy is
    // expected to arrive unmodified as well.
    sub->setModified(false, true);
    QVERIFY(base->mergeWith(n, t));
    // Appending the new group would give a, b, sub. Its place comes from the new side's order,
    // where it stands first.
    QCOMPARE(ids(t), (QStringList{"sub", "a", "b"}));
    DocumentPtr copied = find(t, QStringLiteral("sub"));
    QCOMPARE(ids(copied), QStringList{"inner"});
    QVERIFY(!copied->modified());
    QCOMPARE(copied->parent(), t);
}

void TestMerge::orderWhenTargetDeleted()
{
    // The new side names an item that the target deleted: the others still follow its order.
    DocumentPtr base = grp(QStringLiteral("g"), {rec("q"), rec("a"), rec("b")});
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    QVERIFY(n->moveChild(QStringLiteral("b"), 0));
    QCOMPARE(ids(n), (QStringList{"b", "q", "a"}));
    QVERIFY(t->deleteItemWithID(QStringLiteral("q")));
    QVERIFY(base->mergeWith(n, t));
    // The new order b, q, a is applied to a target holding a and b. The absent q is passed over:
    // it is neither restored nor allowed to shift the others.
    QCOMPARE(ids(t), (QStringList{"b", "a"}));
}

// Reverses 2000 children, so nearly every item changes its place. The target must end as r1999
// down to r0, with each child still pointing to its parent.
void TestMerge::orderAtScale()
{
    QList<DocumentPtr> items;
    for (int i = 0; i < 2000; ++i)
        items << rec(QStringLiteral("r%1").arg(i));
    DocumentPtr base = grp(QStringLiteral("g"), items);
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    TKTreeItemOldList reversed = n->childItems();
    std::reverse(reversed.begin(), reversed.end());
    n->setChildItems(reversed);
    // The target moved one item to the front on its own: the new side's order wins.
    QVERIFY(t->moveChild(QStringLiteral("r1000"), 0));
    QVERIFY(base->mergeWith(n, t));
    QCOMPARE(ids(t), ids(n));
    for (const TKTreeItemOldPtr& c : t->childItems())
        QCOMPARE(c->parent(), t);
}

void TestMerge::recordingFields()
{
    DocumentPtr base = grp(QStringLiteral("root"), {rec("r")});
    DocumentPtr b = find(base, QStringLiteral("r"));
    b->setDuration(10);
    b->setPath(QStringLiteral("/lib/r.m4a"));
    b->setSize(100);
    // The marker is added before the copies are made, so its ID exists in all three trees. The
    // marker at 9 is added later to the new side only and has to arrive as a new child.
    TKMarkerPtr bm = b->markers()->addMarkerAtOffset(5, QStringLiteral("five"));
    DocumentPtr n = copyOf(base);
    DocumentPtr t = copyOf(base);
    DocumentPtr nr = find(n, QStringLiteral("r"));
    DocumentPtr tr = find(t, QStringLiteral("r"));
    nr->setDuration(12);
    nr->setSize(200);
    nr->setDescription(QStringLiteral("notes"));
    std::static_pointer_cast<TKMarker>(nr->markers()->childItems().first())->setOffset(1);
    nr->markers()->addMarkerAtOffset(9, QStringLiteral("nine"));
    // If 10.05 were stored, base 10, new 12 and target 10.05 would be three different values and
    // the merge would answer false.
    tr->setDuration(10.05); // within 0.1 s of 10: not taken, so the target did not change it
    QVERIFY(base->mergeWith(n, t));
    QCOMPARE(tr->duration(), 12.0);
    QCOMPARE(tr->size(), quint64(200));
    QCOMPARE(tr->description(), QStringLiteral("notes"));
    QStringList offsets;
    for (const TKTreeItemOldPtr& m : tr->markers()->childItems())
        offsets << QString::number(std::static_pointer_cast<TKMarker>(m)->offset());
    QCOMPARE(offsets, (QStringList{"1", "9"})); // matched by ID, back in offset order
    QCOMPARE(tr->markers()->childItems().first()->ID(), bm->ID());
    // A conflict in a recording's field answers false.
    DocumentPtr n2 = copyOf(t);
    // The merged tree now serves as the base, with the description "notes". Each side changes it
    // differently, and the false answer has to travel from the child "r" up to the call on the
    // root.
    DocumentPtr t2 = copyOf(t);
    find(n2, QStringLiteral("r"))->setDescription(QStringLiteral("one"));
    find(t2, QStringLiteral("r"))->setDescription(QStringLiteral("two"));
    QVERIFY(!t->mergeWith(n2, t2));
}

// With the live tree as both base and target, a field of the target always equals its base value.
// The loaded tree therefore wins wherever it differs, and two-sided field conflicts cannot arise.
void TestMerge::libraryManagerUse()
{
    // The live tree: root(g(r with a marker at 1.1 s)); the loaded tree the same content.
    DocumentPtr live = grp(QStringLiteral("root"), {grp("g", {rec("r")}), rec("top")});
    DocumentPtr r = find(live, QStringLiteral("r"));
    TKMarkerPtr m = r->markers()->addMarkerAtOffset(1.1, QStringLiteral("m"));
    live->setModified(false, true);
    // Clears the flag on the recording itself after its marker was added, so the check after the
    // merge starts from a known state.
    r->setModified(false);
    DocumentPtr loaded = copyOf(live);
    find(loaded, QStringLiteral("top"))->setTitle(QStringLiteral("Top renamed"));
    loaded->setModified(false, true);
    DocumentPtr fresh = rec("fresh");
    QVERIFY(loaded->addChild(fresh, 0));
    fresh->setModified(false);

    Listener l;
    // Attached only after both trees are ready, so the list holds nothing from the setup.
    live->addDelegate(&l);
    // Changes made between this call and endMultipleChanges() are collected and reach the listener
    // together. The merge must stay inside the pair for the count of one to hold.
    live->beginMultipleChanges();
    QVERIFY(live->mergeWith(loaded, live));
    live->endMultipleChanges();
    QCOMPARE(l.changes.size(), 1); // one delivery for the whole merge
    const QStringList changed = l.changes.first();
    QVERIFY(changed.contains(QStringLiteral("r")));   // the converted offset, under the recording's ID
    QVERIFY(changed.contains(QStringLiteral("top"))); // the new title
    QVERIFY(!changed.contains(m->ID()));
    // The offset went from 1.1 to its single-precision value, which is why "r" is reported
    // although the loaded tree had the same content.
    QCOMPARE(m->offset(), double(float(1.1)));
    QVERIFY(!r->modified()); // the loaded item's flag: nothing to save
    QVERIFY(!find(live, QStringLiteral("top"))->modified());
    QCOMPARE(ids(live), (QStringList{"fresh", "g", "top"}));
    QVERIFY(!find(live, QStringLiteral("fresh"))->modified());

    // Merging the same content again sends nothing at all.
    l.changes.clear();
    // The offset is already a single-precision value, so converting it again gives the same number
    // and no change is left to report.
    DocumentPtr again = copyOf(live);
    live->beginMultipleChanges();
    QVERIFY(live->mergeWith(again, live));
    live->endMultipleChanges();
    QVERIFY(l.changes.isEmpty());
    // The tree was given a plain pointer to l, and l is destroyed before live at the end of this
    // function, so it has to be detached first.
    live->removeDelegate(&l);
}

// The NaN marker sits in "a", ahead of "b". If NaN were taken for a conflict, the merge would stop
// there and the new title of "b" would never reach the live tree.
void TestMerge::nanDoesNotStopTheMerge()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    DocumentPtr live = grp(QStringLiteral("root"), {rec("a"), rec("b")});
    TKMarkerPtr m = find(live, QStringLiteral("a"))->markers()->addMarkerAtOffset(1, QStringLiteral("m"));
    m->setOffset(nan);
    DocumentPtr loaded = copyOf(live);
    // Checks the precondition: the copy must carry the NaN too, or the merge would be comparing
    // different values.
    QVERIFY(std::isnan(std::static_pointer_cast<TKMarker>(find(loaded, QStringLiteral("a"))->markers()->childItems().first())->offset()));
    find(loaded, QStringLiteral("b"))->setTitle(QStringLiteral("after"));
    QVERIFY(live->mergeWith(loaded, live));
    QCOMPARE(find(live, QStringLiteral("b"))->title(), QStringLiteral("after"));
    QVERIFY(std::isnan(m->offset()));
}

// The encoded text stays "AAAA" throughout, so a text comparison alone would find nothing to do.
// What decides whether the target's decoded picture is replaced is whether both photos share the
// same string object.
void TestMerge::photoTakesNewPicture()
{
    QImage img(4, 4, QImage::Format_RGB32);
    img.fill(Qt::yellow);
    DocumentPtr live = grp(QStringLiteral("root"), {rec("r")});
    TKPhotoPtr p = TKPhoto::photoWithImage(img);
    p->setID(QStringLiteral("p"));
    find(live, QStringLiteral("r"))->photos()->addChild(p);
    p->setEncodedImage(QStringLiteral("AAAA"));
    DocumentPtr loaded = copyOf(live);
    auto np = std::static_pointer_cast<TKPhoto>(find(loaded, QStringLiteral("r"))->photos()->childItems().first());
    // Share the very text object and give the new side its own decoded picture.
    np->setEncodedImage(p->encodedImage());
    QImage other(4, 4, QImage::Format_RGB32);
    other.fill(Qt::black);
    np->setImage(other);
    // Set again after setImage(), so that the new side ends up with its own picture and the
    // target's text object together.
    np->setEncodedImage(p->encodedImage());
    QVERIFY(live->mergeWith(loaded, live));
    QVERIFY(TKPhoto::isSameImage(p->imageWithoutGeneration(), other));
    QCOMPARE(p->encodedImage(), QStringLiteral("AAAA"));

    // Not decoded on the new side: the target drops its picture (decoded again from the text).
    DocumentPtr loaded2 = copyOf(live);
    auto np2 = std::static_pointer_cast<TKPhoto>(find(loaded2, QStringLiteral("r"))->photos()->childItems().first());
    // An empty picture with the shared text represents a photo that has not been decoded yet.
    np2->setImage(QImage());
    np2->setEncodedImage(p->encodedImage());
    QVERIFY(live->mergeWith(loaded2, live));
    // imageWithoutGeneration() reads the picture without decoding it, so a null result shows that
    // the old one was dropped.
    QVERIFY(p->imageWithoutGeneration().isNull());
    QCOMPARE(p->encodedImage(), QStringLiteral("AAAA"));

    // Equal texts that are separate objects leave the target's picture alone.
    p->setImage(img);
    p->setEncodedImage(QStringLiteral("AAAA"));
    DocumentPtr loaded3 = copyOf(live);
    auto np3 = std::static_pointer_cast<TKPhoto>(find(loaded3, QStringLiteral("r"))->photos()->childItems().first());
    // Joining two pieces creates a separate string with equal characters, whereas assigning
    // p->encodedImage() would share its data.
    np3->setEncodedImage(QString::fromLatin1("AA") + QString::fromLatin1("AA"));
    QVERIFY(live->mergeWith(loaded3, live));
    QVERIFY(TKPhoto::isSameImage(p->imageWithoutGeneration(), img));
}

// The merge and each of its separate child steps answer false when a side is missing, instead of
// using the null pointer.
void TestMerge::absentArguments()
{
    DocumentPtr base = grp(QStringLiteral("g"));
    QVERIFY(!base->mergeWith(nullptr, base));
    QVERIFY(!base->mergeWith(base, nullptr));
    QVERIFY(!base->removeItemsRemovedIn(nullptr, base));
    QVERIFY(!base->mergeChildsWith(base, nullptr));
    QVERIFY(!base->copyNewChildsFrom(nullptr, base));
    QVERIFY(!base->mergeChildsOrderWith(base, nullptr));
    // A side of another kind counts as absent.
    QVERIFY(!base->mergeWith(std::make_shared<TKTreeItemOld>(), base));
}

// Runs the tests without a GUI application object, which QImage does not need. The moc include
// below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestMerge)
#include "tst_merge.moc"
