// The manager's device session with a focuser behind a real MireltoAlpaca
// server, without any window: the simulator on a pseudo-terminal is the
// server's focuser, and the session reaches it through the server's
// "MireltoCommand" action. The connect sequence, polls, a move, the drive
// settings, the close sequence, losses (the server stopped, the focuser
// unplugged behind it, another client disconnecting it), discovery on the
// loopback address, a server given by address kept in the settings file,
// and the scan.

#include "AlpacaServerProcess.h"
#include "FocuserSession.h"
#include "SimulatorProcess.h"
#include "WireLogCapture.h"

#include <QFile>
#include <QRegularExpression>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// The commands the simulator received after the first `from`, without the
// polls (the server polls position and temperature on its own).
QStringList CommandsAfter(const TSimulatorProcess &sim, qsizetype from)
{
    QStringList out;
    const QStringList all = sim.ReceivedCommands();
    for (qsizetype i = from; i < all.size(); ++i)
        if (all.at(i) != QLatin1String("#QP!") && all.at(i) != QLatin1String("#QT!"))
            out << all.at(i);
    return out;
}

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestNetworkFocuser : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectSequenceThroughTheServer_data();
    void connectSequenceThroughTheServer();
    void wireLogNamesTheServersFocuser();
    void pollsMoveAndDriveSettings();
    void closeLeavesTheServerConnected();
    void lossShowsAsALostPort_data();
    void lossShowsAsALostPort();
    void unreachableServerIsALostPort();
    void discoveryFillsTheList();
    void discoveryPassesByTheProxy();
    void serverGivenByAddressIsKept();
    void scanFindsTheNetworkFocuser();
    void scanPassesOverAFailingNetworkFocuser();

private:
    bool StartServer(const QStringList &simArgs = {});
    QString Item() const { return QStringLiteral("127.0.0.1:%1/0").arg(server->HttpPort()); }
    QString ServerText() const { return QStringLiteral("127.0.0.1:%1").arg(server->HttpPort()); }
    bool ServerConnected();
    void ConnectSession();

    std::unique_ptr<QTemporaryDir> portDir;
    std::unique_ptr<TSimulatorProcess> sim;
    std::unique_ptr<TAlpacaServerProcess> server;
    std::unique_ptr<TFocuserSession> session;
};

void TestNetworkFocuser::init()
{
    // No COM port: the list holds the network focusers alone.
    portDir = std::make_unique<QTemporaryDir>();
    QVERIFY(portDir->isValid());
    qputenv("MIRELTO_PORT_DIR", portDir->path().toLocal8Bit());
    QFile::remove(TFocuserSession::SettingsFileName());
    session = std::make_unique<TFocuserSession>();
    session->SetDiscoveryPort(0);
}

void TestNetworkFocuser::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::DefaultProxy);
    session.reset();
    server.reset();
    sim.reset();
    portDir.reset();
    QFile::remove(TFocuserSession::SettingsFileName());
}

bool TestNetworkFocuser::StartServer(const QStringList &simArgs)
{
    sim = std::make_unique<TSimulatorProcess>();
    if (!sim->Start(simArgs)) {
        qWarning("%s", qPrintable(sim->ErrorString()));
        return false;
    }
    server = std::make_unique<TAlpacaServerProcess>();
    if (!server->Start(sim->LinkPath())) {
        qWarning("%s", qPrintable(server->ErrorString()));
        return false;
    }
    return true;
}

bool TestNetworkFocuser::ServerConnected()
{
    const auto r = server->Call("GET", "/api/v1/focuser/0/connected");
    return r.Member(QStringLiteral("Value")).toBool();
}

void TestNetworkFocuser::ConnectSession()
{
    QSignalSpy positions(session.get(), &TFocuserSession::PositionReceived);
    session->OpenClose(Item());
    QVERIFY(session->IsConnected());
    QVERIFY(QTest::qWaitFor([&] { return positions.count() > 0; }, 20000));
}

void TestNetworkFocuser::connectSequenceThroughTheServer_data()
{
    QTest::addColumn<bool>("connectedBefore");
    QTest::newRow("server's focuser connected") << true;
    // The manager connects the server's focuser itself when nobody has.
    QTest::newRow("server's focuser not connected") << false;
}

