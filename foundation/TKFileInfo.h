#pragma once
// A snapshot of one file or folder on disk: path, folder flag, size, modification date and
// the folder's entries. Snapshots are made by TKFileManager::fileInfoForPath() and are never
// updated from the disk afterwards. A node has no link to its parent; wherever a node is
// looked for among children it is compared by identity (the same shared object).
//
// A tree belongs to the thread that made it until it is handed on; it is not guarded.
// Work handed to another thread while the first keeps using the tree gets a deepCopy().

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <memory>

class TKFileInfo;
using TKFileInfoPtr = std::shared_ptr<TKFileInfo>;
using TKFileInfoList = QList<TKFileInfoPtr>;

class TKFileInfo : public std::enable_shared_from_this<TKFileInfo> {
    struct Key {};

public:
    // A new node: empty path, not a folder, size 0, no date, no children.
    static TKFileInfoPtr fileInfo();
    // A new node with the given path (otherwise as fileInfo()).
    static TKFileInfoPtr fileInfo(const QString& path);
    explicit TKFileInfo(Key) {}
    // Nodes live in shared pointers only; use deepCopy() for a copy of a tree.
    TKFileInfo(const TKFileInfo&) = delete;
    TKFileInfo& operator=(const TKFileInfo&) = delete;

    QString path() const { return m_path; }
    void setPath(const QString& path) { m_path = path; }

    // Set by the scan for folders; answers true also for a node that has children.
    bool isFolder() const { return m_isFolder || !m_children.isEmpty(); }
    void setIsFolder(bool folder) { m_isFolder = folder; }

    // Size in bytes from the file's attributes; 0 until set.
    quint64 size() const { return m_size; }
    void setSize(quint64 size) { m_size = size; }

    // The modification date; invalid (missing) when the attributes could not be read.
    QDateTime modificationDate() const { return m_modificationDate; }
    void setModificationDate(const QDateTime& date) { m_modificationDate = date; }

    // The entries of a folder in the order of the listing. The getter returns a copy of the
    // list (the nodes themselves are shared); the setter replaces the whole content (missing
    // nodes, repeated nodes and nodes that would make a cycle are left out, as in addChild).
    TKFileInfoList childItems() const { return m_children; }
    void setChildItems(const TKFileInfoList& children);
    qsizetype childCount() const { return m_children.size(); }

    // Appends the node to the children. A missing node, one that is already a child, this
    // node itself and a node whose subtree holds this node (which would make a cycle) are
    // ignored.
    void addChild(const TKFileInfoPtr& child);
    // Removes each listed node that is a direct child.
    void removeChilds(const TKFileInfoList& children);
    // Removes the node where it is found: among the direct children first, otherwise by
    // asking each child in order, depth first. true when it was removed.
    bool removeFileInfo(const TKFileInfoPtr& node);
    // This node when its path equals the given one, otherwise the first match depth first
    // among the children in order; null for an empty path or no match.
    TKFileInfoPtr fileInfoByPath(const QString& path);

    // Deep equality: same folder answer, path (case-sensitive; missing and empty count as
    // equal), size, modification date (both missing counts as equal), number of children,
    // and the children pairwise equal in order. A missing other node gives false.
    bool isEqualToFileInfo(const TKFileInfoPtr& other) const;
    bool isEqualToFileInfo(const TKFileInfo* other) const;

    // A new tree with the same content and no node shared with this one.
    TKFileInfoPtr deepCopy() const;

private:
    friend class TKFileScanner;
    bool containsNode(const TKFileInfo* node) const;

    QString m_path;
    bool m_isFolder = false;
    quint64 m_size = 0;
    QDateTime m_modificationDate;
    TKFileInfoList m_children;
};
