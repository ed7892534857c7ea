#pragma once
// The base of every node of the library's item tree: the library folder at the root, its
// groups and recordings, and inside each recording its marker list and photo list.
//
// An item has a text identity (ID), a title, a few flags, an ordered list of children
// (owned, std::shared_ptr) with a non-owning parent link (std::weak_ptr), and a list of
// non-owning listeners. A change notice travels upward from an item through its ancestors
// (every parent listens to its children) to the listeners at the top.
//
// Batches: between beginMultipleChanges() and endMultipleChanges() the notices of the item
// and its subtree are collected (each ID once) and delivered together when the outermost
// level closes: one delivery of changes, then one of state changes, per listener.
// Loading mode: between beginLoading() and endLoading() notices and validation are silent
// while the item is filled from stored data.
//
// Main thread only; no locks. Background work gets deep copies (copyDeep()).
// Items are always owned by std::shared_ptr (make them with std::make_shared or the
// classes' factories): the tree links need shared_from_this().
//
// Safety for listeners: childItems() is a snapshot, notices are sent to a snapshot of the
// listener list, and an item keeps itself alive while it notifies, so a listener may delete
// items (the notifying one included) from inside a notice.

#include "NSMutableArrayPlus.h"
#include "SerializationProtocol.h"
#include "TKIndexPath.h"
#include "TKXMLElement.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TKTreeItemOld;
using TKTreeItemOldPtr = std::shared_ptr<TKTreeItemOld>;
using TKTreeItemOldList = QList<TKTreeItemOldPtr>;

// The listener protocol of the library tree. A change notice carries the IDs of the items
// whose stored content changed, a state notice those whose visibility changed. The tree
// calls both operations on every listener.
class TKTreeItemOldDelegate {
public:
    virtual ~TKTreeItemOldDelegate() = default;
    virtual void treeItemsChanged(const QStringList& ids) { Q_UNUSED(ids) }
    virtual void treeItemsStateChanged(const QStringList& ids) { Q_UNUSED(ids) }

    // The batch collector: gathers the IDs of one batch (see below).
    class Collector;
    // A new, empty collector.
    static std::unique_ptr<Collector> treeItemDelegate();
};

// Collects the notices that arrive while a batch is open on an item.
class TKTreeItemOldDelegate::Collector : public TKTreeItemOldDelegate {
public:
    // Sets wereChanges and adds the IDs (an empty list sets the flag and adds nothing).
    void treeItemsChanged(const QStringList& ids) override;
    void treeItemsStateChanged(const QStringList& ids) override;

    bool wereChanges() const { return m_wereChanges; }
    bool wereStateChanges() const { return m_wereStateChanges; }
    // The collected IDs, each once, in no fixed order.
    QStringList changedItems() const { return QStringList(m_changedItems.begin(), m_changedItems.end()); }
    QStringList stateChangedItems() const
    {
        return QStringList(m_stateChangedItems.begin(), m_stateChangedItems.end());
    }

private:
    QSet<QString> m_changedItems;
    QSet<QString> m_stateChangedItems;
    bool m_wereChanges = false;
    bool m_wereStateChanges = false;
};

// One hit of a search: the matching item and its weight (lower is better; see meetsSearch).
// A result without a weight compares equal to any other when the results are sorted.
struct TKSearchResult {
    TKTreeItemOldPtr item;
    std::optional<int> weight;
};
using TKSearchResultList = QList<TKSearchResult>;

// Field rules of the three-way merge: base value B, new value N, the target's current value
// *T. When B equals N, *T is left; otherwise when *T equals B or N, *T becomes N; otherwise
// both sides changed the field differently: false (a conflict), *T unchanged. A missing
// place (null T) answers false.
// Texts: equal when both are missing, or both are present and the same text (case counts).
bool mergeComparableField(const QString& base, const QString& newValue, QString* target);
// Counts (sizes).
bool mergeObjectField(quint64 base, quint64 newValue, quint64* target);
// Dates: equal when both are missing, or both present and the same instant.
bool mergeDateField(const QDateTime& base, const QDateTime& newValue, QDateTime* target);
// Times (durations, offsets): all three are converted to single precision first and *T is
// written back from it; two NaN values count as equal.
bool mergeFloatField(double base, double newValue, double* target);
// Flags never conflict: when N differs from B, *T becomes N.
void mergeBoolField(bool base, bool newValue, bool* target);