void TestNetworkFocuser::connectSequenceThroughTheServer()
{
    QFETCH(bool, connectedBefore);
    QVERIFY(StartServer({QStringLiteral("--position"), QStringLiteral("1234"), QStringLiteral("--firmware"),
                         QStringLiteral("2.1.7"), QStringLiteral("--serial"), QStringLiteral("1,2,171,255")}));
    if (connectedBefore) {
        QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
        QVERIFY(ServerConnected());
    } else {
        QVERIFY(!ServerConnected());
    }
    const qsizetype before = sim->ReceivedCommands().size();

    QSignalSpy connected(session.get(), &TFocuserSession::Connected);
    QSignalSpy positions(session.get(), &TFocuserSession::PositionReceived);
    QSignalSpy firmware(session.get(), &TFocuserSession::FirmwareReceived);
    QSignalSpy serial(session.get(), &TFocuserSession::SerialNumberReceived);
    QSignalSpy currents(session.get(), &TFocuserSession::CurrentsReceived);
    QSignalSpy speeds(session.get(), &TFocuserSession::SpeedsReceived);
    QSignalSpy lost(session.get(), &TFocuserSession::Lost);
    session->OpenClose(Item());
    QVERIFY(session->IsConnected());
    QCOMPARE(connected.count(), 1);
    QCOMPARE(session->SerialPort(), Item());

    QVERIFY2(QTest::qWaitFor([&] { return serial.count() > 0 && positions.count() > 0; }, 20000),
             qPrintable(sim->ReceivedCommands().join(u' ')));
    QVERIFY(lost.isEmpty());
    QVERIFY(ServerConnected());
    QCOMPARE(firmware.value(0).value(0).toString(), QStringLiteral("2.1.7"));
    QCOMPARE(serial.value(0).value(0).toString(), QStringLiteral("0102ABFF"));
    QCOMPARE(positions.last().value(0).toInt(), 1234);
    QCOMPARE(currents.count(), 1);
    QCOMPARE(speeds.count(), 1);
    // The manager's connect sequence reached the focuser in its order. When
    // the server connected the focuser for the manager, its own handshake
    // comes first; the manager's commands are the last five.
    QStringList got = CommandsAfter(*sim, before);
    const QStringList sequence{QStringLiteral("#MF!"), QStringLiteral("#GC!"), QStringLiteral("#GS!"),
                               QStringLiteral("#QF!"), QStringLiteral("#QSN!")};
    if (connectedBefore)
        QCOMPARE(got, sequence);
    else
        QCOMPARE(got.mid(got.size() - sequence.size()), sequence);
}

void TestNetworkFocuser::wireLogNamesTheServersFocuser()
{
    // Through a server, the wire log names the focuser as the port list does.
    const TWireLogCapture capture;
    QVERIFY(StartServer({QStringLiteral("--position"), QStringLiteral("4321")}));
    ConnectSession();
    const QString port = QLatin1Char(' ') + Item() + QLatin1Char(' ');
    QVERIFY2(!capture.Lines().filter(port + QStringLiteral("-> #MF!")).isEmpty(), qPrintable(capture.Text()));
    QVERIFY2(!capture.Lines().filter(QRegularExpression(QRegularExpression::escape(port) + QStringLiteral("<- 4321$"))).isEmpty(),
             qPrintable(capture.Text()));
}

