#include "RecorderTextField.h"

#include "TKHelpers.h"

#include <QFocusEvent>
#include <QGuiApplication>

RecorderTextField::RecorderTextField(QWidget* parent)
    : QLineEdit(parent)
{
    setFrame(false);
    QPalette p = palette();
    p.setColor(QPalette::Text, colorWithRGBA(50, 50, 50, 1.0));
    p.setColor(QPalette::Base, Qt::white);
    // The list's own palette has a clear selection colour (its rows draw their own): the
    // editor takes the application's, or a selected title would be white on white.
    const QPalette app = QGuiApplication::palette();
    p.setColor(QPalette::Highlight, app.color(QPalette::Active, QPalette::Highlight));
    p.setColor(QPalette::HighlightedText, app.color(QPalette::Active, QPalette::HighlightedText));
    setPalette(p);
}

void RecorderTextField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    emit didBecomeFirstResponder(this);
}
