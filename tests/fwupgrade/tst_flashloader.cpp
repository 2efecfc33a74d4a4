// The flash loader layer: its command line checking, its reading of
// stm32flash's progress, the stm32flash runs it makes (a recording fake
// stm32flash stands in) and its exit codes, and its progress window.
#include "FlashJob.h"
#include "FlashLoaderWindow.h"
#include "FlashProgressParser.h"
#include "FwTestUtil.h"
#include "GuiTest.h"
#include "LoaderOptions.h"
#include "PortUtils.h"
#include "PtyPeer.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace GuiTest;

namespace {

// Builds the loader's complete command line, 24 strings. The rows of parseOptions_data() edit it
// by position, so its order is part of their meaning: the port value is at 2, the baud rate at 4,
// the device at 16, -e and --all at 17 and 18, -d at 19, the address at 21 and the path at 23. An
// entry added or moved here shifts those numbers, and the rows then test something else.
QStringList ToolArguments(const QString &port, const QString &path)
{
    return {"-c", "--pn", port, "--br", "115200", "--db", "8", "--pr", "EVEN", "--sb", "1", "--ec", "OFF", "--to",
            "5000", "-i", "STM32F3_7x_8x_256K", "-e", "--all", "-d", "--a", "0x8000000", "--fn", path};
}

// The list comes in by value, so the caller's list stays whole for the next row. The index must
// exist already, because operator[] does not extend the list.
QStringList Replaced(QStringList list, int index, const QString &value)
{
    list[index] = value;
    return list;
}

QStringList Removed(QStringList list, int index, int count = 1)
{
    // The same index is removed each time because the later entries move down: Removed(good, 1, 2)
    // takes out --pn at 1 and then the port value, which has moved from 2 to 1.
    for (int i = 0; i < count; ++i)
        list.removeAt(index);
    return list;
}

} // namespace

// Tests the loader in layers: the option and progress parsers as plain objects, then the built
// program as a child process, then the job and the window inside this process. The last two layers
// run a shell script in place of stm32flash, except for realFlasherFailureIsReported(), which
// needs the real tool. The tests and the script meet through files in a temporary folder: the
// script leaves its arguments there and waits for a file to appear.
class TstFlashLoader : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void parseOptions_data();
    void parseOptions();
    void progressParser_data();
    void progressParser();
    void loaderRun_data();
    void loaderRun();
    void realFlasherFailureIsReported_data();
    void realFlasherFailureIsReported();
    void windowFollowsProgress();
    void windowShowsOutcomeAndCloses_data();
    void windowShowsOutcomeAndCloses();

private:
    // Runs the loader with `arguments` to its end (its finished signal).
    void RunLoader(QProcess &loader, const QStringList &arguments);
    void WriteFakeFlasher(const QByteArray &eraseEnding, const QByteArray &writeEnding);
    QList<QStringList> FlasherCalls() const;

    // Both folders belong to one row: init() makes them and cleanup() deletes them with their
    // contents.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QTemporaryDir> portDir;
    // Path of the script that plays stm32flash. The loader program gets it through
    // MIRELTO_STM32FLASH, a TFlashJob as its first argument.
    QString flasher;
    // Holds one file per run of the script, named 0, 1 and so on in the order of the runs.
    QString callsDir;
    // The script's write run waits until this file exists; what is in it does not matter.
    QString goFile;
};

// Qt Test calls this before each data row, not once per function. Each row therefore starts with
// an empty calls folder, on which the numbering of the script's runs depends, and without a go
// file.
void TstFlashLoader::init()
{
    dir = std::make_unique<QTemporaryDir>();
    portDir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid() && portDir->isValid());
    // Set in this process's own environment, so that it holds for the port lookups made here and
    // also reaches the loader, whose environment is copied from this one.
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(portDir->path()));
    flasher = dir->filePath(QStringLiteral("fake-stm32flash"));
    callsDir = dir->filePath(QStringLiteral("calls"));
    goFile = dir->filePath(QStringLiteral("go"));
    QVERIFY(QDir().mkpath(callsDir));
}

void TstFlashLoader::cleanup()
{
    dir.reset();
    portDir.reset();
    CheckNoWindowLeft();
}

