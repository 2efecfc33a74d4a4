// The manager's device session without any window: connection, scan, polls,
// the close wait, lost ports, step moves, presets and errors, against the
// focuser simulator and scripted fake focusers on real pseudo-terminals.

#include "FocuserSession.h"
#include "PortUtils.h"
#include "PtyPeer.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <vector>

// Lets a QVariant carry the preset enum, which presets_data() needs to put it in a test column and
// presets() to fetch it back.
Q_DECLARE_METATYPE(TFocuserSession::TPreset)

namespace {

// Turns command texts into the byte arrays a TPtyPeer records, one byte per character, so that an
// expected sequence can be compared with Commands() in one go.
QList<QByteArray> Bytes(const QStringList &texts)
{
    QList<QByteArray> out;
    for (const QString &t : texts)
        out << t.toLatin1();
    return out;
}

} // namespace

// Each test drives the session through its public calls and checks it from three sides: the
// signals it emits, the state it reports, and the bytes that reach the other end of the port.
// Nothing carries over from one data row to the next, because init() and cleanup() run around each
// of them. Peers and simulators are locals of the test, so they are gone before cleanup() runs.
class TestFocuserSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectSequence_data();
    void connectSequence();
    void nothingChosenDoesNothing();
    void pollsComeInPairsAndStayBounded();
    void scan_data();
    void scan();
    void close_data();
    void close();
    void secondCloseDuringTheWait();
    void lostPort_data();
    void lostPort();
    void stepFromShownPosition_data();
    void stepFromShownPosition();
    void presets_data();
    void presets();
    void commandsNeedAConnection_data();
    void commandsNeedAConnection();
    void unopenablePort();
    void unopenablePortEndsScan();

private:
    // A scripted focuser on COM<com> that acknowledges everything with an
    // empty line, connected and through its first poll.
    void ConnectToPeer(TPtyPeer &peer, int com = 1);

    // Declared before the session, so that even without cleanup() the session would be destroyed
    // first and the directory holding its ports last.
    std::unique_ptr<QTemporaryDir> portDir;
    std::unique_ptr<TFocuserSession> session;
};

// Runs before every data row. The environment variable is set before the session is constructed,
// so the session can't come up looking at another port directory, such as the one of the row
// before.
void TestFocuserSession::init()
{
    portDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid());
    qputenv("MIRELTO_PORT_DIR", portDir->path().toLocal8Bit());
    session = std::make_unique<TFocuserSession>();
}

// The session goes first: it may still hold a port open, and that port lives in the directory
// removed next.
void TestFocuserSession::cleanup()
{
    session.reset();
    portDir.reset();
}

// The QVERIFY macros in here return only from this helper, not from the test that called it. Each
// caller therefore has to check QTest::currentTestFailed() afterwards and return itself, or it
// would go on with a session that isn't connected.
void TestFocuserSession::ConnectToPeer(TPtyPeer &peer, int com)
{
    QVERIFY2(peer.Open(portDir->path(), com), qPrintable(peer.ErrorString()));
    // Set before the session connects, since the link holds back its next command until the last
    // one is answered. Without a reply to "#MF!" the first poll awaited below would never go out.
    peer.SetDefaultReply("\r");
    session->FillPorts();
    session->OpenClose(QStringLiteral("COM%1").arg(com));
    QVERIFY(session->IsConnected());
    QVERIFY(peer.WaitForReceived("#QP!#QT!"));
}

void TestFocuserSession::connectSequence_data()
{
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<bool>("sensor");
    QTest::newRow("temperature reading") << "21.50" << true;
    QTest::newRow("no sensor") << "99.99" << false;
}

