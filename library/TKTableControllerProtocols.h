#pragma once
// The library list's protocols as the library manager sees them.
//
// TKTableControllerDataSource: what the list asks of its data source (the library manager)
// for the tree it shows and the cells it makes.
// TKTableControllerDelegate: the user's actions the list hands to its listeners (the library
// manager answers the edit operations, the recorder screen the selection and editing ones).
// Every operation of the delegate is optional: the defaults answer nothing (std::nullopt).
// TKTableControllerInterface: the list controller's operations that the library manager
// calls. The list controller of the application implements it; tests use a small fake.
//
// Main thread only.

#include "TKIndexPath.h"
#include "TKTreeItemOld.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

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

class TKTableViewCell;

// Every operation is optional: the default answers nothing (std::nullopt), which is not the
// same as NO. The list combines the answers of its delegates with the rules below
// (TKTableControllerAnswers), so a delegate that does not handle an operation never decides it.
class TKTableControllerDelegate {
public:
    virtual ~TKTableControllerDelegate() = default;
    virtual std::optional<bool> deleteItemsWithIDs(const QStringList& ids)
    {
        Q_UNUSED(ids);
        return std::nullopt;
    }
    virtual std::optional<bool> moveItemsAtPaths(const QList<TKIndexPath>& paths, const TKIndexPath& toPath)
    {
        Q_UNUSED(paths);
        Q_UNUSED(toPath);
        return std::nullopt;
    }
    virtual std::optional<bool> cutItemsWithIDs(const QStringList& ids)
    {
        Q_UNUSED(ids);
        return std::nullopt;
    }
    virtual std::optional<bool> pasteItems() { return std::nullopt; }
    virtual std::optional<bool> canPaste() { return std::nullopt; }
    virtual void emptyCutPasteBuffer() {}
    virtual void selectionChanged(TKTableControllerInterface* controller) { Q_UNUSED(controller); }
    // Files dropped on the list at an index path of the shown tree.
    virtual std::optional<bool> importFiles(const QStringList& paths, const TKIndexPath& toPath)
    {
        Q_UNUSED(paths);
        Q_UNUSED(toPath);
        return std::nullopt;
    }
    // A cell's title editor wants to end editing: may it?
    virtual std::optional<bool> cellShouldEndEditing(TKTableViewCell* cell)
    {
        Q_UNUSED(cell);
        return std::nullopt;
    }
};

// How the list combines its delegates' answers, asked in list order.
namespace TKTableControllerAnswers {
// Moves: stop at the first NO; the answer is the last one given, NO when none answers.
template <typename Delegates, typename Ask>
bool stopAtFirstNo(const Delegates& delegates, Ask ask)
{
    bool result = false;
    for (auto* d : delegates) {
        if (!d)
            continue;
        const std::optional<bool> a = ask(d);
        if (!a)
            continue;
        result = *a;
        if (!result)
            break;
    }
    return result;
}
// May editing end: the AND of all answers, YES when none answers.
template <typename Delegates, typename Ask>
bool allYes(const Delegates& delegates, Ask ask)
{
    bool result = true;
    for (auto* d : delegates) {
        if (!d)
            continue;
        const std::optional<bool> a = ask(d);
        if (a)
            result = result && *a;
    }
    return result;
}
// Imports and the rest: every delegate is asked; the answer is the last one given, NO when
// none answers.
template <typename Delegates, typename Ask>
bool lastAnswer(const Delegates& delegates, Ask ask)
{
    bool result = false;
    for (auto* d : delegates) {
        if (!d)
            continue;
        const std::optional<bool> a = ask(d);
        if (a)
            result = *a;
    }
    return result;
}
} // namespace TKTableControllerAnswers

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
