// The bubble window: placement per side, outline, the image cache and what it paints.

#include "AttachedWindow.h"

#include <QTest>

namespace {

constexpr QSize kView(100, 60);
constexpr float kArrow = 16;

QWidget* makeView(const QSize& size = kView)
{
    auto* view = new QWidget;
    view->resize(size);
    return view;
}

} // namespace

class TestAttachedWindow : public QObject {
    Q_OBJECT

private slots:
    void noView();
    void geometry_data();
    void geometry();
    void parentCoordinates();
    void outline_data();
    void outline();
    void bands();
    void renderCache();
    void paintedFill();
    void noteWindow();
};

void TestAttachedWindow::noView()
{
    QVERIFY(!AttachedWindow::create(nullptr, QPointF(10, 10), nullptr, 1, 5));
    QVERIFY(!NoteWindow::create(nullptr, QPointF(10, 10), nullptr, 3, 5));
}

void TestAttachedWindow::geometry_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<float>("distance");
    QTest::newRow("left, 0") << 0 << 0.0f;
    QTest::newRow("left, 5") << 0 << 5.0f;
    QTest::newRow("below, 5") << 1 << 5.0f;
    QTest::newRow("above, 5") << 3 << 5.0f;
    QTest::newRow("above, 0") << 3 << 0.0f;
}

void TestAttachedWindow::geometry()
{
    QFETCH(int, side);
    QFETCH(float, distance);
    const QPointF p(500, 400);
    std::unique_ptr<AttachedWindow> w(AttachedWindow::create(makeView(), p, nullptr, side, distance));
    QVERIFY(w);
    const QRect f = w->geometry();
    const int d = int(distance);
    QCOMPARE(w->view()->parentWidget(), w.get());
    QCOMPARE(w->view()->size(), kView);
    switch (side) {
    case 0: // left of the point, vertically centred; the arrow's room on the right
        QCOMPARE(f.size(), QSize(kView.width() + kArrow, kView.height()));
        QCOMPARE(f.x() + f.width(), int(p.x()) - d);
        QCOMPARE(f.y() + f.height() / 2, int(p.y()));
        QCOMPARE(w->view()->pos(), QPoint(0, 0));
        break;
    case 1: // below, horizontally centred; the arrow's room on top
        QCOMPARE(f.size(), QSize(kView.width(), kView.height() + kArrow));
        QCOMPARE(f.y(), int(p.y()) + d);
        QCOMPARE(f.x() + f.width() / 2, int(p.x()));
        QCOMPARE(w->view()->pos(), QPoint(0, int(kArrow)));
        break;
    default: // above; the arrow's room at the bottom
        QCOMPARE(f.size(), QSize(kView.width(), kView.height() + kArrow));
        QCOMPARE(f.y() + f.height(), int(p.y()) - d);
        QCOMPARE(f.x() + f.width() / 2, int(p.x()));
        QCOMPARE(w->view()->pos(), QPoint(0, 0));
        break;
    }
    // The arrow's tip touches the point at the distance (in window coordinates).
    const QPointF tip = w->mapFromGlobal(p);
    const QPainterPath path = w->backgroundPath(0);
    const QRectF bounds = path.boundingRect();
    if (side == 0)
        QCOMPARE(bounds.right(), tip.x() - distance);
    else if (side == 1)
        QCOMPARE(bounds.top(), tip.y() + distance);
    else
        QCOMPARE(bounds.bottom(), tip.y() - distance);

    // Without the arrow the size and place stay; the bubble ends short of the point.
    w->setHasArrow(0);
    QCOMPARE(w->geometry(), f);
    const QRectF bare = w->backgroundPath(0).boundingRect();
    if (side == 0)
        QCOMPARE(bare.right(), tip.x() - distance - kArrow);
    else if (side == 1)
        QCOMPARE(bare.top(), tip.y() + distance + kArrow);
    else
        QCOMPARE(bare.bottom(), tip.y() - distance - kArrow);
}

