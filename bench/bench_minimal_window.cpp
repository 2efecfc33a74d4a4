// The yardstick of bench_startup: the smallest Qt Widgets program with a
// window of the manager's size (its compact view, 455 x 584), reporting its
// first paint the same way the manager does.

#include <QApplication>
#include <QWidget>

#include "FirstPaintProbe.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(455, 584);
    TFirstPaintProbe::Watch(&window);
    window.show();
    return app.exec();
}
