// INDI driver benchmark: indi_mirelto_focus under a real indiserver against
// the focuser simulator on a pseudo-terminal, watched by an INDI client.
//
//   bench_indi [--moves N] [--seconds S] [--driver PATH]
//
// 1. Ok delay: from the focuser reaching its target to the client seeing
//    ABS_FOCUS_POSITION turn Ok (goal: p95 at most 150 ms). The simulator
//    logs the moment of arrival on the monotonic clock, worked out from its
//    motor speed; the client's clock is the same one. The moves differ in
//    length, so that the arrivals fall at every phase of the polls.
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
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <unistd.h>

namespace {

const QString Device = QStringLiteral("Mirelto Focuser");
const QString Abs = QStringLiteral("ABS_FOCUS_POSITION");
const QString AbsValue = QStringLiteral("FOCUS_ABSOLUTE_POSITION");
constexpr double MotorSpeed = 2000.0;   // steps per second, the simulator's default
constexpr qint64 Home = 1000;

double MonotonicMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The simulator's "* reached <position> at <microseconds>" line for a
// position, among its log lines from index `from` on.
std::optional<double> ReachedAtMs(const TSimulatorProcess &sim, int from, qint64 position)
{
    const QString prefix = QStringLiteral("* reached %1 at ").arg(position);
    const QStringList lines = sim.LogLines().mid(from);
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).toLongLong() / 1000.0;
    return std::nullopt;
}

double Percentile(const std::vector<double> &sorted, double p)
{
    const size_t rank = size_t(std::ceil(p * double(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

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
    const QCommandLineOption movesOpt(QStringLiteral("moves"), QStringLiteral("Moves for the Ok delay (default 40)."),
                                      QStringLiteral("N"), QStringLiteral("40"));
    const QCommandLineOption driverOpt(QStringLiteral("driver"),
                                       QStringLiteral("The driver to measure (default: the one built with this tree)."),
                                       QStringLiteral("PATH"), QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
                                        QStringLiteral("Length of each processor measurement (default 20)."),
                                        QStringLiteral("S"), QStringLiteral("20"));
    parser.addOptions({movesOpt, secondsOpt, driverOpt});
    parser.process(app);
    const int moves = std::max(1, parser.value(movesOpt).toInt());
    const int seconds = std::max(1, parser.value(secondsOpt).toInt());

    TIndiServerProcess server(QStringLiteral(MIRELTO_INDISERVER_PATH), parser.value(driverOpt));
    QString error;
    if (!server.Start(&error))
        return Fail(error);
    TIndiClient &client = server.client;
    TSimulatorProcess sim;
    if (!sim.Start({QStringLiteral("--speed"), QString::number(MotorSpeed), QStringLiteral("--position"),
                    QString::number(Home)}))
        return Fail(sim.ErrorString());
    client.SetText(Device, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim.LinkPath());
    client.SetSwitches(Device, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    if (client.WaitFor(Abs, QStringLiteral("Idle")) < 0 || client.WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok")) < 0)
        return Fail(QStringLiteral("the driver did not connect:\n") + server.Log());
    const qint64 pid = server.DriverPid();
    const double period =
        client.Last(QStringLiteral("POLLING_PERIOD")).Number(QStringLiteral("PERIOD_MS"));

    // 1. Ok delay. The client's clock is QElapsedTimer's, the monotonic
    // clock: one reading of both gives the offset.
    const double clientToMonotonic = MonotonicMs() - double(client.NowMs());
    std::vector<double> delays;
    for (int i = 0; i < moves; ++i) {
        // 150 to 850 steps, out and back: 75 to 425 ms of travel.
        const qint64 distance = 150 + (i * 137) % 700;
        const qint64 target = (i % 2 == 0) ? Home + distance : Home;
        const int from = client.Count();
        const int logFrom = int(sim.LogLines().size());
        client.SetNumbers(Device, Abs, {{AbsValue, double(target)}});
        const int ok = client.WaitFor(Abs, QStringLiteral("Ok"), from);
        if (ok < 0 || client.Updates().at(ok).Number(AbsValue) != double(target))
            return Fail(QStringLiteral("move %1 did not end Ok at its target").arg(i));
        const std::optional<double> reached = ReachedAtMs(sim, logFrom, target);
        if (!reached)
            return Fail(QStringLiteral("the simulator did not log the arrival of move %1").arg(i));
        delays.push_back(double(client.Updates().at(ok).atMs) + clientToMonotonic - *reached);
        // The next move starts at another phase of the polls.
        QTest::qWait(37 * (i % 7));
    }
    std::sort(delays.begin(), delays.end());
    const double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / double(delays.size());
    std::printf("Ok delay after reaching the target (%d moves, polling period %.0f ms):\n", moves, period);
    std::printf("  median %.0f ms, p95 %.0f ms, mean %.0f ms, min %.0f ms, max %.0f ms  (goal: p95 <= 150 ms)\n",
                Percentile(delays, 0.5), Percentile(delays, 0.95), mean, delays.front(), delays.back());

    // 2 and 3. Idle.
    const TShare idle = Measure(pid, sim, seconds);
    std::printf("Driver processor share, connected and idle (%d s): %.3f %% of one core  (goal: <= 0.5 %%)\n",
                seconds, idle.percent);
    std::printf("Commands on the wire while idle: %.2f per second  (polling needs %.2f)\n", idle.commandsPerSecond,
                2000.0 / period);

    // 2. Moving: one long move that lasts the whole measurement.
    const int from = client.Count();
    client.SetNumbers(Device, Abs, {{AbsValue, double(Home) + MotorSpeed * (seconds + 10)}});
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
