#pragma once
// Index-path arithmetic for the library tree.

#include "TKIndexPath.h"

namespace NSIndexPathPlus {

// The empty path (length 0).
TKIndexPath indexPath();

// The index at position 0 (NotFound for the empty path).
TKIndexPath::Index firstIndex(const TKIndexPath& path);

// The index at the last position (NotFound for the empty path).
TKIndexPath::Index lastIndex(const TKIndexPath& path);

// The path without its first index; the empty path is returned unchanged.
TKIndexPath indexPathByRemovingFirstIndex(const TKIndexPath& path);

// True when `parent` is not empty, strictly shorter than `path`, and a prefix of it: a path
// is never a child of itself or of the empty path.
bool isChildOfPath(const TKIndexPath& path, const TKIndexPath& parent);

} // namespace NSIndexPathPlus
