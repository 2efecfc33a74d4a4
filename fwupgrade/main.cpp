// The firmware upgrade tool's entry: the application object, the fonts, then
// the one window; the tool ends when that window is closed.
#include "FirstPaintProbe.h"
#include "FontUtils.h"
#include "MireltoApplication.h"
#include "MireltoFmwWin.h"
#include "WindowFrame.h"

int main(int argc, char *argv[])
{
    TWindowFrame::PrepareApplication();

    TMireltoApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Mirelto Firmware Upgrade"));
    // Ties the window to its menu entry and icon (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.mirelto.FirmwareUpgrade"));
    InstallFonts();

    TMireltoFmwWindow MireltoFmwWindow;
    TFirstPaintProbe::Watch(&MireltoFmwWindow);
    MireltoFmwWindow.show();
    return app.exec();
}
