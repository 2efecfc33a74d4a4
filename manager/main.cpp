#include "FirstPaintProbe.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"
#include "WindowFrame.h"

#include <QPixmapCache>

#include <fontconfig/fontconfig.h>
#include <malloc.h>

#include <thread>

int main(int argc, char *argv[])
{
    TWindowFrame::PrepareApplication();
    // Every thread allocates from the one heap: fontconfig's configuration,
    // read below on a thread of its own and kept for the whole run, would
    // otherwise keep a malloc arena of that thread's alive beside the main
    // heap (about 90 KiB more private memory at the first paint, xcb).
    mallopt(M_ARENA_MAX, 1);
    // fontconfig reads its configuration (tens of files) the first time a
    // font is asked for, all on the processor; the application object's
    // connection to the X server meanwhile mostly waits for the server. So
    // the configuration is read while the connection is made (about 10 ms
    // earlier first paint on xcb, bench_startup), and the program goes on
    // once it has been read, before the first font is asked for.
    std::thread fontConfiguration([] { FcInit(); });
    TMireltoApplication app(argc, argv);
    fontConfiguration.join();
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
