/*
 * Paints the rows of the list through shared prototype cells and runs the title editor while a row
 * is renamed. The item delegate asks its cell delegate for a kind name, which picks the cell class
 * both for painting and for editing. createEditor builds a text field with a cell as its child;
 * from then on eventFilter watches the field and turns Return, Tab or a lost focus into a call of
 * endEditing. That step has the cell trim and check the title, and closes the editor only on
 * acceptance. No method here writes the title into the model.
 */
#include "TKTableViewCell.h"

#include "Alerts.h"
#include "DocumentCell.h"
#include "GroupCell.h"
#include "LibraryListModel.h"
#include "RecorderTextField.h"
#include "TKHelpers.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

// A cell made with a field is deleted along with it. Without one, as for the prototypes, it has no
// parent, so its creator owns it.
TKTableViewCell::TKTableViewCell(const TKTreeItemOldPtr& item, QLineEdit* titleField)
    : QObject(titleField)
    , m_data(item)
    , m_titleField(titleField)
    , m_originalTitle(item ? item->title() : QString())
{
}

TKTableViewCell* TKTableViewCell::cellWithNibNamed(const QString& name, const TKTreeItemOldPtr& item,
                                                   QLineEdit* titleField)
{
    if (name == QLatin1String("GroupCell"))
        return new GroupCell(item, titleField);
    if (name == QLatin1String("DocumentCell"))
        return new DocumentCell(item, titleField);
    return new TKTableViewCell(item, titleField);
}

TKTableViewCell* TKTableViewCell::cellOfEditor(const QWidget* editor)
{
    return editor ? editor->findChild<TKTableViewCell*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

QString TKTableViewCell::title() const
{
    return m_titleField ? m_titleField->text() : QString();
}

QRect TKTableViewCell::titleRect(const QRect& cellRect, bool editing) const
{
    Q_UNUSED(editing);
    // A cell 200 pixels wide starting at x 20 gives a title from 26, 188 wide. Under 12 pixels the
    // width stops at 0 instead of going negative.
    return QRect(cellRect.left() + kTitleX, cellRect.top(), qMax(0, cellRect.width() - kTitleX - kEditingRightMargin),
                 cellRect.height());
}

void TKTableViewCell::paint(QPainter* painter, const QStyleOptionViewItem& option) const
{
    // The light style: the same colours in a selected row (the row view paints the selection).
    if (option.state & QStyle::State_Editing)
        return;
    const QRect r = titleRect(option.rect, false);
    const QString title = option.index.data(Qt::DisplayRole).toString();
    painter->save();
    painter->setFont(option.font);
    painter->setPen(colorWithRGBA(226, 226, 226, 1.0));
    painter->drawText(r, Qt::AlignLeft | Qt::AlignVCenter, option.fontMetrics.elidedText(title, Qt::ElideRight, r.width()));
    painter->restore();
}

bool TKTableViewCell::shouldEndEditing(Alerts& alerts)
{
    QString text = title();
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    // The trimmed text goes into the field before the delegate is asked, so title() gives it the
    // same text the user sees. "Trip  " becomes "Trip"; a title of spaces only becomes empty and
    // is refused below.
    if (m_titleField && text != m_titleField->text())
        m_titleField->setText(text);
    if (text.isEmpty()) {
        alerts.message(QCoreApplication::translate("TKTableViewCell", "Please enter the name of the item"));
        return false;
    }
    return !m_delegate || m_delegate->cellShouldEndEditing(this);
}

// ---- Item delegate --------------------------------------------------------------------------

TKTableViewItemDelegate::TKTableViewItemDelegate(TKTableViewCellDelegate* cellDelegate, Alerts& alerts,
                                                 QObject* parent)
    : QStyledItemDelegate(parent)
    , m_cellDelegate(cellDelegate)
    , m_alerts(alerts)
{
}

const TKTableViewCell& TKTableViewItemDelegate::prototypeFor(const TKTreeItemOldPtr& item) const
{
    const QString name = m_cellDelegate ? m_cellDelegate->cellNibNameForItem(item) : QString();
    // A new name adds an empty slot, filled just below. The cell itself lives on the heap, so the
    // returned reference survives a later rehash of the table. Prototypes carry no item: paint()
    // has to take its contents from the option.
    std::shared_ptr<TKTableViewCell>& cell = m_prototypes[name];
    if (!cell)
        cell.reset(TKTableViewCell::cellWithNibNamed(name, nullptr, nullptr));
    return *cell;
}

void TKTableViewItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The flag makes TKTableViewCell::paint skip the row, so the old title does not show behind
    // the editor.
    if (m_editingIndex.isValid() && m_editingIndex == index)
        opt.state |= QStyle::State_Editing;
    prototypeFor(index.data(LibraryListModel::ItemRole).value<TKTreeItemOldPtr>()).paint(painter, opt);
}

