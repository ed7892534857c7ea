// Frame helpers, focus look-ups and the line-edit helpers.

#include "ViewPlus.h"

#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

// Exercises the frame getters and setters, the null-widget answers, the focus look-ups and the
// caret colour on real widgets. Each slot builds its own widgets on the stack, so no state passes
// between slots. The setter slot runs once per row of its data slot, choosing the call by name and
// comparing the whole geometry, which also catches a setter that moves an edge it should keep. The
// frame and first-responder checks work on windows that are never shown, while the line-edit
// checks wait for an active window, because keyboard focus and a painted caret depend on one.
class TestViewPlus : public QObject {
    Q_OBJECT

private slots:
    void setters_data();
    void setters();
    void getters();
    void nullWidget();
    void firstResponder();
    void lineEditFocus();
    void cursorColor();
};

void TestViewPlus::setters_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QRect>("expected");
    // Every case starts from (10, 20) 100 x 50.
    QTest::newRow("setX") << "setX" << QRect(33, 20, 100, 50);
    QTest::newRow("setY") << "setY" << QRect(10, 33, 100, 50);
    QTest::newRow("setWidth") << "setWidth" << QRect(10, 20, 33, 50);
    QTest::newRow("setHeight") << "setHeight" << QRect(10, 20, 100, 33);
    QTest::newRow("setSize") << "setSize" << QRect(10, 20, 33, 44);
}

void TestViewPlus::setters()
{
    QFETCH(QString, operation);
    QFETCH(QRect, expected);
    QWidget parent;
    auto* view = new QWidget(&parent);
    view->setGeometry(10, 20, 100, 50);
    // The final else takes setSize and any unrecognised name too, so a new row needs its own
    // branch or it will silently test setSize.
    if (operation == "setX")
        NSViewPlus::setX(view, 33);
    else if (operation == "setY")
        NSViewPlus::setY(view, 33);
    else if (operation == "setWidth")
        NSViewPlus::setWidth(view, 33);
    else if (operation == "setHeight")
        NSViewPlus::setHeight(view, 33);
    else
        NSViewPlus::setSize(view, QSize(33, 44));
    QCOMPARE(view->geometry(), expected);
}

void TestViewPlus::getters()
{
    QWidget parent;
    auto* view = new QWidget(&parent);
    // The odd width makes the centre fractional: 10 + 101 / 2.0 = 60.5. Integer arithmetic would
    // give 60 and fail the last check.
    view->setGeometry(10, 20, 101, 50);
    QCOMPARE(NSViewPlus::size(view), QSize(101, 50));
    QCOMPARE(NSViewPlus::origin(view), QPoint(10, 20));
    QCOMPARE(NSViewPlus::x(view), 10);
    QCOMPARE(NSViewPlus::y(view), 20);
    QCOMPARE(NSViewPlus::width(view), 101);
    QCOMPARE(NSViewPlus::height(view), 50);
    // y + height: the lower edge in Qt's coordinates, one past QRect::bottom().
    QCOMPARE(NSViewPlus::top(view), 70);
    QCOMPARE(NSViewPlus::top(view), view->geometry().bottom() + 1);
    QCOMPARE(NSViewPlus::center(view), QPointF(60.5, 45));
}

void TestViewPlus::nullWidget()
{
    QCOMPARE(NSViewPlus::size(nullptr), QSize(0, 0));
    QCOMPARE(NSViewPlus::top(nullptr), 0);
    QCOMPARE(NSViewPlus::center(nullptr), QPointF(0, 0));
    // There is no result to compare here; the call passes by returning without touching the null
    // pointer.
    NSViewPlus::setWidth(nullptr, 5);
    QVERIFY(!NSViewPlus::isFirstResponder(nullptr));
    QVERIFY(!NSViewPlus::findFirstResponder(nullptr));
    QVERIFY(!NSTextFieldPlus::hasFocus(nullptr));
}

void TestViewPlus::firstResponder()
{
    // The window is never shown, so it is never active: the answers come from the window's
    // focus widget alone.
    QWidget window;
    auto* first = new QWidget(&window);
    auto* box = new QWidget(&window);
    auto* inner = new QLineEdit(box);
    auto* later = new QLineEdit(&window);
    QVERIFY(!NSViewPlus::findFirstResponder(&window));

    // In an inactive window setFocus still records the window's focus widget, though
    // QWidget::hasFocus stays false.
    inner->setFocus();
    QVERIFY(!window.isActiveWindow());
    QVERIFY(NSViewPlus::isFirstResponder(inner));
    QVERIFY(!NSViewPlus::isFirstResponder(box));
    QCOMPARE(NSViewPlus::findFirstResponder(&window), inner);
    QCOMPARE(NSViewPlus::findFirstResponder(box), inner);
    QVERIFY(!NSViewPlus::findFirstResponder(first));

    // The window keeps one focus widget, so moving it to a sibling of the box must also leave the
    // box with no answer.
    later->setFocus();
    QCOMPARE(NSViewPlus::findFirstResponder(&window), later);
    QVERIFY(!NSViewPlus::findFirstResponder(box));
}

void TestViewPlus::lineEditFocus()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* idle = new QLineEdit;
    auto* edited = new QLineEdit;
    layout->addWidget(idle);
    layout->addWidget(edited);
    window.show();
    window.activateWindow();
    // Activation is asynchronous, so the wait must come before the focus checks.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edited->setFocus();
    QVERIFY(NSTextFieldPlus::hasFocus(edited));
    QVERIFY(!NSTextFieldPlus::hasFocus(idle));
}

void TestViewPlus::cursorColor()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit;
    layout->addWidget(field);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    QVERIFY(field->hasFocus());

    auto countRed = [field] {
        // The grab paints the field into an image, caret included. Blended pixels are not counted,
        // as the comparison needs exact red.
        const QImage image = field->grab().toImage();
        int red = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                red += image.pixelColor(x, y) == QColor(Qt::red);
        return red;
    };
    // A zero baseline means that red pixels counted later come from the caret and not from the
    // style.
    QCOMPARE(countRed(), 0);
    // An invalid colour must not introduce red either.
    NSTextFieldPlus::setCursorColor(field, QColor());
    QCOMPARE(countRed(), 0);
    NSTextFieldPlus::setCursorColor(field, Qt::red);
    const int caret = countRed();
    // A one-pixel line about the text's height.
    QVERIFY2(caret >= 8 && caret <= field->height(), qPrintable(QString::number(caret)));
    // Selected text hides the caret.
    field->setText("abc");
    // The text has to be set first, since selecting all of an empty field selects nothing.
    field->selectAll();
    QCOMPARE(countRed(), 0);
}

// Widgets need a QApplication, which this macro creates before running the slots.
QTEST_MAIN(TestViewPlus)
#include "tst_viewplus.moc"
