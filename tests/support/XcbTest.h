#pragma once
// For tests that need the real X server of the test services (MURMELO_TEST_DISPLAY): a main
// that points Qt's xcb platform at it, failing when it is missing, and xdotool on it.
#include <QApplication>
#include <QProcess>
#include <QtTest>

#include <cstdio>

namespace XcbTest {

// Sets DISPLAY and the xcb platform before the application object exists.
inline bool useTestDisplay()
{
    const QByteArray display = qgetenv("MURMELO_TEST_DISPLAY");
    if (display.isEmpty()) {
        std::fprintf(stderr, "FAIL: no private X server (MURMELO_TEST_DISPLAY); run under scripts/with-test-services.sh\n");
        return false;
    }
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

// Runs xdotool on the test display: whether it succeeded.
inline bool xdotool(const QStringList& arguments)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), arguments);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A click of the first button at a screen point.
inline bool click(const QPoint& at)
{
    return xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                    QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace XcbTest

#define MURMELO_XCB_TEST_MAIN(TestObject)                                                                              \
    int main(int argc, char* argv[])                                                                                   \
    {                                                                                                                  \
        if (!XcbTest::useTestDisplay())                                                                                \
            return 1;                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
