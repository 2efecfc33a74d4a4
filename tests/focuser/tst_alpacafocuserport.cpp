// The focuser port that speaks through a MireltoAlpaca server, against the
// real server with the simulator behind it: commands go out as the server's
// action and their replies come back as lines; a focuser or a server that
// goes away fails the port as an unplugged device does, and its return is
// seen without opening anything.

#include "AlpacaFocuserPort.h"
#include "AlpacaServerProcess.h"
#include "SimulatorProcess.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

std::string PathOf(const TAlpacaServerProcess &server, int device = 0)
{
    return TAlpacaFocuserPort::MakePath("127.0.0.1", server.HttpPort(), device);
}

// A loopback port on which nothing listens.
quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

bool Connected(TAlpacaServerProcess &server)
{
    return server.Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")).toBool();
}

// Sends a poll through the port until it fails (the server has noticed the
// loss); its error text, or an empty string if it never failed.
QString WriteUntilFailed(TAlpacaFocuserPort &port, int timeoutMs = 15000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        std::string error;
        if (port.Write("#QP!", &error) == TFocuserPort::TStatus::Failed)
            return QString::fromStdString(error);
        std::string line;
        port.ReadLine(&line, 0, &error);
        QTest::qWait(20);
    }
    return QString();
}

} // namespace

class tst_AlpacaFocuserPort : public QObject
{
    Q_OBJECT

private slots:
    void commandsAndTheirReplies();
    void openRefused_data();
    void openRefused();
    void lostFocuserFailsThePortUntilItIsBack_data();
    void lostFocuserFailsThePortUntilItIsBack();
    void serverGoneFailsThePort();
};

void tst_AlpacaFocuserPort::commandsAndTheirReplies()
{
    TSimulatorProcess sim;
    // Replies that take time, so that a command sent too early would show.
    QVERIFY2(sim.Start({QStringLiteral("--delay"), QStringLiteral("3")}), qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(sim.LinkPath()), qPrintable(server.ErrorString()));
    QVERIFY(!Connected(server));

    // Opening connects the focuser on the server, as nobody had.
    TAlpacaFocuserPort port;
    std::string error;
    QVERIFY2(port.Open(PathOf(server), &error), error.c_str());
    QVERIFY(port.IsOpen());
    QVERIFY(Connected(server));
    QVERIFY(port.PathExists(PathOf(server)));

    // Each command's reply line, without its carriage return, and no other.
    const QList<QPair<std::string, std::string>> exchanges = {
        {"#QF!", "2.1.0"}, {"#GC!", ""}, {"#SC;5;20;21;22!", "SCok!"}, {"#GC!", "GC;5;20;21;22!"}, {"#QN!", ""}};
    for (const auto &[command, expected] : exchanges) {
        const int before = sim.ReceivedCommands().count(QString::fromStdString(command));
        QCOMPARE(port.Write(command, &error), TFocuserPort::TStatus::Ok);
        std::string line;
        QCOMPARE(port.ReadLine(&line, 1000, &error), TFocuserPort::TStatus::Ok);
        if (expected.empty())
            QVERIFY2(line.rfind(command.substr(1, 2), 0) == 0, line.c_str());
        else
            QCOMPARE(line, expected);
        QVERIFY(line.find('\r') == std::string::npos);
        // It went to the focuser (a position or temperature poll may be
        // answered from the server's own; none of these is).
        QCOMPARE(sim.ReceivedCommands().count(QString::fromStdString(command)), before + 1);
        // Nothing more: a second read has no line, at once.
        QElapsedTimer t;
        t.start();
        QCOMPARE(port.ReadLine(&line, 1000, &error), TFocuserPort::TStatus::Timeout);
        QVERIFY(t.elapsed() < 500);
    }
    // A reply left unread is not taken for the next command's.
    QCOMPARE(port.Write("#QF!", &error), TFocuserPort::TStatus::Ok);
    port.DiscardInput();
    std::string line;
    QCOMPARE(port.ReadLine(&line, 0, &error), TFocuserPort::TStatus::Timeout);

    // Closing lets go without disconnecting the focuser for the others.
    port.Close();
    QVERIFY(!port.IsOpen());
    QVERIFY(Connected(server));
    QCOMPARE(port.Write("#QF!", &error), TFocuserPort::TStatus::Failed);

    // A second client opens the connected focuser as it is.
    TAlpacaFocuserPort second;
    QVERIFY2(second.Open(PathOf(server), &error), error.c_str());
    QCOMPARE(second.Write("#QF!", &error), TFocuserPort::TStatus::Ok);
    QCOMPARE(sim.FirstOverlap(), QString());
}

