// The focuser simulator over a real pseudo-terminal: the answers of the
// protocol, framing, motion, calibration state and the fault options.

#include "PortClient.h"
#include "PtyPeer.h"
#include "SimulatorProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void answers_data();
    void answers();
    void everyCommandGetsOneLineInOrder();
    void temperatureFile_data();
    void temperatureFile();
    void temperatureFollowsItsFile();
    void driveSettingsRoundTrip_data();
    void driveSettingsRoundTrip();
    void noiseBetweenCommands_data();
    void noiseBetweenCommands();

    void moveToTarget_data();
    void moveToTarget();
    void jogUntilStopped_data();
    void jogUntilStopped();
    void referenceRenamesPosition();
    void arrivalIsLoggedWithItsMoment();

    void qmAfterCalibration_data();
    void qmAfterCalibration();

    void silentNeverAnswers();
    void lineFeedAfterEachReply();
    void delayHoldsReplies();
    void overlapShowsInTheLog_data();
    void overlapShowsInTheLog();
    void wireTimingPacesBytes_data();
    void wireTimingPacesBytes();
    void garbageLinesAroundRealReplies();
    void vanishRemovesThePort();
    void signalRemovesThePort_data();
    void signalRemovesThePort();
    void liveEntryIsNotTaken();
    void danglingEntryIsReplaced();
    void staleRepliesDoNotReachTheNextHost_data();
    void staleRepliesDoNotReachTheNextHost();
    void badOptionsAreRefused_data();
    void badOptionsAreRefused();

    void ptyPeerRecordsAndAnswers();
    void ptyPeerHearsAHostThatCameAndWent();
    void simulatorEndsWithItsTest();
};

namespace {

struct TConnected
{
    TSimulatorProcess sim;
    TPortClient client;
};

// Starts a simulator with the options and opens its port.
#define START(fixture, args)                                                          \
    QVERIFY2((fixture).sim.Start(args), qPrintable((fixture).sim.ErrorString()));       \
    QVERIFY2((fixture).client.Open((fixture).sim.LinkPath()), qPrintable((fixture).client.ErrorString()))

} // namespace

void TestSimulator::initTestCase()
{
    QVERIFY2(QFileInfo(TSimulatorProcess::SimulatorPath()).isExecutable(),
             qPrintable(TSimulatorProcess::SimulatorPath()));
}

