/*
 * Adds two small right-aligned lines to what the base cell paints, while titleRect keeps the title
 * out of their room. The item comes from the model through ItemRole, and both text builders cast
 * it to Document, so a null item or another kind gives empty texts.
 */
#include "DocumentCell.h"

#include "Document.h"
#include "LibraryListModel.h"
#include "TKHelpers.h"

#include <QLocale>
#include <QPainter>

QString DocumentCell::dateText(const TKTreeItemOldPtr& item)
{
    const auto* doc = dynamic_cast<const Document*>(item.get());
    if (!doc || !doc->creationDate().isValid())
        return {};
    return QLocale::system().toString(doc->creationDate(), QStringLiteral("MM/dd, HH:mm"));
}

QString DocumentCell::durationText(const TKTreeItemOldPtr& item)
{
    const auto* doc = dynamic_cast<const Document*>(item.get());
    return doc ? formatDuration(QStringLiteral("hms"), doc->duration()) : QString();
}

QRect DocumentCell::titleRect(const QRect& cellRect, bool editing) const
{
    QRect r = TKTableViewCell::titleRect(cellRect, editing);
    // A row too narrow for title and details gets a title of width 0, not a negative one.
    if (!editing)
        r.setWidth(qMax(0, cellRect.width() - kTitleX - kDetailsWidth));
    return r;
}

void DocumentCell::paint(QPainter* painter, const QStyleOptionViewItem& option) const
{
    TKTableViewCell::paint(painter, option);
    // The title field covers the details' room during a rename.
    if (option.state & QStyle::State_Editing)
        return;
    const auto item = option.index.data(LibraryListModel::ItemRole).value<TKTreeItemOldPtr>();
    // QRect::right() is left + width - 1, hence the + 1: in a row 300 wide starting at 0, the
    // details start at 207.
    const QRect details(option.rect.right() - kDetailsWidth + 1, option.rect.top(), kDetailsWidth - kEditingRightMargin,
                        option.rect.height());
    QFont small = option.font;
    small.setPixelSize(10);
    painter->save();
    painter->setFont(small);
    painter->setPen(colorWithRGBA(170, 170, 170, 1.0));
    // In a row 40 high, the date gets 18 pixels from 2 and the duration 18 from 20.
    const QRect top(details.left(), details.top() + 2, details.width(), details.height() / 2 - 2);
    const QRect bottom(details.left(), details.top() + details.height() / 2, details.width(), details.height() / 2 - 2);
    painter->drawText(top, Qt::AlignRight | Qt::AlignVCenter, dateText(item));
    painter->drawText(bottom, Qt::AlignRight | Qt::AlignVCenter, durationText(item));
    painter->restore();
}
