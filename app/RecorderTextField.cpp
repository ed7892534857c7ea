#include "RecorderTextField.h"

#include "TKHelpers.h"

#include <QFocusEvent>

RecorderTextField::RecorderTextField(QWidget* parent)
    : QLineEdit(parent)
{
    setFrame(false);
    QPalette p = palette();
    p.setColor(QPalette::Text, colorWithRGBA(50, 50, 50, 1.0));
    p.setColor(QPalette::Base, Qt::white);
    setPalette(p);
}

void RecorderTextField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    emit didBecomeFirstResponder(this);
}
