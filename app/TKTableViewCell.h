#pragma once
// The cells of the library list and the item delegate that paints them and opens their
// title editor.
//
// A cell kind is chosen by name (the data source's cell names): "GroupCell" for groups,
// "DocumentCell" for recordings, "DefaultCell" for anything else. Rows are painted by the
// kind's paint(); a cell object exists only while its row is renamed: it carries the edited
// item and its title editor (a RecorderTextField made by TKTableViewItemDelegate) and is
// the editor's child, so it lives exactly as long as the editor.
//
// Ending a rename: Return, Enter, Tab and a focus change validate the title (trailing
// spaces go, an empty title is refused with an alert, then the delegate decides); accepted,
// the editor closes, refused, the editor stays open with the trimmed text and keeps the
// focus. Escape closes the editor when the text is unchanged, else validates like Return.
// Each end of editing validates once; the alert it may show takes the focus, so an end that
// arrives while one is being decided is ignored. The editor never writes into the model:
// the controller applies an accepted title to the item.
//
// Main thread only.

#include "TKTreeItemOld.h"

#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

class Alerts;
class QLineEdit;
class RecorderTextField;
class TKTableViewCell;

class TKTableViewCellDelegate {
public:
    virtual ~TKTableViewCellDelegate() = default;
    // The cell's title editor took the focus.
    virtual void cellDidBeginEditing(TKTableViewCell* cell) { Q_UNUSED(cell); }
    // May editing end with the cell's title? Accepting applies the title.
    virtual bool cellShouldEndEditing(TKTableViewCell* cell) = 0;
    // The kind of cell of the item ("GroupCell", "DocumentCell"; empty: "DefaultCell").
    virtual QString cellNibNameForItem(const TKTreeItemOldPtr& item)
    {
        Q_UNUSED(item);
        return {};
    }
};

class TKTableViewCell : public QObject {
    Q_OBJECT
public:
    // Layout of a cell, in pixels from its left edge and to its right edge.
    static constexpr int kTitleX = 6;
    static constexpr int kEditingRightMargin = 6;
    static constexpr int kRowHeight = 30;

    TKTableViewCell(const TKTreeItemOldPtr& item, QLineEdit* titleField);

    // A new cell of the named kind for the item's title editor (the editor's child);
    // "DefaultCell" for an unknown or empty name.
    static TKTableViewCell* cellWithNibNamed(const QString& name, const TKTreeItemOldPtr& item,
                                             QLineEdit* titleField);
    // The cell of a title editor made by TKTableViewItemDelegate, or null.
    static TKTableViewCell* cellOfEditor(const QWidget* editor);

    virtual QString nibName() const { return QStringLiteral("DefaultCell"); }
    // Paints a row of this kind (the row view paints the selection first).
    virtual void paint(QPainter* painter, const QStyleOptionViewItem& option) const;
    // The title's rectangle in a cell rectangle, while editing or not.
    virtual QRect titleRect(const QRect& cellRect, bool editing) const;

    // The item of the edited row.
    const TKTreeItemOldPtr& data() const { return m_data; }
    QLineEdit* titleField() const { return m_titleField; }
    // The title as typed.
    QString title() const;
    // The item's title when editing began.
    const QString& originalTitle() const { return m_originalTitle; }
    // True from the editor's opening until the list closes or drops it.
    bool isEditingNow() const { return m_editing; }
    void setEditingNow(bool editing) { m_editing = editing; }

    TKTableViewCellDelegate* delegate() const { return m_delegate; }
    void setDelegate(TKTableViewCellDelegate* delegate) { m_delegate = delegate; }

    // Validates the typed title: trailing spaces (U+0020 only) are removed from it and from
    // the field; an empty title is refused with the alert "Please enter the name of the
    // item"; otherwise the delegate answers (YES without one).
    bool shouldEndEditing(Alerts& alerts);

private:
    TKTreeItemOldPtr m_data;
    QLineEdit* m_titleField;
    QString m_originalTitle;
    TKTableViewCellDelegate* m_delegate = nullptr;
    bool m_editing = true;
};

class TKTableViewItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    TKTableViewItemDelegate(TKTableViewCellDelegate* cellDelegate, Alerts& alerts, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

    // The cell kind that paints the item's rows (one shared instance per kind).
    const TKTableViewCell& prototypeFor(const TKTreeItemOldPtr& item) const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    // Validates the cell's title; closes the editor when accepted. False: editing goes on.
    bool endEditing(TKTableViewCell* cell);

    TKTableViewCellDelegate* m_cellDelegate;
    Alerts& m_alerts;
    mutable QHash<QString, std::shared_ptr<TKTableViewCell>> m_prototypes;
    mutable QPersistentModelIndex m_editingIndex;
    bool m_ending = false; // an end of editing is being decided (an alert may move the focus)
};
