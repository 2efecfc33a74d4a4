#include "MireltoFocuserCore.h"

#include "FocuserProtocol.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

std::string Quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        }
    }
    return out + "\"";
}

// A whole decimal integer in 32-bit range, as the focuser writes positions.
std::optional<int64_t> StrictInteger(const std::string &text)
{
    if (text.empty() || text.size() > 11)
        return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return std::nullopt;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return v;
}

// "21.50", "-3.25": digits with one decimal point.
std::optional<double> StrictDecimal(const std::string &text)
{
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    int points = 0;
    int digits = 0;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] == '.')
            ++points;
        else if (text[k] >= '0' && text[k] <= '9')
            ++digits;
        else
            return std::nullopt;
    }
    if (points != 1 || digits == 0)
        return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

namespace proto = FocuserProtocol;

struct TTagged
{
    std::string tag;
    proto::TValueSlots slots;
    size_t count = 0;
};

std::optional<TTagged> Split(const std::string &line)
{
    TTagged t;
    if (!proto::SplitTaggedReply(line, t.tag, t.slots, t.count))
        return std::nullopt;
    return t;
}

// A tagged reply with the tag and count awaited and only integer values:
// the focuser's own answers always are; anything else is noise on the line.
std::optional<TTagged> TaggedIntegers(const std::string &line, const char *tag, size_t count)
{
    std::optional<TTagged> t = Split(line);
    if (!t || t->tag != tag || t->count != count)
        return std::nullopt;
    for (size_t i = 0; i < count; ++i)
        if (!proto::ParseInt(t->slots[i]))
            return std::nullopt;
    return t;
}

} // namespace

TMireltoFocuserCore::TCurrents TMireltoFocuserCore::PresetCurrents(TPreset preset)
{
    // hold, run, acceleration, deceleration; the hold current of the heavier
    // presets is more than the focuser takes and is sent at its limit, as the
    // manager does.
    switch (preset) {
    case TPreset::LightAndFast:
    case TPreset::Default:
        return {{10, 10, 10, 10}};
    case TPreset::Medium:
        return {{10, 15, 15, 15}};
    case TPreset::HeavyAndSlow:
        return {{10, 20, 20, 20}};
    }
    return {{10, 10, 10, 10}};
}

TMireltoFocuserCore::TSpeeds TMireltoFocuserCore::PresetSpeeds(TPreset preset)
{
    // acceleration, run, deceleration
    switch (preset) {
    case TPreset::LightAndFast:
    case TPreset::Default:
        return {{138, 65, 138}};
    case TPreset::Medium:
        return {{70, 40, 70}};
    case TPreset::HeavyAndSlow:
        return {{50, 25, 50}};
    }
    return {{138, 65, 138}};
}

TMireltoFocuserCore::TMireltoFocuserCore(TFocuserPort &p, TListener &l)
    : port(p)
    , listener(l)
{
}

TMireltoFocuserCore::~TMireltoFocuserCore()
{
    port.Close();
}

void TMireltoFocuserCore::SetBacklash(bool enabled, int32_t steps)
{
    backlashEnabled = enabled;
    backlashSteps = steps;
}

int64_t TMireltoFocuserCore::ClampClient(int64_t client) const
{
    return std::clamp<int64_t>(client, 0, int64_t(maxPosition));
}

// ---------------------------------------------------------------------------
// Exchanges

bool TMireltoFocuserCore::Fits(TExpect expect, const std::string &line) const
{
    switch (expect) {
    case TExpect::Any:
        return true;
    case TExpect::Integer:
        return StrictInteger(line).has_value();
    case TExpect::Temperature:
        switch (proto::ClassifyTemperature(line)) {
        case proto::TTemperatureReply::NoSensor:
            return true;
        case proto::TTemperatureReply::Reading:
            return StrictDecimal(line).has_value();
        case proto::TTemperatureReply::Ignored:
            // "21" is an answer that carries no reading; noise is not.
            return StrictInteger(line).has_value();
        }
        return false;
    case TExpect::Text:
        return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7F && c != ';' && c != '!' && c != '#';
        });
    case TExpect::Name:
        // Any name reply counts (a wrong name is an answer, not noise).
        return line.compare(0, 3, "QN;") == 0;
    case TExpect::Calibration: {
        const std::optional<TTagged> t = Split(line);
        return t && proto::CalibratedReply(t->tag, t->slots, t->count).has_value();
    }
    case TExpect::SerialNumber:
        return TaggedIntegers(line, "QSN", 4).has_value();
    case TExpect::Currents:
        return TaggedIntegers(line, "GC", 4).has_value();
    case TExpect::Speeds:
        return TaggedIntegers(line, "GS", 3).has_value();
    }
    return false;
}

