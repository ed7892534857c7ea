#pragma once
// The listener of the library manager (the recorder screen). Every operation is optional;
// all are called on the main thread.

#include <QStringList>

class TKDocumentManagerDelegate {
public:
    virtual ~TKDocumentManagerDelegate() = default;
    // A scan is starting.
    virtual void startDocsReloading() {}
    // A scan result was taken over (after every merge, and after the tree was set or dropped).
    virtual void docsReloaded() {}
    // The items with these IDs are about to be deleted.
    virtual void docsWillBeDeleted(const QStringList& ids) { Q_UNUSED(ids); }
};