// ---------------------------------------------------------------- options

void TstFlashLoader::parseOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");     // a piece of the message; empty: accepted
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");

    // A space and double quotes inside the path: it is a single list entry and has to come back
    // from the parser unchanged.
    const QString path = QStringLiteral("/tmp/my \"fw\" 1.bin");
    const QStringList good = ToolArguments("12", path);

    QTest::newRow("the tool's line") << good << "" << 12 << path;
    QTest::newRow("port 1500") << ToolArguments("1500", "x.bin") << "" << 1500 << "x.bin";
    QTest::newRow("connect options in another order")
        << QStringList{"-c", "--to", "5000", "--ec", "OFF", "--sb", "1", "--pr", "EVEN", "--db", "8", "--br",
                       "115200", "--pn", "3", "-i", "STM32F3_7x_8x_256K", "-e", "--all", "-d", "--fn", "f.bin",
                       "--a", "0x08000000"}
        << "" << 3 << "f.bin";
    // The word after --fn is its value whatever it looks like, so -e here is a file name and not a
    // second erase command.
    QTest::newRow("path that looks like an option") << Replaced(good, 23, "-e") << "" << 12 << "-e";

    QTest::newRow("nothing") << QStringList{} << "command -c is missing" << 0 << "";
    QTest::newRow("stray argument first") << (QStringList{"x"} + good) << "must start with -c" << 0 << "";
    // Together with the accepted port 1500, these rows fix the range at 1 to 1500. The signed and
    // prefixed forms must fail too, though "+4" would pass an ordinary number conversion.
    QTest::newRow("port zero") << Replaced(good, 2, "0") << "port number" << 0 << "";
    QTest::newRow("port 1501") << Replaced(good, 2, "1501") << "port number" << 0 << "";
    QTest::newRow("port negative") << Replaced(good, 2, "-4") << "port number" << 0 << "";
    QTest::newRow("port with plus") << Replaced(good, 2, "+4") << "port number" << 0 << "";
    QTest::newRow("port not a number") << Replaced(good, 2, "COM4") << "port number" << 0 << "";
    QTest::newRow("port missing") << Removed(good, 1, 2) << "option --pn of -c is missing" << 0 << "";
    QTest::newRow("other baud rate") << Replaced(good, 4, "57600") << "--br must be 115200" << 0 << "";
    QTest::newRow("other data bits") << Replaced(good, 6, "7") << "--db must be 8" << 0 << "";
    QTest::newRow("no parity") << Replaced(good, 8, "NONE") << "--pr must be EVEN" << 0 << "";
    QTest::newRow("two stop bits") << Replaced(good, 10, "2") << "--sb must be 1" << 0 << "";
    QTest::newRow("echo on") << Replaced(good, 12, "ON") << "--ec must be OFF" << 0 << "";
    QTest::newRow("other time-out") << Replaced(good, 14, "100") << "--to must be 5000" << 0 << "";
    QTest::newRow("other device") << Replaced(good, 16, "STM32F1_High-density_512K") << "unsupported device" << 0
                                  << "";
    QTest::newRow("erase without --all") << Removed(good, 18) << "option --all of -e is missing" << 0 << "";
    QTest::newRow("other address") << Replaced(good, 21, "0x8004000") << "start address" << 0 << "";
    // 134217728 is 0x08000000 written in decimal: the right address, refused for its notation.
    QTest::newRow("decimal address") << Replaced(good, 21, "134217728") << "start address" << 0 << "";
    QTest::newRow("empty path") << Replaced(good, 23, "") << "file name is empty" << 0 << "";
    QTest::newRow("path missing") << Removed(good, 22, 2) << "option --fn of -d is missing" << 0 << "";
    QTest::newRow("download missing") << good.mid(0, 19) << "command -d is missing" << 0 << "";
    // Takes -e --all out of positions 17 and 18 and puts them at the end. All the parts are there,
    // so what is refused is the order alone.
    QTest::newRow("erase after download")
        << (good.mid(0, 17) + good.mid(19) + QStringList{"-e", "--all"}) << "missing before -d" << 0 << "";
    QTest::newRow("port twice") << (good.mid(0, 3) + QStringList{"--pn", "4"} + good.mid(3))
                                << "--pn is given more than once" << 0 << "";
    QTest::newRow("connect twice") << (good + QStringList{"-c"}) << "more than once or out of order" << 0 << "";
    QTest::newRow("unknown option") << (good + QStringList{"--v"}) << "unknown option '--v'" << 0 << "";
    QTest::newRow("verify command") << (good + QStringList{"-v"}) << "unknown option '-v'" << 0 << "";
    QTest::newRow("run afterwards") << (good + QStringList{"-r", "--a", "0x8000000"}) << "unknown option '-r'"
                                    << 0 << "";
    // Cuts the line after --fn at 22, so the option is present but nothing follows it. This must
    // give another message than the "path missing" row, where the option itself is gone.
    QTest::newRow("value missing at end") << good.mid(0, 23) << "--fn needs a value" << 0 << "";
}