TMireltoFocuserCore::TResult TMireltoFocuserCore::ReadReply(TExpect expect, std::string *reply)
{
    std::string error;
    int skipped = 0;
    for (;;) {
        std::string line;
        const TFocuserPort::TStatus st = port.ReadLine(&line, ReplyTimeoutMs, &error);
        if (st == TFocuserPort::TStatus::Failed) {
            LoseLink(error);
            return TResult::Lost;
        }
        if (st == TFocuserPort::TStatus::Timeout)
            return TResult::NoReply;
        if (Fits(expect, line)) {
            *reply = line;
            break;
        }
        listener.Log(TLogLevel::Debug, "Skipped the line " + Quote(line) + " from the focuser.");
        if (++skipped >= MaxSkippedLines)
            return TResult::NoReply;
    }
    // Noise sent in the same burst as the answer comes before it: a later
    // line already here that fits is the real answer.
    for (;;) {
        std::string line;
        if (port.ReadLine(&line, 0, &error) != TFocuserPort::TStatus::Ok)
            break;
        if (Fits(expect, line))
            *reply = line;
    }
    return TResult::Ok;
}

TMireltoFocuserCore::TResult TMireltoFocuserCore::Exchange(const std::string &command, TExpect expect,
                                                            std::string *reply)
{
    if (linkState != TLinkState::Ok || !port.IsOpen())
        return TResult::Lost;
    port.DiscardInput();
    std::string error;
    if (port.Write(command, &error) != TFocuserPort::TStatus::Ok) {
        LoseLink(error);
        return TResult::Lost;
    }
    std::string line;
    const TResult result = ReadReply(expect, &line);
    if (result == TResult::Ok) {
        missedReplies = 0;
        if (reply)
            *reply = line;
        return result;
    }
    if (result == TResult::NoReply) {
        if (!reconnecting)
            listener.Log(TLogLevel::Warning, "No answer to " + command + " from the focuser.");
        if (++missedReplies >= MaxMissedReplies) {
            silentLoss = true;
            LoseLink("the focuser on " + path + " does not answer");
            return TResult::Lost;
        }
    }
    return result;
}

bool TMireltoFocuserCore::Send(const std::string &command)
{
    if (linkState != TLinkState::Ok) {
        listener.Log(TLogLevel::Error, "The focuser is not connected: " + command + " was not sent.");
        return false;
    }
    return Exchange(command, TExpect::Any, nullptr) == TResult::Ok;
}

void TMireltoFocuserCore::LoseLink(const std::string &why)
{
    // A focuser that only fell silent keeps its port (and the port's lock):
    // it is asked again on the same line, and no other program can take the
    // port meanwhile. A port that failed is closed.
    if (!silentLoss)
        port.Close();
    if (reconnecting) {
        linkState = TLinkState::Lost;
        return;
    }
    if (linkState != TLinkState::Ok)
        return;
    linkState = TLinkState::Lost;
    retryCountdown = silentLoss ? SilentRetryTicks : 0;
    if (move.active)
        FinishMove(TMotionState::Alert, "The move was cut short: the focuser was lost.");
    listener.LinkStateChanged("Lost the focuser (" + why + "). It is reconnected when it answers on " + path
                              + " again.");
}

// ---------------------------------------------------------------------------
// Connection

bool TMireltoFocuserCore::Connect(const std::string &p, std::string *error)
{
    Disconnect();
    path = p;
    if (!port.Open(path, error))
        return false;
    linkState = TLinkState::Ok;
    missedReplies = 0;
    silentLoss = false;
    if (!Handshake(error)) {
        port.Close();
        linkState = TLinkState::Closed;
        return false;
    }
    return true;
}

