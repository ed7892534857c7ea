/*
 * Reads and changes widget geometry, finds the focused widget in a tree and recolours the caret of
 * a line edit. The getters for single values go through size and origin, which handle null for
 * them. The caret colour comes from an event filter that the field owns and that setCursorColor
 * finds again by its object name.
 */
#include "ViewPlus.h"

#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QWidget>

namespace NSViewPlus {

QSize size(const QWidget* view)
{
    return view ? view->size() : QSize(0, 0);
}

QPoint origin(const QWidget* view)
{
    return view ? view->pos() : QPoint(0, 0);
}

int x(const QWidget* view)
{
    return origin(view).x();
}

int y(const QWidget* view)
{
    return origin(view).y();
}

int width(const QWidget* view)
{
    return size(view).width();
}

int height(const QWidget* view)
{
    return size(view).height();
}

int top(const QWidget* view)
{
    return y(view) + height(view);
}

QPointF center(const QWidget* view)
{
    return QPointF(x(view) + width(view) / 2.0, y(view) + height(view) / 2.0);
}

void setX(QWidget* view, int x)
{
    if (view)
        view->move(x, view->y());
}

void setY(QWidget* view, int y)
{
    if (view)
        view->move(view->x(), y);
}

void setWidth(QWidget* view, int width)
{
    if (view)
        view->resize(width, view->height());
}

void setHeight(QWidget* view, int height)
{
    if (view)
        view->resize(view->width(), height);
}

void setSize(QWidget* view, const QSize& size)
{
    if (view)
        view->resize(size);
}

bool isFirstResponder(const QWidget* view)
{
    return view && view->window()->focusWidget() == view;
}

QWidget* findFirstResponder(QWidget* view)
{
    if (!view)
        return nullptr;
    if (isFirstResponder(view))
        return view;
    for (QObject* child : view->children()) {
        // Children that are not widgets, such as layouts, cast to null, and the null check above
        // ends that branch.
        if (QWidget* found = findFirstResponder(qobject_cast<QWidget*>(child)))
            return found;
    }
    return nullptr;
}

} // namespace NSViewPlus

namespace {

// Paints the caret of its line edit in a colour after the line edit's own painting.
class CaretPainter : public QObject {
public:
    // The field is the parent, so the painter is destroyed with it.
    CaretPainter(QLineEdit* field, const QColor& color)
        : QObject(field)
        , m_color(color)
    {
        setObjectName(QStringLiteral("caretPainter"));
        field->installEventFilter(this);
    }

    void setColor(const QColor& color) { m_color = color; }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        auto* field = static_cast<QLineEdit*>(watched);
        // Calling event() directly runs the field's own painting without passing the event filters
        // again; sending the event would recurse into this one. The true returned below keeps Qt
        // from painting the field a second time, over the caret.
        watched->event(event);
        if (field->hasFocus() && !field->hasSelectedText()) {
            // The input-method rectangle is the caret's update area, centred on the caret.
            const QRect area = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            QPainter painter(field);
            painter.fillRect(QRect(area.x() + area.width() / 2, area.y(), 1, area.height()), m_color);
        }
        return true;
    }

private:
    QColor m_color;
};

} // namespace

namespace NSTextFieldPlus {

void setCursorColor(QLineEdit* field, const QColor& color)
{
    if (!field || !color.isValid())
        return;
    // The object name is what makes the cast valid: CaretPainter has no Q_OBJECT, so qobject_cast
    // cannot check it. A field that already has a painter is recoloured instead of getting a
    // second filter.
    if (QObject* painter = field->findChild<QObject*>(QStringLiteral("caretPainter"), Qt::FindDirectChildrenOnly))
        static_cast<CaretPainter*>(painter)->setColor(color);
    else
        new CaretPainter(field, color);
    field->update();
}

bool hasFocus(const QLineEdit* field)
{
    return NSViewPlus::isFirstResponder(field);
}

} // namespace NSTextFieldPlus
