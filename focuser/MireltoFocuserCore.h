#pragma once

#include "FocuserPort.h"
#include "FocuserProtocol.h"
#include "TTempCompensation.h"
#include "WireLog.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The focuser as a driver sees it, independent of any client protocol: the
// handshake, polling, moves with their state, host-side reverse and backlash,
// the mapping of client positions to device positions, the drive settings,
// and the handling of a focuser that falls silent or is unplugged.
//
// Everything is synchronous: every call runs whole exchanges on the port,
// one command outstanding, each reply awaited with a time-out. Events come
// back through TListener, from inside the call that caused them.
//
// The owner drives the core with one single-shot timer: after Connect(),
// after every Tick() and after a move is started, it (re)arms the timer
// with NextTickMs() and calls Tick() when it fires:
//
//     core.SetPollingPeriod(periodMs);        // whenever the user changes it
//     if (core.MoveAbsolute(target))
//         timer.start(core.NextTickMs());     // the first check comes soon
//     ...
//     void OnTimer() { core.Tick(); timer.start(core.NextTickMs()); }
//
// While a move is under way the position is asked every MovePollMs, so that
// the end of the move is seen soon after the focuser gets there; otherwise
// position and temperature are asked once per polling period.
//
// Client positions are never negative. With negative travel (the SCT model,
// whose travel runs from 0 down to -1270000) a client position p is the
// device position -p.
class TMireltoFocuserCore
{
public:
    enum class TMotionState { Idle, Busy, Ok, Alert };
    enum class TLinkState { Closed, Ok, Lost };
    enum class TLogLevel { Debug, Info, Warning, Error };

    class TListener
    {
    public:
        virtual ~TListener() = default;
        // Position() or MotionState() changed; message is empty or says why.
        virtual void PositionChanged(const std::string &message) = 0;
        virtual void TemperatureChanged() = 0;
        virtual void DriveSettingsChanged() = 0;
        virtual void LockChanged() = 0;
        virtual void LinkStateChanged(const std::string &message) = 0;
        virtual void Log(TLogLevel level, const std::string &text) = 0;
        // The temperature compensation's state changed (switched, a new
        // reference, a correction, the sensor lost or back, a new
        // suggestion); message is empty or says what clients should know.
        virtual void CompensationChanged(const std::string &) {}
    };

    static constexpr int ReplyTimeoutMs = 1000;
    // Lines that do not fit the awaited reply and are passed over before the
    // command counts as unanswered.
    static constexpr int MaxSkippedLines = 4;
    // Unanswered commands in a row after which the focuser counts as lost.
    static constexpr int MaxMissedReplies = 2;
    // Polling periods with an unchanged position that end a move.
    static constexpr int StillPolls = 3;
    // The position poll while a move is under way: a "#QP!" exchange takes
    // about 10 ms at 9600 baud, so this keeps the line mostly free.
    static constexpr int MovePollMs = 100;
    // How often the path of a lost focuser is looked at.
    static constexpr int LostCheckMs = 500;
    // Ticks between two attempts to reach a focuser that is there but silent.
    static constexpr int SilentRetryTicks = 5;
    static constexpr int DefaultPollingPeriodMs = 400;
    // How much longer than the polling period a poll's reply is given to
    // clients of the hub in place of their own poll (see PassThrough).
    static constexpr int FreshSlackMs = MovePollMs / 2;
    // The SCT model's travel, from 0 to its fixed other end.
    static constexpr int64_t SctTravel = -int64_t(FocuserProtocol::SctOuterEnd);

    TMireltoFocuserCore(TFocuserPort &port, TListener &listener);
    ~TMireltoFocuserCore();

    TMireltoFocuserCore(const TMireltoFocuserCore &) = delete;
    TMireltoFocuserCore &operator=(const TMireltoFocuserCore &) = delete;

