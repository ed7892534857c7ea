#pragma once
// A push button with hover notices, a pressed flag, and images stretched over the whole
// button: one while it is not pressed, another while it is. Its title is black unless set
// otherwise.

#include <QColor>
#include <QPixmap>
#include <QPushButton>

class TKButton;

// Hover listener of a TKButton; both operations are optional.
class TKButtonDelegate {
public:
    virtual ~TKButtonDelegate() = default;
    virtual void mouseEnteredInBtn(TKButton* button) { Q_UNUSED(button) }
    virtual void mouseExitFromBtn(TKButton* button) { Q_UNUSED(button) }
};

class TKButton : public QPushButton {
    Q_OBJECT

public:
    explicit TKButton(QWidget* parent = nullptr);

    // The mouse went down on the button and has neither left it nor fired it yet.
    bool isPressed() const { return m_isPressed; }

    TKButtonDelegate* delegate() const { return m_delegate; }
    // Non-owning.
    void setDelegate(TKButtonDelegate* delegate) { m_delegate = delegate; }

    QPixmap stretchableImage() const { return m_stretchableImage; }
    // Drawn over the whole button while it is not pressed; a null pixmap draws nothing.
    void setStretchableImage(const QPixmap& image);
    QPixmap altStretchableImage() const { return m_altStretchableImage; }
    // Drawn over the whole button while it is pressed.
    void setAltStretchableImage(const QPixmap& image);

    QColor titleColor() const { return m_titleColor; }
    // The colour of the title; an invalid colour keeps the drawn colour.
    void setTitleColor(const QColor& color);
    // The title, drawn in black again.
    void setTitle(const QString& title);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    bool m_isPressed = false;
    TKButtonDelegate* m_delegate = nullptr;
    QPixmap m_stretchableImage;
    QPixmap m_altStretchableImage;
    QColor m_titleColor;
};
