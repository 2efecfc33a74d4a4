// indi_mirelto_focus under a real indiserver, against the simulator on a
// pseudo-terminal, watched by a small INDI client that records every
// property update with its state.

#include "IndiClient.h"
#include "IndiServerProcess.h"
#include "Processes.h"
#include "SimulatorProcess.h"

#include "ComPort.h"
#include "PortLockFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <memory>

#ifndef MIRELTO_INDI_DRIVER_PATH
#error "MIRELTO_INDI_DRIVER_PATH must name the driver binary"
#endif
#ifndef MIRELTO_INDISERVER_PATH
#error "MIRELTO_INDISERVER_PATH must name indiserver"
#endif
#ifndef MIRELTO_PORT_HOLDER
#error "MIRELTO_PORT_HOLDER must name the port holder helper"
#endif

namespace {

// Also the base name of the configuration file, as the tests pass it to ConfigFile.
const QString Device = QStringLiteral("Mirelto Focuser");
const QString Abs = QStringLiteral("ABS_FOCUS_POSITION");
const QString AbsValue = QStringLiteral("FOCUS_ABSOLUTE_POSITION");

// Commands the simulator received from index `from` on.
QStringList CommandsFrom(const TSimulatorProcess &sim, int from)
{
    // A start index equal to the length gives an empty list, so a size taken before an action
    // marks where the commands it causes begin.
    return sim.ReceivedCommands().mid(from);
}

} // namespace

// Qt Test calls init() before and cleanup() after each data row, so every row has its own server,
// driver and simulator. A test notes an index into the client's updates or the simulator's
// commands before it acts and searches from there, because traffic from the connection or from an
// earlier step would otherwise satisfy the check. Polling goes on in the background all the while,
// so the lists keep growing during a test.
class tst_IndiDriver : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void handshakeOrderOnTheWire();
    void otherDeviceRefused_data();
    void otherDeviceRefused();
    void absoluteMoveBusyPositionsOk();
    void relativeMoves_data();
    void relativeMoves();
    void abortStopsWithTheHoldCommand_data();
    void abortStopsWithTheHoldCommand();
    void aStoppedMoveEndsWhereTheFocuserStands_data();
    void aStoppedMoveEndsWhereTheFocuserStands();
    void syncSetsThePosition_data();
    void syncSetsThePosition();
    void backlash_data();
    void backlash();
    void stallEndsInAlert();
    void stallAlertSaysWhy_data();
    void stallAlertSaysWhy();
    void failedHoldAndStopSayWhy_data();
    void failedHoldAndStopSayWhy();
    void wireLogFollowsTheDebugSwitch_data();
    void wireLogFollowsTheDebugSwitch();
    void wireLogToTheLogFile();
    void wireLogKeepsALongLineWhole();
    void temperature_data();
    void temperature();
    void currentsAndSpeedsRoundTrip_data();
    void currentsAndSpeedsRoundTrip();
    void sctTravelMapsToNegativePositions();
    void garbageLinesAndMovesStillLand();
    void silentFocuserTurnsAlertAndRecovers();
    void unplugAlertThenReconnect();
    void portHeldByTheManagerIsRefused();
    void managerRefusesThePortTheDriverHolds();
    void lockOfADefunctDriverIsTakenOver();
    void settingsSurviveARestart();

private:
    // Starts the simulator with the options, points the driver at it,
    // applies `before` (properties to set before connecting) and connects.
    bool Connect(const QStringList &simOptions, const std::function<void()> &before = {});
    // Only sends the request. The caller takes client().Count() before it, and hands that index to
    // the wait afterwards, so that a quick answer is not missed.
    void MoveTo(double target) { client().SetNumbers(Device, Abs, {{AbsValue, target}}); }
    // Waits for the move that starts at update index `from` to end Ok.
    int WaitMoveOk(int from, int timeoutMs = 30000);
    // Refers into the current server object, so the reference must not be kept beyond cleanup().
    TIndiClient &client() { return server->client; }

    // Made anew for each row together with its temporary HOME, so no saved configuration, log or
    // recorded update passes from one row to the next.
    std::unique_ptr<TIndiServerProcess> server;
    // Created in init() but not started there, because the options differ from test to test;
    // Connect or the test itself starts it.
    std::unique_ptr<TSimulatorProcess> sim;
};

void tst_IndiDriver::init()
{
    server = std::make_unique<TIndiServerProcess>(QStringLiteral(MIRELTO_INDISERVER_PATH), QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    QString error;
    QVERIFY2(server->Start(&error), qPrintable(error));
    sim = std::make_unique<TSimulatorProcess>();
}

void tst_IndiDriver::cleanup()
{
    // The logs are read before the objects are reset, since the server's log file lies in the
    // temporary directory that goes away with its object.
    if (QTest::currentTestFailed())
        qWarning().noquote() << "indiserver log:\n" << server->Log() << "\nsimulator log:\n"
                             << sim->LogLines().join(QLatin1Char('\n'));
    sim.reset();
    server.reset();
}

// The order matters: the port is set and acknowledged, then `before` runs while the driver is
// still disconnected, and only then is the connection made. Settings such as MIRELTO_TRAVEL are
// thus in force for the first position that is read. False means that the simulator did not start,
// the port was not accepted or the focuser did not connect; the caller has to tell these apart by
// the messages.
bool tst_IndiDriver::Connect(const QStringList &simOptions, const std::function<void()> &before)
{
    if (!sim->Start(simOptions)) {
        qWarning() << sim->ErrorString();
        return false;
    }
    // The driver gets the link and not the pseudo-terminal behind it, so messages and wire lines
    // name the link.
    client().SetText(Device, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim->LinkPath());
    if (client().WaitFor(QStringLiteral("DEVICE_PORT"), QStringLiteral("Ok")) < 0)
        return false;
    if (before)
        before();
    return client().ConnectFocuser(Device);
}

// The update found may have another state than Ok: stallEndsInAlert gets its Alert through this
// method. A caller that needs Ok must check the state at the returned index, and a negative index
// means that no end came in time.
int tst_IndiDriver::WaitMoveOk(int from, int timeoutMs)
{
    return client().WaitMoveEnd(from, timeoutMs);
}

void tst_IndiDriver::handshakeOrderOnTheWire()
{
    QVERIFY(Connect({}));
    // This is the last of the expected commands, so once it has arrived the list below can be
    // compared without a race.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QT!")));
    const QStringList expected{"#QN!", "#MF!", "#QM!", "#QF!", "#QSN!", "#GC!", "#GS!", "#QP!", "#QP!", "#QT!"};
    // Polling continues while the test reads the list, so only the first ten commands are compared
    // and later ones are ignored.
    QCOMPARE(sim->ReceivedCommands().mid(0, expected.size()), expected);

    const TIndiClient::TUpdate info = client().Last(QStringLiteral("MIRELTO_INFO"));
    QCOMPARE(info.values.value(QStringLiteral("FIRMWARE")), QStringLiteral("2.1.0"));
    QCOMPARE(info.values.value(QStringLiteral("SERIAL_NUMBER")), QStringLiteral("12345678"));
    // The simulator answers "#QM!" with 0 until it is calibrated.
    QCOMPARE(info.values.value(QStringLiteral("CALIBRATED")), QStringLiteral("No"));
    // The count must be exactly 1, so a warning that is repeated for the same connection fails as
    // well as a missing one.
    QVERIFY(client().Messages().filter(QStringLiteral("not calibrated")).size() == 1);
}

// The name has to match exactly. A comparison of the beginning alone would let "MIRELTO!" pass,
// and one that ignores case would let "mirelto" pass.
void tst_IndiDriver::otherDeviceRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("another name") << "OTHER";
    QTest::newRow("name with a closing mark") << "MIRELTO!";
    QTest::newRow("lower case") << "mirelto";
}