void TestNetworkFocuser::pollsMoveAndDriveSettings()
{
    QVERIFY(StartServer({QStringLiteral("--position"), QStringLiteral("100"), QStringLiteral("--speed"),
                         QStringLiteral("5000")}));
    ConnectSession();
    if (QTest::currentTestFailed())
        return;
    QSignalSpy positions(session.get(), &TFocuserSession::PositionReceived);
    QSignalSpy temperatures(session.get(), &TFocuserSession::TemperatureReceived);
    // Polls go on through the server.
    QVERIFY(QTest::qWaitFor([&] { return positions.count() >= 3 && temperatures.count() >= 3; }, 20000));

    // A move: the focuser receives it and the polls show it arriving.
    session->GoTo(3000);
    QVERIFY2(sim->WaitForCommand(QStringLiteral("#GT3000!"), 15000), qPrintable(sim->ReceivedCommands().join(u' ')));
    QVERIFY(QTest::qWaitFor([&] { return session->Position() == 3000; }, 30000));
    // The step buttons move from there.
    session->Step(1, 20);
    QVERIFY(sim->WaitForCommand(QStringLiteral("#GT3020!"), 15000));

    // The drive settings, written and read back.
    QSignalSpy currents(session.get(), &TFocuserSession::CurrentsReceived);
    QSignalSpy speeds(session.get(), &TFocuserSession::SpeedsReceived);
    TFocuserSession::TDriveSettings values = TFocuserSession::PresetValues(TFocuserSession::TPreset::HeavyAndSlow);
    values.currents.run = 77;
    values.speeds.decel = 33;
    session->SendDriveSettings(values);
    QVERIFY(QTest::qWaitFor([&] { return !currents.isEmpty() && !speeds.isEmpty(); }, 15000));
    const QList<QVariant> c = currents.last();
    QCOMPARE(c.value(0).toInt(), values.currents.hold);
    QCOMPARE(c.value(1).toInt(), 77);
    QCOMPARE(c.value(2).toInt(), values.currents.accel);
    QCOMPARE(c.value(3).toInt(), values.currents.decel);
    const QList<QVariant> s = speeds.last();
    QCOMPARE(s.value(0).toInt(), values.speeds.accel);
    QCOMPARE(s.value(1).toInt(), values.speeds.run);
    QCOMPARE(s.value(2).toInt(), 33);

    // Lock, stop and store go through as well.
    session->ToggleLock();
    QVERIFY(sim->WaitForCommand(QStringLiteral("#MA!"), 15000));
    session->StoreParameters();
    QVERIFY(sim->WaitForCommand(QStringLiteral("#PS!"), 15000));
}

void TestNetworkFocuser::closeLeavesTheServerConnected()
{
    QVERIFY(StartServer());
    ConnectSession();
    if (QTest::currentTestFailed())
        return;
    QSignalSpy disconnected(session.get(), &TFocuserSession::Disconnected);
    const int stores = sim->ReceivedCommands().count(QStringLiteral("#PS!"));
    session->OpenClose(Item());
    QVERIFY(disconnected.wait(5000));
    QVERIFY(!session->IsConnected());
    // "#PS!" went out before the link was freed, and reached the focuser.
    QVERIFY(sim->WaitForCommand(QStringLiteral("#PS!"), 15000, stores + 1));
    // Other clients may still use the focuser: the manager leaves it connected.
    QVERIFY(ServerConnected());
}

void TestNetworkFocuser::lossShowsAsALostPort_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("server stopped") << "stop";
    QTest::newRow("focuser unplugged behind the server") << "unplug";
    QTest::newRow("another client disconnects the focuser") << "disconnect";
}

void TestNetworkFocuser::lossShowsAsALostPort()
{
    QFETCH(QString, how);
    QVERIFY(StartServer());
    ConnectSession();
    if (QTest::currentTestFailed())
        return;
    const QString serverText = ServerText();
    QSignalSpy lost(session.get(), &TFocuserSession::Lost);
    QSignalSpy errors(session.get(), &TFocuserSession::Error);
    QSignalSpy links(session.get(), &TFocuserSession::LinkChanged);
    if (how == QLatin1String("stop"))
        server->Stop();
    else if (how == QLatin1String("unplug"))
        QVERIFY(sim->SendSignal(SIGUSR1));
    else
        QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=false").Member(QStringLiteral("ErrorNumber")).toInt(), 0);

    QVERIFY(lost.wait(20000));
    QCOMPARE(lost.count(), 1);
    const QString message = lost.value(0).value(0).toString();
    QVERIFY2(message.contains(serverText), qPrintable(message));
    QVERIFY(!session->IsConnected());
    QCOMPARE(session->Link(), nullptr);
    QVERIFY(!links.isEmpty());
    QCOMPARE(links.last().value(0).value<TSerialInterface *>(), nullptr);
    // The user hears of it once, in the same words, as of a lost serial port.
    QVERIFY(errors.wait(5000));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.value(0).value(0).toString(), message);
}

void TestNetworkFocuser::unreachableServerIsALostPort()
{
    // A server that is not there (the port of one that has ended): the
    // connection is refused, and the connection made is lost at once.
    QVERIFY(StartServer());
    const QString item = Item();
    server->Stop();
    QSignalSpy lost(session.get(), &TFocuserSession::Lost);
    session->OpenClose(item);
    QVERIFY(lost.wait(20000));
    QVERIFY2(lost.value(0).value(0).toString().contains(item.section(u'/', 0, 0)),
             qPrintable(lost.value(0).value(0).toString()));
    QVERIFY(!session->IsConnected());
}

