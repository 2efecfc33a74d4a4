#pragma once

class TSerialInterface;
class TMireltoWindow;

// The one main window, and the device link it holds (or nullptr).
extern TMireltoWindow *MireltoWindow;
extern TSerialInterface *SerialInterface;
