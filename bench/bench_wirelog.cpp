// Wire log benchmark: what the log costs while it is off, against the
// exchanges it watches, and what it costs on.
//
//   bench_wirelog [--rounds N] [--exchanges N] [--sim-polls N]
//
// 1. The off test alone: a TWireLog without a sink, asked to log a command.
// 2. The focuser core against a port that answers at once (no wire, no
//    system calls: the core's own work is all there is to measure), rounds
//    with the log off and on (to a sink that drops the lines) interleaved.
// 3. The manager's device link fed its replies directly, the same way, with
//    its Qt logging category off and on (to a handler that drops them).
// 4. The core against the simulator on a pseudo-terminal, the real port:
//    poll pairs with the log off and on, interleaved.
// For each: the median time per exchange of the off and the on rounds, and
// the spread (lowest to highest) of the off rounds, which is the noise that
// the off test has to hide in.

#include "MireltoFocuserCore.h"
#include "PosixFocuserPort.h"
#include "SerInterface.h"
#include "SerialChannel.h"
#include "SimulatorProcess.h"
#include "WireLog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace {

double NowNs()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

struct TFigures
{
    std::vector<double> off;
    std::vector<double> on;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void Print(const char *what, const char *unit, double scale, const TFigures &f)
{
    const auto [lo, hi] = std::minmax_element(f.off.begin(), f.off.end());
    const double off = Median(f.off);
    const double on = Median(f.on);
    std::printf("%s, per exchange: off %.3f %s (rounds %.3f to %.3f, spread %.1f%%), on %.3f %s (%+.1f%%)\n", what,
                off / scale, unit, *lo / scale, *hi / scale, off > 0 ? 100.0 * (*hi - *lo) / off : 0.0, on / scale,
                unit, off > 0 ? 100.0 * (on - off) / off : 0.0);
}

// Answers every command at once, as the simulator would.
class TInstantPort : public TFocuserPort
{
public:
    bool Open(const std::string &, std::string *) override { return open = true; }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    TStatus Write(const std::string &c, std::string *) override
    {
        input.push_back(Answer(c));
        return TStatus::Ok;
    }
    TStatus ReadLine(std::string *line, int, std::string *) override
    {
        if (input.empty())
            return TStatus::Timeout;
        *line = std::move(input.front());
        input.pop_front();
        return TStatus::Ok;
    }
    void DiscardInput() override { input.clear(); }
    bool PathExists(const std::string &) const override { return true; }

private:
    static std::string Answer(const std::string &c)
    {
        static const std::map<std::string, std::string> answers{
            {"#QP!", "1234"},  {"#QT!", "21.50"},           {"#QN!", "QN;MIRELTO"},      {"#QM!", "QM;1!"},
            {"#QF!", "2.1.0"}, {"#QSN!", "QSN;18;52;86;120!"}, {"#GC!", "GC;10;10;10;10!"}, {"#GS!", "GS;138;65;138!"}};
        const auto it = answers.find(c);
        return it != answers.end() ? it->second : c.substr(1, 2) + "ok!";
    }

