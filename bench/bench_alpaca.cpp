// Alpaca server benchmark: MireltoAlpaca against the focuser simulator on a
// pseudo-terminal, with HTTP clients on kept-alive loopback connections.
//
//   bench_alpaca [--requests N] [--seconds S] [--moves M] [--slow-open-ms T]
//
// 1. GET position: median and p99 latency with 1 client and with 20 clients
//    at once, each sending its next request as soon as it has the answer
//    (goal: p99 at most 5 ms at 20 clients).
// 2. Processor share of the server, connected, with one client polling the
//    position every second, over S seconds (goal: at most 0.5 % of a core),
//    and its resident memory.
// 3. End of a move: from the focuser standing at its target to a client
//    polling IsMoving every 5 ms seeing false (p95; goal at most 0.15 s).
//    The simulator's motor is fast and the moves short, so the focuser
//    arrives a known few milliseconds after the move is accepted.
// 4. GET position with 20 clients while a browser loads the set-up page again
//    and again (the page, its state, its port list), with a second port in
//    the port folder that takes T ms (default 2000) to open: a simulator
//    whose every open is delayed by a library loaded into the server with
//    LD_PRELOAD (mirelto_slow_open, the benchmark's alone). The port list
//    opens each port; the clients' answers must not wait for it.
// 5. GET position from 127.0.0.1, on a kept-alive connection every 5 ms and
//    on a new connection every 50 ms, while 127.0.0.2 opens 2000 connections
//    (half idle, half with a request line that never ends), the server
//    under the usual limit of 1024 open files: answered and refused, median
//    and p99 latency (goal: none refused, p99 within a few ms).

#include "AlpacaServerProcess.h"
#include "IdleConnections.h"
#include "SimulatorProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int MotorSpeed = 20000;

int Fail(const QString &text)
{
    std::fprintf(stderr, "bench_alpaca: %s\n", qPrintable(text));
    return 1;
}