void TstFlashLoader::parseOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(int, port);
    QFETCH(QString, path);

    TLoaderOptions options;
    const QString message = ParseLoaderOptions(arguments, options);
    // For a refused line only the message is checked; the port and path columns of those rows are
    // fillers, since nothing is asked of the options after an error.
    if (error.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(options.portNumber, port);
        QCOMPARE(options.imagePath, path);
        // Both spellings in the accepted rows, 0x8000000 and 0x08000000, must give this one
        // number.
        QCOMPARE(options.address, 0x08000000u);
    } else {
        QVERIFY2(message.contains(error), qPrintable(message));
    }
}

// ---------------------------------------------------------------- progress

void TstFlashLoader::progressParser_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("phase");
    // -1 stands for no figure read so far, which differs from 0: a write at 0.78% already reports
    // 0.
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("verifying");
    QTest::addColumn<QStringList>("messages");

    const QByteArray header = "stm32flash 0.7\n\nhttp://stm32flash.sourceforge.net/\n\nUsing Parser : Raw BINARY\n"
                              "Interface serial_posix: 115200 8N1\nVersion      : 0x31\nDevice ID    : 0x0432 "
                              "(STM32F37xxx)\n";
    using P = TFlashProgressParser::TPhase;
    QTest::newRow("connecting") << QList<QByteArray>{header} << int(P::Connecting) << -1 << false << QStringList{};
    QTest::newRow("erasing") << QList<QByteArray>{header, "Erasing flash\n"} << int(P::Erasing) << -1 << false
                             << QStringList{};
    QTest::newRow("write half way, figure not yet followed by CR")
        << QList<QByteArray>{header, "Write to memory\n",
                             "\rWrote and verified address 0x08000100 (0.39%) ",
                             "\rWrote and verified address 0x08008000 (50.00%) "}
        << int(P::Writing) << 50 << true << QStringList{};
    // The chunks split both the address and the number: "(6" and "2.50%)" must join to 62.50, so
    // the parser has to keep an unfinished piece between calls. The expected 62 shows that the
    // fraction is dropped and not rounded up. The text lacks "and verified", hence false for
    // verifying.
    QTest::newRow("figure cut across chunks")
        << QList<QByteArray>{"\rWrote address 0x0800", "A000 (6", "2.50%) "} << int(P::Writing) << 62 << false
        << QStringList{};
    QTest::newRow("done")
        << QList<QByteArray>{header, "\rWrote and verified address 0x08010000 (100.00%) Done.\n\n"} << int(P::Done)
        << 100 << true << QStringList{};
    // The failure does not change the phase or the percentage: they stay at the last figure read,
    // 0.78% cut to 0, and the failure is seen in the messages alone.
    QTest::newRow("failure lines kept")
        << QList<QByteArray>{header, "\rWrote and verified address 0x08000200 (0.78%) ",
                             "\nFailed to write memory at address 0x08000200\n"}
        << int(P::Writing) << 0 << true << QStringList{"Failed to write memory at address 0x08000200"};
    // Three lines go in and two are expected back: the "Cannot handle device" line is not kept as
    // a message.
    QTest::newRow("open failure")
        << QList<QByteArray>{"Error probing interface \"serial_posix\"\nCannot handle device \"/dev/x\"\n",
                             "Failed to open port: /dev/x\n"}
        << int(P::Connecting) << -1 << false
        << QStringList{"Error probing interface \"serial_posix\"", "Failed to open port: /dev/x"};
}

