// Alpaca discovery as clients use it, on interfaces that carry broadcast and
// multicast: the server runs in a network namespace of its own, joined to the
// test's client namespace by two virtual Ethernet links, A and B, each with
// IPv4 and IPv6 addresses. The client sends the IPv4 broadcast and the IPv6
// multicast datagram out of one link and must get {"AlpacaPort":N} back by
// unicast, from the server's address on that link, with the port the HTTP
// server really answers on; with --bind, only on the bound address's link
// and family, and from the bound address (the one a client can reach),
// whatever address the system would pick for the answer. Needs root (to make namespaces); skipped otherwise.

#include "AlpacaDiscovery.h"
#include "AlpacaServerProcess.h"
#include "NetworkNamespace.h"

#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <memory>

#include <unistd.h>

namespace {

constexpr quint16 DiscoveryPort = 32227;

// One link between the namespaces: the client's end, the server's end and
// their addresses.
struct TLink
{
    const char *clientInterface;
    const char *serverInterface;
    const char *client4;
    const char *server4;
    // A second address of the server's end, which the system never picks
    // by itself for an answer on this link.
    const char *server4second;
    const char *broadcast4;
    const char *client6;
    const char *server6;
};

constexpr TLink Links[] = {
    {"cliA", "srvA", "10.77.1.1", "10.77.1.2", "10.77.1.3", "10.77.1.255", "fd77:1::1", "fd77:1::2"},
    {"cliB", "srvB", "10.77.2.1", "10.77.2.2", "10.77.2.3", "10.77.2.255", "fd77:2::1", "fd77:2::2"},
};

// One discovery datagram as a client sends it.
struct TProbe
{
    QString name;
    int link;
    // IPv4: to this broadcast address; IPv6: to the multicast group.
    bool ipv6;
    const char *to;
    // IPv6 from the link-local address rather than the link's own.
    bool linkLocal = false;
};

QList<TProbe> Probes()
{
    QList<TProbe> probes;
    for (int l = 0; l < 2; ++l) {
        const QString on = QLatin1String(l == 0 ? " on A" : " on B");
        probes.append({QStringLiteral("IPv4 broadcast") + on, l, false, "255.255.255.255"});
        probes.append({QStringLiteral("IPv4 subnet broadcast") + on, l, false, Links[l].broadcast4});
        probes.append({QStringLiteral("IPv6 multicast") + on, l, true, TAlpacaDiscovery::MulticastGroup});
        probes.append({QStringLiteral("IPv6 multicast from the link-local address") + on, l, true,
                       TAlpacaDiscovery::MulticastGroup, true});
    }
    return probes;
}

// The link-local address of an interface of the calling thread's namespace.
QHostAddress LinkLocal(const QString &interfaceName)
{
    const QNetworkInterface i = QNetworkInterface::interfaceFromName(interfaceName);
    for (const QNetworkAddressEntry &e : i.addressEntries())
        if (e.ip().protocol() == QAbstractSocket::IPv6Protocol && e.ip().isLinkLocal())
            return e.ip();
    return QHostAddress();
}

// True when a UDP socket of that family is bound to the port in the calling
// thread's namespace.
bool UdpPortOpen(bool ipv6, quint16 port)
{
    QFile table(QLatin1String(ipv6 ? "/proc/thread-self/net/udp6" : "/proc/thread-self/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return true;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + ' ';
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines.mid(1)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 1 && (fields.at(1) + ' ').endsWith(local))
            return true;
    }
    return false;
}

} // namespace

class tst_AlpacaDiscoveryNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answersWhereTheServerListens_data();
    void answersWhereTheServerListens();

private:
    // Makes the two namespaces and their links; false with the reason.
    bool MakeNetwork(TNetworkNamespace &client, TNetworkNamespace &server, QString *error);
    // A client socket in the client namespace, bound to the probe's source,
    // that has sent the probe's datagram.
    std::unique_ptr<QUdpSocket> Send(const TNetworkNamespace &client, const TProbe &probe);
};

