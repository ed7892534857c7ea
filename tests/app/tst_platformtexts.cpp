// The English texts shown on this desktop: keys naming another desktop's keys and programs
// are shown in this desktop's words; every other text is shown as it is.
#include "PlatformTexts.h"

#include <QCoreApplication>
#include <QtTest>

class TestPlatformTexts : public QObject {
    Q_OBJECT
private slots:
    void texts_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        QTest::newRow("new recording") << "Start a New Recording (Cmd+Shift+R)" << "Start a New Recording (Super+Shift+R)";
        QTest::newRow("stop") << "Stop Recording (Cmd+Shift+C)" << "Stop Recording (Super+Shift+C)";
        QTest::newRow("reveal") << "Show in Finder" << "Show in File Manager";
        QTest::newRow("plain") << "Add Marker" << "Add Marker";
        QTest::newRow("with placeholder") << "Continued (%1)" << "Continued (%1)";
    }
    void texts()
    {
        QFETCH(QString, key);
        PlatformTexts texts;
        QCoreApplication::installTranslator(&texts);
        QTEST(QCoreApplication::translate("RecorderViewController", key.toUtf8().constData()), "shown");
        QCoreApplication::removeTranslator(&texts);
        QCOMPARE(QCoreApplication::translate("RecorderViewController", key.toUtf8().constData()), key);
    }
};

QTEST_GUILESS_MAIN(TestPlatformTexts)
#include "tst_platformtexts.moc"