void TstFlashLoader::progressParser()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, phase);
    QFETCH(int, percent);
    QFETCH(bool, verifying);
    QFETCH(QStringList, messages);

    TFlashProgressParser parser;
    for (const QByteArray &c : chunks)
        parser.Feed(c);
    QCOMPARE(int(parser.Phase()), phase);
    QCOMPARE(parser.Percent(), percent);
    QCOMPARE(parser.Verifying(), verifying);
    QCOMPARE(parser.Messages(), messages);

    // The same text fed one byte at a time gives the same result.
    TFlashProgressParser bytewise;
    for (const QByteArray &c : chunks) {
        for (char b : c)
            bytewise.Feed(QByteArray(1, b));
    }
    QCOMPARE(int(bytewise.Phase()), phase);
    QCOMPARE(bytewise.Percent(), percent);
    QCOMPARE(bytewise.Messages(), messages);
}

// ---------------------------------------------------------------- the program

void TstFlashLoader::RunLoader(QProcess &loader, const QStringList &arguments)
{
    // A start the system refuses for want of processes or memory (the fork
    // fails with EAGAIN or ENOMEM on a loaded machine) is no run of the
    // loader: QProcess reports FailedToStart, and waitForFinished() would
    // answer false at once. The start is tried again until the system has
    // room; any other failure to start ends the test with its reason.
    QSignalSpy finished(&loader, &QProcess::finished);
    // These three outlive the single attempts: `running` and `refused` end the retrying, and `why`
    // keeps the reason of the latest failure for the message below.
    bool running = false;
    bool refused = false;
    QString why;
    const auto startedOrRefused = [&] {
        // QTRY_VERIFY evaluates its expression again after it has come true. Without this early
        // return that second look would call start() on a loader that is already running.
        if (running || refused)
            return true;
        loader.start(QStringLiteral(MIRELTO_FLASHLOADER_PATH), arguments);
        running = loader.waitForStarted(60000);
        if (!running) {
            why = loader.errorString();
            // Another try is made only when the process failed to start and the error text speaks
            // of a fork failure. A missing program also gives FailedToStart, but without that
            // text, so it counts as refused and ends the loop at once, as does a start that times
            // out.
            refused = loader.error() != QProcess::FailedToStart || !why.contains(QLatin1String("fork failure"));
        }
        return running || refused;
    };
    QTRY_VERIFY_WITH_TIMEOUT(startedOrRefused(), 60000);
    QVERIFY2(running, qPrintable(QStringLiteral("the loader did not start: ") + why));
    // Its end, seen through the event loop: the output is read to the last
    // byte before finished is emitted.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
}

// The two endings are shell code put at the end of the erase and the write branch, and they decide
// the output and exit code of each run. They must end in an exit or a signal of their own if the
// status matters, as the rows here do.
void TstFlashLoader::WriteFakeFlasher(const QByteArray &eraseEnding, const QByteArray &writeEnding)
{
    // Records each call's arguments NUL-separated in calls/<n>, then acts as
    // stm32flash would for an erase (-o) or a write.
    const QByteArray calls = ShellQuote(callsDir);
    // The run's number is the count of files already in the folder, taken before its own file is
    // created: 0 for the first run, 1 for the second. The spaces around $* let " -o " match as a
    // whole word even at either end. A write reports 25% and then polls for the go file up to 2000
    // times with 0.01 s between, so about 20 s, after which it goes on by itself. The doubled %%
    // is for the shell's printf, which prints one.
    const QByteArray body =
        "n=$(ls " + calls + " | wc -l)\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + calls + "/$n\n"
        "echo 'stm32flash 0.7'\n"
        "case \" $* \" in\n"
        "*\" -o \"*) echo 'Erasing flash'\n" + eraseEnding + " ;;\n"
        "*) echo 'Write to memory'\n"
        "   printf '\\rWrote and verified address 0x08000100 (25.00%%) '\n"
        "   i=0; while [ ! -e " + ShellQuote(goFile) + " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
        "   " + writeEnding + " ;;\n"
        "esac\n";
    QVERIFY(WriteScript(flasher, body));
}

