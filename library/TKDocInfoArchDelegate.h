#pragma once
// The listener of the library's file worker (TKDocInfoArch): the library manager. All three
// operations are called on the main thread.

#include "Document.h"
#include "TKTreeItemOld.h"

#include <memory>

// What a find-and-load request found and read.
struct TKDocInfoArchLoadResult {
    DocumentPtr docsToLoad;         // the root of the scanned tree
    TKTreeItemOldList loadedDocs;   // the items whose metadata was read from disk (may be empty)
    bool unchanged = false;         // nothing changed since the last result: no tree, nothing read
};

// What a save request wrote.
struct TKDocInfoArchSaveResult {
    TKTreeItemOldPtr docsToSave;    // the deep copy that was saved
    TKTreeItemOldList savedDocs;    // the copy's items that were written (may be empty); the
                                    // copy's items still modified are those that failed
};

using TKDocInfoArchLoadResultPtr = std::shared_ptr<const TKDocInfoArchLoadResult>;
using TKDocInfoArchSaveResultPtr = std::shared_ptr<const TKDocInfoArchSaveResult>;

class TKDocInfoArchDelegate {
public:
    virtual ~TKDocInfoArchDelegate() = default;

    // The root of a fresh scan (null when there was nothing to scan). The file-processing
    // thread waits until this returns: the manager may pre-fill the fresh tree from the
    // live one here (which clears needsReloading of the items it fills).
    virtual void docsFound(const DocumentPtr& root) = 0;
    // Exactly one per find-and-load request; null when there was nothing to scan; marked
    // unchanged (without a tree, and with no docsFound before it) when the worker skips
    // unchanged scans and nothing changed.
    virtual void docsLoaded(const TKDocInfoArchLoadResultPtr& result) = 0;
    // Exactly one per startSaving; null when nothing was to be saved (then called directly,
    // on the caller's thread, before startSaving returns).
    virtual void docsSaved(const TKDocInfoArchSaveResultPtr& result) = 0;
};
