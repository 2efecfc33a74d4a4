// Figures for the focuser manager's main window. Each mode prints a report:
//
//   bench_manager cpu [SECONDS]       CPU used by the connected, polling
//                                     window over SECONDS (default 60);
//                                     goal <= 0.5 % of one core
//   bench_manager soak [SECONDS]      queue length and resident memory while
//                                     connected to a focuser that never
//                                     answers (default 600); goal: flat
//   bench_manager screenshot DIR      PNGs of the connected window (compact
//                                     and full view) into DIR
//   bench_manager repaint [COUNT]     the whole connected window in its full
//                                     view painted COUNT times (default 500):
//                                     milliseconds of processor per painting
//
// The window draws as the program does, without the style's pixmap cache
// (manager/main.cpp); with --style-cache after the mode's arguments the style
// keeps its cache as Qt's default has it, to compare the two.
//
// The window runs in this process against the focuser simulator on a real
// pseudo-terminal; without a display it uses the offscreen platform.
// Start-up (to first paint, and memory) is measured on the real program, in
// processes of its own, by bench_startup.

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
#include <QPixmapCache>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <sys/resource.h>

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

int Repaint(int count)
{
    QTemporaryDir dir;
    TSimulatorProcess sim;
    std::unique_ptr<TMireltoWindow> window;
    if (!ConnectWindow(sim, {}, dir, window))
        return 1;
    auto *expand = window->findChild<TSimpleBitmapButton *>(QStringLiteral("expandButton"));
    QTest::mouseClick(expand, Qt::LeftButton, Qt::NoModifier, expand->rect().center());
    QTest::qWait(1000);
    // Everything, the frames of the spins and the port list among them, as
    // when the window is uncovered; the first painting fills the caches.
    window->repaint();
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < count; ++i)
        window->repaint();
    const double cpu = CpuSeconds() - cpu0;
    Print(QStringLiteral("full view painted %1 times: %2 ms of processor each")
              .arg(count)
              .arg(1000.0 * cpu / count, 0, 'f', 3));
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
    QString arg = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    if (arg.startsWith(QLatin1String("--")))
        arg.clear();
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TMireltoApplication app(argc, argv);
    InstallFonts();
    const bool styleCache = app.arguments().contains(QLatin1String("--style-cache"));
    if (!styleCache)
        QPixmapCache::setCacheLimit(0); // as the program runs
    Print(QStringLiteral("style's pixmap cache: %1")
              .arg(styleCache ? QStringLiteral("Qt's default") : QStringLiteral("none, as the program runs")));
    if (mode == QLatin1String("cpu"))
        return Cpu(arg.isEmpty() ? 60 : arg.toInt());
    if (mode == QLatin1String("soak"))
        return Soak(arg.isEmpty() ? 600 : arg.toInt());
    if (mode == QLatin1String("repaint"))
        return Repaint(arg.isEmpty() ? 500 : arg.toInt());
    if (mode == QLatin1String("screenshot") && !arg.isEmpty())
        return Screenshot(arg);
    Print(QStringLiteral("usage: bench_manager cpu [SECONDS] | soak [SECONDS] | repaint [COUNT] | screenshot DIR "
                         "[--style-cache]"));
    return 2;
}
