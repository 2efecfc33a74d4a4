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

    // Takes the lock for device (its canonical path). A stale lock is taken
    // over: one that nobody keeps under flock() and whose process is gone,
    // defunct, or a later process with the same number that does not have
    // the device open. Returns false and sets error, naming the process,
    // when the lock is held.
    bool Acquire(const std::string &device, std::string *error);
    void Release();
    bool Held() const { return fd >= 0; }

private:
    std::string path;
    int fd = -1;
};
