// MireltoSimulator: a MIRELTO focuser on a pseudo-terminal, published as
// <port dir>/COM<n>, for tests and demonstrations without hardware.

#include "SignalPipe.h"
#include "SimulatorApp.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {

// Accepts a base-10 whole number from low to high, both ends included. *value is written only on
// success, so a caller's variable keeps what an earlier option left in it when this returns false.
// Empty text fails in toLongLong() and is refused like any other non-number.
bool ParseInt(const QString &text, qint64 low, qint64 high, qint64 *value)
{
    bool ok = false;
    // Parsing in 64 bits lets the range check come before any narrowing: "2147483648" converts
    // fine here and is then refused against INT32_MAX, where a direct cast to int would have
    // changed its value.
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Writes to standard error because standard output is reserved for the READY, MODE and GONE lines.
// It does not exit by itself: main() has to return the 2 it hands back.
int Fail(const QString &text)
{
    std::fprintf(stderr, "MireltoSimulator: %s\n", qPrintable(text));
    return 2;
}

} // namespace

// Runs in a fixed order: options are declared, parsed and checked, then the simulator is wired to
// the signals, started, and run by the event loop. Each option error returns before the simulator
// is constructed, so a bad command line never creates a port entry.
int main(int argc, char *argv[])
{
    // A test that stops reading our output must not kill us before we have
    // removed the port entry.
    std::signal(SIGPIPE, SIG_IGN);

    // Has to exist before the parser, which takes the arguments from it, and before the simulator,
    // whose timers need an application object to run.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("MireltoSimulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates a MIRELTO focuser on a pseudo-terminal published as DIR/COM<N>.\n"
        "Prints \"READY COM<N> <pty>\" when the port answers, \"GONE COM<N>\" when it has gone\n"
        "away and \"MODE focuser|bootloader\" when it comes back in the other mode.\n"
        "Every command gets exactly one CR-terminated reply line (\"ERR!\" for unknown ones).\n"
        "\"#FWUPGRADE!\" is not answered: the device leaves once the host closes the port and\n"
        "returns after --bootloader-pause as an STM32 USART bootloader (id 0x432, 256 KiB\n"
        "flash at 0x08000000) that stm32flash can program; a Go command brings the focuser back.\n"
        "Acknowledgements are \"<command name>ok!\" (\"GTok!\" for #GT<n>!). #FI! moves toward higher\n"
        "positions, #FO! toward lower ones, until #MF! or #MA!; #Sm;0! makes the place reached 0.\n"
        "SIGUSR1 unplugs and replugs the device: it comes back as the focuser, also out of\n"
        "the bootloader. SIGUSR2 makes the focuser fall silent (commands are still taken), or\n"
        "answer again; with --usr2 unplug it unplugs the device instead and keeps it away until\n"
        "the next SIGUSR2, which plugs the focuser back in. SIGINT and SIGTERM remove the port\n"
        "entry before the program ends."));
    parser.addHelpOption();
    const QCommandLineOption portDirOpt(QStringLiteral("port-dir"), QStringLiteral("Directory of the COM entries (required)."), QStringLiteral("DIR"));
    const QCommandLineOption comOpt(QStringLiteral("com"), QStringLiteral("COM number N, 1 to 1500 (required)."), QStringLiteral("N"));
    // Defaults are given as text, so value() returns them when the option is absent and they pass
    // through the same parsing and checks below as the user's input. isSet() stays false for a
    // default.
    const QCommandLineOption nameOpt(QStringLiteral("name"), QStringLiteral("Device name answered to #QN! (default MIRELTO)."), QStringLiteral("TEXT"), QStringLiteral("MIRELTO"));
    // Has no default value on purpose of the check below: isSet() must tell "not given" from an
    // explicit 0, since the two behave differently.
    const QCommandLineOption qmOpt(QStringLiteral("qm"), QStringLiteral("Answer to #QM! (0 or 1). Default: 0 until both travel ends are marked and stored, then 1."), QStringLiteral("0|1"));
    const QCommandLineOption positionOpt(QStringLiteral("position"), QStringLiteral("Initial position (default 0)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption temperatureOpt(QStringLiteral("temperature"), QStringLiteral("Answer to #QT! (default 21.50; 99.99 means no sensor)."), QStringLiteral("TEXT"), QStringLiteral("21.50"));
    const QCommandLineOption temperatureFileOpt(QStringLiteral("temperature-file"), QStringLiteral("Each #QT! answers the decimal number on FILE's first line at that moment (written with two decimals), the --temperature value while the file holds none."), QStringLiteral("FILE"));
    const QCommandLineOption firmwareOpt(QStringLiteral("firmware"), QStringLiteral("Answer to #QF! (default 2.1.0)."), QStringLiteral("TEXT"), QStringLiteral("2.1.0"));
    const QCommandLineOption serialOpt(QStringLiteral("serial"), QStringLiteral("The four values of the #QSN! answer (default 18,52,86,120)."), QStringLiteral("A,B,C,D"), QStringLiteral("18,52,86,120"));
    const QCommandLineOption speedOpt(QStringLiteral("speed"), QStringLiteral("Motor speed in steps per second (default 2000)."), QStringLiteral("STEPS_PER_S"), QStringLiteral("2000"));
    const QCommandLineOption stallOpt(QStringLiteral("stall-short"), QStringLiteral("Every #GT<n>! move stops N steps before its target, as a stalled motor does (default 0)."), QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption silentOpt(QStringLiteral("silent"), QStringLiteral("Never answer (commands are still logged)."));
    const QCommandLineOption delayOpt(QStringLiteral("delay"), QStringLiteral("Answer each command MS milliseconds after it arrived."), QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption wireOpt(QStringLiteral("wire-timing"), QStringLiteral("Pace input and output as a 9600-baud line does (about 1.04 ms per byte)."));
    const QCommandLineOption lfOpt(QStringLiteral("lf"), QStringLiteral("Send a line feed after each carriage return."));
    const QCommandLineOption garbageOpt(QStringLiteral("garbage"), QStringLiteral("Send a CR-terminated line of noise before about one reply in three (fixed seed)."));
    const QCommandLineOption vanishOpt(QStringLiteral("vanish-after"), QStringLiteral("Close the pty and remove the COM entry MS milliseconds after start (the device is unplugged); the program keeps running until it is stopped."), QStringLiteral("MS"));
    const QCommandLineOption logOpt(QStringLiteral("log"), QStringLiteral("Write one line per event to FILE, flushed at once: \"< \" + each command received, \"> \" + each reply line once its last byte has left, \"* no reply\" after a command left unanswered, \"* \" + other events."), QStringLiteral("FILE"));
    const QCommandLineOption pauseOpt(QStringLiteral("bootloader-pause"), QStringLiteral("Time the port stays away after #FWUPGRADE! before the bootloader appears (default 3000)."), QStringLiteral("MS"), QStringLiteral("3000"));
    const QCommandLineOption usr2Opt(QStringLiteral("usr2"), QStringLiteral("What SIGUSR2 does: \"silence\" (fall silent or answer again, the default) or \"unplug\" (unplug, or plug back in)."), QStringLiteral("ACTION"), QStringLiteral("silence"));
    const QCommandLineOption dumpOpt(QStringLiteral("flash-dump"), QStringLiteral("Write the bootloader's flash (up to the highest byte written) to FILE when it changes and at exit."), QStringLiteral("FILE"));
    parser.addOptions({portDirOpt, comOpt, nameOpt, qmOpt, positionOpt, temperatureOpt, temperatureFileOpt, firmwareOpt, serialOpt,
                       speedOpt, stallOpt, silentOpt, delayOpt, wireOpt, lfOpt, garbageOpt, vanishOpt, logOpt, pauseOpt, dumpOpt,
                       usr2Opt});
    // Handles --help and unknown options by printing a message and ending the program, so the code
    // below sees only options declared above.
    parser.process(app);

    TSimulatorOptions options;
    // Shared by all the ParseInt() calls below; it is meaningful only right after a call that
    // returned true, so copy it out before the next one.
    qint64 v = 0;
    if (!parser.isSet(portDirOpt))
        return Fail(QStringLiteral("--port-dir is required"));
    options.portDir = parser.value(portDirOpt);
    if (!parser.isSet(comOpt) || !ParseInt(parser.value(comOpt), 1, 1500, &v))
        return Fail(QStringLiteral("--com N (1 to 1500) is required"));
    options.com = int(v);
    options.focuser.name = parser.value(nameOpt).toLatin1();
    // Without --qm the setting keeps the default from TSettings, which leaves the answer to the
    // focuser's own state.
    if (parser.isSet(qmOpt)) {
        if (!ParseInt(parser.value(qmOpt), 0, 1, &v))
            return Fail(QStringLiteral("--qm takes 0 or 1"));
        options.focuser.qm = int(v);
    }
    if (!ParseInt(parser.value(positionOpt), INT32_MIN, INT32_MAX, &v))
        return Fail(QStringLiteral("--position takes a 32-bit integer"));
    options.focuser.position = v;
    // Kept as text and not parsed, so the reply can carry it exactly as typed: "21.50" does not
    // lose its final zero.
    options.focuser.temperature = parser.value(temperatureOpt).toLatin1();
    options.focuser.temperatureFile = parser.value(temperatureFileOpt);
    options.focuser.firmware = parser.value(firmwareOpt).toLatin1();
    // Empty parts are kept by split(). "1,2,3" has three parts and fails the count, while "1,2,,4"
    // has four and fails in ParseInt() at the empty third one.
    const QStringList serial = parser.value(serialOpt).split(QLatin1Char(','));
    if (serial.size() != 4)
        return Fail(QStringLiteral("--serial takes four integers: A,B,C,D"));
    for (int i = 0; i < 4; ++i) {
        // Trimming allows spaces after the commas, as in "18, 52, 86, 120" given as one quoted
        // argument.
        if (!ParseInt(serial[i].trimmed(), INT32_MIN, INT32_MAX, &v))
            return Fail(QStringLiteral("--serial takes four integers: A,B,C,D"));
        options.focuser.serial[size_t(i)] = int(v);
    }
    bool ok = false;
    options.focuser.speed = parser.value(speedOpt).toDouble(&ok);
    // Written as !(speed > 0) rather than speed <= 0 so that NaN is refused too, since every
    // ordering comparison with NaN is false. Infinity is caught by the upper limit.
    if (!ok || !(options.focuser.speed > 0) || options.focuser.speed > 1e9)
        return Fail(QStringLiteral("--speed takes a positive number of steps per second"));
    if (!ParseInt(parser.value(stallOpt), 0, INT32_MAX, &v))
        return Fail(QStringLiteral("--stall-short takes a number of steps"));
    options.focuser.stallShort = v;
    options.silent = parser.isSet(silentOpt);
    // The upper limit is one hour in milliseconds, which also keeps the value well inside an int.
    if (!ParseInt(parser.value(delayOpt), 0, 3600000, &v))
        return Fail(QStringLiteral("--delay takes milliseconds"));
    options.delayMs = int(v);
    options.wireTiming = parser.isSet(wireOpt);
    options.lineFeed = parser.isSet(lfOpt);
    options.garbage = parser.isSet(garbageOpt);
    // Leaving the option out keeps -1, which means never. An explicit 0 is a valid time, so the
    // two must not be merged.
    if (parser.isSet(vanishOpt)) {
        if (!ParseInt(parser.value(vanishOpt), 0, INT32_MAX, &v))
            return Fail(QStringLiteral("--vanish-after takes milliseconds"));
        options.vanishAfterMs = int(v);
    }
    // The comparison is exact, including case. The default "silence" matches the second test and
    // leaves usr2Unplugs false; "Unplug" matches neither and is refused.
    if (parser.value(usr2Opt) == QLatin1String("unplug"))
        options.usr2Unplugs = true;
    else if (parser.value(usr2Opt) != QLatin1String("silence"))
        return Fail(QStringLiteral("--usr2 takes silence or unplug"));
    options.logFile = parser.value(logOpt);
    if (!ParseInt(parser.value(pauseOpt), 0, INT32_MAX, &v))
        return Fail(QStringLiteral("--bootloader-pause takes milliseconds"));
    options.bootloaderPauseMs = int(v);
    options.flashDump = parser.value(dumpOpt);

    // Both objects are declared after app, so they are destroyed before it, the simulator first
    // and the signal pipe after it.
    TSignalPipe signalPipe;
    TSimulatorApp simulator(options);
    // Only asks the event loop to end; the cleanup happens after exec() has returned, not inside
    // this handler. The signal number is ignored, so each signal reported through Terminate ends
    // the program the same way.
    QObject::connect(&signalPipe, &TSignalPipe::Terminate, &app, [&app](int) { app.quit(); });
    QObject::connect(&signalPipe, &TSignalPipe::User1, &simulator, &TSimulatorApp::PowerCycle);
    // The choice is made once, when connecting: SIGUSR2 drives exactly one of the two slots for
    // the whole run.
    QObject::connect(&signalPipe, &TSignalPipe::User2, &simulator,
                     options.usr2Unplugs ? &TSimulatorApp::TogglePlug : &TSimulatorApp::ToggleSilence);

    QString error;
    // A failed start ends with the same status 2 as a bad option, with the reason that Start()
    // left in error.
    if (!simulator.Start(&error))
        return Fail(error);
    const int rc = app.exec();
    // Reached once quit() has ended the loop. This is where the port entry is removed and the
    // flash dump written, so a new way out after Start() has to pass through here as well.
    simulator.Shutdown();
    return rc;
}
