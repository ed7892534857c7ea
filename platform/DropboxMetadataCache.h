#pragma once
// The client's picture of the whole Dropbox space: one node per item, filled by the full
// recursive listing and patched by every later change and transfer.
//
// Nodes are found by Dropbox's own path_lower when Dropbox names them (changes, deletions)
// and, for the caller's paths, component by component by their lower-cased form
// (DropboxPath::lowerCased), as Dropbox matches paths. Children are kept in the order of
// their lower-cased names.
// Entries whose names could not be a path component here ("", ".", "..", "/" or NUL inside)
// are refused, with everything below them, and so are entries whose name is not the last
// component of their path_lower, or whose path is longer than kMaxPathBytes. The index by path_lower and the tree always hold the same
// nodes, whatever order the entries arrive in.
//
// Not thread-safe: DropboxFilesystem guards it.

#include "DropboxFileInfo.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <map>
#include <memory>
#include <optional>

class DropboxMetadataCache {
public:
    // The longest path_lower taken (UTF-8 bytes): with the library folder in front it must
    // still fit the system's path limit (4096).
    static constexpr int kMaxPathBytes = 3072;

    DropboxMetadataCache();
    ~DropboxMetadataCache();
    DropboxMetadataCache(DropboxMetadataCache&&) noexcept;
    DropboxMetadataCache& operator=(DropboxMetadataCache&&) noexcept;

    void clear();
    // Applies one metadata entry of a listing ("file", "folder" or "deleted"). False when the
    // entry was refused.
    bool applyEntry(const QJsonObject& entry);
    // Applies the metadata that a transfer answered (no ".tag": `isFolder` tells).
    std::optional<DropboxFileInfo> applyMetadata(const QJsonObject& metadata, bool isFolder);
    // Removes the node with this path_lower and everything below it.
    void removeLower(const QString& pathLower);

    // Looks a path up; the answer's path is the parent's text of `path` with the node's name.
    std::optional<DropboxFileInfo> lookup(const DropboxPath& path) const;
    // The direct children of a folder, with paths built from `path` and their names.
    std::optional<QList<DropboxFileInfo>> children(const DropboxPath& path) const;
    int count() const;

private:
    struct Node;
    Node* find(const DropboxPath& path) const;
    Node* ensureParent(const QString& pathLower, const QString& pathDisplay);
    void forget(Node* node);
    void adopt(Node* parent, const QString& key, std::unique_ptr<Node> node);
    bool apply(const DropboxFileInfo& info, const QString& tag, const QString& pathDisplay);

    std::unique_ptr<Node> m_root;
    QHash<QString, Node*> m_byLower;
};