void tst_IndiDriver::otherDeviceRefused()
{
    QFETCH(QString, name);
    // Connect is expected to fail at its last step. The message and the command list checked below
    // tell this from a simulator that never started.
    QVERIFY(!Connect({QStringLiteral("--name"), name}));
    // The switch must be back at Off after a refusal, or a client would go on showing the device
    // as connected.
    QCOMPARE(client().Last(QStringLiteral("CONNECTION")).values.value(QStringLiteral("CONNECT")),
             QStringLiteral("Off"));
    QVERIFY2(!client().Messages().filter(QStringLiteral("is not a MIRELTO focuser")).isEmpty(),
             qPrintable(client().Messages().join(QLatin1Char('\n'))));
    // Nothing but the name question reached the other device.
    QCOMPARE(sim->ReceivedCommands(), QStringList{QStringLiteral("#QN!")});
}

void tst_IndiDriver::absoluteMoveBusyPositionsOk()
{
    // The way from 100 to 3100 is long enough at this speed for positions to be polled while the
    // focuser moves, which the check of `intermediate` needs.
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("100"), QStringLiteral("--speed"),
                     QStringLiteral("2000")}));
    const int from = client().Count();
    MoveTo(3100);
    const int end = WaitMoveOk(from);
    QVERIFY(end >= 0);
    const QList<TIndiClient::TUpdate> story = client().Of(Abs, from);
    // Busy from the command on, the positions on the way, and Ok only in
    // the update that carries the final position.
    QVERIFY(story.size() >= 3);
    // The condition i + 1 < size() leaves out the last update, which is the one that has to be Ok.
    for (int i = 0; i + 1 < story.size(); ++i) {
        QCOMPARE(story.at(i).state, QStringLiteral("Busy"));
        // A Busy update that already shows 3100 would mean that the target was published before
        // the move was declared finished.
        QVERIFY(story.at(i).Number(AbsValue) < 3100);
    }
    // Both bounds are exclusive, so neither the start at 100 nor the target at 3100 can pass for a
    // position on the way.
    const QList<double> intermediate = [&] {
        QList<double> v;
        for (const auto &u : story)
            if (u.Number(AbsValue) > 100 && u.Number(AbsValue) < 3100)
                v.append(u.Number(AbsValue));
        return v;
    }();
    QVERIFY2(!intermediate.isEmpty(), "no position published on the way");
    // Equal neighbours are accepted, as two polls may see the same position; a step backwards is
    // not.
    QVERIFY(std::is_sorted(intermediate.begin(), intermediate.end()));
    QCOMPARE(story.last().state, QStringLiteral("Ok"));
    QCOMPARE(story.last().Number(AbsValue), 3100.0);
    QVERIFY(sim->ReceivedCommands().contains(QStringLiteral("#GT3100!")));
}

// The test starts at 1000 and asks for 250 steps. Outward gives 1000 + 250 = 1250 and inward 1000
// - 250 = 750, and the reverse switch exchanges the two results.
void tst_IndiDriver::relativeMoves_data()
{
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<bool>("outward");
    QTest::addColumn<int>("expected");
    QTest::newRow("outward") << false << true << 1250;
    QTest::newRow("inward") << false << false << 750;
    QTest::newRow("reversed outward") << true << true << 750;
    QTest::newRow("reversed inward") << true << false << 1250;
}

void tst_IndiDriver::relativeMoves()
{
    QFETCH(bool, reversed);
    QFETCH(bool, outward);
    QFETCH(int, expected);
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("1000")}));
    client().SetSwitches(Device, QStringLiteral("FOCUS_REVERSE_MOTION"),
                         {{QStringLiteral("INDI_ENABLED"), reversed}, {QStringLiteral("INDI_DISABLED"), !reversed}});
    QVERIFY(client().WaitFor(QStringLiteral("FOCUS_REVERSE_MOTION"), QStringLiteral("Ok")) >= 0);
    // The distance sent below is 250 in every row, so the direction comes from this switch alone
    // and has to be sent before the distance.
    client().SetSwitches(Device, QStringLiteral("FOCUS_MOTION"),
                         {{QStringLiteral("FOCUS_INWARD"), !outward}, {QStringLiteral("FOCUS_OUTWARD"), outward}});
    const int from = client().Count();
    client().SetNumbers(Device, QStringLiteral("REL_FOCUS_POSITION"), {{QStringLiteral("FOCUS_RELATIVE_POSITION"), 250}});
    const int end = WaitMoveOk(from);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Ok"));
    QCOMPARE(client().Updates().at(end).Number(AbsValue), double(expected));
    // The driver turns the relative request into an absolute one: the wire carries the target,
    // such as #GT1250!, and not the 250 steps.
    QVERIFY(sim->ReceivedCommands().contains(QStringLiteral("#GT%1!").arg(expected)));
    // The property the client used must be completed too, not just the absolute position that
    // follows from it.
    QVERIFY(client().WaitFor(QStringLiteral("REL_FOCUS_POSITION"), QStringLiteral("Ok"), from) >= 0);
}

// Stopping uses the command of the current hold state. With the other command the move would end
// as well, but the motor would be left locked or released against the user's choice.
void tst_IndiDriver::abortStopsWithTheHoldCommand_data()
{
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("stopCommand");
    QTest::newRow("released") << false << "#MF!";
    QTest::newRow("locked") << true << "#MA!";
}

