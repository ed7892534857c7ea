/*
 * Checks TKFormat's printf-like conversions and the TKLog functions that take the same kind of
 * format. The conversions come from a table whose result column already holds the formatted text,
 * so the slot that reads it only compares. The log test needs logging to be off until it
 * constructs its own TKLogCapture.
 */
#include "TKFormat.h"
#include "TKLog.h"

#include <QtTest>
#include <clocale>

class TestFormat : public QObject {
    Q_OBJECT
private slots:
    void conversions_data()
    {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("expected");
        QTest::newRow("object and int") << TKFormat("%@ %d", QStringLiteral("Recording"), 3) << "Recording 3";
        // The inserted text holds markers of its own. They must stay plain text, and 2 must go to
        // the format's second marker.
        QTest::newRow("marker inside value") << TKFormat("%@ %d", QStringLiteral("50%d %@"), 2) << "50%d %@ 2";
        QTest::newRow("float C locale") << TKFormat("%f", 12.5) << "12.500000";
        QTest::newRow("precision") << TKFormat("%.2f s", 1.0 / 3) << "0.33 s";
        QTest::newRow("zero pad") << TKFormat("%02d:%02d", 1, 5) << "01:05";
        QTest::newRow("percent") << TKFormat("100%%") << "100%";
        QTest::newRow("missing value") << TKFormat("a %@ b") << "a %@ b";
        QTest::newRow("unsigned") << TKFormat("%lu", 42u) << "42";
        QTest::newRow("bool") << TKFormat("%@", true) << "YES";
    }
    void conversions()
    {
        QFETCH(QString, result);
        QFETCH(QString, expected);
        QCOMPARE(result, expected);
    }
    void numbersIgnoreUserLocale()
    {
        const char* old = std::setlocale(LC_NUMERIC, nullptr);
        // A later setlocale call may overwrite the text that the first one returned, so it is
        // copied before the locale changes.
        std::string saved = old ? old : "C";
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
            std::setlocale(LC_NUMERIC, "C.UTF-8");
        QCOMPARE(TKFormat("%f", 12.5), QStringLiteral("12.500000"));
        std::setlocale(LC_NUMERIC, saved.c_str());
    }
    void logDiscardsWithoutListener()
    {
        QVERIFY(!TKLog::enabled());
        TKLog::log("FILES::nobody %@", QStringLiteral("hears"));
        TKLogCapture capture;
        QVERIFY(TKLog::enabled());
        TKLog::log("FILES::Locked file \"%@\" in thread %p", QStringLiteral("a.m4a"), this);
        // The address differs from run to run, so the check stops at its 0x prefix.
        QVERIFY(capture.contains(QStringLiteral("FILES::Locked file \"a.m4a\" in thread 0x")));
        TKLog::logArray(QStringList{"a", "b"}, [](const QString& s) { return s.toUpper(); }, "SYNC::items");
        QCOMPARE(capture.lines().last(), QStringLiteral("SYNC::items\n\tA\n\tB"));
    }
};

QTEST_GUILESS_MAIN(TestFormat)
#include "tst_format.moc"