void tst_AlpacaDiscoveryNet::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("making a network namespace needs root; this test runs as another user");
    TNetworkNamespace::RemoveStale();
    TNetworkNamespace probe(QStringLiteral("probe"));
    QString error;
    if (!probe.Create(&error))
        QSKIP(qPrintable(QStringLiteral("cannot make a network namespace here: ") + error));
}

bool tst_AlpacaDiscoveryNet::MakeNetwork(TNetworkNamespace &client, TNetworkNamespace &server, QString *error)
{
    if (!client.Create(error) || !server.Create(error))
        return false;
    // Addresses usable at once: no duplicate address detection in these
    // private networks, set before the links exist so their link-local
    // addresses are spared it too.
    for (const TNetworkNamespace *ns : {&client, &server}) {
        bool written = true;
        if (!ns->Within(
                [&] {
                    for (const char *conf : {"all", "default"}) {
                        QFile f(QStringLiteral("/proc/sys/net/ipv6/conf/%1/accept_dad").arg(QLatin1String(conf)));
                        written = f.open(QIODevice::WriteOnly) && f.write("0\n") == 2 && written;
                    }
                },
                error))
            return false;
        if (!written) {
            *error = QStringLiteral("cannot turn duplicate address detection off in %1").arg(ns->Name());
            return false;
        }
    }
    for (const TLink &l : Links) {
        const QString c = QLatin1String(l.clientInterface);
        const QString s = QLatin1String(l.serverInterface);
        if (!TNetworkNamespace::RunIp({QStringLiteral("link"), QStringLiteral("add"), c, QStringLiteral("netns"),
                                       client.Name(), QStringLiteral("type"), QStringLiteral("veth"),
                                       QStringLiteral("peer"), QStringLiteral("name"), s, QStringLiteral("netns"),
                                       server.Name()},
                                      error))
            return false;
        const auto configure = [&](const TNetworkNamespace &ns, const QString &dev, const char *v4, const char *v6) {
            return ns.Ip({QStringLiteral("addr"), QStringLiteral("add"), QLatin1String(v4) + QStringLiteral("/24"),
                          QStringLiteral("broadcast"), QStringLiteral("+"), QStringLiteral("dev"), dev},
                         error)
                && ns.Ip({QStringLiteral("addr"), QStringLiteral("add"), QLatin1String(v6) + QStringLiteral("/64"),
                          QStringLiteral("dev"), dev, QStringLiteral("nodad")},
                         error)
                && ns.Ip({QStringLiteral("link"), QStringLiteral("set"), dev, QStringLiteral("up")}, error);
        };
        if (!configure(client, c, l.client4, l.client6) || !configure(server, s, l.server4, l.server6)
            || !server.Ip({QStringLiteral("addr"), QStringLiteral("add"), QLatin1String(l.server4second) + QStringLiteral("/24"),
                           QStringLiteral("dev"), s},
                          error))
            return false;
    }
    // The limited broadcast leaves through the link of its source address;
    // give it a route so that it leaves at all.
    if (!client.Ip({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"), QStringLiteral("dev"),
                    QLatin1String(Links[0].clientInterface)},
                   error))
        return false;
    // A link is up for IPv6 once the system has seen its carrier and given
    // it its link-local address (and with it the multicast route), a moment
    // after "up": multicast sent or received before is dropped.
    const auto ready = [&] {
        bool all = true;
        for (const TLink &l : Links) {
            const auto has = [&](const TNetworkNamespace &ns, const char *dev) {
                QHostAddress a;
                QString ignored;
                ns.Within([&] { a = LinkLocal(QLatin1String(dev)); }, &ignored);
                return !a.isNull();
            };
            all = all && has(client, l.clientInterface) && has(server, l.serverInterface);
        }
        return all;
    };
    if (!QTest::qWaitFor(ready, 20000)) {
        *error = QStringLiteral("the links got no IPv6 link-local addresses");
        return false;
    }
    return true;
}

