#pragma once
// The title editor of one row of the library list while the user renames its item, and the
// item delegate of the list that makes it.
//
// TKTableViewCell: the edited row's item and its title editor (a QLineEdit made by the
// item delegate); it lives exactly as long as the editor (it is the editor's child).
// TKTableViewCellDelegate: what the cell asks the list controller.
// TKTableViewItemDelegate: paints the rows and makes one QLineEdit editor per rename.
// Return, Enter, Tab and a focus change end editing when the controller accepts the title
// (a refused title keeps the editor open); Escape cancels. The editor never writes into
// the model: the controller applies an accepted title to the item. The edited item is
// read through LibraryListModel::ItemRole.
//
// Main thread only.

#include "TKTreeItemOld.h"

#include <QObject>
#include <QPointer>
#include <QStyledItemDelegate>

class QLineEdit;
class TKTableViewCell;

class TKTableViewCellDelegate {
public:
    virtual ~TKTableViewCellDelegate() = default;
    // The cell's title editor opened.
    virtual void cellDidBeginEditing(TKTableViewCell* cell) { Q_UNUSED(cell); }
    // May editing end with the cell's title? Accepting applies the title.
    virtual bool cellShouldEndEditing(TKTableViewCell* cell) = 0;
};

class TKTableViewCell : public QObject {
    Q_OBJECT
public:
    TKTableViewCell(const TKTreeItemOldPtr& item, QLineEdit* titleField);

    // The item of the edited row.
    const TKTreeItemOldPtr& data() const { return m_data; }
    QLineEdit* titleField() const { return m_titleField; }
    // The title as typed.
    QString title() const;
    // True from the editor's opening until the list closes or drops it.
    bool isEditingNow() const { return m_editing; }
    void setEditingNow(bool editing) { m_editing = editing; }

    // The cell of a title editor made by TKTableViewItemDelegate, or null.
    static TKTableViewCell* cellOfEditor(const QWidget* editor);

private:
    TKTreeItemOldPtr m_data;
    QLineEdit* m_titleField;
    bool m_editing = true;
};

class TKTableViewItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TKTableViewItemDelegate(TKTableViewCellDelegate* cellDelegate, QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    // Asks the controller; closes the editor when it accepts. False: editing goes on.
    bool endEditing(TKTableViewCell* cell);

    TKTableViewCellDelegate* m_cellDelegate;
    bool m_ending = false; // an end of editing is being decided (an alert may move the focus)
};