void TestSimulator::answers_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");

    const QStringList none;
    QTest::newRow("position") << none << QByteArray("#QP!") << QByteArray("0");
    QTest::newRow("position option") << QStringList{"--position", "-4567"} << QByteArray("#QP!") << QByteArray("-4567");
    QTest::newRow("GT query is a position") << QStringList{"--position", "812"} << QByteArray("#GT!") << QByteArray("812");
    QTest::newRow("temperature") << none << QByteArray("#QT!") << QByteArray("21.50");
    QTest::newRow("no sensor") << QStringList{"--temperature", "99.99"} << QByteArray("#QT!") << QByteArray("99.99");
    QTest::newRow("firmware") << none << QByteArray("#QF!") << QByteArray("2.1.0");
    QTest::newRow("firmware option") << QStringList{"--firmware", "3.0.7b"} << QByteArray("#QF!") << QByteArray("3.0.7b");
    QTest::newRow("serial") << none << QByteArray("#QSN!") << QByteArray("QSN;18;52;86;120!");
    QTest::newRow("serial option") << QStringList{"--serial", "300,0,0,1"} << QByteArray("#QSN!") << QByteArray("QSN;300;0;0;1!");
    QTest::newRow("name has no closing mark") << none << QByteArray("#QN!") << QByteArray("QN;MIRELTO");
    QTest::newRow("name option") << QStringList{"--name", "OTHER"} << QByteArray("#QN!") << QByteArray("QN;OTHER");
    QTest::newRow("not calibrated") << none << QByteArray("#QM!") << QByteArray("QM;0!");
    QTest::newRow("qm option") << QStringList{"--qm", "1"} << QByteArray("#QM!") << QByteArray("QM;1!");
    QTest::newRow("currents") << none << QByteArray("#GC!") << QByteArray("GC;10;10;10;10!");
    QTest::newRow("speeds") << none << QByteArray("#GS!") << QByteArray("GS;138;65;138!");
    QTest::newRow("go to") << none << QByteArray("#GT25!") << QByteArray("GTok!");
    QTest::newRow("go to negative") << none << QByteArray("#GT-25!") << QByteArray("GTok!");
    QTest::newRow("reference") << none << QByteArray("#SP7!") << QByteArray("SPok!");
    QTest::newRow("lock") << none << QByteArray("#MA!") << QByteArray("MAok!");
    QTest::newRow("release") << none << QByteArray("#MF!") << QByteArray("MFok!");
    QTest::newRow("store") << none << QByteArray("#PS!") << QByteArray("PSok!");
    QTest::newRow("inner end") << none << QByteArray("#Sm;0!") << QByteArray("Smok!");
    QTest::newRow("outer end") << none << QByteArray("#SM!") << QByteArray("SMok!");
    QTest::newRow("outer end fixed") << none << QByteArray("#SM;-1270000!") << QByteArray("SMok!");
    QTest::newRow("unknown") << none << QByteArray("#XYZ!") << QByteArray("ERR!");
    QTest::newRow("names are case-sensitive") << none << QByteArray("#qp!") << QByteArray("ERR!");
    QTest::newRow("empty frame") << none << QByteArray("#!") << QByteArray("ERR!");
    QTest::newRow("go to without number") << none << QByteArray("#GTx!") << QByteArray("ERR!");
    QTest::newRow("go to with plus sign") << none << QByteArray("#GT+5!") << QByteArray("ERR!");
    QTest::newRow("go to out of range") << none << QByteArray("#GT99999999999!") << QByteArray("ERR!");
    QTest::newRow("three currents") << none << QByteArray("#SC;1;2;3!") << QByteArray("ERR!");
    QTest::newRow("four speeds") << none << QByteArray("#SS;1;2;3;4!") << QByteArray("ERR!");
    QTest::newRow("empty current") << none << QByteArray("#SC;1;;3;4!") << QByteArray("ERR!");
}

void TestSimulator::answers()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);

    TConnected f;
    START(f, args);
    QCOMPARE(f.client.Exchange(command), reply + '\r');
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.ReceivedCommands(), QStringList{QString::fromLatin1(command)}, 10000);
    // Logged once its last byte has left, which may be after it was read.
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.SentReplies(), QStringList{QString::fromLatin1(reply)}, 10000);
}

void TestSimulator::temperatureFile_data()
{
    // The file's content (a null array: no file at all) and the answer to
    // "#QT!" with --temperature 15.25.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("reply");

    QTest::newRow("two decimals") << QByteArray("18.25\n") << QByteArray("18.25");
    QTest::newRow("whole number") << QByteArray("7") << QByteArray("7.00");
    QTest::newRow("rounded to two decimals") << QByteArray("-3.456\n") << QByteArray("-3.46");
    QTest::newRow("first line only, trimmed") << QByteArray("  12.5 \n40.00\n") << QByteArray("12.50");
    QTest::newRow("no sensor") << QByteArray("99.99\n") << QByteArray("99.99");
    QTest::newRow("empty file") << QByteArray("") << QByteArray("15.25");
    QTest::newRow("empty first line") << QByteArray("\n18.00\n") << QByteArray("15.25");
    QTest::newRow("not a number") << QByteArray("warm\n") << QByteArray("15.25");
    QTest::newRow("number with words") << QByteArray("18.2 C\n") << QByteArray("15.25");
    QTest::newRow("not finite") << QByteArray("nan\n") << QByteArray("15.25");
    QTest::newRow("no file") << QByteArray() << QByteArray("15.25");
}

void TestSimulator::temperatureFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, reply);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("temperature"));
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }
    TConnected f;
    START(f, (QStringList{"--temperature", "15.25", "--temperature-file", path}));
    QCOMPARE(f.client.Exchange("#QT!"), reply + '\r');
}

