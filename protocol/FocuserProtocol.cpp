/*
 * Builds the text of focuser commands, recognises such text again, and turns the focuser's answer
 * lines into typed values; it keeps no state between calls. The command sent decides, through
 * ExpectedReply or ReplyKindFor, how the answer line is to be read. ReadReplyLeniently fills gaps
 * with defaults and with what the caller's value slots still hold, while ReadReplyStrictly starts
 * from empty slots and returns nullopt for a line that does not have the awaited form. Both
 * readers go through SplitTaggedReply and the same functions for single replies, so a change there
 * reaches both.
 */
#include "FocuserProtocol.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace FocuserProtocol {

namespace {

// Decimal, "-" when negative, no "+", no leading zeros, no grouping: what
// std::to_string gives for a 32-bit integer.
std::string Decimal(std::int32_t n)
{
    return std::to_string(n);
}

// Puts a ";" before every value, the first included, so the name "SC" with 10, 20, 30, 40 gives
// "#SC;10;20;30;40!". CanonicalList reads exactly this form back.
std::string WithValues(std::string_view name, std::initializer_list<std::int32_t> values)
{
    std::string cmd = "#";
    cmd += name;
    for (const std::int32_t v : values) {
        cmd += ';';
        cmd += Decimal(v);
    }
    cmd += '!';
    return cmd;
}

// Spaces and control characters: every byte up to and including the space.
// Bytes above 127 are text, not blanks.
bool IsBlank(char c)
{
    // The cast matters where char is signed: without it bytes above 127 would be negative, compare
    // below the space and be trimmed away.
    return static_cast<unsigned char>(c) <= ' ';
}

// Moves only the ends of the view and copies nothing, so the result lives no longer than the text
// passed in. A text of blanks alone becomes empty.
std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// The number follows the name directly, without the ";" that WithValues writes: -250 gives
// "#GT-250!". The bare "#GT!" is a different command, the query in QueryPositionByGoTo.
std::string GoTo(std::int32_t target) { return "#GT" + Decimal(target) + "!"; }
std::string SetReference(std::int32_t value) { return "#SP" + Decimal(value) + "!"; }

// The order is hold, run, acceleration, deceleration, whereas SetSpeeds begins with acceleration
// and has no hold value. All parameters are plain integers, so the compiler does not notice
// swapped arguments.
std::string SetCurrents(std::int32_t hold, std::int32_t run, std::int32_t accel, std::int32_t decel)
{
    return WithValues("SC", {hold, run, accel, decel});
}

std::string SetSpeeds(std::int32_t accel, std::int32_t run, std::int32_t decel)
{
    return WithValues("SS", {accel, run, decel});
}

std::string QueryPosition() { return "#QP!"; }
std::string QueryTemperature() { return "#QT!"; }
std::string QueryFirmware() { return "#QF!"; }
std::string QueryPositionByGoTo() { return "#GT!"; }
std::string QuerySerialNumber() { return "#QSN!"; }
std::string QueryDeviceName() { return "#QN!"; }
std::string QueryCalibrated() { return "#QM!"; }
std::string GetCurrents() { return "#GC!"; }
std::string GetSpeeds() { return "#GS!"; }
std::string LockMotor() { return "#MA!"; }
std::string FreeMotor() { return "#MF!"; }
std::string StoreParameters() { return "#PS!"; }
std::string JogIn() { return "#FI!"; }
std::string JogOut() { return "#FO!"; }
std::string MarkInnerEnd() { return "#Sm;0!"; }
std::string MarkOuterEnd() { return "#SM!"; }
std::string MarkSctOuterEnd() { return WithValues("SM", {SctOuterEnd}); }
std::string EnterFirmwareUpgrade() { return "#FWUPGRADE!"; }

namespace {

// An integer written as Decimal writes it, and nothing else.
std::optional<std::int32_t> CanonicalInt(std::string_view text)
{
    // Eleven characters are the longest 32-bit number, "-2147483648". The limit also keeps strtoll
    // below within the range of long long.
    if (text.empty() || text.size() > 11)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!(c >= '0' && c <= '9') && !(c == '-' && i == 0))
            return std::nullopt;
    }
    // strtoll needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    const long long v = std::strtoll(copy.c_str(), nullptr, 10);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    // "-0", "007" and a lone "-" do not come back as they were.
    if (Decimal(std::int32_t(v)) != text)
        return std::nullopt;
    return std::int32_t(v);
}