void tst_AlpacaFocuserPort::openRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("nothing listens") << "nothing" << "Cannot use focuser 0 of the Alpaca server at 127.0.0.1:";
    QTest::newRow("no such device") << "device" << "HTTP status 400";
    QTest::newRow("not a server's path") << "path" << "does not name a focuser of an Alpaca server";
    QTest::newRow("the server cannot connect the focuser") << "absent" << "Cannot use focuser 0";
}

void tst_AlpacaFocuserPort::openRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, message);
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    const QString device = kind == QLatin1String("absent") ? sim.PortDir() + QStringLiteral("/COM9") : sim.LinkPath();
    QVERIFY2(server.Start(device), qPrintable(server.ErrorString()));

    std::string path = PathOf(server);
    if (kind == QLatin1String("nothing"))
        path = TAlpacaFocuserPort::MakePath("127.0.0.1", FreePort(), 0);
    else if (kind == QLatin1String("device"))
        path = PathOf(server, 7);
    else if (kind == QLatin1String("path"))
        path = sim.LinkPath().toStdString();

    TAlpacaFocuserPort port;
    std::string error;
    QVERIFY(!port.Open(path, &error));
    QVERIFY(!port.IsOpen());
    QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
    QVERIFY(!port.PathExists(path));
    // Nothing reached the focuser.
    QCOMPARE(sim.ReceivedCommands(), QStringList());
}

void tst_AlpacaFocuserPort::lostFocuserFailsThePortUntilItIsBack_data()
{
    QTest::addColumn<bool>("unplug");
    // The focuser unplugged behind the server (and plugged back in), or
    // disconnected by another Alpaca client: both fail the port with the
    // server's reason. The server finds a replugged focuser itself; one that
    // a client disconnected stays away until someone connects it.
    QTest::newRow("unplugged and replugged") << true;
    QTest::newRow("disconnected by another client") << false;
}

void tst_AlpacaFocuserPort::lostFocuserFailsThePortUntilItIsBack()
{
    QFETCH(bool, unplug);
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--usr2"), QStringLiteral("unplug")}), qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(sim.LinkPath()), qPrintable(server.ErrorString()));
    TAlpacaFocuserPort port;
    std::string error;
    const std::string path = PathOf(server);
    QVERIFY2(port.Open(path, &error), error.c_str());

    if (unplug) {
        QVERIFY(sim.SendSignal(SIGUSR2));
        QVERIFY(sim.WaitForOutputLine(QStringLiteral("GONE COM1")));
    } else {
        const auto r = server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=false");
        QCOMPARE(r.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    }
    const QString failure = WriteUntilFailed(port);
    QVERIFY2(failure.startsWith(QLatin1String("focuser 0 of the Alpaca server at 127.0.0.1:")),
             qPrintable(failure));
    QVERIFY(!port.IsOpen());
    std::string line;
    QCOMPARE(port.ReadLine(&line, 0, &error), TFocuserPort::TStatus::Failed);
    QVERIFY(!port.PathExists(path));

    if (unplug) {
        QVERIFY(sim.SendSignal(SIGUSR2));
        QTRY_VERIFY_WITH_TIMEOUT(port.PathExists(path), 20000);
    } else {
        // Still away: the port does not connect it again by itself.
        QVERIFY(!port.PathExists(path));
        QVERIFY(!Connected(server));
    }
    QVERIFY2(port.Open(path, &error), error.c_str());
    QCOMPARE(port.Write("#QF!", &error), TFocuserPort::TStatus::Ok);
    QCOMPARE(port.ReadLine(&line, 1000, &error), TFocuserPort::TStatus::Ok);
    QCOMPARE(line, std::string("2.1.0"));
}

void tst_AlpacaFocuserPort::serverGoneFailsThePort()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorString()));
    auto server = std::make_unique<TAlpacaServerProcess>();
    QVERIFY2(server->Start(sim.LinkPath()), qPrintable(server->ErrorString()));
    TAlpacaFocuserPort port;
    std::string error;
    const std::string path = PathOf(*server);
    QVERIFY2(port.Open(path, &error), error.c_str());

    server->Stop();
    QCOMPARE(port.Write("#QF!", &error), TFocuserPort::TStatus::Failed);
    QVERIFY2(QString::fromStdString(error).contains(QLatin1String("the server does not answer")), error.c_str());
    QVERIFY(!port.IsOpen());
    QVERIFY(!port.PathExists(path));
}

QTEST_GUILESS_MAIN(tst_AlpacaFocuserPort)
#include "tst_alpacafocuserport.moc"
