#pragma once
// The model of the library list: one column, one row per visible item of the shown tree
// (hidden items take no row), nested as the tree is.
//
// The model never points into the tree directly: it is a mirror of row nodes (item, parent
// node, row) rebuilt by reload() inside one model reset. In search mode one item can have
// two rows (a hit of the results group, and a child of a hit group shown beside it), so a
// row is a node, not an item. Reading the model never changes the tree (it uses stored or
// built paths only, never TKDocumentInfo::path()).
//
// Main thread only.

#include "TKTreeItemOld.h"

#include <QAbstractItemModel>

#include <vector>

class LibraryListModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role {
        ItemRole = Qt::UserRole + 1, // the row's TKTreeItemOldPtr
        ItemIDRole,                  // the item's ID
        IsGroupRole,
    };

    explicit LibraryListModel(QObject* parent = nullptr);

    // Rebuilds every row from the root's visible children (null: no rows), in one reset.
    void reload(const TKTreeItemOldPtr& root);
    const TKTreeItemOldPtr& root() const { return m_nodes.front().item; }

    // The row's item, or null for an invalid index.
    TKTreeItemOldPtr itemAt(const QModelIndex& index) const;
    QString itemIDAt(const QModelIndex& index) const;
    bool isGroupAt(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Node {
        TKTreeItemOldPtr item;
        int parent = -1;     // node index; -1 for the root node
        int row = 0;         // row within the parent
        int firstChild = 0;  // the children's nodes are contiguous
        int childCount = 0;
        bool isGroup = false;
    };
    // The node of an index (0, the root node, for an invalid one).
    int nodeOf(const QModelIndex& index) const;
    void appendChildren(int node);

    std::vector<Node> m_nodes; // m_nodes[0] is the root; an index's internalId is its node
};