void TMireltoFocuserCore::Disconnect()
{
    port.Close();
    linkState = TLinkState::Closed;
    move = TMove{};
    motionState = TMotionState::Idle;
}

bool TMireltoFocuserCore::Handshake(std::string *error)
{
    const auto failed = [&](const std::string &what) {
        *error = what;
        return false;
    };
    const std::string silent = "The device on " + path + " does not answer as a MIRELTO focuser.";

    std::string reply;
    if (Exchange(proto::QueryDeviceName(), TExpect::Name, &reply) != TResult::Ok)
        return failed(silent);
    // The name reply is taken whole: "QN;MIRELTO!" is another name.
    const std::optional<TTagged> tagged = Split(reply);
    const std::optional<std::string> name =
        tagged ? proto::DeviceNameReply(tagged->tag, tagged->slots, tagged->count) : std::nullopt;
    if (!name || *name != proto::DeviceName)
        return failed("The device on " + path + " is not a MIRELTO focuser: it calls itself " + Quote(reply) + ".");

    if (Exchange(proto::FreeMotor(), TExpect::Any, nullptr) != TResult::Ok)
        return failed(silent);
    locked = false;

    if (Exchange(proto::QueryCalibrated(), TExpect::Calibration, &reply) != TResult::Ok)
        return failed(silent);
    const std::optional<TTagged> qm = Split(reply);
    calibrated = proto::CalibratedReply(qm->tag, qm->slots, qm->count).value_or(true);
    // Said once per connection, not again at every return of the focuser.
    if (!calibrated && !reconnecting)
        listener.Log(TLogLevel::Warning,
                     "The focuser's travel is not calibrated: run the configuration wizard of MireltoManager.");

    if (Exchange(proto::QueryFirmware(), TExpect::Text, &reply) != TResult::Ok)
        return failed(silent);
    firmware = reply;

    if (Exchange(proto::QuerySerialNumber(), TExpect::SerialNumber, &reply) != TResult::Ok)
        return failed(silent);
    const std::optional<TTagged> serial = Split(reply);
    serialNumber = proto::SerialNumberReply(serial->tag, serial->slots, serial->count).value_or(std::string());

    if (!ReadDriveSettings())
        return failed(silent);

    if (Exchange(proto::QueryPosition(), TExpect::Integer, &reply) != TResult::Ok)
        return failed(silent);
    devicePosition = *StrictInteger(reply);
    move = TMove{};
    move.finalTarget = move.legTarget = devicePosition;
    motionState = TMotionState::Idle;
    listener.LockChanged();
    listener.DriveSettingsChanged();
    listener.PositionChanged(std::string());
    return true;
}

bool TMireltoFocuserCore::ReadDriveSettings()
{
    std::string reply;
    if (Exchange(proto::GetCurrents(), TExpect::Currents, &reply) != TResult::Ok)
        return false;
    const std::optional<TTagged> gc = Split(reply);
    const std::optional<proto::TCurrents> c = proto::CurrentsReply(gc->tag, gc->slots, gc->count);
    currents = {{c->hold, c->run, c->accel, c->decel}};
    if (Exchange(proto::GetSpeeds(), TExpect::Speeds, &reply) != TResult::Ok)
        return false;
    const std::optional<TTagged> gs = Split(reply);
    const std::optional<proto::TSpeeds> s = proto::SpeedsReply(gs->tag, gs->slots, gs->count);
    speeds = {{s->accel, s->run, s->decel}};
    return true;
}

bool TMireltoFocuserCore::TryReconnect()
{
    // An unplugged device is looked for by its path alone: nothing is
    // opened, nothing is logged, until it is back.
    if (!port.PathExists(path))
        return false;
    if (retryCountdown > 0) {
        --retryCountdown;
        return false;
    }
    std::string error;
    if (!port.IsOpen() && !port.Open(path, &error)) {
        listener.Log(TLogLevel::Debug, error);
        retryCountdown = SilentRetryTicks;
        return false;
    }
    linkState = TLinkState::Ok;
    missedReplies = 0;
    reconnecting = true;
    const bool back = Handshake(&error);
    reconnecting = false;
    if (!back) {
        if (!silentLoss || !port.IsOpen())
            port.Close();
        linkState = TLinkState::Lost;
        retryCountdown = SilentRetryTicks;
        return false;
    }
    silentLoss = false;
    listener.LinkStateChanged("The focuser on " + path + " is back.");
    return true;
}

