// The rate prompt: the drawn point, the waiting periods kept in the settings, the store page
// (recorded as opened only when it opened) and the real modal prompt with its buttons.
#include "FakeDesktop.h"
#include "TKRate.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {
// Times here are in seconds: the rig's clock, the stored FSD value and these constants are added
// and compared directly.
constexpr double kDay = 86400.0;
constexpr double kStart = 1.7e9;

// A prompt on a fake clock, random source, network and presenter, with its settings in a
// temporary INI file.
struct RateRig {
    // Each rig has its own folder, so no stored bookkeeping passes from one test or data row to
    // the next. The folder goes when the rig does.
    QTemporaryDir dir;
    // The callbacks made in make() read these fields through the rig, so a test can move the
    // clock, change the draw or go offline after the prompt exists, and the next call sees it.
    double now = kStart;
    double random = 0.5;
    bool online = true;
    // Chooses what the fake presenter answers: rateApp() when true, remindLater() when false.
    bool rateWhenShown = false;
    int shown = 0;
    FakeUrlOpener opener;
    bool realPrompt = false;

    QString file() const { return dir.filePath(QStringLiteral("settings.ini")); }
    // Opens a new QSettings on the same INI file for each check. Instances on one file within a
    // process share their values, so a test reads what TKRate has just stored.
    std::unique_ptr<QSettings> settings() const
    {
        return std::make_unique<QSettings>(file(), QSettings::IniFormat);
    }
    // Stands for one start of the application: calling it again on the same rig gives a prompt
    // that finds the earlier one's settings. The result keeps pointers into the rig, so it must be
    // destroyed first; declaring it after the rig ensures that.
    std::unique_ptr<TKRate> make()
    {
        TKRate::Collaborators c;
        c.now = [this] { return now; };
        c.randomUnit = [this] { return random; };
        c.internetAvailable = [this] { return online; };
        // With realPrompt set, the presenter stays empty and TKRate shows its own modal window, so
        // the flag has to be set before make(). The `shown` counter then stays at zero.
        if (!realPrompt)
            c.present = [this](TKRate& rate) {
                ++shown;
                rateWhenShown ? rate.rateApp() : rate.remindLater();
            };
        // The fake opener stays in place for the real prompt too, so pressing Rate adds to a list
        // and starts no browser.
        c.opener = &opener;
        c.settingsFile = file();
        auto rate = std::make_unique<TKRate>(c);
        rate->setAppStoreID(QStringLiteral("murmelo"));
        return rate;
    }
};

// Runs `act` on the application's modal window once one shows (from inside its modal loop).
void whenModal(std::function<void(QWidget*)> act)
{
    // Must be queued before the call that opens the prompt, because that call does not return
    // until the window closes. The zero timer then fires in the modal loop. If no modal window
    // shows within 5 seconds, `act` is not called.
    QTimer::singleShot(0, [act = std::move(act)] {
        if (QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000))
            act(QApplication::activeModalWidget());
    });
}
} // namespace

