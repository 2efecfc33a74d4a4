// indi_mirelto_focus under a real indiserver, connected through a real
// MireltoAlpaca server that owns the simulated focuser: the Connection tab's
// choice and server fields, moves and the position shared with the server's
// other clients, the fields kept in the configuration, and a focuser or a
// server that goes away shown as a lost port.

#include "AlpacaServerProcess.h"
#include "IndiClient.h"
#include "IndiServerProcess.h"
#include "SimulatorProcess.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

const QString Device = QStringLiteral("Mirelto Focuser");
const QString Abs = QStringLiteral("ABS_FOCUS_POSITION");
const QString AbsValue = QStringLiteral("FOCUS_ABSOLUTE_POSITION");

} // namespace

class tst_IndiAlpaca : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void movesAndSharesTheFocuser();
    void lossShowsAndRecovers_data();
    void lossShowsAndRecovers();
    void serverFieldsAreChecked_data();
    void serverFieldsAreChecked();

private:
    // Chooses the Alpaca server on the Connection tab with these fields.
    void ChooseServer(const QString &address, const QString &port, const QString &device);
    // Connects; true when CONNECTION turned Ok.
    bool Connect();
    int WaitMoveOk(int from, int timeoutMs = 30000);
    TIndiClient &client() { return indi->client; }

    std::unique_ptr<TIndiServerProcess> indi;
    std::unique_ptr<TSimulatorProcess> sim;
    std::unique_ptr<TAlpacaServerProcess> alpaca;
};

void tst_IndiAlpaca::init()
{
    indi = std::make_unique<TIndiServerProcess>(QStringLiteral(MIRELTO_INDISERVER_PATH),
                                                QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    QString error;
    QVERIFY2(indi->Start(&error), qPrintable(error));
    sim = std::make_unique<TSimulatorProcess>();
    // Replies that take time, as a real focuser's: a command sent before
    // the previous one's answer shows in the log.
    QVERIFY2(sim->Start({QStringLiteral("--position"), QStringLiteral("1000"), QStringLiteral("--speed"),
                         QStringLiteral("4000"), QStringLiteral("--delay"), QStringLiteral("2")}),
             qPrintable(sim->ErrorString()));
    alpaca = std::make_unique<TAlpacaServerProcess>();
    QVERIFY2(alpaca->Start(sim->LinkPath()), qPrintable(alpaca->ErrorString()));
}

void tst_IndiAlpaca::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "indiserver log:\n" << indi->Log() << "\nsimulator log:\n"
                             << sim->LogLines().join(QLatin1Char('\n')) << "\nserver:\n" << alpaca->StandardError();
    indi.reset();
    alpaca.reset();
    sim.reset();
}

void tst_IndiAlpaca::ChooseServer(const QString &address, const QString &port, const QString &device)
{
    client().SetSwitches(Device, QStringLiteral("MIRELTO_CONNECT_THROUGH"),
                         {{QStringLiteral("SERIAL"), false}, {QStringLiteral("ALPACA"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("MIRELTO_CONNECT_THROUGH"), QStringLiteral("Ok")) >= 0);
    const QList<QPair<QString, QString>> fields = {
        {QStringLiteral("ADDRESS"), address}, {QStringLiteral("PORT"), port}, {QStringLiteral("DEVICE"), device}};
    for (const auto &[element, text] : fields) {
        const int from = client().Count();
        client().SetText(Device, QStringLiteral("MIRELTO_ALPACA_SERVER"), element, text);
        QVERIFY(client().WaitFor(QStringLiteral("MIRELTO_ALPACA_SERVER"), QStringLiteral("Ok"), from) >= 0);
    }
}

bool tst_IndiAlpaca::Connect()
{
    return client().ConnectFocuser(Device);
}

int tst_IndiAlpaca::WaitMoveOk(int from, int timeoutMs)
{
    return client().WaitMoveEnd(from, timeoutMs);
}

void tst_IndiAlpaca::movesAndSharesTheFocuser()
{
    ChooseServer(QStringLiteral("127.0.0.1"), QString::number(alpaca->HttpPort()), QStringLiteral("0"));
    // Nobody had connected the focuser: the driver does.
    QCOMPARE(alpaca->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(false));
    QVERIFY(Connect());
    QCOMPARE(alpaca->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(true));
    QTRY_COMPARE_WITH_TIMEOUT(client().Last(Abs).Number(AbsValue), 1000.0, 10000);
    QCOMPARE(client().Last(QStringLiteral("MIRELTO_INFO")).values.value(QStringLiteral("FIRMWARE")),
             QStringLiteral("2.1.0"));

    // A move from INDI: Busy, then Ok at the target; the server's clients
    // see it there.
    int from = client().Count();
    client().SetNumbers(Device, Abs, {{AbsValue, 3000}});
    int end = WaitMoveOk(from);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).state, QStringLiteral("Ok"));
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 3000.0);
    QVERIFY(!client().Of(Abs, from).isEmpty() && client().Of(Abs, from).first().state == QLatin1String("Busy"));
    QCOMPARE(alpaca->WaitStill(), 3000);

    // A move from an Alpaca client: the driver's position follows.
    const auto moved = alpaca->Call("PUT", "/api/v1/focuser/0/move", "Position=5000&ClientID=9&ClientTransactionID=1");
    QCOMPARE(moved.Member(QStringLiteral("ErrorNumber")).toInt(), 0);
    from = client().Count();
    QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) {
        return u.name == QLatin1String("ABS_FOCUS_POSITION") && u.Number(QStringLiteral("FOCUS_ABSOLUTE_POSITION")) == 5000.0;
    }, from, 30000) >= 0);

    // The driver's commands went one at a time through the server's queue.
    QCOMPARE(sim->FirstOverlap(), QString());
    QVERIFY(sim->ReceivedCommands().contains(QStringLiteral("#GT3000!")));

    // The Connection tab's choice is kept in the configuration.
    client().SetSwitches(Device, QStringLiteral("CONFIG_PROCESS"), {{QStringLiteral("CONFIG_SAVE"), true}});
    QVERIFY(client().WaitFor(QStringLiteral("CONFIG_PROCESS"), QStringLiteral("Ok")) >= 0);
    QFile config(indi->ConfigFile(Device));
    QVERIFY2(config.open(QIODevice::ReadOnly), qPrintable(indi->ConfigFile(Device)));
    const QByteArray text = config.readAll();
    QVERIFY(text.contains("MIRELTO_CONNECT_THROUGH"));
    QVERIFY(text.contains("MIRELTO_ALPACA_SERVER"));
    QVERIFY(text.contains(QByteArray::number(alpaca->HttpPort())));

    // Disconnecting lets go of the focuser but leaves it connected for the
    // server's other clients.
    client().SetSwitches(Device, QStringLiteral("CONNECTION"),
                         {{QStringLiteral("CONNECT"), false}, {QStringLiteral("DISCONNECT"), true}});
    QVERIFY(client().WaitFor([](const TIndiClient::TUpdate &u) {
        return u.name == QLatin1String("CONNECTION") && u.values.value(QStringLiteral("DISCONNECT")) == QLatin1String("On");
    }) >= 0);
    QCOMPARE(alpaca->Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(true));
}

