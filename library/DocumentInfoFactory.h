#pragma once
// Makes the library's items: the tree of a folder scan, new recordings and groups,
// conflict copies and sync look-ups.

#include "Document.h"
#include "TKFileInfo.h"

class DocumentInfoFactory {
public:
    // Document::doc(): a new item in memory.
    static DocumentPtr docInfo();
    // Null for a null snapshot, else Document::docWithFileInfo().
    static DocumentPtr docInfoWithFileInfo(const TKFileInfoPtr& fileInfo);
};
