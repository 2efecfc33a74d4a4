// libFuzzer target for the reply grammar of the protocol module alone: no
// event loop, no port, no Qt. The input is a received byte stream, fed to the
// line framing in chunks whose size the first byte picks. Every line is read
// every way a receiver may read it, and each result is checked against a
// small model written here in a different way (byte by byte framing, split
// everything then drop, digits compared as text). The integers found along
// the way also go through the command builders and must come back whole.
//
// Build and run: see the fuzzing section of README.md (target fuzz_protocol).

#define FUZZ_TARGET "fuzz_protocol"
#include "FuzzCheck.h"

#include "FocuserProtocol.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace FocuserProtocol;

namespace {

// ---- The model --------------------------------------------------------------

// One byte at a time: a line that already holds more than 100 characters is
// emptied before the next one is added.
void ModelAppend(std::string &line, char c)
{
    if (line.size() > 100)
        line.clear();
    line += c;
}

bool ModelBlank(char c)
{
    return static_cast<unsigned char>(c) < 33;
}

struct TModelSplit
{
    bool tagged = false;
    std::string_view tag;
    std::vector<std::string_view> values;
};

// Cuts the whole rest at every ";", then drops the empty piece a closing ";"
// leaves and everything past twenty. Views into the line; the vector keeps
// its room from input to input.
void ModelSplit(std::string_view s, TModelSplit &out)
{
    out.tagged = false;
    out.tag = {};
    out.values.clear();
    const bool whole = s.size() >= 2 && s[0] == 'Q' && s[1] == 'N';
    if (!whole) {
        if (s.empty() || s[s.size() - 1] != '!')
            return;
        s = s.substr(0, s.size() - 1);
        size_t b = 0, e = s.size();
        while (b < e && ModelBlank(s[b]))
            ++b;
        while (e > b && ModelBlank(s[e - 1]))
            --e;
        s = s.substr(b, e - b);
    }
    size_t pieceStart = 0;
    bool first = true;
    for (size_t k = 0; k <= s.size(); ++k) {
        if (k < s.size() && s[k] != ';')
            continue;
        if (k == s.size() && first)
            return; // no ";" at all
        const std::string_view piece = s.substr(pieceStart, k - pieceStart);
        if (first)
            out.tag = piece;
        else
            out.values.push_back(piece);
        first = false;
        pieceStart = k + 1;
    }
    out.tagged = true;
    const std::string_view rest = s.substr(out.tag.size() + 1);
    if (rest.empty())
        out.values.clear();
    else if (rest.back() == ';')
        out.values.pop_back();
    if (out.values.size() > 20)
        out.values.resize(20);
}

// Valid when it is an optional sign and at least one digit, and the digits
// without leading zeros compare as text within the 32-bit range.
bool ModelInt(std::string_view text, std::int32_t &value)
{
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    while (i + 1 < text.size() && text[i] == '0')
        ++i;
    const std::string_view digits = text.substr(i);
    const std::string_view limit = negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit))
        return false;
    char buffer[16] = {};
    digits.copy(buffer, digits.size());
    const long long v = std::strtoll(buffer, nullptr, 10);
    value = static_cast<std::int32_t>(negative ? -v : v);
    return true;
}

std::int32_t ModelIntDef(std::string_view text, std::int32_t def)
{
    std::int32_t v = def;
    return ModelInt(text, v) ? v : def;
}

std::string ModelHex(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d)
{
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", unsigned(a) & 0xFFu, unsigned(b) & 0xFFu,
                  unsigned(c) & 0xFFu, unsigned(d) & 0xFFu);
    return text;
}

std::string Decimal(std::int32_t n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", int(n));
    return text;
}

// ---- The checks -------------------------------------------------------------

// Numbers built into commands come back out of them unchanged.
void CheckCommands(std::int32_t n, std::int32_t m)
{
    CHECK(GoTo(n) == "#GT" + Decimal(n) + "!");
    CHECK(SetReference(n) == "#SP" + Decimal(n) + "!");
    CHECK(ReplyKindFor(GoTo(n)) == TReplyKind::Tagged);

    // The negation wraps for the smallest value instead of overflowing.
    const std::int32_t negated = std::int32_t(0u - std::uint32_t(n));
    const std::string currents = SetCurrents(n, m, negated, ~m);
    CHECK(currents.size() > 2 && currents[0] == '#' && currents.back() == '!');
    TValueSlots values;
    std::string tag;
    std::size_t count = 0;
    CHECK(SplitTaggedReply(currents.substr(1), tag, values, count));
    const auto c = CurrentsReply(tag == "SC" ? "GC" : tag, values, count);
    CHECK(c && c->hold == n && c->run == m && c->accel == negated && c->decel == ~m);

    const std::string speeds = SetSpeeds(m, n, 0);
    CHECK(SplitTaggedReply(speeds.substr(1), tag, values, count));
    const auto s = SpeedsReply(tag == "SS" ? "GS" : tag, values, count);
    CHECK(s && s->accel == m && s->run == n && s->decel == 0);
}

// Everything that lives across the lines of one input. Kept from input to
// input (and cleared) so that the strings keep their room: allocation under
// the sanitizers costs far more than the checks.
struct TState
{
    TValueSlots values;          // the module's slots
    std::string modelValues[20]; // the model's
    std::int32_t lastNumber = 0;
    std::string tag;
    TModelSplit model;
    std::string line;            // the module's line in progress
    std::string modelLine;       // the model's

    void Reset()
    {
        for (std::string &v : values)
            v.clear();
        for (std::string &v : modelValues)
            v.clear();
        lastNumber = 0;
        line.clear();
        modelLine.clear();
    }
};