// ";"-separated integers, each preceded by ";", exactly count of them.
bool CanonicalList(std::string_view text, std::size_t count, std::array<std::int32_t, 4> &values)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (text.empty() || text.front() != ';')
            return false;
        text.remove_prefix(1);
        // The last number has no ";" after it; find then gives npos, which min turns into the
        // length of the rest. For ";10;20" the first pass takes "10" and leaves ";20", the second
        // takes "20" and leaves nothing.
        const std::size_t end = std::min(text.find(';'), text.size());
        const std::optional<std::int32_t> v = CanonicalInt(text.substr(0, end));
        if (!v)
            return false;
        values[i] = *v;
        text.remove_prefix(end);
    }
    // Anything left over, such as a fifth value or a closing ";", makes the list invalid.
    return text.empty();
}

} // namespace

// Accepts only text spelled as the builders above write it, with no blanks, plus signs or leading
// zeros. Commands without free values are looked up in a table first; what remains must be one of
// the four names that carry numbers.
std::optional<TParsedCommand> ParseCommand(std::string_view text)
{
    // The shortest frame has one character between "#" and "!". The length test comes first
    // because front and back need a text that is not empty.
    if (text.size() < 3 || text.front() != '#' || text.back() != '!')
        return std::nullopt;
    const std::string_view body = text.substr(1, text.size() - 2);
    // One frame only: a second "#" or "!" would be a second command.
    if (body.find_first_of("#!") != std::string_view::npos)
        return std::nullopt;

    struct TFixed
    {
        std::string_view body;
        TCommand command;
    };
    // The entries are whole bodies compared exactly, so "SM" with a value is known only in the one
    // spelling listed. That number must stay equal to SctOuterEnd, from which MarkSctOuterEnd
    // builds its text, or the command would no longer be recognised.
    static constexpr TFixed Fixed[] = {
        {"QP", TCommand::QueryPosition},    {"QT", TCommand::QueryTemperature},
        {"QF", TCommand::QueryFirmware},    {"GT", TCommand::QueryPositionByGoTo},
        {"QSN", TCommand::QuerySerialNumber}, {"QN", TCommand::QueryDeviceName},
        {"QM", TCommand::QueryCalibrated},  {"GC", TCommand::GetCurrents},
        {"GS", TCommand::GetSpeeds},        {"MA", TCommand::LockMotor},
        {"MF", TCommand::FreeMotor},        {"PS", TCommand::StoreParameters},
        {"FI", TCommand::JogIn},            {"FO", TCommand::JogOut},
        {"Sm;0", TCommand::MarkInnerEnd},   {"SM", TCommand::MarkOuterEnd},
        {"SM;-1270000", TCommand::MarkSctOuterEnd}, {"FWUPGRADE", TCommand::EnterFirmwareUpgrade},
    };
    for (const TFixed &f : Fixed)
        if (body == f.body)
            return TParsedCommand{f.command, {}};

    // GoTo is only a starting value here; each path that returns parsed sets the command first.
    TParsedCommand parsed{TCommand::GoTo, {}};
    const std::string_view name = body.substr(0, 2);
    // substr throws when its start lies beyond the end, which a body of one character would cause
    // without the min.
    const std::string_view rest = body.substr(std::min<std::size_t>(2, body.size()));
    if (name == "GT" || name == "SP") {
        // A bare "GT" has already been found in the table, so an empty rest can only belong to
        // "SP", and CanonicalInt refuses it.
        const std::optional<std::int32_t> v = CanonicalInt(rest);
        if (!v)
            return std::nullopt;
        parsed.command = name == "GT" ? TCommand::GoTo : TCommand::SetReference;
        parsed.values[0] = *v;
        return parsed;
    }
    if (name == "SC" && CanonicalList(rest, 4, parsed.values)) {
        parsed.command = TCommand::SetCurrents;
        return parsed;
    }
    if (name == "SS" && CanonicalList(rest, 3, parsed.values)) {
        parsed.command = TCommand::SetSpeeds;
        return parsed;
    }
    return std::nullopt;
}