class TKTreeItemOld : public SerializationProtocol,
                      public TKTreeItemOldDelegate,
                      public std::enable_shared_from_this<TKTreeItemOld> {
public:
    // Positions: indexes into the visible children (or into all children, where said).
    using Index = qsizetype;
    static constexpr Index NotFound = TKIndexPath::NotFound;
    using Comparator = std::function<int(const TKTreeItemOldPtr&, const TKTreeItemOldPtr&)>;

    // A new, detached item: a new UUID as ID, no title, expanded, not hidden, not modified,
    // needsReloading true, notices on.
    TKTreeItemOld();
    // A container: as above, then the title and the group flag; the given items become its
    // children as they are (their parents and listeners are not touched). Used for the
    // "Search results" group, whose children stay in their own groups.
    TKTreeItemOld(const QString& title, const TKTreeItemOldList& childs);
    ~TKTreeItemOld() override;

    TKTreeItemOld(const TKTreeItemOld&) = delete;
    TKTreeItemOld& operator=(const TKTreeItemOld&) = delete;

    // ---- Creation and copies ----------------------------------------------------------
    // A new, detached item of the receiver's own class.
    virtual TKTreeItemOldPtr createObject() const;
    // createObject(), then copyFrom(this, deep). The copy has no parent and no listeners.
    TKTreeItemOldPtr copyDeep(bool deep) const;
    // Copies the source's fields into the receiver (children too when deep).
    virtual void copyFrom(const TKTreeItemOld* source, bool deep);

    // ---- Fields -----------------------------------------------------------------------
    // Marked as a group, or holding children.
    bool isGroup() const { return m_isGroup || !m_childItems.isEmpty(); }
    bool isGroupFlag() const { return m_isGroup; }
    void setIsGroup(bool isGroup);

    int multipleChangesMode() const { return m_multipleChangesMode; }
    int loadingDepth() const { return m_loading; }

    bool isExpanded() const { return m_isExpanded; }
    void setIsExpanded(bool expanded);
    bool isHidden() const { return m_isHidden; }
    // State notice; applies to the whole subtree; never marks anything modified.
    void setIsHidden(bool hidden);
    bool modified() const { return m_modified; }
    void setModified(bool modified) { m_modified = modified; }
    void setModified(bool modified, bool deep);
    bool needsReloading() const { return m_needsReloading; }
    void setNeedsReloading(bool needsReloading) { m_needsReloading = needsReloading; }
    bool sendChangesNotifications() const { return m_sendChangesNotifications; }
    // Applies to the whole subtree.
    void setSendChangesNotifications(bool send);

    const QString& ID() const { return m_ID; }
    // Change notice for the item, then for its parent.
    void setID(const QString& ID);
    const QString& title() const { return m_title; }
    // Stores a title that differs (case counts), trimmed of blanks; change notice.
    void setTitle(const QString& title);

    TKTreeItemOldPtr parent() const { return m_parent.lock(); }
    void setParent(const TKTreeItemOldPtr& parent) { m_parent = parent; }

    // Child order read from storage; applied and dropped by the next validation.
    const QStringList& sortingOrder() const { return m_sortingOrder; }
    void setSortingOrder(const QStringList& order) { m_sortingOrder = order; }

    // The collector; present exactly while a batch is open.
    Collector* fakeDelegate() const { return m_fakeDelegate.get(); }
    void setFakeDelegate(std::unique_ptr<Collector> collector) { m_fakeDelegate = std::move(collector); }

    // ---- Children and look-ups ----------------------------------------------------------
    // A snapshot of all children, hidden ones included.
    TKTreeItemOldList childItems() const { return m_childItems; }
    // Replaces the children; the children it drops are detached.
    void setChildItems(const TKTreeItemOldList& childs);
    // Inserts at min(index, number of all children). false for a missing child, a receiver
    // that is not a group, a child already present, and the receiver itself or one of its
    // ancestors (which would make a cycle).
    virtual bool addChild(const TKTreeItemOldPtr& child, Index index);
    bool addChild(const TKTreeItemOldPtr& child);
    bool deleteChild(const TKTreeItemOldPtr& child);
    bool deleteItem(const TKTreeItemOldPtr& item);
    bool deleteItemWithID(const QString& ID);
    void deleteAllChilds();

    // Visible (not hidden) children only.
    Index childsCount() const;
    TKTreeItemOldPtr childAtIndex(Index index) const;
    Index indexOfChild(const TKTreeItemOld* child) const;
    Index indexOfChild(const TKTreeItemOldPtr& child) const { return indexOfChild(child.get()); }
    Index indexOfChildWithID(const QString& ID) const;

    // Pre-order search of the receiver and its descendants (hidden ones included).
    TKTreeItemOldPtr itemByID(const QString& ID) const;
    TKTreeItemOldPtr childByID(const QString& ID) const;
    bool isParentForItem(const TKTreeItemOld* item) const;
    bool isParentForItem(const TKTreeItemOldPtr& item) const { return isParentForItem(item.get()); }
    // Case-insensitive; hidden children included.
    bool hasChildWithTitle(const QString& title) const;
    TKTreeItemOldPtr rootItem() const;
    // Pre-order list of the receiver and descendants whose modified flag is set.
    TKTreeItemOldList modifiedItems() const;
    bool isAllItemsLoaded() const;

    // ---- Listeners and notices ----------------------------------------------------------
    void addDelegates(const QList<TKTreeItemOldDelegate*>& delegates);
    void addDelegate(TKTreeItemOldDelegate* delegate) { addDelegates({delegate}); }
    void removeDelegates(const QList<TKTreeItemOldDelegate*>& delegates);
    void removeDelegate(TKTreeItemOldDelegate* delegate) { removeDelegates({delegate}); }
    void removeAllDelegates();
    // A snapshot of the listeners (empty when the list was never created).
    QList<TKTreeItemOldDelegate*> delegates() const;
    bool hasDelegateList() const { return m_delegates.has_value(); }

    void notifyAboutChanges();
    void notifyAboutStateChanges();
    // Relay of a child's notices upward.
    void treeItemsChanged(const QStringList& ids) override;
    void treeItemsStateChanged(const QStringList& ids) override;
    // Opens a batch on the item and its subtree; on an item whose batch is open already,
    // only the children that are in it too go one level deeper (children added since send
    // straight to the item, which collects).
    void beginMultipleChanges();
    // Opens a batch on the item alone. A merge into an item whose batch is open brings each
    // child it merges into the batch (the rest of the subtree does not change), so one batch
    // at the root of a large tree costs what the merge touches.
    void beginOwnMultipleChanges();
    void endMultipleChanges();
    void beginLoading();
    void endLoading();
    bool isLoading() const { return m_loading >= 1; }

    // ---- Stand-ins of a rescan ------------------------------------------------------------
    // An item of a fresh scan that carries no data of its own: the scan found its file or
    // folder, and everything below it, as the live tree has it (a group stand-in has no
    // children). A merge into the tree in place (a rescan's) keeps the live item as it is:
    // nothing is copied, compared, validated or notified for it, and a stand-in is never
    // added as a new item. Copies take neither the flag nor the link.
    bool sameAsLive() const { return m_sameAsLive; }
    void setSameAsLive(bool same) { m_sameAsLive = same; }
    // The live item the rescan's pre-fill paired a fresh item with (the one a stand-in
    // stands for); null until then.
    TKTreeItemOldPtr liveItem() const { return m_liveItem.lock(); }
    void setLiveItem(const TKTreeItemOldPtr& live) { m_liveItem = live; }

    // ---- Titles and paths -----------------------------------------------------------------
    // The file-system form of the title: never empty, ".", "..", and never holding "/" or
    // NUL; at most maxSafeTitleBytes UTF-8 bytes. A title with no safe form falls back to
    // fallbackSafeTitle() (a file item's stored name), else to a UUID kept by the item.
    QString safeTitle() const;
    // Room for " NN.m4a" within a 255-byte file name.
    static constexpr int maxSafeTitleBytes = 255 - 7;
    // The parent's relative path joined with the safe title.
    virtual QString relativePath() const;

    // ---- Validation, index paths, moves, search -----------------------------------------
    void validate(bool deep)
    {
        const TKTreeItemOldPtr keep = weak_from_this().lock(); // a listener may drop the item
        validateItem(deep, false);
    }
    void validateIDs();
    void setupIDs();
    // seen: the IDs already met (nullptr: a new set).
    void fixDuplicatedIDs(QSet<QString>* seen = nullptr);
    void fixID();
    void sortChildsWithSortingOrder();

    TKIndexPath indexPath() const;
    TKTreeItemOldPtr itemByIndexPath(const TKIndexPath& path) const;
    bool addItem(const TKTreeItemOldPtr& item, const TKIndexPath& path);
    // Index into all children (the move rule of NSMutableArrayPlus::moveObjectFromIndex).
    bool moveChild(const QString& ID, Index index);
    // cmp answers <0, 0 or >0 (a before, same as, after b). Stable.
    void sortChildsUsingComparator(const Comparator& cmp);
    // Refused (false, nothing moved) when the drop place lies inside one of the moved items.
    bool moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath);
    // Empty for "absent".
    QList<TKIndexPath> filterAndSortPaths(const QList<TKIndexPath>& paths) const;
    // Absent for an empty text.
    std::optional<TKSearchResultList> searchChilds(const QString& text) const;
    // -1 (no match), 0 (equal title), 1 (title starts with it), 2 (after a blank), 3 (elsewhere).
    virtual int meetsSearch(const QString& text) const;

    // ---- Three-way merge (the receiver is the base) -------------------------------------
    // The target is validated afterwards. In place (the target is the receiver, as in a
    // rescan) what the merge left as it was is valid already, so only an item without
    // children and one that took new items somewhere below it are validated.
    virtual bool mergeWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target);
    bool removeItemsRemovedIn(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target);
    bool mergeChildsWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target);
    bool copyNewChildsFrom(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target);
    bool mergeChildsOrderWith(const TKTreeItemOldPtr& newItem, const TKTreeItemOldPtr& target);
    static QStringList itemsArraytoIDsArray(const TKTreeItemOldList& items);

    // ---- XML body -------------------------------------------------------------------------
    // Expanded, ID, Title, ChildItems.
    bool loadSelf(const TKXMLElement& root) override;
    void saveSelf(TKXMLElement& root) override;
    void loadSortingOrder(const TKXMLElement& element);

    // Text forms of stored values. The boolean reading: true when, after leading blanks,
    // signs and zeros, the text starts with Y, y, T, t or a digit 1-9.
    static bool boolFromText(const QString& text);
    // The text's leading decimal number in the C locale; 0 when it has none or when the
    // number is not finite.
    static double doubleFromText(const QString& text);
    // "%f" in the C locale; a null text for a number that is not finite.
    static QString textFromDouble(double value);
    // True when the element's name equals `name` without regard to case.
    static bool isNamed(const TKXMLElement& element, const QString& name);

