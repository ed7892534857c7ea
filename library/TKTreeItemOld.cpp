/*
 * Keeps a tree of titled items linked by shared child lists and weak parent links, and edits,
 * searches, merges and stores it. A setter or child edit marks the item modified and raises a
 * notice; the parent listens to its children and passes their notices up, so a listener on the
 * root hears the whole tree. Between beginMultipleChanges() and endMultipleChanges() notices
 * gather in a collector and leave as one; between beginLoading() and endLoading() they are
 * dropped. Structural edits follow one order: link the children, validate IDs and order, then
 * notify. Positions in index paths count visible children, while insertion and moveChild() work on
 * the full list with hidden ones.
 */
#include "TKTreeItemOld.h"

#include "NSIndexPathPlus.h"
#include "NSMutableArrayPlus.h"
#include "TKFormat.h"
#include "TKHelpers.h"
#include "TKLog.h"

#include <QLocale>
#include <QVarLengthArray>

#include <algorithm>
#include <cmath>

// ---- Batch collector ----------------------------------------------------------------------

std::unique_ptr<TKTreeItemOldDelegate::Collector> TKTreeItemOldDelegate::treeItemDelegate()
{
    return std::make_unique<Collector>();
}

// The IDs go into a set, so an item that changes five times in one batch is reported once. The
// flag is kept apart from the set and is raised even by an empty list.
void TKTreeItemOldDelegate::Collector::treeItemsChanged(const QStringList& ids)
{
    m_wereChanges = true;
    for (const QString& id : ids)
        m_changedItems.insert(id);
}

// State changes such as hiding are gathered apart from content changes, because
// endMultipleChanges() sends the two kinds as separate notices.
void TKTreeItemOldDelegate::Collector::treeItemsStateChanged(const QStringList& ids)
{
    m_wereStateChanges = true;
    for (const QString& id : ids)
        m_stateChangedItems.insert(id);
}

// ---- Field rules of the merge ---------------------------------------------------------------

namespace {

// QString's == treats a null and an empty string as equal. Here they differ, so a merge can tell a
// title that was not set from one that was cleared.
bool sameText(const QString& a, const QString& b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() && b.isNull();
    return a == b;
}

// NaN compares unequal to itself, so without this test two unset values would look like a change
// and could end a merge as a conflict.
bool sameTime(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return a == b;
}

// A first-occurrence map of direct children by ID (IDs that are empty are left out).
QHash<QString, TKTreeItemOld*> childMap(const TKTreeItemOldList& childs)
{
    // The map holds raw pointers and owns nothing: use it only while some list still holds the
    // children. When an ID repeats, the earlier child wins, as it does in childByID().
    QHash<QString, TKTreeItemOld*> map;
    if (childs.isEmpty())
        return map;
    map.reserve(childs.size());
    for (const TKTreeItemOldPtr& c : childs) {
        if (c && !c->ID().isEmpty() && !map.contains(c->ID()))
            map.insert(c->ID(), c.get());
    }
    return map;
}

QSet<QString> idSet(const TKTreeItemOldList& childs)
{
    QSet<QString> set;
    if (childs.isEmpty())
        return set;
    set.reserve(childs.size());
    for (const TKTreeItemOldPtr& c : childs) {
        if (c && !c->ID().isEmpty())
            set.insert(c->ID());
    }
    return set;
}

// Additions a merge on this thread has made so far below some other item: a merge in place
// validates an item with children only when items were added below it (their IDs may
// repeat others of its subtree).
thread_local quint64 t_mergeInsertions = 0;

// Gives an owning pointer for a raw one taken from childMap(). It is null when the item is null or
// no shared_ptr owns it.
TKTreeItemOldPtr sharedOf(TKTreeItemOld* item)
{
    return item ? item->weak_from_this().lock() : TKTreeItemOldPtr();
}

using TreeNotice = void (TKTreeItemOldDelegate::*)(const QStringList&);

// Sends one notice to the collector while changes are batched (and it exists), otherwise to
// every delegate.
void deliverNotice(bool batched, TKTreeItemOldDelegate* collector,
                   const std::optional<TKWeakArray<TKTreeItemOldDelegate>>& delegates, TreeNotice notice,
                   const QStringList& ids)
{
    // During a batch the listeners hear nothing yet; endMultipleChanges() later sends them what
    // the collector gathered.
    if (batched && collector) {
        (collector->*notice)(ids);
        return;
    }
    if (delegates)
        delegates->forEach([&](TKTreeItemOldDelegate* d) { (d->*notice)(ids); });
}

} // namespace

// Three-way rule shared by the field merges: base is the common starting value, newValue one
// side's edit, target the other side's value, which also receives the result. With base "A" and
// new "B", a target of "A" becomes "B", while a target of "C" is a conflict: the answer is false
// and the target stays "C".
bool mergeComparableField(const QString& base, const QString& newValue, QString* target)
{
    if (!target)
        return false;
    // The new side did not touch the field, so whatever the target holds stays, including its own
    // edit.
    if (sameText(base, newValue))
        return true;
    if (sameText(*target, base) || sameText(*target, newValue)) {
        *target = newValue;
        return true;
    }
    return false;
}

// Same three-way rule as mergeComparableField(), with plain equality on the numbers.
bool mergeObjectField(quint64 base, quint64 newValue, quint64* target)
{
    if (!target)
        return false;
    if (base == newValue)
        return true;
    if (*target == base || *target == newValue) {
        *target = newValue;
        return true;
    }
    return false;
}

// Same three-way rule, with isEqualDates() deciding what counts as the same date.
bool mergeDateField(const QDateTime& base, const QDateTime& newValue, QDateTime* target)
{
    if (!target)
        return false;
    if (isEqualDates(base, newValue))
        return true;
    if (isEqualDates(*target, base) || isEqualDates(*target, newValue)) {
        *target = newValue;
        return true;
    }
    return false;
}

// The three values are compared as floats, so differences below float precision are no edit. A
// successful merge also leaves the target rounded to float, even if the new side changed nothing:
// 0.1 comes back as about 0.100000001.
bool mergeFloatField(double base, double newValue, double* target)
{
    if (!target)
        return false;
    const float b = float(base);
    const float n = float(newValue);
    const float t = float(*target);
    if (sameTime(b, n)) {
        *target = double(t);
        return true;
    }
    if (sameTime(t, b) || sameTime(t, n)) {
        *target = double(n);
        return true;
    }
    return false;
}

// Two-valued fields cannot conflict: when the new side differs from the base, the target either
// still has the base value or already has the new one, so there is no result to report.
void mergeBoolField(bool base, bool newValue, bool* target)
{
    if (target && newValue != base)
        *target = newValue;
}

// ---- Creation --------------------------------------------------------------------------------

TKTreeItemOld::TKTreeItemOld()
    : m_ID(newUUIDString())
{
}

// The children are only put in the list here. weak_from_this() yields nothing until a shared_ptr
// owns the object, so a constructor cannot set their parent links.
TKTreeItemOld::TKTreeItemOld(const QString& title, const TKTreeItemOldList& childs)
    : TKTreeItemOld()
{
    setTitle(title);
    setIsGroup(true);
    for (const TKTreeItemOldPtr& c : childs) {
        if (c)
            m_childItems.append(c);
    }
}

TKTreeItemOld::~TKTreeItemOld()
{
    // Children that outlive this item (held elsewhere) must not keep a dangling listener.
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems)) {
        // Only this item is taken off the child's listeners; others that registered on the child
        // stay.
        if (c && c->m_delegates)
            c->m_delegates->remove(static_cast<TKTreeItemOldDelegate*>(this));
    }
    m_delegates.reset();
    m_fakeDelegate.reset();
}

TKTreeItemOldPtr TKTreeItemOld::createObject() const
{
    return std::make_shared<TKTreeItemOld>();
}

// The copy keeps the source's ID, so it stands for the same item and must not be put in the same
// tree beside it: validation would give one of the two a new ID. Without deep the copy has no
// children.
TKTreeItemOldPtr TKTreeItemOld::copyDeep(bool deep) const
{
    TKTreeItemOldPtr copy = createObject();
    if (copy)
        copy->copyFrom(this, deep);
    return copy;
}

