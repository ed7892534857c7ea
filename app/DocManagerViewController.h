#pragma once
// The library's list controller: TKTableController with the library's own rules.
//   - A double click renames the row's item in place.
//   - A new title is refused when a sibling already carries it, also when the two differ
//     only in case (the Dropbox side matches paths case-insensitively), when it is "." or
//     "..", and when its file would need another name than the title shows; the user is
//     told and keeps editing. The item's own unchanged title is always accepted.
//   - Drags carry the rows' files as text/uri-list too (a file manager copies them); files
//     dropped from outside are imported through the delegates' importFiles, while search
//     results are shown those dropped at the root to the library's top.
//   - Deleting asks for confirmation first.
//   - A reload keeps an open title editor's typed text and its cursor and selection.
//
// Main thread only.

#include "TKTableController.h"

class DocManagerViewController : public TKTableController {
    Q_OBJECT
public:
    explicit DocManagerViewController(Alerts& alerts, QObject* parent = nullptr);

    void refresh() override;
    bool cellShouldEndEditing(TKTableViewCell* cell) override;
    // Asks "Are you sure you want to move selected recordings to trash?" (nothing without a
    // selection) and deletes the selected items when the user confirms.
    void deleteSelected() override;
    QMimeData* mimeDataForRows(const QModelIndexList& rows) override;
    // A reorder from this view answers as the base does (its files are never imported);
    // local files from elsewhere are imported (YES for a list without local files).
    bool acceptDrop(const QMimeData* data, bool fromThisView, const QModelIndex& parent, int childIndex) override;

    // Whether the item with the ID may take the title: not for an empty title, ".", "..", a
    // title its file could not carry as it stands, nor when another child of its parent
    // (hidden ones included) has the same title regardless of case. YES without a shown tree, for an empty ID, and for an item that is not shown or
    // has no parent.
    bool isTitleAvailable(const QString& title, const QString& itemID);

protected:
    void doubleClick(int row) override;

private:
    // The open title editor's typed text and cursor/selection, noted across a reload.
    struct EditorState {
        QString text;
        int cursor = 0;
        int selectionStart = -1; // -1: nothing selected
        int selectionLength = 0;
    };
    EditorState editorState() const;
    void setEditorState(const EditorState& state);
};
