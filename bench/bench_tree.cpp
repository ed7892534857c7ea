// Scaling of the library tree's merge and validation.
//
// tree-merge-scaling: the merge of a freshly read tree into the live tree (the library
// manager's use: the live root as base and target, inside a batch) at 10,000 recordings,
// divided by 10 times the same at 1,000 recordings. 1.0 is linear growth.
// tree-validate-scaling: the same for a deep validation of a tree whose groups carry a
// stored child order.
// Both are measured for a flat library (one group) and for one of groups of 33
// recordings; the worse ratio is printed. Every timed run starts with cold caches; each
// figure is the best of several runs.

#include "Document.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

DocumentPtr makeItem(const QString& id, const QString& title, bool group)
{
    DocumentPtr d = Document::doc();
    d->beginLoading();
    d->setID(id);
    d->setTitle(title);
    d->setIsGroup(group);
    d->endLoading();
    return d;
}

// A loaded library of n recordings, flat or in groups of 33. Every `changeEvery`-th
// recording gets a different title (0: none).
DocumentPtr makeLibrary(int n, bool flat, int changeEvery)
{
    DocumentPtr root = makeItem(QStringLiteral("ROOT"), QStringLiteral("Library"), true);
    TKTreeItemOldList top;
    TKTreeItemOldList current;
    DocumentPtr group;
    int groups = 0;
    for (int i = 0; i < n; ++i) {
        if (!flat && i % 33 == 0) {
            if (group)
                group->setChildItems(current);
            current.clear();
            group = makeItem(QStringLiteral("G-%1").arg(groups), QStringLiteral("Group %1").arg(groups), true);
            ++groups;
            top.append(group);
        }
        const bool changed = changeEvery > 0 && i % changeEvery == 0;
        DocumentPtr r = makeItem(QStringLiteral("R-%1").arg(i),
                                 changed ? QStringLiteral("Talk %1 (edited)").arg(i) : QStringLiteral("Talk %1").arg(i),
                                 false);
        r->beginLoading();
        r->setDescription(QStringLiteral("Notes on talk %1").arg(i));
        r->setDuration(60 + i % 100);
        r->setPath(QStringLiteral("/lib/Talk %1.m4a").arg(i));
        r->setSize(1000 + quint64(i));
        r->endLoading();
        for (int k = 0; k < 2; ++k) {
            TKMarkerPtr m = r->markers()->addMarkerAtOffset(1.5 + 10 * k + i % 7, QStringLiteral("mark %1").arg(k));
            m->setID(QStringLiteral("M-%1-%2").arg(i).arg(k));
        }
        (flat ? top : current).append(r);
    }
    if (group)
        group->setChildItems(current);
    root->setChildItems(top);
    root->setModified(false, true);
    return root;
}

// Pushes the trees out of the processor caches, so that every timed run starts cold, as a
// validation or merge after other work does, and the small tree is not measured from the
// cache while the large one is not.
void evictCaches()
{
    static std::vector<unsigned char> buffer(64u << 20);
    static unsigned char round = 0;
    ++round;
    for (std::size_t i = 0; i < buffer.size(); i += 64)
        buffer[i] = round;
}

// One timed case: `prepare` runs untimed before each run, `work` is timed.
struct Case {
    std::function<void()> prepare;
    std::function<void()> work;
    qint64 best = -1;

    void runOnce()
    {
        if (prepare)
            prepare();
        evictCaches();
        QElapsedTimer t;
        t.start();
        work();
        const qint64 ns = t.nsecsElapsed();
        if (best < 0 || ns < best)
            best = ns;
    }
};

using MakeCase = std::function<Case(int n, bool flat)>;

Case mergeCase(int n, bool flat)
{
    DocumentPtr live = makeLibrary(n, flat, 0);
    // Two freshly read trees that differ in 1% of the titles: each merge changes something.
    DocumentPtr freshA = makeLibrary(n, flat, 100);
    DocumentPtr freshB = makeLibrary(n, flat, 0);
    auto turn = std::make_shared<int>(0);
    Case c;
    c.work = [live, freshA, freshB, turn] {
        const DocumentPtr& fresh = ((*turn)++ % 2) ? freshB : freshA;
        live->beginMultipleChanges();
        live->mergeWith(fresh, live);
        live->endMultipleChanges();
    };
    return c;
}

Case validateCase(int n, bool flat)
{
    DocumentPtr root = makeLibrary(n, flat, 0);
    auto groups = std::make_shared<std::vector<TKTreeItemOldPtr>>();
    std::function<void(const TKTreeItemOldPtr&)> collect = [&](const TKTreeItemOldPtr& g) {
        if (!g->isGroup())
            return;
        groups->push_back(g);
        for (const TKTreeItemOldPtr& c : g->childItems())
            collect(c);
    };
    collect(root);
    Case c;
    c.prepare = [groups] {
        // A stored order that reverses every group.
        for (const TKTreeItemOldPtr& g : *groups) {
            QStringList order = TKTreeItemOld::itemsArraytoIDsArray(g->childItems());
            std::reverse(order.begin(), order.end());
            g->setSortingOrder(order);
        }
    };
    c.work = [root] { root->validate(true); };
    return c;
}

// The first merge after start: an empty live root takes every item of the loaded tree.
Case firstLoadCase(int n, bool flat)
{
    DocumentPtr loaded = makeLibrary(n, flat, 0);
    auto live = std::make_shared<DocumentPtr>();
    Case c;
    c.prepare = [live] { *live = makeItem(QStringLiteral("ROOT"), QStringLiteral("Library"), true); };
    c.work = [live, loaded] {
        (*live)->beginMultipleChanges();
        (*live)->mergeWith(loaded, *live);
        (*live)->endMultipleChanges();
    };
    return c;
}

// The 10,000 case against ten times the 1,000 case, their runs interleaved so that changes
// of the machine's load reach both alike; the worse of the two library shapes.
double ratio(const MakeCase& make, int runs)
{
    double worst = 0;
    for (bool flat : {true, false}) {
        Case small = make(1000, flat);
        Case large = make(10000, flat);
        small.runOnce(); // warm-up
        large.runOnce();
        small.best = large.best = -1;
        for (int i = 0; i < runs; ++i) {
            small.runOnce();
            small.runOnce();
            large.runOnce();
        }
        if (qEnvironmentVariableIsSet("MURMELO_BENCH_VERBOSE"))
            std::fprintf(stderr, "  %s: 1k %.3f ms, 10k %.3f ms\n", flat ? "flat" : "groups", small.best / 1e6,
                         large.best / 1e6);
        worst = std::max(worst, double(large.best) / (10.0 * double(small.best)));
    }
    return worst;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("MURMELO_BENCH_VERBOSE"))
        std::fprintf(stderr, "first-load merge ratio: %.2f\n", ratio(firstLoadCase, 5));
    const QString only = qEnvironmentVariable("MURMELO_BENCH_ONLY");
    if (only.isEmpty() || only == QLatin1String("merge")) {
        std::printf("tree-merge-scaling: %.2f (goal <= 1.5)\n", ratio(mergeCase, 7));
        std::fflush(stdout);
    }
    if (only.isEmpty() || only == QLatin1String("validate"))
        std::printf("tree-validate-scaling: %.2f (goal <= 1.5)\n", ratio(validateCase, 40));
    return 0;
}
