// Figures for the focuser manager's main window. Each mode prints a report:
//
//   bench_manager cpu [SECONDS]       CPU used by the connected, polling
//                                     window over SECONDS (default 60);
//                                     goal <= 0.5 % of one core
//   bench_manager startup [RUNS]      start to first paint and resident
//                                     memory of the manager's window against
//                                     a minimal Qt Widgets window, RUNS runs
//                                     each (default 5); goal <= 1.3x each
//   bench_manager soak [SECONDS]      queue length and resident memory while
//                                     connected to a focuser that never
//                                     answers (default 600); goal: flat
//   bench_manager screenshot DIR      PNGs of the connected window (compact
//                                     and full view) into DIR
//
// The window runs in this process against the focuser simulator on a real
// pseudo-terminal; without a display it uses the offscreen platform.

#include "ButtonLabel.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

namespace {

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
           + usage.ru_stime.tv_usec / 1e6;
}

qint64 MonotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Resident memory of this process in KiB.
qint64 ResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Runs the event loop for `ms` without waking up on its own in between (a
// test wait polls every few milliseconds and would be measured too).
void RunFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void Print(const QString &text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Starts a simulator in `dir` and connects a new main window to it.
bool ConnectWindow(TSimulatorProcess &sim, const QStringList &simArgs, const QTemporaryDir &dir,
                   std::unique_ptr<TMireltoWindow> &window)
{
    if (!sim.Start(simArgs, 1, dir.path())) {
        Print(QStringLiteral("simulator: ") + sim.ErrorString());
        return false;
    }
    qputenv("MIRELTO_PORT_DIR", dir.path().toLocal8Bit());
    window = std::make_unique<TMireltoWindow>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return false;
    auto *combo = window->findChild<QComboBox *>(QStringLiteral("PortCombo"));
    combo->setCurrentIndex(combo->findText(QStringLiteral("COM1")));
    auto *openClose = window->findChild<TButtonLabel *>(QStringLiteral("OpenCloseButtonLabel"));
    QTest::mouseClick(openClose, Qt::LeftButton, Qt::NoModifier, openClose->rect().center());
    return window->ControlsEnabled();
}

int Cpu(int seconds)
{
    QTemporaryDir dir;
    TSimulatorProcess sim;
    std::unique_ptr<TMireltoWindow> window;
    if (!ConnectWindow(sim, {}, dir, window))
        return 1;
    // Let the connection settle, then measure.
    QTest::qWait(1000);
    const int pollsBefore = sim.ReceivedCommands().count(QStringLiteral("#QP!"));
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    RunFor(seconds * 1000);
    const double cpu = CpuSeconds() - cpu0;
    const double elapsed = wall.elapsed() / 1000.0;
    const int polls = sim.ReceivedCommands().count(QStringLiteral("#QP!")) - pollsBefore;
    Print(QStringLiteral("connected and polling for %1 s: %2 polls answered, CPU %3 s = %4 % of one core "
                         "(goal <= 0.5 %)")
              .arg(elapsed, 0, 'f', 1)
              .arg(polls)
              .arg(cpu, 0, 'f', 3)
              .arg(100.0 * cpu / elapsed, 0, 'f', 3));
    return 0;
}

// One child run: builds the window, reports the time of its first paint and
// its resident memory, and ends.
int StartupChild(const QString &kind, int &argc, char **argv)
{
    TMireltoApplication app(argc, argv);
    std::unique_ptr<QWidget> window;
    if (kind == QLatin1String("manager")) {
        InstallFonts();
        window = std::make_unique<TMireltoWindow>();
    } else {
        window = std::make_unique<QWidget>();
        window->resize(455, 584);
        auto *label = new QLabel(QStringLiteral("minimal"), window.get());
        label->move(10, 10);
    }
    struct TPaintWatch : QObject
    {
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint && !done) {
                done = true;
                // Report once the paint has been handled.
                QTimer::singleShot(0, [] {
                    Print(QStringLiteral("PAINTED %1 %2").arg(MonotonicMicros()).arg(ResidentKiB()));
                    QCoreApplication::quit();
                });
            }
            return false;
        }
        bool done = false;
    } watch;
    window->installEventFilter(&watch);
    window->show();
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(2); });
    return app.exec();
}

struct TStartupFigures
{
    QList<double> ms;
    QList<double> kib;
};

double Median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

