/*
 * Runs one search at a time for focusers behind Alpaca servers. Start sends a datagram from two
 * UDP sockets; the senders of good replies, like the servers given by address, go through
 * AskServer, which makes one HTTP request per server. DevicesListed filters the JSON list that
 * comes back and emits Found. The discovery timer and each handled list call CheckFinished, which
 * emits Finished once the time is up and no request is under way. The sets serversAsked and
 * focusersTold last for one search and absorb repeated answers.
 */
#include "AlpacaFinder.h"

#include "AlpacaRequests.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>

namespace {

const QByteArray Request = QByteArrayLiteral("alpacadiscovery1");
const char *const MulticastGroup = "ff12::a1:9aca";

} // namespace

TAlpacaFinder::TAlpacaFinder(QObject *parent)
    : QObject(parent)
    , requests(new TAlpacaRequests(this))
    , discoveryTimer(new QTimer(this))
    , resendTimer(new QTimer(this))
{
    discoveryTimer->setSingleShot(true);
    discoveryTimer->setInterval(DiscoveryTime);
    connect(discoveryTimer, &QTimer::timeout, this, &TAlpacaFinder::CheckFinished);
    // A datagram may be lost on a busy network: it goes out twice.
    resendTimer->setSingleShot(true);
    // With DiscoveryTime at 1500 this is 375 ms, which leaves 1125 ms for answers to the second
    // datagram.
    resendTimer->setInterval(DiscoveryTime / 4);
    connect(resendTimer, &QTimer::timeout, this, &TAlpacaFinder::SendDiscovery);
}

TAlpacaFinder::~TAlpacaFinder()
{
    Stop();
}

quint16 TAlpacaFinder::DiscoveryPortFromEnvironment()
{
    const QByteArray value = qgetenv("MIRELTO_DISCOVERY_PORT");
    if (value.isNull())
        return DefaultDiscoveryPort;
    bool ok = false;
    const uint port = value.trimmed().toUInt(&ok, 10);
    // Text that is no number, such as "abc", and numbers above 65535, such as 70000, fall back to
    // the default. 0 passes through, and Start then opens no socket.
    return ok && port <= 65535 ? quint16(port) : DefaultDiscoveryPort;
}

bool TAlpacaFinder::IsRunning() const
{
    return running;
}

// Ends a search without Finished: with the timers stopped and the requests dropped, nothing is
// left to call CheckFinished. Both sets are emptied, so the next search asks and tells afresh.
void TAlpacaFinder::Stop()
{
    discoveryTimer->stop();
    resendTimer->stop();
    requests->AbortAll();
    delete v4;
    v4 = nullptr;
    delete v6;
    v6 = nullptr;
    serversAsked.clear();
    focusersTold.clear();
    running = false;
}

void TAlpacaFinder::Start(quint16 port, const QStringList &servers)
{
    Stop();
    running = true;
    discoveryPort = port;
    if (discoveryPort != 0) {
        // The datagram is for this machine and its own networks, which no
        // proxy reaches: it goes out directly. Asking for the system's proxy
        // would also start the proxy library's thread at the manager's start.
        v4 = new QUdpSocket(this);
        v4->setProxy(QNetworkProxy::NoProxy);
        // Port 0 lets the system choose a free port, to which the answers return. If binding
        // fails, the socket never reaches BoundState and SendDiscovery passes it over.
        if (v4->bind(QHostAddress::AnyIPv4, 0))
            connect(v4, &QUdpSocket::readyRead, this, [this] { ReadDiscovery(v4); });
        v6 = new QUdpSocket(this);
        v6->setProxy(QNetworkProxy::NoProxy);
        if (v6->bind(QHostAddress::AnyIPv6, 0))
            connect(v6, &QUdpSocket::readyRead, this, [this] { ReadDiscovery(v6); });
        SendDiscovery();
        resendTimer->start();
    }
    for (const QString &server : servers) {
        QString host;
        quint16 serverPort = 0;
        // A text that does not parse is skipped without a message.
        if (TAlpacaFocuserAddress::ParseServer(server, &host, &serverPort, nullptr))
            AskServer(host, serverPort);
    }
    // Even without discovery the search ends from the event loop, so that
    // its owner hears Finished after Start has returned.
    discoveryTimer->start(discoveryPort != 0 ? DiscoveryTime : 0);
}

// Outside a search this starts one, which empties focusersTold, so a focuser told earlier is told
// again. ServerText brackets an IPv6 host so that ParseServer can split the text again: "::1" and
// 11111 travel as "[::1]:11111".
void TAlpacaFinder::AddServer(const QString &host, quint16 port)
{
    if (!running) {
        Start(0, {TAlpacaFocuserAddress::ServerText(host, port)});
        return;
    }
    AskServer(host, port);
}