// Reads the files 0, 1 and so on and stops at the first number that is missing, so the result has
// one entry per run, in order.
QList<QStringList> TstFlashLoader::FlasherCalls() const
{
    QList<QStringList> calls;
    for (int n = 0;; ++n) {
        QFile f(callsDir + QStringLiteral("/%1").arg(n));
        if (!f.open(QIODevice::ReadOnly))
            break;
        QByteArray all = f.readAll();
        // The script writes a NUL after each argument, the last one included. Left in place, that
        // final NUL would make split() return an extra empty argument.
        all.chop(1);
        QStringList args;
        for (const QByteArray &a : all.split('\0'))
            args << QString::fromLocal8Bit(a);
        calls << args;
    }
    return calls;
}

void TstFlashLoader::loaderRun_data()
{
    QTest::addColumn<QString>("parity");        // MIRELTO_LOADER_PARITY, "-" for unset
    QTest::addColumn<QString>("port");          // --pn value
    QTest::addColumn<int>("imageSize");         // -1: no image file
    QTest::addColumn<QByteArray>("eraseEnding");
    QTest::addColumn<QByteArray>("writeEnding");
    QTest::addColumn<int>("exitCode");
    // Two runs make a complete job, the erase and then the write. One means the erase failed and
    // no write was tried; zero means the loader refused before it touched the flash. The exit
    // codes go with this: 1 for a failed or crashed stm32flash, 2 for a bad command line or parity
    // setting, 3 for a port without a device, 4 for an unusable image.
    QTest::addColumn<int>("calls");             // stm32flash runs
    QTest::addColumn<QString>("mode");          // -m value expected

    const QByteArray ok = "exit 0";
    const QByteArray done = "printf '\\rWrote and verified address 0x08010000 (100.00%%) Done.\\n'; exit 0";
    QTest::newRow("success on a pseudo-terminal") << "none" << "5" << 65536 << ok << done << 0 << 2 << "8n1";
    // With the variable unset the mode must be 8e1, so even parity is the default. This works on a
    // pseudo-terminal only because the script never opens the port.
    QTest::newRow("success with parity") << "-" << "5" << 65536 << ok << done << 0 << 2 << "8e1";
    QTest::newRow("explicit even parity") << "EVEN" << "5" << 1 << ok << done << 0 << 2 << "8e1";
    QTest::newRow("erase fails") << "none" << "5" << 65536 << QByteArray("echo 'Failed to erase memory'; exit 1")
                                 << done << 1 << 1 << "8n1";
    QTest::newRow("write fails") << "none" << "5" << 65536 << ok
                                 << QByteArray("printf '\\nFailed to write memory at address 0x08000100\\n'; exit 1")
                                 << 1 << 2 << "8n1";
    QTest::newRow("flasher crashes") << "none" << "5" << 65536 << ok << QByteArray("kill -SEGV $$") << 1 << 2
                                     << "8n1";
    QTest::newRow("bad command line") << "none" << "abc" << 65536 << ok << done << 2 << 0 << "";
    QTest::newRow("bad parity setting") << "odd" << "5" << 65536 << ok << done << 2 << 0 << "";
    QTest::newRow("port not assigned") << "none" << "9" << 65536 << ok << done << 3 << 0 << "";
    QTest::newRow("image missing") << "none" << "5" << -1 << ok << done << 4 << 0 << "";
    QTest::newRow("image empty") << "none" << "5" << 0 << ok << done << 4 << 0 << "";
    // One byte over the limit: 256 * 1024 + 1 = 262145 is refused, while the next row's 262144 is
    // accepted. At the lower end, 1 byte passes in the "explicit even parity" row and 0 bytes
    // fail.
    QTest::newRow("image larger than the flash") << "none" << "5" << 256 * 1024 + 1 << ok << done << 4 << 0 << "";
    QTest::newRow("image filling the flash") << "none" << "5" << 256 * 1024 << ok << done << 0 << 2 << "8n1";
}