    bool open = false;
    std::deque<std::string> input;
};

class TQuietListener : public TMireltoFocuserCore::TListener
{
public:
    void PositionChanged(const std::string &) override {}
    void TemperatureChanged() override {}
    void DriveSettingsChanged() override {}
    void LockChanged() override {}
    void LinkStateChanged(const std::string &) override {}
    void Log(TMireltoFocuserCore::TLogLevel, const std::string &) override {}
};

// Rounds of the same work with the log off and on, interleaved so that
// whatever else the machine does falls on both alike.
TFigures Rounds(int rounds, int exchanges, const std::function<void(bool)> &setLog,
                const std::function<void(int)> &work)
{
    TFigures f;
    work(exchanges / 10); // warm up
    for (int r = 0; r < rounds; ++r) {
        for (const bool on : {false, true}) {
            setLog(on);
            const double start = NowNs();
            work(exchanges);
            (on ? f.on : f.off).push_back((NowNs() - start) / exchanges);
        }
    }
    setLog(false);
    return f;
}

// The core connected on port, its polls at rest timed with the log off and
// on (to a sink that counts the lines).
bool TimeCore(TFocuserPort &port, const std::string &path, int rounds, int exchanges, const char *what,
              const char *unit, double scale)
{
    TQuietListener listener;
    TMireltoFocuserCore core(port, listener);
    std::string error;
    if (!core.Connect(path, &error)) {
        std::fprintf(stderr, "connect failed: %s\n", error.c_str());
        return false;
    }
    long lines = 0;
    const auto setLog = [&](bool on) {
        if (on)
            core.WireLog().SetSink([&lines](const std::string &) { ++lines; });
        else
            core.WireLog().SetSink({});
    };
    // A tick at rest is a poll pair: two exchanges.
    const TFigures f = Rounds(rounds, exchanges, setLog, [&](int n) {
        for (int i = 0; i < n / 2; ++i)
            core.Tick();
    });
    Print(what, unit, scale, f);
    std::printf("  (%ld lines logged in the on rounds)\n", lines);
    return true;
}

// The link's byte channel: takes the commands, gives nothing.
class TNullChannel : public TSerialChannel
{
public:
    void PutString(const QByteArray &) override { ++written; }
    QByteArray ReadAvailable() override { return QByteArray(); }
    bool IsOpen() const override { return true; }
    void Close() override {}
    long written = 0;
};

void DropMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Each option: name, what it counts, default.
    const std::vector<std::pair<const char *, const char *>> options{
        {"rounds", "Rounds of each kind (15)."},
        {"exchanges", "Exchanges per round in memory (200000)."},
        {"sim-polls", "Poll pairs per round on the simulator (100)."}};
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Wire log benchmark: its cost off and on"));
    parser.addHelpOption();
    for (const auto &[name, help] : options)
        parser.addOption({QString::fromLatin1(name), QString::fromLatin1(help), QStringLiteral("N")});
    parser.process(app);
    const auto count = [&parser](const char *name, int fallback, int least) {
        const QString text = parser.value(QString::fromLatin1(name));
        return std::max(least, text.isEmpty() ? fallback : text.toInt());
    };
    const int rounds = count("rounds", 15, 1);
    const int exchanges = count("exchanges", 200000, 10);
    const int simPolls = count("sim-polls", 100, 1);

    // 1. The test alone.
    {
        TWireLog log;
        const std::string command = "#QP!";
        const long calls = 200000000;
        const double start = NowNs();
        for (long i = 0; i < calls; ++i) {
            log.Sent("/dev/ttyACM0", command);
            // Keeps the compiler from taking the test out of the loop.
            asm volatile("" ::: "memory");
        }
        std::printf("off test alone: %.3f ns per line (%ld lines)\n", (NowNs() - start) / double(calls), calls);
    }

    // 2. The core in memory.
    {
        TInstantPort port;
        if (!TimeCore(port, "/dev/ttyACM0", rounds, exchanges, "focuser core in memory", "ns", 1.0))
            return 1;
    }

    // 3. The manager's link in memory.
    {
        TNullChannel *channel = nullptr;
        TSerialInterface link(QStringLiteral("1"), [&channel](int) {
            auto c = std::make_unique<TNullChannel>();
            channel = c.get();
            return std::unique_ptr<TSerialChannel>(std::move(c));
        });
        const QByteArray reply("1234\r");
        const QtMessageHandler previous = qInstallMessageHandler(DropMessage);
        const auto setLog = [](bool on) {
            QLoggingCategory::setFilterRules(on ? QStringLiteral("mirelto.wire.debug=true") : QString());
        };
        const TFigures f = Rounds(rounds, exchanges, setLog, [&](int n) {
            // One command outstanding, the rest queued; each reply lets the
            // next one go.
            for (int i = 0; i < n; ++i)
                link.EnqueueCommand("#QP!");
            for (int i = 0; i < n; ++i)
                link.ReceiveBytes(reply);
        });
        qInstallMessageHandler(previous);
        Print("device link in memory", "ns", 1.0, f);
        std::printf("  (%ld commands written)\n", channel ? channel->written : 0L);
    }

    // 4. The core on the simulator's pseudo-terminal.
    {
        TSimulatorProcess sim;
        if (!sim.Start()) {
            std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.ErrorString()));
            return 1;
        }
        TPosixFocuserPort port;
        if (!TimeCore(port, sim.LinkPath().toStdString(), rounds, 2 * simPolls, "focuser core on the simulator", "us",
                      1000.0))
            return 1;
    }
    return 0;
}