void tst_IndiDriver::abortStopsWithTheHoldCommand()
{
    QFETCH(bool, locked);
    QFETCH(QString, stopCommand);
    // The low speed together with the target of 50000 keeps the focuser moving long enough for the
    // abort to interrupt it.
    QVERIFY(Connect({QStringLiteral("--speed"), QStringLiteral("300")}));
    if (locked) {
        client().SetSwitches(Device, QStringLiteral("MIRELTO_MOTOR_HOLD"),
                             {{QStringLiteral("LOCK"), true}, {QStringLiteral("RELEASE"), false}});
        QVERIFY(sim->WaitForCommand(QStringLiteral("#MA!")));
        // The value has to be asked for, because the property's definition carries the same name
        // while LOCK is still off.
        QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) {
            return u.name == QLatin1String("MIRELTO_MOTOR_HOLD") && u.values.value(QStringLiteral("LOCK")) == QLatin1String("On");
        }) >= 0);
    }
    const int from = client().Count();
    MoveTo(50000);
    // Abort once the focuser is on its way.
    QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) {
        return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.state == QLatin1String("Busy")
            && u.Number(QStringLiteral("FOCUS_ABSOLUTE_POSITION")) > 0;
    }, from) >= 0);
    // Taken just before the abort, so that the #MF! from the handshake or the #MA! from the
    // locking above cannot pass for the stop command.
    const int sent = sim->ReceivedCommands().size();
    client().SetSwitches(Device, QStringLiteral("FOCUS_ABORT_MOTION"), {{QStringLiteral("ABORT"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("FOCUS_ABORT_MOTION"), QStringLiteral("Ok"), from) >= 0);
    const int idle = client().WaitFor(Abs, QStringLiteral("Idle"), from);
    QVERIFY(idle >= 0);
    QVERIFY(CommandsFrom(*sim, sent).contains(stopCommand));
    // The hold state is kept: the lock switch does not change.
    QCOMPARE(client().Last(QStringLiteral("MIRELTO_MOTOR_HOLD")).values.value(QStringLiteral("LOCK")),
             locked ? QStringLiteral("On") : QStringLiteral("Off"));
    // The focuser stands: two more polls give the same position, short of the target.
    const int polls = sim->ReceivedCommands().count(QStringLiteral("#QP!"));
    // The last argument is the total number of times the command must have been received, hence
    // the count so far plus 2.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 2));
    const double stoppedAt = client().Last(Abs).Number(AbsValue);
    QVERIFY(stoppedAt < 50000);
    // Two polls later than the previous wait; a focuser still in motion would show a different
    // position by now.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 4));
    QCOMPARE(client().Last(Abs).Number(AbsValue), stoppedAt);
    QVERIFY(client().Of(Abs, idle).size() == 1 || client().Last(Abs).state == QLatin1String("Idle"));
}

void tst_IndiDriver::aStoppedMoveEndsWhereTheFocuserStands_data()
{
    // What stops the move: the abort switch, or the motor hold switched
    // during the move.
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("stopCommand");
    QTest::newRow("abort") << "FOCUS_ABORT_MOTION" << "ABORT" << "#MF!";
    QTest::newRow("lock") << "MIRELTO_MOTOR_HOLD" << "LOCK" << "#MA!";
}

// The first update that ends the move must already hold the resting position. If the driver ended
// the move with the position of its last poll, a client would see the move finish at a place the
// focuser had already passed.
void tst_IndiDriver::aStoppedMoveEndsWhereTheFocuserStands()
{
    QFETCH(QString, property);
    QFETCH(QString, element);
    QFETCH(QString, stopCommand);
    // Fast, so that the focuser goes on by hundreds of steps between the
    // last poll of the move and the stop.
    QVERIFY(Connect({QStringLiteral("--speed"), QStringLiteral("4000")}));
    const int from = client().Count();
    MoveTo(500000);
    // Waiting until the position is beyond 2000 makes the stop happen far from the start; the same
    // number is the lower bound for the final position below.
    QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) {
        return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.state == QLatin1String("Busy")
            && u.Number(QStringLiteral("FOCUS_ABSOLUTE_POSITION")) > 2000;
    }, from) >= 0);
    const int sent = sim->ReceivedCommands().size();
    // LOCK and RELEASE are a pair with one of them on, so both go in one request, whereas ABORT
    // stands alone.
    if (element == QLatin1String("LOCK"))
        client().SetSwitches(Device, property, {{QStringLiteral("LOCK"), true}, {QStringLiteral("RELEASE"), false}});
    else
        client().SetSwitches(Device, property, {{element, true}});

    // The first update that leaves Busy ends the move, and its position is
    // the one the focuser gave when asked after the stop.
    const int end = client().WaitFor([](const TIndiClient::TUpdate &u) {
        // A definition carries a state as well, so only updates of kind "set" count as the end of
        // the move.
        return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.kind == QLatin1String("set")
            && u.state != QLatin1String("Busy");
    }, from);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Idle"));
    const double first = client().Updates().at(end).Number(AbsValue);
    // The search starts at `sent` to skip the same command in the handshake, yet the result is an
    // index into the whole list, which is what FirstReplyTo gets.
    const int stopAt = sim->ReceivedCommands().indexOf(stopCommand, sent);
    QVERIFY(stopAt >= 0);
    // The wait is needed because the client may see the position before the simulator has logged
    // the reply it came from.
    QTRY_VERIFY_WITH_TIMEOUT(!sim->FirstReplyTo(QStringLiteral("#QP!"), stopAt + 1).isNull(), 15000);
    QCOMPARE(first, sim->FirstReplyTo(QStringLiteral("#QP!"), stopAt + 1).toDouble());
    // The bounds rule out that the start or the requested target was published in place of the
    // real stopping point.
    QVERIFY(first > 2000 && first < 500000);
    // A second later (three polls of 400 ms on) it still stands there, and
    // no update since has said otherwise.
    const int polls = sim->ReceivedCommands().count(QStringLiteral("#QP!"));
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 3));
    QCOMPARE(client().Last(Abs).Number(AbsValue), first);
    // The range includes the ending update itself, so any later correction of the position or a
    // return to Busy fails here.
    for (const auto &u : client().Of(Abs, end)) {
        QCOMPARE(u.Number(AbsValue), first);
        QCOMPARE(u.state, QStringLiteral("Idle"));
    }
}

// The client sends 5000 in both rows. With negative travel the focuser counts below zero, so the
// command carries -5000 while the client still sees 5000.
void tst_IndiDriver::syncSetsThePosition_data()
{
    QTest::addColumn<bool>("negative");
    QTest::addColumn<QString>("command");
    QTest::newRow("external focuser") << false << "#SP5000!";
    QTest::newRow("SCT focuser") << true << "#SP-5000!";
}

void tst_IndiDriver::syncSetsThePosition()
{
    QFETCH(bool, negative);
    QFETCH(QString, command);
    QVERIFY(Connect({QStringLiteral("--position"), negative ? QStringLiteral("-700") : QStringLiteral("700")}, [&] {
        client().SetSwitches(Device, QStringLiteral("MIRELTO_TRAVEL"),
                             {{QStringLiteral("POSITIVE"), !negative}, {QStringLiteral("NEGATIVE"), negative}});
        QVERIFY(client().WaitFor(QStringLiteral("MIRELTO_TRAVEL"), QStringLiteral("Ok")) >= 0);
    }));
    // The focuser stands at 700 or at -700 depending on the row, and the client must see 700 in
    // both; a sign that was not turned would show up here, before the sync.
    QCOMPARE(client().Last(Abs).Number(AbsValue), 700.0);
    const int from = client().Count();
    client().SetNumbers(Device, QStringLiteral("FOCUS_SYNC"), {{QStringLiteral("FOCUS_SYNC_VALUE"), 5000}});
    QVERIFY(sim->WaitForCommand(command));
    QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) {
        return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.Number(QStringLiteral("FOCUS_ABSOLUTE_POSITION")) == 5000;
    }, from) >= 0);
    // The focuser itself now reports the synced place.
    const int polls = sim->ReceivedCommands().count(QStringLiteral("#QP!"));
    // One poll more than before the wait, so that the position was asked for after the sync
    // command had been received.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 1));
    // The simulator logs a reply once its last byte has left, which may be
    // after the driver has read it.
    QTRY_VERIFY_WITH_TIMEOUT(sim->SentReplies().contains(negative ? QStringLiteral("-5000") : QStringLiteral("5000")),
                             15000);
    QCOMPARE(client().Last(Abs).Number(AbsValue), 5000.0);
}

