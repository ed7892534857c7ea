/*
 * Small helpers that read, shorten and compare index paths without changing their arguments.
 */
#include "NSIndexPathPlus.h"

#include <algorithm>

namespace NSIndexPathPlus {

TKIndexPath indexPath()
{
    return TKIndexPath();
}

TKIndexPath::Index firstIndex(const TKIndexPath& path)
{
    return path.indexAtPosition(0);
}

TKIndexPath::Index lastIndex(const TKIndexPath& path)
{
    return path.isEmpty() ? TKIndexPath::NotFound : path.indexAtPosition(path.length() - 1);
}

TKIndexPath indexPathByRemovingFirstIndex(const TKIndexPath& path)
{
    if (path.isEmpty())
        return path;
    // 2, 0, 5 gives 0, 5; a single index gives the empty path.
    return TKIndexPath(std::vector<TKIndexPath::Index>(path.begin() + 1, path.end()));
}

bool isChildOfPath(const TKIndexPath& path, const TKIndexPath& parent)
{
    // The length test also keeps std::equal from reading past the end of path.
    if (parent.isEmpty() || parent.length() >= path.length())
        return false;
    return std::equal(parent.begin(), parent.end(), path.begin());
}

} // namespace NSIndexPathPlus
