#include "DocManagerViewController.h"

#include "Alerts.h"
#include "LibraryListModel.h"
#include "TKDocumentInfo.h"

#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

namespace {
// The file-name form of a title, as the library gives it to the item's file or folder.
struct FileNames : TKTreeItemOld {
    using TKTreeItemOld::sanitizedFileName;
};
} // namespace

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
    // The item stores its title without leading and trailing spaces: judge what it would store.
    QString wanted = title;
    while (wanted.startsWith(QLatin1Char(' ')))
        wanted.remove(0, 1);
    while (wanted.endsWith(QLatin1Char(' ')))
        wanted.chop(1);
    if (wanted.isEmpty() || wanted == QLatin1String(".") || wanted == QLatin1String(".."))
        return false;
    // A title the file could not carry as shown would give the file another name.
    if (FileNames::sanitizedFileName(wanted) != wanted)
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
    // The item's own title as it stands changes nothing, even where a sibling shares it.
    const bool unchanged = cell->title() == cell->data()->title();
    if (!unchanged && !isTitleAvailable(cell->title(), cell->data()->ID())) {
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

QMimeData* DocManagerViewController::mimeDataForRows(const QModelIndexList& rows)
{
    QMimeData* data = TKTableController::mimeDataForRows(rows);
    if (!data)
        return nullptr;
    QList<QUrl> urls;
    for (const QModelIndex& index : rows) {
        // The stored path, or the one the title gives: path() would store it and refresh.
        const auto info = std::dynamic_pointer_cast<TKDocumentInfo>(model()->itemAt(index));
        const QString path = !info ? QString() : info->storedPath().isEmpty() ? info->buildPath() : info->storedPath();
        if (!path.isEmpty())
            urls.append(QUrl::fromLocalFile(path));
    }
    if (!urls.isEmpty())
        data->setUrls(urls);
    return data;
}

bool DocManagerViewController::acceptDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent,
                                          int childIndex)
{
    // A drag of this list's rows is a reorder and nothing else: its files are the library's own.
    if (fromThisView && data && data->hasFormat(kReorderType))
        return TKTableController::acceptDrop(data, fromThisView, parent, childIndex);
    if (!data || !data->hasUrls())
        return false;
    const QStringList files = droppedFiles(data);
    if (files.isEmpty())
        return true;
    // Root positions of search results are no places of the library: such files go to its top.
    const TKIndexPath to = !parent.isValid() && isShowingSearchResults() ? TKIndexPath(0)
                                                                          : dropTargetPath(parent, childIndex);
    const QList<TKTableControllerDelegate*> listeners = delegates();
    return TKTableControllerAnswers::lastAnswer(
        listeners, [&](TKTableControllerDelegate* d) { return d->importFiles(files, to); });
}
