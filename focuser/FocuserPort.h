#pragma once

#include <string>

// The byte line to the focuser as the driver's logic needs it: opened by
// path, written in whole commands, read one carriage-return-terminated line
// at a time with a time-out. The real one is a serial device; tests give a
// scripted one.
class TFocuserPort
{
public:
    enum class TStatus {
        Ok,
        Timeout,   // nothing complete arrived in time; the line is still usable
        Failed     // the device has gone or refused; the line is closed
    };

    virtual ~TFocuserPort() = default;

    // Opens path for this program alone. On failure returns false with a
    // message for the user that names the port.
    virtual bool Open(const std::string &path, std::string *error) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    virtual TStatus Write(const std::string &bytes, std::string *error) = 0;
    // One reply line without its carriage return. A time-out of 0 only takes
    // a line that has already arrived.
    virtual TStatus ReadLine(std::string *line, int timeoutMs, std::string *error) = 0;
    // Drops whatever has arrived and not been read: a late answer to an
    // earlier command must not be taken for the answer to the next one.
    virtual void DiscardInput() = 0;
    // True while something exists at path (a device, or a link to one), so
    // that a lost device is looked for without opening anything.
    virtual bool PathExists(const std::string &path) const = 0;
};
