#pragma once

#include "FocuserSimulator.h"
#include "PreciseTimer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QRandomGenerator>
#include <QString>

#include <deque>
#include <memory>

class QTimer;
class TPseudoTerminal;
class TStm32Bootloader;

struct TSimulatorOptions
{
    QString portDir;
    int com = 1;
    TFocuserSimulator::TSettings focuser;
    bool silent = false;
    int delayMs = 0;
    bool wireTiming = false;
    bool lineFeed = false;
    bool garbage = false;
    int vanishAfterMs = -1;     // < 0: never
    QString logFile;
    int bootloaderPauseMs = 3000;
    QString flashDump;
    bool usr2Unplugs = false;   // SIGUSR2 unplugs/replugs instead of silencing
};

// The simulated device behind one COM entry: publishes the pseudo-terminal,
// frames the focuser commands, paces replies as the options ask (delay, wire
// timing, line feeds, garbage), logs every command and reply, and switches
// between the focuser and its STM32 bootloader when asked to upgrade.
//
// Standard output carries one line per change of the port, for the programs
// that start us:
//   READY COM<n> <pty>     the entry exists and answers
//   MODE focuser|bootloader  printed before READY when the mode changes
//   GONE COM<n>            the entry has been removed (the device went away)
class TSimulatorApp : public QObject
{
    Q_OBJECT

public:
    explicit TSimulatorApp(const TSimulatorOptions &options, QObject *parent = nullptr);
    ~TSimulatorApp() override;

    bool Start(QString *error);
    // Removes the port entry and writes the flash dump; called on exit.
    void Shutdown();
    // The user unplugs and replugs the device: the port goes away and the
    // focuser application comes back (also out of the bootloader).
    void PowerCycle();
    // The focuser stops answering (it still takes commands), or starts
    // answering again.
    void ToggleSilence();
    // The user pulls the cable out and leaves it out until the next call,
    // which plugs the focuser back in.
    void TogglePlug();

private:
    enum class TMode { Focuser, Bootloader };

    QString LinkPath() const;
    bool Publish(TMode mode, QString *error = nullptr);
    void Vanish();
    void ReturnLater(TMode mode, int pauseMs);

    void OnData(const QByteArray &bytes);
    void OnPeerDisconnected();
    void ProcessInput(const QByteArray &bytes, qint64 arrivedUs);
    void HandleFocuserByte(char c, qint64 arrivedUs);
    void HandleCommand(const QByteArray &frame, qint64 arrivedUs);
    void QueueReply(const QByteArray &line, qint64 dueUs);
    // logLine: the log's line for the reply ("> ..."), written when the
    // last byte has left (empty: bytes that are not logged).
    void QueueBytes(const QByteArray &bytes, qint64 dueUs, const QByteArray &logLine = QByteArray());
    void Pump();
    void OnFirmwareUpgrade();
    void OnBootloaderGo();
    void LeaveAfterHangup(TMode next, int pauseMs);
    void WriteFlashDump();

    void Log(const QByteArray &line);
    void Say(const QString &line);
    qint64 NowUs() const { return clock.nsecsElapsed() / 1000; }

    TSimulatorOptions options;
    TMode mode = TMode::Focuser;
    TFocuserSimulator *focuser;
    std::unique_ptr<TStm32Bootloader> bootloader;
    TPseudoTerminal *pty = nullptr;
    QFile logFile;
    QElapsedTimer clock;
    QRandomGenerator garbageRandom;
    int repliesSent = 0;
    bool heldAway = false;      // unplugged by TogglePlug

    QByteArray frame;           // focuser command being received
    bool inFrame = false;

    struct TTimedBytes
    {
        qint64 dueUs;
        QByteArray bytes;
        int session;    // the host connection the bytes came from or answer
        QByteArray logLine; // logged once the bytes have left
    };
    // Counts host connections: replies to what an earlier host sent are
    // never given to a later one.
    int session = 0;
    int inputSession = 0;   // session of the input being handled
    std::deque<TTimedBytes> inQueue;    // with wire timing: bytes not yet "arrived"
    std::deque<TTimedBytes> outQueue;   // replies waiting for their time
    qint64 inLineFreeUs = 0;
    qint64 outLineFreeUs = 0;
    TPreciseTimer *pumpTimer;

    // Leaving after "#FWUPGRADE!" or a bootloader Go: the device goes away
    // once the host has closed the port, or after a grace time at the latest.
    bool leaving = false;
    TMode leaveTo = TMode::Focuser;
    int leavePauseMs = 0;
    QTimer *leaveTimer;
    QTimer *returnTimer;
    TMode returnMode = TMode::Focuser;
    bool dumpWanted = false;
    QTimer *dumpTimer;
};
