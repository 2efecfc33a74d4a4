// Start-up of the focuser manager against the smallest Qt Widgets window of
// the same size, side by side: time from starting the process to its first
// painted frame, and resident memory at that moment.
//
//   bench_startup [RUNS] [--manager PATH] [--minimal PATH] [--other PATH]
//                 [--xcb-only]
//
// --manager runs any program with a first-paint report in the manager's
// place (Mirelto_FirmwareUpgrade, another build's manager); --other adds a
// column for one more program, started in turn with the others (a build
// before a change beside the build after it). --xcb-only skips offscreen.
//
// Each program is a real separate process (fork and exec), started RUNS
// times (default 9) in turn with the other, after one warm-up start of each
// that is not counted; the figures are medians, with the range. Goal, on
// xcb: the manager at most 1.15 times the minimal window with one line of
// text (which pays for fonts as the manager does) in time to first paint and
// in private anonymous memory. The file-backed pages (the
// program's own pictures among them) are clean: the system can drop them.
//
// Platforms: offscreen always; xcb on an Xvfb server of its own (on a display
// number Xvfb picks itself) when Xvfb is installed.
//
// First paint: both programs are run with MIRELTO_FIRST_PAINT_REPORT=exit
// (kit/FirstPaintProbe.h). When the window's first frame has been painted and
// flushed to the window system, the program prints CLOCK_MONOTONIC and its
// resident memory (VmRSS, split into anonymous and file-backed pages, and the
// private dirty and anonymous pages of smaps_rollup) and ends. The time counted is from just before this program forks the child to
// that clock reading. The manager starts with an empty port folder and a
// fresh home folder, as on a first start without a focuser.
//
// A third column, for telling costs apart, is the minimal window with one
// line of text (bench_minimal_window --text): the bare window draws no text
// and so never loads a font. A fourth is that window with Qt Network's
// library loaded and unused (bench_minimal_network_window --text, beside the
// minimal window): the manager searches the networks for focusers from the
// start, and what that library and the ones it needs cost to load is the
// system's (Debian 13's Qt Network brings the proxy library's backends with
// HTTP, TLS and Kerberos libraries, about 1.5 MiB of private memory; Debian
// 12's a tenth of that).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

namespace {

qint64 MonotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void Print(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

struct TRun
{
    double ms = 0;
    double rssKiB = 0, anonKiB = 0, fileKiB = 0, privateDirtyKiB = 0, privateAnonKiB = 0, threads = 0;
};

struct TSeries
{
    QList<double> ms, rss, anon, file, privateDirty, privateAnon, threads;
    void Add(const TRun &run)
    {
        ms << run.ms;
        rss << run.rssKiB;
        anon << run.anonKiB;
        file << run.fileKiB;
        privateDirty << run.privateDirtyKiB;
        privateAnon << run.privateAnonKiB;
        threads << run.threads;
    }
};

double Median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

// "median unit xRATIO [min..max]", the ratio against `base` (none when 0).
QString Figure(const QList<double> &values, int decimals, const char *unit, double base)
{
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double median = Median(values);
    return QStringLiteral("%1 %2%3 [%4..%5]")
        .arg(median, 0, 'f', decimals)
        .arg(QLatin1String(unit))
        .arg(base > 0 ? QStringLiteral(" x%1").arg(median / base, 0, 'f', 2) : QString())
        .arg(*lo, 0, 'f', decimals)
        .arg(*hi, 0, 'f', decimals);
}

// One start of `program`: its first-paint figures, or nothing (said why).
std::optional<TRun> StartOnce(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    const qint64 start = MonotonicMicros();
    child.start(program, args);
    if (!child.waitForFinished(60000)) {
        Print(QStringLiteral("%1: %2").arg(program, child.errorString()));
        child.kill();
        child.waitForFinished();
        return std::nullopt;
    }
    const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("first-paint "))
            continue;
        TRun run;
        qint64 painted = -1;
        for (const QByteArray &field : line.split(' ')) {
            const qsizetype eq = field.indexOf('=');
            const QByteArray key = field.left(eq);
            const qint64 value = field.mid(eq + 1).toLongLong();
            if (key == "monotonic_us")
                painted = value;
            else if (key == "rss_kib")
                run.rssKiB = double(value);
            else if (key == "anon_kib")
                run.anonKiB = double(value);
            else if (key == "file_kib")
                run.fileKiB = double(value);
            else if (key == "private_dirty_kib")
                run.privateDirtyKiB = double(value);
            else if (key == "private_anon_kib")
                run.privateAnonKiB = double(value);
            else if (key == "threads")
                run.threads = double(value);
        }
        if (painted < start)
            break;
        run.ms = (painted - start) / 1000.0;
        return run;
    }
    Print(QStringLiteral("%1 ended (exit code %2) without reporting its first paint")
              .arg(program)
              .arg(child.exitCode()));
    return std::nullopt;
}

