#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The command texts and the tagged-reply grammar the driver uses, in one
// place, so that the driver's logic never spells the wire itself.
namespace mirelto {

std::string QueryName();           // "#QN!"
std::string QueryCalibration();    // "#QM!"
std::string QueryFirmware();       // "#QF!"
std::string QuerySerialNumber();   // "#QSN!"
std::string QueryPosition();       // "#QP!"
std::string QueryTemperature();    // "#QT!"
std::string GetCurrents();         // "#GC!"
std::string GetSpeeds();           // "#GS!"
std::string MotorLock();           // "#MA!"
std::string MotorFree();           // "#MF!"
std::string StoreParameters();     // "#PS!"
std::string GoTo(int64_t target);
std::string SetPosition(int64_t position);
std::string SetCurrents(int hold, int run, int acceleration, int deceleration);
std::string SetSpeeds(int acceleration, int run, int deceleration);

struct TTaggedReply
{
    std::string tag;
    std::vector<std::string> values;
};

// A tagged reply: tag ";" values separated by ";" and a closing "!", the
// line less its "!" trimmed of spaces and control characters; a ";" right
// before the "!" adds no value; at most 20 values. A line that begins with
// "QN" needs no "!" and is taken whole, untrimmed. Anything else: nothing.
std::optional<TTaggedReply> ParseTaggedReply(const std::string &line);

} // namespace mirelto
