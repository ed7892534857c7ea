/*
 * Shows a one-line note editor above a position label and reports the end of editing. Return
 * arrives as a signal and focus loss through an event filter; both lead to endEditing(), which
 * calls the delegate if one is set.
 */
#include "NoteView.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

NoteView::NoteView(QWidget* parent)
    : QWidget(parent)
    , noteField(new QLineEdit(this))
    , positionField(new QLabel(this))
{
    setObjectName(QStringLiteral("noteView"));
    noteField->setObjectName(QStringLiteral("noteField"));
    noteField->setPlaceholderText(tr("Type note here..."));
    noteField->setFrame(false);
    positionField->setObjectName(QStringLiteral("positionField"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);
    layout->addWidget(noteField);
    layout->addWidget(positionField);
    resize(200, 56);

    noteField->installEventFilter(this);
    // Return ends the editing; so does the loss of the focus (seen by the filter, once,
    // whatever the text).
    connect(noteField, &QLineEdit::returnPressed, this, &NoteView::endEditing);
}

void NoteView::setText(const QString& text)
{
    noteField->setText(text);
}

QString NoteView::text() const
{
    return noteField->text();
}

void NoteView::setOffset(int seconds)
{
    QString position;
    // 3725 seconds gives 1h, then 3725 % 3600 / 60 = 2m and 3725 % 60 = 5s. Each format starts
    // with the space that follows "Position:".
    if (seconds >= 3600)
        position = QString::asprintf(" %dh %dm %ds", seconds / 3600, seconds % 3600 / 60, seconds % 60);
    else if (seconds >= 60)
        position = QString::asprintf(" %dm %ds", seconds / 60, seconds % 60);
    else
        position = QString::asprintf(" %ds", seconds);
    positionField->setText(tr("Position:") + position);
}

bool NoteView::eventFilter(QObject* watched, QEvent* event)
{
    // The event is only observed and still reaches the field. Return does not move the focus, so
    // one edit can be reported twice: on Return and again when the focus leaves.
    if (watched == noteField && event->type() == QEvent::FocusOut)
        endEditing();
    return QWidget::eventFilter(watched, event);
}

void NoteView::endEditing()
{
    if (m_delegate)
        m_delegate->noteTextDidEndEditing(this);
}
