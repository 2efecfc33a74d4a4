/*
 * Runs the simulator as a child process and learns about it from two sources. Its standard output
 * is gathered line by line in ReadOutput, and a READY line there ends the wait in Start and gives
 * the pty's path. Its log file is read anew on each request; commands start with "< " and replies
 * with "> ", and the functions that look for overlaps or replies rely on the order of these lines
 * alone.
 */
#include "SimulatorProcess.h"
#include "Processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>

#ifndef MIRELTO_SIMULATOR_PATH
#error "MIRELTO_SIMULATOR_PATH must name the MireltoSimulator binary"
#endif

TSimulatorProcess::TSimulatorProcess(QObject *parent)
    : QObject(parent)
{
    // The simulator's complaints go to the test's own stderr, where ctest
    // shows them with the failure.
    process.setReadChannel(QProcess::StandardOutput);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&process, &QProcess::readyReadStandardOutput, this, &TSimulatorProcess::ReadOutput);
    // A test that crashes or is killed by its time-out must not leave
    // simulators running: the kernel sends SIGTERM when we die, and the
    // simulator removes its port entry as on any SIGTERM.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

TSimulatorProcess::~TSimulatorProcess()
{
    Stop();
}

QString TSimulatorProcess::SimulatorPath()
{
    return QStringLiteral(MIRELTO_SIMULATOR_PATH);
}

QString TSimulatorProcess::LinkPath() const
{
    return QDir(portDir).filePath(PortName());
}

QString TSimulatorProcess::LogPath() const
{
    return logDir.filePath(QStringLiteral("simulator.log"));
}

bool TSimulatorProcess::Start(const QStringList &extraArgs, int comNumber, const QString &dir, int readyTimeoutMs)
{
    // Ends an earlier run first, so that the object can be started again. The clearing must
    // follow, because Stop() still adds that run's last output.
    Stop();
    errorText.clear();
    outputLines.clear();
    partialLine.clear();
    ptyPath.clear();
    com = comNumber;
    if (dir.isEmpty()) {
        // The assignment deletes the private folder of an earlier run, whose simulator has been
        // stopped by now.
        ownPortDir = std::make_unique<QTemporaryDir>();
        if (!ownPortDir->isValid()) {
            errorText = QStringLiteral("cannot create a temporary port directory");
            return false;
        }
        portDir = ownPortDir->path();
    } else {
        portDir = dir;
    }
    if (!logDir.isValid()) {
        errorText = QStringLiteral("cannot create a temporary log directory");
        return false;
    }
    // The log has the same path in each run; an old one could be taken for this run's before the
    // simulator writes its own.
    QFile::remove(LogPath());

    QStringList args{QStringLiteral("--port-dir"), portDir, QStringLiteral("--com"), QString::number(com),
                     QStringLiteral("--log"), LogPath()};
    args += extraArgs;
    process.start(SimulatorPath(), args);
    if (!process.waitForStarted(readyTimeoutMs)) {
        errorText = QStringLiteral("cannot start %1: %2").arg(SimulatorPath(), process.errorString());
        return false;
    }
    // The space at the end keeps COM1 from matching a line for COM12, and leaves just the path
    // after the prefix: "READY COM1 /dev/pts/5" gives "/dev/pts/5".
    const QString ready = QStringLiteral("READY %1 ").arg(PortName());
    QDeadlineTimer deadline(readyTimeoutMs);
    while (!deadline.hasExpired()) {
        for (const QString &line : std::as_const(outputLines)) {
            if (line.startsWith(ready)) {
                ptyPath = line.mid(ready.size());
                return true;
            }
        }
        if (process.state() != QProcess::Running) {
            errorText = QStringLiteral("simulator ended before READY (exit code %1)").arg(process.exitCode());
            return false;
        }
        // Waits in steps of at most 100 ms, so that an early end of the simulator is noticed long
        // before the deadline.
        process.waitForReadyRead(int(std::min<qint64>(100, deadline.remainingTime())));
        ReadOutput();
    }
    errorText = QStringLiteral("simulator did not report READY within %1 ms").arg(readyTimeoutMs);
    Stop();
    return false;
}

void TSimulatorProcess::Stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    StopProcess(process);
    // Collects the lines printed while the simulator was quitting.
    ReadOutput();
}

bool TSimulatorProcess::SendSignal(int signalNumber)
{
    // Without a running process processId() is 0, and kill(0, ...) would signal the test's own
    // process group.
    if (process.state() != QProcess::Running)
        return false;
    return ::kill(pid_t(process.processId()), signalNumber) == 0;
}

bool TSimulatorProcess::IsRunning() const
{
    return process.state() == QProcess::Running;
}