// Each test builds a RateRig, makes a prompt from it, moves the fake clock and compares both the
// answer of offerToRateAtPoint() and the settings left in the file. The rig isolates the stored
// values, but the application version is shared by the whole process.
class TestRate : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before each test function and each data row. lifeOfAnInstallation() raises
    // the version to 1.1, which would otherwise make the stored "1.0" of later rows look like an
    // old version.
    void init() { QCoreApplication::setApplicationVersion(QStringLiteral("1.0")); }

    // One offer against stored bookkeeping: whether the prompt shows and what is stored after.
    void offer_data()
    {
        // `drawn` is the point already stored, `offered` the one the application has reached; a
        // prompt needs them to be equal.
        QTest::addColumn<int>("drawn");
        QTest::addColumn<int>("offered");
        QTest::addColumn<bool>("rated");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QString>("version");
        QTest::addColumn<double>("elapsedDays");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("shown");
        // True where FSD must have moved to the moment of the offer, either because the prompt was
        // shown or because a new version started a new wait.
        QTest::addColumn<bool>("periodRestarts");
        QTest::addColumn<bool>("askedAfter");
        QTest::addColumn<bool>("ratedAfter");
        QTest::addColumn<QString>("versionAfter");

        const QString v = QStringLiteral("1.0");
        const QString old = QStringLiteral("0.9");
        //                                    drawn offer rated  asked  ver  days   online shown  restart askedA ratedA verA
        QTest::newRow("other point") << 1 << 2 << false << false << old << 2.0 << true << false << false << false << false << old;
        // Twenty days are well past the first wait, so only the differing point holds the prompt
        // back.
        QTest::newRow("drawn 0, offered 1") << 0 << 1 << false << false << v << 20.0 << true << false << false << false << false << v;
        QTest::newRow("first wait not over") << 1 << 1 << false << false << v << 0.5 << true << false << false << false << false << v;
        // Both limits are strict: exactly 1 day, and exactly 9 days once asked, are still too
        // early. 25 hours and 9.5 days are past them.
        QTest::newRow("exactly one day") << 1 << 1 << false << false << v << 1.0 << true << false << false << false << false << v;
        QTest::newRow("25 hours") << 1 << 1 << false << false << v << 25.0 / 24 << true << true << true << true << false << v;
        QTest::newRow("point 2, 25 hours") << 2 << 2 << false << false << v << 25.0 / 24 << true << true << true << true << false << v;
        // An offer made offline changes nothing in the settings, so the elapsed wait is not lost
        // and a later offer can still show the prompt.
        QTest::newRow("offline") << 1 << 1 << false << false << v << 2.0 << false << false << false << false << false << v;
        QTest::newRow("asked, 5 days") << 1 << 1 << false << true << v << 5.0 << true << false << false << true << false << v;
        QTest::newRow("asked, exactly 9 days") << 1 << 1 << false << true << v << 9.0 << true << false << false << true << false << v;
        QTest::newRow("asked, 9.5 days") << 1 << 1 << false << true << v << 9.5 << true << true << true << true << false << v;
        QTest::newRow("asked, 9.5 days, offline") << 1 << 1 << false << true << v << 9.5 << false << false << false << true << false << v;
        QTest::newRow("rated") << 1 << 1 << true << true << v << 30.0 << true << false << false << true << true << v;
        // A version change clears both flags and restarts the wait instead of showing the prompt,
        // even after 30 days. The "other point" row keeps its old version, since an offer at the
        // wrong point leaves the bookkeeping alone.
        QTest::newRow("rated, new version") << 1 << 1 << true << true << old << 30.0 << true << false << true << false << false << v;
        QTest::newRow("asked, new version") << 1 << 1 << false << true << old << 30.0 << true << false << true << false << false << v;
    }
    void offer()
    {
        QFETCH(int, drawn);
        QFETCH(int, offered);
        QFETCH(bool, rated);
        QFETCH(bool, asked);
        QFETCH(QString, version);
        QFETCH(double, elapsedDays);
        QFETCH(bool, online);
        QFETCH(bool, shown);
        QFETCH(bool, periodRestarts);
        QFETCH(bool, askedAfter);
        QFETCH(bool, ratedAfter);
        QFETCH(QString, versionAfter);

        RateRig rig;
        const double firstSeen = kStart - 40 * kDay;
        {
            auto s = rig.settings();
            // Equal to the count passed to setPointsCount() below, so the stored point stands. A
            // new draw with the rig's 0.5 would give 0.5 × 3 = 1.5, point 1, and the rows with
            // point 0 or 2 would fail.
            s->setValue(QStringLiteral("rate points"), 3);
            s->setValue(QStringLiteral("rate point"), drawn);
            s->setValue(QStringLiteral("FSD"), firstSeen);
            s->setValue(QStringLiteral("WA"), asked);
            s->setValue(QStringLiteral("WR"), rated);
            s->setValue(QStringLiteral("AppVer"), version);
        }
        // The start comes a minute before the offer so that a wait restarted at the start can be
        // told from one restarted by the offer: the stored times would differ by 60 seconds.
        rig.now = firstSeen + elapsedDays * kDay - 60;
        rig.online = online;
        auto rate = rig.make();
        rate->setPointsCount(3);
        QCOMPARE(rate->usedPoint(), quint64(drawn));

        // Read after the start and before the offer, so rows without a restart prove that the
        // offer itself left FSD as it was.
        const double before = rig.settings()->value(QStringLiteral("FSD")).toDouble();
        rig.now += 60; // the offer comes a minute after the start, `elapsedDays` after FSD
        QCOMPARE(rate->offerToRateAtPoint(quint64(offered)), shown);
        QCOMPARE(rig.shown, shown ? 1 : 0);
        auto s = rig.settings();
        QCOMPARE(s->value(QStringLiteral("FSD")).toDouble(), periodRestarts ? rig.now : before);
        QCOMPARE(s->value(QStringLiteral("WA")).toBool(), askedAfter);
        QCOMPARE(s->value(QStringLiteral("WR")).toBool(), ratedAfter);
        QCOMPARE(s->value(QStringLiteral("AppVer")).toString(), versionAfter);
        // The rig's presenter answers with remindLater() here, which must not open the store page.
        QVERIFY(rig.opener.opened.isEmpty());
    }

    // A fresh installation waits a day; "No, Thanks" waits 9 more; "Rate" ends it for the
    // version, and the next version starts over with a day's wait.
    void lifeOfAnInstallation()
    {
        RateRig rig;
        rig.random = 0.4; // 0.4 × 3 draws point 1
        auto rate = rig.make();
        rate->setPointsCount(3);
        QCOMPARE(rate->usedPoint(), quint64(1));
        // No time has passed since the first start, so even the drawn point gets no prompt.
        QVERIFY(!rate->offerToRateAtPoint(1));
        rig.now += 25 * 3600;
        // The wait is over, but an offer at another point must neither show the prompt nor use up
        // the chance for point 1 on the next line.
        QVERIFY(!rate->offerToRateAtPoint(2));
        QVERIFY(rate->offerToRateAtPoint(1));
        QCOMPARE(rig.shown, 1);

        // Counted from the prompt just shown: 8 days fall short of the 9, and the 1.5 added below
        // make 9.5.
        rig.now += 8 * kDay;
        QVERIFY(!rate->offerToRateAtPoint(1));
        rig.now += 1.5 * kDay;
        rig.rateWhenShown = true;
        QVERIFY(rate->offerToRateAtPoint(1));
        QCOMPARE(rig.opener.opened, QList<QUrl>{QUrl(QStringLiteral("https://www.tarnwick.com/murmelo/rate"))});
        QVERIFY(rig.settings()->value(QStringLiteral("WR")).toBool());
        // Far beyond both waits, so it is the rated flag that keeps the prompt away.
        rig.now += 100 * kDay;
        QVERIFY(!rate->offerToRateAtPoint(1));

        // A new version, met by a new start: a day's wait again.
        QCoreApplication::setApplicationVersion(QStringLiteral("1.1"));
        // The random source still gives 0.4 and the file still holds point 1, so the new version
        // keeps the same point.
        auto next = rig.make();
        next->setPointsCount(3);
        QCOMPARE(next->usedPoint(), quint64(1));
        QVERIFY(!next->offerToRateAtPoint(1));
        // The refused offer has restarted the wait at the current time, which is why 25 more hours
        // are enough.
        QCOMPARE(rig.settings()->value(QStringLiteral("FSD")).toDouble(), rig.now);
        rig.now += 25 * 3600;
        QVERIFY(next->offerToRateAtPoint(1));
        // Two prompts under 1.0 and one under 1.1; the refused offers add none.
        QCOMPARE(rig.shown, 3);
    }

    // "Rate" counts as rated only when the page opened; without a store page nothing opens.
    void ratedOnlyWhenThePageOpened_data()
    {
        QTest::addColumn<QString>("storeID");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<bool>("rated");
        QTest::newRow("page opens") << QStringLiteral("murmelo") << true << true;
        QTest::newRow("page fails") << QStringLiteral("murmelo") << false << false;
        QTest::newRow("no store page") << QString() << true << false;
    }
    void ratedOnlyWhenThePageOpened()
    {
        QFETCH(QString, storeID);
        QFETCH(bool, opens);
        QFETCH(bool, rated);
        RateRig rig;
        rig.opener.answer = opens;
        rig.rateWhenShown = true;
        rig.random = 0.5;
        auto rate = rig.make();
        // Replaces the identifier set by make(); the empty one leaves the prompt without a page to
        // open.
        rate->setAppStoreID(storeID);
        rate->setPointsCount(3);
        // Two days pass the first wait, counted from the start above, so this very first offer
        // shows the prompt.
        rig.now += 2 * kDay;
        QVERIFY(rate->offerToRateAtPoint(1));
        // A page that fails to open is still recorded as attempted, so the count is 1 in both rows
        // with an identifier; WR tells them apart.
        QCOMPARE(rig.opener.opened.size(), storeID.isEmpty() ? 0 : 1);
        QCOMPARE(rig.settings()->value(QStringLiteral("WR")).toBool(), rated);
        // Not rated: the prompt comes back after the remind period.
        rig.now += 10 * kDay;
        QCOMPARE(rate->offerToRateAtPoint(1), !rated);
    }

    void drawing_data()
    {
        QTest::addColumn<double>("unit");
        QTest::addColumn<int>("point");
        // The point is the whole part of unit × 3, held within 0 to 2: 0.333 gives 0.999, point 0,
        // and 0.334 gives 1.002, point 1. A unit of 1.0 would give 3, one past the last point, so
        // it becomes 2.
        QTest::newRow("0") << 0.0 << 0;
        QTest::newRow("0.333") << 0.333 << 0;
        QTest::newRow("0.334") << 0.334 << 1;
        QTest::newRow("0.7") << 0.7 << 2;
        QTest::newRow("just under 1") << 0.9999999 << 2;
        QTest::newRow("1 (clamped)") << 1.0 << 2;
        QTest::newRow("negative (clamped)") << -0.5 << 0;
    }
    void drawing()
    {
        QFETCH(double, unit);
        QFETCH(int, point);
        RateRig rig;
        rig.random = unit;
        auto rate = rig.make();
        rate->setPointsCount(3);
        QCOMPARE(rate->usedPoint(), quint64(point));
        QCOMPARE(rig.settings()->value(QStringLiteral("rate point")).toInt(), point);
        // The same count keeps the point; a later start too.
        rig.random = unit < 0.5 ? 0.9 : 0.0;
        rate->setPointsCount(3);
        QCOMPARE(rig.make()->usedPoint(), quint64(point));
    }

    // Without a stored count there is one point, 0, whatever is drawn.
    void absentCountIsOne()
    {
        RateRig rig;
        // With three points this would draw 2; with one, 0.99 × 1 still falls to 0.
        rig.random = 0.99;
        auto rate = rig.make();
        QCOMPARE(rate->pointsCount(), quint64(1));
        QCOMPARE(rate->usedPoint(), quint64(0));
        rate->setPointsCount(1);
        // One is already the count in force, so setting it stores nothing.
        QVERIFY(!rig.settings()->contains(QStringLiteral("rate points")));
    }

    void storePage_data()
    {
        QTest::addColumn<QString>("storeID");
        QTest::addColumn<QString>("webSiteHost");
        QTest::addColumn<QString>("rateURL");
        QTest::addColumn<QUrl>("expected");
        QTest::newRow("default") << QStringLiteral("murmelo") << QString() << QString()
                                 << QUrl(QStringLiteral("https://www.tarnwick.com/murmelo/rate"));
        QTest::newRow("web site host") << QStringLiteral("murmelo") << QStringLiteral("example.org") << QString()
                                       << QUrl(QStringLiteral("https://example.org/murmelo/rate"));
        // The slash is escaped as well as the space, so the identifier stays a single path
        // segment.
        QTest::newRow("identifier escaped") << QStringLiteral("a/b c") << QString() << QString()
                                            << QUrl(QStringLiteral("https://www.tarnwick.com/a%2Fb%20c/rate"));
        // A stored page address is used as it is, with no identifier or "rate" appended.
        QTest::newRow("page setting") << QStringLiteral("murmelo") << QString()
                                      << QStringLiteral("https://apps.example.org/murmelo")
                                      << QUrl(QStringLiteral("https://apps.example.org/murmelo"));
        // The missing identifier outweighs a stored page address: the result is an empty URL.
        QTest::newRow("no identifier") << QString() << QString() << QStringLiteral("https://apps.example.org/m")
                                       << QUrl();
    }
    void storePage()
    {
        QFETCH(QString, storeID);
        QFETCH(QString, webSiteHost);
        QFETCH(QString, rateURL);
        QFETCH(QUrl, expected);
        RateRig rig;
        // Written before make(), so the prompt finds the values whether it reads them at
        // construction or later.
        if (!webSiteHost.isEmpty())
            rig.settings()->setValue(QStringLiteral("WebSiteHost"), webSiteHost);
        if (!rateURL.isEmpty())
            rig.settings()->setValue(QStringLiteral("RateURL"), rateURL);
        auto rate = rig.make();
        rate->setAppStoreID(storeID);
        QCOMPARE(rate->ratingsURL(), expected);
    }

    // The real prompt: its texts, Rate as the default, and each button ending the modal run.
    void realPrompt_data()
    {
        QTest::addColumn<bool>("rate");
        QTest::newRow("Rate") << true;
        QTest::newRow("No, Thanks") << false;
    }
    void realPrompt()
    {
        QFETCH(bool, rate);
        RateRig rig;
        rig.realPrompt = true;
        rig.random = 0.5;
        auto prompt = rig.make();
        prompt->setPointsCount(3);
        rig.now += 2 * kDay;
        // Read inside the modal run, checked after it (a failed check must not leave it open).
        QWidget* shownWindow = nullptr;
        QStringList texts;
        bool rateIsDefault = false;
        // The captured locals are filled while offerToRateAtPoint() below is still running, so
        // they must be declared before it and read only after it returns.
        whenModal([&](QWidget* modal) {
            shownWindow = modal;
            texts = {prompt->titleField()->text(), prompt->descriptionField()->text(), prompt->rateBtn()->text(),
                     prompt->remindBtn()->text()};
            // Visibility has to be read here, as the window is hidden again once a button ends the
            // run.
            rateIsDefault = prompt->rateBtn()->isDefault() && prompt->remindBtn()->isVisible();
            // The click ends the modal loop, which lets offerToRateAtPoint() return; it comes last
            // because the texts and states are read from the open window.
            QTest::mouseClick(rate ? prompt->rateBtn() : prompt->remindBtn(), Qt::LeftButton);
        });
        QVERIFY(prompt->offerToRateAtPoint(1));
        // Also catches a window that never showed, since the pointer would still be null.
        QCOMPARE(shownWindow, prompt->window());
        QCOMPARE(texts, (QStringList{QStringLiteral("Do you like the app? Rate it!"),
                                     QStringLiteral("Thanks for your support!"), QStringLiteral("Rate"),
                                     QStringLiteral("No, Thanks")}));
        QVERIFY(rateIsDefault);
        QVERIFY(!prompt->window()->isVisible());
        QCOMPARE(rig.opener.opened.size(), rate ? 1 : 0);
        QCOMPARE(rig.settings()->value(QStringLiteral("WR")).toBool(), rate);
        // Being shown counts as asked whichever button was pressed; only Rate sets WR as well.
        QVERIFY(rig.settings()->value(QStringLiteral("WA")).toBool());
    }
};

// The real prompt needs widgets, so the main made here has to create a QApplication, as it does in
// a build with Qt Widgets.
QTEST_MAIN(TestRate)
#include "tst_rate.moc"