// Compensation adds the steps to the target for a first leg when they point the same way as the
// move, and a second leg goes to the target itself. From 1000 to 2000 with 300 steps this gives
// 2300 and then 2000. From 1000 to 400 the same 300 point against the move, so there is one leg;
// with -300 the first leg ends at 400 - 300 = 100.
void tst_IndiDriver::backlash_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("target");
    QTest::addColumn<QStringList>("moves");
    QTest::newRow("off") << false << 300 << 2000 << QStringList{"#GT2000!"};
    QTest::newRow("outward, compensated") << true << 300 << 2000 << QStringList{"#GT2300!", "#GT2000!"};
    QTest::newRow("inward, not compensated") << true << 300 << 400 << QStringList{"#GT400!"};
    QTest::newRow("inward steps, inward move") << true << -300 << 400 << QStringList{"#GT100!", "#GT400!"};
}

void tst_IndiDriver::backlash()
{
    QFETCH(bool, enabled);
    QFETCH(int, steps);
    QFETCH(int, target);
    QFETCH(QStringList, moves);
    // The start at 1000 makes the target 2000 an outward move and the target 400 an inward one.
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("1000")}));
    // Steps are taken only while compensation is on; switching it off
    // afterwards keeps the steps but must stop using them.
    int from = client().Count();
    client().SetSwitches(Device, QStringLiteral("FOCUS_BACKLASH_TOGGLE"),
                         {{QStringLiteral("INDI_ENABLED"), true}, {QStringLiteral("INDI_DISABLED"), false}});
    QVERIFY(client().WaitFor(QStringLiteral("FOCUS_BACKLASH_TOGGLE"), QStringLiteral("Ok"), from) >= 0);
    from = client().Count();
    client().SetNumbers(Device, QStringLiteral("FOCUS_BACKLASH_STEPS"), {{QStringLiteral("FOCUS_BACKLASH_VALUE"), double(steps)}});
    QVERIFY(client().WaitFor(QStringLiteral("FOCUS_BACKLASH_STEPS"), QStringLiteral("Ok"), from) >= 0);
    // The value must come back with its sign, because the sign of -300 decides which direction is
    // compensated.
    QCOMPARE(client().Last(QStringLiteral("FOCUS_BACKLASH_STEPS")).Number(QStringLiteral("FOCUS_BACKLASH_VALUE")), double(steps));
    if (!enabled) {
        // A fresh index is needed, since the Ok from switching the toggle on would otherwise
        // satisfy the wait for switching it off.
        from = client().Count();
        client().SetSwitches(Device, QStringLiteral("FOCUS_BACKLASH_TOGGLE"),
                             {{QStringLiteral("INDI_ENABLED"), false}, {QStringLiteral("INDI_DISABLED"), true}});
        QVERIFY(client().WaitFor(QStringLiteral("FOCUS_BACKLASH_TOGGLE"), QStringLiteral("Ok"), from) >= 0);
    }

    const int sent = sim->ReceivedCommands().size();
    from = client().Count();
    MoveTo(target);
    const int end = WaitMoveOk(from);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Ok"));
    QCOMPARE(client().Updates().at(end).Number(AbsValue), double(target));
    // Keeps the move commands, with or without a minus sign, and drops the polls that lie between
    // the legs. Comparing whole lists then checks the number of legs and their order together.
    QStringList gotos = CommandsFrom(*sim, sent).filter(QRegularExpression(QStringLiteral("^#GT-?\\d+!$")));
    QCOMPARE(gotos, moves);
    // Ok came only once the last leg was sent and done: every earlier
    // update of the move was Busy.
    for (const auto &u : client().Of(Abs, from).mid(0, client().Of(Abs, from).size() - 1))
        QCOMPARE(u.state, QStringLiteral("Busy"));
}

void tst_IndiDriver::stallEndsInAlert()
{
    // The option makes the simulated focuser stop 40 steps before its target, so a move to 1000
    // ends at 1000 - 40 = 960.
    QVERIFY(Connect({QStringLiteral("--stall-short"), QStringLiteral("40")}));
    const int from = client().Count();
    MoveTo(1000);
    const int end = WaitMoveOk(from);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Alert"));
    // The position reached is published along with the Alert, not the target that was asked for.
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 960.0);
    QVERIFY(client().Updates().at(end).message.contains(QStringLiteral("960")));
}

void tst_IndiDriver::stallAlertSaysWhy_data()
{
    QTest::addColumn<QString>("property");
    QTest::newRow("absolute move") << Abs;
    QTest::newRow("relative move") << QStringLiteral("REL_FOCUS_POSITION");
}

void tst_IndiDriver::stallAlertSaysWhy()
{
    // The property the client moved with turns Alert with a message that
    // says where the focuser stopped and where it was going: a client shows
    // that message, and nothing else tells the user why.
    QFETCH(QString, property);
    // Both rows head for 1500, either directly or as 500 + 1000. Stopping 300 steps short then
    // gives 1200, the number the message has to contain.
    QVERIFY(Connect({QStringLiteral("--stall-short"), QStringLiteral("300"), QStringLiteral("--position"),
                     QStringLiteral("500")}));
    const int from = client().Count();
    if (property == Abs) {
        MoveTo(1500);
    } else {
        // The direction is set explicitly, as a relative request holds only a distance.
        client().SetSwitches(Device, QStringLiteral("FOCUS_MOTION"),
                             {{QStringLiteral("FOCUS_INWARD"), false}, {QStringLiteral("FOCUS_OUTWARD"), true}});
        client().SetNumbers(Device, property, {{QStringLiteral("FOCUS_RELATIVE_POSITION"), 1000}});
    }
    const int alert = client().WaitFor(property, QStringLiteral("Alert"), from, 30000);
    QVERIFY(alert >= 0);
    const QString message = client().Updates().at(alert).message;
    QVERIFY2(message.contains(QStringLiteral("stopped at 1200")) && message.contains(QStringLiteral("1500")),
             qPrintable(message));
}

// `on` names the element to switch on; the test adds the partner of a hold switch itself. Each row
// has its own text, so a general failure message would not pass.
void tst_IndiDriver::failedHoldAndStopSayWhy_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QStringList>("on");
    QTest::addColumn<QString>("why");
    QTest::newRow("lock") << QStringLiteral("MIRELTO_MOTOR_HOLD") << QStringList{QStringLiteral("LOCK")}
                          << QStringLiteral("did not lock the motor");
    QTest::newRow("release") << QStringLiteral("MIRELTO_MOTOR_HOLD") << QStringList{QStringLiteral("RELEASE")}
                             << QStringLiteral("did not release the motor");
    QTest::newRow("stop") << QStringLiteral("FOCUS_ABORT_MOTION") << QStringList{QStringLiteral("ABORT")}
                          << QStringLiteral("did not take the stop command");
}

