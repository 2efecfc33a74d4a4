// The Alpaca server as the focuser's hub, end to end: the simulated focuser
// behind one server, used at the same time by the manager's session, a
// standard Alpaca client and the INDI driver under indiserver. Each sees the
// others' moves, every answer is its own request's, the wire carries one
// command at a time, and every client lives through an unplug behind the
// server; a server that goes away is a lost port for the manager.

#include "HubRig.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

// A helper's failed check ends the test function too.
#define RETURN_IF_FAILED()                                                                                             \
    do {                                                                                                               \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

const QString Abs = QStringLiteral("ABS_FOCUS_POSITION");
const QString AbsValue = QStringLiteral("FOCUS_ABSOLUTE_POSITION");

// What the manager was told, all of it: every position and temperature
// reply must be one (an answer to another command would not be).
struct TManagerWatch
{
    explicit TManagerWatch(TFocuserSession &session)
    {
        QObject::connect(&session, &TFocuserSession::PositionReceived, &session,
                         [this](qint32 position, const QString &text) {
                             positions.append(position);
                             positionTexts.append(text);
                         });
        QObject::connect(&session, &TFocuserSession::TemperatureReceived, &session,
                         [this](const QString &reading) { temperatures.append(reading); });
        QObject::connect(&session, &TFocuserSession::Lost, &session,
                         [this](const QString &message) { lost.append(message); });
    }
    QList<qint32> positions;
    QStringList positionTexts;
    QStringList temperatures;
    QStringList lost;
};

} // namespace

class tst_Hub : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void threeClientsShareOneFocuser();
    void unplugBehindTheServer();
    void serverGoneIsALostPortForTheManager();

private:
    // Waits until the manager, the Alpaca client and the INDI driver all
    // see the focuser standing at `position`.
    void AllSee(int position);
    // The INDI driver moves the focuser and waits for its Ok there.
    void IndiMoves(int target);

    std::unique_ptr<THubRig> rig;
    std::unique_ptr<TManagerWatch> watch;
};

void tst_Hub::init()
{
    rig = std::make_unique<THubRig>();
    // Replies take a few milliseconds, as a real focuser's do: a command sent
    // before the previous one was answered shows in the simulator's log.
    QVERIFY2(rig->Start({QStringLiteral("--delay"), QStringLiteral("2"), QStringLiteral("--speed"),
                         QStringLiteral("5000"), QStringLiteral("--position"), QStringLiteral("1000")}),
             qPrintable(rig->ErrorString()));
    QVERIFY2(rig->ConnectManager(), qPrintable(rig->ErrorString()));
    watch = std::make_unique<TManagerWatch>(*rig->manager);
    QVERIFY2(rig->ConnectIndi(), qPrintable(rig->ErrorString()));
}

void tst_Hub::cleanup()
{
    if (QTest::currentTestFailed() && rig) {
        qWarning().noquote() << "simulator log:\n" << rig->sim.LogLines().join(QLatin1Char('\n'));
        if (rig->indi)
            qWarning().noquote() << "indiserver log:\n" << rig->indi->Log();
        if (rig->server)
            qWarning().noquote() << "server:\n" << rig->server->StandardError();
    }
    watch.reset();
    rig.reset();
}

