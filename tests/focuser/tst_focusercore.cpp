// The focuser core against a scripted focuser behind a fake port: no
// server, no pseudo-terminal, every reply and every failure chosen by the
// test. The fake spells the wire's bytes itself.

#include "MireltoFocuserCore.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <cmath>
#include <deque>
#include <functional>

namespace {

// A focuser that moves a fixed number of steps between two position
// queries, with switches for the faults the driver must survive.
class TScriptedFocuser : public TFocuserPort
{
public:
    // Device state
    QByteArray name = "MIRELTO";
    // Sent back as it stands for "#QT!", so the text's form is part of the test. "99.99" is what
    // the tests send for an absent sensor.
    QByteArray temperature = "21.50";
    QByteArray qm = "1";
    // Physical steps, signed: with negative travel the client's 1000 is -1000 here. The value
    // changes in the replies to "#QP!", "#SP" and the stop commands, not with time.
    qint64 position = 0;
    // A test that puts the focuser somewhere sets this together with position. Otherwise the next
    // "#QP!" starts walking towards the old target.
    qint64 target = 0;
    // Motion is counted in position queries: a move of 1000 steps at 100 takes ten "#QP!", however
    // much time the test's clock says has passed.
    qint64 stepPerPoll = 100;
    // How far before the requested place a move gets stuck. With 40, a move from 0 to 1000 stands
    // at 960 from then on, which the core can notice only by the position no longer changing.
    qint64 stallShort = 0;
    // Steps the motor makes between the last position query and a stop
    // command: the focuser does not stand still while the host waits for
    // its next poll.
    qint64 stepsBeforeStop = 0;
    // In the wire's order, which the tests read back as hold, run, acceleration, deceleration.
    int currents[4] = {10, 10, 10, 10};
    // The order here is acceleration, run, deceleration, unlike the currents, where run comes
    // before acceleration.
    int speeds[3] = {138, 65, 138};

    // Faults
    bool present = true;     // the path exists
    bool silent = false;     // takes commands, never answers
    // Stays set until Open() succeeds, so a test that brings the device back only has to set
    // present again.
    bool unplugged = false;  // the next read or write fails as on a hang-up
    // Lines sent before the answer to the next commands, one entry per command.
    std::deque<QList<QByteArray>> noiseBefore;
    // Commands taken but not answered, once each time they are listed.
    QList<QByteArray> unansweredOnce;

    // Commands that reached the device, including those it leaves unanswered. Tests remember the
    // size before an action and look at mid(size) after it, which keeps the handshake out of the
    // comparison.
    QStringList written;
    int opens = 0;
    // The wire as this end saw it: "-> " and each command written, "<- "
    // and each line the core took, in order (the lines dropped unread are
    // not in it).
    QStringList wire;

    // The path is ignored; present alone decides. Input still queued from before and the device's
    // position outlive a reopening, as nothing here resets them.
    bool Open(const std::string &, std::string *error) override
    {
        // Counted before the check of present, so a try on a missing path shows up as well.
        // unplugAndReturn() relies on this to prove that the core does not try to open while the
        // device is away.
        ++opens;
        if (!present) {
            *error = "no such device";
            return false;
        }
        open = true;
        unplugged = false;
        return true;
    }
    void Close() override { open = false; }
    bool IsOpen() const override { return open; }
    bool PathExists(const std::string &) const override { return present; }
    // The lines cleared here go into no record. A core that wants dropped lines in its wire log
    // has to fetch them with ReadLine().
    void DiscardInput() override { input.clear(); }

    // Queues the reply at once, in the order a real line would carry it: first the noise listed
    // for this command, then the answer. Nothing is sent later by itself, so what ReadLine() finds
    // depends only on the commands written so far.
    TStatus Write(const std::string &bytes, std::string *error) override
    {
        // A hang-up closes the port from this side, so IsOpen() turns false and further calls fail
        // until Open() is called again. The failed command is not recorded and does not reach
        // Answer(), so the device's state stays as it was.
        if (!open || unplugged) {
            *error = "hang-up";
            open = false;
            return TStatus::Failed;
        }
        written.append(QString::fromStdString(bytes));
        wire.append(QStringLiteral("-> ") + QString::fromLatin1(bytes.data(), qsizetype(bytes.size())));
        // One entry is used up per command, even an empty one, and the noise comes through from a
        // silent focuser too. The handshake's "only noise" row needs that: four lines arrive, but
        // no answer.
        if (!noiseBefore.empty()) {
            for (const QByteArray &l : noiseBefore.front())
                input.push_back(l.toStdString());
            noiseBefore.pop_front();
        }
        const QByteArray command = QByteArray::fromStdString(bytes);
        // Worked out before it is decided whether to send it, because Answer() also carries the
        // command out. A focuser whose reply is lost has still moved, stopped or taken the
        // setting.
        const QByteArray answer = Answer(command);
        // removeOne() takes out a single occurrence, so "#QP!" listed twice loses two replies.
        // While silent is set the list is not touched, since the condition stops at its first
        // half.
        if (!silent && !unansweredOnce.removeOne(command))
            input.push_back(answer.toStdString());
        return TStatus::Ok;
    }

    // The time limit is ignored: an empty queue is a timeout at once. That lets the tests of a
    // silent focuser run without waiting.
    TStatus ReadLine(std::string *line, int, std::string *error) override
    {
        if (!open || unplugged) {
            *error = "hang-up";
            open = false;
            return TStatus::Failed;
        }
        if (input.empty())
            return TStatus::Timeout;
        *line = input.front();
        input.pop_front();
        // Latin-1 maps each byte to one character, so noise such as 0x80 can be compared with the
        // wire log without loss.
        wire.append(QStringLiteral("<- ") + QString::fromLatin1(line->data(), qsizetype(line->size())));
        return TStatus::Ok;
    }

private:
    // Carries out one command and returns the reply's bytes. Some replies end in "!" and others
    // (name, firmware, temperature, position) do not; the handshake test has a row where the name
    // comes with the mark and must be refused, so the difference has to stay.
    QByteArray Answer(const QByteArray &c)
    {
        if (c == "#QN!")
            return "QN;" + name;
        if (c == "#QM!")
            return "QM;" + qm + "!";
        if (c == "#QF!")
            return "2.1.0";
        // The four numbers are the serial number's bytes in decimal: 18, 52, 86 and 120 are
        // hexadecimal 12, 34, 56 and 78, which the core is expected to show as "12345678".
        if (c == "#QSN!")
            return "QSN;18;52;86;120!";
        if (c == "#GC!")
            return QByteArray("GC;") + QByteArray::number(currents[0]) + ';' + QByteArray::number(currents[1]) + ';'
                + QByteArray::number(currents[2]) + ';' + QByteArray::number(currents[3]) + '!';
        if (c == "#GS!")
            return QByteArray("GS;") + QByteArray::number(speeds[0]) + ';' + QByteArray::number(speeds[1]) + ';'
                + QByteArray::number(speeds[2]) + '!';
        if (c == "#QT!")
            return temperature;
        // Each position query first moves the motor by one portion and then reports the new place.
        // The last portion is cut to fit: from 0 to 250 at 100 a poll the replies are 100, 200,
        // 250, 250.
        if (c == "#QP!") {
            if (position < target)
                position = std::min(target, position + stepPerPoll);
            else if (position > target)
                position = std::max(target, position - stepPerPoll);
            return QByteArray::number(position);
        }
        if (c.startsWith("#GT")) {
            // Three characters in front and the closing mark fall away: "#GT1000!" has eight
            // characters, so four are taken from the fourth on, giving 1000. A minus sign is kept.
            const qint64 n = c.mid(3, c.size() - 4).toLongLong();
            // The shortfall is limited to the length of the move, so a stalled move at worst stays
            // where it is and does not run backwards. With 40 set, a move of 20 steps gets a
            // shortfall of 20 and its target is the present position.
            const qint64 shortBy = std::min(stallShort, std::abs(n - position));
            target = n > position ? n - shortBy : n + shortBy;
            return "GTok!";
        }
        if (c.startsWith("#SP")) {
            // The current place is renamed; a move keeps its physical end.
            const qint64 n = c.mid(3, c.size() - 4).toLongLong();
            // Has to come before position is overwritten, as the shift is taken from the old
            // place. At 200 on the way to 1000, "#SP5200!" shifts both by 5000: position 5200,
            // target 6000, still 800 steps to go.
            target += n - position;
            position = n;
            return "SPok!";
        }
        // Both hold commands stop the motor. It first runs on by up to stepsBeforeStop towards the
        // target, but not past it, and then the target becomes the place reached. With 40 set, a
        // stop after a poll that said 200 leaves it at 240.
        if (c == "#MA!" || c == "#MF!") {
            if (position < target)
                position = std::min(target, position + stepsBeforeStop);
            else if (position > target)
                position = std::max(target, position - stepsBeforeStop);
            // Without this the next "#QP!" would carry on with the old move. The handshake sends
            // "#MF!" before its first "#QP!", so a device given only a position also stands still
            // from then on.
            target = position;
            return c.mid(1, 2) + "ok!";
        }
        if (c.startsWith("#SC;")) {
            // Cuts "#SC;" and the closing mark, leaving the numbers between semicolons. A value
            // missing from the command reads as 0, because value() gives an empty array beyond the
            // end. The speeds below are parsed the same way.
            const QList<QByteArray> v = c.mid(4, c.size() - 5).split(';');
            for (int i = 0; i < 4; ++i)
                currents[i] = v.value(i).toInt();
            return "SCok!";
        }
        if (c.startsWith("#SS;")) {
            const QList<QByteArray> v = c.mid(4, c.size() - 5).split(';');
            for (int i = 0; i < 3; ++i)
                speeds[i] = v.value(i).toInt();
            return "SSok!";
        }
        if (c == "#PS!")
            return "PSok!";
        // An unknown command gets a reply rather than silence, so that it does not look like a
        // focuser that fails to answer.
        return "ERR!";
    }

    bool open = false;
    std::deque<std::string> input;
};

// Records what the core reports.
class TRecorder : public TMireltoFocuserCore::TListener
{
public:
    // What the core said about itself at the moment of a report. It is copied then because the
    // core's own values go on changing with later ticks.
    struct TPosition
    {
        qint64 position;
        TMireltoFocuserCore::TMotionState state;
        std::string message;
    };

    // Has to be set before the first position report, which reads through it. TRig does this in
    // its constructor, since the core is built after the recorder.
    const TMireltoFocuserCore *core = nullptr;
    QList<TPosition> positions;
    QStringList links;
    QStringList logs;
    QStringList compensation;
    int temperatures = 0;
    int driveSettings = 0;