void tst_IndiDriver::failedHoldAndStopSayWhy()
{
    QFETCH(QString, property);
    QFETCH(QStringList, on);
    QFETCH(QString, why);
    QVERIFY(Connect({}));
    // A focuser that has fallen silent takes no command.
    QVERIFY(sim->SendSignal(SIGUSR2));
    // The signal takes effect some time after it was sent. Without waiting for this log line the
    // simulator could still answer the request below, and no Alert would come.
    QTRY_VERIFY_WITH_TIMEOUT(!sim->LogLines().filter(QStringLiteral("* silent")).isEmpty(), 10000);
    const int from = client().Count();
    QMap<QString, bool> values;
    for (const QString &element : on)
        values.insert(element, true);
    // The hold switch is a pair, so the opposite element goes along as off. The abort property has
    // a single element and needs no partner.
    if (property == QLatin1String("MIRELTO_MOTOR_HOLD"))
        values.insert(on.contains(QStringLiteral("LOCK")) ? QStringLiteral("RELEASE") : QStringLiteral("LOCK"), false);
    client().SetSwitches(Device, property, values);
    const int alert = client().WaitFor(property, QStringLiteral("Alert"), from, 15000);
    QVERIFY(alert >= 0);
    QVERIFY2(client().Updates().at(alert).message.contains(why), qPrintable(client().Updates().at(alert).message));
}

// Wire lines need both the debug switch and the wire level. The last row shows that turning debug
// off silences them even though the level had been chosen.
void tst_IndiDriver::wireLogFollowsTheDebugSwitch_data()
{
    QTest::addColumn<bool>("debug");
    QTest::addColumn<bool>("wireLevel");
    QTest::addColumn<bool>("debugOffAfter");
    QTest::addColumn<bool>("logged");
    QTest::newRow("debug off") << false << false << false << false;
    QTest::newRow("debug on, no wire level") << true << false << false << false;
    QTest::newRow("debug on with the wire level") << true << true << false << true;
    QTest::newRow("wire level, then debug off") << true << true << true << false;
}

void tst_IndiDriver::wireLogFollowsTheDebugSwitch()
{
    QFETCH(bool, debug);
    QFETCH(bool, wireLevel);
    QFETCH(bool, debugOffAfter);
    QFETCH(bool, logged);
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("1234")}));
    // The index is taken before the request so that a fast answer counts. The wait looks at the
    // value of ENABLE, because the name alone would also match an update that still has the old
    // value.
    const auto setDebug = [this](bool on) {
        const int at = client().Count();
        client().SetSwitches(Device, QStringLiteral("DEBUG"), {{QStringLiteral("ENABLE"), on}, {QStringLiteral("DISABLE"), !on}});
        return client().WaitFor([on](const TIndiClient::TUpdate &u) {
            return u.name == QLatin1String("DEBUG") && u.values.value(QStringLiteral("ENABLE")) == (on ? QLatin1String("On") : QLatin1String("Off"));
        }, at) >= 0;
    };
    if (debug)
        QVERIFY(setDebug(true));
    if (wireLevel) {
        // The driver's first level of its own: "Wire".
        const int at = client().Count();
        client().SetSwitches(Device, QStringLiteral("DEBUG_LEVEL"), {{QStringLiteral("DBG_EXTRA_1"), true}});
        QVERIFY(client().WaitFor(QStringLiteral("DEBUG_LEVEL"), QStringLiteral("Ok"), at) >= 0);
    }
    if (debugOffAfter)
        QVERIFY(setDebug(false));

    // Two polls on the wire, then an answer of the driver that comes after
    // whatever it logged about them.
    const int from = client().Count();
    // The count is taken after the switches are set, so both polls waited for fall under the
    // logging settings of the row.
    const int polls = sim->ReceivedCommands().count(QStringLiteral("#QP!"));
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QP!"), 15000, polls + 2));
    client().SetSwitches(Device, QStringLiteral("MIRELTO_TRAVEL"),
                         {{QStringLiteral("POSITIVE"), true}, {QStringLiteral("NEGATIVE"), false}});
    const int marker = client().WaitFor(QStringLiteral("MIRELTO_TRAVEL"), QStringLiteral("Ok"), from);
    QVERIFY(marker >= 0);
    QStringList wire;
    // Log lines reach the client as messages in the same list as the property updates, so the
    // range from `from` to the marker covers everything logged during the two polls.
    for (int i = from; i < marker; ++i)
        if (client().Updates().at(i).message.startsWith(QLatin1String("[WIRE] ")))
            wire.append(client().Updates().at(i).message);
    // The rows without logging end here, as the patterns below would find nothing.
    if (!logged) {
        QVERIFY2(wire.isEmpty(), qPrintable(wire.join(QLatin1Char('\n'))));
        return;
    }
    // Each line has the time, the port the driver opened and the direction.
    const QString stamp = QStringLiteral("^\\[WIRE\\] \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ")
        + QRegularExpression::escape(sim->LinkPath());
    // An arrow to the right marks a command and one to the left a reply. The focuser stands at
    // 1234, so each of the two polls must leave a pair of lines, #QP! and 1234.
    QVERIFY2(wire.filter(QRegularExpression(stamp + QStringLiteral(" -> #QP!$"))).size() >= 2, qPrintable(wire.join(QLatin1Char('\n'))));
    QVERIFY2(wire.filter(QRegularExpression(stamp + QStringLiteral(" <- 1234$"))).size() >= 2, qPrintable(wire.join(QLatin1Char('\n'))));
    // The temperature question must appear too, so that a log limited to the position polls fails.
    QVERIFY2(!wire.filter(QRegularExpression(stamp + QStringLiteral(" -> #QT!$"))).isEmpty(), qPrintable(wire.join(QLatin1Char('\n'))));
}

