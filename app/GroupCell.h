#pragma once
// The cell of a group in the library list: the group's title, renamed in place.
// Main thread only.

#include "TKTableViewCell.h"

class GroupCell : public TKTableViewCell {
    Q_OBJECT
public:
    using TKTableViewCell::TKTableViewCell;

    QString nibName() const override { return QStringLiteral("GroupCell"); }
};