// Also works on an item that already has children: a shallow call puts them in the source's order,
// a deep call replaces them by copies of the source's.
void TKTreeItemOld::copyFrom(const TKTreeItemOld* source, bool deep)
{
    if (!source || source == this)
        return;
    // A copy stands for the same item: it keeps the file name that a title without safe form
    // falls back to.
    (void)source->safeTitle();
    // safeTitle() makes the fallback name on first need, so it is called for that effect before
    // the value is read. Otherwise source and copy could each invent a different name later.
    m_fallbackUUID = source->m_fallbackUUID;
    setIsExpanded(source->isExpanded());
    setIsGroup(source->isGroup());
    setID(source->ID());
    setNeedsReloading(source->needsReloading());
    setTitle(source->title());
    setIsHidden(source->isHidden());

    // The children shared with the source come first, in the source's order; the others
    // follow in their previous order.
    if (!m_childItems.isEmpty()) {
        // Children are matched by ID, not by pointer. With [A, B, C] here and [C, X, A] in the
        // source, front becomes [C, A] and the list ends as [C, A, B]; X is ignored because this
        // item has no such child.
        const QHash<QString, TKTreeItemOld*> mine = childMap(m_childItems);
        TKTreeItemOldList front;
        QSet<TKTreeItemOld*> placed;
        for (const TKTreeItemOldPtr& s : source->m_childItems) {
            if (!s || s->ID().isEmpty())
                continue;
            TKTreeItemOld* r = mine.value(s->ID());
            if (r && !placed.contains(r)) {
                placed.insert(r);
                front.append(sharedOf(r));
            }
        }
        if (!front.isEmpty()) {
            TKTreeItemOldList order = front;
            for (const TKTreeItemOldPtr& c : std::as_const(m_childItems)) {
                if (!placed.contains(c.get()))
                    order.append(c);
            }
            m_childItems = order;
        }
    }

    // The copies go in through setChildItems(), which sets their parent links and listeners,
    // detaches the previous children and validates the new subtree.
    if (deep) {
        TKTreeItemOldList copies;
        copies.reserve(source->m_childItems.size());
        for (const TKTreeItemOldPtr& s : source->m_childItems) {
            if (!s)
                continue;
            if (TKTreeItemOldPtr c = s->copyDeep(true))
                copies.append(c);
        }
        setChildItems(copies);
    }
    // This must stay last: the setters above and setChildItems() mark the item modified, and the
    // copy has to end with the source's flag.
    setModified(source->modified());
}

// ---- Fields ----------------------------------------------------------------------------------

void TKTreeItemOld::setIsGroup(bool isGroup)
{
    if (m_isGroup == isGroup)
        return;
    m_isGroup = isGroup;
    notifyAboutChanges();
}

void TKTreeItemOld::setIsExpanded(bool expanded)
{
    if (m_isExpanded == expanded)
        return;
    m_isExpanded = expanded;
    notifyAboutChanges();
}

// Hides or shows the whole subtree. This is a state change: it sends the state notice and leaves
// the modified flag alone.
void TKTreeItemOld::setIsHidden(bool hidden)
{
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    // The batch covers the subtree, so a listener on this item gets one notice with the IDs of all
    // items that changed instead of one notice per item.
    beginMultipleChanges();
    if (m_isHidden != hidden) {
        m_isHidden = hidden;
        notifyAboutStateChanges();
    }
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& c : childs)
        c->setIsHidden(hidden);
    endMultipleChanges();
}

// Sets the flag silently, with no notice. Without deep the children keep their flags.
void TKTreeItemOld::setModified(bool modified, bool deep)
{
    m_modified = modified;
    if (deep) {
        for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
            c->setModified(modified, true);
    }
}

// Reaches the children present now. A child added later keeps its own setting, since insertion
// does not copy this flag.
void TKTreeItemOld::setSendChangesNotifications(bool send)
{
    m_sendChangesNotifications = send;
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
        c->setSendChangesNotifications(send);
}

void TKTreeItemOld::setID(const QString& ID)
{
    if (isEqualStrings(ID, m_ID, true))
        return;
    // Holds the item for the length of the call: a listener may drop the last other reference to
    // it while it handles the notice.
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    m_ID = ID;
    // The notice already carries the new ID, so a listener that keeps items by ID does not learn
    // the old one from it.
    notifyAboutChanges();
    // The parent's saved body lists its children's IDs, so the parent has changed too. The child's
    // notice passing through the parent does not set the parent's modified flag; this direct call
    // does.
    if (TKTreeItemOldPtr p = parent())
        p->notifyAboutChanges();
}

void TKTreeItemOld::setTitle(const QString& title)
{
    if (isEqualStrings(title, m_title, true))
        return;
    // Only the space character is trimmed, at both ends: "  My song " is stored as "My song",
    // while tabs and inner spaces stay.
    QString t = title;
    qsizetype start = 0;
    while (start < t.size() && t.at(start) == QLatin1Char(' '))
        ++start;
    qsizetype end = t.size();
    while (end > start && t.at(end - 1) == QLatin1Char(' '))
        --end;
    if (start > 0 || end < t.size())
        t = t.mid(start, end - start);
    m_title = t;
    notifyAboutChanges();
}

// ---- Children --------------------------------------------------------------------------------

bool TKTreeItemOld::isSelfOrAncestor(const TKTreeItemOld* item) const
{
    if (!item)
        return false;
    // Climbs from this item to the root. insertChild() relies on it to refuse a child that is the
    // item itself or stands above it, which would close the tree into a loop.
    for (TKTreeItemOldPtr p = const_cast<TKTreeItemOld*>(this)->weak_from_this().lock(); p; p = p->parent()) {
        if (p.get() == item)
            return true;
    }
    // Covers an item that no shared_ptr owns: the loop above then never starts.
    return item == this;
}

void TKTreeItemOld::detachChild(TKTreeItemOld* child)
{
    if (!child)
        return;
    if (child->m_delegates)
        child->m_delegates->remove(static_cast<TKTreeItemOldDelegate*>(this));
    // The link is cleared only while it still points here; a child that already belongs to another
    // parent keeps that one.
    if (child->parent().get() == this)
        child->m_parent.reset();
}

void TKTreeItemOld::setChildItems(const TKTreeItemOldList& childs)
{
    // The same children in the same order count as no change: no validation, no notice, and the
    // listeners on the children stay.
    if (childs.size() == m_childItems.size()) {
        bool same = true;
        for (qsizetype i = 0; i < childs.size() && same; ++i)
            same = childs.at(i) == m_childItems.at(i);
        if (same)
            return;
    }
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    // Neither the receiver nor one of its ancestors can become its own child.
    TKTreeItemOldList accepted;
    accepted.reserve(childs.size());
    QSet<TKTreeItemOld*> ancestors;
    for (TKTreeItemOldPtr p = keep; p; p = p->parent())
        ancestors.insert(p.get());
    // Added by hand because keep is null when no shared_ptr owns this item, and the loop then
    // collects nothing.
    ancestors.insert(this);
    QSet<TKTreeItemOld*> kept;
    kept.reserve(childs.size());
    for (const TKTreeItemOldPtr& c : childs) {
        if (!c || ancestors.contains(c.get()))
            continue;
        accepted.append(c);
        kept.insert(c.get());
    }
    // The children that are dropped are detached: no stale parent links.
    const TKTreeItemOldList old = m_childItems;
    for (const TKTreeItemOldPtr& c : old) {
        if (!kept.contains(c.get()))
            detachChild(c.get());
    }
    m_childItems = accepted;
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems)) {
        c->m_parent = weak_from_this();
        // Listeners that were registered on the child, such as its former parent, are dropped, and
        // this item becomes its sole listener. addChild() is milder and leaves the others in
        // place.
        c->removeAllDelegates();
        c->addDelegate(this);
    }
    // Validation may give out new IDs, each with its own notice. The batch joins those with the
    // change of this item.
    beginMultipleChanges();
    validate(true);
    notifyAboutChanges();
    endMultipleChanges();
}

// Only links the child: no validation and no notice, which are left to the caller. fresh skips the
// linear search for the child in the list, so pass true only for an item that is known not to be
// there.
bool TKTreeItemOld::insertChild(const TKTreeItemOldPtr& child, Index index, bool fresh)
{
    if (!child || !isGroup() || (!fresh && m_childItems.contains(child)) || isSelfOrAncestor(child.get()))
        return false;
    // Any index is accepted: a negative one inserts at the front, one past the end appends.
    const Index at = std::clamp<Index>(index, 0, m_childItems.size());
    m_childItems.insert(at, child);
    child->m_parent = weak_from_this();
    child->addDelegate(this);
    // The field is set directly, so the child counts as modified without sending a notice of its
    // own.
    child->m_modified = true;
    return true;
}