// Follows one connection to the simulator from the port list to the decoded replies. The simulator
// starts with known values, so each signal can be checked against what was put in.
void TestFocuserSession::connectSequence()
{
    QFETCH(QString, temperature);
    QFETCH(bool, sensor);
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("1234"), QStringLiteral("--temperature"),
                        temperature, QStringLiteral("--firmware"), QStringLiteral("2.1.7"),
                        QStringLiteral("--serial"), QStringLiteral("1,2,171,255")},
                       7, portDir->path()),
             qPrintable(sim.ErrorString()));
    // The spies are in place before the first call because PortsListed and Connected are emitted
    // inside FillPorts() and OpenClose(), and are checked right after these return, with no event
    // loop in between.
    QSignalSpy listed(session.get(), &TFocuserSession::PortsListed);
    QSignalSpy connected(session.get(), &TFocuserSession::Connected);
    QSignalSpy links(session.get(), &TFocuserSession::LinkChanged);
    QSignalSpy positions(session.get(), &TFocuserSession::PositionReceived);
    QSignalSpy temperatures(session.get(), &TFocuserSession::TemperatureReceived);
    QSignalSpy noSensor(session.get(), &TFocuserSession::NoTemperatureSensor);
    QSignalSpy firmware(session.get(), &TFocuserSession::FirmwareReceived);
    QSignalSpy serial(session.get(), &TFocuserSession::SerialNumberReceived);
    QSignalSpy currents(session.get(), &TFocuserSession::CurrentsReceived);
    QSignalSpy speeds(session.get(), &TFocuserSession::SpeedsReceived);

    session->FillPorts();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).at(0).toStringList(), QStringList{QStringLiteral("COM7")});
    // Listing the ports chooses none: the session reports "AUTO" until a connection is opened,
    // then the bare number, "7" for COM7.
    QCOMPARE(session->SerialPort(), QStringLiteral("AUTO"));
    session->OpenClose(QStringLiteral("COM7"));
    QCOMPARE(connected.size(), 1);
    QVERIFY(session->IsConnected());
    QCOMPARE(session->SerialPort(), QStringLiteral("7"));
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.at(0).at(0).value<TSerialInterface *>(), session->Link());
    QVERIFY(session->Link());

    QVERIFY(sim.WaitForCommand(QStringLiteral("#QT!"), 15000, 2));
    const QStringList commands = sim.ReceivedCommands();
    QCOMPARE(commands.mid(0, 5), QStringList({"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!"}));
    // After the five commands sent once on connecting, at indexes 0 to 4, there may be nothing but
    // poll pairs. The simulator may have been caught halfway through a pair, so a last command
    // without a partner is left unchecked: with ten commands the loop checks 5 and 6, then 7 and
    // 8, and leaves 9.
    for (int i = 5; i + 1 < commands.size(); i += 2) {
        QCOMPARE(commands.at(i), QStringLiteral("#QP!"));
        QCOMPARE(commands.at(i + 1), QStringLiteral("#QT!"));
    }

    // The simulator has seen the commands by now, but its replies reach the session only through
    // the event loop, which QTRY_VERIFY keeps running.
    QTRY_VERIFY(!positions.isEmpty());
    QCOMPARE(positions.last().at(0).toInt(), 1234);
    QCOMPARE(positions.last().at(1).toString(), QStringLiteral("1234"));
    QCOMPARE(session->Position(), 1234);
    // Waits for whichever of the two signals comes. A reading of 99.99 has to arrive as
    // NoTemperatureSensor and must not show up as a temperature as well.
    QTRY_VERIFY(!temperatures.isEmpty() || !noSensor.isEmpty());
    if (sensor) {
        QVERIFY(noSensor.isEmpty());
        QCOMPARE(temperatures.last().at(0).toString(), temperature);
    } else {
        QVERIFY(temperatures.isEmpty());
    }
    QCOMPARE(firmware.size(), 1);
    QCOMPARE(firmware.at(0).at(0).toString(), QStringLiteral("2.1.7"));
    QCOMPARE(serial.size(), 1);
    // The four serial bytes given in decimal come out as two hex digits each, with leading zeros:
    // 1, 2, 171, 255 gives 01 02 AB FF.
    QCOMPARE(serial.at(0).at(0).toString(), QStringLiteral("0102ABFF"));

    // The drive settings as the focuser answered the read, in wire order.
    QString gc, gs;
    for (const QString &reply : sim.SentReplies()) {
        if (reply.startsWith(QLatin1String("GC;")))
            gc = reply;
        if (reply.startsWith(QLatin1String("GS;")))
            gs = reply;
    }
    // Drops the three-character prefix and the one end character, then splits the rest:
    // "GC;10;20;30;40" and its end character would give "10", "20", "30", "40". The values are
    // compared with the simulator's own replies, so the test doesn't depend on its default
    // settings.
    const QStringList c = gc.mid(3).chopped(1).split(u';');
    const QStringList s = gs.mid(3).chopped(1).split(u';');
    QCOMPARE(currents.size(), 1);
    QCOMPARE(speeds.size(), 1);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(currents.at(0).at(i).toInt(), c.at(i).toInt());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(speeds.at(0).at(i).toInt(), s.at(i).toInt());
}

