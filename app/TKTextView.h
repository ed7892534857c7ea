#pragma once
// A plain text editor that draws a placeholder while its text is empty and it is editable
// (in the view's font, where the first typed letter would stand), and reports the end of editing (the loss of the focus).

#include <QColor>
#include <QPlainTextEdit>
#include <QString>

class TKTextView : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TKTextView(QWidget* parent = nullptr);

    const QString& placeholder() const { return m_placeholder; }
    void setPlaceholder(const QString& placeholder);
    // The placeholder's colour; the palette's placeholder colour until one is set.
    QColor placeholderColor();
    void setPlaceholderColor(const QColor& color);

    bool isEditable() const { return !isReadOnly(); }
    // Editable and selectable, or neither.
    void setEditable(bool editable);

signals:
    // The view lost the focus.
    void editingEnded();

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_placeholder;
    QColor m_placeholderColor;
};