void TestSimulator::temperatureFollowsItsFile()
{
    // Each query reads the file as it is then: a ramp written by a test
    // reaches the host reading by reading, and a file that is taken away
    // gives the --temperature value again.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("temperature"));
    const auto write = [&path](const QByteArray &text) {
        QSaveFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
    };
    QVERIFY(write("18.00\n"));
    TConnected f;
    START(f, (QStringList{"--temperature-file", path}));
    QCOMPARE(f.client.Exchange("#QT!"), QByteArray("18.00\r"));
    QCOMPARE(f.client.Exchange("#QT!"), QByteArray("18.00\r"));
    QVERIFY(write("17.75\n"));
    QCOMPARE(f.client.Exchange("#QT!"), QByteArray("17.75\r"));
    QVERIFY(write("99.99\n"));
    QCOMPARE(f.client.Exchange("#QT!"), QByteArray("99.99\r"));
    QVERIFY(QFile::remove(path));
    QCOMPARE(f.client.Exchange("#QT!"), QByteArray("21.50\r"));
}

void TestSimulator::everyCommandGetsOneLineInOrder()
{
    // The manager counts lines, so one burst of every command must give
    // exactly one line each, in the order sent.
    const QList<QByteArray> commands{"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!", "#QN!", "#QM!", "#QP!", "#QT!",
                                     "#SC;1;2;3;4!", "#SS;5;6;7!", "#GT0!", "#SP0!", "#MA!", "#MF!", "#PS!",
                                     "#FI!", "#MF!", "#FO!", "#MF!", "#Sm;0!", "#SM!", "#SM;-1270000!", "#GT!",
                                     "#nonsense!"};
    const QList<QByteArray> expected{"MFok!", "GC;10;10;10;10!", "GS;138;65;138!", "2.1.0", "QSN;18;52;86;120!",
                                     "QN;MIRELTO", "QM;0!", "0", "21.50", "SCok!", "SSok!", "GTok!", "SPok!",
                                     "MAok!", "MFok!", "PSok!", "FIok!", "MFok!", "FOok!", "MFok!", "Smok!",
                                     "SMok!", "SMok!", "0", "ERR!"};
    TConnected f;
    START(f, QStringList());
    QByteArray burst;
    for (const QByteArray &c : commands)
        burst += c;
    const QByteArray got = f.client.Exchange(burst, int(commands.size()));
    QList<QByteArray> lines = got.split('\r');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines, expected);
    // Nothing more follows.
    QCOMPARE(f.client.ReadFor(200), QByteArray());
}

void TestSimulator::driveSettingsRoundTrip_data()
{
    QTest::addColumn<QByteArray>("set");
    QTest::addColumn<QByteArray>("get");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("currents") << QByteArray("#SC;4;7;9;2!") << QByteArray("#GC!") << QByteArray("GC;4;7;9;2!");
    QTest::newRow("negative current") << QByteArray("#SC;-1;0;0;0!") << QByteArray("#GC!") << QByteArray("GC;-1;0;0;0!");
    QTest::newRow("speeds") << QByteArray("#SS;200;100;50!") << QByteArray("#GS!") << QByteArray("GS;200;100;50!");
    QTest::newRow("rejected currents keep the old") << QByteArray("#SC;1;2;3!") << QByteArray("#GC!") << QByteArray("GC;10;10;10;10!");
    QTest::newRow("rejected speeds keep the old") << QByteArray("#SS;1;2;x!") << QByteArray("#GS!") << QByteArray("GS;138;65;138!");
}

void TestSimulator::driveSettingsRoundTrip()
{
    QFETCH(QByteArray, set);
    QFETCH(QByteArray, get);
    QFETCH(QByteArray, reply);
    TConnected f;
    START(f, QStringList());
    f.client.Exchange(set);
    QCOMPARE(f.client.Ask(get), reply);
}

void TestSimulator::noiseBetweenCommands_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("replies");
    QTest::newRow("noise before") << QByteArray("xx\r\n#QP!") << QByteArray("0\r");
    QTest::newRow("cut-off frame restarts at #") << QByteArray("#Q#QF!") << QByteArray("2.1.0\r");
    QTest::newRow("stray marks") << QByteArray("!!#QF!!") << QByteArray("2.1.0\r");
    QTest::newRow("noise between two") << QByteArray("#QP!\x80\xff junk #QF!") << QByteArray("0\r2.1.0\r");
    QTest::newRow("overlong frame dropped") << QByteArray("#" + QByteArray(100, 'A') + "!#QP!") << QByteArray("0\r");
}

