#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"

int main(int argc, char *argv[])
{
    TMireltoApplication app(argc, argv);
    InstallFonts();

    TMireltoWindow window;
    window.show();
    return app.exec();
}