void TSimulatorProcess::ReadOutput()
{
    // A chunk may end in the middle of a line; the rest stays in partialLine until its newline
    // arrives.
    partialLine += process.readAllStandardOutput();
    int nl;
    while ((nl = partialLine.indexOf('\n')) >= 0) {
        const QString line = QString::fromLocal8Bit(partialLine.left(nl)).trimmed();
        partialLine.remove(0, nl + 1);
        outputLines.append(line);
        // A later READY line, after a replug for instance, replaces the path found by Start().
        const QString ready = QStringLiteral("READY %1 ").arg(PortName());
        if (line.startsWith(ready))
            ptyPath = line.mid(ready.size());
    }
}

QStringList TSimulatorProcess::OutputLines()
{
    ReadOutput();
    return outputLines;
}

QStringList TSimulatorProcess::LogLines() const
{
    QFile f(LogPath());
    // No log yet counts as an empty one, so callers can poll before the simulator has created it.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    const QList<QByteArray> raw = f.readAll().split('\n');
    for (const QByteArray &l : raw)
        if (!l.isEmpty())
            lines.append(QString::fromLatin1(l));
    return lines;
}

QStringList TSimulatorProcess::ReceivedCommands() const
{
    QStringList commands;
    for (const QString &line : LogLines())
        if (line.startsWith(QLatin1String("< ")))
            commands.append(line.mid(2));
    return commands;
}

QStringList TSimulatorProcess::SentReplies() const
{
    QStringList replies;
    for (const QString &line : LogLines())
        if (line.startsWith(QLatin1String("> ")))
            replies.append(line.mid(2));
    return replies;
}

QString TSimulatorProcess::FirstOverlap() const
{
    return FirstOverlap(LogLines());
}

QString TSimulatorProcess::FirstOverlap(const QStringList &logLines)
{
    // value(0) gives a null string when the list is empty, where at(0) would assert.
    return Overlaps(logLines).value(0);
}

QStringList TSimulatorProcess::Overlaps(const QStringList &logLines)
{
    // The simulator logs a reply when its last byte has left, so in the
    // log's order a command that came before that follows its predecessor
    // with no reply between them. Events after which no reply will come
    // (none is due, the host or the device went away) end the wait.
    static const QStringList endsWait = {
        QStringLiteral("* no reply"), QStringLiteral("* host closed the port"), QStringLiteral("* unplug"),
        QStringLiteral("* power cycle"), QStringLiteral("* vanish"), QStringLiteral("* publish"),
        QStringLiteral("* firmware upgrade requested")};
    QStringList found;
    QString awaited;
    for (const QString &line : logLines) {
        if (line.startsWith(QLatin1String("< "))) {
            if (!awaited.isEmpty())
                found.append(QStringLiteral("%1 after %2").arg(line.mid(2), awaited));
            // Only the latest command is remembered, and one reply ends the wait. "< #QP!", "<
            // #QN!", "> 1234", "< #GC!" gives just "#QN! after #QP!": the reply cleared `awaited`
            // before #GC! came.
            awaited = line.mid(2);
        } else if (line.startsWith(QLatin1String("> "))) {
            awaited.clear();
        } else {
            // Compared by prefix, as an event line may go on with details. Other lines leave the
            // wait as it is.
            for (const QString &event : endsWait)
                if (line.startsWith(event))
                    awaited.clear();
        }
    }
    return found;
}

QString TSimulatorProcess::FirstReplyTo(const QString &command, int fromCommand) const
{
    int commands = 0;
    bool asked = false;
    for (const QString &line : LogLines()) {
        // The counter stands first in the condition so that it advances at each command, matching
        // or not. With fromCommand 2 the commands numbered 0 and 1 are skipped, and the third is
        // the first that can match.
        if (line.startsWith(QLatin1String("< "))) {
            // Another command before a reply: one left unanswered is passed
            // over.
            asked = commands++ >= fromCommand && line.mid(2) == command;
        } else if (asked && line.startsWith(QLatin1String("> "))) {
            return line.mid(2);
        }
    }
    return QString();
}

bool TSimulatorProcess::WaitForOutputLine(const QString &line, int timeoutMs, int skip)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Reads and looks before testing the deadline, so even a time-out of 0 gets one full look.
        ReadOutput();
        // To await a line that was printed before, pass the number of lines present before the
        // action as `skip`.
        for (int i = skip; i < outputLines.size(); ++i)
            if (outputLines.at(i) == line)
                return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
}

bool TSimulatorProcess::WaitForCommand(const QString &command, int timeoutMs, int times)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Counts from the start of this run's log: if the command was already received once,
        // waiting for the next one takes `times` 2.
        if (ReceivedCommands().count(command) >= times)
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
}
