// The anchor of bench_startup: the smallest Qt Widgets program that shows a window. It says
// when its window is shown as Murmelo does with MURMELO_REPORT_FIRST_WINDOW=1, and runs until
// it is stopped.
#include "FirstWindowReporter.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    FirstWindowReporter reporter;
    app.installEventFilter(&reporter);
    QWidget window;
    window.resize(340, 520);
    window.show();
    return app.exec();
}