void TMireltoFocuserCore::SetPollingPeriod(int ms)
{
    pollingPeriodMs = std::max(ms, MovePollMs);
}

int TMireltoFocuserCore::NextTickMs() const
{
    if (linkState == TLinkState::Lost)
        return LostCheckMs;
    if (linkState == TLinkState::Ok && move.active)
        return MovePollMs;
    return pollingPeriodMs;
}

void TMireltoFocuserCore::Tick()
{
    // The owner waited what NextTickMs() said before this call.
    const int interval = NextTickMs();
    if (linkState == TLinkState::Lost) {
        TryReconnect();
        return;
    }
    if (linkState != TLinkState::Ok)
        return;
    PollPosition(interval);
    // The temperature changes slowly: during a move it is still asked only
    // once per polling period, so that the position polls come on time.
    sinceTemperatureMs += interval;
    if (linkState == TLinkState::Ok && sinceTemperatureMs >= pollingPeriodMs) {
        sinceTemperatureMs = 0;
        PollTemperature();
    }
}

// ---------------------------------------------------------------------------
// Polling and motion

void TMireltoFocuserCore::PollPosition(int intervalMs)
{
    std::string reply;
    if (Exchange(proto::QueryPosition(), TExpect::Integer, &reply) != TResult::Ok)
        return;
    const int64_t now = *StrictInteger(reply);
    const bool changed = now != devicePosition;
    devicePosition = now;

    if (!move.active) {
        if (changed)
            listener.PositionChanged(std::string());
        return;
    }
    if (now == move.legTarget) {
        if (move.legTarget != move.finalTarget) {
            // The overshoot of the backlash compensation is done; the last
            // leg comes back to the target and the move stays busy.
            listener.PositionChanged(std::string());
            StartLeg(move.finalTarget);
            return;
        }
        FinishMove(TMotionState::Ok, std::string());
        return;
    }
    if (now == move.lastSeen) {
        // A focuser that stands still for a few polling periods will not
        // get there, however often it is asked.
        move.stillMs += intervalMs;
        if (move.stillMs >= StillPolls * pollingPeriodMs) {
            FinishMove(TMotionState::Alert, "The focuser stopped at " + std::to_string(ToClient(now))
                                                + " before reaching " + std::to_string(ToClient(move.finalTarget))
                                                + ".");
            return;
        }
    } else {
        move.stillMs = 0;
        move.lastSeen = now;
    }
    if (changed)
        listener.PositionChanged(std::string());
}

void TMireltoFocuserCore::PollTemperature()
{
    std::string reply;
    if (Exchange(proto::QueryTemperature(), TExpect::Temperature, &reply) != TResult::Ok)
        return;
    // "99.99" is the focuser's way of saying that it has no sensor; a reply
    // without a decimal point leaves the reading as it was.
    const proto::TTemperatureReply kind = proto::ClassifyTemperature(reply);
    if (kind == proto::TTemperatureReply::Ignored)
        return;
    const std::optional<double> t =
        kind == proto::TTemperatureReply::NoSensor ? std::nullopt : StrictDecimal(reply);
    if (t != temperature) {
        temperature = t;
        listener.TemperatureChanged();
    }
}

bool TMireltoFocuserCore::StartLeg(int64_t deviceTarget)
{
    move.legTarget = deviceTarget;
    move.lastSeen = devicePosition;
    move.stillMs = 0;
    if (!Send(proto::GoTo(int32_t(deviceTarget)))) {
        if (move.active)
            FinishMove(TMotionState::Alert, "The focuser did not take the move.");
        return false;
    }
    return true;
}

