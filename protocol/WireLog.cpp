/*
 * Builds one text line per command or reply and hands it to the installed sink. SetSink sets the
 * flag that Sent and Received test before calling Write; Line uses no member, so it works without
 * a sink.
 */
#include "WireLog.h"

#include <cstdio>
#include <ctime>

void TWireLog::SetSink(TSink s)
{
    sink = std::move(s);
    on = bool(sink);
}

void TWireLog::Write(TDirection direction, std::string_view port, std::string_view bytes) const
{
    // Not tested here, since the callers check the flag: an empty std::function would throw
    // std::bad_function_call.
    sink(Line(std::chrono::system_clock::now(), port, direction, bytes));
}

std::string TWireLog::Line(std::chrono::system_clock::time_point at, std::string_view port, TDirection direction,
                           std::string_view bytes)
{
    // Local time, as the user's own clock and the journal show it, to the
    // millisecond: a reply's delay is a few of them at 9600 baud.
    const auto sinceEpoch = at.time_since_epoch();
    const std::time_t seconds = std::time_t(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count());
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[40];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Starts on strftime's terminator: with a four-digit year n is 19, so the dot replaces
    // stamp[19].
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", ms < 0 ? ms + 1000 : ms);

    std::string out;
    out.reserve(n + 4 + port.size() + 4 + bytes.size() + 8);
    out += stamp;
    out += ' ';
    out += port;
    out += direction == TDirection::Sent ? " -> " : " <- ";
    for (const char c : bytes) {
        // Where char is signed, byte 0xE9 would otherwise reach "%02X" as FFFFFFE9 and overrun the
        // two digits.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    return out;
}
