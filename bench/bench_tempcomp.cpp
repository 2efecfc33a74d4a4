// Temperature compensation benchmark: a whole night through the focuser
// core against the simulator on a pseudo-terminal, its temperature driven
// through the simulator's temperature file, the night's time pressed into
// minutes by the core's clock (each tick counts as the time the core asked
// to wait, however soon it comes).
//
//   bench_tempcomp [--hours 8] [--coefficient -15] [--smallest 5] [--window 60]
//                  [--period 400] [--seed 1]
//
// The night cools from 18 °C to 6 °C the way a clear night does (fast after
// dusk, slower towards dawn), with gusts, sensor noise and now and then a
// reading far off. Every 40 minutes a client focuses (to the true best
// focus, with an autofocus run's scatter; two runs with a filter's offset)
// and leaves the focuser there. Printed: the largest deviation of the
// position from the ideal (the reference plus the true coefficient times the
// true temperature change since), the number of corrections, and the
// coefficient learned from the night's focus points against the truth.

#include "MireltoFocuserCore.h"
#include "PosixFocuserPort.h"
#include "SimulatorProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <random>

namespace {

class TQuietListener : public TMireltoFocuserCore::TListener
{
public:
    void PositionChanged(const std::string &) override {}
    void TemperatureChanged() override {}
    void DriveSettingsChanged() override {}
    void LockChanged() override {}
    void LinkStateChanged(const std::string &message) override
    {
        std::fprintf(stderr, "link: %s\n", message.c_str());
    }
    void Log(TMireltoFocuserCore::TLogLevel level, const std::string &text) override
    {
        if (level == TMireltoFocuserCore::TLogLevel::Warning || level == TMireltoFocuserCore::TLogLevel::Error)
            ++warnings;
        if (level == TMireltoFocuserCore::TLogLevel::Error)
            std::fprintf(stderr, "%s\n", text.c_str());
    }
    int warnings = 0;
};

// The true temperature of the tube, hours after dusk.
double NightTemperature(double hours, double length)
{
    constexpr double Tau = 2.8;   // hours
    const double fall = (std::exp(-hours / Tau) - std::exp(-length / Tau)) / (1 - std::exp(-length / Tau));
    // Gusts of warmer air every hour or so.
    const double gusts = 0.15 * std::sin(2 * M_PI * hours / 1.3) + 0.08 * std::sin(2 * M_PI * hours / 0.37);
    return 6.0 + 12.0 * fall + gusts * std::min(1.0, hours);
}

bool WriteFile(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption hoursOpt(QStringLiteral("hours"), QStringLiteral("Length of the night."), QStringLiteral("H"), QStringLiteral("8"));
    const QCommandLineOption coefficientOpt(QStringLiteral("coefficient"), QStringLiteral("True coefficient, steps/°C."), QStringLiteral("C"), QStringLiteral("-15"));
    const QCommandLineOption smallestOpt(QStringLiteral("smallest"), QStringLiteral("Smallest correction, steps."), QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption windowOpt(QStringLiteral("window"), QStringLiteral("Averaging window, seconds."), QStringLiteral("S"), QStringLiteral("60"));
    const QCommandLineOption periodOpt(QStringLiteral("period"), QStringLiteral("Polling period, ms."), QStringLiteral("MS"), QStringLiteral("400"));
    const QCommandLineOption seedOpt(QStringLiteral("seed"), QStringLiteral("Random seed."), QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({hoursOpt, coefficientOpt, smallestOpt, windowOpt, periodOpt, seedOpt});
    parser.process(app);
    const double hours = parser.value(hoursOpt).toDouble();
    const double truth = parser.value(coefficientOpt).toDouble();
    const int smallest = parser.value(smallestOpt).toInt();
    const int window = parser.value(windowOpt).toInt();
    const int period = parser.value(periodOpt).toInt();
    std::mt19937 random(parser.value(seedOpt).toUInt());

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("temperature"));
    QByteArray written = QByteArray::number(NightTemperature(0, hours), 'f', 2) + '\n';
    if (!dir.isValid() || !WriteFile(file, written))
        return 1;
    TSimulatorProcess sim;
    if (!sim.Start({QStringLiteral("--position"), QStringLiteral("20000"), QStringLiteral("--temperature-file"), file,
                    QStringLiteral("--speed"), QStringLiteral("50000"), QStringLiteral("--qm"), QStringLiteral("1")})) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.ErrorString()));
        return 1;
    }

    TPosixFocuserPort port;
    TQuietListener listener;
    TMireltoFocuserCore core(port, listener);
    int64_t now = 0;
    core.SetClock([&now] { return now; });
    core.SetPollingPeriod(period);
    core.SetMaxPosition(100000);
    std::string error;
    if (!core.Connect(sim.LinkPath().toStdString(), &error)) {
        std::fprintf(stderr, "connect: %s\n", error.c_str());
        return 1;
    }
    core.SetTempCompensationParameters({truth, window, smallest});

    // The best focus through the night, and the clients' autofocus runs.
    const double intercept = 20000 - truth * NightTemperature(0, hours);
    const auto bestFocus = [&](double t) { return intercept + truth * t; };
    std::normal_distribution<double> sensorNoise(0.0, 0.04);
    std::normal_distribution<double> autofocusScatter(0.0, 4.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int64_t nightMs = int64_t(hours * 3600e3);
    const int64_t focusEveryMs = 40 * 60 * 1000;
    int64_t nextFocus = 20 * 60 * 1000;
    int focusRuns = 0;

    // The ideal: from the reference on, the true coefficient times the true
    // temperature's change since.
    double idealBase = double(core.Position());
    double idealTemperature = NightTemperature(0, hours);
    bool clientMoving = false;
    int corrections = 0;
    int glitches = 0;
    double worstStanding = 0, worstAny = 0, sumSquares = 0;
    long samples = 0;
    long ticks = 0;
    bool wasBusy = false;

    // Switched on once the first readings are in.
    for (int i = 0; i < 5; ++i) {
        now += core.NextTickMs();
        core.Tick();
    }
    core.SetTempCompensation(true);
    idealBase = double(core.Position());
    idealTemperature = NightTemperature(double(now) / 3600e3, hours);

    QElapsedTimer wall;
    wall.start();
    while (now < nightMs && core.LinkState() == TMireltoFocuserCore::TLinkState::Ok) {
        const double h = double(now) / 3600e3;
        const double t = NightTemperature(h, hours);
        double reading = t + sensorNoise(random);
        // About one reading an hour is far off (a loose sensor lead).
        if (uniform(random) < double(period) / 3600e3) {
            reading += 5.0;
            ++glitches;
        }
        const QByteArray text = QByteArray::number(reading, 'f', 2) + '\n';
        if (text != written && WriteFile(file, text))
            written = text;

        if (!clientMoving && now >= nextFocus && core.MotionState() != TMireltoFocuserCore::TMotionState::Busy) {
            double target = bestFocus(t) + autofocusScatter(random);
            // Two runs through another filter, with its own focus offset.
            if (focusRuns == 3 || focusRuns == 8)
                target += 120;
            core.MoveAbsolute(uint32_t(std::lround(target)));
            clientMoving = true;
            ++focusRuns;
            nextFocus += focusEveryMs;
        }

        now += core.NextTickMs();
        core.Tick();
        ++ticks;
        const bool busy = core.MotionState() == TMireltoFocuserCore::TMotionState::Busy;
        if (clientMoving && !busy) {
            clientMoving = false;
            idealBase = double(core.Position());
            idealTemperature = NightTemperature(double(now) / 3600e3, hours);
        } else if (!clientMoving) {
            if (busy && !wasBusy)
                ++corrections;
            const double ideal = idealBase + truth * (NightTemperature(double(now) / 3600e3, hours) - idealTemperature);
            const double deviation = std::abs(double(core.Position()) - ideal);
            worstAny = std::max(worstAny, deviation);
            if (!busy)
                worstStanding = std::max(worstStanding, deviation);
            sumSquares += deviation * deviation;
            ++samples;
        }
        wasBusy = busy;
    }
    const double wallSeconds = double(wall.elapsed()) / 1000.0;
    if (core.LinkState() != TMireltoFocuserCore::TLinkState::Ok) {
        std::fprintf(stderr, "the focuser was lost during the night\n");
        return 1;
    }

    const TCoefficientFit::TResult &fit = core.Compensation().Suggestion();
    std::printf("night: %.1f h from %.2f to %.2f °C in %.1f s (%ld ticks of %d ms, x%.0f), %d sensor glitches\n",
                hours, NightTemperature(0, hours), NightTemperature(hours, hours), wallSeconds, ticks, period,
                double(nightMs) / 1000.0 / wallSeconds, glitches);
    std::printf("compensation: coefficient %.2f steps/°C, window %d s, smallest correction %d steps\n", truth, window,
                smallest);
    std::printf("deviation from the ideal: largest %.1f steps standing, %.1f steps at any poll, rms %.2f steps\n",
                worstStanding, worstAny, samples ? std::sqrt(sumSquares / double(samples)) : 0.0);
    std::printf("corrections: %d (%.1f per hour), %d client focus runs, %d warnings\n", corrections,
                double(corrections) / hours, focusRuns, listener.warnings);
    if (fit.status == TCoefficientFit::TStatus::Ok)
        std::printf("learned coefficient: %.2f +- %.2f steps/°C from %d of %d focus points over %.1f °C (truth %.2f, "
                    "error %.1f %%)\n",
                    fit.coefficient, fit.spread, fit.used, fit.points, fit.rangeDegrees, truth,
                    100.0 * std::abs(fit.coefficient - truth) / std::abs(truth));
    else
        std::printf("learned coefficient: none (%s)\n", fit.why.c_str());
    return 0;
}