void tst_IndiAlpaca::lossShowsAndRecovers_data()
{
    QTest::addColumn<QString>("loss");
    QTest::newRow("focuser unplugged behind the server") << "unplug";
    QTest::newRow("server stopped") << "server";
}

void tst_IndiAlpaca::lossShowsAndRecovers()
{
    QFETCH(QString, loss);
    ChooseServer(QStringLiteral("127.0.0.1"), QString::number(alpaca->HttpPort()), QStringLiteral("0"));
    QVERIFY(Connect());
    const int from = client().Count();
    if (loss == QLatin1String("unplug")) {
        // Unplugged, and plugged back in a second later: the server finds it
        // again, and so does the driver.
        QVERIFY(sim->SendSignal(SIGUSR1));
    } else {
        alpaca->Stop();
    }
    const int alert = client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Alert"), from, 15000);
    QVERIFY(alert >= 0);
    const QStringList messages = client().Messages(from);
    QVERIFY2(!messages.filter(QStringLiteral("Lost the focuser (focuser 0 of the Alpaca server at 127.0.0.1:")).isEmpty(),
             qPrintable(messages.join(QLatin1Char('\n'))));
    if (loss == QLatin1String("server")) {
        QVERIFY2(!messages.filter(QStringLiteral("does not answer")).isEmpty(), qPrintable(messages.join(QLatin1Char('\n'))));
        return;
    }
    const int back = client().WaitFor(QStringLiteral("CONNECTION"), QStringLiteral("Ok"), alert, 30000);
    QVERIFY2(back >= 0, qPrintable(client().Messages(from).join(QLatin1Char('\n'))));
    const int move = client().Count();
    client().SetNumbers(Device, Abs, {{AbsValue, 1500}});
    const int end = WaitMoveOk(move);
    QVERIFY(end >= 0);
    QCOMPARE(client().Updates().at(end).Number(AbsValue), 1500.0);
}

void tst_IndiAlpaca::serverFieldsAreChecked_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("message");
    const QString incomplete = QStringLiteral("The Alpaca server is not set");
    // An address that would change where the request goes is refused.
    QTest::newRow("path in the address") << "127.0.0.1/setup?x=" << "" << "0" << incomplete;
    QTest::newRow("user in the address") << "me@127.0.0.1" << "" << "0" << incomplete;
    QTest::newRow("port not a number") << "127.0.0.1" << "11111x" << "0" << incomplete;
    QTest::newRow("port out of range") << "127.0.0.1" << "70000" << "0" << incomplete;
    QTest::newRow("negative device") << "127.0.0.1" << "" << "-1" << incomplete;
    QTest::newRow("device not served") << "127.0.0.1" << "" << "3" << "HTTP status 400";
}

void tst_IndiAlpaca::serverFieldsAreChecked()
{
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(QString, device);
    QFETCH(QString, message);
    ChooseServer(address, port.isEmpty() ? QString::number(alpaca->HttpPort()) : port, device);
    const int from = client().Count();
    QVERIFY(!Connect());
    QVERIFY2(!client().Messages(from).filter(message).isEmpty(), qPrintable(client().Messages(from).join(QLatin1Char('\n'))));
    QCOMPARE(sim->ReceivedCommands(), QStringList());
}

QTEST_GUILESS_MAIN(tst_IndiAlpaca)
#include "tst_indialpaca.moc"
