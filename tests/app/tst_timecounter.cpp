// The time counter and the background view of the recorder screen.

#include "BackgroundView.h"
#include "TKLog.h"
#include "TKTimeCounter.h"

#include <QTest>

namespace {

class FixedTime : public TKTimeCounterDelegate {
public:
    double time = 0;
    // Counts the calls, so counting() can tell a fresh question from a remembered time.
    int asked = 0;
    double timeForCounter(TKTimeCounter*) override
    {
        ++asked;
        return time;
    }
};

} // namespace

class TestTimeCounter : public QObject {
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void counting();
    void backgroundView();
};

void TestTimeCounter::text_data()
{
    QTest::addColumn<double>("time");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << "00:00:00";
    QTest::newRow("cut, not rounded") << 59.99 << "00:00:59";
    // 3725.5 s is 1 hour (3600), 2 minutes (120) and 5.5 s, with the half second cut off.
    QTest::newRow("hours") << 3725.5 << "01:02:05";
    // 360000 / 3600 = 100: the hours neither wrap at 24 nor stop at two digits.
    QTest::newRow("many hours") << 360000.0 << "100:00:00";
    QTest::newRow("negative") << -5.0 << "00:00:00";
}

void TestTimeCounter::text()
{
    QFETCH(double, time);
    QFETCH(QString, text);
    TKTimeCounter counter;
    QCOMPARE(counter.text(), QString("00:00:00"));
    counter.setTime(time);
    // The value is kept as given: for -5.0, time() still returns -5.0 and just the text is held at
    // zero.
    QCOMPARE(counter.time(), time);
    QCOMPARE(counter.text(), text);
}

void TestTimeCounter::counting()
{
    TKLogCapture log;
    TKTimeCounter counter;
    FixedTime source;
    source.time = 42;
    counter.setDelegate(&source);
    QVERIFY(!counter.isCounting());

    counter.startCounting();
    QVERIFY(counter.isCounting());
    QVERIFY(log.contains("VIEW::Started time counter"));
    QTRY_COMPARE(counter.text(), QString("00:00:42"));
    // A changed source must show up without another call, which proves that the counter keeps
    // asking.
    source.time = 61;
    QTRY_COMPARE(counter.text(), QString("00:01:01"));

    // A second start keeps the one timer and logs nothing.
    log.clear();
    counter.startCounting();
    QVERIFY(log.lines().isEmpty());

    counter.stopCounting();
    QVERIFY(!counter.isCounting());
    // The spelling has to match the logged text letter for letter.
    QVERIFY(log.contains("VIEW::Stoped time counter"));
    const int asked = source.asked;
    source.time = 5;
    // Works while stopped too, and asks the delegate exactly once.
    counter.updateTime();
    QCOMPARE(source.asked, asked + 1);
    QCOMPARE(counter.time(), 5.0);

    // Without a delegate the time is 0.
    counter.setDelegate(nullptr);
    counter.updateTime();
    QCOMPARE(counter.time(), 0.0);
}

void TestTimeCounter::backgroundView()
{
    QWidget window;
    window.resize(60, 40);
    // A known white background makes it visible whether the view has painted over it.
    window.setAutoFillBackground(true);
    QPalette pal;
    pal.setColor(QPalette::Window, Qt::white);
    window.setPalette(pal);
    auto* view = new BackgroundView(&window);
    view->setGeometry(0, 0, 60, 40);

    // Neither: nothing drawn over the parent.
    QCOMPARE(window.grab().toImage().pixelColor(30, 20), QColor(Qt::white));

    const QColor red(221, 99, 79);
    view->setColor(red);
    QCOMPARE(view->color(), red);
    QCOMPARE(window.grab().toImage().pixelColor(30, 20), red);

    // An image wins over the colour and is stretched over the bounds.
    QPixmap blue(2, 2);
    blue.fill(Qt::blue);
    view->setImage(blue);
    const QImage withImage = window.grab().toImage();
    QCOMPARE(withImage.pixelColor(1, 1), QColor(Qt::blue));
    // Drawn unscaled, the 2 by 2 image would reach (1, 1) but not this far corner.
    QCOMPARE(withImage.pixelColor(58, 38), QColor(Qt::blue));

    // A null pixmap takes the image away, and the colour set earlier shows again; an invalid
    // colour then clears that as well.
    view->setImage(QPixmap());
    QVERIFY(view->image().isNull());
    QCOMPARE(window.grab().toImage().pixelColor(30, 20), red);
    view->setColor(QColor());
    QCOMPARE(window.grab().toImage().pixelColor(30, 20), QColor(Qt::white));
}

QTEST_MAIN(TestTimeCounter)
#include "tst_timecounter.moc"
