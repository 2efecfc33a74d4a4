#include "FirstPaintProbe.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"
#include "WindowFrame.h"

#include <QPixmapCache>

int main(int argc, char *argv[])
{
    TWindowFrame::PrepareApplication();
    TMireltoApplication app(argc, argv);
    // Ties the window to its menu entry and icon (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.mirelto.Manager"));
    InstallFonts();
    // The style keeps a pixmap of every frame, combo box and spin box it has
    // drawn, at each size and state, for a window that draws them once and
    // seldom again; drawn directly they cost nothing worth keeping 40 KiB of
    // private memory for (bench_startup, xcb). The program's own pictures
    // have a cache of their own.
    QPixmapCache::setCacheLimit(0);

    TMireltoWindow window;
    TFirstPaintProbe::Watch(&window);
    window.show();
    return app.exec();
}
