// Link benchmark: drives the device link with its real serial component
// against the focuser simulator over a pseudo-terminal and prints figures.
//
//   bench_link [--round-trips N] [--cycles N] [--ports N]
//
// 1. Round trips per second with no wire delay ("#QP!" queued N times).
// 2. Host turnaround: from taking the bytes holding a reply's carriage
//    return off the port to issuing the next command's write (and to the
//    write having been handed to the kernel), median and 99th percentile.
// 3. With 9600-baud wire timing in the simulator: the poll-pair cycle
//    ("#QP!", reply, "#QT!", reply) divided by its pure wire time.
// 4. Port discovery: ListComPorts and the "AUTO" choice over N ptys.

#include "ComPort.h"
#include "PortUtils.h"
#include "PtyPeer.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Readings come from the steady clock, so a change of the system time cannot bend an interval.
// Only the difference between two of them means anything.
qint64 NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The real serial component with time stamps around it.
class TTimedChannel : public TSerialChannel
{
public:
    // The link sees only this wrapper, so the inner port's signals are passed on as the wrapper's
    // own. Without these two connections the link would hear neither of arriving bytes nor of a
    // lost port.
    explicit TTimedChannel(int comNumber) : port(comNumber)
    {
        connect(&port, &TSerialChannel::TriggerAvail, this, &TSerialChannel::TriggerAvail);
        connect(&port, &TSerialChannel::PortLost, this, &TSerialChannel::PortLost);
    }

    void PutString(const QByteArray &data) override
    {
        const qint64 issued = NowNs();
        // A negative stamp means no carriage return has been taken since the last write or reset.
        // The first write after ResetCounters therefore gives no sample: 100 queued commands, each
        // one write answered by its own carriage return, leave 99 samples.
        if (crTakenNs >= 0)
            turnaroundIssueNs.push_back(issued - crTakenNs);
        port.PutString(data);
        const qint64 written = NowNs();
        // After a carriage return this adds the time from taking it to the end of the write; for a
        // write with none before it, only the write itself.
        hostNs += written - (crTakenNs >= 0 ? crTakenNs : issued);
        if (crTakenNs >= 0)
            turnaroundWrittenNs.push_back(written - crTakenNs);
        // Each carriage return is used up by one write, otherwise a second write before the next
        // reply would count the same stretch again.
        crTakenNs = -1;
        bytesWritten += data.size();
        // The stamp from before the write is kept, so a cycle measured from here includes the
        // write call.
        if (firstPutNs < 0)
            firstPutNs = issued;
    }
    QByteArray ReadAvailable() override
    {
        QByteArray bytes = port.ReadAvailable();
        // The link handles these bytes right after this returns.
        if (bytes.contains('\r')) {
            // Stamped after the port has returned the bytes, so reading them is not part of the
            // turnaround. Several carriage returns in one read count as one.
            crTakenNs = NowNs();
            // Unlike crTakenNs, this stamp survives the next write, so once the link is idle it
            // marks the end of the last reply.
            lastCrNs = crTakenNs;
        }
        bytesRead += bytes.size();
        return bytes;
    }
    bool IsOpen() const override { return port.IsOpen(); }
    void Close() override { port.Close(); }

    // Call it while the link is idle. Dropping the pending carriage return matters too: otherwise
    // the pause before the next measurement would be counted as turnaround.
    void ResetCounters()
    {
        turnaroundIssueNs.clear();
        turnaroundWrittenNs.clear();
        bytesWritten = bytesRead = hostNs = 0;
        firstPutNs = lastCrNs = crTakenNs = -1;
    }

    TComPort port;
    qint64 crTakenNs = -1;
    qint64 lastCrNs = -1;
    qint64 firstPutNs = -1;
    qint64 bytesWritten = 0;
    qint64 bytesRead = 0;
    qint64 hostNs = 0; // time spent in the host between a CR and the next write done
    std::vector<qint64> turnaroundIssueNs;
    std::vector<qint64> turnaroundWrittenNs;
};

// Counts what the link announces, and shows nothing.
class TNoDisplay : public QObject
{
public:
    void Attach(TSerialInterface *link)
    {
        connect(link, &TSerialInterface::GotPosition, this, [this] { ++positions; });
        connect(link, &TSerialInterface::GotTemperature, this, [this] { ++temperatures; });
        // A reply saying there is no sensor counts as an answered temperature query as well.
        connect(link, &TSerialInterface::GotNoTemperatureSensor, this, [this] { ++temperatures; });
    }
    int positions = 0;
    int temperatures = 0;
};

double Percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return double(v[i]);
}

// Runs the event loop until the link has no command outstanding.
bool WaitIdle(TSerialInterface &link, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!link.IsQueueEmpty()) {
        // The limit covers the whole queue, not a single command, and is checked only between
        // passes of the event loop.
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

struct TSimLink
{
    bool Start(const QStringList &args)
    {
        if (!sim.Start(args, 1)) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.ErrorString()));
            return false;
        }
        // Set before the link is created, so that the directory is in place by the time a port is
        // opened. The variable belongs to the whole process, and each later section overwrites it.
        qputenv("MIRELTO_PORT_DIR", QFile::encodeName(sim.PortDir()));
        // The factory captures this object's address, so a TSimLink must stay where it was created
        // once started.
        link = std::make_unique<TSerialInterface>(QString::number(sim.ComNumber()), [this](int n) {
            auto ch = std::make_unique<TTimedChannel>(n);
            channel = ch.get();
            return ch;
        });
        display.Attach(link.get());
        return true;
    }
    TSimulatorProcess sim;
    TNoDisplay display;
    // Not owned here, and null until the link calls the factory. The sections therefore run a
    // first command to its end before they touch it.
    TTimedChannel *channel = nullptr;
    // Declared last so that it is destroyed first, while the display and the simulator still
    // exist.
    std::unique_ptr<TSerialInterface> link;
};