void tst_IndiDriver::wireLogToTheLogFile()
{
    // Debug on, the Wire level for the log file alone, and the log file on:
    // libindi's file under ~/.indi/logs gets the lines, the client none.
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("4321")}));
    int at = client().Count();
    client().SetSwitches(Device, QStringLiteral("DEBUG"), {{QStringLiteral("ENABLE"), true}, {QStringLiteral("DISABLE"), false}});
    // Debug on defines the logger's properties, the log output last.
    QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) { return u.name == QLatin1String("LOG_OUTPUT"); }, at) >= 0);
    // Taken again before each of the three settings, so every wait is answered by its own request.
    at = client().Count();
    client().SetSwitches(Device, QStringLiteral("LOGGING_LEVEL"), {{QStringLiteral("LOG_EXTRA_1"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("LOGGING_LEVEL"), QStringLiteral("Ok"), at) >= 0);
    at = client().Count();
    client().SetSwitches(Device, QStringLiteral("LOG_OUTPUT"),
                         {{QStringLiteral("CLIENT_DEBUG"), true}, {QStringLiteral("FILE_DEBUG"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("LOG_OUTPUT"), QStringLiteral("Ok"), at) >= 0);
    // Taken once all settings are in force, so the check at the end looks at messages from the
    // time when the file was being written.
    const int from = client().Count();

    // The logs directory lies beside the configuration file in the private HOME, so it holds
    // nothing from another server.
    const QDir logs(QFileInfo(server->ConfigFile(Device)).dir().filePath(QStringLiteral("logs")));
    // Reads every log file below the directory again at each call, since the file name is not
    // known here and the text grows while the driver polls. A missing directory gives an empty
    // text, which lets the caller simply try again.
    const auto logText = [&logs] {
        QString text;
        QDirIterator it(logs.path(), {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    };
    // The pattern is not anchored at its start, so whatever is written before the time does not
    // matter. The line break at its end makes sure that the reply is 4321 and not a longer number.
    const QRegularExpression line(QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ") + QRegularExpression::escape(sim->LinkPath())
                                  + QStringLiteral(" <- 4321\n"));
    // Repeated, because a poll has to happen and its line has to reach the file first.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(line), 15000);
    QVERIFY2(logText().contains(QStringLiteral("WIRE")), qPrintable(logText()));
    // The client's own debug levels were left as they were: no Wire there.
    for (int i = from; i < client().Count(); ++i)
        QVERIFY2(!client().Updates().at(i).message.startsWith(QLatin1String("[WIRE] ")), qPrintable(client().Updates().at(i).message));
}

void tst_IndiDriver::wireLogKeepsALongLineWhole()
{
    // libindi cuts a message at 256 characters; a long reply line still
    // reaches the client whole, in pieces.
    QString firmware = QStringLiteral("2.1.0-");
    // Each digit added is the last digit of the length so far, beginning with 6 after "2.1.0-", so
    // a lost or misplaced piece changes the text. The 240 characters alone fit into one message,
    // but the date, the time and the port path before them push the line beyond 256.
    while (firmware.size() < 240)
        firmware += QString::number(firmware.size() % 10);
    // The level is switched on before connecting, because the firmware is asked for in the
    // handshake and its line would be gone by the time Connect returns.
    QVERIFY(Connect({QStringLiteral("--firmware"), firmware}, [this] {
        int at = client().Count();
        client().SetSwitches(Device, QStringLiteral("DEBUG"), {{QStringLiteral("ENABLE"), true}, {QStringLiteral("DISABLE"), false}});
        // DEBUG_LEVEL appears once debug is on, so its arrival is awaited before it is set.
        QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) { return u.name == QLatin1String("DEBUG_LEVEL"); }, at) >= 0);
        at = client().Count();
        client().SetSwitches(Device, QStringLiteral("DEBUG_LEVEL"), {{QStringLiteral("DBG_EXTRA_1"), true}});
        QVERIFY(client().WaitFor(QStringLiteral("DEBUG_LEVEL"), QStringLiteral("Ok"), at) >= 0);
    }));
    QString joined;
    // Puts the pieces together again: a message beginning with "... " continues the line before
    // it, and any other wire message starts a new line.
    for (const QString &m : client().Messages()) {
        if (!m.startsWith(QLatin1String("[WIRE] ")))
            continue;
        // 7 is the length of "[WIRE] ", and 4 below is the length of the continuation mark "... ".
        const QString text = m.mid(7);
        if (text.startsWith(QLatin1String("... ")))
            joined += text.mid(4);
        else
            joined += QLatin1Char('\n') + text;
    }
    // The line break comes from the wire line that follows, so the match also shows that the
    // firmware text ends where it should.
    QVERIFY2(joined.contains(QStringLiteral(" <- ") + firmware + QLatin1Char('\n')), qPrintable(joined));
}

// The `value` of the row without a sensor is not used, as the test returns before the comparison.
void tst_IndiDriver::temperature_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("state");
    QTest::addColumn<double>("value");
    QTest::newRow("no sensor") << "99.99" << "Idle" << 0.0;
    QTest::newRow("reading") << "21.50" << "Ok" << 21.5;
    QTest::newRow("below zero") << "-3.25" << "Ok" << -3.25;
}

void tst_IndiDriver::temperature()
{
    QFETCH(QString, reply);
    QFETCH(QString, state);
    QFETCH(double, value);
    QVERIFY(Connect({QStringLiteral("--temperature"), reply}));
    // Waits for the third question, so that the row without a sensor is judged after several
    // readings and does not pass merely because none had been taken yet.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#QT!"), 15000, 3));
    QVERIFY(client().WaitFor(QStringLiteral("FOCUS_TEMPERATURE"), state) >= 0);
    // Every reading after the definition (which comes before the first poll).
    QList<TIndiClient::TUpdate> all = client().Of(QStringLiteral("FOCUS_TEMPERATURE"));
    all.removeIf([](const TIndiClient::TUpdate &u) { return u.kind != QLatin1String("set"); });
    if (state == QLatin1String("Idle")) {
        // No sensor: no reading is ever published.
        QVERIFY(all.isEmpty());
        // Since there was no "set" update, the last one is the definition, whose own state must
        // therefore be Idle.
        QCOMPARE(client().Last(QStringLiteral("FOCUS_TEMPERATURE")).state, state);
        return;
    }
    QVERIFY(!all.isEmpty());
    for (const auto &u : all)
        QCOMPARE(u.state, state);
    QCOMPARE(all.last().Number(QStringLiteral("TEMPERATURE")), value);
}

// The elements stand in the order in which the command lists their values: for the currents 5, 12,
// 18 and 20 become #SC;5;12;18;20!. The speeds have a different order, with ACCELERATION first. An
// empty `readBack` marks the preset rows, for which only the traffic on the wire is checked.
void tst_IndiDriver::currentsAndSpeedsRoundTrip_data()
{
    QTest::addColumn<QString>("property");
    QTest::addColumn<QStringList>("elements");
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QList<double>>("readBack");
    const QStringList currents{"HOLD", "RUN", "ACCELERATION", "DECELERATION"};
    const QStringList speeds{"ACCELERATION", "RUN", "DECELERATION"};
    QTest::newRow("currents") << "MIRELTO_CURRENTS" << currents << QList<double>{5, 12, 18, 20}
                              << "#SC;5;12;18;20!" << QList<double>{5, 12, 18, 20};
    QTest::newRow("speeds") << "MIRELTO_SPEEDS" << speeds << QList<double>{100, 60, 90} << "#SS;100;60;90!"
                            << QList<double>{100, 60, 90};
    QTest::newRow("medium preset") << "MIRELTO_DRIVE_PRESET" << QStringList{"MEDIUM"} << QList<double>{1}
                                   << "#SS;70;40;70!" << QList<double>{};
    QTest::newRow("heavy preset") << "MIRELTO_DRIVE_PRESET" << QStringList{"HEAVY_AND_SLOW"} << QList<double>{1}
                                  << "#SC;10;20;20;20!" << QList<double>{};
}

void tst_IndiDriver::currentsAndSpeedsRoundTrip()
{
    QFETCH(QString, property);
    QFETCH(QStringList, elements);
    QFETCH(QList<double>, values);
    QFETCH(QString, command);
    QFETCH(QList<double>, readBack);
    QVERIFY(Connect({}));
    const int sent = sim->ReceivedCommands().size();
    const int from = client().Count();
    if (property == QLatin1String("MIRELTO_DRIVE_PRESET")) {
        client().SetSwitches(Device, property, {{elements.first(), true}});
    } else {
        // QMap sorts by element name, so the order of the row is lost here and the driver has to
        // assign the values by name.
        QMap<QString, double> set;
        for (int i = 0; i < elements.size(); ++i)
            set.insert(elements.at(i), values.at(i));
        client().SetNumbers(Device, property, set);
    }
    QVERIFY(sim->WaitForCommand(command));
    // Written, then read back from the focuser.
    const QStringList after = CommandsFrom(*sim, sent);
    // The handshake sent #GS! once already, so the second one belongs to the reading back after
    // the write.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#GS!"), 15000, 2));
    // Both lists begin at `sent`, which makes the indexes comparable and leaves out the #GC! of
    // the handshake. If no #GC! followed, indexOf would give -1 and the check would fail.
    QVERIFY(CommandsFrom(*sim, sent).indexOf(QStringLiteral("#GC!")) > after.indexOf(command));
    if (readBack.isEmpty())
        return;
    const int at = client().WaitFor(property, QStringLiteral("Ok"), from);
    QVERIFY(at >= 0);
    // The numbers are taken from the update that turned the property Ok, so the client gets the
    // values together with the success.
    for (int i = 0; i < elements.size(); ++i)
        QCOMPARE(client().Updates().at(at).Number(elements.at(i)), readBack.at(i));
}

void tst_IndiDriver::sctTravelMapsToNegativePositions()
{
    // The focuser starts at -1000 and the travel is set before connecting, so the first position
    // the client gets must already be 1000.
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("-1000")}, [&] {
        client().SetSwitches(Device, QStringLiteral("MIRELTO_TRAVEL"),
                             {{QStringLiteral("POSITIVE"), false}, {QStringLiteral("NEGATIVE"), true}});
        QVERIFY(client().WaitFor(QStringLiteral("MIRELTO_TRAVEL"), QStringLiteral("Ok")) >= 0);
    }));
    QCOMPARE(client().Last(Abs).Number(AbsValue), 1000.0);
    const int from = client().Count();
    MoveTo(5000);
    const int end = WaitMoveOk(from);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Ok"));
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 5000.0);
    // The client's 5000 has to leave as -5000, the opposite of the conversion made for positions
    // that come in.
    QVERIFY(sim->ReceivedCommands().contains(QStringLiteral("#GT-5000!")));
    // Looks at all updates since the server started and not only those of the move, so a single
    // negative value while connecting fails as well.
    for (const auto &u : client().Of(Abs))
        QVERIFY2(u.Number(AbsValue) >= 0, "a negative position reached the client");
}

