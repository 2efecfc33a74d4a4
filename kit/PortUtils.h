#pragma once

#include <QString>
#include <QStringList>

// COM port numbers on Linux. A number n maps to a device path through the
// port directory ($MIRELTO_PORT_DIR, or the per-user ports folder) and the
// automatic numbering of ttyS UARTs, ttyUSB and ttyACM devices.

// The device path for COM n, or an empty string when n maps to nothing.
QString ComPortDevicePath(int n);

// n maps to a device that this program can open exclusively right now.
bool IsComPortPresent(int n);

// n > 0 and n maps to an existing terminal device with a serial driver
// (a pseudo-terminal counts), whether or not it is in use.
bool IsComPortConfigured(int n);

// The port list rule shared by both windows: "COM" + n for n = 1..1500 in
// ascending order, for every n that passes IsComPortPresent and then
// IsComPortConfigured.
QStringList ListComPorts();

// The port text of a port list item, the item with its first "COM"
// (case-sensitive) removed: "COM7" gives "7"; a text without "COM" stays as
// it is.
QString WithoutComPrefix(const QString &item);