bool TMireltoFocuserCore::StartMove(int64_t clientTarget)
{
    if (linkState != TLinkState::Ok) {
        listener.Log(TLogLevel::Error, "The focuser is not connected.");
        return false;
    }
    const int64_t target = ClampClient(clientTarget);
    const int64_t from = Position();
    int64_t first = target;
    // Backlash: moves in the compensated direction (outward for positive
    // steps, inward for negative ones) go past the target by the steps and
    // come back, so that every move ends from the same side.
    if (backlashEnabled && backlashSteps != 0 && target != from && ((target > from) == (backlashSteps > 0)))
        first = ClampClient(target + backlashSteps);

    move = TMove{};
    move.active = true;
    move.finalTarget = ToDevice(target);
    motionState = TMotionState::Busy;
    if (!StartLeg(ToDevice(first)))
        return false;
    listener.PositionChanged(std::string());
    return true;
}

void TMireltoFocuserCore::FinishMove(TMotionState state, const std::string &message)
{
    move.active = false;
    motionState = state;
    listener.PositionChanged(message);
}

bool TMireltoFocuserCore::MoveAbsolute(uint32_t target)
{
    return StartMove(int64_t(target));
}

bool TMireltoFocuserCore::MoveRelative(bool outward, uint32_t steps)
{
    // Reverse swaps the direction on the host, as the manager's Reverse.
    const bool up = outward != reversed;
    return StartMove(Position() + (up ? int64_t(steps) : -int64_t(steps)));
}

bool TMireltoFocuserCore::Abort()
{
    // The manager's STOP: the command of the current hold state again.
    const bool ok = Send(locked ? proto::LockMotor() : proto::FreeMotor());
    if (ok && move.active) {
        move.active = false;
        motionState = TMotionState::Idle;
        listener.PositionChanged("Motion aborted.");
    }
    return ok;
}

bool TMireltoFocuserCore::Sync(uint32_t position)
{
    if (!Send(proto::SetReference(int32_t(ToDevice(int64_t(position))))))
        return false;
    const int64_t shift = ToDevice(int64_t(position)) - devicePosition;
    devicePosition = ToDevice(int64_t(position));
    // A move under way keeps going to the same physical place.
    if (move.active) {
        move.finalTarget += shift;
        move.legTarget += shift;
        move.lastSeen = devicePosition;
    } else {
        move.finalTarget = move.legTarget = devicePosition;
    }
    listener.PositionChanged(std::string());
    return true;
}

bool TMireltoFocuserCore::SetLocked(bool on)
{
    if (!Send(on ? proto::LockMotor() : proto::FreeMotor()))
        return false;
    locked = on;
    // Both commands stop the motor.
    if (move.active) {
        move.active = false;
        motionState = TMotionState::Idle;
        listener.PositionChanged(on ? "Motor locked: the move stopped." : "Motor released: the move stopped.");
    }
    listener.LockChanged();
    return true;
}

bool TMireltoFocuserCore::WriteCurrents(const TCurrents &values)
{
    TCurrents v = values;
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = std::clamp(v[i], 0, CurrentLimits[i]);
    if (!Send(proto::SetCurrents(v[0], v[1], v[2], v[3])))
        return false;
    const bool read = ReadDriveSettings();
    listener.DriveSettingsChanged();
    return read;
}

bool TMireltoFocuserCore::WriteSpeeds(const TSpeeds &values)
{
    TSpeeds v = values;
    for (int &x : v)
        x = std::clamp(x, 0, SpeedLimit);
    if (!Send(proto::SetSpeeds(v[0], v[1], v[2])))
        return false;
    const bool read = ReadDriveSettings();
    listener.DriveSettingsChanged();
    return read;
}

bool TMireltoFocuserCore::ApplyPreset(TPreset preset)
{
    const TCurrents c = PresetCurrents(preset);
    const TSpeeds s = PresetSpeeds(preset);
    if (!Send(proto::SetCurrents(c[0], c[1], c[2], c[3])) || !Send(proto::SetSpeeds(s[0], s[1], s[2])))
        return false;
    const bool read = ReadDriveSettings();
    listener.DriveSettingsChanged();
    return read;
}

bool TMireltoFocuserCore::StoreParameters()
{
    return Send(proto::StoreParameters());
}
