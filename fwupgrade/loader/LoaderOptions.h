#pragma once

#include <QString>
#include <QStringList>

// The command line the upgrade tool gives the flash loader:
//   -c --pn N --br 115200 --db 8 --pr EVEN --sb 1 --ec OFF --to 5000
//   -i STM32F3_7x_8x_256K -e --all -d --a 0x8000000 --fn PATH
// The four commands come in this order, each once; the options of -c and -d
// may come in any order, each once. Every value but the port number and the
// image path is fixed.
struct TLoaderOptions
{
    int portNumber = 0;
    QString imagePath;
    quint32 address = 0x08000000;
};

// Fills `options` from `arguments` (without the program name). Returns an
// empty string on success, otherwise a message that says what is wrong.
QString ParseLoaderOptions(const QStringList &arguments, TLoaderOptions &options);

// The highest COM number the tools list.
constexpr int MaxLoaderComPort = 1500;