// Adds received bytes to a line of bounded length; on overflow the older text is dropped, not the
// new bytes at the end. The line must not be longer than MaxLineLength on entry, since the bound
// on keep below rests on that.
void AppendToLine(std::string &line, std::string_view bytes)
{
    // Byte by byte the line would be emptied whenever it holds 101
    // characters and another one comes; this does the same in one step.
    const std::size_t total = line.size() + bytes.size();
    if (total <= MaxLineLength) {
        line.append(bytes);
        return;
    }
    // With a limit of 101, a line of 100 and 5 new bytes make 105, and 104 % 101 + 1 keeps 4: the
    // first new byte fills the line, the second empties it and starts again. Subtracting 1 before
    // the remainder and adding it after lets a total of 202 leave a full line of 101 instead of an
    // empty one.
    const std::size_t keep = (total - 1) % MaxLineLength + 1; // never more than bytes.size()
    line.assign(bytes.substr(bytes.size() - keep));
}

// Compares the whole frame, "#" and "!" included. A command that is not in the table counts as
// awaiting an acknowledgement, so "#GT!" awaits a position but "#GT100!" does not. A new query
// needs an entry here.
TReplyType ExpectedReply(std::string_view command)
{
    struct TEntry
    {
        std::string_view command;
        TReplyType reply;
    };
    static constexpr TEntry Table[] = {
        {"#QP!", TReplyType::Position},      {"#GT!", TReplyType::Position},
        {"#QT!", TReplyType::Temperature},   {"#QF!", TReplyType::Firmware},
        {"#QN!", TReplyType::DeviceName},    {"#QM!", TReplyType::Calibration},
        {"#QSN!", TReplyType::SerialNumber}, {"#GC!", TReplyType::Currents},
        {"#GS!", TReplyType::Speeds},
    };
    for (const TEntry &entry : Table)
        if (entry.command == command)
            return entry.reply;
    return TReplyType::Acknowledgement;
}

// Reduces the awaited type to the coarser kinds of ReadReplyLeniently. Plain acknowledgements fall
// under Tagged too, where the line's own tag decides what it is.
TReplyKind ReplyKindFor(std::string_view command)
{
    switch (ExpectedReply(command)) {
    case TReplyType::Position:
        return TReplyKind::Position;
    case TReplyType::Temperature:
        return TReplyKind::Temperature;
    case TReplyType::Firmware:
        return TReplyKind::Firmware;
    default:
        return TReplyKind::Tagged;
    }
}

bool IsMoveAcknowledgement(std::string_view line)
{
    return line == MoveAcknowledgement;
}

// The decimal point alone separates a temperature from other lines; whether the rest is a number
// is not checked here but left to ParseDecimal.
TTemperatureReply ClassifyTemperature(std::string_view line)
{
    if (line.find('.') == std::string_view::npos)
        return TTemperatureReply::Ignored;
    return line == NoTemperatureSensor ? TTemperatureReply::NoSensor : TTemperatureReply::Reading;
}

