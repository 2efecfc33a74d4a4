/*
 * Brings up a chain for the tests: the simulator, a server opened on the simulator's link path,
 * then clients pointed at that server's HTTP port. Start() has to succeed before ConnectManager(),
 * ConnectIndi() or Alpaca(), since they use the server without checking that it exists. A step
 * that fails returns false and leaves its reason in errorText, and what was already started stays
 * until the destructor. Alpaca() and Action() go straight to the server, while IndiPosition()
 * reads what the INDI client has recorded.
 */
#include "HubRig.h"

#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <cmath>

const QString THubRig::IndiDevice = QStringLiteral("Mirelto Focuser");

namespace {

// The standard client's id: any number the others do not use.
constexpr int AlpacaClientId = 4242;

} // namespace

THubRig::THubRig() = default;

// Resetting an empty pointer does nothing, so this also works after a start that stopped halfway.
THubRig::~THubRig()
{
    // The clients go before the server, the server before the focuser.
    indi.reset();
    manager.reset();
    server.reset();
    sim.Stop();
}

bool THubRig::Start(const QStringList &simOptions)
{
    if (!sim.Start(simOptions)) {
        errorText = QStringLiteral("simulator: ") + sim.ErrorString();
        return false;
    }
    server = std::make_unique<TAlpacaServerProcess>();
    if (!server->Start(sim.LinkPath())) {
        errorText = QStringLiteral("server: ") + server->ErrorString();
        return false;
    }
    return true;
}

QString THubRig::ManagerItem() const
{
    return QStringLiteral("127.0.0.1:%1/0").arg(server->HttpPort());
}

bool THubRig::ConnectManager(int timeoutMs)
{
    // Only the network focuser: no COM ports of this machine, no discovery
    // broadcast.
    qputenv("MIRELTO_PORT_DIR", managerPorts.path().toLocal8Bit());
    manager = std::make_unique<TFocuserSession>();
    manager->SetDiscoveryPort(0);
    // The spies exist before OpenClose(), so a signal emitted during that call is counted too.
    QSignalSpy connected(manager.get(), &TFocuserSession::Connected);
    QSignalSpy error(manager.get(), &TFocuserSession::Error);
    // Connected comes before the rest of the connect sequence; its first
    // poll comes after it.
    QSignalSpy polled(manager.get(), &TFocuserSession::PositionReceived);
    manager->OpenClose(ManagerItem());
    // One deadline covers both signals; qWait() runs the event loop in between, which lets the
    // session work.
    QDeadlineTimer deadline(timeoutMs);
    while ((connected.isEmpty() || polled.isEmpty()) && error.isEmpty() && !deadline.hasExpired())
        QTest::qWait(10);
    // Success is checked by the two signals alone: an error arriving in the same wait as the last
    // of them does not fail the connect.
    if (connected.isEmpty() || polled.isEmpty()) {
        errorText = QStringLiteral("manager: ")
            + (error.isEmpty() ? QStringLiteral("not connected in time") : error.first().first().toString());
        return false;
    }
    return true;
}

// The timeout covers only the final connect; starting indiserver and setting the fields come on
// top of it.
bool THubRig::ConnectIndi(int timeoutMs)
{
    indi = std::make_unique<TIndiServerProcess>(QStringLiteral(MIRELTO_INDISERVER_PATH),
                                                QStringLiteral(MIRELTO_INDI_DRIVER_PATH));
    QString error;
    if (!indi->Start(&error)) {
        errorText = QStringLiteral("indiserver: ") + error;
        return false;
    }
    TIndiClient &client = indi->client;
    client.SetSwitches(IndiDevice, QStringLiteral("MIRELTO_CONNECT_THROUGH"),
                       {{QStringLiteral("SERIAL"), false}, {QStringLiteral("ALPACA"), true}});
    const QList<QPair<QString, QString>> fields = {{QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1")},
                                                   {QStringLiteral("PORT"), QString::number(server->HttpPort())},
                                                   {QStringLiteral("DEVICE"), QStringLiteral("0")}};
    for (const auto &[element, text] : fields) {
        // Taken before sending, so the Ok of the previous field cannot pass for this one's.
        const int from = client.Count();
        client.SetText(IndiDevice, QStringLiteral("MIRELTO_ALPACA_SERVER"), element, text);
        if (client.WaitFor(QStringLiteral("MIRELTO_ALPACA_SERVER"), QStringLiteral("Ok"), from) < 0) {
            errorText = QStringLiteral("INDI: the server's fields were not taken");
            return false;
        }
    }
    const int from = client.Count();
    if (!client.ConnectFocuser(IndiDevice, timeoutMs)) {
        errorText = QStringLiteral("INDI: not connected: ") + client.Messages(from).join(QLatin1String(" / "));
        return false;
    }
    return true;
}

// The server object itself stays, so the pointer remains valid for later calls.
void THubRig::StopServer()
{
    server->Stop();
}

TAlpacaServerProcess::TResult THubRig::Alpaca(const QByteArray &method, const QByteArray &member,
                                              const QByteArray &form, bool *matches)
{
    const qint64 id = ++transaction;
    // A GET carries the ids in its query and ignores the form; other methods carry both in the
    // body. As the first request, GET position asks for
    // "/api/v1/focuser/0/position?ClientID=4242&ClientTransactionID=1".
    const QByteArray ids = "ClientID=" + QByteArray::number(AlpacaClientId) + "&ClientTransactionID="
        + QByteArray::number(id);
    QByteArray target = "/api/v1/focuser/0/" + member;
    QByteArray body;
    if (method == "GET")
        target += '?' + ids;
    else
        body = form.isEmpty() ? ids : form + '&' + ids;
    const TAlpacaServerProcess::TResult r = server->Call(method, target, body);
    // Numbers start at 1, so an answer without a transaction number, read as 0, never matches.
    if (matches)
        *matches = r.status == 200 && r.Member(QStringLiteral("ClientTransactionID")).toInteger() == id;
    return r;
}

QString THubRig::Action(const QString &command, bool *matches)
{
    // Unencoded, a command's reserved characters could break the form: "#QP!" is sent as
    // "%23QP%21".
    const QByteArray form = "Action=MireltoCommand&Parameters=" + QUrl::toPercentEncoding(command);
    const TAlpacaServerProcess::TResult r = Alpaca("PUT", "action", form, matches);
    // A missing ErrorNumber also reads as 0, hence the second check for a string Value. A mismatch
    // shows only in *matches, not in the returned text.
    if (r.Member(QStringLiteral("ErrorNumber")).toInt() != 0 || !r.Member(QStringLiteral("Value")).isString())
        return QString();
    return r.Member(QStringLiteral("Value")).toString();
}

double THubRig::IndiPosition() const
{
    const TIndiClient::TUpdate last = indi->client.Last(QStringLiteral("ABS_FOCUS_POSITION"));
    // NaN equals no number, so a caller waiting for a position keeps waiting until one arrives.
    if (last.values.isEmpty())
        return std::nan("");
    return last.Number(QStringLiteral("FOCUS_ABSOLUTE_POSITION"));
}
