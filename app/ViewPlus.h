#pragma once
// Frame helpers for widgets (one component of the geometry at a time), focus look-ups, and
// the caret colour and editing state of line edits. A null widget reads as zeros and is
// ignored by the setters.
//
// Coordinates are Qt's: a widget's frame is its geometry in its parent, y grows downwards.
// top() is y + height, the frame's lower edge here (the upper edge of a layout that counts
// y upwards), so layout code written for either direction reads the same number.

#include <QColor>
#include <QPoint>
#include <QPointF>
#include <QSize>

class QLineEdit;
class QWidget;

namespace NSViewPlus {

QSize size(const QWidget* view);
QPoint origin(const QWidget* view);
int x(const QWidget* view);
int y(const QWidget* view);
int width(const QWidget* view);
int height(const QWidget* view);
// y + height.
int top(const QWidget* view);
// (x + width / 2, y + height / 2), halves kept.
QPointF center(const QWidget* view);

// Each replaces the named components of the frame and keeps the others.
void setX(QWidget* view, int x);
void setY(QWidget* view, int y);
void setWidth(QWidget* view, int width);
void setHeight(QWidget* view, int height);
void setSize(QWidget* view, const QSize& size);

// True when the widget is its window's focus widget (active window or not).
bool isFirstResponder(const QWidget* view);
// The widget itself when it is its window's focus widget, else the first such widget found
// depth first among its children in child order; null when none is.
QWidget* findFirstResponder(QWidget* view);

} // namespace NSViewPlus

namespace NSTextFieldPlus {

// Draws the field's caret in the colour (over Qt's own caret, which uses the text colour,
// and without blinking); an invalid colour does nothing.
void setCursorColor(QLineEdit* field, const QColor& color);
// True while the field is being edited: it is its window's focus widget.
bool hasFocus(const QLineEdit* field);

} // namespace NSTextFieldPlus