    // Asks the core for position and state inside the callback, so the tests also check that the
    // core has its new values in place before it tells anyone.
    void PositionChanged(const std::string &message) override
    {
        positions.append({core->Position(), core->MotionState(), message});
    }
    void TemperatureChanged() override { ++temperatures; }
    void DriveSettingsChanged() override { ++driveSettings; }
    void LockChanged() override {}
    void LinkStateChanged(const std::string &message) override { links.append(QString::fromStdString(message)); }
    void CompensationChanged(const std::string &message) override
    {
        compensation.append(QString::fromStdString(message));
    }
    void Log(TMireltoFocuserCore::TLogLevel level, const std::string &text) override
    {
        // Debug lines are left out, so the tests that count log lines to show that nothing is
        // repeated are not disturbed by them.
        if (level != TMireltoFocuserCore::TLogLevel::Debug)
            logs.append(QString::fromStdString(text));
    }
};

using TState = TMireltoFocuserCore::TMotionState;

// One focuser, one listener and the core between them, built afresh for every data row that uses
// it. The core is declared after the two it is given, so it is constructed after them and
// destroyed before them.
struct TRig
{
    TScriptedFocuser device;
    TRecorder recorder;
    TMireltoFocuserCore core{device, recorder};
    // The core's clock, moved on by Step() as the owner's timer would.
    qint64 now = 0;

    TRig()
    {
        recorder.core = &core;
        // The clock reads this rig's now through the captured pointer, so a TRig must stay where
        // it was built and not be copied. Time passes only in Step(); a bare Tick() leaves the
        // clock standing.
        core.SetClock([this] { return now; });
    }

    // The owner's timer: waits what the core asked for, then ticks.
    void Step(int ticks = 1)
    {
        for (int i = 0; i < ticks; ++i) {
            // The wait is asked for anew before each tick, because it changes on the way: the
            // short move interval while Busy, the polling period when standing, a third interval
            // when the focuser is lost.
            now += core.NextTickMs();
            core.Tick();
        }
    }

    // Two decimals and the point are written even for whole degrees, 10 becoming "10.00". A reply
    // without a point is not taken as a reading, as the "no decimal point" row shows.
    void SetTemperature(double degrees) { device.temperature = QByteArray::number(degrees, 'f', 2); }

    // Switches compensation on with the parameters, the temperature read.
    void Compensate(double coefficient, int smallest, int windowSeconds = 0)
    {
        // The order is coefficient, window in seconds, smallest correction, which is not the order
        // of this function's own arguments. The default window of 0 makes the last reading count
        // alone, so one Step() after a change of temperature is enough.
        core.SetTempCompensationParameters({coefficient, windowSeconds, smallest});
        core.SetTempCompensation(true);
    }

    // Steps until the move ends.
    void Settle(int maxTicks = 400)
    {
        // Gives up after maxTicks without failing, so a test that needs the move to have ended
        // checks the state itself. Time passes here, unlike in RunMove().
        for (int i = 0; i < maxTicks && core.MotionState() == TState::Busy; ++i)
            Step();
    }

    bool Connect(std::string *error = nullptr)
    {
        std::string e;
        const bool ok = core.Connect("/dev/ttyFAKE", &e);
        if (error)
            *error = e;
        return ok;
    }

    // Ticks until the move ends (or a bound is hit), returns the ticks used.
    int RunMove(int maxTicks = 200)
    {
        // Ticks without moving the clock. The number returned is the number of polls the move
        // took, which movesArePolledFast() compares with its table.
        int ticks = 0;
        while (core.MotionState() == TState::Busy && ticks < maxTicks) {
            core.Tick();
            ++ticks;
        }
        return ticks;
    }

    // Filters the commands for moves, in the order sent. With from set to an earlier size of
    // written, it covers just what came after that point.
    QStringList Gotos(int from = 0) const
    {
        QStringList list;
        for (const QString &c : device.written.mid(from))
            if (c.startsWith(QLatin1String("#GT")))
                list.append(c);
        return list;
    }
};

} // namespace

// Needed for the state to be stored in a column of test data and fetched again with QFETCH.
Q_DECLARE_METATYPE(TState)

class tst_FocuserCore : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots as tests and pairs each one with the slot of the same name
    // ending in _data, whose rows it runs one after the other. Renaming one of a pair without the
    // other breaks the link between them.
    void handshake_data();
    void handshake();
    void moves_data();
    void moves();
    void noiseBeforeAReply_data();
    void noiseBeforeAReply();
    void temperature_data();
    void temperature();
    void driveSettings_data();
    void driveSettings();
    void abortUsesTheHoldCommand_data();
    void abortUsesTheHoldCommand();
    void aStoppedMoveEndsWhereTheFocuserStands_data();
    void aStoppedMoveEndsWhereTheFocuserStands();
    void unplugAndReturn();
    void silentFocuserIsLostAndTriedSparingly();
    void syncDuringAMoveKeepsThePhysicalTarget();
    void wireLogShowsEveryLine_data();
    void wireLogShowsEveryLine();
    void movesArePolledFast_data();
    void movesArePolledFast();

    void compensationFollowsTheTemperature_data();
    void compensationFollowsTheTemperature();
    void compensationReference_data();
    void compensationReference();
    void clientMovesComeFirst();
    void compensationAtTheTravelLimits_data();
    void compensationAtTheTravelLimits();
    void travelDirectionChangeKeepsTheReference();
    void compensationAveragesReadings_data();
    void compensationAveragesReadings();
    void sensorLostAndBack_data();
    void sensorLostAndBack();
    void heldCorrectionsWaitForRelease();
    void compensationDefaultsMoveNothing();
    void focusPointsFromClientMoves();
    void focusPointsFromElsewhere();
};

void tst_FocuserCore::handshake_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QList<QByteArray>>("noise");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("commands");

    // The name comes first and decides whether anything else is sent: the rows that refuse the
    // device expect "#QN!" alone. The position is asked for last, after "#MF!" has stopped
    // whatever motion was left over.
    const QStringList full{"#QN!", "#MF!", "#QM!", "#QF!", "#QSN!", "#GC!", "#GS!", "#QP!"};
    QTest::newRow("focuser") << QByteArray("MIRELTO") << QList<QByteArray>{} << false << true << QString() << full;
    QTest::newRow("another name") << QByteArray("OTHER") << QList<QByteArray>{} << false << false
                                  << "calls itself \"QN;OTHER\"" << QStringList{"#QN!"};
    // The same seven letters, but the reply is "QN;MIRELTO!", and the fake's proper name reply has
    // no closing mark. A comparison that only looked for the name somewhere in the reply would let
    // this and the next row through.
    QTest::newRow("name with its closing mark") << QByteArray("MIRELTO!") << QList<QByteArray>{} << false << false
                                                << "not a MIRELTO focuser" << QStringList{"#QN!"};
    QTest::newRow("name with a second value") << QByteArray("MIRELTO;X") << QList<QByteArray>{} << false << false
                                              << "not a MIRELTO focuser" << QStringList{"#QN!"};
    QTest::newRow("noise before the name") << QByteArray("MIRELTO") << QList<QByteArray>{"GTok!", "\x01\x80xyz"}
                                           << false << true << QString() << full;
    // The silent flag holds back the answer but not the noise, so the core reads four lines that
    // are no name and must report the same as for no reply at all.
    QTest::newRow("only noise") << QByteArray("MIRELTO") << QList<QByteArray>{"a", "b", "c", "d"} << true << false
                                << "does not answer" << QStringList{"#QN!"};
    QTest::newRow("silent") << QByteArray("MIRELTO") << QList<QByteArray>{} << true << false << "does not answer"
                            << QStringList{"#QN!"};
}

void tst_FocuserCore::handshake()
{
    QFETCH(QByteArray, name);
    QFETCH(QList<QByteArray>, noise);
    QFETCH(bool, silent);
    QFETCH(bool, accepted);
    QFETCH(QString, error);
    QFETCH(QStringList, commands);

    TRig rig;
    rig.device.name = name;
    rig.device.silent = silent;
    // Only the position is set. The target is still 0, but the "#MF!" of the handshake makes it
    // 321 before "#QP!" is asked, so the position read is 321 and not 100 steps less.
    rig.device.position = 321;
    if (!noise.isEmpty())
        rig.device.noiseBefore.push_back(noise);
    std::string why;
    QCOMPARE(rig.Connect(&why), accepted);
    QCOMPARE(rig.device.written, commands);
    QVERIFY2(QString::fromStdString(why).contains(error), why.c_str());
    // A first connection that fails gives the port back. A focuser that falls silent after it was
    // connected is treated differently: there the port stays open, see
    // silentFocuserIsLostAndTriedSparingly().
    QCOMPARE(rig.device.IsOpen(), accepted);
    if (accepted) {
        QCOMPARE(rig.core.Position(), 321);
        QCOMPARE(rig.core.SerialNumber(), std::string("12345678"));
        QCOMPARE(rig.core.Firmware(), std::string("2.1.0"));
        QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Ok);
    }
}