// The batch opens after the insertion so that its begin and end both reach the new child. Returns
// false, with nothing changed, when insertChild() refuses.
bool TKTreeItemOld::addChild(const TKTreeItemOldPtr& child, Index index)
{
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    if (!insertChild(child, index))
        return false;
    beginMultipleChanges();
    validate(true);
    notifyAboutChanges();
    endMultipleChanges();
    return true;
}

bool TKTreeItemOld::addChild(const TKTreeItemOldPtr& child)
{
    return addChild(child, m_childItems.size());
}

bool TKTreeItemOld::deleteChild(const TKTreeItemOldPtr& child)
{
    if (!child || !m_childItems.contains(child))
        return false;
    return deleteChilds({child});
}

// Removes the listed items that are direct children and ignores null entries, repeats and
// strangers. It returns false if none is left, and otherwise sends one change for the whole set.
bool TKTreeItemOld::deleteChilds(const TKTreeItemOldList& childs)
{
    QSet<TKTreeItemOld*> remove;
    TKTreeItemOldList found;
    QSet<TKTreeItemOld*> present;
    // For one child a linear search is enough; for several, a set of the present children avoids
    // scanning the list once per child.
    if (childs.size() > 1) {
        present.reserve(m_childItems.size());
        for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
            present.insert(c.get());
    }
    for (const TKTreeItemOldPtr& c : childs) {
        const bool isChild = childs.size() > 1 ? present.contains(c.get()) : m_childItems.contains(c);
        if (c && !remove.contains(c.get()) && isChild) {
            remove.insert(c.get());
            found.append(c);
        }
    }
    if (found.isEmpty())
        return false;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    beginMultipleChanges();
    for (const TKTreeItemOldPtr& c : std::as_const(found)) {
        TKLog::log("MODEL::Deleted from model %@ \"%@\"",
                   c->isGroup() ? QStringLiteral("Group") : QStringLiteral("Item"), c->title());
        detachChild(c.get());
        c->m_parent.reset();
        // The batch opened above also began on this child. Once the child is out of the list, the
        // closing call below no longer reaches it, so its share is ended here.
        c->endMultipleChanges();
    }
    m_childItems.removeIf([&](const TKTreeItemOldPtr& c) { return remove.contains(c.get()); });
    notifyAboutChanges();
    endMultipleChanges();
    return true;
}

// The item's own parent does the removal, so the item may stand at any depth. An item without
// parent, such as the root, cannot be deleted.
bool TKTreeItemOld::deleteItem(const TKTreeItemOldPtr& item)
{
    if (!item)
        return false;
    TKTreeItemOldPtr p = item->parent();
    if (!p)
        return false;
    return p->deleteChild(item);
}

// The search starts with this item itself, so its own ID makes its parent remove it.
bool TKTreeItemOld::deleteItemWithID(const QString& ID)
{
    TKTreeItemOldPtr item = itemByID(ID);
    if (!item)
        return false;
    TKTreeItemOldPtr p = item->parent();
    if (!p)
        return false;
    return p->deleteChild(item);
}

// Works on a snapshot because deleteChild() changes the list. Each child is a separate deletion
// with its own notice, unless the caller has opened a batch.
void TKTreeItemOld::deleteAllChilds()
{
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& c : childs)
        deleteChild(c);
}

// Counts visible children, which makes it the upper bound for the indexes that childAtIndex()
// accepts.
TKTreeItemOld::Index TKTreeItemOld::childsCount() const
{
    Index n = 0;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (!c->isHidden())
            ++n;
    }
    return n;
}

// The index skips hidden children: in [A, hidden B, C] index 1 gives C. It is therefore not a
// position in the full list.
TKTreeItemOldPtr TKTreeItemOld::childAtIndex(Index index) const
{
    if (index < 0)
        return {};
    Index n = 0;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (c->isHidden())
            continue;
        if (n == index)
            return c;
        ++n;
    }
    return {};
}

// The reverse of childAtIndex(): in [A, hidden B, C] child C has index 1. A hidden child has no
// visible position and gives NotFound.
TKTreeItemOld::Index TKTreeItemOld::indexOfChild(const TKTreeItemOld* child) const
{
    if (!child || child->isHidden())
        return NotFound;
    Index n = 0;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (c.get() == child)
            return n;
        if (!c->isHidden())
            ++n;
    }
    return NotFound;
}

TKTreeItemOld::Index TKTreeItemOld::indexOfChildWithID(const QString& ID) const
{
    if (ID.isEmpty())
        return NotFound;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (c->ID() == ID)
            return indexOfChild(c.get());
    }
    return NotFound;
}

// Depth first, in list order, through hidden items too, and without looking at this item itself.
// If an ID repeats, the first one met wins.
TKTreeItemOldPtr TKTreeItemOld::itemByIDWalk(const QString& ID) const
{
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (c->ID() == ID)
            return c;
        if (TKTreeItemOldPtr found = c->itemByIDWalk(ID))
            return found;
    }
    return {};
}

TKTreeItemOldPtr TKTreeItemOld::itemByID(const QString& ID) const
{
    if (ID.isEmpty())
        return {};
    if (m_ID == ID)
        return selfPtr();
    return itemByIDWalk(ID);
}

TKTreeItemOldPtr TKTreeItemOld::childByID(const QString& ID) const
{
    if (ID.isEmpty())
        return {};
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (c->ID() == ID)
            return c;
    }
    return {};
}

// Tests by ID at any depth, not by pointer, so a copy of an item in this subtree also counts as
// being inside it.
bool TKTreeItemOld::isParentForItem(const TKTreeItemOld* item) const
{
    if (!item || item == this)
        return false;
    if (item->ID().isEmpty())
        return false;
    return itemByIDWalk(item->ID()) != nullptr;
}

bool TKTreeItemOld::hasChildWithTitle(const QString& title) const
{
    if (title.isNull())
        return false;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (isEqualStrings(c->title(), title, false))
            return true;
    }
    return false;
}

TKTreeItemOldPtr TKTreeItemOld::rootItem() const
{
    TKTreeItemOldPtr item = selfPtr();
    TKTreeItemOldPtr p = parent();
    while (p) {
        item = p;
        p = p->parent();
    }
    return item;
}

// Collects a parent before its children, so the result runs from the top of the tree down.
void TKTreeItemOld::collectModified(TKTreeItemOldList& out) const
{
    if (m_modified)
        out.append(selfPtr());
    for (const TKTreeItemOldPtr& c : m_childItems)
        c->collectModified(out);
}

TKTreeItemOldList TKTreeItemOld::modifiedItems() const
{
    TKTreeItemOldList out;
    collectModified(out);
    return out;
}

bool TKTreeItemOld::isAllItemsLoaded() const
{
    if (m_needsReloading)
        return false;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        if (!c->isAllItemsLoaded())
            return false;
    }
    return true;
}

// ---- Listeners and notices -----------------------------------------------------------------

void TKTreeItemOld::addDelegates(const QList<TKTreeItemOldDelegate*>& delegates)
{
    if (delegates.isEmpty())
        return;
    if (!m_delegates)
        m_delegates.emplace();
    for (TKTreeItemOldDelegate* d : delegates)
        m_delegates->addUnique(d);
}

void TKTreeItemOld::removeDelegates(const QList<TKTreeItemOldDelegate*>& delegates)
{
    if (!m_delegates || delegates.isEmpty())
        return;
    for (TKTreeItemOldDelegate* d : delegates)
        m_delegates->remove(d);
}

void TKTreeItemOld::removeAllDelegates()
{
    if (m_delegates)
        m_delegates->clear();
}

QList<TKTreeItemOldDelegate*> TKTreeItemOld::delegates() const
{
    if (!m_delegates)
        return {};
    const std::vector<TKTreeItemOldDelegate*>& v = m_delegates->items();
    return QList<TKTreeItemOldDelegate*>(v.begin(), v.end());
}

