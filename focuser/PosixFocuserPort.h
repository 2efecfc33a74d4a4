#pragma once

#include "FocuserPort.h"
#include "PortLockFile.h"

#include <string>

// The focuser's serial device, opened the way the desktop programs open it:
// QSerialPort's lock file, TIOCEXCL, and an flock() on the device; 9600
// baud, 8N1, no flow control, DTR and RTS asserted. Reads wait with poll(),
// so an idle line costs nothing; a hang-up or an I/O error (the device was
// unplugged) fails at once instead of timing out.
class TPosixFocuserPort : public TFocuserPort
{
public:
    TPosixFocuserPort() = default;
    ~TPosixFocuserPort() override;

    bool Open(const std::string &path, std::string *error) override;
    void Close() override;
    bool IsOpen() const override { return fd >= 0; }
    TStatus Write(const std::string &bytes, std::string *error) override;
    TStatus ReadLine(std::string *line, int timeoutMs, std::string *error) override;
    void DiscardInput() override;
    bool PathExists(const std::string &path) const override;

    // Longest reply line kept; a longer run of bytes without a carriage
    // return is noise.
    static constexpr size_t MaxLine = 256;

private:
    bool TakeLine(std::string *line);
    TStatus Fail(const std::string &why, std::string *error);

    int fd = -1;
    std::string device;
    std::string shownName;
    std::string pending;
    TPortLockFile lock;
};
