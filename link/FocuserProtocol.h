#pragma once

// The focuser's wire protocol: the text of every command and the grammar of
// its replies. Plain standard C++ so that every front end (the manager, the
// wizard, the upgrade tool, the INDI driver) speaks it from one place.
//
// Commands are "#", a name, optional decimal arguments and "!"; nothing
// follows the "!". A reply is one line ended by a carriage return (13), which
// is not part of it. Every text here is 8-bit: one char, one byte on the wire.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace FocuserProtocol {

// ---- Commands ---------------------------------------------------------------

// Moves to an absolute position: "#GT" n "!".
std::string GoTo(std::int32_t target);
// Declares n the value of the current position: "#SP" n "!".
std::string SetReference(std::int32_t value);
// Writes the motor currents: "#SC;" hold ";" run ";" accel ";" decel "!".
std::string SetCurrents(std::int32_t hold, std::int32_t run, std::int32_t accel, std::int32_t decel);
// Writes the motor speeds: "#SS;" accel ";" run ";" decel "!".
std::string SetSpeeds(std::int32_t accel, std::int32_t run, std::int32_t decel);

// Fixed commands.
std::string QueryPosition();        // "#QP!"   value reply: the position
std::string QueryTemperature();     // "#QT!"   value reply: degrees Celsius
std::string QueryFirmware();        // "#QF!"   value reply: the firmware version
std::string QueryPositionByGoTo();  // "#GT!"   value reply, as "#QP!"
std::string QuerySerialNumber();    // "#QSN!"  tagged QSN;a;b;c;d!
std::string QueryDeviceName();      // "#QN!"   tagged QN;name (no "!" needed)
std::string QueryCalibrated();      // "#QM!"   tagged QM;v!  (0: not calibrated)
std::string GetCurrents();          // "#GC!"   tagged GC;hold;run;accel;decel!
std::string GetSpeeds();            // "#GS!"   tagged GS;accel;run;decel!
std::string LockMotor();            // "#MA!"
std::string FreeMotor();            // "#MF!"   also ends a jog
std::string StoreParameters();      // "#PS!"
std::string JogIn();                // "#FI!"   continuous move until "#MF!"
std::string JogOut();               // "#FO!"   the other way, until "#MF!"
std::string MarkInnerEnd();         // "#Sm;0!" the position reached is 0
std::string MarkOuterEnd();         // "#SM!"   the position reached is the outer end
std::string MarkSctOuterEnd();      // "#SM;-1270000!" the SCT model's fixed other end
std::string EnterFirmwareUpgrade(); // "#FWUPGRADE!" no reply is read

// The SCT model's travel runs from 0 down to this device position.
constexpr std::int32_t SctOuterEnd = -1270000;

// The device name that identifies the focuser in a "QN" reply.
constexpr std::string_view DeviceName = "MIRELTO";

// ---- Framing ----------------------------------------------------------------

constexpr char LineEnd = '\r';
// A reply line keeps at most this many characters. A longer one starts over
// after every 101 characters, so only its tail survives: a 150-character line
// becomes its last 49 characters.
constexpr std::size_t MaxLineLength = 101;

// Appends received bytes that contain no carriage return to the line being
// received, by the rule above.
void AppendToLine(std::string &line, std::string_view bytes);

// ---- Replies ----------------------------------------------------------------

// What the line that answers a command is read as. Whether a line is a value
// reply follows from the command alone (compared whole: "#GT" with a target
// is a move, not a query), never from the line's text.
enum class TReplyKind {
    Tagged,      // TAG;v1;v2;...!
    Position,    // the whole line is the position
    Temperature, // the whole line is the temperature
    Firmware,    // the whole line is the firmware version
};
TReplyKind ReplyKindFor(std::string_view command);

// The acknowledgement of a move; never a position, whichever command it ends.
constexpr std::string_view MoveAcknowledgement = "GTok!";
bool IsMoveAcknowledgement(std::string_view line);

// A temperature value reply: one with a "." is a reading; "99.99" means no
// sensor; one without "." is no reading at all and changes nothing.
enum class TTemperatureReply { Ignored, NoSensor, Reading };
TTemperatureReply ClassifyTemperature(std::string_view line);
constexpr std::string_view NoTemperatureSensor = "99.99";

// At most this many values are taken from one tagged reply.
constexpr std::size_t MaxReplyValues = 20;

// The values of tagged replies, slot 0 first. A reply overwrites only as
// many slots as it has values: the others keep what earlier replies left
// (empty at first), which is what a short "QSN" reply reads.
using TValueSlots = std::array<std::string, MaxReplyValues>;

// Splits a tagged reply line. The line less its closing "!" is trimmed of
// characters up to and including the space at both ends; a line beginning
// with "QN" needs no "!" and is taken whole, untrimmed. The tag is the text
// before the first ";". A ";" right before the end adds no empty value, two
// in a row give an empty one; values past the twentieth are dropped.
// Returns false when the line is not a tagged reply (empty, no "!" where one
// is needed, no ";"); then tag, values and count are untouched.
bool SplitTaggedReply(std::string_view line, std::string &tag, TValueSlots &values, std::size_t &count);

// Strict decimal conversion: an optional "+" or "-" and decimal digits whose
// value fits 32 bits; anything else (blanks included) yields def.
std::int32_t ToInt(std::string_view text, std::int32_t def);
std::optional<std::int32_t> ParseInt(std::string_view text);

// The per-tag use of a tagged reply: each returns nothing when the tag or
// the value count does not fit. Tags are compared case-sensitively.

struct TCurrents { std::int32_t hold, run, accel, decel; };
struct TSpeeds { std::int32_t accel, run, decel; };

// "GC" with exactly 4 values, each converted with default 0.
std::optional<TCurrents> CurrentsReply(std::string_view tag, const TValueSlots &values, std::size_t count);
// "GS" with exactly 3 values, each converted with default 0.
std::optional<TSpeeds> SpeedsReply(std::string_view tag, const TValueSlots &values, std::size_t count);
// "QN" with exactly 1 value: the name as it came.
std::optional<std::string> DeviceNameReply(std::string_view tag, const TValueSlots &values, std::size_t count);
// "QSN" whatever its count: slots 0 to 3 (converted with default 0, low
// 8 bits each) as 8 uppercase hexadecimal digits.
std::optional<std::string> SerialNumberReply(std::string_view tag, const TValueSlots &values, std::size_t count);
// "QM" with exactly 1 value: whether the focuser is calibrated (a value that
// is not an integer counts as 1, calibrated).
std::optional<bool> CalibratedReply(std::string_view tag, const TValueSlots &values, std::size_t count);

// The serial number text of four values: two uppercase hexadecimal digits
// for the low 8 bits of each, in order.
std::string SerialNumberText(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);

} // namespace FocuserProtocol
