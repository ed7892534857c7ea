#pragma once
// A test main for tests of the whole application that read and write its settings and its
// default library folder: XDG_CONFIG_HOME and XDG_DATA_HOME point into a temporary folder of
// this test process alone (set before anything asks for a standard path), so tests running in
// parallel never share them. The application is named as the program names itself.
#include "TKFileProcessingThread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

namespace IsolatedTest {
// Points the settings and data folders into `home`; false when it is unusable.
inline bool isolate(const QTemporaryDir& home)
{
    if (!home.isValid())
        return false;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick"));
    QCoreApplication::setApplicationName(QStringLiteral("Murmelo"));
    return true;
}

// Waits (running events) until the file-processing thread has done everything queued so far,
// such as a library manager's folder switch: a test's manager must outlive the requests that
// name it.
inline bool waitForFileThread(int timeoutMs = 30000)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!TKFileProcessingThread::instance().post([done] { *done = true; }))
        return false;
    QElapsedTimer t;
    t.start();
    while (!*done && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return *done;
}
} // namespace IsolatedTest

#define MURMELO_ISOLATED_TEST_MAIN(TestObject)                                                                         \
    int main(int argc, char* argv[])                                                                                   \
    {                                                                                                                  \
        QTemporaryDir home;                                                                                            \
        if (!IsolatedTest::isolate(home))                                                                              \
            return 1;                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&tc, argc, argv);                                                                          \
    }
