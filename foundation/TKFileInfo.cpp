/*
 * Builds and walks a tree of file nodes in which a parent holds its children by shared pointer.
 * Children come in through addChild, which keeps the tree free of cycles; the recursive walks rely
 * on that to end. Lookup, removal, comparison and copying all descend depth first.
 */
#include "TKFileInfo.h"

#include "TKHelpers.h"

TKFileInfoPtr TKFileInfo::fileInfo()
{
    // fileInfoByPath calls shared_from_this, which needs a node owned by a shared_ptr, as it is
    // here.
    return std::make_shared<TKFileInfo>(Key{});
}

TKFileInfoPtr TKFileInfo::fileInfo(const QString& path)
{
    TKFileInfoPtr node = fileInfo();
    node->m_path = path;
    return node;
}

bool TKFileInfo::containsNode(const TKFileInfo* node) const
{
    if (this == node)
        return true;
    for (const TKFileInfoPtr& child : m_children) {
        if (child->containsNode(node))
            return true;
    }
    return false;
}

void TKFileInfo::addChild(const TKFileInfoPtr& child)
{
    // Compares pointers, not paths: two different nodes with the same path can both be children.
    if (!child || m_children.contains(child))
        return;
    // Adding this node or one of its ancestors would make a cycle: the tree would never be
    // freed and every walk through it would run forever.
    if (child->containsNode(this))
        return;
    m_children.append(child);
}

void TKFileInfo::setChildItems(const TKFileInfoList& children)
{
    m_children.clear();
    // Null, repeated and cycle-making entries are dropped, so the result can be shorter than the
    // given list.
    for (const TKFileInfoPtr& child : children)
        addChild(child);
}

void TKFileInfo::removeChilds(const TKFileInfoList& children)
{
    for (const TKFileInfoPtr& child : children) {
        // Looks at direct children only; removeFileInfo also searches deeper.
        if (child)
            m_children.removeOne(child);
    }
}

bool TKFileInfo::removeFileInfo(const TKFileInfoPtr& node)
{
    if (!node)
        return false;
    // Stops at the first place found, so a node held by two parents stays under the other.
    if (m_children.removeOne(node))
        return true;
    for (const TKFileInfoPtr& child : m_children) {
        if (child->removeFileInfo(node))
            return true;
    }
    return false;
}

TKFileInfoPtr TKFileInfo::fileInfoByPath(const QString& path)
{
    if (path.isEmpty())
        return nullptr;
    // This node is tested before its children, so the topmost match on a branch wins.
    if (m_path == path)
        return shared_from_this();
    for (const TKFileInfoPtr& child : m_children) {
        if (TKFileInfoPtr found = child->fileInfoByPath(path))
            return found;
    }
    return nullptr;
}

bool TKFileInfo::isEqualToFileInfo(const TKFileInfoPtr& other) const
{
    return isEqualToFileInfo(other.get());
}

bool TKFileInfo::isEqualToFileInfo(const TKFileInfo* other) const
{
    if (!other)
        return false;
    if (other == this)
        return true;
    if (isFolder() != other->isFolder())
        return false;
    if (!isEqualStrings(m_path, other->m_path, true))
        return false;
    if (m_size != other->m_size)
        return false;
    if (!isEqualDates(m_modificationDate, other->m_modificationDate))
        return false;
    if (m_children.size() != other->m_children.size())
        return false;
    // Children are compared by position: the same children in another order make the nodes
    // unequal.
    for (qsizetype i = 0; i < m_children.size(); ++i) {
        if (!m_children.at(i)->isEqualToFileInfo(other->m_children.at(i).get()))
            return false;
    }
    return true;
}

TKFileInfoPtr TKFileInfo::deepCopy() const
{
    TKFileInfoPtr copy = fileInfo();
    copy->m_path = m_path;
    copy->m_isFolder = m_isFolder;
    copy->m_size = m_size;
    copy->m_modificationDate = m_modificationDate;
    copy->m_children.reserve(m_children.size());
    // Appended directly: each copy is a new node, so addChild's duplicate and cycle checks have
    // nothing to catch.
    for (const TKFileInfoPtr& child : m_children)
        copy->m_children.append(child->deepCopy());
    return copy;
}
