/*
 * Answers a view's questions from a flat vector of nodes that only reload() rebuilds.
 * appendChildren() writes the visible children of one parent as a single block, so index() reaches
 * a child by adding the row to the block's start, and parent() reads a stored node number; neither
 * searches. Each index carries its node number as internal id, so an index from before a reload
 * must not be used after it.
 */
#include "LibraryListModel.h"


// One empty root node from the start, so root() and rowCount() work before the first reload().
LibraryListModel::LibraryListModel(QObject* parent)
    : QAbstractItemModel(parent)
    , m_nodes(1)
{
}

// The vector grows while it is walked, so grandchildren get their turn later. For a root with A
// and B, and A1 under A, the nodes are 0 root, 1 A, 2 B, 3 A1, and A ends with firstChild 3 and
// childCount 1.
void LibraryListModel::reload(const TKTreeItemOldPtr& root)
{
    beginResetModel();
    m_nodes.clear();
    m_nodes.push_back(Node{root, -1, 0, 0, 0, true});
    if (root) {
        // Children are laid out breadth first per parent, so each parent's block is
        // contiguous; the walk goes over the nodes in the order they were appended.
        for (size_t n = 0; n < m_nodes.size(); ++n)
            appendChildren(int(n));
    }
    endResetModel();
}

void LibraryListModel::appendChildren(int node)
{
    // childItems() is a cheap snapshot of all children; hidden ones are left out here, which
    // keeps the whole build linear (childAtIndex() would walk the children for every row).
    const TKTreeItemOldList childs = m_nodes[size_t(node)].item->childItems();
    const int first = int(m_nodes.size());
    int row = 0;
    for (const TKTreeItemOldPtr& c : childs) {
        // A skipped child uses up no row number, so rows stay without gaps. It gets no node
        // either, so the walk never reaches what lies below it.
        if (!c || c->isHidden())
            continue;
        m_nodes.push_back(Node{c, node, row++, 0, 0, c->isGroup()});
    }
    // Taken only after the appends, since push_back() may move the nodes and leave an earlier
    // reference dangling. Without visible children firstChild may lie past the end, but a
    // childCount of 0 keeps index() from using it.
    Node& parent = m_nodes[size_t(node)];
    parent.firstChild = first;
    parent.childCount = row;
}

int LibraryListModel::nodeOf(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return 0;
    return int(index.internalId());
}

TKTreeItemOldPtr LibraryListModel::itemAt(const QModelIndex& index) const
{
    return index.isValid() ? m_nodes[size_t(nodeOf(index))].item : nullptr;
}

QString LibraryListModel::itemIDAt(const QModelIndex& index) const
{
    const TKTreeItemOldPtr item = itemAt(index);
    return item ? item->ID() : QString();
}

bool LibraryListModel::isGroupAt(const QModelIndex& index) const
{
    return index.isValid() && m_nodes[size_t(nodeOf(index))].isGroup;
}

QModelIndex LibraryListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0 || (parent.isValid() && parent.column() != 0))
        return {};
    const Node& p = m_nodes[size_t(nodeOf(parent))];
    if (row >= p.childCount)
        return {};
    return createIndex(row, 0, quintptr(p.firstChild + row));
}

QModelIndex LibraryListModel::parent(const QModelIndex& child) const
{
    const int node = nodeOf(child);
    if (node == 0)
        return {};
    const int p = m_nodes[size_t(node)].parent;
    // Top-level rows hang from node 0, which Qt represents by the invalid index.
    if (p <= 0)
        return {};
    return createIndex(m_nodes[size_t(p)].row, 0, quintptr(p));
}

int LibraryListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return m_nodes[size_t(nodeOf(parent))].childCount;
}

int LibraryListModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent);
    return 1;
}

bool LibraryListModel::hasChildren(const QModelIndex& parent) const
{
    return rowCount(parent) > 0;
}

QVariant LibraryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // The item needs no null test: null children get no node, and the root, which may hold null,
    // is not reachable by a valid index of this model.
    const Node& n = m_nodes[size_t(nodeOf(index))];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
        return n.item->title();
    case ItemRole:
        return QVariant::fromValue(n.item);
    case ItemIDRole:
        return n.item->ID();
    case IsGroupRole:
        return n.isGroup;
    default:
        return {};
    }
}

Qt::ItemFlags LibraryListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
    if (!m_nodes[size_t(nodeOf(index))].isGroup)
        f |= Qt::ItemNeverHasChildren;
    return f;
}
