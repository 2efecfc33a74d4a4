#include "FirstPaintProbe.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"
#include "WindowFrame.h"

int main(int argc, char *argv[])
{
    TWindowFrame::PrepareApplication();
    TMireltoApplication app(argc, argv);
    // Ties the window to its menu entry and icon (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.mirelto.Manager"));
    InstallFonts();

    TMireltoWindow window;
    TFirstPaintProbe::Watch(&window);
    window.show();
    return app.exec();
}
