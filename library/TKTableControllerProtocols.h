#pragma once
// The library list's protocols as the library manager sees them.
//
// TKTableControllerDataSource: what the list asks of its data source (the library manager)
// for the tree it shows and the cells it makes.
// TKTableControllerDelegate: the user's actions the list hands to its listeners (the library
// manager answers the edit operations, the recorder screen the selection and editing ones).
// Every operation of the delegate is optional: the defaults answer "not handled".
// TKTableControllerInterface: the list controller's operations that the library manager
// calls. The list controller of the application implements it; tests use a small fake.
//
// Main thread only.

#include "TKIndexPath.h"
#include "TKTreeItemOld.h"

#include <QList>
#include <QString>
#include <QStringList>

class TKSearchField;

class TKTableControllerInterface;

class TKTableControllerDataSource {
public:
    virtual ~TKTableControllerDataSource() = default;
    // The root of the tree the list shows (null: nothing).
    virtual TKTreeItemOldPtr data() = 0;
    // The interface names of the cells of recordings and of groups; empty: the default cell.
    virtual QString docCellNibName() { return {}; }
    virtual QString groupCellNibName() { return {}; }
};

class TKTableControllerDelegate {
public:
    virtual ~TKTableControllerDelegate() = default;
    virtual bool deleteItemsWithIDs(const QStringList& ids)
    {
        Q_UNUSED(ids);
        return false;
    }
    virtual bool moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath)
    {
        Q_UNUSED(paths);
        Q_UNUSED(toPath);
        return false;
    }
    virtual bool cutItemsWithIDs(const QStringList& ids)
    {
        Q_UNUSED(ids);
        return false;
    }
    virtual bool pasteItems() { return false; }
    virtual bool canPaste() { return false; }
    virtual void emptyCutPasteBuffer() {}
    virtual void selectionChanged(TKTableControllerInterface* controller) { Q_UNUSED(controller); }
    // Files dropped on the list at an index path of the shown tree.
    virtual bool importFiles(const QStringList& paths, const TKIndexPath& toPath)
    {
        Q_UNUSED(paths);
        Q_UNUSED(toPath);
        return false;
    }
};

class TKTableControllerInterface {
public:
    virtual ~TKTableControllerInterface() = default;
    // Reloads the list from the data source's tree (keeping selection and expansion).
    virtual void refresh() = 0;
    // The root the list shows (the data source's data).
    virtual TKTreeItemOldPtr currentGroup() = 0;
    // The item of the first selected row, or null.
    virtual TKTreeItemOldPtr chiefSelectedItem() = 0;
    // The list's own search field, or null when it has none.
    virtual TKSearchField* searchField() = 0;
    virtual void setSearchField(TKSearchField* field) = 0;
    // Listeners are not owned; null and duplicates are ignored.
    virtual void addDelegate(TKTableControllerDelegate* delegate) = 0;
    virtual void removeDelegate(TKTableControllerDelegate* delegate) = 0;
    virtual void setDataSource(TKTableControllerDataSource* dataSource) = 0;
};
