// Placeholder entry until the main window lands.
#include "MireltoApplication.h"

int main(int argc, char *argv[])
{
    TMireltoApplication app(argc, argv);
    return 0;
}