// The start is given in the device's signed steps, the amount and the end in the client's. The two
// differ only in the rows with negative travel, where the client's 1000 is the device's -1000.
void tst_FocuserCore::moves_data()
{
    QTest::addColumn<qint64>("start");         // device position
    QTest::addColumn<bool>("negative");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<int>("backlash");         // 0: off
    QTest::addColumn<QString>("move");         // "abs", "out", "in"
    QTest::addColumn<int>("amount");
    QTest::addColumn<qint64>("stallShort");
    QTest::addColumn<QStringList>("gotos");
    QTest::addColumn<TState>("end");
    QTest::addColumn<qint64>("endPosition");   // client position

    QTest::newRow("absolute") << qint64(100) << false << false << 0 << "abs" << 1000 << qint64(0)
                              << QStringList{"#GT1000!"} << TState::Ok << qint64(1000);
    // A move to the present place is still sent and still ends with a report, so a client that
    // waits for the end of its move gets one.
    QTest::newRow("absolute to where it stands") << qint64(500) << false << false << 0 << "abs" << 500 << qint64(0)
                                                 << QStringList{"#GT500!"} << TState::Ok << qint64(500);
    QTest::newRow("relative out") << qint64(1000) << false << false << 0 << "out" << 250 << qint64(0)
                                  << QStringList{"#GT1250!"} << TState::Ok << qint64(1250);
    QTest::newRow("relative in") << qint64(1000) << false << false << 0 << "in" << 250 << qint64(0)
                                 << QStringList{"#GT750!"} << TState::Ok << qint64(750);
    // Reversing swaps the directions of relative moves: out by 250 from 1000 goes to 750. Absolute
    // positions keep their meaning, as the third reversed row shows.
    QTest::newRow("reversed out") << qint64(1000) << false << true << 0 << "out" << 250 << qint64(0)
                                  << QStringList{"#GT750!"} << TState::Ok << qint64(750);
    QTest::newRow("reversed in") << qint64(1000) << false << true << 0 << "in" << 250 << qint64(0)
                                 << QStringList{"#GT1250!"} << TState::Ok << qint64(1250);
    QTest::newRow("reversed absolute unchanged") << qint64(1000) << false << true << 0 << "abs" << 300 << qint64(0)
                                                 << QStringList{"#GT300!"} << TState::Ok << qint64(300);
    // 100 - 500 would be -400; the command is cut to the inner end of the travel and ends as Ok,
    // not as an error.
    QTest::newRow("relative in stops at zero") << qint64(100) << false << false << 0 << "in" << 500 << qint64(0)
                                               << QStringList{"#GT0!"} << TState::Ok << qint64(0);
    QTest::newRow("negative travel") << qint64(-1000) << true << false << 0 << "abs" << 5000 << qint64(0)
                                     << QStringList{"#GT-5000!"} << TState::Ok << qint64(5000);
    // The step is added in the client's positions before the sign is applied: 1000 + 200 = 1200,
    // sent as -1200.
    QTest::newRow("negative travel, relative out") << qint64(-1000) << true << false << 0 << "out" << 200 << qint64(0)
                                                   << QStringList{"#GT-1200!"} << TState::Ok << qint64(1200);
    // A positive backlash means that outward moves go too far first and then come back: 2000 + 300
    // = 2300, then 2000. The next row has the same setting and an inward move, which already
    // arrives from that side and needs a single command.
    QTest::newRow("backlash overshoots outward") << qint64(1000) << false << false << 300 << "abs" << 2000
                                                 << qint64(0) << QStringList{"#GT2300!", "#GT2000!"} << TState::Ok
                                                 << qint64(2000);
    QTest::newRow("backlash leaves inward alone") << qint64(2000) << false << false << 300 << "abs" << 1000
                                                  << qint64(0) << QStringList{"#GT1000!"} << TState::Ok << qint64(1000);
    // A negative backlash does the same for inward moves: 1000 - 300 = 700, then out again to
    // 1000.
    QTest::newRow("inward backlash overshoots inward") << qint64(2000) << false << false << -300 << "abs" << 1000
                                                       << qint64(0) << QStringList{"#GT700!", "#GT1000!"}
                                                       << TState::Ok << qint64(1000);
    // The overshoot would be 100 - 300 = -200, so it is cut to 0 and the final approach is only
    // 100 steps long.
    QTest::newRow("backlash overshoot kept above zero") << qint64(2000) << false << false << -300 << "abs" << 100
                                                        << qint64(0) << QStringList{"#GT0!", "#GT100!"} << TState::Ok
                                                        << qint64(100);
    // Outward is judged in the client's positions: 2000 + 300 = 2300 becomes -2300 on the wire,
    // then -2000.
    QTest::newRow("backlash with negative travel") << qint64(-1000) << true << false << 300 << "abs" << 2000
                                                   << qint64(0) << QStringList{"#GT-2300!", "#GT-2000!"}
                                                   << TState::Ok << qint64(2000);
    QTest::newRow("stall") << qint64(0) << false << false << 0 << "abs" << 1000 << qint64(40)
                           << QStringList{"#GT1000!"} << TState::Alert << qint64(960);
    // Stuck at 1300 - 40 = 1260, on the way to the overshoot. The second command must not be sent
    // after that, and the end reported is 1260, although it lies beyond the 1000 asked for.
    QTest::newRow("stall in the overshoot") << qint64(0) << false << false << 300 << "abs" << 1000 << qint64(40)
                                            << QStringList{"#GT1300!"} << TState::Alert << qint64(1260);
}

void tst_FocuserCore::moves()
{
    QFETCH(qint64, start);
    QFETCH(bool, negative);
    QFETCH(bool, reversed);
    QFETCH(int, backlash);
    QFETCH(QString, move);
    QFETCH(int, amount);
    QFETCH(qint64, stallShort);
    QFETCH(QStringList, gotos);
    QFETCH(TState, end);
    QFETCH(qint64, endPosition);

    TRig rig;
    // Both are set so that the device stands still until the move under test.
    rig.device.position = rig.device.target = start;
    rig.device.stallShort = stallShort;
    rig.core.SetNegativeTravel(negative);
    rig.core.SetReversed(reversed);
    rig.core.SetBacklash(backlash != 0, backlash);
    QVERIFY(rig.Connect());
    const int written = rig.device.written.size();
    // Reports from connecting are dropped, so that the first entry belongs to the move.
    rig.recorder.positions.clear();

    if (move == QLatin1String("abs"))
        QVERIFY(rig.core.MoveAbsolute(uint32_t(amount)));
    else
        QVERIFY(rig.core.MoveRelative(move == QLatin1String("out"), uint32_t(amount)));
    // Busy from the moment the command is accepted, before a single poll. A client that asks right
    // after its move must not be told that the focuser is standing.
    QCOMPARE(rig.core.MotionState(), TState::Busy);
    rig.RunMove();

    QCOMPARE(rig.Gotos(written), gotos);
    const QList<TRecorder::TPosition> &seen = rig.recorder.positions;
    // At least one report on the way and the one at the end, even for a move to the place where
    // the focuser already stands.
    QVERIFY(seen.size() >= 2);
    // Busy all the way; the end state comes once, with the final position.
    for (int i = 0; i + 1 < seen.size(); ++i)
        QCOMPARE(seen.at(i).state, TState::Busy);
    QCOMPARE(seen.last().state, end);
    QCOMPARE(seen.last().position, endPosition);
    // The alarm's text has to name the place where the focuser got stuck, in the client's
    // positions.
    if (end == TState::Alert)
        QVERIFY(QString::fromStdString(seen.last().message).contains(QString::number(endPosition)));
    // A move of several polls publishes the positions on the way.
    if (std::abs(endPosition - (negative ? -start : start)) > 200)
        QVERIFY(seen.size() >= 3);
    // The client sees no negative position on the way either, although the device's numbers are
    // below zero in the rows with negative travel.
    for (const auto &p : seen)
        QVERIFY(p.position >= 0);
}

// Shows how much noise one command tolerates: the reply is still found after three strange lines,
// but four use up the patience. The position column tells which happened: 120 if the reply was
// taken, 0 if the old value was kept.
void tst_FocuserCore::noiseBeforeAReply_data()
{
    QTest::addColumn<QList<QByteArray>>("noise");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("warnings");
    QTest::newRow("acknowledgement") << QList<QByteArray>{"GTok!"} << qint64(120) << 0;
    QTest::newRow("three lines of noise") << QList<QByteArray>{"GTok!", "x;y!", "\x80\xff"} << qint64(120) << 0;
    // These lines are numbers, as the position's reply is, so being a number is not enough: the
    // expected value is still 120 and not the 19 that came first.
    QTest::newRow("numbers in the noise") << QList<QByteArray>{"19", "-0"} << qint64(120) << 0;
    QTest::newRow("too much noise") << QList<QByteArray>{"a", "b", "c", "d"} << qint64(0) << 1;
}

void tst_FocuserCore::noiseBeforeAReply()
{
    QFETCH(QList<QByteArray>, noise);
    QFETCH(qint64, position);
    QFETCH(int, warnings);
    TRig rig;
    QVERIFY(rig.Connect());
    // The device is moved behind the core's back after connecting. The core still holds 0 from the
    // handshake, so only a reply that was really read can make it 120.
    rig.device.position = rig.device.target = 120;
    // Queued after the handshake, so it lands in front of the reply to the next command, which is
    // the tick's "#QP!".
    rig.device.noiseBefore.push_back(noise);
    rig.core.Tick();
    QCOMPARE(rig.core.Position(), position);
    QCOMPARE(rig.recorder.logs.filter(QStringLiteral("No answer")).size(), warnings);
    // One command without an answer is not yet a lost focuser.
    QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Ok);
}

void tst_FocuserCore::temperature_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("reading");
    QTest::addColumn<double>("value");
    // "99.99" is a well-formed number that stands for an absent sensor. It must give no reading at
    // all, not a very warm night.
    QTest::newRow("no sensor") << QByteArray("99.99") << false << 0.0;
    QTest::newRow("reading") << QByteArray("21.50") << true << 21.5;
    QTest::newRow("frost") << QByteArray("-3.25") << true << -3.25;
    // A whole number looks like a position reply. Asking for the point keeps a late "#QP!" answer
    // from being taken as a temperature.
    QTest::newRow("no decimal point") << QByteArray("21") << false << 0.0;
}

void tst_FocuserCore::temperature()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, reading);
    QFETCH(double, value);
    TRig rig;
    rig.device.temperature = reply;
    QVERIFY(rig.Connect());
    rig.core.Tick();
    // The second tick brings the same temperature again, to show that listeners hear of a change
    // and not of each poll.
    rig.core.Tick();
    QCOMPARE(rig.core.Temperature().has_value(), reading);
    if (reading) {
        QCOMPARE(*rig.core.Temperature(), value);
        QCOMPARE(rig.recorder.temperatures, 1);   // reported once, not at every poll
    } else {
        QCOMPARE(rig.recorder.temperatures, 0);
    }
    // The eight commands of the handshake are skipped. A standing focuser is asked for both values
    // at every tick, position first, whether or not a sensor is there.
    QCOMPARE(rig.device.written.mid(8), (QStringList{"#QP!", "#QT!", "#QP!", "#QT!"}));
    // Every reply was an answer: nothing was waited for in vain.
    QVERIFY(rig.recorder.logs.filter(QStringLiteral("No answer")).isEmpty());
}