// Splits "GC;10;20;30;40!" into the tag "GC" and four values. Without a ";" or, outside "QN"
// lines, without a final "!", it returns false and leaves all outputs as they were. Slots from
// count onward are not cleared, and SerialNumberReply makes use of that.
bool SplitTaggedReply(std::string_view line, std::string &tag, TValueSlots &values, std::size_t &count)
{
    // A name may end in "!", so a "QN" line is taken whole.
    if (line.substr(0, 2) != "QN") {
        if (line.empty() || line.back() != '!')
            return false;
        line.remove_suffix(1);
        line = TrimBlanks(line);
    }
    const std::size_t tagEnd = line.find(';');
    if (tagEnd == std::string_view::npos)
        return false;
    tag.assign(line.substr(0, tagEnd));
    line.remove_prefix(tagEnd + 1);

    std::size_t i = 0;
    // Values beyond MaxReplyValues are dropped without an error. A closing ";" adds no value, so
    // "QSN;1;!" counts one, while an empty field between two separators counts as an empty string.
    while (i < MaxReplyValues && !line.empty()) {
        const std::size_t sep = line.find(';');
        if (sep != std::string_view::npos) {
            values[i].assign(line.substr(0, sep));
            line.remove_prefix(sep + 1);
        } else {
            values[i].assign(line);
            line = {};
        }
        ++i;
    }
    count = i;
    return true;
}

// Broader than CanonicalInt: a plus sign and leading zeros are allowed, so "+007" is 7. The whole
// text must be the number; blanks, a lone sign and values outside 32 bits give nullopt.
std::optional<std::int32_t> ParseInt(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // The bound is 2147483648, one above the largest positive value, so that "-2147483648"
        // gets through the loop. The same digits without the sign are refused by the range test
        // after it.
        if (value > (std::int64_t(1) << 31)) // stops long digit runs early
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
        return std::nullopt;
    return std::int32_t(value);
}

std::int32_t ToInt(std::string_view text, std::int32_t def)
{
    return ParseInt(text).value_or(def);
}

// Needs exactly one point and at least one digit, with a minus allowed only in front: "-.5" and
// "21." are accepted, "21", "+1.5" and "1e3" are not. This keeps out the exponents, hexadecimal
// numbers and "nan" that strtod itself would take.
std::optional<double> ParseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    int points = 0;
    int digits = 0;
    for (std::size_t k = text[0] == '-' ? 1 : 0; k < text.size(); ++k) {
        if (text[k] == '.')
            ++points;
        else if (text[k] >= '0' && text[k] <= '9')
            ++digits;
        else
            return std::nullopt;
    }
    if (points != 1 || digits == 0)
        return std::nullopt;
    return std::strtod(std::string(text).c_str(), nullptr);
}

// Takes the values in the order SetCurrents sends them. A value that is no integer becomes 0
// instead of spoiling the reply; ReadReplyStrictly therefore runs TaggedIntegers first.
std::optional<TCurrents> CurrentsReply(std::string_view tag, const TValueSlots &values, std::size_t count)
{
    if (tag != "GC" || count != 4)
        return std::nullopt;
    return TCurrents{ToInt(values[0], 0), ToInt(values[1], 0), ToInt(values[2], 0), ToInt(values[3], 0)};
}

std::optional<TSpeeds> SpeedsReply(std::string_view tag, const TValueSlots &values, std::size_t count)
{
    if (tag != "GS" || count != 3)
        return std::nullopt;
    return TSpeeds{ToInt(values[0], 0), ToInt(values[1], 0), ToInt(values[2], 0)};
}

// A name containing ";" is split into several values and gives nullopt here; ReadReplyStrictly has
// its own way to keep such a name.
std::optional<std::string> DeviceNameReply(std::string_view tag, const TValueSlots &values, std::size_t count)
{
    if (tag != "QN" || count != 1)
        return std::nullopt;
    return values[0];
}

std::optional<std::string> SerialNumberReply(std::string_view tag, const TValueSlots &values, std::size_t)
{
    if (tag != "QSN")
        return std::nullopt;
    // Whatever the count: missing values come from earlier replies.
    return SerialNumberText(ToInt(values[0], 0), ToInt(values[1], 0), ToInt(values[2], 0), ToInt(values[3], 0));
}

std::optional<bool> CalibratedReply(std::string_view tag, const TValueSlots &values, std::size_t count)
{
    if (tag != "QM" || count != 1)
        return std::nullopt;
    // The default is 1, so a value that is no integer counts as calibrated; only a value that
    // reads as 0 gives false.
    return ToInt(values[0], 1) != 0;
}

