#pragma once
// A plain view that draws an image stretched over its bounds or, without an image, fills
// itself with a colour; with neither it draws nothing.

#include <QColor>
#include <QPixmap>
#include <QWidget>

class BackgroundView : public QWidget {
    Q_OBJECT

public:
    explicit BackgroundView(QWidget* parent = nullptr);

    // A null pixmap is no image.
    void setImage(const QPixmap& image);
    QPixmap image() const { return m_image; }
    // An invalid colour is no colour.
    void setColor(const QColor& color);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_image;
    QColor m_color;
};
