#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"
#include "WindowFrame.h"

int main(int argc, char *argv[])
{
    TWindowFrame::PrepareApplication();
    TMireltoApplication app(argc, argv);
    InstallFonts();

    TMireltoWindow window;
    window.show();
    return app.exec();
}