// An empty port name must not open anything, even though a port is there to be opened. No
// LinkChanged means that no link was even created.
void TestFocuserSession::nothingChosenDoesNothing()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 2), qPrintable(peer.ErrorString()));
    QSignalSpy links(session.get(), &TFocuserSession::LinkChanged);
    session->OpenClose(QString());
    QVERIFY(!session->IsConnected());
    QVERIFY(links.isEmpty());
    QVERIFY(IsComPortPresent(2));
}

// Covers the poll in three states: not connected, connected to a focuser that doesn't answer, and
// answering again. The middle one matters most, since a poll that queued a new pair each period
// would grow the queue without end.
void TestFocuserSession::pollsComeInPairsAndStayBounded()
{
    // Before a connection the poll sends nothing.
    TPtyPeer silent;
    QVERIFY2(silent.Open(portDir->path(), 9), qPrintable(silent.ErrorString()));
    session->FillPorts();
    QTest::qWait(2 * TFocuserSession::PollInterval);
    QVERIFY(silent.Received().isEmpty());

    // A focuser that never answers: the poll keeps one pair waiting, however
    // many periods pass.
    session->OpenClose(QStringLiteral("COM9"));
    QVERIFY(silent.WaitForReceived("#MF!"));
    // Only "#MF!" is on the wire, waiting for its answer. All that follows it stays in the queue,
    // with a single poll pair at the end.
    const QStringList pair{"#GC!", "#GS!", "#QF!", "#QSN!", "#QP!", "#QT!"};
    QTRY_COMPARE(session->Link()->QueuedCommands(), pair);
    // Watches the session's own timer, found by its object name, so the test knows that polls
    // really came due. Each wait() needs a new timeout, so at least two more periods pass before
    // the queue is compared again.
    QSignalSpy polled(session->findChild<QTimer *>(QStringLiteral("PollTimer")), &QTimer::timeout);
    QVERIFY(polled.wait(2 * TFocuserSession::PollInterval));
    QVERIFY(polled.wait(2 * TFocuserSession::PollInterval));
    QCOMPARE(session->Link()->QueuedCommands(), pair);
    QCOMPARE(silent.Received(), QByteArray("#MF!"));

    // It comes to life: the rest goes out in order, then the polls in pairs.
    silent.SetDefaultReply("\r");
    silent.Send("\r");
    QVERIFY(silent.WaitForReceived("#QP!#QT!#QP!#QT!"));
    QCOMPARE(silent.Commands().mid(0, 7), Bytes({"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!", "#QP!", "#QT!"}));
}

void TestFocuserSession::scan_data()
{
    // Each port: "sim" (the simulator, a MIRELTO answering "#QM!" with qm),
    // "wrong" (answers another name), "silent" (never answers).
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<QString>("qm");
    // Index of the port where the scan should stop, or -1 if it should run through them all. The
    // port at index i is COM(i + 1), so 1 stands for COM2.
    QTest::addColumn<int>("found");
    QTest::newRow("second, not calibrated") << QStringList{"wrong", "sim"} << "0" << 1;
    QTest::newRow("second after a silent one, calibrated") << QStringList{"silent", "sim", "sim"} << "1" << 1;
    QTest::newRow("first") << QStringList{"sim"} << "0" << 0;
    QTest::newRow("none") << QStringList{"wrong", "silent"} << "0" << -1;
}

