#include "FirstPaintProbe.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"

int main(int argc, char *argv[])
{
    TMireltoApplication app(argc, argv);
    InstallFonts();

    TMireltoWindow window;
    TFirstPaintProbe::Watch(&window);
    window.show();
    return app.exec();
}