void tst_IndiDriver::garbageLinesAndMovesStillLand()
{
    QVERIFY(Connect({QStringLiteral("--garbage"), QStringLiteral("--lf")}));
    // The targets lead out, in and out again, so the noise is met in both directions.
    for (const int target : {2000, 500, 1500}) {
        const int from = client().Count();
        MoveTo(target);
        const int end = WaitMoveOk(from);
        QVERIFY(end >= 0);
        QCOMPARE(client().Updates().at(end).state, QStringLiteral("Ok"));
        QCOMPARE(client().Updates().at(end).Number(AbsValue), double(target));
    }
    // Noise did come, and the connection never turned Alert for it.
    QVERIFY(sim->SentReplies().size() > sim->ReceivedCommands().size());
    QCOMPARE(client().Last(QStringLiteral("CONNECTION")).state, QStringLiteral("Ok"));
}

// A focuser that falls silent leaves its port in place, unlike one that is unplugged, so the loss
// can be noticed only by answers that do not come.
void tst_IndiDriver::silentFocuserTurnsAlertAndRecovers()
{
    QVERIFY(Connect({}));
    const int from = client().Count();
    // Taken before the signal, so the time measured below includes the whole delay until the
    // Alert.
    const qint64 silencedAt = client().NowMs();
    QVERIFY(sim->SendSignal(SIGUSR2));
    const int alert = client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Alert"), from, 10000);
    QVERIFY(alert >= 0);
    QVERIFY(client().Updates().at(alert).message.contains(QStringLiteral("does not answer")));
    // Silence is noticed within a few seconds (two unanswered commands).
    QVERIFY2(client().Updates().at(alert).atMs - silencedAt < 5000,
             qPrintable(QString::number(client().Updates().at(alert).atMs - silencedAt)));
    // The same signal again ends the silence.
    QVERIFY(sim->SendSignal(SIGUSR2));
    // Searches from the Alert on, because the Ok from the first connection stands earlier in the
    // list.
    QVERIFY(client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok"), alert, 20000) >= 0);
    // A state of Ok alone would not show that commands get through again, so a move has to be
    // completed as well.
    const int move = client().Count();
    MoveTo(800);
    const int end = WaitMoveOk(move);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 800.0);
}

void tst_IndiDriver::unplugAlertThenReconnect()
{
    QVERIFY(Connect({QStringLiteral("--position"), QStringLiteral("1234")}));
    const int from = client().Count();
    // The simulator has already printed lines for its start; with this count the waits below look
    // only at those that come after the signal.
    const int outputs = sim->OutputLines().size();
    // One signal is enough: the port goes away and later comes back by itself.
    QVERIFY(sim->SendSignal(SIGUSR1));
    QVERIFY(sim->WaitForOutputLine(QStringLiteral("GONE COM1"), 15000, outputs));
    const int alert = client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Alert"), from, 5000);
    QVERIFY(alert >= 0);
    QVERIFY(sim->WaitForOutputLine(QStringLiteral("READY COM1 ") + sim->PtyPath(), 15000, outputs + 1)
            || !sim->PtyPath().isEmpty());
    // The client sends nothing between the Alert and this Ok, so the driver has to find the port
    // again on its own.
    const int back = client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok"), alert, 20000);
    QVERIFY(back >= 0);
    // One message for the loss and one for the return: no flood while away.
    QCOMPARE(client().Messages(from).filter(QStringLiteral("Lost the focuser")).size(), 1);
    // The total is checked in addition to the loss message, so that repeated messages with any
    // other text fail too.
    QCOMPARE(client().Messages(from).size(), 2);
    // The position survives, and the focuser moves again.
    QCOMPARE(client().Last(Abs).Number(AbsValue), 1234.0);
    const int move = client().Count();
    MoveTo(1500);
    const int end = WaitMoveOk(move);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 1500.0);
}