void tst_FocuserCore::driveSettings_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QList<int>>("values");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QList<int>>("currents");
    QTest::addColumn<QList<int>>("speeds");
    // After a write the core asks for the currents and the speeds again, so what it shows
    // afterwards is what the device says it has.
    QTest::newRow("currents") << "currents" << QList<int>{5, 12, 18, 20}
                              << QStringList{"#SC;5;12;18;20!", "#GC!", "#GS!"} << QList<int>{5, 12, 18, 20}
                              << QList<int>{138, 65, 138};
    // The hold current is limited to 10 and the others to 0 to 24: 15 becomes 10, 30 becomes 24
    // and -1 becomes 0, while 24 passes. The limits are applied before sending, as the command
    // shows.
    QTest::newRow("currents clamped") << "currents" << QList<int>{15, 30, -1, 24}
                                      << QStringList{"#SC;10;24;0;24!", "#GC!", "#GS!"} << QList<int>{10, 24, 0, 24}
                                      << QList<int>{138, 65, 138};
    QTest::newRow("speeds") << "speeds" << QList<int>{100, 60, 90} << QStringList{"#SS;100;60;90!", "#GC!", "#GS!"}
                            << QList<int>{10, 10, 10, 10} << QList<int>{100, 60, 90};
    QTest::newRow("speeds clamped") << "speeds" << QList<int>{200, 60, 90}
                                    << QStringList{"#SS;138;60;90!", "#GC!", "#GS!"} << QList<int>{10, 10, 10, 10}
                                    << QList<int>{138, 60, 90};
    // A preset is two writes followed by one reading back of both groups, not a reading after each
    // write.
    QTest::newRow("light and fast") << "preset0" << QList<int>{}
                                    << QStringList{"#SC;10;10;10;10!", "#SS;138;65;138!", "#GC!", "#GS!"}
                                    << QList<int>{10, 10, 10, 10} << QList<int>{138, 65, 138};
    QTest::newRow("medium") << "preset1" << QList<int>{}
                            << QStringList{"#SC;10;15;15;15!", "#SS;70;40;70!", "#GC!", "#GS!"}
                            << QList<int>{10, 15, 15, 15} << QList<int>{70, 40, 70};
    QTest::newRow("heavy and slow") << "preset2" << QList<int>{}
                                    << QStringList{"#SC;10;20;20;20!", "#SS;50;25;50!", "#GC!", "#GS!"}
                                    << QList<int>{10, 20, 20, 20} << QList<int>{50, 25, 50};
    QTest::newRow("store") << "store" << QList<int>{} << QStringList{"#PS!"} << QList<int>{10, 10, 10, 10}
                           << QList<int>{138, 65, 138};
}

void tst_FocuserCore::driveSettings()
{
    QFETCH(QString, action);
    QFETCH(QList<int>, values);
    QFETCH(QStringList, commands);
    QFETCH(QList<int>, currents);
    QFETCH(QList<int>, speeds);
    TRig rig;
    QVERIFY(rig.Connect());
    const int written = rig.device.written.size();
    // The action picks the call. For "preset0" to "preset2" the digit after the six letters is
    // converted to the preset's number; whatever matches none of these is the store command.
    if (action == QLatin1String("currents"))
        QVERIFY(rig.core.WriteCurrents({values[0], values[1], values[2], values[3]}));
    else if (action == QLatin1String("speeds"))
        QVERIFY(rig.core.WriteSpeeds({values[0], values[1], values[2]}));
    else if (action.startsWith(QLatin1String("preset")))
        QVERIFY(rig.core.ApplyPreset(FocuserProtocol::TPreset(action.mid(6).toInt())));
    else
        QVERIFY(rig.core.StoreParameters());
    QCOMPARE(rig.device.written.mid(written), commands);
    // Compared by name and not by place, which would bring out values swapped between the reply's
    // order and the fields.
    const auto &c = rig.core.Currents();
    QCOMPARE((QList<int>{c.hold, c.run, c.accel, c.decel}), currents);
    const auto &s = rig.core.Speeds();
    QCOMPARE((QList<int>{s.accel, s.run, s.decel}), speeds);
}

// Stopping uses the same commands that switch the motor hold. The one that matches the present
// hold has to be chosen, or an abort would lock or release the motor as a side effect.
void tst_FocuserCore::abortUsesTheHoldCommand_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("command");
    QTest::newRow("released") << false << "#MF!";
    QTest::newRow("locked") << true << "#MA!";
}

void tst_FocuserCore::abortUsesTheHoldCommand()
{
    QFETCH(bool, locked);
    QFETCH(QString, command);
    TRig rig;
    QVERIFY(rig.Connect());
    // Done before the move, because switching the hold during a move would stop it.
    QVERIFY(rig.core.SetLocked(locked));
    QVERIFY(rig.core.MoveAbsolute(5000));
    // One poll takes the focuser to 100, so the stop comes with the move well under way and far
    // from its target.
    rig.core.Tick();
    const int written = rig.device.written.size();
    QVERIFY(rig.core.Abort());
    // The position is asked for right after the stop, without waiting for the next tick: the motor
    // has moved on since the last poll.
    QCOMPARE(rig.device.written.mid(written), (QStringList{command, "#QP!"}));
    QCOMPARE(rig.core.MotionState(), TState::Idle);
    QCOMPARE(rig.core.Locked(), locked);
    const qint64 stopped = rig.core.Position();
    QVERIFY(stopped > 0 && stopped < 5000);
    // No stall alarm later: the move is over.
    for (int i = 0; i < 5; ++i)
        rig.core.Tick();
    QCOMPARE(rig.core.MotionState(), TState::Idle);
    // After a stop the position no longer changes, which is just what a stall looks like. Had the
    // core kept on watching the move, these ticks would have brought the alarm.
    QCOMPARE(rig.core.Position(), stopped);
}

void tst_FocuserCore::aStoppedMoveEndsWhereTheFocuserStands_data()
{
    // "abort", or the motor hold switched during the move ("lock",
    // "release"), which stops it too.
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("lockedBefore");
    // Position queries after the stop that go unanswered.
    QTest::addColumn<int>("lostReads");
    QTest::addColumn<QString>("stopCommand");
    QTest::addColumn<TState>("end");
    QTest::addColumn<QString>("message");

    QTest::newRow("abort") << "abort" << false << 0 << "#MF!" << TState::Idle << "Motion aborted.";
    QTest::newRow("abort, locked") << "abort" << true << 0 << "#MA!" << TState::Idle << "Motion aborted.";
    QTest::newRow("lock") << "lock" << false << 0 << "#MA!" << TState::Idle << "Motor locked: the move stopped.";
    QTest::newRow("release") << "release" << true << 0 << "#MF!" << TState::Idle
                             << "Motor released: the move stopped.";
    // The first read after the stop is lost: still moving until the next
    // poll has said where the focuser is.
    QTest::newRow("abort, read lost") << "abort" << false << 1 << "#MF!" << TState::Idle << "Motion aborted.";
    // A stop by way of the hold goes through the same waiting as an abort: the end is announced
    // when the position is known, and its message still says what caused the stop.
    QTest::newRow("lock, read lost") << "lock" << false << 1 << "#MA!" << TState::Idle
                                     << "Motor locked: the move stopped.";
    // The same stops from a client of the hub, passed through as they came.
    QTest::newRow("lock through the hub") << "pass #MA!" << false << 0 << "#MA!" << TState::Idle
                                          << "Motor locked: the move stopped.";
    QTest::newRow("release through the hub") << "pass #MF!" << true << 0 << "#MF!" << TState::Idle
                                             << "Motor released: the move stopped.";
    // The motor was released already, so the hold does not change, but the command still stops the
    // move and has to be reported as doing so.
    QTest::newRow("release through the hub, read lost") << "pass #MF!" << false << 1 << "#MF!" << TState::Idle
                                                        << "Motor released: the move stopped.";
    // Never answered: the focuser is lost, and the move with it.
    QTest::newRow("abort, focuser silent") << "abort" << false << 2 << "#MF!" << TState::Alert
                                           << "The move was cut short: the focuser was lost.";
}

void tst_FocuserCore::aStoppedMoveEndsWhereTheFocuserStands()
{
    QFETCH(QString, action);
    QFETCH(bool, lockedBefore);
    QFETCH(int, lostReads);
    QFETCH(QString, stopCommand);
    QFETCH(TState, end);
    QFETCH(QString, message);

    TRig rig;
    rig.device.stepPerPoll = 100;
    // Differs from the portion per poll on purpose. The last poll says 200 and the stop leaves the
    // motor at 240, a number the core can only get by asking after the stop.
    rig.device.stepsBeforeStop = 40;
    QVERIFY(rig.Connect());
    QVERIFY(rig.core.SetLocked(lockedBefore));
    QVERIFY(rig.core.MoveAbsolute(5000));
    rig.core.Tick();
    rig.core.Tick();
    QCOMPARE(rig.core.Position(), 200);
    rig.recorder.positions.clear();
    const int written = rig.device.written.size();
    // Listed only now, after the polls of the move, so that the first query to go unanswered is
    // the one that follows the stop.
    for (int i = 0; i < lostReads; ++i)
        rig.device.unansweredOnce.append("#QP!");

    const bool passed = action.startsWith(QLatin1String("pass "));
    if (passed) {
        const std::string text = action.mid(5).toStdString();
        // PassThrough() is given both the parsed command and the text it came as. The core
        // therefore knows that a client of the hub has stopped the move, while the bytes written
        // are still the client's own.
        const std::optional<FocuserProtocol::TParsedCommand> command = FocuserProtocol::ParseCommand(text);
        QVERIFY(command);
        std::string reply;
        QCOMPARE(rig.core.PassThrough(*command, text, &reply), TMireltoFocuserCore::TPassResult::Ok);
    } else if (action == QLatin1String("abort")) {
        QVERIFY(rig.core.Abort());
    } else {
        QVERIFY(rig.core.SetLocked(action == QLatin1String("lock")));
    }
    // The stop, then at once the question where the focuser stopped.
    QCOMPARE(rig.device.written.mid(written, 2), (QStringList{stopCommand, "#QP!"}));
    if (lostReads > 0) {
        // Not over yet: no end state with a position the focuser has left.
        QCOMPARE(rig.core.MotionState(), TState::Busy);
        QCOMPARE(rig.core.NextTickMs(), TMireltoFocuserCore::MovePollMs);
        QVERIFY(rig.recorder.positions.isEmpty());
    }
    // With one lost read the first tick gets the answer and the move ends. With two, the first
    // tick's query is the second in a row without a reply, so the focuser is lost and the loop
    // ends with Alert.
    for (int i = 0; i < lostReads && rig.core.MotionState() == TState::Busy; ++i)
        rig.core.Tick();

    // One end report, the first that is not Busy, and it carries where the
    // motor really stopped (or, lost, the last place known).
    const QList<TRecorder::TPosition> &seen = rig.recorder.positions;
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first().state, end);
    QCOMPARE(QString::fromStdString(seen.first().message), message);
    // A lost focuser cannot say where it stopped, so the last answer, 200, is all there is.
    // Otherwise the place is 200 + 40.
    QCOMPARE(seen.first().position, end == TState::Alert ? 200 : 240);
    QCOMPARE(rig.core.MotionState(), end);
    // An abort leaves the hold as it was. The others leave the motor locked after "#MA!" and
    // released after "#MF!", whether the command came from the core or through the hub.
    const bool lockedAfter = action == QLatin1String("abort") ? lockedBefore
                                                              : action == QLatin1String("lock") || action == QLatin1String("pass #MA!");
    QCOMPARE(rig.core.Locked(), lockedAfter);
    if (end == TState::Alert) {
        QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Lost);
        // Further ticks would try to bring the link back, which is tested elsewhere.
        return;
    }
    // It stands there: later polls bring no change and no further report.
    for (int i = 0; i < 5; ++i)
        rig.core.Tick();
    QCOMPARE(rig.core.Position(), 240);
    QCOMPARE(rig.core.MotionState(), end);
    QCOMPARE(seen.size(), 1);
}