void TestSimulator::noiseBetweenCommands()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, replies);
    TConnected f;
    START(f, QStringList());
    QCOMPARE(f.client.Exchange(bytes, int(replies.count('\r'))), replies);
    QCOMPARE(f.client.ReadFor(150), QByteArray());
}

void TestSimulator::moveToTarget_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("target");
    QTest::newRow("outward") << 0 << 600;
    QTest::newRow("inward") << 500 << -100;
    QTest::newRow("already there") << 42 << 42;
}

void TestSimulator::moveToTarget()
{
    QFETCH(int, start);
    QFETCH(int, target);
    TConnected f;
    // Slow enough that the move is seen under way, fast enough for a test.
    START(f, (QStringList{"--position", QString::number(start), "--speed", "1000"}));
    QCOMPARE(f.client.Ask("#GT" + QByteArray::number(target) + '!'), QByteArray("GTok!"));

    // Every reading lies between start and target and never goes back.
    const int dir = target >= start ? 1 : -1;
    qint64 last = start;
    QDeadlineTimer deadline(20000);
    while (last != target && !deadline.hasExpired()) {
        bool ok = false;
        const qint64 p = f.client.AskPosition(&ok);
        QVERIFY(ok);
        QVERIFY2((p - last) * dir >= 0, qPrintable(QStringLiteral("went back from %1 to %2").arg(last).arg(p)));
        QVERIFY2((target - p) * dir >= 0, qPrintable(QStringLiteral("overshot to %1").arg(p)));
        last = p;
        QTest::qWait(20);
    }
    QCOMPARE(last, qint64(target));
    QTest::qWait(100);
    bool ok = false;
    QCOMPARE(f.client.AskPosition(&ok), qint64(target));
}

// The monotonic clock in microseconds, as the simulator logs arrivals.
static qint64 MonotonicUs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void TestSimulator::arrivalIsLoggedWithItsMoment()
{
    TConnected f;
    START(f, (QStringList{"--position", "0", "--speed", "2000"}));
    // A move cut short arrives nowhere.
    QCOMPARE(f.client.Ask("#GT5000!"), QByteArray("GTok!"));
    QCOMPARE(f.client.Ask("#MF!"), QByteArray("MFok!"));
    bool ok = false;
    const qint64 from = f.client.AskPosition(&ok);
    QVERIFY(ok && from >= 0 && from < 400);
    // At 2000 steps a second the focuser is there (400 - from) / 2 ms after
    // the command came.
    const qint64 travelUs = (400 - from) * 500;
    const qint64 sentUs = MonotonicUs();
    QCOMPARE(f.client.Ask("#GT400!"), QByteArray("GTok!"));
    const QString prefix = QStringLiteral("* reached 400 at ");
    QTRY_VERIFY_WITH_TIMEOUT(!f.sim.LogLines().filter(prefix).isEmpty(), 10000);
    const qint64 readUs = MonotonicUs();
    QCOMPARE(f.sim.LogLines().filter(QStringLiteral("* reached")).size(), 1);
    const qint64 arrivedUs = f.sim.LogLines().filter(prefix).first().mid(prefix.size()).toLongLong();
    // Worked out from the speed, not from when the simulator noticed.
    QVERIFY2(arrivedUs >= sentUs + travelUs - 1000, qPrintable(QString::number(arrivedUs - sentUs)));
    QVERIFY2(arrivedUs <= readUs, qPrintable(QString::number(readUs - arrivedUs)));
    QCOMPARE(f.client.AskPosition(&ok), qint64(400));
}

void TestSimulator::jogUntilStopped_data()
{
    QTest::addColumn<QByteArray>("jog");
    QTest::addColumn<QByteArray>("stop");
    QTest::addColumn<int>("direction");
    QTest::newRow("in, released") << QByteArray("#FI!") << QByteArray("#MF!") << 1;
    QTest::newRow("out, released") << QByteArray("#FO!") << QByteArray("#MF!") << -1;
    QTest::newRow("in, locked") << QByteArray("#FI!") << QByteArray("#MA!") << 1;
}