void TstFlashLoader::loaderRun()
{
    QFETCH(QString, parity);
    QFETCH(QString, port);
    QFETCH(int, imageSize);
    QFETCH(QByteArray, eraseEnding);
    QFETCH(QByteArray, writeEnding);
    QFETCH(int, exitCode);
    QFETCH(int, calls);
    QFETCH(QString, mode);

    TPtyPeer peer;
    // Port 5 is the one port set up, for all rows. The row that asks for 9 therefore finds no
    // device.
    QVERIFY2(peer.Open(portDir->path(), 5), qPrintable(peer.ErrorString()));
    // The name has a space and double quotes, so the comparison of the second run's arguments
    // would show a path that was split or altered on its way to stm32flash.
    const QString image = dir->filePath(QStringLiteral("fw \"image\" 1.bin"));
    if (imageSize >= 0) {
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(imageSize, '\x42'));
    }
    WriteFakeFlasher(eraseEnding, writeEnding);
    // Opening for writing creates the file, and the temporary closes it again at once. It is there
    // before the loader starts, so the script's write run does not wait.
    QFile(goFile).open(QIODevice::WriteOnly);

    QProcess loader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the loader at the script. The copied environment also carries MIRELTO_PORT_DIR from
    // init(), without which the loader would not look for its ports in this row's folder.
    env.insert(QStringLiteral("MIRELTO_STM32FLASH"), flasher);
    if (parity == QLatin1String("-"))
        env.remove(QStringLiteral("MIRELTO_LOADER_PARITY"));
    else
        env.insert(QStringLiteral("MIRELTO_LOADER_PARITY"), parity);
    loader.setProcessEnvironment(env);
    RunLoader(loader, ToolArguments(port, image));
    // A failed check inside RunLoader() returns from that function alone, so the caller has to
    // stop by itself. Otherwise the checks below would run on a loader that never ran or has not
    // ended.
    if (QTest::currentTestFailed())
        return;
    const QByteArray errors = loader.readAllStandardError();
    // This must hold in the "flasher crashes" row too: the script dies of a signal, but the loader
    // itself has to end normally and report exit code 1.
    QCOMPARE(loader.exitStatus(), QProcess::NormalExit);
    QVERIFY2(loader.exitCode() == exitCode, errors.constData());
    if (exitCode != 0)
        QVERIFY2(errors.startsWith("STMFlashLoader: ") || errors.contains("\nSTMFlashLoader: "),
                 errors.constData()); // says why

    const QList<QStringList> made = FlasherCalls();
    QCOMPARE(made.size(), calls);
    // The path is worked out here independently of the loader, which was given just the number 5
    // and must have passed the same device on to stm32flash.
    const QString device = ComPortDevicePath(5);
    if (calls >= 1)
        QCOMPARE(made[0], (QStringList{"-b", "115200", "-m", mode, "-o", device}));
    if (calls >= 2) {
        // The chip was erased and the connection set up by the first run. The second must
        // therefore resume the connection (-c) and erase no pages (-e 0) before it writes and
        // verifies. The image path has to arrive as one argument.
        QCOMPARE(made[1], (QStringList{"-b", "115200", "-m", mode, "-c", "-e", "0", "-w", image, "-v", "-S",
                                       "0x08000000", device}));
    }
}

void TstFlashLoader::realFlasherFailureIsReported_data()
{
    QTest::addColumn<QString>("parity");
    // A device that never answers, and a line the pseudo-terminal cannot
    // set up (it carries no parity): stm32flash fails either way, and so
    // must the loader.
    QTest::newRow("silent device") << "none";
    QTest::newRow("parity on a pseudo-terminal") << "even";
}

