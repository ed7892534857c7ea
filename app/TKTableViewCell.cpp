#include "TKTableViewCell.h"

#include "LibraryListModel.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

TKTableViewCell::TKTableViewCell(const TKTreeItemOldPtr& item, QLineEdit* titleField)
    : QObject(titleField)
    , m_data(item)
    , m_titleField(titleField)
{
}

QString TKTableViewCell::title() const
{
    return m_titleField->text();
}

TKTableViewCell* TKTableViewCell::cellOfEditor(const QWidget* editor)
{
    return editor ? editor->findChild<TKTableViewCell*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

TKTableViewItemDelegate::TKTableViewItemDelegate(TKTableViewCellDelegate* cellDelegate, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_cellDelegate(cellDelegate)
{
}

QWidget* TKTableViewItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const
{
    Q_UNUSED(option);
    const auto item = index.data(LibraryListModel::ItemRole).value<TKTreeItemOldPtr>();
    if (!item)
        return nullptr;
    auto* field = new QLineEdit(parent);
    field->setObjectName(QStringLiteral("titleField"));
    field->setFrame(false);
    auto* cell = new TKTableViewCell(item, field);
    field->setText(item->title());
    field->selectAll();
    if (m_cellDelegate)
        m_cellDelegate->cellDidBeginEditing(cell);
    return field;
}

void TKTableViewItemDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    // The title is set once, when the editor opens; later calls would overwrite typing.
    Q_UNUSED(editor);
    Q_UNUSED(index);
}

void TKTableViewItemDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    // The controller applies accepted titles (endEditing).
    Q_UNUSED(editor);
    Q_UNUSED(model);
    Q_UNUSED(index);
}

void TKTableViewItemDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    if (TKTableViewCell* cell = TKTableViewCell::cellOfEditor(editor))
        cell->setEditingNow(false);
    QStyledItemDelegate::destroyEditor(editor, index);
}

bool TKTableViewItemDelegate::endEditing(TKTableViewCell* cell)
{
    if (m_ending)
        return false;
    m_ending = true;
    const QPointer<QLineEdit> field = cell->titleField();
    const bool accepted = !m_cellDelegate || m_cellDelegate->cellShouldEndEditing(cell);
    m_ending = false;
    // Applying the title may have reloaded the list, which already dropped the editor.
    if (accepted && field && cell->isEditingNow())
        emit closeEditor(field, QAbstractItemDelegate::NoHint);
    return accepted;
}

bool TKTableViewItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    auto* field = qobject_cast<QLineEdit*>(object);
    TKTableViewCell* cell = TKTableViewCell::cellOfEditor(field);
    if (!cell || !cell->isEditingNow())
        return QStyledItemDelegate::eventFilter(object, event);
    switch (event->type()) {
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab || key == Qt::Key_Backtab) {
            endEditing(cell);
            return true;
        }
        if (key == Qt::Key_Escape) {
            emit closeEditor(field, QAbstractItemDelegate::RevertModelCache);
            return true;
        }
        return false;
    }
    case QEvent::FocusOut: {
        // A menu or another window taking the focus for a moment does not end editing.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (m_ending || reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason)
            return false;
        if (!endEditing(cell)) {
            // Refused: the user stays in the field.
            const QPointer<QLineEdit> keep = field;
            QMetaObject::invokeMethod(
                this, [keep] { if (keep) keep->setFocus(); }, Qt::QueuedConnection);
        }
        return false;
    }
    default:
        return QStyledItemDelegate::eventFilter(object, event);
    }
}