void TAlpacaFinder::SendDiscovery()
{
    // The local machine first (a server beside the manager, or a test's),
    // then the networks. Broadcasts that a network refuses are of no matter.
    if (v4 && v4->state() == QAbstractSocket::BoundState) {
        QList<QHostAddress> targets{QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::Broadcast)};
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &i : interfaces) {
            if (!(i.flags() & QNetworkInterface::IsUp) || !(i.flags() & QNetworkInterface::CanBroadcast))
                continue;
            // Two interfaces on the same network share a broadcast address, which then gets one
            // datagram per round.
            for (const QNetworkAddressEntry &e : i.addressEntries())
                if (!e.broadcast().isNull() && !targets.contains(e.broadcast()))
                    targets.append(e.broadcast());
        }
        for (const QHostAddress &target : std::as_const(targets))
            v4->writeDatagram(Request, target, discoveryPort);
    }
    if (v6 && v6->state() == QAbstractSocket::BoundState) {
        const QHostAddress group{QString::fromLatin1(MulticastGroup)};
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &i : interfaces) {
            if (!(i.flags() & QNetworkInterface::IsUp) || !(i.flags() & QNetworkInterface::CanMulticast))
                continue;
            // A multicast datagram leaves by one interface, so the interface is set anew before
            // each write.
            v6->setMulticastInterface(i);
            v6->writeDatagram(Request, group, discoveryPort);
        }
    }
}

void TAlpacaFinder::ReadDiscovery(QUdpSocket *socket)
{
    // Drains the queue, because readyRead does not come again while datagrams are left unread.
    while (socket && socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket->receiveDatagram(256);
        if (!d.isValid())
            continue;
        // {"AlpacaPort":N} and nothing else is taken: the port goes into a
        // URL, so it must be a port number.
        const QJsonDocument json = QJsonDocument::fromJson(d.data());
        const QJsonValue portValue = json.object().value(QStringLiteral("AlpacaPort"));
        const double port = portValue.toDouble(-1);
        // The range is tested before the cast, since a huge double does not fit an int. A fraction
        // fails the last test: 11111.5 is cast to 11111 and no longer matches.
        if (!portValue.isDouble() || port < 1 || port > 65535 || port != double(int(port)))
            continue;
        QHostAddress sender = d.senderAddress();
        bool isV4 = false;
        const quint32 v4Address = sender.toIPv4Address(&isV4);
        if (isV4)
            sender = QHostAddress(v4Address);
        AskServer(sender.toString(), quint16(port));
    }
}

void TAlpacaFinder::AskServer(const QString &host, quint16 port)
{
    const QString key = TAlpacaFocuserAddress::ServerText(host, port);
    if (serversAsked.contains(key))
        return;
    // Entered before the request goes out, so a server that fails is not asked again in this
    // search either.
    serversAsked.insert(key);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(port);
    url.setPath(QStringLiteral("/management/v1/configureddevices"));
    // The HTTP client is made for the first server asked: where no server
    // answers, as on most machines, the manager's start pays for none.
    requests->Get(TAlpacaRequests::Request(url, ListTimeout), this,
                  [this, host, port](QNetworkReply *reply) { DevicesListed(reply, host, port); });
}

void TAlpacaFinder::DevicesListed(QNetworkReply *reply, const QString &host, quint16 port)
{
    // A reply without JSON, as after a time-out, gives an empty array. The loop is then passed
    // over and CheckFinished still runs, so a silent server cannot keep the search from ending.
    const QJsonDocument json = QJsonDocument::fromJson(reply->readAll());
    const QJsonArray devices = json.object().value(QStringLiteral("Value")).toArray();
    for (const QJsonValue &entry : devices) {
        const QJsonObject device = entry.toObject();
        const QString name = device.value(QStringLiteral("DeviceName")).toString();
        const QJsonValue number = device.value(QStringLiteral("DeviceNumber"));
        // toInt gives 0 for a number that is not whole, so 1.5 is compared with 0 and the entry is
        // dropped.
        if (device.value(QStringLiteral("DeviceType")).toString().compare(QLatin1String("Focuser"), Qt::CaseInsensitive) != 0
            || !name.startsWith(QLatin1String("MIRELTO")) || !number.isDouble() || number.toDouble() < 0
            || number.toDouble() > 1e6 || number.toDouble() != double(number.toInt()))
            continue;
        TAlpacaFocuserAddress focuser;
        focuser.host = host;
        focuser.port = port;
        focuser.deviceNumber = number.toInt();
        focuser.deviceName = name.left(64);
        focuser.uniqueId = device.value(QStringLiteral("UniqueID")).toString().left(128);
        // Without a UniqueID the key holds the server's address, so a focuser reached by two
        // addresses is then told twice.
        const QString key = focuser.uniqueId.isEmpty() ? focuser.ItemText() : focuser.uniqueId;
        if (focusersTold.contains(key))
            continue;
        focusersTold.insert(key);
        emit Found(focuser);
    }
    CheckFinished();
}

void TAlpacaFinder::CheckFinished()
{
    // A request leaves TAlpacaRequests before its answer is handled, and a single-shot timer is
    // already inactive when it fires, so the last event of a search gets past this test.
    if (!running || discoveryTimer->isActive() || !requests->IsIdle())
        return;
    // Cleared before the signal, and the signal comes last: a slot that calls Start or AddServer
    // begins a new search, whose sockets the deletes below must not touch.
    running = false;
    resendTimer->stop();
    delete v4;
    v4 = nullptr;
    delete v6;
    v6 = nullptr;
    emit Finished();
}