void TstFlashLoader::realFlasherFailureIsReported()
{
    QFETCH(QString, parity);
    if (QStandardPaths::findExecutable(QStringLiteral("stm32flash")).isEmpty())
        QSKIP("stm32flash is not installed");

    TPtyPeer peer; // scripted to answer nothing
    QVERIFY2(peer.Open(portDir->path(), 2), qPrintable(peer.ErrorString()));
    const QString image = dir->filePath(QStringLiteral("fw.bin"));
    {
        // The braces close the file, and so write out its buffered bytes, before the loader is
        // started and reads it.
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, '\x11'));
    }
    QProcess loader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A value set outside the test would put another program in place of the installed stm32flash.
    env.remove(QStringLiteral("MIRELTO_STM32FLASH"));
    env.insert(QStringLiteral("MIRELTO_LOADER_PARITY"), parity);
    loader.setProcessEnvironment(env);
    RunLoader(loader, ToolArguments(QStringLiteral("2"), image));
    if (QTest::currentTestFailed())
        return;
    const QByteArray errors = loader.readAllStandardError();
    QCOMPARE(loader.exitStatus(), QProcess::NormalExit);
    QVERIFY2(loader.exitCode() == 1, errors.constData());
    // The erase is the first of the two runs, so with a port that never works the failure has to
    // be reported for that step, in both rows.
    QVERIFY2(errors.contains("STMFlashLoader: Erasing the flash failed"), errors.constData());
}

void TstFlashLoader::windowFollowsProgress()
{
    // No go file exists yet, so the write run stops after its 25% line. That gives the checks
    // below a steady state to look at; they have to be done within the script's wait of about 20
    // s.
    WriteFakeFlasher("exit 0", "printf '\\rWrote and verified address 0x08010000 (100.00%%) Done.\\n'; exit 0");
    TFlashLoaderWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The job is driven directly, without the loader program. /dev/null and a file name that does
    // not exist are enough here, because the script opens neither of them.
    TFlashJob job(flasher, TFlashJob::FlashSteps(QStringLiteral("/dev/null"), QStringLiteral("fw.bin"),
                                                 QStringLiteral("8n1")));
    connect(&job, &TFlashJob::StepStarted, &window, [&window](int, const QString &t) { window.SetStep(t); });
    connect(&job, &TFlashJob::Progress, &window, &TFlashLoaderWindow::SetProgress);
    bool ok = false, finished = false;
    connect(&job, &TFlashJob::Finished, &window, [&](bool success, const QString &message) {
        finished = true;
        ok = success;
        window.ShowOutcome(success, message);
    });
    // The job's signals do not set the busy state, so it is set by hand before the start. Nothing
    // here clears it again: ShowOutcome() alone has to lead to the window closing at the end.
    window.SetBusy(true);
    job.Start();

    auto *step = Child<QLabel>(&window, "stepLabel");
    auto *bar = Child<QProgressBar>(&window, "progressBar");
    // 25 comes from the script's "(25.00%)" line, so once it shows, the text has gone through the
    // job and its signals to the bar, and the erase step is over.
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 25, 20000);
    QCOMPARE(step->text(), QStringLiteral("Writing the firmware"));
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(bar->text().contains(QStringLiteral("verified")));
    // Busy: a close request is refused while stm32flash runs.
    window.close();
    QVERIFY(window.isVisible());

    // Lets the waiting script go on: it prints the 100% line and exits with 0, which leads to
    // Finished.
    QFile(goFile).open(QIODevice::WriteOnly);
    QTRY_VERIFY_WITH_TIMEOUT(finished, 20000);
    QVERIFY(ok);
    QCOMPARE(bar->value(), 100);
    // Success closes the window by itself after a moment.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
}

void TstFlashLoader::windowShowsOutcomeAndCloses_data()
{
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("unattended"); // MIRELTO_LOADER_UNATTENDED

    // A long folder without a single space, so ordinary wrapping at spaces could not fit it into
    // the window.
    const QString longFolder = QStringLiteral("/home/observer/Downloads/mirelto/firmware/releases/2026-12/");
    QTest::newRow("success") << true << "fw.bin to COM5 (/dev/ttyACM0)" << QString() << QByteArray("1");
    QTest::newRow("flasher failure") << false << "fw.bin to COM5 (/dev/ttyACM0)"
                                     << "stm32flash failed: Failed to erase memory" << QByteArray("1");
    QTest::newRow("image over 256 KiB, before any target")
        << false << QString()
        << QStringLiteral("The firmware image %1mirelto-focuser-firmware-2.1.bin is 300000 bytes long; it must be 1 "
                          "to 262144 bytes.").arg(longFolder)
        << QByteArray("1");
    QTest::newRow("empty image") << false << QString()
                                 << QStringLiteral("The firmware image %1fw.bin is 0 bytes long; it must be 1 to "
                                                   "262144 bytes.").arg(longFolder)
                                 << QByteArray("1");
    QTest::newRow("failure with somebody watching") << false << QString() << "Failed to erase memory"
                                                    << QByteArray("0");
}