void tst_FocuserCore::unplugAndReturn()
{
    TRig rig;
    rig.device.position = rig.device.target = 777;
    QVERIFY(rig.Connect());
    QVERIFY(rig.core.MoveAbsolute(5000));
    // Two separate faults: this one makes the next write fail, the one below keeps the path
    // missing so that the device cannot be opened again.
    rig.device.unplugged = true;
    rig.device.present = false;
    // A failed write loses the focuser at once. Silence is judged more patiently and takes two
    // unanswered commands.
    rig.core.Tick();
    QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Lost);
    QCOMPARE(rig.core.MotionState(), TState::Alert);
    QCOMPARE(rig.core.NextTickMs(), TMireltoFocuserCore::LostCheckMs);
    QCOMPARE(rig.recorder.links.size(), 1);
    // The counters are taken after the loss and its messages, so the fifty ticks that follow must
    // add nothing to them.
    const int opens = rig.device.opens;
    const int logs = rig.recorder.logs.size();
    // Away: nothing is opened, nothing is logged, however long it takes.
    for (int i = 0; i < 50; ++i)
        rig.core.Tick();
    QCOMPARE(rig.device.opens, opens);
    QCOMPARE(rig.recorder.logs.size(), logs);
    QCOMPARE(rig.recorder.links.size(), 1);
    // Back on the same path: the next tick reconnects with a full handshake.
    rig.device.present = true;
    const int written = rig.device.written.size();
    rig.core.Tick();
    QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Ok);
    // The full handshake runs again, starting with the name, since another device may have
    // appeared on the same path.
    QCOMPARE(rig.device.written.mid(written).first(), QStringLiteral("#QN!"));
    QCOMPARE(rig.recorder.links.size(), 2);
    QVERIFY(rig.recorder.links.last().contains(QStringLiteral("back")));
    // The move to 5000 that was cut off is not resumed: the handshake's "#MF!" has made the fake
    // stand at 777, and this is a new move from there.
    QVERIFY(rig.core.MoveAbsolute(900));
    rig.RunMove();
    QCOMPARE(rig.core.MotionState(), TState::Ok);
    QCOMPARE(rig.core.Position(), 900);
}

void tst_FocuserCore::silentFocuserIsLostAndTriedSparingly()
{
    TRig rig;
    QVERIFY(rig.Connect());
    rig.device.silent = true;
    rig.core.Tick();   // "#QP!" unanswered, "#QT!" unanswered: lost
    QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Lost);
    QCOMPARE(rig.recorder.links.size(), 1);
    QVERIFY(rig.recorder.links.first().contains(QStringLiteral("does not answer")));
    // The port (and its lock) stays ours while the focuser is silent.
    QVERIFY(rig.device.IsOpen());
    // Still silent: one short attempt every few ticks, without log lines.
    const int written = rig.device.written.size();
    const int logs = rig.recorder.logs.size();
    // Time for four attempts if one comes in every SilentRetryTicks + 1 ticks. Three are accepted
    // as well, since the count depends on where the first falls.
    const int ticks = 4 * (TMireltoFocuserCore::SilentRetryTicks + 1);
    for (int i = 0; i < ticks; ++i)
        rig.core.Tick();
    const int attempts = rig.device.written.mid(written).count(QStringLiteral("#QN!"));
    QVERIFY2(attempts >= 3 && attempts <= 4, qPrintable(QString::number(attempts)));
    // Each attempt is the question for the name and nothing more, so a silent device costs one
    // time limit and not one for each command of the handshake.
    QCOMPARE(rig.device.written.size() - written, attempts);
    QCOMPARE(rig.recorder.logs.size(), logs);
    QCOMPARE(rig.recorder.links.size(), 1);
    // It answers again.
    rig.device.silent = false;
    // One full round of waiting is allowed, because the device may have come back just after an
    // attempt.
    for (int i = 0; i <= TMireltoFocuserCore::SilentRetryTicks && rig.core.LinkState() != TMireltoFocuserCore::TLinkState::Ok; ++i)
        rig.core.Tick();
    QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Ok);
    QCOMPARE(rig.recorder.links.size(), 2);
}

void tst_FocuserCore::syncDuringAMoveKeepsThePhysicalTarget()
{
    TRig rig;
    QVERIFY(rig.Connect());
    QVERIFY(rig.core.MoveAbsolute(1000));
    rig.core.Tick();
    rig.core.Tick();   // at 200
    QCOMPARE(rig.core.Position(), 200);
    QVERIFY(rig.core.Sync(5200));   // renames 200 as 5200: the target becomes 6000
    QCOMPARE(rig.device.written.last(), QStringLiteral("#SP5200!"));
    // 800 steps remain, now counted from 5200. For the move to end as Ok at 6000 the core has to
    // shift its own target along with the device's; measured against the old 1000 the place would
    // be wrong.
    rig.RunMove();
    QCOMPARE(rig.core.MotionState(), TState::Ok);
    QCOMPARE(rig.core.Position(), 6000);
}

void tst_FocuserCore::wireLogShowsEveryLine_data()
{
    QTest::addColumn<QList<QByteArray>>("noise");
    QTest::addColumn<QStringList>("dropped");
    QTest::newRow("poll") << QList<QByteArray>{} << QStringList{};
    // Holds a byte above ASCII, a backslash and a carriage return: the cases in which the log must
    // spell a byte out to stay on one readable line.
    QTest::newRow("noise before the reply") << QList<QByteArray>{"GTok!", "\x80\\\r"} << QStringList{};
    // Too much noise: the poll goes unanswered and its reply is still on the
    // line when the temperature is asked; it is dropped, and shown.
    QTest::newRow("a late reply dropped") << QList<QByteArray>{"a", "b", "c", "d", "e"}
                                          << QStringList{QStringLiteral("<- e"), QStringLiteral("<- 120")};
}

void tst_FocuserCore::wireLogShowsEveryLine()
{
    QFETCH(QList<QByteArray>, noise);
    QFETCH(QStringList, dropped);
    TRig rig;
    QStringList log;
    // Set before connecting, so that the log starts with the handshake and can be compared with
    // the fake's record from its first line.
    rig.core.WireLog().SetSink([&log](const std::string &line) { log.append(QString::fromLatin1(line.c_str())); });
    QVERIFY(rig.Connect());
    rig.device.position = rig.device.target = 120;
    rig.device.noiseBefore.push_back(noise);
    rig.core.Tick();
    QVERIFY(rig.core.MoveAbsolute(400));
    rig.RunMove();

    // Every line carries the time to the millisecond and the port; the
    // bytes outside printable ASCII are spelled out.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} /dev/ttyFAKE (-> |<- )(.*)$"));
    QStringList seen;
    for (const QString &line : log) {
        const QRegularExpressionMatch m = form.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QString bytes = m.captured(2);
        bytes.replace(QLatin1String("\\x0D"), QLatin1String("\r")).replace(QLatin1String("\\x80"), QChar(0x80));
        // The backslash is turned back last. Done first, a logged "\\x5Cx0D", which stands for
        // four plain characters, would become an escape and then wrongly a carriage return.
        bytes.replace(QLatin1String("\\x5C"), QLatin1String("\\"));
        seen.append(m.captured(1) + bytes);
    }
    // What the core wrote and read, each once, in order.
    QCOMPARE(seen, rig.device.wire);
    // What it dropped unread comes just before the command after it.
    if (!dropped.isEmpty()) {
        // With five lines of noise the poll reads "a" to "d" and gives up, leaving "e" and the
        // reply "120". Both must appear directly in front of "#QT!", with nothing in between.
        const QStringList before = dropped + QStringList{QStringLiteral("-> #QT!")};
        bool found = false;
        for (int i = 0; i + before.size() <= seen.size() && !found; ++i)
            found = seen.mid(i, before.size()) == before;
        QVERIFY2(found, qPrintable(seen.join(QLatin1Char('\n'))));
    }
    QVERIFY(seen.contains(QStringLiteral("<- 400")));
}

void tst_FocuserCore::movesArePolledFast_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<qint64>("stepPerPoll");
    QTest::addColumn<qint64>("stallShort");
    QTest::addColumn<TState>("end");
    QTest::addColumn<int>("positionPolls");
    QTest::addColumn<int>("temperaturePolls");

    // 1000 steps at 50 a poll: 20 polls of 100 ms, the temperature once a period.
    QTest::newRow("period 1000 ms") << 1000 << qint64(50) << qint64(0) << TState::Ok << 20 << 2;
    // The move takes 20 x 100 = 2000 ms, which holds five periods of 400 ms, against two of 1000
    // ms in the row above.
    QTest::newRow("period 400 ms") << 400 << qint64(50) << qint64(0) << TState::Ok << 20 << 5;
    // Stuck at 960 after 10 polls: a stall is still three whole polling
    // periods without a change, however fast the polls come.
    QTest::newRow("stall, period 400 ms") << 400 << qint64(100) << qint64(40) << TState::Alert << 10 + 12 << 5;
    // Ten polls to reach 960, then three periods of 1000 ms, which are 30 polls. The 40 polls last
    // 4000 ms and so hold four temperature readings; in the row above, 22 polls last 2200 ms and
    // hold five of 400 ms.
    QTest::newRow("stall, period 1000 ms") << 1000 << qint64(100) << qint64(40) << TState::Alert << 10 + 30 << 4;
}

