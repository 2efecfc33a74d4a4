#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <array>
#include <optional>

class QTimer;

// The focuser's controller as the manager and the wizard see it: it answers
// every protocol command with exactly one reply line (returned here without
// its carriage return), keeps the drive settings, marks of travel and the
// stored flag, and moves its position toward a target or jogs at a settable
// speed in steps per second.
class TFocuserSimulator : public QObject
{
    Q_OBJECT

public:
    struct TSettings
    {
        QByteArray name = "MIRELTO";
        QByteArray firmware = "2.1.0";
        QByteArray temperature = "21.50";
        // When set, each "#QT!" answers the number on this file's first
        // line as it is at that moment, and the temperature above while
        // the file holds none: tests and demonstrations change the
        // temperature by rewriting the file.
        QString temperatureFile;
        std::array<int, 4> serial{{18, 52, 86, 120}};
        qint64 position = 0;
        double speed = 2000.0;   // steps per second
        std::optional<int> qm;   // forced "#QM!" answer; none: 1 once calibrated
        qint64 stallShort = 0;   // moves stop this many steps before their target
    };

    enum class TMotion { Idle, ToTarget, JogIn, JogOut };

    explicit TFocuserSimulator(const TSettings &settings, QObject *parent = nullptr);

    // One complete command frame such as "#QP!". Returns the reply line
    // without its terminator, or nothing for commands the focuser answers by
    // leaving ("#FWUPGRADE!": FirmwareUpgradeRequested() is raised instead).
    std::optional<QByteArray> HandleCommand(const QByteArray &frame);

    qint64 Position();
    TMotion Motion() const { return motion; }
    bool Locked() const { return locked; }
    int QmAnswer() const;

signals:
    void FirmwareUpgradeRequested();
    // A move to a target got there; atUs is the moment on the monotonic
    // clock (CLOCK_MONOTONIC, microseconds), worked out from the speed, not
    // the later moment at which it was noticed.
    void TargetReached(qint64 position, qint64 atUs);

private:
    QByteArray TemperatureReply() const;
    void StartMotion(TMotion m);
    void Advance();
    void StopMotion();

    TSettings settings;
    qint64 position;
    qint64 target;
    double fraction = 0.0;   // part of a step already travelled
    TMotion motion = TMotion::Idle;
    bool locked = false;
    bool innerMarked = false;
    bool outerMarked = false;
    bool calibrationStored = false;
    qint64 outerEnd = 0;
    std::array<int, 4> currents{{10, 10, 10, 10}};   // hold, run, accel, decel
    std::array<int, 3> speeds{{138, 65, 138}};       // accel, run, decel
    QElapsedTimer motionClock;
    QTimer *motionTimer;
};
