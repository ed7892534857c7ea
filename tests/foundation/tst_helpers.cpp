/*
 * Exercises free helper functions for text, paths, dates, durations, alerts, audio files, ranges
 * and wide strings. Many tests come in pairs: a _data slot fills a table, and Qt Test runs the
 * slot of the same name once per row. initTestCase makes one M4A in a temporary folder shared by
 * the whole class, and the audio duration test adds its other fixtures beside it on its first row.
 * Tests that depend on the local time zone set it through a scoped guard, so their expected texts
 * hold on a machine in any zone.
 */
#include "TKHelpers.h"
#include "TKLog.h"
#include "tests/support/TestMedia.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/stat.h>

namespace {

// Sets the process time zone (TZ) for its lifetime.
class ScopedTimeZone {
public:
    // The old value is read in the initialiser list, before the body overwrites TZ. Whether TZ was
    // set at all is kept apart from its text, because an empty TZ does not mean the same to the C
    // library as an unset one.
    explicit ScopedTimeZone(const QByteArray& zone)
        : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // The C library keeps its own parsed copy of the zone; tzset makes it read the changed
        // variable again.
        tzset();
    }
    // A failing QCOMPARE returns from the test slot at once. Restoring in the destructor means
    // that the next test gets the old zone back in that case too.
    ~ScopedTimeZone()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

// Builds an instant from fields read as UTC, so a test's input does not shift with the zone that
// is set while it runs.
QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

} // namespace

class TestHelpers : public QObject {
    Q_OBJECT