void TKTreeItemOld::notifyAboutChanges()
{
    if (isLoading())
        return;
    // The flag is set even if the notice below is held back for lack of an ID or because notices
    // are switched off. During loading neither happens.
    m_modified = true;
    if (m_ID.isEmpty() || !m_sendChangesNotifications)
        return;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    const QStringList ids{m_ID};
    deliverNotice(m_multipleChangesMode >= 1, m_fakeDelegate.get(), m_delegates, &TKTreeItemOldDelegate::treeItemsChanged, ids);
}

void TKTreeItemOld::notifyAboutStateChanges()
{
    // Unlike notifyAboutChanges(), this leaves the modified flag as it is.
    if (isLoading())
        return;
    if (m_ID.isEmpty() || !m_sendChangesNotifications)
        return;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    const QStringList ids{m_ID};
    deliverNotice(m_multipleChangesMode >= 1, m_fakeDelegate.get(), m_delegates, &TKTreeItemOldDelegate::treeItemsStateChanged, ids);
}

// Called by the children, since each parent listens to them. The IDs are passed on unchanged and
// this item is not marked modified: a deep change reaches the root's listeners without marking the
// items in between.
void TKTreeItemOld::treeItemsChanged(const QStringList& ids)
{
    if (isLoading() || ids.isEmpty() || !m_sendChangesNotifications)
        return;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    deliverNotice(m_multipleChangesMode >= 1, m_fakeDelegate.get(), m_delegates, &TKTreeItemOldDelegate::treeItemsChanged, ids);
}

void TKTreeItemOld::treeItemsStateChanged(const QStringList& ids)
{
    if (isLoading() || ids.isEmpty() || !m_sendChangesNotifications)
        return;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    deliverNotice(m_multipleChangesMode >= 1, m_fakeDelegate.get(), m_delegates, &TKTreeItemOldDelegate::treeItemsStateChanged, ids);
}

// Opens a batch on the whole subtree and may be nested. A nested call passes over children that
// have no batch open, such as those added since the outer one began.
void TKTreeItemOld::beginMultipleChanges()
{
    const bool opening = m_multipleChangesMode == 0;
    beginOwnMultipleChanges();
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& c : childs) {
        if (opening || c->m_multipleChangesMode > 0)
            c->beginMultipleChanges();
    }
}

// Counts the nesting for this item alone. The collector is made at the outermost level, so inner
// batches add to what is already gathered.
void TKTreeItemOld::beginOwnMultipleChanges()
{
    if (m_multipleChangesMode == 0)
        m_fakeDelegate = treeItemDelegate();
    ++m_multipleChangesMode;
}

void TKTreeItemOld::endMultipleChanges()
{
    if (m_multipleChangesMode == 0)
        return;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    const TKTreeItemOldList childs = m_childItems;
    // Children end first: what they gathered goes to their listeners, and this item, whose batch
    // is still open, collects it. So the topmost item sends one joined notice. Reversing the order
    // would send the children's notices one by one.
    for (const TKTreeItemOldPtr& c : childs)
        c->endMultipleChanges();
    m_multipleChangesMode = std::max(m_multipleChangesMode - 1, 0);
    if (m_multipleChangesMode != 0)
        return;
    // The collector is taken out before anyone is told, so a listener that opens a new batch on
    // this item gets a fresh one and cannot disturb the lists being sent.
    std::unique_ptr<Collector> collector = std::move(m_fakeDelegate);
    if (!collector || !m_sendChangesNotifications || !m_delegates)
        return;
    if (collector->wereChanges()) {
        const QStringList ids = collector->changedItems();
        m_delegates->forEach([&](TKTreeItemOldDelegate* d) { d->treeItemsChanged(ids); });
    }
    if (collector->wereStateChanges() && m_delegates) {
        const QStringList ids = collector->stateChangedItems();
        m_delegates->forEach([&](TKTreeItemOldDelegate* d) { d->treeItemsStateChanged(ids); });
    }
}

// A nesting counter for the whole subtree. While it is above zero, setters store their values
// without marking the item modified or sending notices.
void TKTreeItemOld::beginLoading()
{
    ++m_loading;
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
        c->beginLoading();
}

void TKTreeItemOld::endLoading()
{
    // Stops at zero, so an extra end, for instance on a child that joined after the begin, does no
    // harm.
    m_loading = std::max(m_loading - 1, 0);
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
        c->endLoading();
}

// ---- Titles and paths ----------------------------------------------------------------------

QString TKTreeItemOld::sanitizedFileName(const QString& name)
{
    // A null result means that no usable name is left; safeTitle() tests for exactly that.
    if (name.isEmpty())
        return {};
    static const QString replaced = QStringLiteral(":!@#$%^/\\?*|\"<>&");
    QString out;
    out.reserve(name.size());
    for (QChar ch : name) {
        const char16_t u = ch.unicode();
        if ((u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029)
            continue; // line breaks are dropped
        // Replaced characters keep their place, so "a/b:c" becomes "a_b_c".
        if (u == 0 || replaced.contains(ch))
            out.append(QLatin1Char('_'));
        else
            out.append(ch);
    }
    auto trim = [](QString& s) {
        qsizetype start = 0;
        while (start < s.size() && s.at(start) == QLatin1Char(' '))
            ++start;
        qsizetype end = s.size();
        while (end > start && s.at(end - 1) == QLatin1Char(' '))
            --end;
        s = s.mid(start, end - start);
    };
    trim(out);
    // At most maxSafeTitleBytes UTF-8 bytes, cut at a character boundary.
    if (out.toUtf8().size() > maxSafeTitleBytes) {
        int bytes = 0;
        qsizetype i = 0;
        while (i < out.size()) {
            // A surrogate pair is one character of four UTF-8 bytes and must be kept or dropped
            // whole. The byte count is added up per character, because the length of the QString
            // says nothing about its UTF-8 size.
            const bool pair = out.at(i).isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate();
            const char32_t cp = pair ? QChar::surrogateToUcs4(out.at(i), out.at(i + 1)) : out.at(i).unicode();
            const int len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
            if (bytes + len > maxSafeTitleBytes)
                break;
            bytes += len;
            i += pair ? 2 : 1;
        }
        out.truncate(i);
        // The cut may have left a space at the end, so the name is trimmed again.
        trim(out);
    }
    // "." and ".." mean the current and the parent directory and cannot serve as file names.
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        return {};
    return out;
}

// Tries the title, then fallbackSafeTitle(), then a UUID. The UUID is stored on first use so that
// later calls give the same name; otherwise the item's path would change from call to call.
QString TKTreeItemOld::safeTitle() const
{
    const QString safe = sanitizedFileName(m_title);
    if (!safe.isNull())
        return safe;
    const QString fallback = sanitizedFileName(fallbackSafeTitle());
    if (!fallback.isNull())
        return fallback;
    if (m_fallbackUUID.isEmpty())
        m_fallbackUUID = newUUIDString();
    return m_fallbackUUID;
}

// Joins the safe titles from the root down, the root's own included, for example
// "Root/Group/Item". Renaming an item therefore changes the paths of everything below it.
QString TKTreeItemOld::relativePath() const
{
    const QString name = safeTitle();
    TKTreeItemOldPtr p = parent();
    if (!p)
        return name;
    const QString base = p->relativePath();
    if (base.isEmpty())
        return name;
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

// ---- Validation ------------------------------------------------------------------------------

void TKTreeItemOld::validateItem(bool deep, bool idsChecked)
{
    if (isLoading())
        return;
    // The children are kept alive by the snapshot below, the receiver by its caller (see
    // validate()).
    bool checked = idsChecked;
    // IDs are checked once for the whole subtree, from its topmost item. Items further down are
    // told through idsChecked and do not repeat the work.
    if (!checked) {
        const qsizetype loaded = loadedItemsCount();
        if (loaded >= 0) {
            checkIDs(loaded);
            checked = true;
        } else {
            TKLog::log("WARNING::Try to validate IDs but not all child IDs loaded yet");
        }
    }
    sortChildsWithSortingOrder();
    if (deep) {
        const TKTreeItemOldList childs = m_childItems;
        // If this subtree is not fully loaded, checked is still false and each child tries again
        // for itself, so the parts that are loaded get their IDs checked even beside one that is
        // not.
        for (const TKTreeItemOldPtr& c : childs)
            c->validateItem(true, checked);
    }
}

// One walk answers two questions: whether everything is loaded (-1 if not) and how many items
// there are, this one included. A loaded item without children gives 1.
qsizetype TKTreeItemOld::loadedItemsCount() const
{
    if (m_needsReloading)
        return -1;
    qsizetype n = 1;
    for (const TKTreeItemOldPtr& c : m_childItems) {
        const qsizetype k = c->loadedItemsCount();
        if (k < 0)
            return -1;
        n += k;
    }
    return n;
}

void TKTreeItemOld::checkIDsInto(QSet<QString>& seen)
{
    // setupIDs and fixDuplicatedIDs in one pre-order walk: a new UUID never repeats an ID,
    // so giving it before or during the duplicate check comes to the same.
    if (m_ID.isEmpty())
        fixID();
    // The earlier item in the walk keeps its ID and the later one gets a new UUID. A parent is
    // visited before its children, so it keeps an ID that one of them repeats.
    while (!m_ID.isEmpty() && seen.contains(m_ID))
        fixID();
    if (!m_ID.isEmpty())
        seen.insert(m_ID);
    if (m_childItems.isEmpty())
        return;
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& c : childs)
        c->checkIDsInto(seen);
}

void TKTreeItemOld::checkIDs(qsizetype count)
{
    // A lone item cannot repeat an ID, so it only needs one if it has none.
    if (m_childItems.isEmpty()) {
        if (m_ID.isEmpty())
            fixID();
        return;
    }
    // A small list of leaves (a recording's marker or photo list): no table needed.
    if (count <= 17) {
        bool leaves = true;
        for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
            leaves = leaves && c->m_childItems.isEmpty();
        if (leaves) {
            QVarLengthArray<QString, 17> seen;
            auto visit = [&seen](TKTreeItemOld* item) {
                if (item->m_ID.isEmpty())
                    item->fixID();
                while (!item->m_ID.isEmpty() && std::find(seen.begin(), seen.end(), item->m_ID) != seen.end())
                    item->fixID();
                if (!item->m_ID.isEmpty())
                    seen.append(item->m_ID);
            };
            visit(this);
            const TKTreeItemOldList childs = m_childItems;
            for (const TKTreeItemOldPtr& c : childs)
                visit(c.get());
            // The visits follow the order of checkIDsInto(), this item first and then its
            // children, so both ways keep the same IDs.
            return;
        }
    }
    QSet<QString> seen;
    seen.reserve(count);
    checkIDsInto(seen);
}

void TKTreeItemOld::validateIDs()
{
    if (isAllItemsLoaded()) {
        setupIDs();
        fixDuplicatedIDs(nullptr);
    } else {
        TKLog::log("WARNING::Try to validate IDs but not all child IDs loaded yet");
    }
}

// Fills in missing IDs over the whole subtree and leaves repeated ones to fixDuplicatedIDs().
void TKTreeItemOld::setupIDs()
{
    if (m_ID.isEmpty())
        fixID();
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& c : childs)
        c->setupIDs();
}

