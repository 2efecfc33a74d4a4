#pragma once

#include "MireltoFocuserCore.h"
#include "PosixFocuserPort.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

// What the server knows of the focuser, as last published by the worker.
struct TFocuserState
{
    TMireltoFocuserCore::TLinkState link = TMireltoFocuserCore::TLinkState::Closed;
    bool connecting = false;
    // The core's client position (never negative for the SCT model).
    qint64 position = 0;
    bool busy = false;
    // The temperature has been asked for since the connection was made.
    bool temperatureKnown = false;
    std::optional<double> temperature;
    QString path;
    QString firmware;
    QString serialNumber;
    bool calibrated = false;
    bool locked = false;
    FocuserProtocol::TCurrents currents{0, 0, 0, 0};
    FocuserProtocol::TSpeeds speeds{0, 0, 0};
    // Why the link was lost, or the last connection failed.
    QString linkMessage;
    // The focus points the compensation's suggested coefficient rests on.
    int focusPoints = 0;
    // The temperature compensation as the core has it, in the core's
    // client positions (its coefficient counts them too).
    struct TCompensation
    {
        bool enabled = false;
        bool sensorAvailable = false;
        TTempCompensation::TParameters parameters;
        std::optional<double> average;
        // Both or neither: a reference waits for its first reading.
        std::optional<double> referenceTemperature;
        std::optional<qint64> referencePosition;
        qint64 appliedOffset = 0;
        TCoefficientFit::TResult suggestion;

        bool operator==(const TCompensation &o) const;
    } compensation;

    bool operator==(const TFocuserState &o) const;
    bool operator!=(const TFocuserState &o) const { return !(*this == o); }
};

// Host-side settings of the focuser's moves.
struct TMotionSettings
{
    bool reversed = false;
    bool negativeTravel = false;
    bool backlashEnabled = false;
    int backlashSteps = 0;
    quint32 maxPosition = quint32(TMireltoFocuserCore::SctTravel);
    // The temperature compensation's coefficient, in steps per degree C of
    // the positions a client of the server sees (mirrored when reversed).
    double compensationCoefficient = 0.0;
    // The compensation's switch, averaging window and smallest correction.
    bool compensationEnabled = false;
    int compensationWindowSeconds = TTempCompensation::TParameters{}.windowSeconds;
    int compensationSmallestCorrection = TTempCompensation::TParameters{}.smallestCorrection;
};

// The focuser core on a thread of its own. The core is synchronous: every
// exchange waits for the focuser's reply (about 17 ms for a poll pair, up to
// a second for a silent focuser), so it must not run where network clients
// are answered. The worker owns the port and the core, drives Tick() with a
// timer of its own thread, and runs the commands queued to it one after the
// other, so the wire carries one command at a time. After each step it
// publishes the state to the owner's thread.
//
// Run() queues a job; its completion is queued back to the receiver's
// thread. Nothing of the worker is touched from another thread.
class TFocuserWorker : public QObject, private TMireltoFocuserCore::TListener
{
    Q_OBJECT

public:
    TFocuserWorker();
    ~TFocuserWorker() override;

    // Whether the workers made from now on write the wire log of their
    // focuser to standard error (the server's --wire-log).
    static void SetWireLogging(bool on);

    // A job on the core, run on the worker's thread. Its text result (empty
    // for success) is delivered to done on receiver's thread.
    using TJob = std::function<QString(TFocuserWorker &)>;
    void Run(TJob job, QObject *receiver, std::function<void(const QString &)> done);

    // For jobs: the core, and the operations that need more than one call.
    TMireltoFocuserCore &Core() { return core; }
    QString Connect(const QString &path);
    // why: what the state says afterwards (who disconnected it), for the
    // clients that still use the focuser.
    void Disconnect(const QString &why = QString());
    void ApplySettings(const TMotionSettings &settings);

    // A client's move replaces a correction under way: the correction
    // ends where the focuser is now.
    void ClientMoveStarts();

signals:
    void StateChanged(const TFocuserState &state);
    void LogLine(const QString &text);
    // A correction of the temperature compensation has ended, in the
    // core's client positions.
    void CorrectionMade(qint64 from, qint64 to);

private:
    void PositionChanged(const std::string &message) override;
    void TemperatureChanged() override;
    void DriveSettingsChanged() override;
    void LockChanged() override;
    void LinkStateChanged(const std::string &message) override;
    void Log(TMireltoFocuserCore::TLogLevel level, const std::string &text) override;
    void CompensationChanged(const std::string &message) override;
    void EndCorrection();

    void TickNow();
    void Schedule();
    void Publish();

    TPosixFocuserPort port;
    TMireltoFocuserCore core;
    QTimer *timer = nullptr;
    TFocuserState published;
    bool connecting = false;
    bool temperatureKnown = false;
    QString linkMessage;
    // The correction under way, from where it started; what the last
    // change of the compensation had applied, and its reference.
    bool correcting = false;
    qint64 correctionFrom = 0;
    int64_t lastApplied = 0;
    int64_t lastReference = 0;
};

Q_DECLARE_METATYPE(TFocuserState)