void CheckLine(const std::string &line, TState &st)
{
    CHECK(line.size() <= MaxLineLength);
    CHECK(line.find('\r') == std::string::npos);

    // Value replies.
    CHECK(IsMoveAcknowledgement(line) == (line == "GTok!"));
    const bool hasPoint = std::memchr(line.data(), '.', line.size()) != nullptr;
    const TTemperatureReply t = ClassifyTemperature(line);
    CHECK(t == (!hasPoint ? TTemperatureReply::Ignored
                          : line == "99.99" ? TTemperatureReply::NoSensor : TTemperatureReply::Reading));
    const TReplyKind kind = ReplyKindFor(line);
    CHECK(kind == (line == "#QP!" || line == "#GT!" ? TReplyKind::Position
                   : line == "#QT!"                 ? TReplyKind::Temperature
                   : line == "#QF!"                 ? TReplyKind::Firmware
                                                    : TReplyKind::Tagged));

    // The whole line as a number.
    std::int32_t expected = 0;
    const bool valid = ModelInt(line, expected);
    const std::optional<std::int32_t> parsed = ParseInt(line);
    CHECK(parsed.has_value() == valid);
    if (valid) {
        CHECK(*parsed == expected);
        st.lastNumber = expected;
    }
    CHECK(ToInt(line, 12345) == (valid ? expected : 12345));

    // The driver's strict reading takes any line as an acknowledgement and a
    // line as a position exactly when it is a number; the manager's lenient
    // one shows every line as a position but the move acknowledgement.
    // (Value replies leave the slots alone.)
    for (int type = int(TReplyType::Acknowledgement); type <= int(TReplyType::Speeds); ++type)
        (void)ReadReplyStrictly(TReplyType(type), line);
    CHECK(ReadReplyStrictly(TReplyType::Acknowledgement, line).has_value());
    CHECK(ReadReplyStrictly(TReplyType::Position, line).has_value() == valid);
    CHECK(std::holds_alternative<TNoReply>(ReadReplyLeniently(TReplyKind::Position, line, st.values))
          == (line == "GTok!"));

    // Tagged replies, with the slots that outlive a reply on both sides.
    std::string &tag = st.tag;
    tag.assign("\x01unset");
    std::size_t count = 77;
    const bool tagged = SplitTaggedReply(line, tag, st.values, count);
    const TModelSplit &model = st.model;
    ModelSplit(line, st.model);
    CHECK(tagged == model.tagged);
    if (!tagged) {
        CHECK(tag == "\x01unset" && count == 77);
    } else {
        CHECK(tag == model.tag);
        CHECK(count == model.values.size() && count <= MaxReplyValues);
        for (std::size_t i = 0; i < count; ++i)
            st.modelValues[i].assign(model.values[i]);
    }
    for (std::size_t i = 0; i < MaxReplyValues; ++i)
        CHECK(st.values[i] == st.modelValues[i]);
    if (!tagged)
        return;

    const std::string *v = st.modelValues;
    const auto currents = CurrentsReply(tag, st.values, count);
    CHECK(currents.has_value() == (tag == "GC" && count == 4));
    if (currents)
        CHECK(currents->hold == ModelIntDef(v[0], 0) && currents->run == ModelIntDef(v[1], 0) &&
              currents->accel == ModelIntDef(v[2], 0) && currents->decel == ModelIntDef(v[3], 0));
    const auto speeds = SpeedsReply(tag, st.values, count);
    CHECK(speeds.has_value() == (tag == "GS" && count == 3));
    if (speeds)
        CHECK(speeds->accel == ModelIntDef(v[0], 0) && speeds->run == ModelIntDef(v[1], 0) &&
              speeds->decel == ModelIntDef(v[2], 0));
    const auto name = DeviceNameReply(tag, st.values, count);
    CHECK(name.has_value() == (tag == "QN" && count == 1));
    if (name)
        CHECK(*name == v[0]);
    const auto serial = SerialNumberReply(tag, st.values, count);
    CHECK(serial.has_value() == (tag == "QSN"));
    if (serial)
        CHECK(*serial == ModelHex(ModelIntDef(v[0], 0), ModelIntDef(v[1], 0), ModelIntDef(v[2], 0),
                                  ModelIntDef(v[3], 0)));
    const auto calibrated = CalibratedReply(tag, st.values, count);
    CHECK(calibrated.has_value() == (tag == "QM" && count == 1));
    if (calibrated)
        CHECK(*calibrated == (ModelIntDef(v[0], 1) != 0));

    // The first number of the reply goes through the builders.
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t n = 0;
        if (ModelInt(v[i], n)) {
            CheckCommands(n, st.lastNumber);
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const std::size_t length = size - 1;

    static TState st = [] {
        TState fresh;
        fresh.line.reserve(MaxLineLength + 1);
        fresh.modelLine.reserve(MaxLineLength + 1);
        fresh.model.values.reserve(MaxLineLength + 1);
        return fresh;
    }();
    st.Reset();
    std::string &line = st.line;
    std::string &modelLine = st.modelLine;
    for (std::size_t at = 0; at < length; at += chunk) {
        const std::size_t end = at + chunk < length ? at + chunk : length;
        std::size_t from = at;
        for (std::size_t k = at; k < end; ++k) {
            if (stream[k] != LineEnd) {
                ModelAppend(modelLine, stream[k]);
                continue;
            }
            AppendToLine(line, std::string_view(stream + from, k - from));
            from = k + 1;
            CHECK(line == modelLine);
            CheckLine(line, st);
            line.clear();
            modelLine.clear();
        }
        AppendToLine(line, std::string_view(stream + from, end - from));
        CHECK(line == modelLine);
    }
    CheckCommands(st.lastNumber, ~st.lastNumber);
    return 0;
}