void TestSimulator::jogUntilStopped()
{
    QFETCH(QByteArray, jog);
    QFETCH(QByteArray, stop);
    QFETCH(int, direction);
    TConnected f;
    START(f, (QStringList{"--position", "1000", "--speed", "2000"}));
    f.client.Exchange(jog);
    bool ok = false;
    QTRY_VERIFY_WITH_TIMEOUT((f.client.AskPosition(&ok) - 1000) * direction > 200, 10000);
    f.client.Exchange(stop);
    const qint64 stopped = f.client.AskPosition(&ok);
    QVERIFY(ok);
    QTest::qWait(150);
    QCOMPARE(f.client.AskPosition(&ok), stopped);
}

void TestSimulator::referenceRenamesPosition()
{
    TConnected f;
    START(f, (QStringList{"--position", "300"}));
    f.client.Exchange("#SP1000!");
    QCOMPARE(f.client.Ask("#QP!"), QByteArray("1000"));
    // A move after the rename is measured in the new values.
    f.client.Exchange("#GT1010!");
    QTRY_COMPARE_WITH_TIMEOUT(f.client.Ask("#QP!"), QByteArray("1010"), 10000);
}

void TestSimulator::qmAfterCalibration_data()
{
    QTest::addColumn<QList<QByteArray>>("commands");
    QTest::addColumn<QByteArray>("qm");
    QTest::newRow("external focuser") << QList<QByteArray>{"#Sm;0!", "#SM!", "#PS!"} << QByteArray("QM;1!");
    QTest::newRow("SCT focuser") << QList<QByteArray>{"#Sm;0!", "#SM;-1270000!", "#PS!"} << QByteArray("QM;1!");
    QTest::newRow("marks not stored") << QList<QByteArray>{"#Sm;0!", "#SM!"} << QByteArray("QM;0!");
    QTest::newRow("inner end only") << QList<QByteArray>{"#Sm;0!", "#PS!"} << QByteArray("QM;0!");
    QTest::newRow("outer end only") << QList<QByteArray>{"#SM!", "#PS!"} << QByteArray("QM;0!");
    QTest::newRow("stored before marking") << QList<QByteArray>{"#PS!", "#Sm;0!", "#SM!"} << QByteArray("QM;0!");
    QTest::newRow("stored twice") << QList<QByteArray>{"#Sm;0!", "#SM!", "#PS!", "#PS!"} << QByteArray("QM;1!");
}

void TestSimulator::qmAfterCalibration()
{
    QFETCH(QList<QByteArray>, commands);
    QFETCH(QByteArray, qm);
    TConnected f;
    START(f, (QStringList{"--position", "5000"}));
    QCOMPARE(f.client.Ask("#QM!"), QByteArray("QM;0!"));
    for (const QByteArray &c : commands)
        f.client.Exchange(c);
    QCOMPARE(f.client.Ask("#QM!"), qm);
    if (commands.contains("#Sm;0!")) {
        // The innermost end is position 0 from then on.
        QCOMPARE(f.client.Ask("#QP!"), QByteArray("0"));
    }
}

void TestSimulator::silentNeverAnswers()
{
    TConnected f;
    START(f, QStringList{"--silent"});
    f.client.Write("#QN!#QP!");
    QVERIFY(f.sim.WaitForCommand(QStringLiteral("#QP!")));
    QCOMPARE(f.sim.ReceivedCommands(), (QStringList{"#QN!", "#QP!"}));
    QCOMPARE(f.client.ReadFor(300), QByteArray());
    QCOMPARE(f.sim.SentReplies(), QStringList());
}

void TestSimulator::lineFeedAfterEachReply()
{
    TConnected f;
    START(f, QStringList{"--lf"});
    QCOMPARE(f.client.Exchange("#QP!#QF!", 2), QByteArray("0\r\n2.1.0\r\n"));
}

void TestSimulator::delayHoldsReplies()
{
    TConnected f;
    START(f, (QStringList{"--delay", "400"}));
    QElapsedTimer t;
    t.start();
    QCOMPARE(f.client.Exchange("#QF!"), QByteArray("2.1.0\r"));
    // Only a lower bound: a loaded machine may be later, never earlier.
    QVERIFY2(t.elapsed() >= 390, qPrintable(QString::number(t.elapsed())));
}

