#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"

int main(int argc, char *argv[])
{
    TMireltoApplication app(argc, argv);
    app.setApplicationDisplayName(QStringLiteral("MIRELTO"));
    InstallFonts();

    TMireltoWindow window;
    window.show();
    return app.exec();
}
