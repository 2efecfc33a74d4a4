#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Runs build/bin/MireltoSimulator for a test.
//
//     TSimulatorProcess sim;
//     QVERIFY2(sim.Start({"--position", "100"}), qPrintable(sim.ErrorString()));
//     qputenv("MIRELTO_PORT_DIR", sim.PortDir().toLocal8Bit());
//     ... open sim.PortName() ("COM1") with the code under test ...
//     QTRY_COMPARE_WITH_TIMEOUT(sim.ReceivedCommands(), expected, 10000);
//
// Start() makes a private temporary port directory (unless one is given, so
// that several simulators or a TPtyPeer can share it), a private log file,
// and waits for the simulator's READY line. The destructor stops the process
// (SIGTERM, so it removes its port entry) and deletes the temporaries.
//
// The simulator's standard output (READY/GONE/MODE lines) is collected and
// can be awaited with WaitForOutputLine(); everything it logs is available as
// LogLines(), the commands alone as ReceivedCommands().
class TSimulatorProcess : public QObject
{
    Q_OBJECT

public:
    explicit TSimulatorProcess(QObject *parent = nullptr);
    ~TSimulatorProcess() override;

    // Path of the simulator built with this tree.
    static QString SimulatorPath();

    // Starts the simulator as COM<com> with the extra options given (see
    // MireltoSimulator --help). portDir empty: a private temporary dir.
    // Returns false (see ErrorString()) if it did not report READY in time.
    bool Start(const QStringList &extraArgs = {}, int com = 1, const QString &portDir = QString(),
               int readyTimeoutMs = 15000);
    // SIGTERM, then wait; kills it if it does not end. Safe to call twice.
    void Stop();
    bool IsRunning() const;
    qint64 ProcessId() const { return process.processId(); }
    // Sends a signal to the simulator, e.g. SIGUSR1 (unplug and replug).
    bool SendSignal(int signalNumber);

    QString PortDir() const { return portDir; }
    int ComNumber() const { return com; }
    QString PortName() const { return QStringLiteral("COM%1").arg(com); }
    // PortDir()/COM<n>, the symbolic link the simulator publishes.
    QString LinkPath() const;
    // The pty reported by the most recent READY line.
    QString PtyPath() const { return ptyPath; }
    QString LogPath() const;
    QString ErrorString() const { return errorText; }

    // Every line of the simulator's log so far (read fresh from the file).
    QStringList LogLines() const;
    // The commands it received so far, in order, e.g. {"#MF!", "#GC!"}.
    // Bytes outside printable ASCII (and "\\") appear as \xNN.
    QStringList ReceivedCommands() const;
    // The reply lines it sent so far (without CR/LF).
    QStringList SentReplies() const;
    // One command at a time on the wire: the first command the simulator
    // received while its reply to the previous one had not yet left, as
    // "<command> after <previous>", or an empty string when every command
    // waited for the answer to the one before. Meaningful only with replies
    // that take time (--delay or --wire-timing): an instant reply leaves
    // before a hasty host's next command is even read.
    QString FirstOverlap() const;
    static QString FirstOverlap(const QStringList &logLines);
    // Every such command, in the same form.
    static QStringList Overlaps(const QStringList &logLines);
    // The reply it sent to the first `command` received after the first
    // `fromCommand` commands (as counted by ReceivedCommands()) that it
    // answered; a null string while there is none yet.
    QString FirstReplyTo(const QString &command, int fromCommand = 0) const;
    // Its standard output lines so far.
    QStringList OutputLines();

    // Waits (running the event loop) until a stdout line equal to `line`
    // has been printed, counting only lines after the first `skip` ones.
    bool WaitForOutputLine(const QString &line, int timeoutMs = 15000, int skip = 0);
    // Waits until `command` has been received at least `times` times.
    bool WaitForCommand(const QString &command, int timeoutMs = 15000, int times = 1);

private:
    void ReadOutput();

    std::unique_ptr<QTemporaryDir> ownPortDir;
    QTemporaryDir logDir;
    QProcess process;
    QString portDir;
    int com = 1;
    QString ptyPath;
    QString errorText;
    QByteArray partialLine;
    QStringList outputLines;
};