// Each number gives two hexadecimal digits from its lowest byte: 18, 52, 255, 1 become "1234FF01".
// Higher bits are dropped, so 256 gives "00" and -1 gives "FF"; the result is always eight
// characters long.
std::string SerialNumberText(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d)
{
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(8);
    for (const std::int32_t v : {a, b, c, d}) {
        const unsigned low = static_cast<std::uint32_t>(v) & 0xFFu;
        text += Hex[low >> 4];
        text += Hex[low & 0xFu];
    }
    return text;
}

namespace {

// The degrees are 0.0 for any kind but Reading, and also for a reading whose text is no decimal
// number. Look at the kind before using the number; the line itself is kept as received.
TTemperatureReading Temperature(TTemperatureReply kind, std::string_view line)
{
    const double degrees = kind == TTemperatureReply::Reading ? ParseDecimal(line).value_or(0.0) : 0.0;
    return TTemperatureReading{kind, std::string(line), degrees};
}

// A tagged reply with the tag awaited and exactly count values, each an
// integer: the focuser's own answers always are; anything else is noise.
bool TaggedIntegers(std::string_view line, std::string_view tag, std::size_t count, TValueSlots &values)
{
    std::string gotTag;
    std::size_t got = 0;
    // Once got equals count, count cannot exceed the number of slots, which keeps the range below
    // inside the array.
    if (!SplitTaggedReply(line, gotTag, values, got) || gotTag != tag || got != count)
        return false;
    return std::all_of(values.begin(), values.begin() + std::ptrdiff_t(count),
                       [](const std::string &v) { return ParseInt(v).has_value(); });
}

// Printable ASCII without the characters that frame and separate messages, so a tagged reply is
// not taken for a firmware text. An empty line fails as well.
bool PlainText(std::string_view line)
{
    return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F && c != ';' && c != '!' && c != '#';
    });
}

} // namespace

// Returns TNoReply for a line it cannot use and otherwise makes the best of it. The caller owns
// the value slots, and a tagged line overwrites only as many as it has values, so their content
// carries over between calls.
TReply ReadReplyLeniently(TReplyKind kind, std::string_view line, TValueSlots &values)
{
    switch (kind) {
    case TReplyKind::Position:
        // The acknowledgement of a move is never a position.
        if (IsMoveAcknowledgement(line))
            return TNoReply{};
        // Text that is no integer still gives a position reply, with the number 0 and the original
        // text beside it.
        return TPositionReply{std::string(line), ToInt(line, 0)};
    case TReplyKind::Temperature: {
        const TTemperatureReply t = ClassifyTemperature(line);
        if (t == TTemperatureReply::Ignored)
            return TNoReply{};
        return Temperature(t, line);
    }
    case TReplyKind::Firmware:
        return TFirmwareReply{std::string(line)};
    case TReplyKind::Tagged:
        break;
    }
    std::string tag;
    std::size_t count = 0;
    if (!SplitTaggedReply(line, tag, values, count))
        return TNoReply{};
    // The functions tried from here on each require a different tag, so at most one matches and
    // their order does not affect the result.
    if (const auto speeds = SpeedsReply(tag, values, count))
        return *speeds;
    if (const auto currents = CurrentsReply(tag, values, count))
        return *currents;
    if (const auto name = DeviceNameReply(tag, values, count))
        return TDeviceNameReply{*name};
    if (const auto serial = SerialNumberReply(tag, values, count))
        return TSerialNumberReply{*serial};
    if (const auto calibrated = CalibratedReply(tag, values, count))
        return TCalibrationReply{*calibrated};
    return TNoReply{};
}

