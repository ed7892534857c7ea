#pragma once
// The row look of the library list: a selected row is filled across the whole width with
// grey 90 at alpha 0.8, under its cell (which keeps its colours).
// Main thread only.

class QPainter;
class QRect;

class OutlineRowView {
public:
    static void drawSelection(QPainter* painter, const QRect& rect);
};