protected:
    // Validation with the knowledge that an ancestor has just checked the IDs of this
    // subtree (they are then present and unique here, so checking again changes nothing).
    virtual void validateItem(bool deep, bool idsChecked);
    // Called by the merge before a copied item is appended (Document gives untitled items
    // their default title here).
    virtual void prepareChildForInsertion(TKTreeItemOld& child) { Q_UNUSED(child) }
    // The name safeTitle() falls back to when the title has no safe form (null: none).
    virtual QString fallbackSafeTitle() const { return {}; }
    // Steps 1 and 2 of adding a child: checks, insertion, parent, listener, modified.
    // `fresh`: the caller knows the child is a new object (no presence check).
    bool insertChild(const TKTreeItemOldPtr& child, Index index, bool fresh = false);
    // Removes several children inside one batch and one notice (false when none is a child).
    bool deleteChilds(const TKTreeItemOldList& childs);
    // Inserts the items before `before` (appends when it is null or no child) inside one
    // batch, one validation and one notice; each item is prepared, parented and marked
    // modified as addChild does. Items already present, missing, or ancestors are left out.
    void insertChilds(const TKTreeItemOldList& childs, const TKTreeItemOldPtr& before);
    // Appends copies inside one batch, one validation and one notice; each copy then takes
    // its flag from `modifiedFlags` (same length).
    void appendMergedChilds(const TKTreeItemOldList& copies, const QList<bool>& modifiedFlags);
    // Whether `item` is the receiver or one of its ancestors.
    bool isSelfOrAncestor(const TKTreeItemOld* item) const;
    // The sanitised form of a name (see safeTitle); null when nothing safe is left.
    static QString sanitizedFileName(const QString& name);
    // The owning pointer of this item (null for an item that no shared_ptr owns).
    TKTreeItemOldPtr selfPtr() const { return std::const_pointer_cast<TKTreeItemOld>(weak_from_this().lock()); }