void TestAttachedWindow::parentCoordinates()
{
    QWidget parent;
    parent.setGeometry(200, 100, 300, 300);
    std::unique_ptr<AttachedWindow> w(AttachedWindow::create(makeView(), QPointF(150, 50), &parent, 1, 5));
    QCOMPARE(w->geometry().topLeft(), QPoint(200 + 150 - 50, 100 + 50 + 5));
    // A moved parent carries the bubble along at the next geometry update.
    parent.move(250, 100);
    w->moveToPoint(QPointF(150, 50));
    QCOMPARE(w->geometry().topLeft(), QPoint(250 + 150 - 50, 100 + 50 + 5));
}

void TestAttachedWindow::outline_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<bool>("arrow");
    QTest::addColumn<bool>("squareRight");
    QTest::newRow("above") << 3 << true << false;
    QTest::newRow("above, no arrow") << 3 << false << false;
    QTest::newRow("below, square right") << 1 << true << true;
    QTest::newRow("left") << 0 << true << false;
}

void TestAttachedWindow::outline()
{
    QFETCH(int, side);
    QFETCH(bool, arrow);
    QFETCH(bool, squareRight);
    std::unique_ptr<AttachedWindow> w(AttachedWindow::create(makeView(), QPointF(500, 400), nullptr, side, 0));
    w->setHasArrow(arrow ? 1 : 0);
    w->setSkipRoundingOnRightSide(squareRight);
    const QPainterPath path = w->backgroundPath(0);
    const QRectF c = w->viewFrame();

    // Inside the content, the corner pixels follow the rounding.
    QVERIFY(path.contains(c.center()));
    QVERIFY(!path.contains(c.topLeft() + QPointF(0.5, 0.5)));
    QCOMPARE(path.contains(c.topRight() + QPointF(-0.5, 0.5)), squareRight);
    QCOMPARE(path.contains(c.bottomRight() + QPointF(-0.5, -0.5)), squareRight);

    // In the arrow's room: the arrow's middle is filled (when drawn), its sides are not.
    const double a = w->arrowHeight();
    QPointF arrowMiddle;
    QPointF strip;
    if (side == 0) {
        arrowMiddle = QPointF(c.right() + a / 4, c.center().y());
        strip = QPointF(c.right() + a / 4, c.top() + 2);
    } else if (side == 1) {
        arrowMiddle = QPointF(c.center().x(), c.top() - a / 4);
        strip = QPointF(c.left() + 2, c.top() - a / 4);
    } else {
        arrowMiddle = QPointF(c.center().x(), c.bottom() + a / 4);
        strip = QPointF(c.left() + 2, c.bottom() + a / 4);
    }
    QCOMPARE(path.contains(arrowMiddle), arrow);
    QVERIFY(!path.contains(strip));
}

void TestAttachedWindow::bands()
{
    // Tall enough for the bands to leave a middle.
    std::unique_ptr<AttachedWindow> w(AttachedWindow::create(makeView(QSize(100, 120)), QPointF(500, 400), nullptr, 1, 5));
    w->setBackgroundColor(QColor(200, 200, 200));
    w->setDrawHeaderFooter(true);
    const QRectF c = w->viewFrame();
    const QPainterPath header = w->backgroundPath(1);
    const QPainterPath footer = w->backgroundPath(2);
    // The header covers the arrow and the 40 pixels under the content's top, square below.
    QVERIFY(header.contains(QPointF(c.center().x(), c.top() - 4)));
    QVERIFY(header.contains(QPointF(c.left() + 0.5, c.top() + 39.5)));
    QVERIFY(!header.contains(QPointF(c.center().x(), c.top() + 41)));
    // The footer: the window's bottom 39 pixels, square on top, rounded at the bottom.
    QVERIFY(footer.contains(QPointF(c.left() + 0.5, w->height() - 38.5)));
    QVERIFY(!footer.contains(QPointF(c.center().x(), w->height() - 40)));
    QVERIFY(!footer.contains(QPointF(c.left() + 0.5, c.bottom() - 0.5)));

    const QImage image = w->bubbleImage();
    const QColor middle = image.pixelColor(int(c.center().x()), int(c.center().y()));
    const QColor band = image.pixelColor(int(c.center().x()), int(c.top()) + 20);
    QVERIFY(band.lightness() < middle.lightness());
    QCOMPARE(image.pixelColor(int(c.center().x()), w->height() - 20), band);
}