void TestSimulator::overlapShowsInTheLog_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("waits");
    QTest::addColumn<QString>("overlap");
    // A host that waits for every answer, and one that sends the next
    // command while the answer to the previous one is still due: the log
    // tells them apart, because a reply is logged when it leaves.
    const QString second = QStringLiteral("#QT! after #QP!");
    QTest::newRow("delay, waits") << QStringList{"--delay", "40"} << true << QString();
    QTest::newRow("delay, does not wait") << QStringList{"--delay", "40"} << false << second;
    // At 9600 baud a position of seven digits takes longer to leave than
    // the next command takes to arrive.
    const QStringList wire = {"--wire-timing", "--position", "1234567"};
    QTest::newRow("wire timing, waits") << wire << true << QString();
    QTest::newRow("wire timing, does not wait") << wire << false << second;
    // Nothing is due from a silent focuser: a host that gives up waiting
    // and sends the next command overlaps nothing.
    QTest::newRow("silent, does not wait") << QStringList{"--silent"} << false << QString();
}

void TestSimulator::overlapShowsInTheLog()
{
    QFETCH(QStringList, options);
    QFETCH(bool, waits);
    QFETCH(QString, overlap);
    TConnected f;
    START(f, options);
    const bool silent = options.contains(QStringLiteral("--silent"));
    const QList<QByteArray> commands = {"#QP!", "#QT!", "#QF!"};
    if (waits) {
        for (const QByteArray &command : commands)
            QVERIFY(f.client.Exchange(command).endsWith('\r'));
    } else {
        // In one write, so that on a busy machine too the next command is
        // on the line before the previous answer has left.
        f.client.Write(commands.join());
        if (!silent)
            QCOMPARE(f.client.ReadLines(3).count('\r'), 3);
    }
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.ReceivedCommands().size(), 3, 10000);
    QCOMPARE(f.sim.SentReplies().size(), silent ? 0 : 3);
    QCOMPARE(f.sim.FirstOverlap(), overlap);
}

void TestSimulator::wireTimingPacesBytes_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("minimumMs");
    // 20 commands in one burst. At 9600 baud a byte takes 1.04 ms, so the
    // longer direction sets a lower bound on the time: output-bound with 18
    // reply bytes per 5 command bytes (360 bytes: 375 ms), input-bound with
    // 24 command bytes per 6 reply bytes (480 bytes: 500 ms).
    QTest::newRow("output bound") << QByteArray("#QSN!") << QByteArray("QSN;18;52;86;120!\r") << 370;
    QTest::newRow("input bound") << QByteArray("#SC;1000;1000;1000;1000!") << QByteArray("SCok!\r") << 495;
}

void TestSimulator::wireTimingPacesBytes()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    QFETCH(int, minimumMs);
    TConnected f;
    START(f, QStringList{"--wire-timing"});
    QElapsedTimer t;
    t.start();
    QCOMPARE(f.client.Exchange(command.repeated(20), 20), reply.repeated(20));
    // Only a lower bound: a loaded machine may be slower, never faster.
    QVERIFY2(t.elapsed() >= minimumMs, qPrintable(QString::number(t.elapsed())));
}

void TestSimulator::garbageLinesAroundRealReplies()
{
    TConnected f;
    START(f, QStringList{"--garbage"});
    const int n = 30;
    const QByteArray got = f.client.Exchange(QByteArray("#QF!").repeated(n), n);
    // Noise lines make more lines than commands: wait for the log to show
    // every real reply sent, then read all lines it lists.
    QTRY_COMPARE_WITH_TIMEOUT(f.sim.SentReplies().count(QStringLiteral("2.1.0")), n, 10000);
    const QStringList sent = f.sim.SentReplies();
    QVERIFY(sent.size() > n);
    QByteArray all = got + f.client.ReadLines(int(sent.size()) - got.count('\r'), 5000);
    QList<QByteArray> lines = all.split('\r');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.size(), sent.size());
    QCOMPARE(lines.count("2.1.0"), n);
    // The noise is not a carriage return, and never a real reply.
    for (const QByteArray &l : std::as_const(lines))
        QVERIFY(!l.isEmpty());
    QVERIFY(lines.size() - n >= 3);
}