// A client on one kept-alive connection that times each request.
class TTimedClient : public QObject
{
public:
    TTimedClient(quint16 port, QByteArray target, int requests)
        : target(std::move(target))
        , left(requests)
    {
        connect(&socket, &QTcpSocket::connected, this, &TTimedClient::Send);
        connect(&socket, &QTcpSocket::readyRead, this, &TTimedClient::Read);
        host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool Done() const { return left == 0 || failed; }
    bool Failed() const { return failed; }
    const std::vector<double> &Latencies() const { return latencies; }

    // One request now (for the polling client); its latency is recorded.
    void Send()
    {
        if (left == 0 || busy)
            return;
        busy = true;
        clock.start();
        if (!cycle.empty())
            target = cycle.at(sent % cycle.size());
        ++sent;
        socket.write("GET " + target + " HTTP/1.1\r\n" + host + "\r\n");
    }
    bool autoNext = true;
    QByteArray lastBody;
    // Requests go to these in turn (after the first, target).
    std::vector<QByteArray> cycle;

private:
    void Read()
    {
        buffer += socket.readAll();
        for (;;) {
            const qsizetype length = TAlpacaServerProcess::AnswerLength(buffer);
            if (length < 0)
                return;
            latencies.push_back(double(clock.nsecsElapsed()) / 1e6);
            if (!failed && !buffer.startsWith("HTTP/1.1 200"))
                std::fprintf(stderr, "bench_alpaca: %s answered: %s\n", target.constData(),
                             buffer.left(buffer.indexOf("\r\n")).constData());
            failed = failed || !buffer.startsWith("HTTP/1.1 200");
            const qsizetype bodyStart = buffer.indexOf("\r\n\r\n") + 4;
            lastBody = buffer.mid(bodyStart, length - bodyStart);
            buffer.remove(0, length);
            busy = false;
            --left;
            if (autoNext)
                Send();
        }
    }

    QTcpSocket socket;
    QByteArray host;
    QByteArray target;
    QByteArray buffer;
    QElapsedTimer clock;
    std::vector<double> latencies;
    int left;
    size_t sent = 0;
    bool busy = false;
    bool failed = false;
};

// Runs the event loop until cond holds (checked every millisecond) or the
// time is up. Unlike QTest::qWaitFor, which sleeps 10 ms between its rounds
// of events, the sockets' answers are taken the moment they arrive.
bool WaitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    if (cond())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (cond())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(1);
    loop.exec();
    return cond();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

bool RunClients(quint16 port, int clients, int requests, std::vector<double> *all)
{
    std::vector<std::unique_ptr<TTimedClient>> pool;
    for (int i = 0; i < clients; ++i)
        pool.push_back(std::make_unique<TTimedClient>(port, "/api/v1/focuser/0/position", requests));
    const bool done = WaitUntil([&] {
        return std::all_of(pool.begin(), pool.end(), [](const auto &c) { return c->Done(); });
    }, 300000);
    if (!done)
        std::fprintf(stderr, "bench_alpaca: the clients were not answered in time\n");
    for (const auto &c : pool) {
        if (c->Failed())
            return false;
        all->insert(all->end(), c->Latencies().begin(), c->Latencies().end());
    }
    return done;
}

// utime + stime of a process, in seconds.
double CpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

QByteArray Status(qint64 pid, const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return QByteArray();
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).simplified();
    return QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("requests"), QStringLiteral("GET position requests per client (default 2000)."), QStringLiteral("N"), QStringLiteral("2000")});
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Length of the idle measurement (default 30)."), QStringLiteral("S"), QStringLiteral("30")});
    parser.addOption({QStringLiteral("moves"), QStringLiteral("Moves timed for the end of a move (default 40)."), QStringLiteral("M"), QStringLiteral("40")});
    parser.addOption({QStringLiteral("slow-open-ms"), QStringLiteral("How long the slow port takes to open (default 2000)."), QStringLiteral("T"), QStringLiteral("2000")});
    parser.process(app);
    const int requests = parser.value(QStringLiteral("requests")).toInt();
    const int seconds = parser.value(QStringLiteral("seconds")).toInt();
    const int moves = parser.value(QStringLiteral("moves")).toInt();
    const int slowOpenMs = parser.value(QStringLiteral("slow-open-ms")).toInt();

    TSimulatorProcess sim;
    if (!sim.Start({QStringLiteral("--speed"), QString::number(MotorSpeed), QStringLiteral("--position"), QStringLiteral("1000")}))
        return Fail(sim.ErrorString());
    TAlpacaServerProcess server;
    if (!server.Start(sim.LinkPath()))
        return Fail(server.ErrorString());
    if (server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt() != 0)
        return Fail(QStringLiteral("the server did not connect the focuser"));
    const qint64 pid = server.ProcessId();

    // 1. Latency.
    for (const int clients : {1, 20}) {
        std::vector<double> all;
        const int each = clients == 1 ? requests : std::max(1, requests / 4);
        if (!RunClients(server.HttpPort(), clients, each, &all))
            return Fail(QStringLiteral("GET position failed with %1 clients").arg(clients));
        std::printf("GET position, %2d client%s x %d requests: median %.3f ms, p99 %.3f ms, max %.3f ms%s\n", clients,
                    clients == 1 ? " " : "s", each, Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0),
                    clients == 20 ? "  (goal: p99 <= 5 ms)" : "");
    }

    // 2. Idle with one client polling every second.
    {
        TTimedClient poller(server.HttpPort(), "/api/v1/focuser/0/position", seconds + 1);
        poller.autoNext = false;
        const double cpu0 = CpuSeconds(pid);
        QElapsedTimer wall;
        wall.start();
        for (int s = 0; s < seconds; ++s) {
            poller.Send();
            QTest::qWait(1000);
        }
        const double share = 100.0 * (CpuSeconds(pid) - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
        std::printf("Server processor share, connected, one client polling every second (%d s): %.3f %% of one core"
                    "  (goal: <= 0.5 %%)\n", seconds, share);
        std::printf("Server resident memory: %s (peak %s)\n", Status(pid, "VmRSS:").constData(),
                    Status(pid, "VmHWM:").constData());
    }

    // 3. End of a move.
    {
        std::vector<double> delays;
        TTimedClient poller(server.HttpPort(), "/api/v1/focuser/0/ismoving", 1 << 30);
        poller.autoNext = false;
        const int distance = 100;
        for (int i = 0; i < moves; ++i) {
            const int target = (i % 2 == 0) ? 1000 + distance : 1000;
            QElapsedTimer clock;
            clock.start();
            const auto r = server.Call("PUT", "/api/v1/focuser/0/move", "Position=" + QByteArray::number(target));
            if (r.Member(QStringLiteral("ErrorNumber")).toInt() != 0)
                return Fail(QStringLiteral("move %1 refused").arg(i));
            const double accepted = double(clock.nsecsElapsed()) / 1e6;
            double standing = -1;
            while (clock.elapsed() < 10000) {
                const size_t before = poller.Latencies().size();
                poller.Send();
                if (!WaitUntil([&] { return poller.Latencies().size() > before; }, 5000))
                    return Fail(QStringLiteral("IsMoving was not answered"));
                if (poller.lastBody.contains("\"Value\":false")) {
                    standing = double(clock.nsecsElapsed()) / 1e6;
                    break;
                }
                WaitUntil([] { return false; }, 5);
            }
            if (standing < 0 || server.Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt() != target)
                return Fail(QStringLiteral("move %1 did not end at its target").arg(i));
            const double arrival = accepted + 1000.0 * distance / MotorSpeed;
            delays.push_back(std::max(0.0, standing - arrival));
            // The next move starts at another phase of the polling.
            QTest::qWait(37 * (i % 7));
        }
        std::printf("IsMoving false after the focuser reached its target (%d moves): median %.0f ms, p95 %.0f ms, max %.0f ms"
                    "  (goal: p95 <= 150 ms)\n", moves, Percentile(delays, 0.5), Percentile(delays, 0.95),
                    Percentile(delays, 1.0));
    }

    // 4. The set-up page's port list with a port that is slow to open.
    {
        TSimulatorProcess slow;
        if (!slow.Start({}, 2, sim.PortDir()))
            return Fail(slow.ErrorString());
        server.Stop();
        qputenv("MIRELTO_PORT_DIR", sim.PortDir().toLocal8Bit());
        qputenv("MIRELTO_SLOW_OPEN", slow.LinkPath().toLocal8Bit());
        qputenv("MIRELTO_SLOW_OPEN_MS", QByteArray::number(slowOpenMs));
        qputenv("LD_PRELOAD", MIRELTO_SLOW_OPEN_LIBRARY);
        const bool started = server.Start(sim.LinkPath());
        qunsetenv("LD_PRELOAD");
        qunsetenv("MIRELTO_SLOW_OPEN");
        if (!started)
            return Fail(server.ErrorString());
        if (server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt() != 0)
            return Fail(QStringLiteral("the server did not connect the focuser"));
        TTimedClient browser(server.HttpPort(), "/setup", 1 << 30);
        browser.cycle = {"/setup/v1/focuser/0/setup", "/setup/v1/focuser/0/state", "/setup/v1/ports"};
        browser.Send();
        // Twenty clients, each asking every 50 ms (one that has not had its
        // answer yet waits for it), for ten seconds.
        std::vector<std::unique_ptr<TTimedClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<TTimedClient>(server.HttpPort(), "/api/v1/focuser/0/position", 1 << 30));
            clients.back()->autoNext = false;
        }
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            for (const auto &c : clients)
                c->Send();
        });
        pace.start(50);
        // Not QTest::qWait, whose 10 ms sleeps between rounds of events
        // would be counted in every answer's time.
        WaitUntil([&] { return false; }, 10000);
        pace.stop();
        WaitUntil([&] { return false; }, slowOpenMs + 1000);
        std::vector<double> all;
        for (const auto &c : clients) {
            if (c->Failed())
                return Fail(QStringLiteral("GET position failed while the set-up page was loaded"));
            all.insert(all.end(), c->Latencies().begin(), c->Latencies().end());
        }
        const int each = int(all.size());
        std::vector<double> lists;
        for (size_t i = 2; i < browser.Latencies().size(); i += 3)
            lists.push_back(browser.Latencies().at(i));
        std::printf("GET position, 20 clients every 50 ms for 10 s (%d answers), the set-up page loaded meanwhile with a"
                    " port that takes %d ms to open: median %.3f ms, p99 %.3f ms, max %.3f ms  (goal: p99 <= 5 ms)\n",
                    each, slowOpenMs, Percentile(all, 0.5), Percentile(all, 0.99), Percentile(all, 1.0));
        std::printf("  set-up page loads meanwhile: %zu, port list answered in median %.0f ms, max %.0f ms\n",
                    browser.Latencies().size() / 3, Percentile(lists, 0.5), Percentile(lists, 1.0));
    }

    // 5. One address's flood of connections.
    {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2200)
            return Fail(QStringLiteral("this process may not open 2200 files"));
        server.Stop();
        qunsetenv("LD_PRELOAD");
        server.SetOpenFileLimit(1024);
        if (!server.Start(sim.LinkPath()))
            return Fail(server.ErrorString());
        if (server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt() != 0)
            return Fail(QStringLiteral("the server did not connect the focuser"));
        const quint16 port = server.HttpPort();
        TTimedClient kept(port, "/api/v1/focuser/0/position", 1 << 30);
        kept.autoNext = false;
        if (!WaitUntil([&] { kept.Send(); return !kept.Latencies().empty(); }, 5000))
            return Fail(QStringLiteral("the kept-alive client was not answered"));
        // Clients on new connections, timed from the connection's start,
        // closed once answered.
        struct TFresh
        {
            std::unique_ptr<TTimedClient> client;
            QElapsedTimer clock;
            double ms = -1;
            bool failed = false;
        };
        std::vector<std::unique_ptr<TFresh>> fresh;
        TIdleConnections flood("127.0.0.2");
        int opened = 0;
        QTimer floodTick;
        QObject::connect(&floodTick, &QTimer::timeout, [&] {
            for (int i = 0; i < 20 && opened < 2000; ++i, ++opened)
                flood.Open(port, opened % 2 ? TIdleConnections::EndlessRequest : QByteArray());
            flood.SendPending();
        });
        QTimer keptTick;
        QObject::connect(&keptTick, &QTimer::timeout, [&] { kept.Send(); });
        QTimer freshTick;
        QObject::connect(&freshTick, &QTimer::timeout, [&] {
            auto f = std::make_unique<TFresh>();
            f->clock.start();
            f->client = std::make_unique<TTimedClient>(port, "/api/v1/focuser/0/position", 1);
            fresh.push_back(std::move(f));
        });
        const size_t keptBefore = kept.Latencies().size();
        floodTick.start(1);
        keptTick.start(5);
        freshTick.start(50);
        // Past the server's time-out for the requests that never end.
        const auto timeFresh = [&] {
            for (const auto &f : fresh)
                if (f->client && f->client->Done()) {
                    f->ms = double(f->clock.nsecsElapsed()) / 1e6;
                    f->failed = f->client->Failed();
                    f->client.reset();
                }
            return false;
        };
        WaitUntil(timeFresh, 8000);
        freshTick.stop();
        keptTick.stop();
        floodTick.stop();
        WaitUntil([&] { timeFresh(); return std::all_of(fresh.begin(), fresh.end(), [](const auto &f) { return f->ms >= 0; }); }, 5000);
        std::vector<double> keptAll(kept.Latencies().begin() + qsizetype(keptBefore), kept.Latencies().end());
        std::vector<double> freshAll;
        int refused = 0;
        for (const auto &f : fresh) {
            if (f->ms >= 0 && !f->failed)
                freshAll.push_back(f->ms);
            else
                ++refused;
        }
        std::printf("GET position from another address while one address opens %d connections (half idle, half with a"
                    " request line that never ends), the server under 1024 open files:\n", opened);
        std::printf("  kept-alive connection, every 5 ms: %zu answered%s, median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    keptAll.size(), kept.Failed() ? " (one failed)" : "", Percentile(keptAll, 0.5), Percentile(keptAll, 0.99),
                    Percentile(keptAll, 1.0));
        std::printf("  a new connection every 50 ms, from its connect: %zu answered, %d refused, median %.3f ms, p99 %.3f ms,"
                    " max %.3f ms  (goal: none refused, p99 within a few ms)\n",
                    freshAll.size(), refused, Percentile(freshAll, 0.5), Percentile(freshAll, 0.99), Percentile(freshAll, 1.0));
        std::printf("  the flood's connections closed or refused by the server: %d of %d\n", flood.Closed(), flood.Count());
    }
    return 0;
}