std::unique_ptr<QUdpSocket> tst_AlpacaDiscoveryNet::Send(const TNetworkNamespace &client, const TProbe &probe)
{
    auto socket = std::make_unique<QUdpSocket>();
    const TLink &l = Links[probe.link];
    const QString dev = QLatin1String(l.clientInterface);
    bool sent = false;
    QString error;
    const bool inside = client.Within(
        [&] {
            QHostAddress from(QLatin1String(probe.ipv6 ? l.client6 : l.client4));
            if (probe.linkLocal)
                from = LinkLocal(dev);
            if (from.isNull() || !socket->bind(from, 0))
                return;
            // The group's scope is the link: the destination's scope names
            // the interface the datagram leaves by, as "ff12::a1:9aca%eth0"
            // does for a client. (Choosing it with IPV6_MULTICAST_IF instead
            // fails silently under qemu-user, which refuses that option, and
            // the datagram then left by the other link.)
            QHostAddress to(QLatin1String(probe.to));
            if (probe.ipv6)
                to.setScopeId(dev);
            sent = socket->writeDatagram(QByteArray(TAlpacaDiscovery::Request), to, DiscoveryPort) == 16;
        },
        &error);
    if (!inside)
        qWarning("%s", qPrintable(error));
    if (!sent)
        qWarning("%s: not sent: %s", qPrintable(probe.name), qPrintable(socket->errorString()));
    return sent ? std::move(socket) : nullptr;
}

void tst_AlpacaDiscoveryNet::answersWhereTheServerListens_data()
{
    QTest::addColumn<QString>("bind");
    // The probes (by name) that are answered; all others are not.
    QTest::addColumn<QStringList>("answered");
    QStringList all;
    QStringList onA4;
    QStringList onA6;
    for (const TProbe &p : Probes()) {
        all << p.name;
        if (p.link == 0 && !p.ipv6)
            onA4 << p.name;
        if (p.link == 0 && p.ipv6)
            onA6 << p.name;
    }
    QTest::newRow("all addresses") << QString() << all;
    QTest::newRow("bound to A's IPv4 address") << QString::fromLatin1(Links[0].server4) << onA4;
    QTest::newRow("bound to A's second IPv4 address") << QString::fromLatin1(Links[0].server4second) << onA4;
    QTest::newRow("bound to A's IPv6 address") << QString::fromLatin1(Links[0].server6) << onA6;
}