// Runs a scan over a mixed row of ports and checks both ends: where the session stops and what it
// reports, and what each port was sent on the way.
void TestFocuserSession::scan()
{
    QFETCH(QStringList, ports);
    QFETCH(QString, qm);
    QFETCH(int, found);
    // Two lists side by side, one slot per port. For each index exactly one of them is filled and
    // the other stays null, which the checks below use to tell simulators from scripted peers.
    std::vector<std::unique_ptr<TSimulatorProcess>> sims(ports.size());
    std::vector<std::unique_ptr<TPtyPeer>> peers(ports.size());
    for (int i = 0; i < ports.size(); ++i) {
        if (ports[i] == QLatin1String("sim")) {
            sims[i] = std::make_unique<TSimulatorProcess>();
            QVERIFY2(sims[i]->Start({QStringLiteral("--qm"), qm}, i + 1, portDir->path()),
                     qPrintable(sims[i]->ErrorString()));
        } else {
            peers[i] = std::make_unique<TPtyPeer>();
            QVERIFY2(peers[i]->Open(portDir->path(), i + 1), qPrintable(peers[i]->ErrorString()));
            if (ports[i] == QLatin1String("wrong")) {
                peers[i]->SetDefaultReply("\r");
                peers[i]->SetReply("#QN!", "QN;FOCUSER\r");
            }
        }
    }
    QSignalSpy chosen(session.get(), &TFocuserSession::PortChosen);
    QSignalSpy calibration(session.get(), &TFocuserSession::CalibrationNeeded);
    QSignalSpy errors(session.get(), &TFocuserSession::Error);
    session->Scan();
    QCOMPARE(session->Ports().size(), ports.size());

    if (found >= 0) {
        // The long limit leaves room for ports that never answer, which the scan can only give up
        // after waiting.
        QTRY_VERIFY_WITH_TIMEOUT(session->AutoscanSuccess() && !session->IsScanning(), 20000);
        QVERIFY(sims[found]->WaitForCommand(QStringLiteral("#QP!")));
        QVERIFY(session->IsConnected());
        QCOMPARE(session->AutoscanNextIdx(), found);
        QCOMPARE(session->SerialPort(), QString::number(found + 1));
        // A scan puts "#QN!" and "#QM!" between "#MF!" and the commands of a plain connection: the
        // name is asked first, and the settings are read only once the port has turned out to be
        // the right one.
        QCOMPARE(sims[found]->ReceivedCommands().mid(0, 7),
                 QStringList({"#MF!", "#QN!", "#QM!", "#GC!", "#GS!", "#QF!", "#QSN!"}));
        QCOMPARE(session->DidWizard(), QStringLiteral("N"));
        // A "#QM!" answer of 0 has to ask for calibration exactly once, and an answer of 1 not at
        // all.
        QTRY_COMPARE(calibration.size(), qm == QLatin1String("0") ? 1 : 0);
        for (int i = found + 1; i < ports.size(); ++i) {
            if (sims[i])
                QVERIFY(sims[i]->ReceivedCommands().isEmpty());
        }
    } else {
        // With no focuser found the index runs one past the last port, 2 for a list of two. After
        // a find it stays on the port found.
        QTRY_VERIFY_WITH_TIMEOUT(session->AutoscanNextIdx() == ports.size(), 20000);
        QVERIFY(!session->IsConnected());
        QCOMPARE(session->Link(), nullptr);
        QVERIFY(calibration.isEmpty());
    }
    // How many ports the scan should have opened. For "silent", "sim", "sim" with the find at
    // index 1 that is 2, so the third must stay untouched; with none found it is the whole list.
    const int tried = found >= 0 ? found + 1 : ports.size();
    QCOMPARE(chosen.size(), tried);
    for (int i = 0; i < tried; ++i)
        QCOMPARE(chosen.at(i).at(0).toInt(), i);
    // Ports let go were asked their name and nothing more; the rest were
    // never opened.
    for (int i = 0; i < ports.size(); ++i) {
        if (!peers[i])
            continue;
        // A silent port never acknowledges "#MF!", so the name query need not have reached it. A
        // port that answers must have been asked for its name before it was let go.
        if (i < tried)
            QVERIFY2(peers[i]->Received().startsWith(ports[i] == QLatin1String("silent") ? "#MF!" : "#MF!#QN!"),
                     peers[i]->Received().constData());
        else
            QVERIFY(peers[i]->Received().isEmpty());
        QVERIFY(!peers[i]->Received().contains("#PS!"));
        QVERIFY(!peers[i]->Received().contains("#QM!"));
        QVERIFY(IsComPortPresent(i + 1));
    }
    QVERIFY(errors.isEmpty());
}