void tst_IndiDriver::portHeldByTheManagerIsRefused()
{
    // The simulator is started without Connect, because the helper must hold the port before the
    // driver tries to open it.
    QVERIFY(sim->Start({}));
    // The manager's serial component (QSerialPort) holds the port.
    QProcess holder;
    // The helper opens the pseudo-terminal itself while the driver gets the link, so the refusal
    // has to work for two different names of one port.
    holder.start(QStringLiteral(MIRELTO_PORT_HOLDER), {QStringLiteral("qserialport"), sim->PtyPath()});
    QVERIFY(holder.waitForReadyRead(10000));
    // This line tells that the port is held. Without waiting for it the driver could open the port
    // first.
    QCOMPARE(holder.readLine().trimmed(), QByteArray("HELD"));

    client().SetText(Device, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim->LinkPath());
    QVERIFY(client().WaitFor(QStringLiteral("DEVICE_PORT"), QStringLiteral("Ok")) >= 0);
    const int from = client().Count();
    client().SetSwitches(Device, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Alert"), from) >= 0);
    const QStringList messages = client().Messages(from);
    QVERIFY2(!messages.filter(sim->LinkPath()).filter(QStringLiteral("in use by another program")).isEmpty(),
             qPrintable(messages.join(QLatin1Char('\n'))));
    // A refused port must not receive a single byte of a command, as it would disturb the program
    // that is using it.
    QVERIFY(sim->ReceivedCommands().isEmpty());

    // Closing the helper's input makes it finish, and waiting for its end makes sure that the port
    // is free before the next attempt.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    // Once the manager has let go, the driver connects.
    client().SetSwitches(Device, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok"), from) >= 0);
}

void tst_IndiDriver::managerRefusesThePortTheDriverHolds()
{
    QVERIFY(Connect({}));
    qputenv("MIRELTO_PORT_DIR", sim->PortDir().toLocal8Bit());
    TComPort port(1);
    QString error;
    // If no exception comes, `error` stays empty and the check at the end fails.
    try {
        port.PutString("#QP!");
    } catch (const EComPortError &e) {
        error = QString::fromUtf8(e.what());
    }
    // The variable belongs to the whole test process, so it is removed before other tests run, and
    // before the check that may return early.
    qunsetenv("MIRELTO_PORT_DIR");
    QVERIFY2(error.contains(QStringLiteral("in use by another program")), qPrintable(error));
}

void tst_IndiDriver::lockOfADefunctDriverIsTakenOver()
{
    QVERIFY(Connect({}));
    const qint64 driver = server->DriverPid();
    QVERIFY(driver > 0);
    // The lock file is derived from the real device path, so the link has to be resolved first.
    const std::string lockFile =
        TPortLockFile::PathFor(QFile::encodeName(QFileInfo(sim->LinkPath()).canonicalFilePath()).toStdString());
    if (lockFile.empty())
        QSKIP("no lock directory is writable here");
    QFile lock(QString::fromStdString(lockFile));
    QVERIFY2(lock.open(QIODevice::ReadOnly), lockFile.c_str());
    // The first line of the lock file is the process number of its holder. This also shows that
    // DriverPid gives the driver and not some other process.
    QCOMPARE(lock.readLine().trimmed(), QByteArray::number(driver));
    lock.close();

    // The driver ends without cleaning up and its server does not collect
    // it: it stays defunct under the number in the lock file, as it does
    // under a parent that is slow to reap or gone.
    const qint64 oldServer = server->ServerPid();
    // Stopped before the driver is killed, because a running server could collect its child at
    // once and no defunct process would remain.
    QVERIFY(::kill(pid_t(oldServer), SIGSTOP) == 0);
    // The destructor resumes the old server on every way out, including the return from a failed
    // check. A stopped process does not act on SIGTERM until it is continued, so cleanup() depends
    // on this.
    struct TResume {
        qint64 pid;
        ~TResume() { ::kill(pid_t(pid), SIGCONT); }
    } resume{oldServer};
    QVERIFY(::kill(pid_t(driver), SIGKILL) == 0);
    // Z is the state of a process that has ended but has not been collected by its parent. The
    // signal works asynchronously, hence the repeated check.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessState(driver), 'Z', 10000);
    // Without the leftover file the rest of the test would only show an ordinary connection and no
    // takeover.
    QVERIFY(QFile::exists(QString::fromStdString(lockFile)));

    // A new server started right away reaches the focuser.
    TIndiServerProcess next(QStringLiteral(MIRELTO_INDISERVER_PATH), QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    QString error;
    QVERIFY2(next.Start(&error), qPrintable(error));
    next.client.SetText(Device, QStringLiteral("DEVICE_PORT"), QStringLiteral("PORT"), sim->LinkPath());
    QVERIFY(next.client.WaitFor(QStringLiteral("DEVICE_PORT"), QStringLiteral("Ok")) >= 0);
    const int sent = sim->ReceivedCommands().size();
    const int from = next.client.Count();
    next.client.SetSwitches(Device, QStringLiteral("CONNECTION"), {{QStringLiteral("CONNECT"), true}});
    // Waits for the first outcome of whatever kind and not just for Ok, so that a refusal is
    // reported at once with the driver's messages and not as a time-out.
    const int at = next.client.WaitFor(
        [](const TIndiClient::TUpdate &u) {
            return u.name == QLatin1String("CONNECTION") && u.kind == QLatin1String("set")
                && u.state != QLatin1String("Busy");
        },
        from);
    QVERIFY(at >= 0);
    QVERIFY2(next.client.Updates().at(at).state == QLatin1String("Ok"),
             qPrintable(next.client.Messages(from).join(QLatin1Char('\n'))));
    // The new driver has to begin with the name question like any first connection. value(0) gives
    // an empty string if nothing was sent, which fails the comparison without reading past the
    // list.
    QCOMPARE(CommandsFrom(*sim, sent).value(0), QStringLiteral("#QN!"));
    // The lock is the new driver's now.
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readLine().trimmed(), QByteArray::number(next.DriverPid()));
}

void tst_IndiDriver::settingsSurviveARestart()
{
    // The travel is set before connecting and the reversed motion while connected, so the saved
    // file must contain settings made in both situations.
    QVERIFY(Connect({}, [&] {
        client().SetSwitches(Device, QStringLiteral("MIRELTO_TRAVEL"),
                             {{QStringLiteral("POSITIVE"), false}, {QStringLiteral("NEGATIVE"), true}});
        QVERIFY(client().WaitFor(QStringLiteral("MIRELTO_TRAVEL"), QStringLiteral("Ok")) >= 0);
    }));
    client().SetSwitches(Device, QStringLiteral("FOCUS_REVERSE_MOTION"),
                         {{QStringLiteral("INDI_ENABLED"), true}, {QStringLiteral("INDI_DISABLED"), false}});
    QVERIFY(client().WaitFor(QStringLiteral("FOCUS_REVERSE_MOTION"), QStringLiteral("Ok")) >= 0);
    client().SetSwitches(Device, QStringLiteral("CONFIG_PROCESS"), {{QStringLiteral("CONFIG_SAVE"), true}});
    // The file is read only after this Ok, as it may not have been written before.
    QVERIFY(client().WaitFor(QStringLiteral("CONFIG_PROCESS"), QStringLiteral("Ok")) >= 0);
    QFile config(server->ConfigFile(Device));
    QVERIFY2(config.open(QIODevice::ReadOnly), qPrintable(server->ConfigFile(Device)));
    const QByteArray text = config.readAll();
    QVERIFY(text.contains("MIRELTO_TRAVEL"));
    QVERIFY(text.contains("FOCUS_REVERSE_MOTION"));
    // The port is saved with the settings, and under the link path that the client entered.
    QVERIFY(text.contains(sim->LinkPath().toUtf8()));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_IndiDriver)
#include "tst_indidriver.moc"