void tst_FocuserCore::movesArePolledFast()
{
    QFETCH(int, period);
    QFETCH(qint64, stepPerPoll);
    QFETCH(qint64, stallShort);
    QFETCH(TState, end);
    QFETCH(int, positionPolls);
    QFETCH(int, temperaturePolls);

    TRig rig;
    rig.core.SetPollingPeriod(period);
    rig.device.stepPerPoll = stepPerPoll;
    rig.device.stallShort = stallShort;
    QVERIFY(rig.Connect());
    QCOMPARE(rig.core.NextTickMs(), period);
    const int written = rig.device.written.size();

    QVERIFY(rig.core.MoveAbsolute(1000));
    QCOMPARE(rig.core.NextTickMs(), TMireltoFocuserCore::MovePollMs);
    // The clock stands still during RunMove(), so the temperature's share of the polls has to come
    // from the number of ticks.
    const int ticks = rig.RunMove();
    QCOMPARE(rig.core.MotionState(), end);
    // One position query per tick and none from the move command itself, as the same number is
    // expected for both.
    QCOMPARE(ticks, positionPolls);
    const QStringList sent = rig.device.written.mid(written);
    QCOMPARE(sent.count(QStringLiteral("#QP!")), positionPolls);
    QCOMPARE(sent.count(QStringLiteral("#QT!")), temperaturePolls);

    // Idle again: back to the polling period, both values at every tick.
    QCOMPARE(rig.core.NextTickMs(), period);
    const int idleFrom = rig.device.written.size();
    rig.core.Tick();
    QCOMPARE(rig.device.written.mid(idleFrom), (QStringList{"#QP!", "#QT!"}));
}

// ---------------------------------------------------------------------------
// Temperature compensation

void tst_FocuserCore::compensationFollowsTheTemperature_data()
{
    QTest::addColumn<double>("coefficient");
    QTest::addColumn<int>("smallest");
    QTest::addColumn<int>("backlash");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<bool>("negative");
    QTest::addColumn<qint64>("start");   // client position

    // The night cools by 12 °C, so a negative coefficient drives the focuser outward: -12.37 x -12
    // is about 148 steps. A positive one drives it inward.
    QTest::newRow("cooling, negative coefficient") << -12.37 << 5 << 0 << false << false << qint64(20000);
    QTest::newRow("cooling, positive coefficient") << 8.6 << 3 << 0 << false << false << qint64(20000);
    // The whole night is worth 3.6 steps and one reading 0.003. This works only if the offset is
    // worked out from the reference each time; rounding reading by reading would give no movement.
    QTest::newRow("fractions of a step carry over") << 0.3 << 1 << 0 << false << false << qint64(5000);
    QTest::newRow("large smallest correction") << -12.37 << 40 << 0 << false << false << qint64(20000);
    QTest::newRow("backlash in the corrections' direction") << -12.37 << 10 << 60 << false << false << qint64(20000);
    QTest::newRow("backlash the other way") << -12.37 << 10 << -60 << false << false << qint64(20000);
    QTest::newRow("reversed") << -12.37 << 5 << 0 << true << false << qint64(20000);
    QTest::newRow("negative travel") << -12.37 << 5 << 0 << false << true << qint64(20000);
}

void tst_FocuserCore::compensationFollowsTheTemperature()
{
    // A night from 18 °C to 6 °C, a reading every polling period: the
    // position follows the coefficient from the reference, within the
    // smallest correction all night, in corrections of about that size.
    QFETCH(double, coefficient);
    QFETCH(int, smallest);
    QFETCH(int, backlash);
    QFETCH(bool, reversed);
    QFETCH(bool, negative);
    QFETCH(qint64, start);

    TRig rig;
    rig.device.position = rig.device.target = negative ? -start : start;
    rig.core.SetNegativeTravel(negative);
    rig.core.SetReversed(reversed);
    rig.core.SetBacklash(backlash != 0, backlash);
    // Far above every start, so that no correction meets the limit of the travel.
    rig.core.SetMaxPosition(100000);
    rig.SetTemperature(18.0);
    QVERIFY(rig.Connect());
    // Brings in the first temperature, so that switching on finds a reading and takes its
    // reference at 18 °C and the start position at once.
    rig.Step();
    rig.Compensate(coefficient, smallest);
    QCOMPARE(rig.core.Compensation().ReferencePosition(), start);
    QCOMPARE(*rig.core.Compensation().ReferenceTemperature(), 18.0);
    const int written = rig.device.written.size();

    int corrections = 0;
    double worst = 0;
    for (int i = 1; i <= 1200; ++i) {
        const double t = 18.0 - 0.01 * i;
        rig.SetTemperature(t);
        // A correction is counted when a tick turns a standing focuser Busy. The polls that
        // follow, and the second leg of a backlash move, happen in Settle() and are not counted
        // again.
        const bool wasStanding = rig.core.MotionState() != TState::Busy;
        rig.Step();
        if (wasStanding && rig.core.MotionState() == TState::Busy)
            ++corrections;
        rig.Settle();
        QVERIFY(rig.core.MotionState() != TState::Busy && rig.core.MotionState() != TState::Alert);
        // Always worked out from the reference at 18 °C. At 17 °C with -12.37 it is +12.37 steps,
        // so the errors of single corrections cannot add up.
        const double wanted = coefficient * (t - 18.0);
        const double off = std::abs(wanted - double(rig.core.Position() - start));
        worst = std::max(worst, off);
        // A correction is due once the offset reaches the smallest one; the extra step leaves room
        // for rounding to whole steps and for the change between two readings.
        QVERIFY2(off < smallest + 1, qPrintable(QStringLiteral("%1 °C: at %2, wanted %3").arg(t).arg(rig.core.Position()).arg(start + wanted)));
    }
    const double total = std::abs(coefficient * 12.0);
    // For -12.37 and a smallest correction of 5 the total is 148.44 steps, so between 23 and 33
    // corrections pass: int(148.44 / 6) - 1 and int(148.44 / 4.5) + 1. More would mean restless
    // small moves, fewer that the focus was left to drift.
    QVERIFY2(corrections >= int(total / (smallest + 1)) - 1 && corrections <= int(total / (smallest - 0.5)) + 1,
             qPrintable(QStringLiteral("%1 corrections for %2 steps").arg(corrections).arg(total)));
    // Each correction is a move to a position, with the final approach of
    // backlash where the move goes the compensated way; every position on
    // the wire is in the travel's own sign.
    const QStringList gotos = rig.Gotos(written);
    // In a cooling night a negative coefficient moves outward, which is the way a positive
    // backlash overshoots. If the signs do not pair up like this, a correction is a single
    // command.
    const bool overshoots = backlash != 0 && ((coefficient < 0) == (backlash > 0));
    QCOMPARE(gotos.size(), corrections * (overshoots ? 2 : 1));
    for (int i = 0; i < gotos.size(); ++i) {
        const qint64 device = gotos[i].mid(3, gotos[i].size() - 4).toLongLong();
        QVERIFY2(negative ? device < 0 : device > 0, qPrintable(gotos[i]));
        // The commands come in pairs, the even one being the overshoot and the odd one the final
        // place. The device's sign is taken off before the two are compared.
        if (overshoots && i % 2 == 0) {
            const qint64 next = gotos[i + 1].mid(3, gotos[i + 1].size() - 4).toLongLong();
            QCOMPARE(std::abs(device) - std::abs(next), qint64(backlash));
        }
    }
    // Reverse turns a client's relative moves around, not what a position
    // means: the corrections go the way the positions say.
    if (coefficient < 0)
        QVERIFY(rig.core.Position() > start);
    // The compensation never took a reference of its own.
    QCOMPARE(rig.core.Compensation().ReferencePosition(), start);
    qInfo("%d corrections, worst %.2f steps from the wanted offset", corrections, worst);
}

void tst_FocuserCore::compensationReference_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<double>("referenceTemperature");
    QTest::addColumn<qint64>("referencePosition");
    QTest::addColumn<qint64>("applied");
    QTest::addColumn<QStringList>("gotos");

    QTest::newRow("switched on") << "none" << 15.0 << qint64(10000) << qint64(0) << QStringList{};
    // 1 °C colder at -10 steps per °C is +10: the focuser moves to 10010 and the reference stays.
    // Moving the reference along would lose the remainder of each correction.
    QTest::newRow("a correction keeps it") << "correction" << 15.0 << qint64(10000) << qint64(10)
                                           << QStringList{"#GT10010!"};
    QTest::newRow("a client's move ends") << "move" << 14.0 << qint64(12000) << qint64(0)
                                          << QStringList{"#GT12000!"};
    // Four polls of 100 steps bring it from 10000 to 10400. The client chose to stop there, so
    // that place, not the 12000 it had asked for, becomes the reference.
    QTest::newRow("a client's stopped move") << "abort" << 14.0 << qint64(10400) << qint64(0)
                                             << QStringList{"#GT12000!"};
    // Stopping a correction is the client's word that the focuser should stay. The place and
    // temperature at the stop become the new reference, so the same correction is not started
    // again at the next reading.
    QTest::newRow("a client's stop of a correction") << "stop correction" << 14.0 << qint64(10000) << qint64(0)
                                                     << QStringList{"#GT10010!"};
    QTest::newRow("reconnected") << "reconnect" << 14.0 << qint64(10000) << qint64(0) << QStringList{};
    QTest::newRow("restarted") << "restart" << 14.0 << qint64(10000) << qint64(0) << QStringList{};
    QTest::newRow("switched off and on") << "switch" << 13.0 << qint64(10000) << qint64(0) << QStringList{};
    // A sync gives the same place another number, so the reference's position follows while its
    // temperature stays 15 °C.
    QTest::newRow("sync renames it") << "sync" << 15.0 << qint64(20000) << qint64(0) << QStringList{};
}