void TKTreeItemOld::fixDuplicatedIDs(QSet<QString>* seen)
{
    // On its own, an item without children cannot hold a duplicate.
    if (!seen && m_childItems.isEmpty())
        return;
    // The set lives in the outermost call's frame and is handed down by pointer, so the whole
    // subtree is checked against the same IDs.
    QSet<QString> local;
    if (!seen)
        seen = &local;
    while (!m_ID.isEmpty() && seen->contains(m_ID))
        fixID();
    if (!m_ID.isEmpty())
        seen->insert(m_ID);
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& c : childs)
        c->fixDuplicatedIDs(seen);
}

// Goes through setID(), so a repaired ID marks the item and its parent modified and is announced
// like any other change.
void TKTreeItemOld::fixID()
{
    setID(newUUIDString());
}

void TKTreeItemOld::sortChildsWithSortingOrder()
{
    if (m_sortingOrder.isEmpty())
        return;
    // Equivalent to moving each named child to the front, from the last ID to the first:
    // the named children stand first in the order of their first mention, the others follow
    // in their previous order. The receiver's own ID names no child.
    const qsizetype n = m_childItems.size();
    QHash<QString, qsizetype> byID; // first child with each ID
    byID.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const QString& id = m_childItems.at(i)->ID();
        if (!id.isEmpty() && !byID.contains(id))
            byID.insert(id, i);
    }
    std::vector<char> placed(std::size_t(n), 0);
    TKTreeItemOldList order;
    order.reserve(n);
    // For children [A, B, C, D] and the order [C, X, A, C], order becomes [C, A]: X names no child
    // and the second C is already placed. The rest is appended below, giving [C, A, B, D].
    for (const QString& id : std::as_const(m_sortingOrder)) {
        if (id.isEmpty() || id == m_ID)
            continue;
        const auto it = byID.constFind(id);
        if (it == byID.cend() || placed[std::size_t(*it)])
            continue;
        const TKTreeItemOldPtr& c = m_childItems.at(*it);
        if (c->m_parent.lock().get() != this)
            continue;
        placed[std::size_t(*it)] = 1;
        order.append(c);
    }
    if (!order.isEmpty()) {
        for (qsizetype i = 0; i < n; ++i) {
            if (!placed[std::size_t(i)])
                order.append(m_childItems.at(i));
        }
        m_childItems = order;
    }
    // The order is used once. If it were kept, the next validation would undo moves made since.
    m_sortingOrder = QStringList();
}

// ---- Index paths and moves -------------------------------------------------------------------

TKIndexPath TKTreeItemOld::indexPath() const
{
    // Built from the item up to the root: each level costs the scan of one sibling list.
    std::vector<TKIndexPath::Index> reversed;
    // The path starts at the root, which itself has the empty path, while itemByIndexPath() starts
    // at the item it is called on. The two match only when that item is the root.
    const TKTreeItemOld* item = this;
    TKTreeItemOldPtr p = item->parent();
    while (p) {
        const Index i = p->indexOfChild(item);
        // A hidden item has no visible position, so its step is NotFound and itemByIndexPath()
        // cannot resolve the path.
        reversed.push_back(i == NotFound ? TKIndexPath::NotFound : TKIndexPath::Index(i));
        item = p.get();
        p = p->parent();
    }
    std::reverse(reversed.begin(), reversed.end());
    return TKIndexPath(std::move(reversed));
}

// Each step picks a visible child. The empty path gives this item; a step that is out of range
// gives null, not the nearest item.
TKTreeItemOldPtr TKTreeItemOld::itemByIndexPath(const TKIndexPath& path) const
{
    TKTreeItemOldPtr item = selfPtr();
    for (TKIndexPath::Index index : path) {
        if (!item || index < 0 || index == TKIndexPath::NotFound)
            return {};
        TKTreeItemOldPtr child = item->childAtIndex(index);
        if (!child)
            return {};
        item = child;
    }
    return item;
}

bool TKTreeItemOld::addItem(const TKTreeItemOldPtr& item, const TKIndexPath& path)
{
    if (!item || path.isEmpty())
        return false;
    TKTreeItemOldPtr parentItem = itemByIndexPath(path.indexPathByRemovingLastIndex());
    if (!parentItem || !parentItem->isGroup())
        return false;
    // The last step is a visible position and has to be turned into one in the full list. With [A,
    // hidden B, C], position 1 means before C, which is full index 2. A position past the last
    // visible child appends.
    const TKIndexPath::Index position = NSIndexPathPlus::lastIndex(path);
    Index at = parentItem->m_childItems.size();
    if (position >= 0 && position != TKIndexPath::NotFound) {
        if (TKTreeItemOldPtr anchor = parentItem->childAtIndex(position))
            at = parentItem->m_childItems.indexOf(anchor);
    }
    parentItem->addChild(item, at);
    return true;
}

// index counts the full list, hidden children included, unlike the steps of an index path. A
// negative index moves the child to the front; a child already in place gives true with no notice.
bool TKTreeItemOld::moveChild(const QString& ID, Index index)
{
    TKTreeItemOldPtr child = childByID(ID);
    if (!child)
        return false;
    const Index from = m_childItems.indexOf(child);
    if (from < 0 || child->parent().get() != this)
        return false;
    if (from == index)
        return true;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    const bool moved = NSMutableArrayPlus::moveObjectFromIndex(m_childItems, std::size_t(from),
                                                               std::size_t(std::max<Index>(index, 0)));
    notifyAboutChanges();
    return moved;
}

