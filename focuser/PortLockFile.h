#pragma once

#include <string>

// The lock file by which the desktop programs (through QSerialPort) claim a
// serial device: <lock dir>/LCK..<device name, "/" as "_">, holding the
// owner's pid, program name, host name, machine id and boot id, one a line,
// and kept under an flock() by its owner. Taking the same file makes the
// driver refuse a port that the manager holds, and the manager refuse one
// that the driver holds.
class TPortLockFile
{
public:
    TPortLockFile() = default;
    ~TPortLockFile();
    TPortLockFile(const TPortLockFile &) = delete;
    TPortLockFile &operator=(const TPortLockFile &) = delete;

    // The lock file's path for a device (its canonical path), or empty when
    // no lock directory is usable.
    static std::string PathFor(const std::string &device);

    // Takes the lock for device. A lock left by a process that has ended is
    // removed first. Returns false and sets error when another live process
    // holds it.
    bool Acquire(const std::string &device, std::string *error);
    void Release();
    bool Held() const { return fd >= 0; }

private:
    std::string path;
    int fd = -1;
};
