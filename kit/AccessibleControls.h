#pragma once

#include <QString>

class QAccessibleInterface;
class QObject;

// What assistive tools (AT-SPI on Linux, so Orca and the like) are told of
// the programs' own controls and windows, beyond what Qt's widgets tell:
//  - a control drawn by the program that acts as a push button (a
//    TPushControl: the bitmap and label buttons) is a push button with a
//    name and a press action (TPushControlAccessible);
//  - a window made of a plain widget (the manager's and the upgrade tool's
//    main windows) is an application window, where Qt would offer a reader
//    a nameless filler.
class TAccessibleControls
{
public:
    // Registers the factory with Qt's accessibility. Called as the
    // application object is made, before any window can report itself, and
    // by every push control as it is made; once is enough, later calls do
    // nothing.
    static void Install();

    // Whether an assistive tool listens: the platform's bridge says so, or
    // Qt has told its activation observers since Install (a reader that
    // came before the window asking).
    static bool ReaderListening();

private:
    static QAccessibleInterface *Factory(const QString &className, QObject *object);
};