// An Xvfb server of our own; Xvfb picks a free display number and writes it
// to a pipe (-displayfd), so parallel runs never collide.
class TXvfb
{
public:
    ~TXvfb()
    {
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) {
                server.kill();
                server.waitForFinished();
            }
        }
    }

    // The DISPLAY value, or empty when the server could not be started.
    QString Start(const QString &xvfb)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return QString();
        const int writeEnd = fds[1];
        // The write end stays open across exec in the server only.
        server.setChildProcessModifier([writeEnd] { fcntl(writeEnd, F_SETFD, 0); });
        // Quiet: it reports every display number it finds taken on its way.
        server.setStandardOutputFile(QProcess::nullDevice());
        server.setStandardErrorFile(QProcess::nullDevice());
        server.start(xvfb, {QStringLiteral("-displayfd"), QString::number(writeEnd), QStringLiteral("-screen"),
                            QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")});
        close(writeEnd);
        QByteArray number;
        if (server.waitForStarted(10000)) {
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
                number.append(c);
        }
        close(fds[0]);
        bool ok = false;
        number.toInt(&ok);
        return ok ? QStringLiteral(":") + QString::fromLatin1(number) : QString();
    }

private:
    QProcess server;
};

// The whole comparison on one platform.
bool Compare(const QString &platform, const QString &display, int runs, const QString &manager,
             const QString &minimal, const QString &minimalNetwork, const QString &other)
{
    QTemporaryDir home;
    const QString ports = home.filePath(QStringLiteral("ports"));
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(ports);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (display.isEmpty())
        env.remove(QStringLiteral("DISPLAY"));
    else
        env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("MIRELTO_PORT_DIR"), ports);
    env.insert(QStringLiteral("MIRELTO_FIRST_PAINT_REPORT"), QStringLiteral("exit"));

    struct TProgram
    {
        QString title, path;
        QStringList args;
        TSeries series;
    };
    QList<TProgram> programs = {
        {QStringLiteral("minimal window"), minimal, {}, {}},
        {QFileInfo(manager).fileName(), manager, {}, {}},
        {QStringLiteral("minimal, with text"), minimal, {QStringLiteral("--text")}, {}},
        {QStringLiteral("minimal, text, Qt Network"), minimalNetwork, {QStringLiteral("--text")}, {}},
    };
    if (!other.isEmpty())
        programs.append({QStringLiteral("other: ") + other.right(26), other, {}, {}});
    const int count = int(programs.size());
    for (int run = -1; run < runs; ++run) {
        for (int k = 0; k < count; ++k) {
            // Each run in another order, so that a busy moment of the
            // machine does not always hit the same program.
            TProgram &program = programs[(k + run + 1) % count];
            const std::optional<TRun> figures = StartOnce(program.path, program.args, env);
            if (!figures)
                return false;
            if (run >= 0) // the first start of each only warms the caches
                program.series.Add(*figures);
        }
    }

    const QString where = display.isEmpty() ? platform : platform + QStringLiteral(" on Xvfb ") + display;
    Print(QStringLiteral("\n%1: %2 starts each; median, xRATIO against the minimal window, [min..max]")
              .arg(where)
              .arg(runs));
    constexpr int width = -34;
    QString head = QStringLiteral("  %1").arg(QString(), -22);
    for (const TProgram &program : programs)
        head += QStringLiteral(" %1").arg(program.title, width);
    Print(head);
    const auto row = [&programs, count](const char *what, const QList<double> TSeries::*values, int decimals,
                                 const char *unit) {
        const double base = Median(programs[0].series.*values);
        QString line = QStringLiteral("  %1").arg(QLatin1String(what), -22);
        for (int k = 0; k < count; ++k)
            line += QStringLiteral(" %1").arg(Figure(programs[k].series.*values, decimals, unit, k ? base : 0), width);
        Print(line);
    };
    row("start to first paint", &TSeries::ms, 1, "ms");
    row("resident memory", &TSeries::rss, 0, "KiB");
    row("  anonymous", &TSeries::anon, 0, "KiB");
    row("  file-backed", &TSeries::file, 0, "KiB");
    row("private dirty", &TSeries::privateDirty, 0, "KiB");
    row("private anonymous", &TSeries::privateAnon, 0, "KiB");
    row("threads", &TSeries::threads, 0, "");
    // The yardstick that pays for fonts as the programs do, and the one that
    // also pays for loading Qt Network.
    const auto against = [&programs](int yardstick, const QList<double> TSeries::*values) {
        const double base = Median(programs[yardstick].series.*values);
        return base > 0 ? Median(programs[1].series.*values) / base : 0.0;
    };
    Print(QStringLiteral("  %1 against the minimal window with text: x%2 in time, x%3 in private anonymous memory")
              .arg(programs[1].title)
              .arg(against(2, &TSeries::ms), 0, 'f', 3)
              .arg(against(2, &TSeries::privateAnon), 0, 'f', 3));
    Print(QStringLiteral("  %1 against it with Qt Network loaded: x%2 in time, x%3 in private anonymous memory; "
                         "loading Qt Network: +%4 ms, +%5 KiB")
              .arg(programs[1].title)
              .arg(against(3, &TSeries::ms), 0, 'f', 3)
              .arg(against(3, &TSeries::privateAnon), 0, 'f', 3)
              .arg(Median(programs[3].series.ms) - Median(programs[2].series.ms), 0, 'f', 1)
              .arg(Median(programs[3].series.privateAnon) - Median(programs[2].series.privateAnon), 0, 'f', 0));
    Print(QStringLiteral("  goal (xcb): MireltoManager at most x1.15 the minimal window with text, in time and in private "
                         "anonymous memory"));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString here = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    QString manager = here + QStringLiteral("MireltoManager");
    QString minimal = here + QStringLiteral("bench_minimal_window");
    QString other;
    bool xcbOnly = false;
    int runs = 9;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--manager") && i + 1 < args.size()) {
            manager = args.at(++i);
        } else if (args.at(i) == QLatin1String("--minimal") && i + 1 < args.size()) {
            minimal = args.at(++i);
        } else if (args.at(i) == QLatin1String("--other") && i + 1 < args.size()) {
            other = args.at(++i);
        } else if (args.at(i) == QLatin1String("--xcb-only")) {
            xcbOnly = true;
        } else {
            bool ok = false;
            runs = args.at(i).toInt(&ok);
            if (!ok || runs < 1) {
                Print(QStringLiteral("usage: bench_startup [RUNS] [--manager PATH] [--minimal PATH] [--other PATH] [--xcb-only]"));
                return 2;
            }
        }
    }
    Print(QStringLiteral("start to first paint and resident memory: %1 against %2").arg(manager, minimal));

    // The window with Qt Network lies beside the minimal window.
    const QString minimalNetwork =
        QFileInfo(minimal).absolutePath() + QStringLiteral("/bench_minimal_network_window");
    if (!xcbOnly && !Compare(QStringLiteral("offscreen"), QString(), runs, manager, minimal, minimalNetwork, other))
        return 1;

    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) {
        Print(QStringLiteral("\nxcb: not measured, Xvfb is not installed"));
        return 0;
    }
    TXvfb server;
    const QString display = server.Start(xvfb);
    if (display.isEmpty()) {
        Print(QStringLiteral("\nxcb: not measured, Xvfb did not start"));
        return 1;
    }
    return Compare(QStringLiteral("xcb"), display, runs, manager, minimal, minimalNetwork, other) ? 0 : 1;
}