// An empty optional means the line is not the awaited answer; an optional holding TNoReply means
// it was accepted but carries no data. Callers must keep the two apart.
std::optional<TReply> ReadReplyStrictly(TReplyType expected, std::string_view line)
{
    // Fresh slots for each call, so no value of an earlier reply can complete a short one.
    TValueSlots values;
    switch (expected) {
    case TReplyType::Acknowledgement:
        // Any line at all, even an empty one, counts as an acknowledgement; its text is not
        // compared with MoveAcknowledgement.
        return TNoReply{};
    case TReplyType::Position:
        if (const auto value = ParseInt(line))
            return TPositionReply{std::string(line), *value};
        return std::nullopt;
    case TReplyType::Temperature:
        switch (ClassifyTemperature(line)) {
        case TTemperatureReply::NoSensor:
            return Temperature(TTemperatureReply::NoSensor, line);
        case TTemperatureReply::Reading:
            if (!ParseDecimal(line))
                return std::nullopt;
            return Temperature(TTemperatureReply::Reading, line);
        case TTemperatureReply::Ignored:
            // "21" answers but carries no reading; noise does not answer.
            if (!ParseInt(line))
                return std::nullopt;
            return Temperature(TTemperatureReply::Ignored, line);
        }
        return std::nullopt;
    case TReplyType::Firmware:
        if (!PlainText(line))
            return std::nullopt;
        return TFirmwareReply{std::string(line)};
    case TReplyType::DeviceName: {
        if (line.substr(0, 3) != "QN;")
            return std::nullopt;
        std::string tag;
        std::size_t count = 0;
        // The result needs no check: the line starts with "QN;", so a separator is found and the
        // split succeeds.
        SplitTaggedReply(line, tag, values, count);
        if (const auto name = DeviceNameReply(tag, values, count))
            return TDeviceNameReply{*name};
        // Reached when the name is empty or was split at a ";". Everything after "QN;" is then the
        // name, so "QN;A;B" gives "A;B".
        return TDeviceNameReply{std::string(line.substr(3))};
    }
    case TReplyType::Calibration: {
        std::string tag;
        std::size_t count = 0;
        if (!SplitTaggedReply(line, tag, values, count))
            return std::nullopt;
        if (const auto calibrated = CalibratedReply(tag, values, count))
            return TCalibrationReply{*calibrated};
        return std::nullopt;
    }
    case TReplyType::SerialNumber:
        if (!TaggedIntegers(line, "QSN", 4, values))
            return std::nullopt;
        // Dereferencing is valid because the tag passed is the one the function asks for. The two
        // cases below rely on the same, and also on the count that TaggedIntegers has just
        // confirmed.
        return TSerialNumberReply{*SerialNumberReply("QSN", values, 4)};
    case TReplyType::Currents:
        if (!TaggedIntegers(line, "GC", 4, values))
            return std::nullopt;
        return *CurrentsReply("GC", values, 4);
    case TReplyType::Speeds:
        if (!TaggedIntegers(line, "GS", 3, values))
            return std::nullopt;
        return *SpeedsReply("GS", values, 3);
    }
    return std::nullopt;
}

// Light and Default share one set of values. The return after the switch repeats it for a number
// outside the enumeration, so a change to the default belongs in both places.
TDriveSettings PresetSettings(TPreset preset)
{
    // hold, run, acceleration, deceleration; acceleration, run, deceleration
    switch (preset) {
    case TPreset::LightAndFast:
    case TPreset::Default:
        return {{10, 10, 10, 10}, {138, 65, 138}};
    case TPreset::Medium:
        return {{15, 15, 15, 15}, {70, 40, 70}};
    case TPreset::HeavyAndSlow:
        return {{20, 20, 20, 20}, {50, 25, 50}};
    }
    return {{10, 10, 10, 10}, {138, 65, 138}};
}

// Brings each current into the range from 0 to its own limit: a negative value becomes 0 and one
// above the limit becomes the limit. The speeds below share a single limit instead.
TCurrents ClampToLimits(const TCurrents &c)
{
    return {std::clamp(c.hold, 0, CurrentLimits.hold), std::clamp(c.run, 0, CurrentLimits.run),
            std::clamp(c.accel, 0, CurrentLimits.accel), std::clamp(c.decel, 0, CurrentLimits.decel)};
}

TSpeeds ClampToLimits(const TSpeeds &s)
{
    return {std::clamp(s.accel, 0, SpeedLimit), std::clamp(s.run, 0, SpeedLimit), std::clamp(s.decel, 0, SpeedLimit)};
}

} // namespace FocuserProtocol