void TestNetworkFocuser::discoveryFillsTheList()
{
    QVERIFY(StartServer());
    session->SetDiscoveryPort(server->DiscoveryPort());
    QSignalSpy listed(session.get(), &TFocuserSession::PortsListed);
    session->FillPorts();
    // The COM ports at once (none here), with nothing chosen...
    QCOMPARE(listed.count(), 1);
    QCOMPARE(listed.value(0).value(0).toStringList(), QStringList());
    QCOMPARE(listed.value(0).value(1).toBool(), false);
    QVERIFY(session->IsSearching());
    // ... then the server's focuser as it answers, the choice kept.
    QVERIFY(QTest::qWaitFor([&] { return session->Ports().contains(Item()); }, 10000));
    QCOMPARE(session->Ports(), QStringList{Item()});
    QCOMPARE(listed.last().value(0).toStringList(), QStringList{Item()});
    QCOMPARE(listed.last().value(1).toBool(), true);
    QVERIFY2(session->PortDescription(Item()).startsWith(QLatin1String("MIRELTO")),
             qPrintable(session->PortDescription(Item())));
    QVERIFY(session->PortDescription(Item()).contains(ServerText()));
    QVERIFY(QTest::qWaitFor([&] { return !session->IsSearching(); }, 10000));
    // Found once, though it answers twice (the datagram goes out twice).
    QCOMPARE(session->Ports().count(Item()), 1);
    // Nothing was remembered: discovery finds servers anew every time.
    QVERIFY(!QFile::exists(TFocuserSession::SettingsFileName()));
}

void TestNetworkFocuser::discoveryPassesByTheProxy()
{
    // A proxy (here one that nobody answers for) is for reaching servers
    // elsewhere; the discovery datagram is for the machine and its own
    // networks, and still goes out directly.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 1));
    QUdpSocket listener;
    listener.setProxy(QNetworkProxy::NoProxy);
    QVERIFY(listener.bind(QHostAddress::LocalHost, 0));
    session->SetDiscoveryPort(listener.localPort());
    session->FillPorts();
    QVERIFY(QTest::qWaitFor([&] { return listener.hasPendingDatagrams(); }, 5000));
    QCOMPARE(listener.receiveDatagram().data(), QByteArrayLiteral("alpacadiscovery1"));
}

void TestNetworkFocuser::serverGivenByAddressIsKept()
{
    QVERIFY(StartServer());
    const QString settings = TFocuserSession::SettingsFileName();
    {
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("DidWizard = Y\r\n");
    }
    session->LoadSettings();
    QCOMPARE(session->DidWizard(), QStringLiteral("Y"));
    session->FillPorts();
    QVERIFY(QTest::qWaitFor([&] { return !session->IsSearching(); }, 10000));
    QCOMPARE(session->Ports(), QStringList());

    QString error;
    QVERIFY(!session->AddServer(QStringLiteral("http://127.0.0.1/x"), &error));
    QVERIFY(!error.isEmpty());
    QVERIFY(!session->AddServer(QStringLiteral("127.0.0.1:0"), &error));
    QVERIFY(!session->AddServer(QStringLiteral("host\nDidWizard=N"), &error));
    QCOMPARE(ReadFile(settings), QByteArray("DidWizard = Y\r\n"));

    QVERIFY2(session->AddServer(QStringLiteral(" 127.0.0.1:%1 ").arg(server->HttpPort()), &error), qPrintable(error));
    QVERIFY(QTest::qWaitFor([&] { return session->Ports().contains(Item()); }, 10000));
    // The servers join the file; "DidWizard" keeps its value.
    QCOMPARE(ReadFile(settings),
             QByteArray("DidWizard=Y\r\nAlpacaServer[0]=") + ServerText().toLatin1() + "\r\n");
    // The same server twice is kept once.
    QVERIFY(session->AddServer(ServerText(), &error));
    QCOMPARE(session->AlpacaServers(), QStringList{ServerText()});

    // A new start finds it without discovery.
    session = std::make_unique<TFocuserSession>();
    session->SetDiscoveryPort(0);
    session->LoadSettings();
    QCOMPARE(session->AlpacaServers(), QStringList{ServerText()});
    QCOMPARE(session->DidWizard(), QStringLiteral("Y"));
    session->FillPorts();
    QVERIFY(QTest::qWaitFor([&] { return session->Ports().contains(Item()); }, 10000));
    // And connects through it.
    ConnectSession();
    if (QTest::currentTestFailed())
        return;

    // Forgotten, it is gone from the file, "DidWizard" still as it was.
    session->ForgetServer(ServerText());
    QCOMPARE(ReadFile(settings), QByteArray("DidWizard=Y\r\n"));
}