int Startup(int runs, const QString &self)
{
    TStartupFigures figures[2];
    const QString kinds[2] = {QStringLiteral("minimal"), QStringLiteral("manager")};
    QTemporaryDir dir; // no ports: the window starts with an empty list
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRELTO_PORT_DIR"), dir.path());
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < 2; ++k) {
            QProcess child;
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            const qint64 start = MonotonicMicros();
            child.start(self, {QStringLiteral("--startup-child"), kinds[k]});
            if (!child.waitForFinished(30000)) {
                Print(QStringLiteral("startup child %1 did not finish").arg(kinds[k]));
                return 1;
            }
            const QList<QByteArray> parts = child.readAllStandardOutput().trimmed().split(' ');
            if (parts.size() != 3 || parts[0] != "PAINTED") {
                Print(QStringLiteral("startup child %1 gave no figures").arg(kinds[k]));
                return 1;
            }
            figures[k].ms << (parts[1].toLongLong() - start) / 1000.0;
            figures[k].kib << parts[2].toDouble();
        }
    }
    const double msMin = Median(figures[0].ms), msMgr = Median(figures[1].ms);
    const double kMin = Median(figures[0].kib), kMgr = Median(figures[1].kib);
    Print(QStringLiteral("start to first paint (median of %1): minimal window %2 ms, manager %3 ms, ratio %4 "
                         "(goal <= 1.3)")
              .arg(runs)
              .arg(msMin, 0, 'f', 1)
              .arg(msMgr, 0, 'f', 1)
              .arg(msMgr / msMin, 0, 'f', 2));
    Print(QStringLiteral("resident memory at first paint: minimal window %1 KiB, manager %2 KiB, ratio %3 "
                         "(goal <= 1.3)")
              .arg(kMin, 0, 'f', 0)
              .arg(kMgr, 0, 'f', 0)
              .arg(kMgr / kMin, 0, 'f', 2));
    return 0;
}

int Soak(int seconds)
{
    QTemporaryDir dir;
    TSimulatorProcess sim;
    std::unique_ptr<TMireltoWindow> window;
    if (!ConnectWindow(sim, {QStringLiteral("--silent")}, dir, window))
        return 1;
    const int step = std::max(1, seconds / 20);
    Print(QStringLiteral("silent focuser, %1 s; every %2 s: seconds, commands queued, resident KiB")
              .arg(seconds)
              .arg(step));
    qint64 firstKiB = -1, maxKiB = 0;
    qsizetype maxQueue = 0;
    for (int t = 0; t <= seconds; t += step) {
        if (t > 0)
            RunFor(step * 1000);
        const qsizetype queued = SerialInterface ? SerialInterface->QueuedCommands().size() : -1;
        const qint64 kib = ResidentKiB();
        if (firstKiB < 0)
            firstKiB = kib;
        maxKiB = std::max(maxKiB, kib);
        maxQueue = std::max(maxQueue, queued);
        Print(QStringLiteral("%1 %2 %3").arg(t, 5).arg(queued, 3).arg(kib));
    }
    Print(QStringLiteral("largest queue %1 commands; resident memory %2 KiB at start, %3 KiB at most (+%4 KiB)")
              .arg(maxQueue)
              .arg(firstKiB)
              .arg(maxKiB)
              .arg(maxKiB - firstKiB));
    return 0;
}

int Screenshot(const QString &outDir)
{
    QTemporaryDir dir;
    TSimulatorProcess sim;
    std::unique_ptr<TMireltoWindow> window;
    if (!ConnectWindow(sim,
                       {QStringLiteral("--position"), QStringLiteral("12480"), QStringLiteral("--temperature"),
                        QStringLiteral("18.25"), QStringLiteral("--firmware"), QStringLiteral("2.1.4")},
                       dir, window))
        return 1;
    QTest::qWait(1500);
    if (!window->grab().save(outDir + QStringLiteral("/manager-connected.png")))
        return 1;
    auto *expand = window->findChild<TSimpleBitmapButton *>(QStringLiteral("expandButton"));
    QTest::mouseClick(expand, Qt::LeftButton, Qt::NoModifier, expand->rect().center());
    auto *medium = window->findChild<TButtonLabel *>(QStringLiteral("MediumButtonLabel"));
    QTest::mouseClick(medium, Qt::LeftButton, Qt::NoModifier, medium->rect().center());
    auto *send = window->findChild<TButtonLabel *>(QStringLiteral("SendButtonLabel"));
    QTest::mouseClick(send, Qt::LeftButton, Qt::NoModifier, send->rect().center());
    // The pointer leaves the preset, which then shows its marked colour.
    QTest::mouseMove(medium, medium->rect().center());
    QTest::mouseMove(window.get(), QPoint(60, 170));
    QTest::qWait(1500);
    if (!window->grab().save(outDir + QStringLiteral("/manager-connected-full.png")))
        return 1;
    Print(QStringLiteral("wrote %1/manager-connected.png and manager-connected-full.png").arg(outDir));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QString arg = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (mode == QLatin1String("--startup-child"))
        return StartupChild(arg, argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (mode == QLatin1String("startup")) {
        QCoreApplication app(argc, argv);
        return Startup(arg.isEmpty() ? 5 : arg.toInt(), QCoreApplication::applicationFilePath());
    }
    TMireltoApplication app(argc, argv);
    InstallFonts();
    if (mode == QLatin1String("cpu"))
        return Cpu(arg.isEmpty() ? 60 : arg.toInt());
    if (mode == QLatin1String("soak"))
        return Soak(arg.isEmpty() ? 600 : arg.toInt());
    if (mode == QLatin1String("screenshot") && !arg.isEmpty())
        return Screenshot(arg);
    Print(QStringLiteral("usage: bench_manager cpu [SECONDS] | startup [RUNS] | soak [SECONDS] | screenshot DIR"));
    return 2;
}
