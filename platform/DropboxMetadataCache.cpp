#include "DropboxMetadataCache.h"

#include "TKLog.h"

struct DropboxMetadataCache::Node {
    DropboxFileInfo info; // path left empty
    Node* parent = nullptr;
    std::map<QString, std::unique_ptr<Node>> children; // by lower-cased name
};

namespace {
// Names are matched as Dropbox matches them (its path_lower), so that two items that
// Dropbox keeps apart are never taken for one.
QString fold(const QString& name) { return DropboxPath::lowerCased(name); }
QString parentLower(const QString& lower)
{
    const int slash = lower.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QString() : lower.left(slash);
}
QString lastLower(const QString& lower) { return lower.mid(lower.lastIndexOf(QLatin1Char('/')) + 1); }
} // namespace

void DropboxMetadataCache::adopt(Node* parent, const QString& key, std::unique_ptr<Node> node)
{
    // A child already under this name leaves the index with everything below it before it
    // goes: the index never keeps a node that the tree has freed.
    auto it = parent->children.find(key);
    if (it != parent->children.end()) {
        forget(it->second.get());
        parent->children.erase(it);
    }
    m_byLower.insert(node->info.pathLower, node.get());
    parent->children[key] = std::move(node);
}

DropboxMetadataCache::DropboxMetadataCache() { clear(); }
DropboxMetadataCache::~DropboxMetadataCache() = default;
DropboxMetadataCache::DropboxMetadataCache(DropboxMetadataCache&&) noexcept = default;
DropboxMetadataCache& DropboxMetadataCache::operator=(DropboxMetadataCache&&) noexcept = default;

void DropboxMetadataCache::clear()
{
    m_byLower.clear();
    m_root = std::make_unique<Node>();
    m_root->info.isFolder = true;
}

int DropboxMetadataCache::count() const { return int(m_byLower.size()); }

void DropboxMetadataCache::forget(Node* node)
{
    for (auto& [key, child] : node->children)
        forget(child.get());
    m_byLower.remove(node->info.pathLower);
}

void DropboxMetadataCache::removeLower(const QString& pathLower)
{
    Node* node = m_byLower.value(pathLower);
    if (!node || !node->parent)
        return;
    forget(node);
    node->parent->children.erase(fold(node->info.name));
}

DropboxMetadataCache::Node* DropboxMetadataCache::ensureParent(const QString& pathLower, const QString& pathDisplay)
{
    const QString lower = parentLower(pathLower);
    if (lower.isEmpty())
        return m_root.get();
    if (Node* known = m_byLower.value(lower))
        return known->info.isFolder ? known : nullptr;
    // An entry whose parent was not listed before it: make the missing folders from the
    // display path (or, without one, the lowercased path).
    QStringList names = pathDisplay.mid(1).split(QLatin1Char('/'));
    const QStringList lowers = pathLower.mid(1).split(QLatin1Char('/'));
    if (names.size() != lowers.size())
        names = lowers;
    Node* node = m_root.get();
    QString soFar;
    for (int i = 0; i + 1 < lowers.size(); ++i) {
        soFar += QLatin1Char('/') + lowers[i];
        Node* next = m_byLower.value(soFar);
        if (!next) {
            // A display name that is not the lowered one's is not taken.
            const QString name = fold(names[i]) == fold(lowers[i]) ? names[i] : lowers[i];
            if (!DropboxPath::isUsableName(name))
                return nullptr;
            auto created = std::make_unique<Node>();
            created->info.isFolder = true;
            created->info.name = name;
            created->info.pathLower = soFar;
            created->parent = node;
            next = created.get();
            adopt(node, fold(name), std::move(created));
        }
        if (!next->info.isFolder)
            return nullptr;
        node = next;
    }
    return node;
}

bool DropboxMetadataCache::apply(const DropboxFileInfo& info, const QString& tag, const QString& pathDisplay)
{
    if (tag == QLatin1String("deleted")) {
        removeLower(info.pathLower);
        return true;
    }
    // The name must be the last component of path_lower: the tree is keyed by the one, the
    // index by the other.
    if (fold(info.name) != fold(lastLower(info.pathLower)))
        return false;
    // A path that no library folder could hold here: refused (each node keeps its whole
    // path, so this also bounds what a deep listing costs).
    if (info.pathLower.toUtf8().size() > kMaxPathBytes) {
        TKLog::log("DROPBOX::Ignored a listed item whose path is too long to be stored here: %@...",
                   info.pathLower.left(64));
        return false;
    }
    Node* parent = ensureParent(info.pathLower, pathDisplay);
    if (!parent)
        return false;
    if (Node* existing = m_byLower.value(info.pathLower)) {
        if (existing->parent != parent || existing->info.isFolder != info.isFolder)
            removeLower(info.pathLower);
        else {
            if (fold(existing->info.name) != fold(info.name)) {
                removeLower(info.pathLower);
            } else {
                existing->info = info;
                return true;
            }
        }
    }
    auto node = std::make_unique<Node>();
    node->info = info;
    node->parent = parent;
    adopt(parent, fold(info.name), std::move(node));
    return true;
}

bool DropboxMetadataCache::applyEntry(const QJsonObject& entry)
{
    QString tag;
    const std::optional<DropboxFileInfo> info = DropboxFileInfo::fromJson(entry, QString(), &tag);
    if (!info) {
        TKLog::log("DROPBOX::Ignored a listed item with an unusable name or metadata: %@",
                   entry.value(QLatin1String("path_display")).toString());
        return false;
    }
    return apply(*info, tag, entry.value(QLatin1String("path_display")).toString());
}

std::optional<DropboxFileInfo> DropboxMetadataCache::applyMetadata(const QJsonObject& metadata, bool isFolder)
{
    QString tag;
    std::optional<DropboxFileInfo> info = DropboxFileInfo::fromJson(
        metadata, isFolder ? QStringLiteral("folder") : QStringLiteral("file"), &tag);
    if (!info || tag == QLatin1String("deleted") || info->isFolder != isFolder)
        return std::nullopt;
    if (!apply(*info, tag, metadata.value(QLatin1String("path_display")).toString()))
        return std::nullopt;
    return info;
}

DropboxMetadataCache::Node* DropboxMetadataCache::find(const DropboxPath& path) const
{
    if (!path.isValid())
        return nullptr;
    Node* node = m_root.get();
    for (const QString& name : path.components()) {
        if (!node->info.isFolder)
            return nullptr;
        auto it = node->children.find(fold(name));
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

std::optional<DropboxFileInfo> DropboxMetadataCache::lookup(const DropboxPath& path) const
{
    Node* node = find(path);
    if (!node)
        return std::nullopt;
    DropboxFileInfo info = node->info;
    info.path = path.isRoot() ? path : path.parent().childPath(node->info.name);
    return info;
}

std::optional<QList<DropboxFileInfo>> DropboxMetadataCache::children(const DropboxPath& path) const
{
    Node* node = find(path);
    if (!node || !node->info.isFolder)
        return std::nullopt;
    QList<DropboxFileInfo> list;
    list.reserve(qsizetype(node->children.size()));
    for (const auto& [key, child] : node->children) {
        DropboxFileInfo info = child->info;
        info.path = path.childPath(child->info.name);
        list.append(info);
    }
    return list;
}