    // Opens the port and runs the handshake. On failure the port is closed
    // again and error tells the user why.
    bool Connect(const std::string &path, std::string *error);
    void Disconnect();
    // One poll: the position (and, once per polling period, the
    // temperature) while connected, motion bookkeeping, and the search for a
    // lost focuser.
    void Tick();
    // Milliseconds from now until the next Tick() is due: MovePollMs while a
    // move is under way, LostCheckMs while the focuser is lost, else the
    // polling period.
    int NextTickMs() const;
    // The idle polling period, in milliseconds (at least MovePollMs).
    void SetPollingPeriod(int ms);
    int PollingPeriod() const { return pollingPeriodMs; }

    // Host-side settings (the owner keeps them in its configuration).
    void SetReversed(bool on) { reversed = on; }
    bool Reversed() const { return reversed; }
    // Clients' positions change sign with it; the compensation's reference
    // and stay follow (as after a sync).
    void SetNegativeTravel(bool on);
    bool NegativeTravel() const { return negativeTravel; }
    void SetBacklash(bool enabled, int32_t steps);
    void SetMaxPosition(uint32_t max) { maxPosition = max; }
    uint32_t MaxPosition() const { return maxPosition; }

    // Moves return false (with a log line) when the command cannot go out.
    // Abort() and SetLocked() stop a move under way; it stays Busy until the
    // focuser has said where it stopped, so that the end state never comes
    // with the position of the poll before the stop.
    bool MoveAbsolute(uint32_t target);
    bool MoveRelative(bool outward, uint32_t steps);
    bool Abort();
    bool Sync(uint32_t position);
    bool SetLocked(bool on);
    // The drive settings are sent within FocuserProtocol's limits (a preset's
    // hold current above the limit at the limit, as the manager does).
    bool WriteCurrents(const FocuserProtocol::TCurrents &values);
    bool WriteSpeeds(const FocuserProtocol::TSpeeds &values);
    bool ApplyPreset(FocuserProtocol::TPreset preset);
    bool StoreParameters();

    // A command from a client of the hub (checked with
    // FocuserProtocol::ParseCommand), exchanged like the core's own: its
    // reply line in reply. The core then knows what the command did (a move
    // under way, the lock, the drive settings, a new reference), so that
    // its own state and the other clients' stay right. A position or
    // temperature query is answered from the core's own last reply to it
    // while that is younger than the polling period (and FreshSlackMs),
    // without the wire: the core polls anyway, and clients that poll too
    // must not multiply the traffic.
    enum class TPassResult { Ok, NoReply, NotConnected };
    TPassResult PassThrough(const FocuserProtocol::TParsedCommand &command, const std::string &text,
                            std::string *reply);

    // Temperature compensation (see TTempCompensation). Switching it on
    // takes the reference at once when connected and standing, else when
    // the move under way or the connection ends; so does every client's
    // move that ends, and every (re)connection. Corrections are moves of
    // the core's own, made at a Tick() while no move is under way and
    // nothing holds them; a client's move replaces one under way.
    void SetTempCompensation(bool on);
    bool TempCompensation() const { return compensation.Enabled(); }
    void SetTempCompensationParameters(const TTempCompensation::TParameters &parameters);
    const TTempCompensation &Compensation() const { return compensation; }
    // Focus points kept elsewhere, in place of the night's own.
    void SetFocusPoints(std::vector<TCoefficientFit::TFocusPoint> points);
    // A front end holds corrections while they would spoil something (a
    // camera exposing); the one due is made at the first Tick() after.
    void HoldCorrections(bool hold) { correctionsHeld = hold; }
    bool CorrectionsHeld() const { return correctionsHeld; }
    // The core's monotonic clock in milliseconds (steady_clock unless
    // set): the averaging window and the focus points run on it.
    void SetClock(std::function<int64_t()> msNow);
    // Every command written and every line read, with the port's path: off
    // until the owner gives it a sink.
    TWireLog &WireLog() { return wireLog; }

