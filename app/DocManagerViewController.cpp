#include "DocManagerViewController.h"

#include "Alerts.h"

#include <QLineEdit>

DocManagerViewController::DocManagerViewController(Alerts& alerts, QObject* parent)
    : TKTableController(alerts, parent)
{
}

DocManagerViewController::EditorState DocManagerViewController::editorState() const
{
    EditorState state;
    const TKTableViewCell* cell = editingCell();
    const QLineEdit* field = cell ? cell->titleField() : nullptr;
    if (!field)
        return state;
    state.text = field->text();
    state.cursor = field->cursorPosition();
    if (field->hasSelectedText()) {
        state.selectionStart = field->selectionStart();
        state.selectionLength = field->selectionLength();
    }
    return state;
}

void DocManagerViewController::setEditorState(const EditorState& state)
{
    TKTableViewCell* cell = editingCell();
    QLineEdit* field = cell ? cell->titleField() : nullptr;
    if (!field)
        return;
    field->setText(state.text);
    if (state.selectionStart < 0) {
        field->setCursorPosition(state.cursor);
        return;
    }
    // setSelection leaves the cursor at start + length: a backward selection keeps its
    // cursor at the start.
    const int end = state.selectionStart + state.selectionLength;
    if (state.cursor == state.selectionStart)
        field->setSelection(end, -state.selectionLength);
    else
        field->setSelection(state.selectionStart, state.selectionLength);
}

void DocManagerViewController::refresh()
{
    if (reloadingTable())
        return;
    const QString editing = editingItemID();
    const EditorState state = editing.isEmpty() ? EditorState() : editorState();
    TKTableController::refresh();
    if (!editing.isEmpty() && editingItemID() == editing)
        setEditorState(state);
}

bool DocManagerViewController::isTitleAvailable(const QString& title, const QString& itemID)
{
    const TKTreeItemOldPtr root = currentGroup();
    if (!root || itemID.isEmpty())
        return true;
    // The item stores its title trimmed of blanks: compare what it would store.
    const QString wanted = title.trimmed();
    if (wanted.isEmpty())
        return false;
    const TKTreeItemOldPtr item = root->itemByID(itemID);
    const TKTreeItemOldPtr parent = item ? item->parent() : nullptr;
    if (!parent)
        return true;
    for (const TKTreeItemOldPtr& sibling : parent->childItems()) {
        if (sibling != item && sibling->title().compare(wanted, Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

bool DocManagerViewController::cellShouldEndEditing(TKTableViewCell* cell)
{
    if (!cell || !cell->data() || cell->data()->ID().isEmpty())
        return true;
    if (!isTitleAvailable(cell->title(), cell->data()->ID())) {
        m_alerts.message(tr("An item with such name already exists. Please select another name."));
        return false;
    }
    return TKTableController::cellShouldEndEditing(cell);
}

void DocManagerViewController::deleteSelected()
{
    const QStringList ids = selectedItemsIDs();
    if (ids.isEmpty())
        return;
    const int answer = m_alerts.question(tr("Are you sure you want to move selected recordings to trash?"),
                                         {tr("Move to Trash"), tr("Cancel")});
    if (answer == 0)
        deleteItemsConfirmed(ids);
}

void DocManagerViewController::doubleClick(int row)
{
    beginEditingRow(row);
}