void TestFocuserSession::close_data()
{
    QTest::addColumn<bool>("magnifier"); // the magnifier instead of Open/Close
    QTest::newRow("Open/Close: #PS! and the wait") << false;
    QTest::newRow("magnifier: at once, no #PS!") << true;
}

// Compares the two ways of letting go of a port. They differ in whether "#PS!" is sent and in how
// long the port stays open; the state they leave behind is checked by the same lines for both.
void TestFocuserSession::close()
{
    QFETCH(bool, magnifier);
    TPtyPeer peer;
    ConnectToPeer(peer, 3);
    if (QTest::currentTestFailed())
        return;
    // Waiting for a value that only a later poll can bring shows that polling is under way before
    // the close begins.
    peer.SetReply("#QP!", "555\r");
    QTRY_COMPARE(session->Position(), 555);

    QSignalSpy disconnected(session.get(), &TFocuserSession::Disconnected);
    QSignalSpy listed(session.get(), &TFocuserSession::PortsListed);
    QSignalSpy links(session.get(), &TFocuserSession::LinkChanged);
    QElapsedTimer clock;
    clock.start();
    if (magnifier) {
        // On a connected session Scan() lets go of the port within the call, so Disconnected is
        // checked without running the event loop.
        session->Scan();
        QCOMPARE(disconnected.size(), 1);
        QVERIFY(IsComPortPresent(3));
        // Gives a late "#PS!" time to turn up before its absence is checked.
        QTest::qWait(300);
        QVERIFY(!peer.Received().contains("#PS!"));
    } else {
        session->OpenClose(QStringLiteral("COM3"));
        // The port stays open, replies and polls go on.
        QVERIFY(session->IsClosing());
        QVERIFY(session->IsConnected());
        QVERIFY(peer.WaitForReceived("#PS!"));
        QTRY_VERIFY(!disconnected.isEmpty());
        // The clock was started before the close was asked for, so this is a lower bound only: a
        // port closed sooner than 300 ms after the request fails.
        QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(disconnected.size(), 1);
    }
    QVERIFY(!session->IsConnected());
    QVERIFY(!session->IsClosing());
    QCOMPARE(session->Link(), nullptr);
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.at(0).at(0).value<TSerialInterface *>(), nullptr);
    // The list is read anew with nothing chosen, and shows the port left.
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).at(0).toStringList(), QStringList{QStringLiteral("COM3")});
    QCOMPARE(listed.at(0).at(1).toBool(), false);
    QVERIFY(IsComPortPresent(3));
}

// A second request during the wait must start it again. The second comes about 100 ms after the
// first, so a 300 ms wait still counted from the first would end some 200 ms after the second and
// fail the check.
void TestFocuserSession::secondCloseDuringTheWait()
{
    TPtyPeer peer;
    ConnectToPeer(peer, 4);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy disconnected(session.get(), &TFocuserSession::Disconnected);
    QElapsedTimer clock;
    clock.start();
    session->OpenClose(QStringLiteral("COM4"));
    QTest::qWait(100);
    QVERIFY(session->IsConnected());
    const qint64 second = clock.elapsed();
    session->OpenClose(QStringLiteral("COM4"));
    // The wait ends a full wait after the second request.
    QTRY_VERIFY(!disconnected.isEmpty());
    QVERIFY2(clock.elapsed() - second >= 300, qPrintable(QString::number(clock.elapsed())));
    // Each request sends its own "#PS!", the second one included.
    QCOMPARE(peer.Received().count("#PS!"), 2);
    QCOMPARE(session->Link(), nullptr);
}

void TestFocuserSession::lostPort_data()
{
    QTest::addColumn<bool>("onWrite"); // noticed by a command written, not by the port
    QTest::newRow("noticed by the port") << false;
    QTest::newRow("noticed on a write") << true;
}