void TestNetworkFocuser::scanFindsTheNetworkFocuser()
{
    // The magnifier tries the network focusers too, after the COM ports; the
    // server's answers may come after the COM ports have been tried.
    QVERIFY(StartServer({QStringLiteral("--qm"), QStringLiteral("0")}));
    const QString settings = TFocuserSession::SettingsFileName();
    {
        QFile f(settings);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("DidWizard=Y\r\n");
    }
    session->LoadSettings();
    session->SetDiscoveryPort(server->DiscoveryPort());
    // The server's focuser connected already, so that the server's own
    // handshake is not among the commands looked at.
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    QSignalSpy chosen(session.get(), &TFocuserSession::PortChosen);
    QSignalSpy calibration(session.get(), &TFocuserSession::CalibrationNeeded);
    const qsizetype before = sim->ReceivedCommands().size();
    session->Scan();
    QVERIFY(QTest::qWaitFor([&] { return calibration.count() > 0; }, 30000));
    QVERIFY(session->IsConnected());
    QVERIFY(session->AutoscanSuccess());
    QCOMPARE(session->SerialPort(), Item());
    QCOMPARE(chosen.count(), 1);
    const QStringList got = CommandsAfter(*sim, before);
    QVERIFY2(got.mid(0, 3) == (QStringList{QStringLiteral("#MF!"), QStringLiteral("#QN!"), QStringLiteral("#QM!")}),
             qPrintable(got.join(u' ')));
    // The accepted name set the window's "DidWizard" to "N"; a server added
    // now leaves the file's line as it was.
    QCOMPARE(session->DidWizard(), QStringLiteral("N"));
    QVERIFY(session->AddServer(QStringLiteral("192.0.2.1")));
    QCOMPARE(ReadFile(settings), QByteArray("DidWizard=Y\r\nAlpacaServer[0]=192.0.2.1:11111\r\n"));
}

void TestNetworkFocuser::scanPassesOverAFailingNetworkFocuser()
{
    // Two servers given by address: one whose focuser cannot be connected
    // (its port does not exist), one with the simulator. The scan passes
    // over the first without a message, as over a port that does not
    // answer, and ends on the second.
    QVERIFY(StartServer());
    QCOMPARE(server->Call("PUT", "/api/v1/focuser/0/connected", "Connected=true").Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    TAlpacaServerProcess broken;
    QVERIFY2(broken.Start(portDir->filePath(QStringLiteral("nothing-here"))), qPrintable(broken.ErrorString()));
    const QString brokenItem = QStringLiteral("127.0.0.1:%1/0").arg(broken.HttpPort());
    {
        QFile f(TFocuserSession::SettingsFileName());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("AlpacaServer[0]=127.0.0.1:%1\r\nAlpacaServer[1]=%2\r\n")
                    .arg(broken.HttpPort()).arg(ServerText()).toLatin1());
    }
    session->LoadSettings();
    QCOMPARE(session->AlpacaServers().size(), 2);
    QSignalSpy chosen(session.get(), &TFocuserSession::PortChosen);
    QSignalSpy lost(session.get(), &TFocuserSession::Lost);
    QSignalSpy errors(session.get(), &TFocuserSession::Error);
    session->Scan();
    QVERIFY(QTest::qWaitFor([&] { return session->IsConnected() && session->AutoscanSuccess(); }, 30000));
    QCOMPARE(session->SerialPort(), Item());
    // The servers answer in the network's order, not the list's: the broken
    // one may join the list only after the scan has ended (on a slow or busy
    // machine), and is listed all the same.
    QTRY_VERIFY_WITH_TIMEOUT(session->Ports().contains(brokenItem), 30000);
    // Both were tried when the broken one was listed first.
    QCOMPARE(chosen.count(), session->Ports().indexOf(Item()) + 1);
    QVERIFY2(lost.isEmpty(), qPrintable(lost.value(0).value(0).toString()));
    QVERIFY(errors.isEmpty());
    if (session->Ports().indexOf(brokenItem) > session->Ports().indexOf(Item()))
        qWarning("the broken server answered second: it was not tried");
}

QTEST_GUILESS_MAIN(TestNetworkFocuser)
#include "tst_networkfocuser.moc"