void tst_FocuserCore::compensationReference()
{
    QFETCH(QString, action);
    QFETCH(double, referenceTemperature);
    QFETCH(qint64, referencePosition);
    QFETCH(qint64, applied);
    QFETCH(QStringList, gotos);

    TRig rig;
    rig.device.position = rig.device.target = 10000;
    rig.SetTemperature(15.0);
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(-10.0, 5);
    const int written = rig.device.written.size();

    if (action == QLatin1String("correction")) {
        rig.SetTemperature(14.0);
        rig.Step();
        rig.Settle();
    } else if (action == QLatin1String("move") || action == QLatin1String("abort")) {
        QVERIFY(rig.core.MoveAbsolute(12000));
        rig.SetTemperature(14.0);
        if (action == QLatin1String("abort")) {
            // (The temperature is read once per polling period while the
            // position is polled faster.)
            rig.Step(4);
            QVERIFY(rig.core.Abort());
        }
        rig.Settle();
    } else if (action == QLatin1String("stop correction")) {
        // Ten steps at four a poll need three polls, which leaves the correction unfinished when
        // the stop comes.
        rig.device.stepPerPoll = 4;
        rig.SetTemperature(14.0);
        rig.Step();
        QCOMPARE(rig.core.MotionState(), TState::Busy);
        QVERIFY(rig.core.Abort());
        rig.Settle();
    } else if (action == QLatin1String("reconnect")) {
        rig.device.unplugged = true;
        rig.device.present = false;
        rig.Step();
        QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Lost);
        rig.SetTemperature(14.0);
        rig.device.present = true;
        rig.Step();
        QCOMPARE(rig.core.LinkState(), TMireltoFocuserCore::TLinkState::Ok);
        // Its temperature is the first reading after the return.
        QVERIFY(!rig.core.Compensation().HasReference());
        // Reconnecting asks for no temperature, so the reference is completed only by this tick's
        // reading.
        rig.Step();
    } else if (action == QLatin1String("restart")) {
        rig.core.Disconnect();
        rig.SetTemperature(14.0);
        QVERIFY(rig.Connect());
        rig.Step();
    } else if (action == QLatin1String("switch")) {
        rig.core.SetTempCompensation(false);
        rig.SetTemperature(13.0);
        // The readings go on while the compensation is off, which gives the 13 °C for the
        // reference when it is switched on again. The 2 °C passed in between are not made up for.
        rig.Step(3);
        rig.core.SetTempCompensation(true);
    } else if (action == QLatin1String("sync")) {
        QVERIFY(rig.core.Sync(20000));
    }
    // Nothing more moves while the temperature stays.
    rig.Step(10);
    QCOMPARE(rig.core.MotionState() == TState::Busy, false);
    QVERIFY(rig.core.Compensation().HasReference());
    QCOMPARE(*rig.core.Compensation().ReferenceTemperature(), referenceTemperature);
    QCOMPARE(rig.core.Compensation().ReferencePosition(), referencePosition);
    QCOMPARE(rig.core.Compensation().AppliedOffset(), applied);
    QCOMPARE(rig.Gotos(written), gotos);
    // Holds in every row: the focuser stands at the reference plus what was applied since, so the
    // compensation's bookkeeping agrees with the device.
    QCOMPARE(rig.core.Position(), referencePosition + applied);
}

void tst_FocuserCore::clientMovesComeFirst()
{
    TRig rig;
    rig.device.position = rig.device.target = 10000;
    // Slow on purpose: 500 steps take 50 polls, so the move is still under way after the 30 ticks
    // in which the temperature falls.
    rig.device.stepPerPoll = 10;
    rig.SetTemperature(15.0);
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(-10.0, 5);

    // The temperature falls 3 °C while a client's move is under way: the
    // move goes where the client asked, and no correction follows it.
    int written = rig.device.written.size();
    QVERIFY(rig.core.MoveAbsolute(10500));
    for (int i = 0; i < 30; ++i) {
        rig.SetTemperature(15.0 - 0.1 * i);
        rig.Step();
    }
    rig.Settle();
    QCOMPARE(rig.core.MotionState(), TState::Ok);
    QCOMPARE(rig.core.Position(), 10500);
    rig.Step(5);
    QCOMPARE(rig.Gotos(written), QStringList{"#GT10500!"});
    QCOMPARE(rig.core.Compensation().ReferencePosition(), 10500);
    // The last value set is 15.0 - 0.1 x 29 = 12.1, read before the move ended. The reference
    // belongs to the end of the move and not to its start; otherwise a correction for the 2.9 °C
    // would follow.
    QCOMPARE(*rig.core.Compensation().ReferenceTemperature(), 12.1);

    // The compensation goes on from there.
    rig.SetTemperature(11.1);
    rig.Step();
    QCOMPARE(rig.core.MotionState(), TState::Busy);
    rig.Settle();
    QCOMPARE(rig.core.Position(), 10510);

    // A client's move takes over from a correction under way, and ends
    // with the new reference.
    written = rig.device.written.size();
    // From the reference at 10500 and 12.1 °C, a fall of 11 °C asks for +110, hence 10610. Three
    // ticks leave most of that correction still to run.
    rig.SetTemperature(1.1);
    rig.Step(3);
    QCOMPARE(rig.core.MotionState(), TState::Busy);
    QVERIFY(rig.core.MoveAbsolute(9000));
    rig.Settle();
    QCOMPARE(rig.core.MotionState(), TState::Ok);
    QCOMPARE(rig.core.Position(), 9000);
    rig.Step(5);
    QCOMPARE(rig.Gotos(written), (QStringList{"#GT10610!", "#GT9000!"}));
    QCOMPARE(rig.core.Compensation().ReferencePosition(), 9000);
    QCOMPARE(*rig.core.Compensation().ReferenceTemperature(), 1.1);
}

void tst_FocuserCore::compensationAtTheTravelLimits_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<double>("coefficient");
    QTest::addColumn<bool>("negative");
    QTest::addColumn<qint64>("limit");

    // A fall of 10 °C asks for +100, which would be 10100, 50 beyond the limit. In the inner rows
    // 30 - 100 = -70 is cut to 0.
    QTest::newRow("outer limit") << qint64(10000) << -10.0 << false << qint64(10050);
    QTest::newRow("inner limit") << qint64(30) << 10.0 << false << qint64(0);
    QTest::newRow("inner limit, negative travel") << qint64(30) << 10.0 << true << qint64(0);
}

void tst_FocuserCore::compensationAtTheTravelLimits()
{
    // The night wants 100 steps past a travel limit: the focuser stops at
    // the limit and says so, tries no more while the wish stays beyond it,
    // and comes back as the temperature does.
    QFETCH(qint64, start);
    QFETCH(double, coefficient);
    QFETCH(bool, negative);
    QFETCH(qint64, limit);

    TRig rig;
    rig.device.position = rig.device.target = negative ? -start : start;
    rig.core.SetNegativeTravel(negative);
    rig.core.SetMaxPosition(10050);
    rig.SetTemperature(15.0);
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(coefficient, 5);
    const int written = rig.device.written.size();
    rig.SetTemperature(5.0);
    rig.Step();
    rig.Settle();
    QCOMPARE(rig.core.Position(), limit);
    QCOMPARE(rig.recorder.logs.filter(QStringLiteral("travel limit %1").arg(limit)).size(), 1);
    const QString device = QString::number(negative ? -limit : limit);
    QCOMPARE(rig.Gotos(written), QStringList{"#GT" + device + "!"});
    // The wish moves further beyond the limit. No command follows, and there are two messages
    // about the limit in all, not one for each reading.
    rig.SetTemperature(4.0);
    rig.Step(5);
    QCOMPARE(rig.Gotos(written).size(), 1);
    QCOMPARE(rig.recorder.logs.filter(QStringLiteral("travel limit")).size(), 2);
    rig.SetTemperature(15.0);
    rig.Step();
    rig.Settle();
    // Back at the reference temperature the offset is 0, so the focuser returns exactly to the
    // start. That would fail if the position at the limit had become a new reference.
    QCOMPARE(rig.core.Position(), start);
}

void tst_FocuserCore::travelDirectionChangeKeepsTheReference()
{
    // The travel's direction set anew while compensating (the driver's
    // setting): every client position changes sign, and the reference must
    // still name the place where the user focused, not its mirror image.
    TRig rig;
    rig.device.position = rig.device.target = 5000;
    rig.core.SetMaxPosition(100000);
    rig.SetTemperature(15.0);
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(-10.0, 5);
    QCOMPARE(rig.core.Compensation().ReferencePosition(), rig.core.Position());
    rig.core.SetNegativeTravel(true);
    QCOMPARE(rig.core.Position(), -5000);
    // If the reference kept +5000 while the position reads -5000, the next reading would send the
    // focuser 10000 steps away from its focus.
    QCOMPARE(rig.core.Compensation().ReferencePosition(), rig.core.Position());
    rig.core.SetNegativeTravel(false);
    QCOMPARE(rig.core.Compensation().ReferencePosition(), 5000);
}

void tst_FocuserCore::compensationAveragesReadings_data()
{
    // Readings one polling period (400 ms) apart; the average they give
    // and whether a correction of 100 steps per °C from a reference at
    // 10 °C, with 20 steps the smallest correction, was made.
    QTest::addColumn<int>("window");
    QTest::addColumn<QList<double>>("readings");
    QTest::addColumn<double>("average");
    QTest::addColumn<bool>("corrected");

    // 50.5 / 5 = 10.1, so 0.1 °C x 100 = 10 steps, below the smallest correction of 20.
    QTest::newRow("averaged over the window") << 60 << QList<double>{10, 10, 10, 10, 10.5} << 10.1 << false;
    // 62 / 6 is about 10.33, worth some 33 steps and therefore enough.
    QTest::newRow("enough change moves") << 60 << QList<double>{10, 10, 10, 10, 11, 11} << 62.0 / 6 << true;
    QList<double> spike{10, 10, 10, 10, 10, 16, 10, 10};
    QTest::newRow("a spike is left out") << 60 << spike << 10.0 << false;
    // All 84 readings span less than 34 seconds and would fit into the window of 60. An average of
    // exactly 16 therefore means that the readings from before the jump were given up once it had
    // lasted.
    QList<double> jump{10, 10, 10, 10};
    for (int i = 0; i < 80; ++i)
        jump << 16;
    QTest::newRow("a lasting jump is taken") << 60 << jump << 16.0 << true;
    // 60 readings are 24 seconds, too short to be believed, while the 80 above are 32 seconds and
    // are accepted. The time a jump must last lies between the two.
    QList<double> brief{10, 10, 10, 10};
    for (int i = 0; i < 60; ++i)
        brief << 16;
    brief << 10;
    QTest::newRow("a jump that does not last") << 60 << brief << 10.0 << false;
    // A window of 2 seconds holds about five readings, so after ten readings of 10.5 none of the
    // old ones counts any more. A step of 0.5 °C is not treated as a spike.
    QList<double> old;
    for (int i = 0; i < 10; ++i)
        old << 10;
    for (int i = 0; i < 10; ++i)
        old << 10.5;
    QTest::newRow("old readings leave the window") << 2 << old << 10.5 << true;
    QTest::newRow("no window: the last reading") << 0 << QList<double>{10, 10, 10, 10.15} << 10.15 << false;
}

