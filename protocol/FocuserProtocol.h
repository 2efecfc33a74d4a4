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
#include <variant>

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

// Every command of the table above, as ParseCommand reads it.
enum class TCommand {
    QueryPosition, QueryTemperature, QueryFirmware, QueryPositionByGoTo, QuerySerialNumber, QueryDeviceName,
    QueryCalibrated, GetCurrents, GetSpeeds, SetCurrents, SetSpeeds, GoTo, SetReference, LockMotor, FreeMotor,
    StoreParameters, JogIn, JogOut, MarkInnerEnd, MarkOuterEnd, MarkSctOuterEnd, EnterFirmwareUpgrade,
};
struct TParsedCommand
{
    TCommand command;
    // The integers it carries (GoTo and SetReference one; SetCurrents four,
    // SetSpeeds three, in their order on the wire); the others are 0.
    std::array<std::int32_t, 4> values{};
};
// Reads text that comes from elsewhere (a client of the Alpaca hub) as one
// command of the table: the whole text must be exactly one command as the
// builders above write it, integers included (decimal, 32 bits, "-" only
// when negative, no "+", no leading zeros, no blanks). Anything else, two
// commands in a row included, is no command.
std::optional<TParsedCommand> ParseCommand(std::string_view text);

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

// Which reply a command expects, by the command's whole text ("#GT" with a
// target is a move, not a query). Every command is answered by one line;
// for an acknowledgement any line will do and nothing in it is used.
enum class TReplyType {
    Acknowledgement,
    Position,     // value reply: "#QP!", "#GT!"
    Temperature,  // value reply: "#QT!"
    Firmware,     // value reply: "#QF!"
    DeviceName,   // tagged QN;name: "#QN!"
    Calibration,  // tagged QM;v!: "#QM!"
    SerialNumber, // tagged QSN;a;b;c;d!: "#QSN!"
    Currents,     // tagged GC;hold;run;accel;decel!: "#GC!"
    Speeds,       // tagged GS;accel;run;decel!: "#GS!"
};
TReplyType ExpectedReply(std::string_view command);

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

// Integers in replies: an optional "+" or "-" and decimal digits whose value
// fits 32 bits; anything else, blanks included, is no integer.
// ParseInt is the strict reading: no integer, no value.
std::optional<std::int32_t> ParseInt(std::string_view text);
// ToInt is the manager's lenient reading: no integer counts as def (0 for
// most values, 1 for the "QM" answer), so a reply is never refused for it.
std::int32_t ToInt(std::string_view text, std::int32_t def);
// A temperature such as "21.50" or "-3.25": an optional "-", digits and one
// decimal point, at most 16 characters.
std::optional<double> ParseDecimal(std::string_view text);

// The per-tag use of a tagged reply: each returns nothing when the tag or
// the value count does not fit. Tags are compared case-sensitively.

struct TCurrents { std::int32_t hold, run, accel, decel; };
struct TSpeeds { std::int32_t accel, run, decel; };
inline bool operator==(const TCurrents &a, const TCurrents &b)
{
    return a.hold == b.hold && a.run == b.run && a.accel == b.accel && a.decel == b.decel;
}
inline bool operator!=(const TCurrents &a, const TCurrents &b) { return !(a == b); }
inline bool operator==(const TSpeeds &a, const TSpeeds &b)
{
    return a.accel == b.accel && a.run == b.run && a.decel == b.decel;
}
inline bool operator!=(const TSpeeds &a, const TSpeeds &b) { return !(a == b); }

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

// ---- Decoded replies ----------------------------------------------------------

// A line that carries nothing the reader uses: an acknowledgement, or a
// reply that does not fit.
struct TNoReply {};
struct TPositionReply
{
    std::string text;    // the line as it came: the manager shows it
    std::int32_t value;  // leniently read: not an integer counts as 0
};
struct TTemperatureReading
{
    TTemperatureReply kind; // NoSensor or Reading; Ignored only from the strict reading
    std::string text;       // the line as it came
    double degrees;         // with a Reading
};
struct TFirmwareReply { std::string version; };
struct TDeviceNameReply { std::string name; };
struct TSerialNumberReply { std::string text; }; // eight uppercase hexadecimal digits
struct TCalibrationReply { bool calibrated; };

using TReply = std::variant<TNoReply, TPositionReply, TTemperatureReading, TFirmwareReply, TDeviceNameReply,
                            TSerialNumberReply, TCalibrationReply, TCurrents, TSpeeds>;

// The manager's reading of a reply line. A value reply is read by what the
// outstanding command expects (kind), anything else by its tag, whatever the
// command was. Tagged values go into the value slots, which keep what earlier
// replies left in the slots a reply does not reach. Nothing is refused that can be
// read: a value that is not an integer counts as 0 ("QM": 1), a position is
// shown as it came. Lines it does not use are TNoReply: the move
// acknowledgement for a position, a temperature without ".", a tagged reply
// with an unknown tag or the wrong number of values, any other line.
TReply ReadReplyLeniently(TReplyKind kind, std::string_view line, TValueSlots &values);

// The strict reading, for a driver that must tell the answer to its command
// from noise on the line: the line is taken only when it is the reply that
// expected names, whole and well formed; otherwise nothing. The rules:
//   Acknowledgement  any line (TNoReply)
//   Position         an integer (ParseInt)
//   Temperature      "99.99" (NoSensor), a decimal (Reading), or an integer,
//                    which answers but carries no reading (Ignored)
//   Firmware         printable ASCII without ";", "!" or "#", not empty
//   DeviceName       any line beginning "QN;": a name reply, even of another
//                    device; the name is its one value, or with any other
//                    count the whole text after "QN;", never a valid name
//   Calibration      "QM" with one value, read as the manager reads it
//   SerialNumber     "QSN" with four integers
//   Currents         "GC" with four integers
//   Speeds           "GS" with three integers
std::optional<TReply> ReadReplyStrictly(TReplyType expected, std::string_view line);

// ---- The focuser's drive settings ------------------------------------------

// The largest value of each setting that the focuser takes; the least is 0.
constexpr TCurrents CurrentLimits{10, 24, 24, 24}; // hold, run, accel, decel
constexpr std::int32_t SpeedLimit = 138;           // each of the three speeds

// The manager's ready-made settings, and its default.
enum class TPreset { LightAndFast, Medium, HeavyAndSlow, Default };
struct TDriveSettings
{
    TCurrents currents;
    TSpeeds speeds;
};
// The values as the manager offers them. The hold current of Medium and of
// Heavy and Slow is more than the focuser takes: the manager's spin box holds
// it at the limit, and a driver sends it through ClampToLimits.
TDriveSettings PresetSettings(TPreset preset);
TCurrents ClampToLimits(const TCurrents &currents);
TSpeeds ClampToLimits(const TSpeeds &speeds);

} // namespace FocuserProtocol
