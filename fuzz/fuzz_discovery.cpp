// libFuzzer target for the Alpaca discovery datagram: the input's first byte
// picks the server (bound to 127.0.0.1, or to all addresses and asked over
// IPv4 or IPv6 loopback), the rest is the datagram, sent over a real UDP
// socket. Exactly "alpacadiscovery1" is answered, once, with
// {"AlpacaPort":N}; anything else is not answered at all. A second datagram
// from another socket, always answered, shows that the first has been read.
//
// Build and run: see README.md ("Benchmarks and fuzzing").

#define FUZZ_TARGET "fuzz_discovery"
#include "FuzzCheck.h"

#include "AlpacaDiscovery.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstdint>

namespace {

constexpr quint16 HttpPort = 4242;
const QByteArray Answer = "{\"AlpacaPort\":4242}";

struct TTarget
{
    TAlpacaDiscovery *discovery = nullptr;
    QHostAddress to;
    QUdpSocket *tested = nullptr;
    QUdpSocket *witness = nullptr;
};

TTarget targets[3];
bool haveIpv6 = false;

void Pump(const std::function<bool()> &done, const char *what)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (clock.elapsed() > 20000)
            FuzzFail(what);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = FUZZ_TARGET;
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    {
        QUdpSocket probe;
        haveIpv6 = probe.bind(QHostAddress::LocalHostIPv6, 0);
    }
    const QHostAddress binds[] = {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::Any),
                                  QHostAddress(QHostAddress::Any)};
    const QHostAddress tos[] = {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHost),
                                QHostAddress(haveIpv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost)};
    for (int i = 0; i < 3; ++i) {
        TTarget &t = targets[i];
        // The two servers on all addresses are one: asked in two families.
        t.discovery = i == 2 ? targets[1].discovery : new TAlpacaDiscovery(HttpPort, binds[i]);
        QString error;
        if (i != 2 && !t.discovery->Start(0, &error)) {
            std::fprintf(stderr, "%s: %s\n", FUZZ_TARGET, qPrintable(error));
            std::exit(2);
        }
        t.to = tos[i];
        t.tested = new QUdpSocket;
        t.witness = new QUdpSocket;
        CHECK(t.tested->bind(t.to, 0) && t.witness->bind(t.to, 0));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    TTarget &t = targets[data[0] % 3];
    const QByteArray datagram(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const qint64 sent = t.tested->writeDatagram(datagram, t.to, t.discovery->Port());
    if (sent != datagram.size())
        return 0; // too large for a datagram: nothing was sent
    CHECK(t.witness->writeDatagram(QByteArray(TAlpacaDiscovery::Request), t.to, t.discovery->Port()) == 16);
    Pump([&] { return t.witness->hasPendingDatagrams(); }, "the well-formed request got no answer");
    const QNetworkDatagram w = t.witness->receiveDatagram();
    CHECK(w.data() == Answer);
    CHECK(!t.witness->hasPendingDatagrams());
    // Discovery reads its socket in order: any answer to the tested
    // datagram has come before the witness's.
    const bool answered = t.tested->hasPendingDatagrams();
    CHECK(answered == (datagram == TAlpacaDiscovery::Request));
    if (answered) {
        const QNetworkDatagram a = t.tested->receiveDatagram();
        CHECK(a.data() == Answer);
        CHECK(a.senderPort() == t.discovery->Port());
        CHECK(!t.tested->hasPendingDatagrams());
    }
    return 0;
}
