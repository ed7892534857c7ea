#pragma once
// The cell of a recording in the library list: its title, and at the right its creation
// date ("MM/dd, HH:mm" in the user's locale) above its duration ("hms" words). The title
// stops 93 pixels from the right edge; while it is renamed, date and duration hide and the
// title field reaches to 6 pixels from the edge.
// Main thread only.

#include "TKTableViewCell.h"

class DocumentCell : public TKTableViewCell {
    Q_OBJECT
public:
    static constexpr int kDetailsWidth = 93;

    using TKTableViewCell::TKTableViewCell;

    QString nibName() const override { return QStringLiteral("DocumentCell"); }
    void paint(QPainter* painter, const QStyleOptionViewItem& option) const override;
    QRect titleRect(const QRect& cellRect, bool editing) const override;

    // The texts shown for a recording (empty for an item that is not one, or has no date).
    static QString dateText(const TKTreeItemOldPtr& item);
    static QString durationText(const TKTreeItemOldPtr& item);
};