void tst_AlpacaDiscoveryNet::answersWhereTheServerListens()
{
    QFETCH(QString, bind);
    QFETCH(QStringList, answered);

    // Declared before the server, so that the server has ended before they
    // are removed.
    TNetworkNamespace client(QStringLiteral("client"));
    TNetworkNamespace serverSide(QStringLiteral("server"));
    QString error;
    QVERIFY2(MakeNetwork(client, serverSide, &error), qPrintable(error));

    TAlpacaServerProcess server;
    server.SetNetworkNamespace(serverSide.Path());
    server.SetBind(bind);
    const QString noDevice = QDir::temp().filePath(QStringLiteral("mirelto-no-focuser"));
    QVERIFY2(server.Start(noDevice, {QStringLiteral("--discovery-port"), QString::number(DiscoveryPort)}),
             qPrintable(server.ErrorString()));
    QCOMPARE(server.DiscoveryPort(), DiscoveryPort);
    const QByteArray expected = "{\"AlpacaPort\":" + QByteArray::number(server.HttpPort()) + '}';

    // A family the server does not serve has no socket at all.
    bool open4 = false;
    bool open6 = false;
    QVERIFY(serverSide.Within([&] { open4 = UdpPortOpen(false, DiscoveryPort); open6 = UdpPortOpen(true, DiscoveryPort); },
                              &error));
    const QHostAddress bound(bind);
    QCOMPARE(open4, bind.isEmpty() || bound.protocol() == QAbstractSocket::IPv4Protocol);
    QCOMPARE(open6, bind.isEmpty() || bound.protocol() == QAbstractSocket::IPv6Protocol);

    const QList<TProbe> probes = Probes();
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    for (const TProbe &p : probes) {
        sockets.push_back(Send(client, p));
        QVERIFY2(sockets.back(), qPrintable(p.name));
    }

    for (qsizetype i = 0; i < probes.size(); ++i) {
        const TProbe &p = probes.at(i);
        if (!answered.contains(p.name))
            continue;
        QUdpSocket &s = *sockets.at(size_t(i));
        QTRY_VERIFY2_WITH_TIMEOUT(s.hasPendingDatagrams(), qPrintable(p.name + QStringLiteral(": no answer")), 10000);
        const QNetworkDatagram reply = s.receiveDatagram();
        QCOMPARE(reply.data(), expected);
        QCOMPARE(reply.senderPort(), int(DiscoveryPort));
        // By unicast, to the sender, from the server's address on that link:
        // the bound one when bound.
        QVERIFY2(!reply.destinationAddress().isMulticast() && !reply.destinationAddress().isBroadcast(),
                 qPrintable(reply.destinationAddress().toString()));
        QHostAddress from = reply.senderAddress();
        const TLink &l = Links[p.link];
        if (!bind.isEmpty()) {
            QVERIFY2(from.isEqual(bound, QHostAddress::TolerantConversion),
                     qPrintable(p.name + QStringLiteral(": answered from ") + from.toString()));
        } else if (p.linkLocal) {
            QVERIFY2(from.isLinkLocal(), qPrintable(from.toString()));
            // Qt names the scope by the index's interface in the test's own
            // namespace; the client's is the link's.
            from.setScopeId(QLatin1String(l.clientInterface));
        } else {
            QVERIFY2(from.isEqual(QHostAddress(QLatin1String(p.ipv6 ? l.server6 : l.server4)), QHostAddress::TolerantConversion),
                     qPrintable(p.name + QStringLiteral(": answered from ") + from.toString()));
        }
        QVERIFY2(!s.hasPendingDatagrams(), qPrintable(p.name + QStringLiteral(": answered twice")));

        // The port answered is where the HTTP server answers, at the address
        // the answer came from, as a client goes on from there.
        QTcpSocket http;
        QVERIFY(client.Within([&] { http.connectToHost(from, server.HttpPort()); }, &error));
        QVERIFY2(http.waitForConnected(10000),
                 qPrintable(p.name + QStringLiteral(": ") + from.toString() + QStringLiteral(": ") + http.errorString()));
        http.write("GET /management/apiversions HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray in;
        while (http.state() == QAbstractSocket::ConnectedState && http.waitForReadyRead(10000))
            in += http.readAll();
        in += http.readAll();
        QVERIFY2(in.startsWith("HTTP/1.1 200"), in.constData());
    }

    // Those not to be answered: the server reads each socket's datagrams in
    // their order, so once the answered ones have been sent again and
    // answered, a wrong answer would be here too.
    for (const TProbe &p : probes) {
        if (!answered.contains(p.name))
            continue;
        const std::unique_ptr<QUdpSocket> again = Send(client, p);
        QVERIFY(again);
        QTRY_VERIFY2_WITH_TIMEOUT(again->hasPendingDatagrams(), qPrintable(p.name + QStringLiteral(": no second answer")),
                                  10000);
    }
    for (qsizetype i = 0; i < probes.size(); ++i) {
        if (!answered.contains(probes.at(i).name))
            QVERIFY2(!sockets.at(size_t(i))->hasPendingDatagrams(),
                     qPrintable(probes.at(i).name + QStringLiteral(": answered, though the server does not listen there")));
    }
}

QTEST_GUILESS_MAIN(tst_AlpacaDiscoveryNet)
#include "tst_alpacadiscoverynet.moc"