void TKTreeItemOld::sortChildsUsingComparator(const Comparator& cmp)
{
    if (!cmp || m_childItems.size() < 2)
        return;
    // Neighbours are compared first, so a list already in order is neither sorted nor reported as
    // changed.
    bool sorted = true;
    for (qsizetype i = 1; i < m_childItems.size() && sorted; ++i)
        sorted = cmp(m_childItems.at(i), m_childItems.at(i - 1)) >= 0;
    if (sorted)
        return; // a stable sort would change nothing
    const TKTreeItemOldList before = m_childItems;
    std::stable_sort(m_childItems.begin(), m_childItems.end(),
                     [&](const TKTreeItemOldPtr& a, const TKTreeItemOldPtr& b) { return cmp(a, b) < 0; });
    // One notice is enough for the whole reorder, so the loop ends at the first position that
    // differs.
    for (qsizetype i = 0; i < before.size(); ++i) {
        if (before.at(i) != m_childItems.at(i)) {
            notifyAboutChanges();
            return;
        }
    }
}

// Drops repeats and paths that lie inside another listed path, since moving a group takes its
// content along. From [1], [1, 2], [0], [1] remain [0] and [1], in tree order.
QList<TKIndexPath> TKTreeItemOld::filterAndSortPaths(const QList<TKIndexPath>& paths) const
{
    if (paths.isEmpty())
        return {};
    const QSet<TKIndexPath> all(paths.begin(), paths.end());
    QList<TKIndexPath> kept;
    QSet<TKIndexPath> seen;
    for (const TKIndexPath& p : paths) {
        if (seen.contains(p))
            continue;
        seen.insert(p);
        // Inside another listed path: some proper, non-empty prefix is listed.
        bool inside = false;
        TKIndexPath prefix = p.indexPathByRemovingLastIndex();
        while (!prefix.isEmpty() && !inside) {
            inside = all.contains(prefix);
            prefix = prefix.indexPathByRemovingLastIndex();
        }
        if (!inside)
            kept.append(p);
    }
    std::sort(kept.begin(), kept.end(), [](const TKIndexPath& a, const TKIndexPath& b) { return a.compare(b) < 0; });
    return kept;
}

bool TKTreeItemOld::moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath)
{
    if (paths.isEmpty() || toPath.isEmpty() || !isGroup())
        return false;
    const QList<TKIndexPath> sorted = filterAndSortPaths(paths);
    if (sorted.isEmpty())
        return false;

    // Resolve every path against a per-call table of each parent's visible children.
    QHash<const TKTreeItemOld*, TKTreeItemOldList> visible;
    // Paths are resolved before anything moves, so all of them mean positions in the tree as the
    // user saw it. The returned reference holds only until the next call, which may add an entry
    // and rehash the table.
    auto visibleChilds = [&](const TKTreeItemOld* item) -> const TKTreeItemOldList& {
        auto it = visible.find(item);
        if (it == visible.end()) {
            TKTreeItemOldList list;
            for (const TKTreeItemOldPtr& c : item->m_childItems) {
                if (!c->isHidden())
                    list.append(c);
            }
            it = visible.insert(item, list);
        }
        return it.value();
    };
    auto resolve = [&](const TKIndexPath& path) -> TKTreeItemOldPtr {
        TKTreeItemOldPtr item = selfPtr();
        for (TKIndexPath::Index index : path) {
            if (!item)
                return {};
            const TKTreeItemOldList& list = visibleChilds(item.get());
            if (index < 0 || index >= list.size())
                return {};
            item = list.at(index);
        }
        return item;
    };

    TKTreeItemOldList items;
    for (const TKIndexPath& p : sorted) {
        TKTreeItemOldPtr item = resolve(p);
        // An item without parent has no place to be taken from, so it is left out.
        if (item && item->parent())
            items.append(item);
    }
    if (items.isEmpty())
        return false;

    // All steps but the last name the receiving item, the last one the place in it: [2, 1] means
    // before visible child 1 of item 2. A single step means this item.
    TKTreeItemOldPtr target = toPath.length() >= 2 ? resolve(toPath.indexPathByRemovingLastIndex()) : selfPtr();
    if (!target)
        return false;
    // An item cannot move into its own subtree.
    for (TKTreeItemOldPtr p = target; p; p = p->parent()) {
        for (const TKTreeItemOldPtr& item : std::as_const(items)) {
            if (item == p)
                return false;
        }
    }
    const TKIndexPath::Index last = NSIndexPathPlus::lastIndex(toPath);
    TKTreeItemOldPtr anchor;
    {
        // A last step beyond the visible children leaves the anchor null, which means append.
        const TKTreeItemOldList& list = visibleChilds(target.get());
        if (last >= 0 && last < list.size())
            anchor = list.at(last);
    }

    const TKTreeItemOldPtr keep = selfPtr();
    beginMultipleChanges();
    if (!target->isGroup()) {
        // The first item's insertion fails: it goes back to its place and nothing else moves.
        for (const TKTreeItemOldPtr& item : std::as_const(items)) {
            if (item == anchor)
                continue;
            // Read before the removal: once detached, the item has no parent and its path would be
            // empty.
            const TKIndexPath noted = item->indexPath();
            if (!deleteItem(item))
                continue;
            // The anchor's index is looked up after the removal, which may have shifted it if both
            // stood under the same parent.
            const Index at = anchor ? target->m_childItems.indexOf(anchor) : target->m_childItems.size();
            if (!target->addChild(item, at < 0 ? target->m_childItems.size() : at)) {
                addItem(item, noted);
                endMultipleChanges();
                return false;
            }
        }
        endMultipleChanges();
        return true;
    }
    // Every item is taken out of its parent and put before the anchor, in sorted order. The
    // removals of one parent and the insertions into the target are each done as one step,
    // with one validation, so that moving many items costs time linear in the tree's size.
    TKTreeItemOldList moving;
    QHash<TKTreeItemOld*, TKTreeItemOldList> byParent;
    QList<TKTreeItemOld*> parents;
    for (const TKTreeItemOldPtr& item : std::as_const(items)) {
        // The anchor stays where it is, since it marks the place for the others. Moving B and D of
        // [A, B, C, D] to [1] takes out D alone and gives [A, D, B, C].
        if (item == anchor)
            continue;
        TKTreeItemOldPtr p = item->parent();
        if (!p)
            continue;
        // The separate list keeps the parents in the order they were met, because a QHash has no
        // order of its own.
        if (!byParent.contains(p.get()))
            parents.append(p.get());
        byParent[p.get()].append(item);
        moving.append(item);
    }
    for (TKTreeItemOld* p : std::as_const(parents)) {
        // Removing children sends notices, and the parent has to live through them.
        const TKTreeItemOldPtr keepParent = sharedOf(p);
        p->deleteChilds(byParent.value(p));
    }
    target->insertChilds(moving, anchor);
    endMultipleChanges();
    return true;
}

// Adds many children with one validation and one notice. It does not test isGroup();
// moveItemsAtPaths() does that before calling.
void TKTreeItemOld::insertChilds(const TKTreeItemOldList& childs, const TKTreeItemOldPtr& before)
{
    if (childs.isEmpty())
        return;
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    beginMultipleChanges();
    QSet<TKTreeItemOld*> present;
    present.reserve(m_childItems.size() + childs.size());
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
        present.insert(c.get());
    QSet<TKTreeItemOld*> ancestors;
    for (TKTreeItemOldPtr p = keep; p; p = p->parent())
        ancestors.insert(p.get());
    ancestors.insert(this);
    TKTreeItemOldList accepted;
    for (const TKTreeItemOldPtr& c : childs) {
        if (!c || present.contains(c.get()) || ancestors.contains(c.get()))
            continue;
        prepareChildForInsertion(*c);
        // Recorded at once, so an item listed twice in childs is inserted once.
        present.insert(c.get());
        c->m_parent = weak_from_this();
        c->addDelegate(this);
        c->m_modified = true;
        accepted.append(c);
    }
    if (!accepted.isEmpty()) {
        const Index at = before ? m_childItems.indexOf(before) : -1;
        // Without an anchor, or with one that is not in this list, the new children go to the end.
        if (at < 0) {
            m_childItems.append(accepted);
        } else {
            TKTreeItemOldList order;
            order.reserve(m_childItems.size() + accepted.size());
            order.append(m_childItems.mid(0, at));
            order.append(accepted);
            order.append(m_childItems.mid(at));
            m_childItems = order;
        }
        validate(true);
        notifyAboutChanges();
    }
    endMultipleChanges();
}