void tst_Hub::AllSee(int position)
{
    QTRY_COMPARE_WITH_TIMEOUT(rig->Alpaca("GET", "position").Member(QStringLiteral("Value")).toInt(), position, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(rig->Alpaca("GET", "ismoving").Member(QStringLiteral("Value")), QJsonValue(false), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(watch->positions.isEmpty() ? -1 : watch->positions.last(), position, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(rig->IndiPosition(), double(position), 15000);
}

void tst_Hub::IndiMoves(int target)
{
    TIndiClient &indi = rig->Indi();
    const int from = indi.Count();
    indi.SetNumbers(THubRig::IndiDevice, Abs, {{AbsValue, double(target)}});
    const int end = indi.WaitFor(
        [](const TIndiClient::TUpdate &u) {
            return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.kind == QLatin1String("set")
                && (u.state == QLatin1String("Ok") || u.state == QLatin1String("Alert"));
        },
        from, 30000);
    QVERIFY(end >= 0);
    QCOMPARE(indi.Updates().at(end).state, QStringLiteral("Ok"));
    QCOMPARE(indi.Updates().at(end).Number(AbsValue), double(target));
}

void tst_Hub::threeClientsShareOneFocuser()
{
    AllSee(1000);
    RETURN_IF_FAILED();

    // Each client moves in turn; the other two see it.
    rig->manager->GoTo(3000);
    AllSee(3000);
    RETURN_IF_FAILED();

    bool matches = false;
    const auto moved = rig->Alpaca("PUT", "move", "Position=5000", &matches);
    QVERIFY(matches);
    QCOMPARE(moved.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    AllSee(5000);
    RETURN_IF_FAILED();

    IndiMoves(2000);
    RETURN_IF_FAILED();
    AllSee(2000);
    RETURN_IF_FAILED();

    // While the manager and the driver poll, the standard client's own
    // commands through the action get their own replies, each its request's.
    const QList<QPair<QString, QRegularExpression>> asked = {
        {QStringLiteral("#QF!"), QRegularExpression(QStringLiteral("^2\\.1\\.0$"))},
        {QStringLiteral("#QSN!"), QRegularExpression(QStringLiteral("^QSN(;\\d+)+!$"))},
        {QStringLiteral("#GS!"), QRegularExpression(QStringLiteral("^GS;\\d+;\\d+;\\d+!$"))},
        {QStringLiteral("#GC!"), QRegularExpression(QStringLiteral("^GC;\\d+;\\d+;\\d+;\\d+!$"))},
        {QStringLiteral("#QP!"), QRegularExpression(QStringLiteral("^2000$"))},
        {QStringLiteral("#QM!"), QRegularExpression(QStringLiteral("^QM;\\d!$"))},
    };
    for (int round = 0; round < 5; ++round) {
        for (const auto &[command, reply] : asked) {
            const QString value = rig->Action(command, &matches);
            QVERIFY2(matches, qPrintable(command));
            QVERIFY2(reply.match(value).hasMatch(), qPrintable(command + QStringLiteral(" -> ") + value));
        }
    }

    // The manager was only ever told positions and temperatures in answer
    // to its polls, never another command's reply.
    QVERIFY(!watch->positionTexts.isEmpty());
    for (const QString &text : std::as_const(watch->positionTexts))
        QVERIFY2(QRegularExpression(QStringLiteral("^-?\\d+$")).match(text).hasMatch(), qPrintable(text));
    QVERIFY(!watch->temperatures.isEmpty());
    for (const QString &t : std::as_const(watch->temperatures))
        QVERIFY2(QRegularExpression(QStringLiteral("^-?\\d+\\.\\d+$")).match(t).hasMatch(), qPrintable(t));
    // The driver never missed a reply (it says so when it does).
    QVERIFY2(rig->Indi().Messages().filter(QStringLiteral("No answer")).isEmpty(),
             qPrintable(rig->Indi().Messages().join(QLatin1Char('\n'))));
    QVERIFY(watch->lost.isEmpty());

    // One command at a time on the wire, whoever asked.
    QCOMPARE(rig->sim.FirstOverlap(), QString());
    const QStringList wire = rig->sim.ReceivedCommands();
    QVERIFY(wire.contains(QStringLiteral("#GT3000!")));
    QVERIFY(wire.contains(QStringLiteral("#GT5000!")));
    QVERIFY(wire.contains(QStringLiteral("#GT2000!")));
}

void tst_Hub::unplugBehindTheServer()
{
    AllSee(1000);
    RETURN_IF_FAILED();
    TIndiClient &indi = rig->Indi();
    const int from = indi.Count();
    const int outputs = rig->sim.OutputLines().size();
    // Unplugged, and plugged back in a second later.
    QVERIFY(rig->sim.SendSignal(SIGUSR1));
    QVERIFY(rig->sim.WaitForOutputLine(QStringLiteral("GONE COM1"), 15000, outputs));

    // The manager shows the loss as it does a lost port, the driver turns
    // Alert, and the standard client is told the focuser is not connected.
    QTRY_VERIFY_WITH_TIMEOUT(!watch->lost.isEmpty(), 15000);
    QVERIFY(!rig->manager->IsConnected());
    const int alert = indi.WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Alert"), from, 15000);
    QVERIFY(alert >= 0);

    // Back: the server has the focuser again by itself, the driver
    // reconnects by itself, the manager connects again.
    QTRY_COMPARE_WITH_TIMEOUT(rig->Alpaca("GET", "connected").Member(QStringLiteral("Value")), QJsonValue(true), 30000);
    QVERIFY(indi.WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok"), alert, 30000) >= 0);
    QSignalSpy connected(rig->manager.get(), &TFocuserSession::Connected);
    QSignalSpy polled(rig->manager.get(), &TFocuserSession::PositionReceived);
    rig->manager->OpenClose(rig->ManagerItem());
    QTRY_VERIFY_WITH_TIMEOUT(!connected.isEmpty(), 20000);
    // Its connect sequence frees the motor ("#MF!"), which stops a move: the
    // next move waits until the sequence is through and the polls run.
    QTRY_VERIFY_WITH_TIMEOUT(!polled.isEmpty(), 20000);

    // And all three use it again.
    bool matches = false;
    QCOMPARE(rig->Alpaca("PUT", "move", "Position=4000", &matches).Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QVERIFY(matches);
    AllSee(4000);
    RETURN_IF_FAILED();
    IndiMoves(2500);
    RETURN_IF_FAILED();
    AllSee(2500);
    RETURN_IF_FAILED();
    rig->manager->GoTo(1500);
    AllSee(1500);
    RETURN_IF_FAILED();
    QCOMPARE(rig->sim.FirstOverlap(), QString());
}

void tst_Hub::serverGoneIsALostPortForTheManager()
{
    QSignalSpy error(rig->manager.get(), &TFocuserSession::Error);
    TIndiClient &indi = rig->Indi();
    const int from = indi.Count();
    rig->StopServer();
    QTRY_VERIFY_WITH_TIMEOUT(!watch->lost.isEmpty(), 15000);
    QVERIFY(!rig->manager->IsConnected());
    // The user is told, as for a port that went away.
    QTRY_VERIFY_WITH_TIMEOUT(!error.isEmpty(), 15000);
    // The driver too.
    QVERIFY(indi.WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Alert"), from, 15000) >= 0);
}

QTEST_GUILESS_MAIN(tst_Hub)
#include "tst_hub.moc"