void TestAttachedWindow::renderCache()
{
    std::unique_ptr<AttachedWindow> w(AttachedWindow::create(makeView(), QPointF(500, 400), nullptr, 3, 5));
    QCOMPARE(w->renderCount(), 1);
    w->setHasArrow(0);
    w->setHasArrow(0);
    QCOMPARE(w->renderCount(), 2);
    const QSize size = w->size();
    w->moveToPoint(QPointF(520, 300));
    QCOMPARE(w->geometry().topLeft(), QPoint(520 - 50, 300 - 5 - 76));
    QCOMPARE(w->size(), size);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->moveToPoint(QPointF(530, 310));
    QCOMPARE(w->renderCount(), 2);

    w->setBackgroundColor(w->backgroundColor());
    QCOMPARE(w->renderCount(), 2);
    w->setBackgroundColor(Qt::blue);
    QCOMPARE(w->renderCount(), 3);
    // With the margin 0 a positive width removes the border; the same width again does nothing.
    w->setBorderWidth(2);
    QCOMPARE(w->borderWidth(), 0.0f);
    QCOMPARE(w->renderCount(), 4);
    w->setBorderWidth(0);
    QCOMPARE(w->renderCount(), 4);
    w->setSkipRoundingOnRightSide(false);
    QCOMPARE(w->renderCount(), 4);
    w->setSkipRoundingOnRightSide(true);
    QCOMPARE(w->renderCount(), 5);
}

void TestAttachedWindow::paintedFill()
{
    std::unique_ptr<AttachedWindow> w(AttachedWindow::create(makeView(), QPointF(500, 400), nullptr, 0, 0));
    w->setBackgroundColor(QColor(200, 40, 30));
    w->setHasArrow(0);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QImage image = w->grab().toImage();
    const QRectF c = w->viewFrame();
    QCOMPARE(image.pixelColor(int(c.center().x()), int(c.center().y())), QColor(200, 40, 30));
    // The border (black at 0.6) darkens the outline's inner pixel.
    QVERIFY(image.pixelColor(int(c.center().x()), 0).red() < 150);
    // The arrow's empty room and the rounded corner's outside are transparent.
    QCOMPARE(image.pixelColor(w->width() - 4, w->height() / 2).alpha(), 0);
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
    // The mask follows the outline: the strip takes no clicks.
    QVERIFY(!w->mask().contains(QPoint(w->width() - 4, w->height() / 2)));
    QVERIFY(w->mask().contains(c.center().toPoint()));
}

void TestAttachedWindow::noteWindow()
{
    std::unique_ptr<NoteWindow> w(NoteWindow::create(makeView(), QPointF(500, 400), nullptr, 3, 5));
    QCOMPARE(w->arrowBaseWidth(), 10.0f);
    QCOMPARE(w->arrowHeight(), 8.0f);
    QCOMPARE(w->cornerRadius(), 8.0f);
    QCOMPARE(w->borderWidth(), 1.0f);
    QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!w->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(w->size(), QSize(kView.width(), kView.height() + 8));
    QCOMPARE(w->geometry().bottom() + 1, 400 - 5);
    const QColor fill = w->bubbleImage().pixelColor(50, 30);
    const QColor expected = QColor::fromRgbF(0.97f, 0.97f, 0.77f, 0.95f);
    QVERIFY(std::abs(fill.red() - expected.red()) <= 2 && std::abs(fill.green() - expected.green()) <= 2
            && std::abs(fill.blue() - expected.blue()) <= 2 && std::abs(fill.alpha() - expected.alpha()) <= 2);
}

QTEST_MAIN(TestAttachedWindow)
#include "tst_attachedwindow.moc"
