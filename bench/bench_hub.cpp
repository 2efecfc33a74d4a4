// The Alpaca server as the focuser's hub: what it costs a client, and that
// it does not multiply the traffic on the focuser's wire.
//
//   bench_hub [--pairs N] [--seconds S]
//   bench_hub soak [SECONDS] [--unplug-every S]
//
// 1. The manager's poll pair ("#QP!" then "#QT!") through the server's
//    MireltoCommand action on loopback (one kept-alive connection, as the
//    manager's channel has), median and p99, beside the same pair on the
//    simulator's port directly. The simulator runs at 9600 baud's timing.
//    The server answers these two from its own polls while they are fresh;
//    a pair it always sends on ("#QF!", "#QM!") shows the cost of its
//    queue and of HTTP on top of the wire.
// 2. Commands per second on the wire, idle: the manager alone on the port,
//    the INDI driver alone on the port, the server alone (its own polls),
//    and the hub with all three clients (the manager, the INDI driver and a
//    standard Alpaca client) connected through the server. The hub must
//    stay within the busiest client alone plus the server's own.
// 3. soak: the three clients on the hub for SECONDS (600 by default), the
//    focuser unplugged and plugged back in every 120 s. Every second the
//    standard client asks the position and runs "#QF!" through the action;
//    every 20 s the driver or the standard client moves the focuser. At the
//    end: the server's resident memory at the start and at the end,
//    answers lost (a request without its answer, an action or a move that
//    failed while the focuser was there; must be 0) and commands overlapped
//    on the wire (must be 0).

#include "HubRig.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTimer>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

const QStringList WireTiming = {QStringLiteral("--wire-timing")};

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[i];
}

qint64 ResidentKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

int CommandCount(const TSimulatorProcess &sim)
{
    return int(sim.ReceivedCommands().size());
}

// Commands per second on the simulator's wire over `seconds`, after a
// second to settle.
double WireRate(const TSimulatorProcess &sim, int seconds)
{
    QTest::qWait(1000);
    const int before = CommandCount(sim);
    QElapsedTimer t;
    t.start();
    QTest::qWait(seconds * 1000);
    return (CommandCount(sim) - before) * 1000.0 / double(t.elapsed());
}

// --- 1. poll pair latency ---------------------------------------------------