void TestFocuserSession::lostPort()
{
    QFETCH(bool, onWrite);
    TPtyPeer peer;
    ConnectToPeer(peer, 1);
    if (QTest::currentTestFailed())
        return;
    // With nothing left in the queue, the command that StoreParameters() gives below doesn't have
    // to wait behind an unanswered one and is written to the port that has gone.
    QTRY_VERIFY(session->Link()->IsQueueEmpty());
    // A second port that is still there. It must remain in the new list, and must receive nothing
    // once the session has lost COM1.
    TPtyPeer other;
    QVERIFY2(other.Open(portDir->path(), 2), qPrintable(other.ErrorString()));

    // Every signal in one log, to check their order.
    QStringList log;
    connect(session.get(), &TFocuserSession::Lost, this, [&](const QString &m) { log << "lost " + m; });
    connect(session.get(), &TFocuserSession::Error, this, [&](const QString &m) { log << "error " + m; });
    connect(session.get(), &TFocuserSession::PortsListed, this,
            [&](const QStringList &ports) { log << "listed " + ports.join(u','); });
    connect(session.get(), &TFocuserSession::LinkChanged, this,
            [&](TSerialInterface *link) { log << (link ? "link" : "no link"); });
    peer.Vanish();
    if (onWrite)
        session->StoreParameters();
    // The order is part of the contract: the link is withdrawn first, so that no receiver of the
    // later signals still holds it, then come the loss, the new list, and the error last.
    QTRY_COMPARE_WITH_TIMEOUT(log.size(), 4, 10000);
    QCOMPARE(log.at(0), QStringLiteral("no link"));
    QVERIFY2(log.at(1).startsWith(QLatin1String("lost ")) && log.at(1).contains(QLatin1String("COM1")),
             qPrintable(log.at(1)));
    QCOMPARE(log.at(2), QStringLiteral("listed COM2"));
    // mid(5) cuts off the "lost " put in front by the log, leaving the message itself: Error has
    // to repeat the text of Lost word for word.
    QCOMPARE(log.at(3), QStringLiteral("error ") + log.at(1).mid(5));
    QVERIFY(!session->IsConnected());
    QCOMPARE(session->Link(), nullptr);
    // Once only, however many polls would have come since, and nothing goes
    // to another port.
    QTest::qWait(3 * TFocuserSession::PollInterval);
    QCOMPARE(log.size(), 4);
    QVERIFY(other.Received().isEmpty());
}

// The target is the position plus multiplier times step, with the sign turned round when reversed.
// From 100 with +10 and a step of 20 that is 100 + 200 = 300; reversed it is 100 - 200 = -100.
// Negative targets go out as they are, not cut off at zero.
void TestFocuserSession::stepFromShownPosition_data()
{
    QTest::addColumn<QByteArray>("positionReply"); // empty: no position reply yet
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<int>("multiplier");
    QTest::addColumn<int>("step");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("before any reply: from 0") << QByteArray() << false << 1 << 20 << QByteArray("#GT20!");
    QTest::newRow("+") << QByteArray("100") << false << 1 << 20 << QByteArray("#GT120!");
    QTest::newRow("-") << QByteArray("100") << false << -1 << 20 << QByteArray("#GT80!");
    QTest::newRow("+10") << QByteArray("100") << false << 10 << 20 << QByteArray("#GT300!");
    QTest::newRow("-10 below zero") << QByteArray("100") << false << -10 << 20 << QByteArray("#GT-100!");
    QTest::newRow("reversed +") << QByteArray("100") << true << 1 << 20 << QByteArray("#GT80!");
    QTest::newRow("reversed +10") << QByteArray("100") << true << 10 << 20 << QByteArray("#GT-100!");
    QTest::newRow("negative position") << QByteArray("-5") << false << 1 << 1 << QByteArray("#GT-4!");
    QTest::newRow("not an integer: from 0") << QByteArray("12ab") << false << 1 << 7 << QByteArray("#GT7!");
    QTest::newRow("empty reply: from 0") << QByteArray("") << false << -1 << 3 << QByteArray("#GT-3!");
    // One step up from the largest 32-bit value, 2147483647, is expected to come out as the
    // smallest, -2147483648.
    QTest::newRow("wraps at 32 bits") << QByteArray("2147483647") << false << 1 << 1
                                      << QByteArray("#GT-2147483648!");
}