private:
    void detachChild(TKTreeItemOld* child);
    // The number of items of the subtree, or -1 when one of them needs reloading.
    qsizetype loadedItemsCount() const;
    // setupIDs and fixDuplicatedIDs of a loaded subtree of `count` items.
    void checkIDs(qsizetype count);
    void checkIDsInto(QSet<QString>& seen);
    void collectModified(TKTreeItemOldList& out) const;
    TKTreeItemOldPtr itemByIDWalk(const QString& ID) const;
    void searchInto(const QString& text, TKSearchResultList& out) const;

    bool m_isGroup = false;
    int m_multipleChangesMode = 0;
    int m_loading = 0;
    TKTreeItemOldList m_childItems;
    std::optional<TKWeakArray<TKTreeItemOldDelegate>> m_delegates;
    bool m_isExpanded = true;
    bool m_isHidden = false;
    bool m_modified = false;
    bool m_needsReloading = true;
    bool m_sendChangesNotifications = true;
    QString m_ID;
    QString m_title;
    std::weak_ptr<TKTreeItemOld> m_parent;
    QStringList m_sortingOrder;
    std::unique_ptr<Collector> m_fakeDelegate;
    mutable QString m_fallbackUUID; // the UUID safeTitle() keeps for an item with no safe name
    bool m_sameAsLive = false;
    std::weak_ptr<TKTreeItemOld> m_liveItem;
};