    QTemporaryDir m_media;
    // Path of the tone that initTestCase writes. Later fixtures are copied from it or link to it,
    // so a test must not change or remove the file.
    QString m_m4a;

private slots:
    // Only regular files are opened for reading; anything else is refused at once.
    void openRegularFileForReading()
    {
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("plain.m4a"));
        QFile out(plain);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("data");
        out.close();
        const QString fifo = dir.filePath(QStringLiteral("fifo.m4a"));
        // Nothing ever writes to this FIFO. An ordinary blocking open for reading would wait for a
        // writer and hang the test, so the helper has to refuse it without waiting.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString zero = dir.filePath(QStringLiteral("zero.m4a"));
        // This link leads to a device and the next one to a regular file. Together they show that
        // the type of the target decides, not the fact that the path is a link.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), zero));
        const QString linked = dir.filePath(QStringLiteral("linked.m4a"));
        QVERIFY(QFile::link(plain, linked));
        QFile file;
        // The leading :: is needed to reach the free function: inside the class, the slot of the
        // same name hides it.
        QVERIFY(::openRegularFileForReading(file, plain));
        QCOMPARE(file.readAll(), QByteArray("data"));
        // The file object is still open on plain.m4a from the call above, so the helper must also
        // accept a QFile that is already open.
        QVERIFY(::openRegularFileForReading(file, linked));
        QCOMPARE(file.readAll(), QByteArray("data"));
        // The first refusal meets a file that is still open on linked.m4a. It must come back
        // closed, so that a caller who ignores the result cannot go on reading the previous file.
        for (const QString& refused : {fifo, zero, dir.path(), dir.filePath(QStringLiteral("missing.m4a"))}) {
            QVERIFY2(!::openRegularFileForReading(file, refused), qPrintable(refused));
            QVERIFY(!file.isOpen());
        }
    }

    void wholeNumberInRange_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<qint64>("min");
        QTest::addColumn<qint64>("max");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<qint64>("expected");
        const qint64 big = std::numeric_limits<qint64>::max();
        QTest::newRow("inside") << 42.0 << qint64(0) << qint64(100) << true << qint64(42);
        // The fraction is dropped, not rounded: 41.9 gives 41.
        QTest::newRow("fraction cut") << 41.9 << qint64(0) << qint64(100) << true << qint64(41);
        QTest::newRow("bounds") << 100.0 << qint64(0) << qint64(100) << true << qint64(100);
        QTest::newRow("above") << 101.0 << qint64(0) << qint64(100) << false << qint64(0);
        QTest::newRow("below") << -1.0 << qint64(0) << qint64(100) << false << qint64(0);
        QTest::newRow("1e300") << 1e300 << qint64(0) << big << false << qint64(0);
        // The largest qint64 is 2^63 - 1, which a double cannot hold; converted, it becomes 2^63.
        // A plain test of value <= double(max) would therefore let 2^63 through, and casting that
        // to qint64 overflows.
        QTest::newRow("2^63 against the largest") << 9223372036854775808.0 << qint64(0) << big << false << qint64(0);
        QTest::newRow("NaN") << std::nan("") << qint64(0) << big << false << qint64(0);
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << qint64(0) << big << false << qint64(0);
    }
    void wholeNumberInRange()
    {
        QFETCH(double, value);
        QFETCH(qint64, min);
        QFETCH(qint64, max);
        QFETCH(bool, taken);
        QFETCH(qint64, expected);
        const std::optional<qint64> answer = ::wholeNumberInRange(value, min, max);
        QCOMPARE(answer.has_value(), taken);
        // For a refused value the optional is empty and must not be dereferenced; the expected
        // column is only a filler in those rows.
        if (taken)
            QCOMPARE(*answer, expected);
    }

    // Qt Test calls this once before the other slots, and if it fails, they are not run. The later
    // file tests can therefore rely on the folder and the M4A being there.
    void initTestCase()
    {
        QVERIFY(m_media.isValid());
        m_m4a = m_media.filePath(QStringLiteral("tone.m4a"));
        QVERIFY2(TestMedia::makeTone(m_m4a, 1.0, 44100, 2), qPrintable(TestMedia::lastError()));
    }

    // ---- Equality and normalisation ----

    void equalStrings_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<bool>("equal");
        // QString tells null from empty. The rows below want the two treated as equal to each
        // other, with either case setting, and as different from any real text.
        const QString null;
        const QString empty = QStringLiteral("");
        QTest::newRow("both missing") << null << null << true << true;
        QTest::newRow("missing and empty") << null << empty << true << true;
        QTest::newRow("empty and missing") << empty << null << false << true;
        QTest::newRow("both empty") << empty << empty << true << true;
        QTest::newRow("missing and text") << null << "a" << false << false;
        QTest::newRow("text and missing") << "a" << null << false << false;
        QTest::newRow("empty and text") << empty << "a" << false << false;
        QTest::newRow("same text") << "Rome" << "Rome" << true << true;
        QTest::newRow("case differs, sensitive") << "Abc" << "abc" << true << false;
        QTest::newRow("case differs, insensitive") << "Abc" << "abc" << false << true;
        // Both letters change case outside ASCII, so folding only A to Z would fail this row.
        QTest::newRow("non-ASCII case, insensitive") << QStringLiteral("Été") << QStringLiteral("éTÉ") << false << true;
        QTest::newRow("different texts") << "abc" << "abd" << false << false;
        QTest::newRow("prefix") << "abc" << "ab" << false << false;
    }
    void equalStrings()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, caseSensitive);
        QFETCH(bool, equal);
        QCOMPARE(isEqualStrings(a, b, caseSensitive), equal);
        // The swapped call checks that the order of the arguments does not matter, which is easy
        // to lose when one side is null or a prefix of the other.
        QCOMPARE(isEqualStrings(b, a, caseSensitive), equal);
    }

    void pathWithLeadingSlash_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << QString() << QString();
        QTest::newRow("empty") << QStringLiteral("") << "/";
        QTest::newRow("relative") << "Trips/Rome" << "/Trips/Rome";
        QTest::newRow("absolute unchanged") << "/Trips/Rome" << "/Trips/Rome";
        QTest::newRow("double slash unchanged") << "//Trips" << "//Trips";
        QTest::newRow("root") << "/" << "/";
    }
    void pathWithLeadingSlash()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        const QString result = ::pathWithLeadingSlash(path);
        QCOMPARE(result, expected);
        // QString's == takes null and empty as equal, so the comparison above cannot tell them
        // apart. A missing path must stay null and must not turn into an empty text.
        QCOMPARE(result.isNull(), expected.isNull());
    }

    void equalPaths_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("equal");
        // A path without a leading slash is compared as if it had one: a/b counts as /a/b. Nothing
        // else is normalised, so case, a trailing slash, a /./ part and a doubled slash still make
        // paths differ.
        QTest::newRow("with and without slash") << "a/b" << "/a/b" << true;
        QTest::newRow("same") << "/a/b" << "/a/b" << true;
        QTest::newRow("empty and root") << QStringLiteral("") << "/" << true;
        QTest::newRow("case differs") << "/A/b" << "/a/b" << false;
        QTest::newRow("trailing slash") << "/a/b/" << "/a/b" << false;
        QTest::newRow("not cleaned") << "/a/./b" << "/a/b" << false;
        QTest::newRow("doubled slash") << "a" << "//a" << false;
        QTest::newRow("one with slash, other text") << "a/c" << "/a/b" << false;
        QTest::newRow("one with slash, longer") << "a/bc" << "/a/b" << false;
        QTest::newRow("one missing") << QString() << "/" << false;
        // Two missing paths are not equal, whereas isEqualStrings takes two missing strings as
        // equal. The two functions cannot be exchanged where a path may be null.
        QTest::newRow("both missing") << QString() << QString() << false;
    }
    void equalPaths()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, equal);
        QCOMPARE(isEqualPaths(a, b), equal);
        QCOMPARE(isEqualPaths(b, a), equal);
    }

    void nonNil()
    {
        QVERIFY(!nonNilString(QString()).isNull());
        // This comparison alone would also pass for a null result, since QString treats null and
        // empty as equal; the isNull check before it is what proves the conversion.
        QCOMPARE(nonNilString(QString()), QStringLiteral(""));
        QCOMPARE(nonNilString(QStringLiteral("x")), QStringLiteral("x"));
    }

    void equalDates_data()
    {
        QTest::addColumn<QDateTime>("a");
        QTest::addColumn<QDateTime>("b");
        QTest::addColumn<bool>("equal");
        const QDateTime t = utc(2015, 3, 8, 13, 5, 9);
        QTest::newRow("both missing") << QDateTime() << QDateTime() << true;
        QTest::newRow("one missing") << t << QDateTime() << false;
        QTest::newRow("same instant") << t << t << true;
        // Equality goes by the instant, not by the fields shown: 13:05:09 UTC and 14:05:09 at
        // +01:00 are the same date.
        QTest::newRow("same instant, other offset") << t << t.toOffsetFromUtc(3600) << true;
        QTest::newRow("same instant, local") << t << t.toLocalTime() << true;
        QTest::newRow("one millisecond apart") << t << t.addMSecs(1) << false;
    }
    void equalDates()
    {
        QFETCH(QDateTime, a);
        QFETCH(QDateTime, b);
        QFETCH(bool, equal);
        QCOMPARE(isEqualDates(a, b), equal);
        QCOMPARE(isEqualDates(b, a), equal);
    }

    void nearlyEqual_data()
    {
        QTest::addColumn<double>("a");
        QTest::addColumn<double>("b");
        QTest::addColumn<double>("epsilon");
        QTest::addColumn<bool>("equal");
        // The difference must be strictly smaller than epsilon. 1.0, 1.5 and 0.5 are exact in
        // binary, so this row hits the limit itself without rounding.
        QTest::newRow("difference equals epsilon") << 1.0 << 1.5 << 0.5 << false;
        QTest::newRow("difference below epsilon") << 1.0 << 1.25 << 0.5 << true;
        QTest::newRow("negative difference") << 1.5 << 1.25 << 0.5 << true;
        QTest::newRow("above epsilon") << -1.0 << 1.0 << 0.5 << false;
        // Follows from the strict comparison: a difference of 0 is not below an epsilon of 0, so a
        // zero epsilon makes even identical values unequal.
        QTest::newRow("equal, zero epsilon") << 2.0 << 2.0 << 0.0 << false;
        QTest::newRow("not a number") << std::nan("") << 1.0 << 10.0 << false;
    }
    void nearlyEqual()
    {
        QFETCH(double, a);
        QFETCH(double, b);
        QFETCH(double, epsilon);
        QFETCH(bool, equal);
        QCOMPARE(isNearlyEqual(a, b, epsilon), equal);
    }

    // ---- Dates ----

    void formatDate_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QString>("text");
        const QDateTime t = utc(2015, 3, 8, 13, 5, 9);
        QTest::newRow("Berlin, winter") << QByteArray("Europe/Berlin") << t << "2015-03-08 14:05:09 +0100";
        QTest::newRow("Berlin, summer") << QByteArray("Europe/Berlin") << utc(2015, 7, 1, 22, 30, 0) << "2015-07-02 00:30:00 +0200";
        // Daylight saving time began that morning in New York, at 07:00 UTC. By 13:05:09 UTC the
        // offset is -0400 and no longer -0500, which gives 09:05:09.
        QTest::newRow("New York, first day of DST") << QByteArray("America/New_York") << t << "2015-03-08 09:05:09 -0400";
        QTest::newRow("Kolkata, half hour") << QByteArray("Asia/Kolkata") << t << "2015-03-08 18:35:09 +0530";
        // The sign covers the minutes as well: 03:00 less 3 h 30 min is 23:30 on the day before.
        // Taking off 3 hours and adding 30 minutes would give 00:30.
        QTest::newRow("St John's, negative half hour") << QByteArray("America/St_Johns") << utc(2015, 1, 8, 3, 0, 0) << "2015-01-07 23:30:00 -0330";
        QTest::newRow("UTC") << QByteArray("UTC") << t << "2015-03-08 13:05:09 +0000";
        QTest::newRow("date given with an offset") << QByteArray("UTC") << t.toOffsetFromUtc(-7200) << "2015-03-08 13:05:09 +0000";
        QTest::newRow("milliseconds cut") << QByteArray("UTC") << t.addMSecs(999) << "2015-03-08 13:05:09 +0000";
        QTest::newRow("four-digit year") << QByteArray("UTC") << utc(999, 1, 2, 3, 4, 5) << "0999-01-02 03:04:05 +0000";
    }
    void formatDate()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, date);
        QFETCH(QString, text);
        ScopedTimeZone tz(zone);
        QCOMPARE(formatDateTime(date), text);
    }

    void formatIgnoresUserLocale()
    {
        ScopedTimeZone tz("Europe/Berlin");
        const QLocale old;
        // This locale writes numbers with Arabic-Indic digits, so a formatter that followed the
        // default locale would show it in the text.
        QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
        const QString text = formatDateTime(utc(2015, 3, 8, 13, 5, 9));
        // Put back before the comparison, because a failing QCOMPARE leaves the slot at once and
        // the Arabic default would stay for the tests that follow.
        QLocale::setDefault(old);
        QCOMPARE(text, QStringLiteral("2015-03-08 14:05:09 +0100"));
    }

    void formatMissing()
    {
        QVERIFY(formatDateTime(QDateTime()).isNull());
    }

    void parseDate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("instant"); // invalid: the text must be refused
        const QDateTime t = utc(2015, 3, 8, 13, 5, 9);
        QTest::newRow("written by the original system") << "2015-03-08 14:05:09 +0100" << t;
        // Undoing a negative offset adds it: 09:35:09 plus 3 h 30 min is 13:05:09 UTC.
        QTest::newRow("negative offset") << "2015-03-08 09:35:09 -0330" << t;
        QTest::newRow("zero offset") << "2015-03-08 13:05:09 +0000" << t;
        QTest::newRow("minus zero") << "2015-03-08 13:05:09 -0000" << t;
        QTest::newRow("GMT with offset") << "2015-03-08 14:05:09 GMT+01:00" << t;
        QTest::newRow("GMT") << "2015-03-08 13:05:09 GMT" << t;
        QTest::newRow("offset with colon") << "2015-03-08 14:05:09 +01:00" << t;
        // 00:05:09 on the 9th less 11 hours is 13:05:09 on the 8th, so the offset has to carry
        // into the date.
        QTest::newRow("day changes") << "2015-03-09 00:05:09 +1100" << t;
        QTest::newRow("missing") << QString() << QDateTime();
        QTest::newRow("empty") << QStringLiteral("") << QDateTime();
        QTest::newRow("no zone") << "2015-03-08 14:05:09" << QDateTime();
        QTest::newRow("ISO form") << "2015-03-08T14:05:09+0100" << QDateTime();
        QTest::newRow("month 13") << "2015-13-08 14:05:09 +0100" << QDateTime();
        QTest::newRow("30 February") << "2015-02-30 14:05:09 +0100" << QDateTime();
        QTest::newRow("hour 24") << "2015-03-08 24:00:00 +0100" << QDateTime();
        QTest::newRow("second 60") << "2015-03-08 14:05:60 +0100" << QDateTime();
        QTest::newRow("offset minutes 60") << "2015-03-08 14:05:09 +0160" << QDateTime();
        QTest::newRow("offset hours 25") << "2015-03-08 14:05:09 +2500" << QDateTime();
        QTest::newRow("trailing text") << "2015-03-08 14:05:09 +0100 x" << QDateTime();
        QTest::newRow("leading space") << " 2015-03-08 14:05:09 +0100" << QDateTime();
        QTest::newRow("two-digit year") << "15-03-08 14:05:09 +0100" << QDateTime();
        QTest::newRow("offset cut short") << "2015-03-08 14:05:09 +01:" << QDateTime();
        // These are decimal digits to Unicode, so a check by general digit class would let them
        // pass; only ASCII digits may be taken.
        QTest::newRow("non-ASCII digits")
            << QStringLiteral("٢٠١٥-03-08 14:05:09 +0100") << QDateTime();
    }
    void parseDate()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, instant);
        // No row uses New York's offset for that day, -0400. A parser that skipped the offset and
        // read the fields as local time would thus miss the instant.
        ScopedTimeZone tz("America/New_York");
        const QDateTime parsed = parseDateTime(text);
        QCOMPARE(parsed.isValid(), instant.isValid());
        if (instant.isValid()) {
            QCOMPARE(parsed.toUTC(), instant);
            // The result is given in local time whatever offset the text carried, and the
            // comparison above converts it to UTC first.
            QCOMPARE(parsed.timeSpec(), Qt::LocalTime);
        }
    }

    // The offset decides the instant, also within the hour that a change to winter time
    // repeats.
    void parseRepeatedHour()
    {
        ScopedTimeZone tz("Europe/Berlin");
        // On this day Berlin's clocks go from 03:00 back to 02:00 at 01:00 UTC, so 02:30 occurs
        // twice. With +0200 it is 00:30 UTC and with +0100 it is 01:30 UTC, 3600 seconds apart.
        const QDateTime summer = parseDateTime(QStringLiteral("2015-10-25 02:30:00 +0200"));
        const QDateTime winter = parseDateTime(QStringLiteral("2015-10-25 02:30:00 +0100"));
        QVERIFY(summer.isValid() && winter.isValid());
        QCOMPARE(summer.secsTo(winter), 3600);
        // Formatting must still know which of the two passes is meant, although the local fields
        // of both dates are the same.
        QCOMPARE(formatDateTime(summer), QStringLiteral("2015-10-25 02:30:00 +0200"));
        QCOMPARE(formatDateTime(winter), QStringLiteral("2015-10-25 02:30:00 +0100"));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("date");
        const QDateTime now = QDateTime::currentDateTime();
        for (const char* zone : {"Europe/Berlin", "America/New_York", "Asia/Kolkata", "America/St_Johns", "UTC"}) {
            QTest::addRow("%s, now", zone) << QByteArray(zone) << now;
            QTest::addRow("%s, summer", zone) << QByteArray(zone) << utc(2021, 7, 15, 12, 0, 59);
            QTest::addRow("%s, winter", zone) << QByteArray(zone) << utc(2021, 1, 15, 23, 59, 0);
        }
        // An offset of 19 minutes and 32 seconds: written as +0019, and still the same instant.
        QTest::newRow("Amsterdam 1930") << QByteArray("Europe/Amsterdam") << utc(1930, 6, 1, 12, 0, 0);
    }
    void roundTrip()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, date);
        ScopedTimeZone tz(zone);
        const QString text = formatDateTime(date);
        const QDateTime back = parseDateTime(text);
        QVERIFY2(back.isValid(), qPrintable(text));
        // Compared in whole seconds, because the text has no milliseconds while the rows made from
        // the current time usually do.
        QCOMPARE(back.toSecsSinceEpoch(), date.toSecsSinceEpoch());
        QCOMPARE(formatDateTime(back), text);
    }

    // ---- Durations and colours ----

    void duration_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        const QString hms = QStringLiteral("hms");
        const QString colons = QStringLiteral(":::");
        const QString counter = QStringLiteral("[:::]");
        // 3725.5 seconds are 1 h, 2 min and 5.5 s. The hms form shows two units at most, so the
        // seconds disappear once there are hours; the colon forms keep them.
        QTest::newRow("hms, hours") << hms << 3725.5 << "1h 2m";
        QTest::newRow("::: from an hour") << colons << 3725.5 << "01:02:05";
        QTest::newRow("[:::] from an hour") << counter << 3725.5 << "01:02:05";
        QTest::newRow("hms, minutes") << hms << 65.0 << "1m 5s";
        // Under an hour, ::: leaves the hours out while [:::] keeps them as 00. The rows below fix
        // the fallbacks: a missing format acts like [:::], an unknown one like :::.
        QTest::newRow("::: under an hour") << colons << 65.0 << "01:05";
        QTest::newRow("[:::] under an hour") << counter << 65.0 << "00:01:05";
        QTest::newRow("missing format") << QString() << 65.0 << "00:01:05";
        QTest::newRow("other format") << QStringLiteral("x") << 65.0 << "01:05";
        // Seconds are cut, not rounded. Rounding 59.9 up would give 60 and call for a carry into
        // the minutes.
        QTest::newRow("hms, seconds cut") << hms << 59.9 << "59 sec";
        QTest::newRow("::: seconds cut") << colons << 59.9 << "00:59";
        QTest::newRow("hms, one hour") << hms << 3600.0 << "1h 0m";
        QTest::newRow("hms, one minute") << hms << 60.0 << "1m 0s";
        QTest::newRow("::: negative") << colons << -5.0 << "00:00";
        QTest::newRow("hms, negative") << hms << -5.0 << "0 sec";
        // Hours are neither wrapped at a day nor limited to two digits: 360000 / 3600 is 100.
        QTest::newRow("::: many hours") << colons << 360000.0 << "100:00:00";
        QTest::newRow("::: not a number") << colons << std::nan("") << "00:00";
    }
    void duration()
    {
        QFETCH(QString, format);
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(formatDuration(format, seconds), text);
    }

    void color_data()
    {
        QTest::addColumn<int>("r");
        QTest::addColumn<int>("g");
        QTest::addColumn<int>("b");
        QTest::addColumn<double>("alpha");
        QTest::addColumn<double>("expectedAlpha");
        QTest::newRow("half transparent") << 255 << 0 << 128 << 0.5 << 0.5;
        QTest::newRow("alpha above 1") << 10 << 20 << 30 << 1.5 << 1.0;
        QTest::newRow("alpha below 0") << 10 << 20 << 30 << -1.0 << 0.0;
        QTest::newRow("opaque black") << 0 << 0 << 0 << 1.0 << 1.0;
    }
    void color()
    {
        QFETCH(int, r);
        QFETCH(int, g);
        QFETCH(int, b);
        QFETCH(double, alpha);
        QFETCH(double, expectedAlpha);
        const QColor c = colorWithRGBA(r, g, b, alpha);
        QVERIFY(c.isValid());
        QCOMPARE(c, c.toRgb()); // a colour in the RGB space, as it was built
        // QColor stores channels as 16-bit integers, so an alpha of 0.5 comes back as 32768/65535,
        // about 0.500008. The tolerance allows for that but not for 8-bit alpha, where 128/255 is
        // about 0.50196.
        QVERIFY(qAbs(c.redF() - r / 255.0) < 1e-4);
        QVERIFY(qAbs(c.greenF() - g / 255.0) < 1e-4);
        QVERIFY(qAbs(c.blueF() - b / 255.0) < 1e-4);
        QVERIFY(qAbs(c.alphaF() - expectedAlpha) < 1e-4);
    }

    // ---- Application and user ----

    void appNameAndVersion()
    {
        QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        QCOMPARE(appName(), QStringLiteral("Murmelo"));
        QCOMPARE(appVersion(), QStringLiteral("1.2.3"));
    }

    void mainWindow()
    {
        // Holds only while no earlier slot has left a main window registered, since the pointer is
        // shared by the whole process.
        QVERIFY(appMainWindow() == nullptr);
        {
            QWidget window;
            setAppMainWindow(&window);
            QCOMPARE(appMainWindow(), &window);
        }
        QVERIFY(appMainWindow() == nullptr); // a destroyed window is no longer given
    }

    void alertBox()
    {
        // The box is only built here, never shown, so its text and buttons can be checked without
        // entering a modal loop.
        std::unique_ptr<QMessageBox> box = makeAlertBox(QStringLiteral("The file could not be read."));
        QCOMPARE(box->text(), QStringLiteral("The file could not be read."));
        QVERIFY(box->informativeText().isEmpty());
        QCOMPARE(box->windowModality(), Qt::ApplicationModal);
        const QList<QAbstractButton*> buttons = box->buttons();
        QCOMPARE(buttons.size(), 1);
        QCOMPARE(buttons.first()->text(), QStringLiteral("Ok"));
    }

    void showAlertOffscreen()
    {
        // Nobody can press a button on the offscreen platform, so showAlert has to return by
        // itself there. Checking the platform first makes the test fail on a real display before a
        // dialog could block it.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
        TKLogCapture cap;
        // With no message there is nothing to show: the answer is 0, not a button code, and the
        // empty capture proves that nothing was logged either.
        QCOMPARE(showAlert(QString()), 0);
        QCOMPARE(showAlert(QStringLiteral("")), 0);
        QVERIFY(cap.lines().isEmpty());
        QCOMPARE(showAlert(QStringLiteral("Disk full")), kAlertFirstButtonReturn);
        QVERIFY(cap.contains(QStringLiteral("Disk full")));
        QVERIFY(QApplication::activeModalWidget() == nullptr); // nothing left open
    }

    void showAlertOffMainThread()
    {
        // Starts at a value that is not expected, so the final 0 can only come from showAlert
        // having returned in the worker.
        int result = -1;
        QThread* thread = QThread::create([&result] { result = showAlert(QStringLiteral("from a worker")); });
        thread->start();
        // The main thread handles no events while it waits. A showAlert that handed its box to
        // this thread and waited for an answer would never finish; the limit of 10 seconds turns
        // that into a failure. Once wait succeeds, the result can be read without a lock.
        QVERIFY(thread->wait(10000));
        delete thread;
        QCOMPARE(result, 0);
    }

    void uuid()
    {
        // Upper case and no braces: 32 hexadecimal digits and 4 hyphens make the 36 characters
        // checked below.
        static const QRegularExpression form(QStringLiteral(
            "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
        QSet<QString> seen;
        for (int i = 0; i < 1000; ++i) {
            const QString id = newUUIDString();
            QCOMPARE(id.size(), 36);
            QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // A set drops duplicates, so it reaches 1000 entries only if no identifier came twice.
        QCOMPARE(seen.size(), 1000);
    }

    void random()
    {
        double sum = 0;
        // Each starts at the opposite end of the range, so the first draws replace both.
        double low = 1, high = 0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            const double x = randomUnit();
            QVERIFY(x >= 0.0 && x < 1.0);
            sum += x;
            low = std::min(low, x);
            high = std::max(high, x);
        }
        // The mean of 20000 even draws strays from 0.5 by about 0.002 (0.289 / sqrt(20000)), so a
        // limit of 0.02 is some ten times that and chance will practically never break it. Missing
        // the lowest hundredth in all draws is just as unlikely.
        QVERIFY(qAbs(sum / n - 0.5) < 0.02);
        QVERIFY(low < 0.01 && high > 0.99);
    }

    // ---- Files ----

    void audioDuration_data()
    {
        QTest::addColumn<QString>("name");     // made in the test's folder by the setup below
        QTest::addColumn<double>("expected");  // seconds, within 0.06
        QTest::newRow("M4A, 1 s") << "tone.m4a" << 1.0;
        QTest::newRow("WAV, 2.5 s") << "tone.wav" << 2.5;
        QTest::newRow("MP3, 1.5 s") << "tone.mp3" << 1.5;
        QTest::newRow("CAF, mono 22050 Hz") << "tone.caf" << 0.75;
        QTest::newRow("FLAC") << "tone.flac" << 1.0;
        QTest::newRow("FLAC in Ogg") << "tone.ogg" << 1.0;
        QTest::newRow("AIFF") << "tone.aiff" << 1.0;
        QTest::newRow("ADTS AAC") << "tone.aac" << 2.0;
        QTest::newRow("M4A of silence, mono") << "silence.m4a" << 0.5;
        QTest::newRow("name with a colon") << "Trip: day 1.m4a" << 1.0;
        QTest::newRow("symbolic link to the M4A") << "link.m4a" << 1.0;
        QTest::newRow("empty path") << "" << 0.0;
        QTest::newRow("no such file") << "missing.m4a" << 0.0;
        QTest::newRow("folder") << "folder.m4a" << 0.0;
        QTest::newRow("empty file") << "empty.m4a" << 0.0;
        QTest::newRow("random bytes") << "noise.m4a" << 0.0;
        // The list files name an M4A that exists and plays for a second. The answer must still be
        // 0, because opening one file must not lead on to others that it names.
        QTest::newRow("concatenation list naming the M4A") << "list.ffconcat" << 0.0;
        QTest::newRow("playlist naming the M4A") << "list.m3u8" << 0.0;
        QTest::newRow("JPEG image") << "picture.m4a" << 0.0;
        QTest::newRow("FIFO") << "fifo.m4a" << 0.0;
    }
    void audioDuration()
    {
        QFETCH(QString, name);
        QFETCH(double, expected);
        const QDir dir(m_media.path());
        // The body runs once per row, but the fixtures are needed only once. The flag is set
        // before the work, so a failure is reported in that row and later rows do not try again.
        static bool made = false;
        if (!made) {
            made = true;
            QVERIFY2(TestMedia::makeTone(dir.filePath("tone.wav"), 2.5, 44100, 2), qPrintable(TestMedia::lastError()));
            QVERIFY2(TestMedia::makeTone(dir.filePath("tone.mp3"), 1.5, 44100, 2), qPrintable(TestMedia::lastError()));
            QVERIFY2(TestMedia::makeTone(dir.filePath("tone.caf"), 0.75, 22050, 1), qPrintable(TestMedia::lastError()));
            for (const char* name : {"tone.flac", "tone.ogg", "tone.aiff"})
                QVERIFY2(TestMedia::makeTone(dir.filePath(name), 1.0), qPrintable(TestMedia::lastError()));
            QVERIFY2(TestMedia::makeTone(dir.filePath("tone.aac"), 2.0), qPrintable(TestMedia::lastError()));
            QVERIFY2(TestMedia::makeSilence(dir.filePath("silence.m4a"), 0.5, 22050, 1), qPrintable(TestMedia::lastError()));
            QVERIFY(QFile::copy(m_m4a, dir.filePath("Trip: day 1.m4a")));
            QVERIFY(QFile::link(m_m4a, dir.filePath("link.m4a")));
            QVERIFY(dir.mkdir("folder.m4a"));
            QVERIFY(TestMedia::writeFile(dir.filePath("empty.m4a"), QByteArray()));
            QVERIFY(TestMedia::makeRandomFile(dir.filePath("noise.m4a"), 64 * 1024));
            QVERIFY(TestMedia::writeFile(dir.filePath("list.ffconcat"), "ffconcat version 1.0\nfile 'tone.m4a'\nduration 1.0\n"));
            QVERIFY(TestMedia::writeFile(dir.filePath("list.m3u8"),
                                         "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\ntone.m4a\n#EXT-X-ENDLIST\n"));
            QImage image(16, 16, QImage::Format_RGB32);
            image.fill(Qt::red);
            QVERIFY(image.save(dir.filePath("picture.m4a"), "JPEG"));
            QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("fifo.m4a")).constData(), 0600), 0);
            // The lists are real: a reader without our whitelists follows them to the M4A.
            QVERIFY(TestMedia::probeDuration(dir.filePath("list.ffconcat")) > 0.9);
        }
        // QDir::filePath gives the folder itself for an empty name, so without this case the row
        // for the empty path would test a folder instead.
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        const double seconds = audioFileDuration(path);
        // Lossy formats store whole frames and may pad the ends. At 44100 Hz an AAC frame of 1024
        // samples lasts about 23 ms and an MP3 frame of 1152 about 26 ms, so 0.06 s leaves room
        // for two.
        QVERIFY2(qAbs(seconds - expected) < 0.06, qPrintable(QString::number(seconds)));
    }

    void pcmFixture()
    {
        const QByteArray pcm = TestMedia::sinePcm16(0.5, 8000, 2, 1000, 0.5);
        // Half a second at 8000 Hz is 4000 frames, each with 2 channels of 2 bytes: 16000 bytes.
        QCOMPARE(pcm.size(), 4000 * 2 * 2);
        auto sample = [&](int frame, int channel) {
            const int at = (frame * 2 + channel) * 2;
            // The low byte comes first. The casts to quint8 matter where char is signed: a byte of
            // 0x80 or more would otherwise be extended with ones and spoil the high byte.
            return qint16(quint8(pcm[at]) | (quint8(pcm[at + 1]) << 8));
        };
        QCOMPARE(sample(0, 0), qint16(0));
        QCOMPARE(sample(2, 0), qint16(16384)); // a quarter period of 1000 Hz at 8000 Hz, half scale
        QCOMPARE(sample(2, 1), sample(2, 0));
        // One period is 8000 / 1000 = 8 frames, so frame 6 is three quarters through it, at the
        // negative peak.
        QCOMPARE(sample(6, 0), qint16(-16384));
    }

    void validDuration_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("expected");
        QTest::newRow("positive") << 12.5 << 12.5;
        QTest::newRow("zero") << 0.0 << 0.0;
        QTest::newRow("negative") << -3.0 << 0.0;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 0.0;
        // Infinity passes a plain test for > 0, so it has to be refused separately; the valid
        // result is finite and not negative.
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 0.0;
        QTest::newRow("minus infinite") << -std::numeric_limits<double>::infinity() << 0.0;
    }
    void validDuration()
    {
        QFETCH(double, seconds);
        QFETCH(double, expected);
        QCOMPARE(validMediaDuration(seconds), expected);
    }

    // ---- Ranges and wide strings ----

    void floatRange()
    {
        const FRange r = FloatRangeMake(1.5f, 2.0f);
        QCOMPARE(r.location, 1.5f);
        QCOMPARE(r.length, 2.0f);
        // These two checks stop the build if the layout changes from two floats side by side with
        // location first.
        static_assert(sizeof(FRange) == 2 * sizeof(float));
        static_assert(offsetof(FRange, location) == 0);
    }

    void locationInRange_data()
    {
        QTest::addColumn<float>("x");
        QTest::addColumn<float>("location");
        QTest::addColumn<float>("length");
        QTest::addColumn<bool>("inside");
        QTest::newRow("start") << 1.5f << 1.5f << 2.0f << true;
        QTest::newRow("inside") << 2.0f << 1.5f << 2.0f << true;
        // The range is half open: it starts at 1.5 and 1.5 + 2.0 = 3.5 is already outside. By the
        // same rule an empty range holds nothing, not even its own start.
        QTest::newRow("end") << 3.5f << 1.5f << 2.0f << false;
        QTest::newRow("before") << 1.0f << 1.5f << 2.0f << false;
        QTest::newRow("after") << 9.0f << 1.5f << 2.0f << false;
        QTest::newRow("empty range at its start") << 1.5f << 1.5f << 0.0f << false;
    }
    void locationInRange()
    {
        QFETCH(float, x);
        QFETCH(float, location);
        QFETCH(float, length);
        QFETCH(bool, inside);
        QCOMPARE(LocationInFloatRange(x, FloatRangeMake(location, length)), inside);
    }

    void wideString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<uint>>("units");
        QTest::newRow("missing") << QString() << QList<uint>{};
        QTest::newRow("ASCII") << QStringLiteral("Ab") << QList<uint>{0x41, 0x62};
        QTest::newRow("Latin") << QStringLiteral("é") << QList<uint>{0xE9};
        // QString holds UTF-16, where the middle character takes a surrogate pair, so the text has
        // four units. The wide string must have three, one for each code point.
        QTest::newRow("outside the BMP") << QStringLiteral("a\U0001D11Eb") << QList<uint>{0x61, 0x1D11E, 0x62};
        QTest::newRow("emoji") << QStringLiteral("\U0001F600") << QList<uint>{0x1F600};
    }
    void wideString()
    {
        QFETCH(QString, text);
        QFETCH(QList<uint>, units);
        const std::u32string wide = wstringFromNSString(text);
        QCOMPARE(qsizetype(wide.size()), units.size());
        for (qsizetype i = 0; i < units.size(); ++i)
            QCOMPARE(uint(wide[size_t(i)]), units[i]);
        // The same counts are expected of std::wstring, which works where wchar_t has 32 bits, as
        // on Linux. With 16 bits, characters outside the BMP would take two units.
        const std::wstring w = wideStringFromString(text);
        QCOMPARE(qsizetype(w.size()), units.size());
        for (qsizetype i = 0; i < units.size(); ++i)
            QCOMPARE(uint(w[size_t(i)]), units[i]);
    }

    void wideStringLittleEndian()
    {
        const std::u32string wide = wstringFromNSString(QStringLiteral("\U0001D11E"));
        // Must come before the copy, which reads four bytes and so needs one whole character.
        QCOMPARE(wide.size(), size_t(1));
        unsigned char bytes[4];
        std::memcpy(bytes, wide.data(), 4);
        // The code point is 0x0001D11E; with the lowest byte first it lies in memory as 1E D1 01
        // 00.
        QCOMPARE(int(bytes[0]), 0x1E);
        QCOMPARE(int(bytes[1]), 0xD1);
        QCOMPARE(int(bytes[2]), 0x01);
        QCOMPARE(int(bytes[3]), 0x00);
    }

    // ---- Log ----

    void logDiscardsWithoutListener()
    {
        // Logging may be on without a capture when MURMELO_LOG is set in the environment, so the
        // test does not fail in such a run.
        QVERIFY(!TKLog::enabled() || qEnvironmentVariableIsSet("MURMELO_LOG"));
        {
            TKLogCapture cap;
            TKLog::logArray(QStringList{QStringLiteral("a"), QStringLiteral("b")},
                            [](const QString& s) { return s.toUpper(); }, "MODEL::Items");
            // The whole list is compared, not just its last line: the heading and both items must
            // arrive as one entry, with each item on its own line after a tab.
            QCOMPARE(cap.lines(), QStringList{QStringLiteral("MODEL::Items\n\tA\n\tB")});
        }
    }
};

// The alert and window tests need a QApplication, which this macro creates before it runs the
// slots in the main thread.
QTEST_MAIN(TestHelpers)
#include "tst_helpers.moc"
