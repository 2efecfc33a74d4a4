// The yardstick of bench_startup: the smallest Qt Widgets program with a
// window of the manager's size (its compact view, 455 x 584), reporting its
// first paint the same way the manager does.
//   bench_minimal_window [--text]
// With --text the window also shows one line of text in Qt's default font,
// which is what it takes to bring in font matching and text rendering.
// Built as bench_minimal_network_window it also loads Qt Network's library,
// and with it every library that one needs, and does nothing with it.

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "FirstPaintProbe.h"

#ifdef MIRELTO_MINIMAL_WITH_NETWORK
#include <QHostAddress>
#endif

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
#ifdef MIRELTO_MINIMAL_WITH_NETWORK
    // One use, so that no linker leaves the library out as unneeded.
    const QHostAddress loopback(QHostAddress::LocalHost);
    Q_UNUSED(loopback);
#endif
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
