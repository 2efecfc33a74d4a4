// INDI driver benchmark: indi_mirelto_focus under a real indiserver against
// the focuser simulator on a pseudo-terminal, watched by an INDI client.
//
//   bench_indi [--moves N] [--seconds S]
//
// 1. Ok delay: from the focuser standing at its target to the client seeing
//    ABS_FOCUS_POSITION turn Ok (goal: at most one polling period). The
//    simulator's motor is fast and the moves short, so the focuser arrives
//    a known few milliseconds after the driver reports Busy.
// 2. Processor share of the driver process, connected and idle, and while
//    the focuser moves (goal: at most 0.5 % of one core), from its utime and
//    stime in /proc over S seconds.
// 3. Commands on the wire per second while idle (the polling needs two per
//    polling period: 5 per second at 400 ms).

#include "IndiClient.h"
#include "IndiServerProcess.h"
#include "SimulatorProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unistd.h>

namespace {

const QString Device = QStringLiteral("Mirelto Focuser");
const QString Abs = QStringLiteral("ABS_FOCUS_POSITION");
const QString AbsValue = QStringLiteral("FOCUS_ABSOLUTE_POSITION");
constexpr double MotorSpeed = 20000.0;   // steps per second

double CpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name (which is in parentheses).
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = f.value(11).toDouble() + f.value(12).toDouble();   // utime, stime
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

int Fail(const QString &what)
{
    std::fprintf(stderr, "bench_indi: %s\n", qPrintable(what));
    return 1;
}

struct TShare
{
    double percent;
    double commandsPerSecond;
};

TShare Measure(qint64 pid, const TSimulatorProcess &sim, int seconds)
{
    const int commands = sim.ReceivedCommands().size();
    const double cpu = CpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const double elapsed = wall.nsecsElapsed() / 1e9;
    return {100.0 * (CpuSeconds(pid) - cpu) / elapsed, (sim.ReceivedCommands().size() - commands) / elapsed};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption movesOpt(QStringLiteral("moves"), QStringLiteral("Moves for the Ok delay (default 20)."),
                                      QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
                                        QStringLiteral("Length of each processor measurement (default 20)."),
                                        QStringLiteral("S"), QStringLiteral("20"));
    parser.addOptions({movesOpt, secondsOpt});
    parser.process(app);
    const int moves = std::max(1, parser.value(movesOpt).toInt());
    const int seconds = std::max(1, parser.value(secondsOpt).toInt());

    TIndiServerProcess server(QStringLiteral(MIRELTO_INDISERVER_PATH), QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    QString error;
    if (!server.Start(&error))
        return Fail(error);
    TIndiClient &client = server.client;
    TSimulatorProcess sim;
    if (!sim.Start({QStringLiteral("--speed"), QString::number(MotorSpeed)}))
        return Fail(sim.ErrorString());
    client.SetText(Device, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim.LinkPath());
    client.SetSwitches(Device, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    if (client.WaitFor(Abs, QStringLiteral("Idle")) < 0 || client.WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok")) < 0)
        return Fail(QStringLiteral("the driver did not connect:\n") + server.Log());
    const qint64 pid = server.DriverPid();
    const double period =
        client.Last(QStringLiteral("POLLING_PERIOD")).Number(QStringLiteral("PERIOD_MS"));

    // 1. Ok delay.
    std::vector<double> delays;
    const int distance = 100;
    for (int i = 0; i < moves; ++i) {
        const double target = (i % 2 == 0) ? 1000 + distance : 1000;
        const int from = client.Count();
        client.SetNumbers(Device, Abs, {{AbsValue, target}});
        const int busy = client.WaitFor(Abs, QStringLiteral("Busy"), from);
        const int ok = client.WaitFor(Abs, QStringLiteral("Ok"), from);
        if (busy < 0 || ok < 0 || client.Updates().at(ok).Number(AbsValue) != target)
            return Fail(QStringLiteral("move %1 did not end Ok at its target").arg(i));
        const double arrival = client.Updates().at(busy).atMs + 1000.0 * (i == 0 ? 1000 + distance : distance) / MotorSpeed;
        delays.push_back(std::max(0.0, client.Updates().at(ok).atMs - arrival));
        // Let the next move start at a random phase of the poll.
        QTest::qWait(37 * (i % 7));
    }
    std::sort(delays.begin(), delays.end());
    const double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / double(delays.size());
    std::printf("Ok delay after reaching the target (%d moves, polling period %.0f ms):\n", moves, period);
    std::printf("  mean %.0f ms, median %.0f ms, max %.0f ms  (goal: max <= %.0f ms)\n", mean,
                delays[delays.size() / 2], delays.back(), period);

    // 2 and 3. Idle.
    const TShare idle = Measure(pid, sim, seconds);
    std::printf("Driver processor share, connected and idle (%d s): %.3f %% of one core  (goal: <= 0.5 %%)\n",
                seconds, idle.percent);
    std::printf("Commands on the wire while idle: %.2f per second  (polling needs %.2f)\n", idle.commandsPerSecond,
                2000.0 / period);

    // 2. Moving: one long move that lasts the whole measurement.
    const int from = client.Count();
    client.SetNumbers(Device, Abs, {{AbsValue, 1000 + MotorSpeed * (seconds + 10)}});
    if (client.WaitFor(Abs, QStringLiteral("Busy"), from) < 0)
        return Fail(QStringLiteral("the long move did not start"));
    const TShare moving = Measure(pid, sim, seconds);
    const bool stillMoving = client.Last(Abs).state == QLatin1String("Busy");
    std::printf("Driver processor share while moving (%d s%s): %.3f %% of one core  (goal: <= 0.5 %%)\n", seconds,
                stillMoving ? "" : ", the move ended early", moving.percent);
    std::printf("Commands on the wire while moving: %.2f per second\n", moving.commandsPerSecond);
    client.SetSwitches(Device, QStringLiteral("FOCUS_ABORT_MOTION"), {{QStringLiteral("ABORT"), true}});
    client.WaitFor(QStringLiteral("FOCUS_ABORT_MOTION"), QStringLiteral("Ok"), from, 5000);
    return 0;
}