int RoundTrips(int count)
{
    TSimLink s;
    if (!s.Start({}))
        return 1;
    // Warm up: opens the port.
    s.link->EnqueueCommand("#MF!");
    if (!WaitIdle(*s.link, 20000))
        return 1;
    // Removes the warm-up's bytes and its last carriage return from the figures.
    s.channel->ResetCounters();

    QElapsedTimer clock;
    clock.start();
    // Everything is queued before the event loop runs again, so the next command is already
    // waiting when a reply arrives, and the turnaround shows the link's own work.
    for (int i = 0; i < count; ++i)
        s.link->EnqueueCommand(QStringLiteral("#QP!"));
    if (!WaitIdle(*s.link, 600000)) {
        std::fprintf(stderr, "round trips: link did not get idle\n");
        return 1;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // For example, 20000 round trips in 2 s print as 10000 per second and 100 us each.
    std::printf("round trips (no wire delay): %d in %.3f s = %.0f per second, %.1f us each\n", count, seconds,
                count / seconds, seconds * 1e6 / count);
    std::printf("position replies handled: %d\n", s.display.positions);
    std::printf("host turnaround, CR taken -> next write issued: median %.2f us, p99 %.2f us, max %.2f us (n=%zu)\n",
                Percentile(s.channel->turnaroundIssueNs, 0.5) / 1e3,
                Percentile(s.channel->turnaroundIssueNs, 0.99) / 1e3,
                Percentile(s.channel->turnaroundIssueNs, 1.0) / 1e3, s.channel->turnaroundIssueNs.size());
    std::printf("host turnaround, CR taken -> bytes handed to the kernel: median %.2f us, p99 %.2f us\n",
                Percentile(s.channel->turnaroundWrittenNs, 0.5) / 1e3,
                Percentile(s.channel->turnaroundWrittenNs, 0.99) / 1e3);
    return 0;
}

int WireCycles(int cycles)
{
    TSimLink s;
    if (!s.Start({"--wire-timing"}))
        return 1;
    s.link->EnqueueCommand("#MF!");
    if (!WaitIdle(*s.link, 20000))
        return 1;

    std::vector<double> ratios;
    std::vector<qint64> cycleNs;
    std::vector<qint64> hostShareMicro;
    qint64 totalBytes = 0;
    for (int i = 0; i < cycles; ++i) {
        // Each cycle starts from cleared stamps, which makes firstPutNs belong to this pair's
        // first write.
        s.channel->ResetCounters();
        s.link->EnqueueCommand(QStringLiteral("#QP!"));
        s.link->EnqueueCommand(QStringLiteral("#QT!"));
        if (!WaitIdle(*s.link, 20000)) {
            std::fprintf(stderr, "wire cycle: link did not get idle\n");
            return 1;
        }
        // Runs from issuing the first write to taking the last reply's carriage return, so the
        // time WaitIdle needs to notice the empty queue stays out.
        const qint64 ns = s.channel->lastCrNs - s.channel->firstPutNs;
        const qint64 bytes = s.channel->bytesWritten + s.channel->bytesRead;
        // Ten bit times per byte, both directions added up because the exchange is strictly in
        // turn: 24 bytes take 240 / 9600 s = 25 ms.
        const double wireNs = double(bytes) * 10.0 / 9600.0 * 1e9;
        ratios.push_back(double(ns) / wireNs);
        // Kept in millionths: 25 ms on the wire plus 0.05 ms in the host gives about 1002000,
        // printed as 1.0020.
        hostShareMicro.push_back(qint64((wireNs + double(s.channel->hostNs)) / wireNs * 1e6));
        cycleNs.push_back(ns);
        totalBytes += bytes;
    }
    // Percentile takes whole numbers, so the ratios are scaled by a million here and divided again
    // when printed.
    std::vector<qint64> ratioMilli;
    for (double r : ratios)
        ratioMilli.push_back(qint64(r * 1e6));
    std::printf("poll pair at 9600 baud: %d cycles, %.1f bytes each, wire time %.2f ms\n", cycles,
                double(totalBytes) / cycles, double(totalBytes) / cycles * 10.0 / 9600.0 * 1e3);
    std::printf("poll pair cycle: median %.2f ms, p99 %.2f ms\n", Percentile(cycleNs, 0.5) / 1e6,
                Percentile(cycleNs, 0.99) / 1e6);
    std::printf("cycle / wire time: median %.4f, p99 %.4f, min %.4f\n", Percentile(ratioMilli, 0.5) / 1e6,
                Percentile(ratioMilli, 0.99) / 1e6, Percentile(ratioMilli, 0.0) / 1e6);
    std::printf("(wire time + host time) / wire time: median %.4f, p99 %.4f"
                " (the rest of the cycle is the simulator's own pacing)\n",
                Percentile(hostShareMicro, 0.5) / 1e6, Percentile(hostShareMicro, 0.99) / 1e6);
    return 0;
}

int Discovery(int portCount)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(dir.path()));
    // Holds the peers until the function returns, so the ptys stay open during both timings.
    std::vector<std::unique_ptr<TPtyPeer>> peers;
    for (int i = 0; i < portCount; ++i) {
        auto peer = std::make_unique<TPtyPeer>();
        // Spread over the whole range, a few beyond what the list shows.
        const int n = 1 + int(qint64(i) * 1600 / std::max(1, portCount));
        // With 32 ports the numbers are 1, 51, 101 and so on up to 1551. Up to 1600 ports, no
        // number comes twice.
        if (!peer->Open(dir.path(), n)) {
            std::fprintf(stderr, "pty: %s\n", qPrintable(peer->ErrorString()));
            return 1;
        }
        peers.push_back(std::move(peer));
    }
    const int runs = 20;
    QElapsedTimer clock;
    clock.start();
    qsizetype listed = 0;
    for (int r = 0; r < runs; ++r)
        listed = ListComPorts().size();
    const double listMs = double(clock.nsecsElapsed()) / 1e6 / runs;
    clock.restart();
    // Times the whole life of a link, its destruction included; no command is queued.
    for (int r = 0; r < runs; ++r) {
        TSerialInterface link(QStringLiteral("AUTO"));
    }
    const double autoMs = double(clock.nsecsElapsed()) / 1e6 / runs;
    std::printf("port list over %d ptys (%lld listed): %.2f ms per ListComPorts\n", portCount,
                static_cast<long long>(listed), listMs);
    std::printf("\"AUTO\" port choice (50 configuration tests): %.2f ms\n", autoMs);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Device link benchmark against the focuser simulator"));
    parser.addHelpOption();
    QCommandLineOption roundTrips(QStringLiteral("round-trips"), QStringLiteral("Round trips to time."),
                                  QStringLiteral("N"), QStringLiteral("20000"));
    QCommandLineOption cycles(QStringLiteral("cycles"), QStringLiteral("Poll pairs at 9600 baud."),
                              QStringLiteral("N"), QStringLiteral("100"));
    QCommandLineOption ports(QStringLiteral("ports"), QStringLiteral("Ptys for the discovery figures."),
                             QStringLiteral("N"), QStringLiteral("32"));
    parser.addOptions({roundTrips, cycles, ports});
    parser.process(app);

    // The results are combined without short-circuiting, so a failed section does not keep the
    // later ones from running, and the exit code is 1 if one of them failed.
    int rc = RoundTrips(parser.value(roundTrips).toInt());
    rc |= WireCycles(parser.value(cycles).toInt());
    rc |= Discovery(parser.value(ports).toInt());
    return rc;
}