void TestSimulator::vanishRemovesThePort()
{
    TConnected f;
    START(f, (QStringList{"--vanish-after", "500"}));
    QSignalSpy errors(&f.client.Port(), &QSerialPort::errorOccurred);
    QCOMPARE(f.client.Ask("#QF!"), QByteArray("2.1.0"));
    QVERIFY(f.sim.WaitForOutputLine(QStringLiteral("GONE COM1")));
    QVERIFY(!QFileInfo(f.sim.LinkPath()).isSymLink());
    QVERIFY(!QFileInfo::exists(f.sim.LinkPath()));
    // The host's open port fails like an unplugged USB device.
    f.client.Write("#QP!");
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() > 0 || !f.client.Port().isOpen()
                                 || f.client.Port().error() != QSerialPort::NoError, 10000);
    QVERIFY(f.sim.IsRunning());
}

void TestSimulator::signalRemovesThePort_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestSimulator::signalRemovesThePort()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess p;
    p.start(TSimulatorProcess::SimulatorPath(), {"--port-dir", dir.path(), "--com", "9"});
    QTRY_VERIFY_WITH_TIMEOUT(p.canReadLine(), 15000);
    QVERIFY(p.readLine().startsWith("READY COM9 /dev/pts/"));
    const QString link = dir.filePath("COM9");
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(QFileInfo::exists(link));
    ::kill(pid_t(p.processId()), signalNumber);
    QVERIFY(p.waitForFinished(15000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestSimulator::liveEntryIsNotTaken()
{
    TSimulatorProcess first;
    QVERIFY2(first.Start({}, 4), qPrintable(first.ErrorString()));
    TSimulatorProcess second;
    QVERIFY(!second.Start({}, 4, first.PortDir()));
    QVERIFY(!second.IsRunning());
    // The first one's entry is untouched and still answers.
    QCOMPARE(QFileInfo(first.LinkPath()).symLinkTarget(), first.PtyPath());
    TPortClient client;
    QVERIFY(client.Open(first.LinkPath()));
    QCOMPARE(client.Ask("#QF!"), QByteArray("2.1.0"));
}

void TestSimulator::danglingEntryIsReplaced()
{
    // What a killed simulator (or an unplugged device) left behind.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("COM5"));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone-pty")), link));
    QVERIFY(!QFileInfo::exists(link));
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({}, 5, dir.path()), qPrintable(sim.ErrorString()));
    QCOMPARE(QFileInfo(link).symLinkTarget(), sim.PtyPath());
    TPortClient client;
    QVERIFY(client.Open(link));
    QCOMPARE(client.Ask("#QN!"), QByteArray("QN;MIRELTO"));
}

void TestSimulator::staleRepliesDoNotReachTheNextHost_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("commands");
    // The reply is not yet due when the host closes.
    QTest::newRow("delayed reply") << QStringList{"--delay", "300"} << QByteArray("#QP!");
    // At 9600 baud most of the burst is still on the line when the host
    // closes; it is handled, but its replies go nowhere.
    QTest::newRow("commands still on the line") << QStringList{"--wire-timing"} << QByteArray("#QSN!").repeated(40);
}

void TestSimulator::staleRepliesDoNotReachTheNextHost()
{
    // A host that closes before its replies come must not leave them to the
    // next host, which would take them for answers to its own commands.
    QFETCH(QStringList, args);
    QFETCH(QByteArray, commands);
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(args), qPrintable(sim.ErrorString()));
    {
        TPortClient first;
        QVERIFY(first.Open(sim.LinkPath()));
        first.Write(commands);
    }
    const int count = int(commands.count('#'));
    QVERIFY(sim.WaitForCommand(QString::fromLatin1(commands.left(commands.indexOf('!') + 1)), 15000, count));
    QTest::qWait(400);
    TPortClient second;
    QVERIFY(second.Open(sim.LinkPath()));
    QCOMPARE(second.Exchange("#QF!"), QByteArray("2.1.0\r"));
    QCOMPARE(second.ReadFor(100), QByteArray());
}

