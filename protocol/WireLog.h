#pragma once

// The wire log: one line for every command written to a focuser and every
// reply line read from it, with the time, the port and the direction, for a
// user to attach when a focuser misbehaves. Off, it costs one test of a flag
// per command and reply: nothing is formatted, nothing is called.
//
//     2027-01-04 09:53:16.123 /dev/ttyACM0 -> #QP!
//     2027-01-04 09:53:16.135 /dev/ttyACM0 <- 1200
//
// The bytes are shown as they went over the wire, less the reply's carriage
// return; a byte outside printable ASCII (and the backslash) is written as
// \xNN, so that every log line is one line of plain text.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

class TWireLog
{
public:
    enum class TDirection { Sent, Received };
    // Takes each finished line (without a line end).
    using TSink = std::function<void(const std::string &line)>;

    // An empty sink turns the log off.
    void SetSink(TSink sink);
    bool IsOn() const { return on; }

    void Sent(std::string_view port, std::string_view bytes) const
    {
        if (on)
            Write(TDirection::Sent, port, bytes);
    }
    void Received(std::string_view port, std::string_view line) const
    {
        if (on)
            Write(TDirection::Received, port, line);
    }

    // The text of one log line; the same for every program.
    static std::string Line(std::chrono::system_clock::time_point at, std::string_view port, TDirection direction,
                            std::string_view bytes);

private:
    void Write(TDirection direction, std::string_view port, std::string_view bytes) const;

    bool on = false;
    TSink sink;
};
