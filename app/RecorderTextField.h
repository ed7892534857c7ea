#pragma once
// The title field of a library cell while its item is renamed: a frameless line edit in the
// editing colours (dark text on white) that tells when it takes the focus.
//
// Main thread only.

#include <QLineEdit>

class RecorderTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit RecorderTextField(QWidget* parent = nullptr);

signals:
    // The field took the keyboard focus.
    void didBecomeFirstResponder(RecorderTextField* field);

protected:
    void focusInEvent(QFocusEvent* event) override;
};