void TestSimulator::badOptionsAreRefused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no com") << QStringList();
    QTest::newRow("com zero") << QStringList{"--com", "0"};
    QTest::newRow("qm 2") << QStringList{"--com", "1", "--qm", "2"};
    QTest::newRow("three serial values") << QStringList{"--com", "1", "--serial", "1,2,3"};
    QTest::newRow("zero speed") << QStringList{"--com", "1", "--speed", "0"};
    QTest::newRow("negative delay") << QStringList{"--com", "1", "--delay", "-5"};
}

void TestSimulator::badOptionsAreRefused()
{
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess p;
    p.start(TSimulatorProcess::SimulatorPath(), QStringList{"--port-dir", dir.path()} + args);
    QVERIFY(p.waitForFinished(15000));
    QVERIFY(p.exitCode() != 0);
    QVERIFY(!p.readAllStandardError().isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System), QStringList());
}

void TestSimulator::ptyPeerRecordsAndAnswers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TPtyPeer peer;
    QVERIFY2(peer.Open(dir.path(), 6), qPrintable(peer.ErrorString()));
    peer.SetReply("#QN!", "QN;MIRELTO\r");
    peer.SetReplies("#QP!", {"1\r", "2\r"});
    QSignalSpy commands(&peer, &TPtyPeer::CommandReceived);

    TPortClient client;
    QVERIFY(client.Open(dir.filePath("COM6")));
    client.Write("#MF!");
    QVERIFY(peer.WaitForCommands(1));
    QCOMPARE(client.ReadFor(100), QByteArray());   // no script: no answer
    QCOMPARE(client.Exchange("#QN!"), QByteArray("QN;MIRELTO\r"));
    QCOMPARE(client.Exchange("#QP!#QP!#QP!", 3), QByteArray("1\r2\r2\r"));
    QCOMPARE(peer.Received(), QByteArray("#MF!#QN!#QP!#QP!#QP!"));
    QCOMPARE(commands.count(), 5);
    QCOMPARE(peer.Commands().first(), QByteArray("#MF!"));

    peer.Send("late\r");
    QCOMPARE(client.ReadLines(1), QByteArray("late\r"));

    peer.Vanish();
    QVERIFY(!QFileInfo(dir.filePath("COM6")).isSymLink());
}

void TestSimulator::ptyPeerHearsAHostThatCameAndWent()
{
    // The upgrade tool opens the port, writes one command and closes it
    // again without giving the event loop a turn: what it wrote must still
    // arrive, although the port has hung up by the time anyone looks.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TPtyPeer peer;
    QVERIFY2(peer.Open(dir.path(), 8), qPrintable(peer.ErrorString()));
    const QByteArray path = QFile::encodeName(peer.SlavePath());
    // An earlier host came and went: the peer now watches for the next one.
    const int earlier = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(earlier >= 0);
    QTest::qWait(50);
    ::close(earlier);
    QTest::qWait(50);

    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "#FWUPGRADE!", 11), ssize_t(11));
    ::close(fd);

    QVERIFY(peer.WaitForReceived("#FWUPGRADE!", 5000));
    QCOMPARE(peer.Received(), QByteArray("#FWUPGRADE!"));
}

void TestSimulator::simulatorEndsWithItsTest()
{
    // A test killed by its time-out must not leave its simulator running
    // (and its port entry published). This test runs itself as such a test.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRELTO_ORPHAN_PORT_DIR"), dir.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine(), 15000);
    const QByteArray pid = child.readLine().trimmed();
    QVERIFY(pid.toLongLong() > 0);
    const QString link = dir.filePath(QStringLiteral("COM2"));
    QVERIFY(QFileInfo(link).isSymLink());
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(link).isSymLink(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)), 15000);
}

// With MIRELTO_ORPHAN_PORT_DIR set the program only starts a simulator as
// COM2 in that directory, prints the simulator's process id and waits to be
// killed (see simulatorEndsWithItsTest).
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString orphanDir = qEnvironmentVariable("MIRELTO_ORPHAN_PORT_DIR");
    if (!orphanDir.isEmpty()) {
        TSimulatorProcess sim;
        if (!sim.Start({}, 2, orphanDir))
            return 1;
        std::printf("%lld\n", static_cast<long long>(sim.ProcessId()));
        std::fflush(stdout);
        return app.exec();
    }
    TestSimulator test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_simulator.moc"
