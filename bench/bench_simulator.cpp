// Figures of the focuser simulator, for judging what tests and demos can
// expect of it: reply latency over the pty (plain and with 9600-baud wire
// timing), command throughput, and the time stm32flash needs to program and
// verify a 64 KiB image into its bootloader mode.
//
// Run: build/bin/bench_simulator [round trips, default 2000]

#include "SimulatorProcess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool OpenPort(QSerialPort &port, const QString &link)
{
    // The link is resolved to the device it points at before Qt sees the name. A link that does
    // not exist resolves to an empty name, and the open then fails.
    port.setPortName(QFileInfo(link).canonicalFilePath());
    port.setBaudRate(QSerialPort::Baud9600);
    return port.open(QIODevice::ReadWrite);
}

// Sends the command and waits for `lines` carriage returns; -1 on time-out.
qint64 RoundTripUs(QSerialPort &port, const QByteArray &command, int lines = 1)
{
    // The clock starts before the write, so the figure covers sending, the simulator's work and
    // reading the reply.
    QElapsedTimer t;
    t.start();
    port.write(command);
    QByteArray got;
    QDeadlineTimer deadline(10000);
    // Replies may arrive in pieces, so carriage returns are counted over everything received so
    // far. The ten-second limit is checked between waits of at most 100 ms and covers the whole
    // call, however many lines are expected.
    while (got.count('\r') < lines) {
        if (deadline.hasExpired())
            return -1;
        if (!port.waitForReadyRead(100))
            continue;
        got += port.readAll();
    }
    return t.nsecsElapsed() / 1000;
}

// Takes its own copy of the samples because it sorts them; median and p99 are then read by index.
// With 2000 samples these are entries 1000 and 1980, with 10 samples entries 5 and 9, the latter
// also being the maximum.
void Report(const char *what, std::vector<qint64> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (qint64 v : us)
        sum += double(v);
    std::printf("%-34s n=%-5zu mean %8.1f us  median %7lld us  p99 %7lld us  max %7lld us\n", what, us.size(),
                sum / double(us.size()), static_cast<long long>(us[us.size() / 2]),
                static_cast<long long>(us[std::min(us.size() - 1, us.size() * 99 / 100)]),
                static_cast<long long>(us.back()));
}

// The simulator's resident and peak memory, from /proc.
void PrintMemory(const TSimulatorProcess &sim, const char *when)
{
    // If the process has already ended there is no status file, and the memory line is simply left
    // out.
    QFile status(QStringLiteral("/proc/%1/status").arg(sim.ProcessId()));
    if (!status.open(QIODevice::ReadOnly))
        return;
    QByteArray rss, peak;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            rss = line.mid(6).simplified();
        else if (line.startsWith("VmHWM:"))
            peak = line.mid(6).simplified();
    }
    std::printf("%-34s resident %s, peak %s\n", (QByteArray("simulator memory, ") + when).constData(),
                rss.constData(), peak.constData());
}

// Times n single round trips, one command in flight at a time, against a simulator started for
// this call alone. One missing reply drops the whole series.
bool Latency(const char *what, const QStringList &args, const QByteArray &command, int n)
{
    TSimulatorProcess sim;
    if (!sim.Start(args)) {
        std::printf("%s: %s\n", what, qPrintable(sim.ErrorString()));
        return false;
    }
    QSerialPort port;
    if (!OpenPort(port, sim.LinkPath()))
        return false;
    std::vector<qint64> us;
    for (int i = 0; i < n; ++i) {
        const qint64 t = RoundTripUs(port, command);
        if (t < 0) {
            std::printf("%s: no reply\n", what);
            return false;
        }
        us.push_back(t);
    }
    Report(what, us);
    if (args.isEmpty())
        PrintMemory(sim, "idle focuser");
    return true;
}

// Sends all n commands in one write and waits for n carriage returns, so the whole burst must be
// answered within RoundTripUs's ten seconds. For n = 2000 answered in 50000 us it prints 50.0 ms
// and 40000 commands/s.
bool Throughput(int n)
{
    TSimulatorProcess sim;
    if (!sim.Start())
        return false;
    QSerialPort port;
    if (!OpenPort(port, sim.LinkPath()))
        return false;
    const QByteArray burst = QByteArray("#QP!").repeated(n);
    const qint64 us = RoundTripUs(port, burst, n);
    if (us < 0)
        return false;
    std::printf("%-34s %d commands in one burst: %.1f ms, %.0f commands/s\n", "throughput (no pacing)", n,
                double(us) / 1000.0, double(n) * 1e6 / double(us));
    return true;
}

bool Flash()
{
    const QString stm32flash = QStandardPaths::findExecutable(QStringLiteral("stm32flash"));
    if (stm32flash.isEmpty()) {
        std::printf("stm32flash not installed: flash figure skipped\n");
        // A missing tool counts as success, so the exit code stays 0 on machines without it.
        return true;
    }
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("image.bin"));
    QByteArray bytes(64 * 1024, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    QFile f(image);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    // Closing flushes the buffered bytes, so stm32flash, a separate process, reads the full image.
    f.close();

    TSimulatorProcess sim;
    if (!sim.Start({QStringLiteral("--bootloader-pause"), QStringLiteral("0")}))
        return false;
    {
        // The inner scope closes this port before stm32flash opens the same link.
        QSerialPort port;
        if (!OpenPort(port, sim.LinkPath()))
            return false;
        port.write("#FWUPGRADE!");
        port.waitForBytesWritten(1000);
    }
    if (!sim.WaitForOutputLine(QStringLiteral("MODE bootloader")))
        return false;
    QTest::qWait(100);
    // The time includes starting the stm32flash process.
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(stm32flash, {QStringLiteral("-m"), QStringLiteral("8n1"), QStringLiteral("-b"), QStringLiteral("9600"),
                         QStringLiteral("-w"), image, QStringLiteral("-v"), QStringLiteral("-S"),
                         QStringLiteral("0x08000000"), sim.LinkPath()});
    if (!p.waitForFinished(300000) || p.exitCode() != 0) {
        std::printf("stm32flash failed:\n%s\n", p.readAll().right(1000).constData());
        return false;
    }
    std::printf("%-34s 64 KiB write + verify: %.2f s (no wire timing)\n", "stm32flash into the bootloader",
                double(t.elapsed()) / 1000.0);
    PrintMemory(sim, "after flashing 64 KiB");
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and so runs with 10, as does any smaller count.
    const int n = argc > 1 ? std::max(10, QByteArray(argv[1]).toInt()) : 2000;
    std::printf("MireltoSimulator: %s\n", qPrintable(TSimulatorProcess::SimulatorPath()));
    bool ok = Latency("#QP! round trip", {}, "#QP!", n);
    // The call stands before "&& ok", so a failed measurement does not keep the later ones from
    // running.
    ok = Latency("#QSN! round trip", {}, "#QSN!", n) && ok;
    // Paced round trips are slower, so at most 200 are made: 2000 becomes 200, 50 stays 50.
    ok = Latency("#QP! round trip, --wire-timing", {QStringLiteral("--wire-timing")}, "#QP!", std::min(n, 200)) && ok;
    ok = Throughput(n) && ok;
    ok = Flash() && ok;
    return ok ? 0 : 1;
}
