#pragma once

#include "FocuserWorker.h"

#include <QObject>
#include <QThread>

#include <functional>

// The focuser as the Alpaca server's thread sees it. Reads are answered from
// the state the worker last published, at once, whatever the focuser is
// doing; commands are queued to the worker. A move counts as under way from
// the moment it is queued, so that IsMoving is never false between Move and
// the focuser's start.
//
// Positions here are Alpaca positions, 0..MaxStep: the core's client
// positions (already never negative for the SCT model), mirrored
// (MaxStep - p) when the direction is reversed. Reverse swaps the direction
// of "outward" as the step buttons of the manager and the INDI driver's
// relative moves do: an Alpaca client moves by absolute targets only, so a
// reversed focuser counts its positions the other way.
class TAlpacaFocuser : public QObject
{
    Q_OBJECT

public:
    using TDone = std::function<void(const QString &error)>;

    explicit TAlpacaFocuser(QObject *parent = nullptr);
    ~TAlpacaFocuser() override;

    const TFocuserState &State() const { return state; }
    bool Connected() const { return state.link == TMireltoFocuserCore::TLinkState::Ok; }
    // True from Connect() or Disconnect() until it is done, as the
    // asynchronous pair has it: a client waits while Connecting is true and
    // then reads the outcome in Connected.
    bool Connecting() const { return state.connecting || pendingLinkChanges > 0; }
    // Connected once the connections and disconnections asked for are done,
    // as far as can be told now.
    bool WillBeConnected() const { return pendingLinkChanges > 0 ? connectAskedLast : Connected(); }
    bool IsMoving() const { return state.busy || pendingMoves > 0; }
    qint64 Position() const;
    // The message for a call that needs the focuser while it is not
    // connected: why (lost, or never connected).
    QString NotConnectedMessage() const;

    void SetSettings(const TMotionSettings &settings);
    const TMotionSettings &Settings() const { return settings; }

    void Connect(const QString &path, TDone done);
    // why: the reason that clients which still use the focuser are given.
    void Disconnect(TDone done, const QString &why = QString());
    // target is clamped to 0..MaxStep.
    void Move(qint64 target, TDone done = {});
    void Halt(TDone done = {});
    void WriteCurrents(const FocuserProtocol::TCurrents &currents, TDone done);
    void WriteSpeeds(const FocuserProtocol::TSpeeds &speeds, TDone done);
    void ApplyPreset(FocuserProtocol::TPreset preset, TDone done);
    void StoreParameters(TDone done);
    void SetLocked(bool on, TDone done);
    // Switches the temperature compensation, as a change of the settings
    // (which the server keeps); done once the core has it.
    void SetTempCompensation(bool on, TDone done = {});
    // The temperature compensation as the core last published it, in Alpaca
    // positions (its switch and parameters are among the settings).
    // Available while the sensor gives readings.
    bool TempCompAvailable() const { return Connected() && state.compensation.sensorAvailable; }
    std::optional<qint64> CompensationReferencePosition() const;
    qint64 CompensationAppliedOffset() const;
    // The coefficient the focus points suggest, in steps per degree of
    // Alpaca positions.
    TCoefficientFit::TResult Suggestion() const;
    // The focus points the compensation's suggestion is fitted to, in
    // Alpaca positions (the history's), in place of the core's own.
    void SetFocusPoints(const std::vector<TCoefficientFit::TFocusPoint> &points);

    // A protocol command of a client (already read with
    // FocuserProtocol::ParseCommand), run in the worker's queue between the
    // server's own polls.
    struct TCommandAnswer
    {
        TMireltoFocuserCore::TPassResult result = TMireltoFocuserCore::TPassResult::NotConnected;
        QString reply;
        // Why, when it did not answer or is not connected.
        QString message;
    };
    void Command(const FocuserProtocol::TParsedCommand &command, const QString &text,
                 std::function<void(const TCommandAnswer &)> done);

signals:
    void StateChanged();
    void LogLine(const QString &text);
    // A client's move: from the position it stood at to the target
    // (clamped) when it is queued, in Alpaca positions; one sent as a
    // protocol command (the action) once it has ended, to where it ended.
    void MoveQueued(qint64 from, qint64 to);
    // A correction of the temperature compensation ended, in Alpaca
    // positions.
    void CorrectionMade(qint64 from, qint64 to);

private:
    void Queue(TFocuserWorker::TJob job, TDone done);

    QThread thread;
    TFocuserWorker *worker;
    TFocuserState state;
    TMotionSettings settings;
    int pendingMoves = 0;
    int pendingLinkChanges = 0;
    bool connectAskedLast = false;
    void SendFocusPoints();
    std::vector<TCoefficientFit::TFocusPoint> focusPoints;
    bool focusPointsGiven = false;
    // A move sent as a protocol command, until it ends.
    bool commandMove = false;
    qint64 commandMoveFrom = 0;
};