    TLinkState LinkState() const { return linkState; }
    const std::string &Path() const { return path; }
    int64_t DevicePosition() const { return devicePosition; }
    // The client position (see the class comment).
    int64_t Position() const { return ToClient(devicePosition); }
    // The client target of the move under way, or of the last one.
    int64_t Target() const { return ToClient(move.finalTarget); }
    TMotionState MotionState() const { return motionState; }
    std::optional<double> Temperature() const { return temperature; }
    const std::string &Firmware() const { return firmware; }
    const std::string &SerialNumber() const { return serialNumber; }
    bool Calibrated() const { return calibrated; }
    bool Locked() const { return locked; }
    const FocuserProtocol::TCurrents &Currents() const { return currents; }
    const FocuserProtocol::TSpeeds &Speeds() const { return speeds; }

private:
    enum class TResult { Ok, NoReply, Lost };
    // A command's answer: the line as it came and what it says.
    struct TAnswer
    {
        std::string line;
        FocuserProtocol::TReply reply;
    };

    // Sends command and waits for the reply it expects (by the protocol
    // module's strict reading), passing over noise.
    TResult Exchange(const std::string &command, TAnswer *reply);
    TResult ReadReply(FocuserProtocol::TReplyType expect, TAnswer *answer);
    // The port's write and read, through the wire log.
    TFocuserPort::TStatus WriteCommand(const std::string &command, std::string *error);
    TFocuserPort::TStatus ReadLine(std::string *line, int timeoutMs, std::string *error);
    void LoseLink(const std::string &why);
    bool Handshake(std::string *error);
    bool TryReconnect();
    void PollPosition(int intervalMs);
    void PollTemperature();
    bool ReadDriveSettings();
    bool StartLeg(int64_t deviceTarget);
    bool StartMove(int64_t clientTarget, bool byCompensation = false);
    void Compensate();
    void TakeReading(std::optional<double> degrees);
    void TakeCompensationReference(const std::string &why);
    int64_t Now() const { return clock(); }
    void FinishMove(TMotionState state, const std::string &message);
    void AwaitStop(const std::string &message);
    bool Send(const std::string &command);

    void TakePassedReply(const FocuserProtocol::TParsedCommand &command, const TAnswer &answer);
    void TakeTemperature(const TAnswer &answer);
    // The last reply lines to the position and temperature queries, with
    // their time, for PassThrough.
    struct TLastReply
    {
        std::string line;
        std::chrono::steady_clock::time_point at;
        bool valid = false;
    };
    void Remember(TLastReply &last, const std::string &line);
    bool Fresh(const TLastReply &last) const;

    int64_t ToDevice(int64_t client) const { return negativeTravel ? -client : client; }
    int64_t ToClient(int64_t device) const { return negativeTravel ? -device : device; }
    int64_t ClampClient(int64_t client) const;

    TFocuserPort &port;
    TListener &listener;
    TWireLog wireLog;

    TLinkState linkState = TLinkState::Closed;
    std::string path;
    int missedReplies = 0;
    int retryCountdown = 0;
    int pollingPeriodMs = DefaultPollingPeriodMs;
    // Time since the temperature was last asked, counted in the intervals
    // that NextTickMs() gave.
    int sinceTemperatureMs = 0;
    bool silentLoss = false;
    // Set while a lost focuser is being tried again: failures are expected
    // and stay out of the log.
    bool reconnecting = false;

    bool reversed = false;
    bool negativeTravel = false;
    bool backlashEnabled = false;
    int32_t backlashSteps = 0;
    uint32_t maxPosition = 100000;

    int64_t devicePosition = 0;
    TMotionState motionState = TMotionState::Idle;
    struct TMove
    {
        bool active = false;
        int64_t finalTarget = 0;   // device
        int64_t legTarget = 0;     // device: the overshoot, then the final target
        int64_t lastSeen = 0;
        int stillMs = 0;           // since the position last changed
        // The motor was told to stop: the move ends, with stopMessage, at
        // the first position read after the stop.
        bool stopping = false;
        std::string stopMessage;
        // A correction of the temperature compensation, not a client's.
        bool byCompensation = false;
    } move;

    TTempCompensation compensation;
    bool correctionsHeld = false;
    std::function<int64_t()> clock;

    std::optional<double> temperature;
    std::string firmware;
    std::string serialNumber;
    bool calibrated = false;
    bool locked = false;
    FocuserProtocol::TCurrents currents{0, 0, 0, 0};
    FocuserProtocol::TSpeeds speeds{0, 0, 0};
    TLastReply lastPosition;
    TLastReply lastTemperature;
};
