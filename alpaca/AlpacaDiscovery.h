#pragma once

#include <QHostAddress>
#include <QObject>

class QUdpSocket;

// Alpaca discovery: clients send the datagram "alpacadiscovery1" to the
// discovery port, as an IPv4 broadcast or to the IPv6 multicast group
// ff12::a1:9aca; every server answers the sender, by unicast, with
// {"AlpacaPort":N}. Only that exact datagram is answered.
//
// The sockets share their port with other servers on the same machine.
// When the HTTP server is bound to one address, discovery answers only
// datagrams that came in on that address's interface, so that it does not
// advertise a server that cannot be reached there. Clients take the answer's
// source for the server's address, so the answers then leave from a socket
// bound to that address: left to the system, the source would be the
// interface's first address of the family, or its link-local one for a
// client that asked from its own, where the HTTP server does not listen.
class TAlpacaDiscovery : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *Request = "alpacadiscovery1";
    static constexpr const char *MulticastGroup = "ff12::a1:9aca";

    // httpBind: the address the HTTP server listens on (Any: all).
    TAlpacaDiscovery(quint16 httpPort, const QHostAddress &httpBind, QObject *parent = nullptr);
    ~TAlpacaDiscovery() override;

    // Opens the sockets on port (0: a free port, for tests). True when at
    // least one address family is served; error tells what could not be.
    bool Start(quint16 port, QString *error);
    quint16 Port() const { return port; }

private:
    void Read(QUdpSocket *socket);
    bool Accepts(int interfaceIndex) const;

    quint16 httpPort;
    QHostAddress httpBind;
    int bindInterface = -1;
    quint16 port = 0;
    QUdpSocket *v4 = nullptr;
    QUdpSocket *v6 = nullptr;
    // Bound to the HTTP server's address and the discovery port, when the
    // server is bound: the answers leave from it.
    QUdpSocket *answers = nullptr;
};