// ---- Search ----------------------------------------------------------------------------------

int TKTreeItemOld::meetsSearch(const QString& text) const
{
    if (text.isEmpty() || m_title.isEmpty())
        return -1;
    if (m_title.compare(text, Qt::CaseInsensitive) == 0)
        return 0;
    // Lower is better: for "piano", the title "Piano" gives 0, "Piano lesson" 1, "My piano" 2 and
    // "Grandpiano" 3. Only the first occurrence is judged, so "Grandpiano piano" also gives 3. -1
    // means no match.
    const qsizetype at = m_title.indexOf(text, 0, Qt::CaseInsensitive);
    if (at < 0)
        return -1;
    if (at == 0)
        return 1;
    if (m_title.at(at - 1) == QLatin1Char(' '))
        return 2;
    return 3;
}

void TKTreeItemOld::searchInto(const QString& text, TKSearchResultList& out) const
{
    TKSearchResultList mine;
    // The root has no parent and is left out: it holds the results but is not one itself.
    if (parent()) {
        const int weight = meetsSearch(text);
        if (weight >= 0)
            mine.append(TKSearchResult{selfPtr(), weight});
    }
    for (const TKTreeItemOldPtr& c : m_childItems)
        c->searchInto(text, mine);
    // Sorting at every level leaves the topmost list ordered by weight over the whole subtree. The
    // sort is stable, so hits of equal weight stay in tree order, a parent before its children.
    std::stable_sort(mine.begin(), mine.end(), [](const TKSearchResult& a, const TKSearchResult& b) {
        if (!a.weight || !b.weight)
            return false;
        return *a.weight < *b.weight;
    });
    out.append(mine);
}

// An empty text gives nullopt, meaning no search, which a caller can tell from an empty list,
// meaning a search without hits.
std::optional<TKSearchResultList> TKTreeItemOld::searchChilds(const QString& text) const
{
    if (text.isEmpty())
        return std::nullopt;
    TKSearchResultList out;
    searchInto(text, out);
    return out;
}

// ---- Merge -----------------------------------------------------------------------------------

QStringList TKTreeItemOld::itemsArraytoIDsArray(const TKTreeItemOldList& items)
{
    // Items that are null or have no ID are skipped, so the result may be shorter than the input
    // and its positions need not match.
    QStringList ids;
    ids.reserve(items.size());
    for (const TKTreeItemOldPtr& item : items) {
        if (item && !item->ID().isEmpty())
            ids.append(item->ID());
    }
    return ids;
}

// Three-way merge: this item is the common base, newItem one side, target the other side and the
// place for the result. False means a conflict or a missing argument; steps finished before a
// conflict stay in the target. If the target is this item itself, its title equals the base's, so
// the new side's title wins.
bool TKTreeItemOld::mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    if (!newItem || !target)
        return false;
    const TKTreeItemOldPtr keepBase = weak_from_this().lock();
    const quint64 insertionsBefore = t_mergeInsertions;

    bool expanded = target->isExpanded();
    mergeBoolField(isExpanded(), newItem->isExpanded(), &expanded);
    target->setIsExpanded(expanded);
    bool group = target->isGroup();
    mergeBoolField(isGroup(), newItem->isGroup(), &group);
    target->setIsGroup(group);

    QString title = target->title();
    if (!mergeComparableField(m_title, newItem->title(), &title))
        return false;
    target->setTitle(title);

    // The order counts: removals first, then the children both sides share, then new ones, and the
    // sequence last, when every child it can name is in place.
    if (!removeItemsRemovedIn(newItem, target))
        return false;
    if (!mergeChildsWith(newItem, target))
        return false;
    if (!copyNewChildsFrom(newItem, target))
        return false;
    if (!mergeChildsOrderWith(newItem, target))
        return false;
    // Validation is skipped for a merge in place that has children and added nothing below, since
    // no new ID can have come in. A merge into another item, or into one without children, is
    // validated.
    if (target.get() != this || m_childItems.isEmpty() || t_mergeInsertions != insertionsBefore)
        target->validate(true);

    // Merged last, because the steps above may have raised the target's flag. The new side's flag
    // counts only where it differs from the base's.
    bool modifiedFlag = target->modified();
    mergeBoolField(modified(), newItem->modified(), &modifiedFlag);
    target->setModified(modifiedFlag);
    return true;
}

bool TKTreeItemOld::removeItemsRemovedIn(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    if (!newItem || !target)
        return false;
    const QSet<QString> inNew = idSet(newItem->m_childItems);
    const QHash<QString, TKTreeItemOld*> inTarget = childMap(target->m_childItems);
    TKTreeItemOldList remove;
    QSet<QString> done;
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems)) {
        const QString& id = c->ID();
        // A child known to the base but gone from the new side was deleted there, so it leaves the
        // target even if it was changed there. A child that only the target has is not looked at
        // and stays.
        if (id.isEmpty() || inNew.contains(id) || done.contains(id))
            continue;
        done.insert(id);
        if (TKTreeItemOld* t = inTarget.value(id))
            remove.append(sharedOf(t));
    }
    if (!remove.isEmpty())
        target->deleteChilds(remove);
    return true;
}

bool TKTreeItemOld::mergeChildsWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    if (!newItem || !target)
        return false;
    const bool sameTarget = target.get() == this;
    const QHash<QString, TKTreeItemOld*> inNew = childMap(newItem->m_childItems);
    const QHash<QString, TKTreeItemOld*> inTarget = sameTarget ? QHash<QString, TKTreeItemOld*>()
                                                               : childMap(target->m_childItems);
    const TKTreeItemOldList childs = m_childItems;
    for (const TKTreeItemOldPtr& k : childs) {
        if (k->ID().isEmpty())
            continue;
        TKTreeItemOld* n = inNew.value(k->ID());
        // In a merge in place the base's child is also the target's child, so no lookup is needed.
        TKTreeItemOld* t = sameTarget ? k.get() : inTarget.value(k->ID());
        if (!n || !t)
            continue;
        if (n->parent() != newItem || t->parent() != target)
            continue;
        // A stand-in carries nothing to merge: the target's item stays as it is.
        if (n->sameAsLive())
            continue;
        if (target->m_multipleChangesMode > 0 && t->m_multipleChangesMode == 0)
            t->beginOwnMultipleChanges(); // ended with the target's batch
        // Recurses with the three matching items. The first conflict ends the whole merge, and the
        // levels above return false as well.
        if (!k->mergeWith(sharedOf(n), sharedOf(t)))
            return false;
    }
    return true;
}

bool TKTreeItemOld::copyNewChildsFrom(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    if (!newItem || !target)
        return false;
    const QSet<QString> inBase = idSet(m_childItems);
    QSet<QString> inTarget = idSet(target->m_childItems);
    const QHash<QString, TKTreeItemOld*> inNew = childMap(newItem->m_childItems);
    TKTreeItemOldList copies;
    QList<bool> flags;
    for (const TKTreeItemOldPtr& c : std::as_const(newItem->m_childItems)) {
        const QString& id = c->ID();
        // An ID that the base has but the target lacks was deleted in the target and is not
        // brought back. One that the target already has is not added a second time.
        if (id.isEmpty() || inBase.contains(id) || inTarget.contains(id))
            continue;
        TKTreeItemOld* x = inNew.value(id);
        if (!x || x->parent() != newItem || x->sameAsLive())
            continue;
        // A deep copy, so the new side's tree keeps its own items and links.
        TKTreeItemOldPtr copy = x->copyDeep(true);
        if (!copy)
            continue;
        inTarget.insert(id);
        copies.append(copy);
        // Noted now because insertion marks the copy modified; appendMergedChilds() puts the flag
        // back.
        flags.append(x->modified());
    }
    if (!copies.isEmpty())
        target->appendMergedChilds(copies, flags);
    return true;
}