void TestFocuserSession::stepFromShownPosition()
{
    QFETCH(QByteArray, positionReply);
    QFETCH(bool, reversed);
    QFETCH(int, multiplier);
    QFETCH(int, step);
    QFETCH(QByteArray, command);
    // A null array and an empty one mean different things here. QByteArray() is null and stands
    // for a focuser that hasn't answered; QByteArray("") is empty but not null and stands for a
    // reply of just the end character.
    const bool answered = !positionReply.isNull();
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 5), qPrintable(peer.ErrorString()));
    peer.SetDefaultReply("\r");
    peer.SetReply("#QP!", answered ? positionReply + "\r" : QByteArray());
    QSignalSpy positions(session.get(), &TFocuserSession::PositionReceived);
    session->FillPorts();
    session->OpenClose(QStringLiteral("COM5"));
    if (answered) {
        QTRY_VERIFY(!positions.isEmpty());
        // The text is passed on just as it was received, even "12ab", while the number beside it
        // falls back to 0.
        QCOMPARE(positions.last().at(1).toString(), QString::fromLatin1(positionReply));
        // What is shown and what the steps start from are one.
        QCOMPARE(positions.last().at(0).toInt(), session->Position());
    } else {
        QVERIFY(peer.WaitForReceived("#QP!"));
        QCOMPARE(session->Position(), 0);
    }
    // Has to come before Step(), which uses the direction in force when it is called.
    if (reversed)
        session->Reverse();
    QCOMPARE(session->DirectionFactor(), reversed ? -1 : 1);
    session->Step(multiplier, step);
    // Sent behind what is queued (a silent "#QP!" holds it back for good).
    if (answered) {
        // With answers coming in, the move reaches the peer sooner or later. Without an answer to
        // "#QP!" it can't leave the queue, so there it is looked for in the queue instead.
        QTRY_VERIFY(peer.Commands().contains(command));
    } else {
        QTRY_VERIFY(session->Link()->QueuedCommands().contains(QString::fromLatin1(command)));
    }
}

// Each wire text holds four currents, then three speeds, then the two reads that fetch the
// settings back from the focuser. Light and Fast and Default are expected to send the same values.
void TestFocuserSession::presets_data()
{
    QTest::addColumn<TFocuserSession::TPreset>("preset");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("Light and Fast") << TFocuserSession::TPreset::LightAndFast
                                    << QByteArray("#SC;10;10;10;10!#SS;138;65;138!#GC!#GS!");
    QTest::newRow("Medium") << TFocuserSession::TPreset::Medium << QByteArray("#SC;15;15;15;15!#SS;70;40;70!#GC!#GS!");
    QTest::newRow("Heavy and Slow") << TFocuserSession::TPreset::HeavyAndSlow
                                    << QByteArray("#SC;20;20;20;20!#SS;50;25;50!#GC!#GS!");
    QTest::newRow("Default") << TFocuserSession::TPreset::Default
                             << QByteArray("#SC;10;10;10;10!#SS;138;65;138!#GC!#GS!");
}

void TestFocuserSession::presets()
{
    QFETCH(TFocuserSession::TPreset, preset);
    QFETCH(QByteArray, wire);
    TPtyPeer peer;
    ConnectToPeer(peer, 6);
    if (QTest::currentTestFailed())
        return;
    // The preset's values go out as they are; the window's spins are what
    // bring a hold current of 15 or 20 down to 10.
    session->SendDriveSettings(TFocuserSession::PresetValues(preset));
    // The text is matched as one unbroken run, so a poll slipping in between the four commands
    // would fail the test too.
    QVERIFY2(peer.WaitForReceived(wire), peer.Received().constData());
}

void TestFocuserSession::commandsNeedAConnection_data()
{
    QTest::addColumn<int>("action");
    // The order has to match the case numbers in commandsNeedAConnection(), since a row passes
    // only its index. A new action needs a name here, a higher loop limit and a case there.
    const char *names[] = {"step", "go to", "set reference", "lock", "stop", "save", "read", "send"};
    for (int i = 0; i < 8; ++i)
        QTest::newRow(names[i]) << i;
}