QSize TKTableViewItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), TKTableViewCell::kRowHeight);
}

QWidget* TKTableViewItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const
{
    Q_UNUSED(option);
    const auto item = index.data(LibraryListModel::ItemRole).value<TKTreeItemOldPtr>();
    if (!item)
        return nullptr;
    auto* field = new RecorderTextField(parent);
    field->setObjectName(QStringLiteral("titleField"));
    const QString name = m_cellDelegate ? m_cellDelegate->cellNibNameForItem(item) : QString();
    TKTableViewCell* cell = TKTableViewCell::cellWithNibNamed(name, item, field);
    cell->setDelegate(m_cellDelegate);
    field->setText(item->title());
    field->selectAll();
    // The cell is the context object, so the connection ends with it. Since the call below reports
    // the start too, the controller may hear of one editor more than once.
    connect(field, &RecorderTextField::didBecomeFirstResponder, cell, [this, cell] {
        if (m_cellDelegate)
            m_cellDelegate->cellDidBeginEditing(cell);
    });
    m_editingIndex = index;
    // The controller knows its editor from the start, focused or not yet.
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

void TKTableViewItemDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                   const QModelIndex& index) const
{
    const TKTableViewCell* cell = TKTableViewCell::cellOfEditor(editor);
    const TKTableViewCell& kind = cell ? *cell : prototypeFor(index.data(LibraryListModel::ItemRole).value<TKTreeItemOldPtr>());
    const QRect title = kind.titleRect(option.rect, true);
    // In a 30-pixel row this leaves the field 24 pixels high, with 3 above and below.
    editor->setGeometry(title.adjusted(0, 3, 0, -3));
}

void TKTableViewItemDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    // Cleared first because the base class deletes the editor later, not at once: a focus loss in
    // between then finds the cell no longer editing and does not validate again.
    if (TKTableViewCell* cell = TKTableViewCell::cellOfEditor(editor))
        cell->setEditingNow(false);
    if (m_editingIndex == index)
        m_editingIndex = QPersistentModelIndex();
    QStyledItemDelegate::destroyEditor(editor, index);
}

bool TKTableViewItemDelegate::endEditing(TKTableViewCell* cell)
{
    if (m_ending)
        return false;
    m_ending = true;
    // Both objects may be deleted while the title is being applied, so after the check they are
    // reached only through these guarded pointers, which turn null then.
    const QPointer<QLineEdit> field = cell->titleField();
    const QPointer<TKTableViewCell> guard = cell;
    const bool accepted = cell->shouldEndEditing(m_alerts);
    m_ending = false;
    // Applying the title may have reloaded the list, which already dropped the editor.
    if (accepted && field && guard && guard->isEditingNow())
        emit closeEditor(field, QAbstractItemDelegate::NoHint);
    // The focus request is queued so that it runs after the current focus change has finished;
    // made at once, it could be undone by it.
    if (!accepted) {
        // Refused: the user stays in the field (an alert may have taken the focus).
        QMetaObject::invokeMethod(
            this, [field] { if (field) field->setFocus(); }, Qt::QueuedConnection);
    }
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
        // Tab and Backtab end the rename here instead of moving on to the next or previous item as
        // the base delegate would. The key is consumed even when the title is refused.
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab || key == Qt::Key_Backtab) {
            endEditing(cell);
            return true;
        }
        // The untrimmed text is compared, so "Trip" turned into "Trip " counts as changed and goes
        // through validation.
        if (key == Qt::Key_Escape) {
            // Unchanged: nothing to validate. Changed: the new title is applied as on Return.
            if (cell->title() == cell->originalTitle()) {
                if (!m_ending)
                    emit closeEditor(field, QAbstractItemDelegate::RevertModelCache);
            } else {
                endEditing(cell);
            }
            return true;
        }
        return false;
    }
    case QEvent::FocusOut: {
        // A menu or another window taking the focus for a moment does not end editing.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (m_ending || reason == Qt::PopupFocusReason || reason == Qt::ActiveWindowFocusReason)
            return false;
        endEditing(cell);
        return false;
    }
    default:
        return QStyledItemDelegate::eventFilter(object, event);
    }
}
