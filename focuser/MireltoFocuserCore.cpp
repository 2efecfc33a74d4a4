#include "MireltoFocuserCore.h"

#include "FocuserProtocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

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

namespace proto = FocuserProtocol;

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Degrees(double value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f °C", value);
    return buf;
}

} // namespace

TMireltoFocuserCore::TMireltoFocuserCore(TFocuserPort &p, TListener &l)
    : port(p)
    , listener(l)
    , clock(SteadyMs)
{
}

void TMireltoFocuserCore::SetClock(std::function<int64_t()> msNow)
{
    clock = msNow ? std::move(msNow) : std::function<int64_t()>(SteadyMs);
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

// Every byte the core puts on the wire or takes from it passes these two.
TFocuserPort::TStatus TMireltoFocuserCore::WriteCommand(const std::string &command, std::string *error)
{
    wireLog.Sent(path, command);
    return port.Write(command, error);
}

TFocuserPort::TStatus TMireltoFocuserCore::ReadLine(std::string *line, int timeoutMs, std::string *error)
{
    const TFocuserPort::TStatus status = port.ReadLine(line, timeoutMs, error);
    if (status == TFocuserPort::TStatus::Ok)
        wireLog.Received(path, *line);
    return status;
}

TMireltoFocuserCore::TResult TMireltoFocuserCore::ReadReply(proto::TReplyType expect, TAnswer *answer)
{
    // Only the reply that the command expects, whole and well formed, is
    // its answer: anything else on the line is noise.
    std::string error;
    int skipped = 0;
    for (;;) {
        std::string line;
        const TFocuserPort::TStatus st = ReadLine(&line, ReplyTimeoutMs, &error);
        if (st == TFocuserPort::TStatus::Failed) {
            LoseLink(error);
            return TResult::Lost;
        }
        if (st == TFocuserPort::TStatus::Timeout)
            return TResult::NoReply;
        if (std::optional<proto::TReply> reply = proto::ReadReplyStrictly(expect, line)) {
            *answer = TAnswer{line, std::move(*reply)};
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
        if (ReadLine(&line, 0, &error) != TFocuserPort::TStatus::Ok)
            break;
        if (std::optional<proto::TReply> reply = proto::ReadReplyStrictly(expect, line))
            *answer = TAnswer{line, std::move(*reply)};
    }
    return TResult::Ok;
}

TMireltoFocuserCore::TResult TMireltoFocuserCore::Exchange(const std::string &command, TAnswer *reply)
{
    if (linkState != TLinkState::Ok || !port.IsOpen())
        return TResult::Lost;
    std::string error;
    if (wireLog.IsOn()) {
        // The log shows what is dropped, too: a late answer to an earlier
        // command is often the very thing a user's log must show.
        std::string late;
        while (ReadLine(&late, 0, &error) == TFocuserPort::TStatus::Ok) {
        }
    }
    port.DiscardInput();
    if (WriteCommand(command, &error) != TFocuserPort::TStatus::Ok) {
        LoseLink(error);
        return TResult::Lost;
    }
    TAnswer answer;
    const TResult result = ReadReply(proto::ExpectedReply(command), &answer);
    if (result == TResult::Ok) {
        missedReplies = 0;
        if (command == proto::QueryPosition())
            Remember(lastPosition, answer.line);
        else if (command == proto::QueryTemperature())
            Remember(lastTemperature, answer.line);
        if (reply)
            *reply = std::move(answer);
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
    return Exchange(command, nullptr) == TResult::Ok;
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
    compensation.ReadingsStopped(Now());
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
    if (linkState != TLinkState::Closed)
        compensation.ReadingsStopped(Now());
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

    TAnswer answer;
    if (Exchange(proto::QueryDeviceName(), &answer) != TResult::Ok)
        return failed(silent);
    // The name reply is taken whole: "QN;MIRELTO!" is another name.
    if (std::get<proto::TDeviceNameReply>(answer.reply).name != proto::DeviceName)
        return failed("The device on " + path + " is not a MIRELTO focuser: it calls itself " + Quote(answer.line)
                      + ".");

    if (Exchange(proto::FreeMotor(), nullptr) != TResult::Ok)
        return failed(silent);
    locked = false;

    if (Exchange(proto::QueryCalibrated(), &answer) != TResult::Ok)
        return failed(silent);
    calibrated = std::get<proto::TCalibrationReply>(answer.reply).calibrated;
    // Said once per connection, not again at every return of the focuser.
    if (!calibrated && !reconnecting)
        listener.Log(TLogLevel::Warning,
                     "The focuser's travel is not calibrated: run the configuration wizard of MireltoManager.");

    if (Exchange(proto::QueryFirmware(), &answer) != TResult::Ok)
        return failed(silent);
    firmware = std::get<proto::TFirmwareReply>(answer.reply).version;

    if (Exchange(proto::QuerySerialNumber(), &answer) != TResult::Ok)
        return failed(silent);
    serialNumber = std::get<proto::TSerialNumberReply>(answer.reply).text;

    if (!ReadDriveSettings())
        return failed(silent);

    if (Exchange(proto::QueryPosition(), &answer) != TResult::Ok)
        return failed(silent);
    devicePosition = std::get<proto::TPositionReply>(answer.reply).value;
    move = TMove{};
    move.finalTarget = move.legTarget = devicePosition;
    motionState = TMotionState::Idle;
    listener.LockChanged();
    listener.DriveSettingsChanged();
    listener.PositionChanged(std::string());
    // After a restart or a return the focuser may have been moved by hand,
    // or the night cooled while nobody watched: where it stands now is
    // where the user's focus is taken to be.
    if (compensation.Enabled())
        TakeCompensationReference(std::string());
    return true;
}

bool TMireltoFocuserCore::ReadDriveSettings()
{
    TAnswer answer;
    if (Exchange(proto::GetCurrents(), &answer) != TResult::Ok)
        return false;
    currents = std::get<proto::TCurrents>(answer.reply);
    if (Exchange(proto::GetSpeeds(), &answer) != TResult::Ok)
        return false;
    speeds = std::get<proto::TSpeeds>(answer.reply);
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
    Compensate();
}

// ---------------------------------------------------------------------------
// Polling and motion

void TMireltoFocuserCore::PollPosition(int intervalMs)
{
    TAnswer answer;
    if (Exchange(proto::QueryPosition(), &answer) != TResult::Ok)
        return;
    const int64_t now = std::get<proto::TPositionReply>(answer.reply).value;
    const bool changed = now != devicePosition;
    devicePosition = now;

    if (!move.active) {
        if (changed)
            listener.PositionChanged(std::string());
        return;
    }
    if (move.stopping) {
        FinishMove(TMotionState::Idle, move.stopMessage);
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
    TAnswer answer;
    if (Exchange(proto::QueryTemperature(), &answer) != TResult::Ok)
        return;
    TakeTemperature(answer);
}

void TMireltoFocuserCore::TakeTemperature(const TAnswer &answer)
{
    // "99.99" is the focuser's way of saying that it has no sensor; a reply
    // without a decimal point leaves the reading as it was.
    const auto &reading = std::get<proto::TTemperatureReading>(answer.reply);
    if (reading.kind == proto::TTemperatureReply::Ignored)
        return;
    const std::optional<double> t =
        reading.kind == proto::TTemperatureReply::NoSensor ? std::nullopt : std::optional<double>(reading.degrees);
    if (t != temperature) {
        temperature = t;
        listener.TemperatureChanged();
    }
    TakeReading(t);
}

// ---------------------------------------------------------------------------
// Temperature compensation

void TMireltoFocuserCore::TakeReading(std::optional<double> degrees)
{
    const bool had = compensation.SensorAvailable();
    const bool referenced = compensation.HasReference();
    compensation.AddReading(Now(), degrees);
    const bool has = compensation.SensorAvailable();
    if (had && !has) {
        const std::string text = "The focuser's temperature sensor gives no readings: no temperature compensation "
                                 "until it does.";
        if (compensation.Enabled())
            listener.Log(TLogLevel::Warning, text);
        listener.CompensationChanged(text);
    } else if (!had && has) {
        listener.CompensationChanged(compensation.Enabled() && !referenced && compensation.HasReference()
                                         ? "Temperature compensation: reference " +
                                               Degrees(*compensation.ReferenceTemperature()) + " at " +
                                               std::to_string(compensation.ReferencePosition()) + "."
                                         : std::string());
    }
}

void TMireltoFocuserCore::TakeCompensationReference(const std::string &why)
{
    compensation.TakeReference(Position());
    std::string text = "Temperature compensation: reference ";
    if (const std::optional<double> t = compensation.ReferenceTemperature())
        text += Degrees(*t) + " at " + std::to_string(Position());
    else
        text += "at " + std::to_string(Position()) + ", its temperature with the first reading";
    text += why.empty() ? "." : " (" + why + ").";
    listener.Log(TLogLevel::Info, text);
    listener.CompensationChanged(text);
}

void TMireltoFocuserCore::SetTempCompensation(bool on)
{
    if (on == compensation.Enabled())
        return;
    compensation.SetEnabled(on);
    if (on) {
        // Connected or not, moving or not: the end of the connection's
        // handshake, or of the move under way, takes it again.
        TakeCompensationReference("switched on");
        return;
    }
    listener.Log(TLogLevel::Info, "Temperature compensation switched off.");
    listener.CompensationChanged(std::string());
}

void TMireltoFocuserCore::SetTempCompensationParameters(const TTempCompensation::TParameters &parameters)
{
    // The reference stays: the new coefficient applies to the change since
    // the user last focused.
    compensation.SetParameters(parameters);
    listener.CompensationChanged(std::string());
}

void TMireltoFocuserCore::SetFocusPoints(std::vector<TCoefficientFit::TFocusPoint> points)
{
    compensation.SetFocusPoints(std::move(points));
    listener.CompensationChanged(std::string());
}

void TMireltoFocuserCore::Compensate()
{
    if (linkState != TLinkState::Ok || move.active || correctionsHeld)
        return;
    const std::optional<int64_t> due = compensation.DueOffset();
    if (!due)
        return;
    const int64_t wanted = compensation.ReferencePosition() + *due;
    const int64_t target = ClampClient(wanted);
    // The offset counts as applied even where a travel limit cut it short:
    // the next correction goes from the reference again, and one that
    // cannot be made is not tried at every poll.
    compensation.SetApplied(*due);
    const std::string average = Degrees(compensation.Average().value_or(0.0));
    if (target != wanted)
        listener.Log(TLogLevel::Warning, "Temperature compensation stopped at the travel limit " +
                                             std::to_string(target) + ": it wanted " + std::to_string(wanted) +
                                             " (" + average + ").");
    if (target == Position()) {
        listener.CompensationChanged(std::string());
        return;
    }
    listener.Log(TLogLevel::Info, "Temperature compensation: " + std::to_string(Position()) + " -> " +
                                      std::to_string(target) + " (" + average + ", offset " +
                                      std::to_string(*due) + ").");
    StartMove(target, true);
    listener.CompensationChanged(std::string());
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

bool TMireltoFocuserCore::StartMove(int64_t clientTarget, bool byCompensation)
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
    move.byCompensation = byCompensation;
    move.finalTarget = ToDevice(target);
    motionState = TMotionState::Busy;
    compensation.MoveStarted(Now(), !byCompensation);
    if (!StartLeg(ToDevice(first)))
        return false;
    listener.PositionChanged(std::string());
    return true;
}

void TMireltoFocuserCore::FinishMove(TMotionState state, const std::string &message)
{
    move.active = false;
    move.stopping = false;
    motionState = state;
    listener.PositionChanged(message);
    if (move.byCompensation) {
        if (state == TMotionState::Alert)
            listener.Log(TLogLevel::Warning, "A temperature correction did not get there: " + message);
        return;
    }
    // Wherever a client's move ended, the client left the focuser there:
    // its focus, and the new reference. A focuser that was lost is given
    // one when it is back.
    if (linkState != TLinkState::Ok)
        return;
    compensation.ClientMoveEnded(Now(), Position());
    if (compensation.Enabled())
        TakeCompensationReference("a client's move ended");
}

void TMireltoFocuserCore::AwaitStop(const std::string &message)
{
    // The last poll is up to MovePollMs old and the focuser went on since:
    // a client that reads the position once the move is over must get the
    // place where it stopped. It is asked at once; a read that goes
    // unanswered leaves the move Busy until a later poll is. A client that
    // stops a correction (abort, lock, release, directly or through the
    // pass-through) leaves the focuser where it stopped, as after a move of
    // its own.
    move.byCompensation = false;
    move.stopping = true;
    move.stopMessage = message;
    PollPosition(0);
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
    if (ok && move.active)
        AwaitStop("Motion aborted.");
    return ok;
}

void TMireltoFocuserCore::SetNegativeTravel(bool on)
{
    if (on == negativeTravel)
        return;
    negativeTravel = on;
    compensation.MirrorPositions();
}

bool TMireltoFocuserCore::Sync(uint32_t position)
{
    if (!Send(proto::SetReference(int32_t(ToDevice(int64_t(position))))))
        return false;
    compensation.ShiftReference(int64_t(position) - Position());
    const int64_t shift = ToDevice(int64_t(position)) - devicePosition;
    devicePosition = ToDevice(int64_t(position));
    lastPosition.valid = false;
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
    if (move.active)
        AwaitStop(on ? "Motor locked: the move stopped." : "Motor released: the move stopped.");
    listener.LockChanged();
    return true;
}

bool TMireltoFocuserCore::WriteCurrents(const proto::TCurrents &values)
{
    const proto::TCurrents v = proto::ClampToLimits(values);
    if (!Send(proto::SetCurrents(v.hold, v.run, v.accel, v.decel)))
        return false;
    const bool read = ReadDriveSettings();
    listener.DriveSettingsChanged();
    return read;
}

bool TMireltoFocuserCore::WriteSpeeds(const proto::TSpeeds &values)
{
    const proto::TSpeeds v = proto::ClampToLimits(values);
    if (!Send(proto::SetSpeeds(v.accel, v.run, v.decel)))
        return false;
    const bool read = ReadDriveSettings();
    listener.DriveSettingsChanged();
    return read;
}

bool TMireltoFocuserCore::ApplyPreset(proto::TPreset preset)
{
    // The hold current of the heavier presets is more than the focuser takes
    // and is sent at its limit, as the manager does.
    const proto::TDriveSettings values = proto::PresetSettings(preset);
    const proto::TCurrents c = proto::ClampToLimits(values.currents);
    const proto::TSpeeds s = proto::ClampToLimits(values.speeds);
    if (!Send(proto::SetCurrents(c.hold, c.run, c.accel, c.decel)) || !Send(proto::SetSpeeds(s.accel, s.run, s.decel)))
        return false;
    const bool read = ReadDriveSettings();
    listener.DriveSettingsChanged();
    return read;
}

bool TMireltoFocuserCore::StoreParameters()
{
    return Send(proto::StoreParameters());
}

// ---------------------------------------------------------------------------
// Commands of the hub's clients

void TMireltoFocuserCore::Remember(TLastReply &last, const std::string &line)
{
    last.line = line;
    last.at = std::chrono::steady_clock::now();
    last.valid = true;
}

bool TMireltoFocuserCore::Fresh(const TLastReply &last) const
{
    // The core's own polls come once per polling period plus the time the
    // exchanges and the timer take; a reply counts as fresh until the next
    // one is due, so that a client polling at the same rate never reaches
    // the wire.
    return last.valid
        && std::chrono::steady_clock::now() - last.at < std::chrono::milliseconds(pollingPeriodMs + FreshSlackMs);
}

TMireltoFocuserCore::TPassResult TMireltoFocuserCore::PassThrough(const proto::TParsedCommand &command,
                                                                  const std::string &text, std::string *reply)
{
    if (linkState != TLinkState::Ok)
        return TPassResult::NotConnected;
    if (command.command == proto::TCommand::QueryPosition && Fresh(lastPosition)) {
        *reply = lastPosition.line;
        return TPassResult::Ok;
    }
    if (command.command == proto::TCommand::QueryTemperature && Fresh(lastTemperature)) {
        *reply = lastTemperature.line;
        return TPassResult::Ok;
    }
    TAnswer answer;
    switch (Exchange(text, &answer)) {
    case TResult::Ok:
        break;
    case TResult::NoReply:
        return TPassResult::NoReply;
    case TResult::Lost:
        return TPassResult::NotConnected;
    }
    *reply = answer.line;
    TakePassedReply(command, answer);
    return TPassResult::Ok;
}

void TMireltoFocuserCore::TakePassedReply(const proto::TParsedCommand &command, const TAnswer &answer)
{
    using proto::TCommand;
    const auto stopMove = [this](const std::string &why) {
        if (!move.active)
            return;
        move.active = false;
        motionState = TMotionState::Idle;
        listener.PositionChanged(why);
    };
    switch (command.command) {
    case TCommand::QueryPosition:
    case TCommand::QueryPositionByGoTo: {
        const int64_t now = std::get<proto::TPositionReply>(answer.reply).value;
        if (now != devicePosition) {
            devicePosition = now;
            listener.PositionChanged(std::string());
        }
        break;
    }
    case TCommand::QueryTemperature:
        TakeTemperature(answer);
        break;
    case TCommand::QueryFirmware:
        firmware = std::get<proto::TFirmwareReply>(answer.reply).version;
        break;
    case TCommand::QuerySerialNumber:
        serialNumber = std::get<proto::TSerialNumberReply>(answer.reply).text;
        break;
    case TCommand::QueryCalibrated:
        calibrated = std::get<proto::TCalibrationReply>(answer.reply).calibrated;
        break;
    case TCommand::GetCurrents:
        currents = std::get<proto::TCurrents>(answer.reply);
        listener.DriveSettingsChanged();
        break;
    case TCommand::GetSpeeds:
        speeds = std::get<proto::TSpeeds>(answer.reply);
        listener.DriveSettingsChanged();
        break;
    case TCommand::SetCurrents:
        // What was sent (in the order on the wire); the client reads them
        // back as the manager does.
        currents = {command.values[0], command.values[1], command.values[2], command.values[3]};
        listener.DriveSettingsChanged();
        break;
    case TCommand::SetSpeeds:
        speeds = {command.values[0], command.values[1], command.values[2]};
        listener.DriveSettingsChanged();
        break;
    case TCommand::GoTo:
    case TCommand::JogIn:
    case TCommand::JogOut: {
        // A move of the client's own, to a device position, without the
        // core's backlash. A jog has no target: it runs until the motor is
        // released or stands at the end of its travel, which the polls see
        // as a stop short of a target that cannot be reached.
        int64_t target = command.values[0];
        if (command.command == TCommand::JogIn)
            target = std::numeric_limits<int32_t>::max();
        else if (command.command == TCommand::JogOut)
            target = std::numeric_limits<int32_t>::min();
        move = TMove{};
        move.active = true;
        move.finalTarget = move.legTarget = target;
        move.lastSeen = devicePosition;
        motionState = TMotionState::Busy;
        compensation.MoveStarted(Now(), true);
        listener.PositionChanged(std::string());
        break;
    }
    case TCommand::SetReference:
    case TCommand::MarkInnerEnd: {
        // The place the focuser stands gets a new number; a move under way
        // keeps going to the same physical place. Marking the inner end
        // also stops the motor.
        const int64_t value = command.command == TCommand::SetReference ? command.values[0] : 0;
        const int64_t shift = value - devicePosition;
        compensation.ShiftReference(ToClient(value) - ToClient(devicePosition));
        devicePosition = value;
        lastPosition.valid = false;
        if (command.command == TCommand::MarkInnerEnd) {
            stopMove("The inner end of the travel was marked: the move stopped.");
        } else if (move.active && std::abs(move.finalTarget) < std::numeric_limits<int32_t>::max()) {
            move.finalTarget += shift;
            move.legTarget += shift;
            move.lastSeen = devicePosition;
        }
        if (!move.active)
            move.finalTarget = move.legTarget = devicePosition;
        listener.PositionChanged(std::string());
        break;
    }
    case TCommand::LockMotor:
    case TCommand::FreeMotor: {
        // Both stop the motor (and end a jog). As with the core's own stop,
        // the move ends with the place the focuser stopped at, not the last
        // poll's.
        const bool on = command.command == TCommand::LockMotor;
        locked = on;
        if (move.active)
            AwaitStop(on ? "Motor locked: the move stopped." : "Motor released: the move stopped.");
        listener.LockChanged();
        break;
    }
    case TCommand::QueryDeviceName:
    case TCommand::StoreParameters:
    case TCommand::MarkOuterEnd:
    case TCommand::MarkSctOuterEnd:
    case TCommand::EnterFirmwareUpgrade:
        break;
    }
}