void TstFlashLoader::windowShowsOutcomeAndCloses()
{
    // The outcome is shown in full, in the programs' look, in the middle of
    // the screen, and the window goes by itself: the upgrade tool waits for
    // the loader to end before it can tell the user the result.
    QFETCH(bool, ok);
    QFETCH(QString, target);
    QFETCH(QString, message);
    QFETCH(QByteArray, unattended);
    // Set before the window is made, so that the row's value holds for its whole life.
    qputenv("MIRELTO_LOADER_UNATTENDED", unattended);

    TFlashLoaderWindow window;
    // With no target the setter is not called at all, as when the loader fails before it knows
    // one. The check on visible labels below then requires that no blank target line is shown.
    if (!target.isEmpty())
        window.SetTarget(target);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.SetBusy(true);
    window.ShowOutcome(ok, message);

    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(window.palette().color(QPalette::Window), QColor(35, 35, 35));
    const QRect screen = window.screen()->geometry();
    // One pixel of difference is allowed because QRect::center() works in whole pixels: a screen
    // 1920 wide starting at 0 has its centre at 959, not 959.5.
    QVERIFY2(qAbs(window.geometry().center().x() - screen.center().x()) <= 1
                 && qAbs(window.geometry().center().y() - screen.center().y()) <= 1,
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(window.x()).arg(window.y()).arg(window.width()).arg(window.height())));

    auto *step = window.findChild<QLabel *>(QStringLiteral("stepLabel"));
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    auto *outcome = window.findChild<QLabel *>(QStringLiteral("outcomeLabel"));
    QCOMPARE(step->text(), ok ? QStringLiteral("Firmware written and verified") : QStringLiteral("Flashing failed"));
    // No empty line: every label on show says something.
    for (QLabel *label : window.findChildren<QLabel *>()) {
        if (label->isVisible())
            QVERIFY2(!label->text().isEmpty(), qPrintable(label->objectName()));
    }
    // Success comes without a message, and the label must then be hidden and not merely blank.
    QCOMPARE(outcome->isVisible(), !message.isEmpty());
    if (!message.isEmpty()) {
        QString shown = outcome->text();
        shown.remove(QChar(0x200B)); // break chances after folder separators
        QCOMPARE(shown, message);
        // Whole: inside the window, under the progress bar, and as tall as
        // its wrapped text needs.
        const QRect place(outcome->mapTo(&window, QPoint(0, 0)), outcome->size());
        QVERIFY(window.rect().contains(place));
        // Both positions are mapped to window coordinates before they are compared. The bar's
        // height taken as y gives the first row of pixels below it.
        QVERIFY(place.top() >= bar->mapTo(&window, QPoint(0, bar->height())).y());
        QVERIFY2(outcome->height() >= outcome->heightForWidth(outcome->width()),
                 qPrintable(QString::number(outcome->height())));
        const QFontMetrics fm(outcome->font());
        // Measures the text as shown, with its zero-width spaces, since the long path can break
        // only there. The height of 10000 keeps the number of lines from mattering; a width above
        // the label's would mean a piece that cannot be broken and sticks out.
        QVERIFY(fm.boundingRect(QRect(0, 0, outcome->width(), 10000), Qt::TextWordWrap, outcome->text()).width()
                <= outcome->width());
    }
    // Closes by itself; nobody clicks.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), TFlashLoaderWindow::OutcomeCloseDelayMs() + 5000);
    // Put back after the wait above, so that the row's own value stays in force until the window
    // has closed.
    qputenv("MIRELTO_LOADER_UNATTENDED", "1");
}

// The tests show real widgets, so they need the application object that QTEST_MAIN makes; a main
// function without a GUI would not do.
QTEST_MAIN(TstFlashLoader)
#include "tst_flashloader.moc"
