/*
 * Builds the command texts and takes replies apart. Every command goes through Frame(), which adds
 * the leading "#" and the closing "!"; List() supplies the numbers for those that carry several.
 * ParseTaggedReply() works the other way on one received line and keeps no state between calls.
 */
#include "DriverProtocol.h"

namespace mirelto {

namespace {

std::string Frame(const std::string &body)
{
    return "#" + body + "!";
}

// Each value brings its own leading semicolon, so the list joins straight onto the tag:
// SetSpeeds(1, 2, 3) gives "#SS;1;2;3!".
std::string List(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += ";" + std::to_string(v);
    return out;
}

bool IsBlank(char c)
{
    // The cast matters where char is signed: a byte above 0x7F would be negative there and count
    // as blank.
    return static_cast<unsigned char>(c) <= 0x20;
}

} // namespace

std::string QueryName() { return Frame("QN"); }
std::string QueryCalibration() { return Frame("QM"); }
std::string QueryFirmware() { return Frame("QF"); }
std::string QuerySerialNumber() { return Frame("QSN"); }
std::string QueryPosition() { return Frame("QP"); }
std::string QueryTemperature() { return Frame("QT"); }
std::string GetCurrents() { return Frame("GC"); }
std::string GetSpeeds() { return Frame("GS"); }
std::string MotorLock() { return Frame("MA"); }
std::string MotorFree() { return Frame("MF"); }
std::string StoreParameters() { return Frame("PS"); }
std::string GoTo(int64_t target) { return Frame("GT" + std::to_string(target)); }
std::string SetPosition(int64_t position) { return Frame("SP" + std::to_string(position)); }

std::string SetCurrents(int hold, int run, int acceleration, int deceleration)
{
    return Frame("SC" + List({hold, run, acceleration, deceleration}));
}

std::string SetSpeeds(int acceleration, int run, int deceleration)
{
    return Frame("SS" + List({acceleration, run, deceleration}));
}

std::optional<TTaggedReply> ParseTaggedReply(const std::string &line)
{
    std::string body;
    if (line.compare(0, 2, "QN") == 0) {
        body = line;
    } else {
        size_t end = line.size();
        while (end > 0 && IsBlank(line[end - 1]))
            --end;
        // The "!" must be the last character that is not blank.
        if (end == 0 || line[end - 1] != '!')
            return std::nullopt;
        --end;
        while (end > 0 && IsBlank(line[end - 1]))
            --end;
        size_t begin = 0;
        while (begin < end && IsBlank(line[begin]))
            ++begin;
        body = line.substr(begin, end - begin);
    }
    const size_t semi = body.find(';');
    if (semi == std::string::npos)
        return std::nullopt;
    TTaggedReply reply;
    reply.tag = body.substr(0, semi);
    std::string rest = body.substr(semi + 1);
    // A ";" right before the end adds no empty value.
    if (!rest.empty() && rest.back() == ';' && line.compare(0, 2, "QN") != 0)
        rest.pop_back();
    // An empty rest still yields one empty value, so "QP;!" gives the tag QP with a single empty
    // string, while "GC;1;2;!" gives 1 and 2. Whatever follows the twentieth value is dropped.
    size_t pos = 0;
    while (reply.values.size() < 20) {
        const size_t next = rest.find(';', pos);
        reply.values.push_back(rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return reply;
}

} // namespace mirelto
