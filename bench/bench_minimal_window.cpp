// The yardstick of bench_startup: the smallest Qt Widgets program with a
// window of the manager's size (its compact view, 455 x 584), reporting its
// first paint the same way the manager does.
//   bench_minimal_window [--text]
// With --text the window also shows one line of text in Qt's default font,
// which is what it takes to bring in font matching and text rendering.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "FirstPaintProbe.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(455, 584);
    if (app.arguments().contains(QLatin1String("--text"))) {
        auto *label = new QLabel(QStringLiteral("Minimal window"), &window);
        label->move(10, 10);
    }
    TFirstPaintProbe::Watch(&window);
    window.show();
    return app.exec();
}