void tst_FocuserCore::compensationAveragesReadings()
{
    QFETCH(int, window);
    QFETCH(QList<double>, readings);
    QFETCH(double, average);
    QFETCH(bool, corrected);

    TRig rig;
    rig.device.position = rig.device.target = 10000;
    // A correction ends at the next poll, so the fast polling of a move hardly disturbs the
    // spacing of the readings.
    rig.device.stepPerPoll = 100000;
    rig.SetTemperature(10.0);
    QVERIFY(rig.Connect());
    rig.core.SetTempCompensationParameters({100.0, window, 20});
    // There is no Step() before this, unlike in the other tests, and connecting reads no
    // temperature. The average is therefore made of the row's own readings and nothing else.
    rig.core.SetTempCompensation(true);
    const int written = rig.device.written.size();
    for (double t : readings) {
        rig.SetTemperature(t);
        rig.Step();
    }
    QCOMPARE(*rig.core.Compensation().ReferenceTemperature(), 10.0);
    QVERIFY2(std::abs(*rig.core.Compensation().Average() - average) < 1e-9,
             qPrintable(QString::number(*rig.core.Compensation().Average())));
    QCOMPARE(!rig.Gotos(written).isEmpty(), corrected);
}

void tst_FocuserCore::sensorLostAndBack_data()
{
    QTest::addColumn<QByteArray>("first");   // the reading at switch-on
    QTest::addColumn<bool>("lose");          // the sensor goes after it

    QTest::newRow("sensor lost in the night") << QByteArray("15.00") << true;
    QTest::newRow("no sensor at the start") << QByteArray("99.99") << false;
}

void tst_FocuserCore::sensorLostAndBack()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, lose);

    TRig rig;
    rig.device.position = rig.device.target = 10000;
    rig.device.temperature = first;
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(-10.0, 5);
    const int written = rig.device.written.size();
    if (lose) {
        QVERIFY(rig.core.Compensation().SensorAvailable());
        rig.recorder.compensation.clear();
        // The device still answers, only without a reading. The link therefore stays up, and the
        // loss has to be noticed by the compensation itself.
        rig.device.temperature = "99.99";
        rig.Step();
        QVERIFY(!rig.recorder.compensation.filter(QStringLiteral("no readings")).isEmpty());
        QVERIFY(!rig.recorder.logs.filter(QStringLiteral("no readings")).isEmpty());
    }
    QVERIFY(!rig.core.Compensation().SensorAvailable());
    // No reading, no correction, however long.
    rig.Step(50);
    QVERIFY(rig.Gotos(written).isEmpty());
    // Missing readings do not switch the compensation off. It waits, and needs no client to start
    // it again.
    QCOMPARE(rig.core.TempCompensation(), true);

    // Back: the clients hear of it, and the compensation goes on from the
    // reference it had (or takes the first reading for its temperature).
    rig.recorder.compensation.clear();
    rig.SetTemperature(13.0);
    rig.Step();
    QVERIFY(rig.core.Compensation().SensorAvailable());
    QVERIFY(!rig.recorder.compensation.isEmpty());
    rig.Settle();
    // After a loss the old reference at 15 °C still holds, so 13 °C asks for +20. Without a sensor
    // at the start there was no temperature to compare with, so this first reading becomes the
    // reference and nothing moves.
    QCOMPARE(rig.core.Position(), lose ? 10020 : 10000);
    QCOMPARE(*rig.core.Compensation().ReferenceTemperature(), lose ? 15.0 : 13.0);
}

void tst_FocuserCore::heldCorrectionsWaitForRelease()
{
    TRig rig;
    rig.device.position = rig.device.target = 10000;
    rig.SetTemperature(15.0);
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(-10.0, 5);
    const int written = rig.device.written.size();
    // The readings go on under a hold and just the moves wait. The whole 30 steps for 3 °C are
    // then made as one correction after the release.
    rig.core.HoldCorrections(true);
    rig.SetTemperature(12.0);
    rig.Step(20);
    QVERIFY(rig.Gotos(written).isEmpty());
    rig.core.HoldCorrections(false);
    rig.Step();
    QCOMPARE(rig.Gotos(written), QStringList{"#GT10030!"});
    // A hold while the correction runs lets it finish.
    rig.core.HoldCorrections(true);
    rig.Settle();
    QCOMPARE(rig.core.Position(), 10030);
    QCOMPARE(rig.core.MotionState(), TState::Ok);
}

void tst_FocuserCore::compensationDefaultsMoveNothing()
{
    // Switched on with the parameters it starts with, the compensation
    // moves nothing through a cold night.
    TRig rig;
    rig.device.position = rig.device.target = 10000;
    rig.SetTemperature(18.0);
    QVERIFY(rig.Connect());
    rig.Step();
    QCOMPARE(rig.core.TempCompensation(), false);
    rig.core.SetTempCompensation(true);
    const int written = rig.device.written.size();
    for (int i = 0; i <= 100; ++i) {
        rig.SetTemperature(18.0 - 0.12 * i);
        rig.Step();
    }
    QVERIFY(rig.Gotos(written).isEmpty());
    const TTempCompensation::TParameters p = rig.core.Compensation().Parameters();
    // The coefficient of 0 is what keeps the focuser still. The other two are checked so that a
    // user who sets only a coefficient gets usable values for the rest.
    QCOMPARE(p.coefficient, 0.0);
    QVERIFY(p.smallestCorrection >= 1);
    QVERIFY(p.windowSeconds > 0);
}

void tst_FocuserCore::focusPointsFromClientMoves()
{
    // A night of focusing: each client's move to the best focus for its
    // temperature (a line of -15 steps per °C), kept six minutes; between
    // them a short visit elsewhere that is no focus point.
    TRig rig;
    rig.device.position = rig.device.target = 20000;
    rig.device.stepPerPoll = 1000;
    rig.SetTemperature(18.0);
    QVERIFY(rig.Connect());
    // The wait in ticks of the default polling period; at 400 ms it is 900 ticks. It has to be
    // longer than FocusHoldMs, or no focus point would be taken.
    const int sixMinutes = 6 * 60 * 1000 / TMireltoFocuserCore::DefaultPollingPeriodMs;
    // The compensation is still switched off here: focus points are collected all the same, so
    // that a coefficient can be suggested before the first use.
    for (int k = 0; k < 8; ++k) {
        const double t = 18.0 - 1.5 * k;
        rig.SetTemperature(t);
        QVERIFY(rig.core.MoveAbsolute(uint32_t(std::lround(20000 - 15 * t))));
        rig.Settle();
        rig.Step(sixMinutes);
        // Ten polling periods are far too short a stay to count as a focus. If such visits were
        // kept, there would be 16 points and not 8.
        QVERIFY(rig.core.MoveAbsolute(30000));
        rig.Settle();
        rig.Step(10);
    }
    rig.core.Disconnect();
    const auto &points = rig.core.Compensation().FocusPoints();
    QCOMPARE(int(points.size()), 8);
    for (int k = 0; k < 8; ++k) {
        QCOMPARE(points[size_t(k)].temperature, 18.0 - 1.5 * k);
        QCOMPARE(points[size_t(k)].position, double(std::lround(20000 - 15 * (18.0 - 1.5 * k))));
        // The point is made as soon as the hold time is reached, not when the focuser leaves, so
        // it says FocusHoldMs and not the six minutes.
        QCOMPARE(points[size_t(k)].heldSeconds, TTempCompensation::FocusHoldMs / 1000);
    }
    const TCoefficientFit::TResult &fit = rig.core.Compensation().Suggestion();
    QCOMPARE(fit.status, TCoefficientFit::TStatus::Ok);
    // Positions are rounded to whole steps, for example 19752.5 to 19753, so the line is not met
    // exactly and some tolerance is needed.
    QVERIFY2(std::abs(fit.coefficient + 15) < 0.5, qPrintable(QString::number(fit.coefficient)));
    QCOMPARE(fit.points, 8);

    // With compensation on, its corrections follow the client's focus: the
    // point is where the client left the focuser, at the temperature of
    // the minutes after.
    QVERIFY(rig.Connect());
    rig.Step();
    rig.Compensate(-15.0, 5);
    rig.SetTemperature(10.0);
    QVERIFY(rig.core.MoveAbsolute(19850));
    rig.Settle();
    const int written = rig.device.written.size();
    for (int i = 0; i < sixMinutes; ++i) {
        // The fall from 10 to 9 °C comes in the middle of the wait: -15 x -1 gives the one
        // correction from 19850 to 19865.
        rig.SetTemperature(i < sixMinutes / 2 ? 10.0 : 9.0);
        rig.Step();
    }
    QCOMPARE(rig.Gotos(written), QStringList{"#GT19865!"});
    // points refers to the core's own list, so it has grown by the new point. The correction's
    // move has neither ended the client's hold nor made a point of its own.
    QCOMPARE(int(points.size()), 9);
    QCOMPARE(points.back().position, 19850.0);
    QVERIFY2(points.back().temperature > 9.0 && points.back().temperature < 10.0,
             qPrintable(QString::number(points.back().temperature)));
}

void tst_FocuserCore::focusPointsFromElsewhere()
{
    // Points kept by a history take the place of the night's own, the
    // newest MaxFocusPoints of them, and the suggestion follows at once.
    TRig rig;
    std::vector<TCoefficientFit::TFocusPoint> points;
    const size_t count = TTempCompensation::MaxFocusPoints + 20;
    for (size_t i = 0; i < count; ++i) {
        // Falls evenly from 18 °C to just above 6, so the points that are kept still cover a range
        // wide enough for a fit.
        const double t = 18.0 - 12.0 * double(i) / double(count);
        // The oldest 20 lie on another line: they must be the ones left out.
        const double c = i < 20 ? 40.0 : -9.0;
        points.push_back({t, 20000 + c * t, int64_t(i), 300});
    }
    rig.core.SetFocusPoints(points);
    QCOMPARE(rig.core.Compensation().FocusPoints().size(), TTempCompensation::MaxFocusPoints);
    // The times count up from 0, so the first one kept being 20 shows that the oldest were dropped
    // from the front.
    QCOMPARE(rig.core.Compensation().FocusPoints().front().unixSeconds, int64_t(20));
    const TCoefficientFit::TResult &fit = rig.core.Compensation().Suggestion();
    QCOMPARE(fit.status, TCoefficientFit::TStatus::Ok);
    // Each point kept lies on the line of -9. A few left over from the line of 40 would lower this
    // number.
    QCOMPARE(fit.used, int(TTempCompensation::MaxFocusPoints));
    QVERIFY2(std::abs(fit.coefficient + 9.0) < 1e-6, qPrintable(QString::number(fit.coefficient)));
    // One report for the whole set, not one for each point.
    QCOMPARE(rig.recorder.compensation.size(), 1);
}

// A core application without a GUI is enough. No event loop has to run, since Step() and Tick()
// stand in for the owner's timer.
QTEST_GUILESS_MAIN(tst_FocuserCore)
#include "tst_focusercore.moc"
