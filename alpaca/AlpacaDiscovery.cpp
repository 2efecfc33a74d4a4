/*
 * Answers Alpaca discovery datagrams over UDP with the port of the HTTP server. The constructor
 * looks up the interface that carries the HTTP address, Start opens the sockets and connects them
 * to Read, and Read passes each datagram through Accepts before it replies. bindInterface steers
 * all of this: while it is negative both address families are served and nothing is filtered,
 * otherwise only the family of the bound address is served and a third socket sends the replies.
 */
#include "AlpacaDiscovery.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

TAlpacaDiscovery::TAlpacaDiscovery(quint16 p, const QHostAddress &bind, QObject *parent)
    : QObject(parent)
    , httpPort(p)
    , httpBind(bind)
{
    // A wildcard address leaves bindInterface at -1, and so does an address that no interface
    // carries; Start and Accepts then behave as if unbound.
    if (httpBind != QHostAddress::Any && httpBind != QHostAddress::AnyIPv4 && httpBind != QHostAddress::AnyIPv6) {
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &i : interfaces)
            for (const QNetworkAddressEntry &e : i.addressEntries())
                if (e.ip().isEqual(httpBind, QHostAddress::TolerantConversion))
                    bindInterface = i.index();
    }
}

TAlpacaDiscovery::~TAlpacaDiscovery() = default;

bool TAlpacaDiscovery::Start(quint16 wanted, QString *error)
{
    const bool bound = bindInterface >= 0;
    const bool wantV4 = !bound || httpBind.protocol() == QAbstractSocket::IPv4Protocol;
    const bool wantV6 = !bound || httpBind.protocol() == QAbstractSocket::IPv6Protocol;
    const auto mode = QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint;
    QStringList problems;
    port = wanted;
    if (wantV4) {
        v4 = new QUdpSocket(this);
        // Broadcasts reach only a socket bound to the wildcard address.
        if (v4->bind(QHostAddress::AnyIPv4, port, mode)) {
            // With port 0 the system has just picked a number, and the IPv6 and answer sockets
            // below must use the same one: 0 may become 50123 here, and the IPv6 bind then asks
            // for 50123.
            port = v4->localPort();
            connect(v4, &QUdpSocket::readyRead, this, [this] { Read(v4); });
        } else {
            problems << QStringLiteral("IPv4: ") + v4->errorString();
            delete v4;
            // The null pointer is what the return value and the answers condition read as "this
            // family is not served".
            v4 = nullptr;
        }
    }
    if (wantV6) {
        v6 = new QUdpSocket(this);
        if (v6->bind(QHostAddress::AnyIPv6, port, mode)) {
            port = v6->localPort();
            const QHostAddress group{QString::fromLatin1(MulticastGroup)};
            const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
            bool joined = false;
            for (const QNetworkInterface &i : interfaces) {
                if (!(i.flags() & QNetworkInterface::CanMulticast) || !(i.flags() & QNetworkInterface::IsUp))
                    continue;
                if (bound && i.index() != bindInterface)
                    continue;
                // A membership holds for one interface, so each one is joined separately. The call
                // stands before the "|| joined": the other way round, the first success would skip
                // the remaining interfaces.
                joined = v6->joinMulticastGroup(group, i) || joined;
            }
            // A failed join is only reported. The socket stays open and still counts as served.
            if (!joined)
                problems << QStringLiteral("IPv6: the multicast group %1 could not be joined").arg(QLatin1String(MulticastGroup));
            connect(v6, &QUdpSocket::readyRead, this, [this] { Read(v6); });
        } else {
            problems << QStringLiteral("IPv6: ") + v6->errorString();
            delete v6;
            v6 = nullptr;
        }
    }
    if (bound && (v4 || v6)) {
        answers = new QUdpSocket(this);
        if (answers->bind(httpBind, port, mode)) {
            // Unicast discovery to the bound address arrives here, the more
            // specific socket.
            connect(answers, &QUdpSocket::readyRead, this, [this] { Read(answers); });
        } else {
            problems << QStringLiteral("answers from %1: %2").arg(httpBind.toString(), answers->errorString());
            delete answers;
            answers = nullptr;
        }
    }
    *error = problems.join(QStringLiteral("; "));
    return v4 || v6;
}

bool TAlpacaDiscovery::Accepts(int interfaceIndex) const
{
    // Without the interface (the system did not say), answer: a client that
    // cannot reach the server only loses a moment.
    return bindInterface < 0 || interfaceIndex <= 0 || interfaceIndex == bindInterface;
}

void TAlpacaDiscovery::Read(QUdpSocket *socket)
{
    while (socket->hasPendingDatagrams()) {
        // Taking the datagram out before checking it lets the loop end even when it is refused.
        // The request has 16 bytes; a datagram cut off at 64 still differs from it.
        const QNetworkDatagram d = socket->receiveDatagram(64);
        if (!d.isValid() || d.data() != Request || !Accepts(int(d.interfaceIndex())))
            continue;
        const QByteArray answer = "{\"AlpacaPort\":" + QByteArray::number(httpPort) + '}';
        (answers ? answers : socket)->writeDatagram(answer, d.senderAddress(), quint16(d.senderPort()));
    }
}