void TKTreeItemOld::appendMergedChilds(const TKTreeItemOldList& copies, const QList<bool>& modifiedFlags)
{
    const TKTreeItemOldPtr keep = weak_from_this().lock();
    beginMultipleChanges();
    bool added = false;
    for (qsizetype i = 0; i < copies.size(); ++i) {
        const TKTreeItemOldPtr& copy = copies.at(i);
        prepareChildForInsertion(*copy);
        // fresh is true because the copies were made just for this call and cannot be in the list
        // yet.
        if (insertChild(copy, m_childItems.size(), true))
            added = true;
        copy->setModified(modifiedFlags.value(i));
        TKLog::log("MERGING::New item \"%@\" added", copy->title());
    }
    if (added) {
        // This item's subtree is validated here; its ancestors learn that theirs hold new
        // IDs. (An item without parent has none: the root, or a recording's own list.)
        if (parent())
            ++t_mergeInsertions;
        validate(true);
        notifyAboutChanges();
    }
    endMultipleChanges();
}

bool TKTreeItemOld::mergeChildsOrderWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target)
{
    if (!newItem || !target)
        return false;
    const TKTreeItemOldList order = newItem->m_childItems;
    // A reference to the target's own list, so assigning to it below reorders the target.
    TKTreeItemOldList& list = target->m_childItems;

    // Fast form: every ID of the new side is present, once, among the target's children
    // (which have unique IDs). Then each step moves the named child to position i, behind
    // the ones already placed, and the result is the new side's order followed by the
    // target's other children in their previous order. Each step that really moves sends
    // one change notice, as moveChild does.
    const QHash<QString, TKTreeItemOld*> inTarget = childMap(list);
    bool fast = inTarget.size() == list.size();
    QList<TKTreeItemOld*> wanted;
    wanted.reserve(order.size());
    QSet<TKTreeItemOld*> seen;
    for (qsizetype i = 0; i < order.size() && fast; ++i) {
        TKTreeItemOld* t = inTarget.value(order.at(i)->ID());
        if (!t || seen.contains(t) || t->parent() != target)
            fast = false;
        else {
            seen.insert(t);
            wanted.append(t);
        }
    }
    // With the target's [A, B, C] and the new side's [C, A], C is not the first unplaced child and
    // counts as a move, while A then is and does not. The result is [C, A, B] with one notice.
    if (fast) {
        int moves = 0;
        qsizetype next = 0; // first original child that is not placed yet
        QSet<TKTreeItemOld*> placed;
        for (TKTreeItemOld* t : std::as_const(wanted)) {
            while (next < list.size() && placed.contains(list.at(next).get()))
                ++next;
            if (next >= list.size() || list.at(next).get() != t)
                ++moves;
            placed.insert(t);
        }
        if (moves == 0)
            return true;
        TKTreeItemOldList result;
        result.reserve(list.size());
        for (TKTreeItemOld* t : std::as_const(wanted))
            result.append(sharedOf(t));
        for (const TKTreeItemOldPtr& c : std::as_const(list)) {
            if (!placed.contains(c.get()))
                result.append(c);
        }
        // The new order is in place before the first notice, so a listener that reads the children
        // sees the final sequence.
        list = result;
        for (int i = 0; i < moves; ++i)
            target->notifyAboutChanges();
        return true;
    }

    // The slow form handles missing or repeated IDs. moveChild() refuses an ID the target does not
    // have, and the rest are moved one at a time to their index on the new side.
    for (qsizetype i = 0; i < order.size(); ++i)
        target->moveChild(order.at(i)->ID(), i);
    return true;
}

// ---- XML body --------------------------------------------------------------------------------

bool TKTreeItemOld::isNamed(const TKXMLElement& element, const QString& name)
{
    // Element names match without regard to case, unlike the "ID" entries that loadSortingOrder()
    // reads.
    return element.name().compare(name, Qt::CaseInsensitive) == 0;
}

bool TKTreeItemOld::boolFromText(const QString& text)
{
    // Skips leading spaces, signs and zeros and judges the first character left: Y, y, T, t or 1
    // to 9 mean true. So " +01" is true, while "0", "no", "0.5" and an empty text are false.
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    while (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    while (i < text.size() && text.at(i) == QLatin1Char('0'))
        ++i;
    if (i >= text.size())
        return false;
    const QChar c = text.at(i);
    return c == QLatin1Char('Y') || c == QLatin1Char('y') || c == QLatin1Char('T') || c == QLatin1Char('t')
        || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
}

double TKTreeItemOld::doubleFromText(const QString& text)
{
    // Reads the longest number at the start and ignores what follows: "12.5abc" gives 12.5. Text
    // without a digit gives 0.
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    const qsizetype start = i;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    qsizetype digits = 0;
    // isDigit() also accepts digits of other scripts, so the range test limits it to ASCII.
    while (i < text.size() && text.at(i).isDigit() && text.at(i).unicode() < 0x80) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text.at(i) == QLatin1Char('.')) {
        ++i;
        while (i < text.size() && text.at(i).unicode() < 0x80 && text.at(i).isDigit()) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0)
        return 0;
    qsizetype end = i;
    if (i < text.size() && (text.at(i) == QLatin1Char('e') || text.at(i) == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        if (j < text.size() && (text.at(j) == QLatin1Char('+') || text.at(j) == QLatin1Char('-')))
            ++j;
        const qsizetype expStart = j;
        while (j < text.size() && text.at(j).unicode() < 0x80 && text.at(j).isDigit())
            ++j;
        // The exponent counts only if it has digits: "3e" and "3e+" are read as 3.
        if (j > expStart)
            end = j;
    }
    bool ok = false;
    const double value = QLocale::c().toDouble(QStringView(text).mid(start, end - start), &ok);
    // Too large a number, such as "1e999", converts to infinity and gives 0 instead.
    if (!std::isfinite(value))
        return 0;
    return value;
}

QString TKTreeItemOld::textFromDouble(double value)
{
    if (!std::isfinite(value))
        return {};
    return TKFormat("%f", value);
}

bool TKTreeItemOld::loadSelf(const TKXMLElement& root)
{
    // Values read from the file are no edits: while loading, the setters neither mark the item
    // modified nor send notices. Elements that are absent leave their fields as they were.
    beginLoading();
    const QList<TKXMLElement::Ptr> childs = root.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e)
            continue;
        if (isNamed(*e, QStringLiteral("Expanded"))) {
            const QString v = e->value();
            if (!v.isEmpty())
                setIsExpanded(boolFromText(v));
        } else if (isNamed(*e, QStringLiteral("ID"))) {
            setID(e->value());
        } else if (isNamed(*e, QStringLiteral("Title"))) {
            setTitle(e->value());
        } else if (isNamed(*e, QStringLiteral("ChildItems"))) {
            // The child items are not made here. Their IDs are kept as a sorting order, which
            // validation applies once the children are in the list.
            loadSortingOrder(*e);
        }
    }
    endLoading();
    // From here on the item counts as loaded, which the ID check of every item above it waits for.
    setNeedsReloading(false);
    return true;
}

void TKTreeItemOld::loadSortingOrder(const TKXMLElement& element)
{
    QStringList order;
    const QList<TKXMLElement::Ptr> childs = element.childElements();
    for (const TKXMLElement::Ptr& e : childs) {
        if (!e || e->name() != QLatin1String("ID"))
            continue;
        const QString v = e->value();
        if (!v.isEmpty())
            order.append(v);
    }
    setSortingOrder(order);
}

// Writes this item's own fields and the IDs of its direct children, not their content. The IDs
// stand in list order, hidden children included, and loadSortingOrder() restores that order from
// them.
void TKTreeItemOld::saveSelf(TKXMLElement& root)
{
    root.addChild(TKXMLElement::elementWithName(QStringLiteral("Expanded"), TKFormat("%d", m_isExpanded ? 1 : 0)));
    root.addChild(TKXMLElement::elementWithName(QStringLiteral("ID"), m_ID));
    root.addChild(TKXMLElement::elementWithName(QStringLiteral("Title"), m_title));
    TKXMLElement::Ptr childs = TKXMLElement::elementWithName(QStringLiteral("ChildItems"));
    for (const TKTreeItemOldPtr& c : std::as_const(m_childItems))
        childs->addChild(TKXMLElement::elementWithName(QStringLiteral("ID"), c->ID()));
    root.addChild(childs);
}