// The time of each of `pairs` exchanges of the two commands, in ms.
template <typename Ask>
std::vector<double> TimePairs(int pairs, Ask &ask, const QByteArray &first, const QByteArray &second,
                              const char *failure)
{
    std::vector<double> ms;
    QElapsedTimer t;
    for (int i = 0; i < pairs; ++i) {
        t.start();
        if (!ask(first) || !ask(second))
            qFatal("%s", failure);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

std::vector<double> DirectPairs(int pairs, const QByteArray &first, const QByteArray &second)
{
    TSimulatorProcess sim;
    if (!sim.Start(WireTiming))
        qFatal("simulator: %s", qPrintable(sim.ErrorString()));
    QSerialPort port;
    port.setPortName(QFileInfo(sim.LinkPath()).canonicalFilePath());
    port.setBaudRate(QSerialPort::Baud9600);
    if (!port.open(QIODevice::ReadWrite))
        qFatal("port: %s", qPrintable(port.errorString()));
    const auto ask = [&](const QByteArray &command) {
        port.write(command);
        port.waitForBytesWritten(1000);
        QByteArray got;
        while (!got.contains('\r') && port.waitForReadyRead(2000))
            got += port.readAll();
        return got.contains('\r');
    };
    return TimePairs(pairs, ask, first, second, "no reply on the port");
}

std::vector<double> HubPairs(int pairs, const QByteArray &first, const QByteArray &second)
{
    TSimulatorProcess sim;
    if (!sim.Start(WireTiming))
        qFatal("simulator: %s", qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    if (!server.Start(sim.LinkPath()))
        qFatal("server: %s", qPrintable(server.ErrorString()));
    server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true");
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.HttpPort());
    if (!socket.waitForConnected(5000))
        qFatal("cannot reach the server");
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.HttpPort()) + "\r\n";
    int transaction = 0;
    const auto ask = [&](const QByteArray &command) {
        const QByteArray body = "Action=MireltoCommand&Parameters=" + QUrl::toPercentEncoding(QString::fromLatin1(command))
            + "&ClientID=7&ClientTransactionID=" + QByteArray::number(++transaction);
        socket.write("PUT /api/v1/focuser/0/action HTTP/1.1\r\n" + host
                     + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray got;
        while (TAlpacaServerProcess::AnswerLength(got) < 0 && socket.waitForReadyRead(5000))
            got += socket.readAll();
        const qsizetype length = TAlpacaServerProcess::AnswerLength(got);
        return length > 0
            && TAlpacaServerProcess::Parse(got.left(length)).Member(QStringLiteral("ErrorNumber")).toInt() == 0;
    };
    return TimePairs(pairs, ask, first, second, "no answer through the server");
}

// --- 2. commands per second, idle ---------------------------------------------

double ManagerAloneRate(int seconds)
{
    TSimulatorProcess sim;
    if (!sim.Start(WireTiming))
        qFatal("simulator: %s", qPrintable(sim.ErrorString()));
    qputenv("MIRELTO_PORT_DIR", sim.PortDir().toLocal8Bit());
    TFocuserSession session;
    session.SetDiscoveryPort(0);
    bool connected = false;
    QObject::connect(&session, &TFocuserSession::Connected, [&] { connected = true; });
    session.OpenClose(sim.PortName());
    QDeadlineTimer deadline(20000);
    while (!connected && !deadline.hasExpired())
        QTest::qWait(10);
    if (!connected)
        qFatal("the manager did not connect");
    return WireRate(sim, seconds);
}

double IndiAloneRate(int seconds)
{
    TSimulatorProcess sim;
    if (!sim.Start(WireTiming))
        qFatal("simulator: %s", qPrintable(sim.ErrorString()));
    TIndiServerProcess indi(QStringLiteral(MIRELTO_INDISERVER_PATH), QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    QString error;
    if (!indi.Start(&error))
        qFatal("indiserver: %s", qPrintable(error));
    indi.client.SetText(THubRig::IndiDevice, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim.LinkPath());
    indi.client.WaitFor(QStringLiteral("DEVICE_PORT"), QStringLiteral("Ok"));
    const int from = indi.client.Count();
    indi.client.SetSwitches(THubRig::IndiDevice, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    if (indi.client.WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok"), from) < 0)
        qFatal("the INDI driver did not connect");
    return WireRate(sim, seconds);
}

double ServerAloneRate(int seconds)
{
    TSimulatorProcess sim;
    if (!sim.Start(WireTiming))
        qFatal("simulator: %s", qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    if (!server.Start(sim.LinkPath()))
        qFatal("server: %s", qPrintable(server.ErrorString()));
    server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true");
    return WireRate(sim, seconds);
}

double HubRate(int seconds)
{
    THubRig rig;
    if (!rig.Start(WireTiming) || !rig.ConnectManager() || !rig.ConnectIndi())
        qFatal("hub: %s", qPrintable(rig.ErrorString()));
    // The standard client is connected too; an imaging program polls the
    // position about once a second.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] { rig.Alpaca("GET", "position"); });
    poll.start(1000);
    return WireRate(rig.sim, seconds);
}

// --- 3. soak -------------------------------------------------------------------

int Soak(int seconds, int unplugEvery)
{
    THubRig rig;
    if (!rig.Start({QStringLiteral("--delay"), QStringLiteral("2"), QStringLiteral("--speed"), QStringLiteral("5000")})
        || !rig.ConnectManager() || !rig.ConnectIndi())
        qFatal("hub: %s", qPrintable(rig.ErrorString()));
    const qint64 serverPid = rig.server->ProcessId();
    const qint64 rssStart = ResidentKiB(serverPid);
    int requests = 0, lost = 0, actions = 0, moves = 0, unplugs = 0, managerLosses = 0, managerReconnects = 0;
    bool away = false;   // from an unplug until every client has the focuser again
    QStringList lostWhat;
    const auto lose = [&](const QString &what) {
        ++lost;
        if (lostWhat.size() < 20)
            lostWhat << what;
    };
    QObject::connect(rig.manager.get(), &TFocuserSession::Lost, [&] { ++managerLosses; });

    QElapsedTimer clock;
    clock.start();
    qint64 nextUnplug = qint64(unplugEvery) * 1000;
    qint64 nextMove = 20000;
    int moveIndex = 0;
    QRandomGenerator random(20261215u);
    std::printf("soak: %d s, unplug every %d s, server RSS at start %lld KiB\n", seconds, unplugEvery,
                static_cast<long long>(rssStart));
    std::fflush(stdout);
    const qint64 endMs = qint64(seconds) * 1000;
    // After the time is up, the clients are given a minute to recover from
    // an unplug still under way, so that the figures are of a hub at rest.
    while (clock.elapsed() < endMs || (away && clock.elapsed() < endMs + 60000)) {
        QTest::qWait(1000);
        // The standard client: a position and a command through the action.
        bool matches = false;
        ++requests;
        const auto position = rig.Alpaca("GET", "position", QByteArray(), &matches);
        if (!matches)
            lose(QStringLiteral("GET position: no answer of its own (HTTP %1)").arg(position.status));
        ++requests;
        ++actions;
        const QString firmware = rig.Action(QStringLiteral("#QF!"), &matches);
        if (!matches)
            lose(QStringLiteral("#QF!: no answer of its own"));
        else if (!away && firmware != QLatin1String("2.1.0"))
            lose(QStringLiteral("#QF! -> '%1' while the focuser was there").arg(firmware));

        if (away) {
            // Back for everyone: the server has it, the driver shows Ok,
            // and the manager connects again as its user would.
            const bool serverBack = rig.Alpaca("GET", "connected").Member(QStringLiteral("Value")).toBool();
            const bool indiBack = rig.Indi().Last(QStringLiteral("CONNECTION")).state == QLatin1String("Ok");
            if (serverBack && !rig.manager->IsConnected() && !rig.manager->IsClosing()) {
                rig.manager->OpenClose(rig.ManagerItem());
                ++managerReconnects;
            }
            if (serverBack && indiBack && rig.manager->IsConnected())
                away = false;
            continue;
        }
        if (clock.elapsed() >= endMs)
            break;
        // No unplug in the last half minute: its recovery belongs to the run.
        if (clock.elapsed() >= nextUnplug && clock.elapsed() + 30000 < endMs) {
            nextUnplug += qint64(unplugEvery) * 1000;
            ++unplugs;
            away = true;
            rig.sim.SendSignal(SIGUSR1);
            std::printf("  %4lld s: unplug %d\n", static_cast<long long>(clock.elapsed() / 1000), unplugs);
            std::fflush(stdout);
            continue;
        }
        if (clock.elapsed() >= nextMove) {
            nextMove += 20000;
            ++moves;
            const int target = 1000 + int(random.bounded(20000u));
            if (++moveIndex % 2 == 0) {
                const int from = rig.Indi().Count();
                rig.Indi().SetNumbers(THubRig::IndiDevice, QStringLiteral("ABS_FOCUS_POSITION"),
                                      {{QStringLiteral("FOCUS_ABSOLUTE_POSITION"), double(target)}});
                const int end = rig.Indi().WaitFor(
                    [](const TIndiClient::TUpdate &u) {
                        return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.kind == QLatin1String("set")
                            && (u.state == QLatin1String("Ok") || u.state == QLatin1String("Alert"));
                    },
                    from, 30000);
                if (end < 0 || rig.Indi().Updates().at(end).state != QLatin1String("Ok"))
                    lose(QStringLiteral("INDI move to %1 did not end Ok").arg(target));
            } else {
                ++requests;
                const auto r = rig.Alpaca("PUT", "move", "Position=" + QByteArray::number(target), &matches);
                if (!matches || r.Member(QStringLiteral("ErrorNumber")).toInt() != 0)
                    lose(QStringLiteral("Alpaca move to %1 failed").arg(target));
                else if (rig.server->WaitStill() != target)
                    lose(QStringLiteral("Alpaca move to %1 did not get there").arg(target));
            }
        }
    }
    if (away)
        lose(QStringLiteral("the clients did not all recover from the last unplug"));
    const qint64 rssEnd = ResidentKiB(serverPid);
    const QStringList overlaps = TSimulatorProcess::Overlaps(rig.sim.LogLines());
    const int indiMissed = int(rig.Indi().Messages().filter(QStringLiteral("No answer")).size());
    std::printf("soak results after %lld s:\n", static_cast<long long>(clock.elapsed() / 1000));
    std::printf("  server resident memory      start %lld KiB, end %lld KiB (%+lld KiB)\n",
                static_cast<long long>(rssStart), static_cast<long long>(rssEnd),
                static_cast<long long>(rssEnd - rssStart));
    std::printf("  requests of the standard client %d (actions %d), moves %d, unplugs %d\n", requests, actions,
                moves, unplugs);
    std::printf("  manager: losses seen %d (one per unplug), reconnections %d\n", managerLosses, managerReconnects);
    std::printf("  INDI driver: replies it missed %d\n", indiMissed);
    std::printf("  commands on the wire %d\n", CommandCount(rig.sim));
    std::printf("  answers lost                %d (must be 0)\n", lost);
    for (const QString &what : std::as_const(lostWhat))
        std::printf("    %s\n", qPrintable(what));
    std::printf("  commands overlapped         %d (must be 0)\n", int(overlaps.size()));
    for (const QString &o : overlaps.mid(0, 10))
        std::printf("    %s\n", qPrintable(o));
    return lost == 0 && overlaps.isEmpty() && managerLosses == unplugs ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Alpaca server as the focuser's hub: poll latency, wire load, soak."));
    parser.addHelpOption();
    const QCommandLineOption pairsOpt(QStringLiteral("pairs"), QStringLiteral("Poll pairs measured each way."),
                                      QStringLiteral("N"), QStringLiteral("300"));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"), QStringLiteral("Seconds each wire rate is counted."),
                                        QStringLiteral("S"), QStringLiteral("15"));
    const QCommandLineOption unplugOpt(QStringLiteral("unplug-every"), QStringLiteral("Soak: seconds between unplugs."),
                                       QStringLiteral("S"), QStringLiteral("120"));
    parser.addOptions({pairsOpt, secondsOpt, unplugOpt});
    parser.addPositionalArgument(QStringLiteral("soak"), QStringLiteral("Run the soak instead: soak [SECONDS]."));
    parser.process(app);
    const QStringList args = parser.positionalArguments();

    if (args.value(0) == QLatin1String("soak"))
        return Soak(args.size() > 1 ? args.at(1).toInt() : 600, parser.value(unplugOpt).toInt());

    const int pairs = parser.value(pairsOpt).toInt();
    const int seconds = parser.value(secondsOpt).toInt();
    const std::vector<double> direct = DirectPairs(pairs, "#QP!", "#QT!");
    const std::vector<double> hub = HubPairs(pairs, "#QP!", "#QT!");
    std::printf("poll pair #QP! #QT! (9600-baud timing), %d pairs each:\n", pairs);
    std::printf("  on the port directly     median %6.2f ms  p99 %6.2f ms\n", Percentile(direct, 50), Percentile(direct, 99));
    std::printf("  through the server       median %6.2f ms  p99 %6.2f ms  (mostly the server's own fresh polls)\n",
                Percentile(hub, 50), Percentile(hub, 99));
    // A pair the server always sends on: the cost of the hub's queue and
    // of HTTP on top of the wire.
    const std::vector<double> directWire = DirectPairs(pairs, "#QF!", "#QM!");
    const std::vector<double> hubWire = HubPairs(pairs, "#QF!", "#QM!");
    std::printf("pair #QF! #QM!, always on the wire:\n");
    std::printf("  on the port directly     median %6.2f ms  p99 %6.2f ms\n", Percentile(directWire, 50),
                Percentile(directWire, 99));
    std::printf("  through the server       median %6.2f ms  p99 %6.2f ms\n", Percentile(hubWire, 50),
                Percentile(hubWire, 99));
    std::fflush(stdout);

    const double manager = ManagerAloneRate(seconds);
    const double indi = IndiAloneRate(seconds);
    const double server = ServerAloneRate(seconds);
    const double all = HubRate(seconds);
    const double limit = std::max(manager, indi) + server;
    std::printf("commands per second on the wire, idle, %d s each:\n", seconds);
    std::printf("  the manager alone on the port     %5.2f\n", manager);
    std::printf("  the INDI driver alone on the port %5.2f\n", indi);
    std::printf("  the server alone                  %5.2f\n", server);
    std::printf("  the hub with its three clients    %5.2f (limit: busiest alone + server = %5.2f) %s\n", all, limit,
                all <= limit * 1.05 ? "ok" : "OVER");
    return all <= limit * 1.05 ? 0 : 1;
}