void TestFocuserSession::commandsNeedAConnection()
{
    // A focuser connected and closed again: no operator command reaches it
    // any more, nor a new link.
    QFETCH(int, action);
    TPtyPeer peer;
    ConnectToPeer(peer, 8);
    if (QTest::currentTestFailed())
        return;
    session->Scan(); // the magnifier lets go at once
    QVERIFY(!session->IsConnected());
    // Clears away the traffic of the connection, so that whatever is received from here on must
    // come from the action under test or from a poll that didn't stop.
    peer.ClearReceived();
    QSignalSpy links(session.get(), &TFocuserSession::LinkChanged);
    switch (action) {
    case 0: session->Step(1, 20); break;
    case 1: session->GoTo(5); break;
    case 2: session->SetReference(5); break;
    case 3: session->ToggleLock(); break;
    case 4: session->Stop(); break;
    case 5: session->StoreParameters(); break;
    case 6: session->ReadDriveSettings(); break;
    case 7: session->SendDriveSettings(TFocuserSession::PresetValues(TFocuserSession::TPreset::Default)); break;
    }
    QTest::qWait(2 * TFocuserSession::PollInterval);
    QVERIFY(peer.Received().isEmpty());
    QVERIFY(links.isEmpty());
    // Matters for ToggleLock(): without a connection it must not flip the session's own lock state
    // either.
    QVERIFY(!session->Locked());
    QVERIFY(IsComPortPresent(8));
}

// A port that can't be opened has to give one error naming it and leave the session unconnected,
// yet able to connect once the port is back.
void TestFocuserSession::unopenablePort()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(portDir->path(), 6), qPrintable(peer.ErrorString()));
    session->FillPorts();
    peer.Vanish(); // unplugged between the listing and the click
    QSignalSpy errors(session.get(), &TFocuserSession::Error);
    QSignalSpy connected(session.get(), &TFocuserSession::Connected);
    session->OpenClose(QStringLiteral("COM6"));
    // The error is raised inside OpenClose() itself, so it is counted before any event is
    // processed.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).at(0).toString().contains(QLatin1String("COM6")), qPrintable(errors.at(0).at(0).toString()));
    QVERIFY(connected.isEmpty());
    QVERIFY(!session->IsConnected());
    // The polls leave the failed link alone.
    QTest::qWait(2 * TFocuserSession::PollInterval);
    QCOMPARE(errors.size(), 1);

    // Plugged in again: a new link takes the failed one's place.
    TPtyPeer back;
    // A new peer under the same number, so the session is asked for the very name that failed
    // before. The error count at the end must still be 1.
    QVERIFY2(back.Open(portDir->path(), 6), qPrintable(back.ErrorString()));
    back.SetDefaultReply("\r");
    session->OpenClose(QStringLiteral("COM6"));
    QCOMPARE(connected.size(), 1);
    QVERIFY(back.WaitForReceived("#MF!#GC!#GS!#QF!#QSN!"));
    QCOMPARE(errors.size(), 1);
}

// While a port that answers wrongly or not at all is passed over, one that can't be opened stops
// the scan: the port after it must not be tried.
void TestFocuserSession::unopenablePortEndsScan()
{
    TPtyPeer gone;
    QVERIFY2(gone.Open(portDir->path(), 1), qPrintable(gone.ErrorString()));
    TPtyPeer next;
    QVERIFY2(next.Open(portDir->path(), 2), qPrintable(next.ErrorString()));
    next.SetDefaultReply("\r");
    QSignalSpy errors(session.get(), &TFocuserSession::Error);
    // Gone after the scan has listed the ports, before it opens the first.
    connect(session.get(), &TFocuserSession::PortChosen, this, [&](int index) {
        if (index == 0)
            gone.Vanish();
    });
    session->Scan();
    // Scan() tries the first port before it returns, so the error is already there.
    QCOMPARE(errors.size(), 1);
    QVERIFY(!session->IsScanning());
    // Two scan steps is long enough for a scan still running to have moved on to COM2.
    QTest::qWait(2 * TFocuserSession::ScanStepTime);
    QVERIFY(next.Received().isEmpty());
    // The index stays on the port that failed, unlike a scan that found nothing, which ends one
    // past the last.
    QCOMPARE(session->AutoscanNextIdx(), 0);
}

// Supplies a main() with a QCoreApplication: the timers, signals and QTRY macros need its event
// loop, but no display is required.
QTEST_GUILESS_MAIN(TestFocuserSession)
#include "tst_focusersession.moc"
