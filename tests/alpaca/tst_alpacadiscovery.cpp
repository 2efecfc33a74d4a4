// Alpaca discovery on the loopback address: the exact datagram is answered
// with the HTTP port, by unicast to its sender; anything else is not.

#include "AlpacaDiscovery.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

// Runs the discovery object inside the test process and sends it datagrams over real UDP sockets,
// one data row at a time.
class tst_AlpacaDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void answersOnlyTheExactDatagram_data();
    void answersOnlyTheExactDatagram();
};

void tst_AlpacaDiscovery::answersOnlyTheExactDatagram_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("answered");
    for (const char *address : {"127.0.0.1", "::1"}) {
        const QString bind = QLatin1String(address) == QLatin1String("::1") ? QStringLiteral("any") : QLatin1String(address);
        const auto row = [&](const char *name, const QByteArray &d, bool answered) {
            // The address is part of the row name, as in "::1, cut short", which keeps the names
            // of the two passes apart.
            QTest::addRow("%s, %s", address, name) << bind << QString::fromLatin1(address) << d << answered;
        };
        row("the request", "alpacadiscovery1", true);
        // The near misses each differ from the request in one respect: the last digit, one byte
        // more, the case of the letters, or one byte less.
        row("another version", "alpacadiscovery2", false);
        row("with a line end", "alpacadiscovery1\n", false);
        row("in capitals", "ALPACADISCOVERY1", false);
        row("cut short", "alpacadiscovery", false);
        row("empty", "", false);
        row("long", QByteArray(1000, 'a'), false);
    }
}

void tst_AlpacaDiscovery::answersOnlyTheExactDatagram()
{
    QFETCH(QString, bind);
    QFETCH(QString, to);
    QFETCH(QByteArray, datagram);
    QFETCH(bool, answered);
    const QHostAddress target(to);
    if (target.protocol() == QAbstractSocket::IPv6Protocol) {
        // The probe socket only finds out whether ::1 can be bound, and is closed again at the end
        // of this block.
        QUdpSocket probe;
        if (!probe.bind(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
    }
    TAlpacaDiscovery discovery(4242, bind == QLatin1String("any") ? QHostAddress(QHostAddress::Any) : QHostAddress(bind));
    QString error;
    // Port 0 asks for a free port, so the test does not collide with a discovery service already
    // on this machine; Port() must then tell the real one.
    QVERIFY2(discovery.Start(0, &error), qPrintable(error));
    QVERIFY(discovery.Port() != 0);

    // The datagram under test from one socket, then the right one from
    // another: discovery reads them in that order, so once the second is
    // answered, an answer to the first would already be there.
    QUdpSocket tested;
    QUdpSocket witness;
    // Bound to the target address itself, so the datagrams come from the loopback address of the
    // family under test.
    QVERIFY(tested.bind(target, 0));
    QVERIFY(witness.bind(target, 0));
    QSignalSpy testedSpy(&tested, &QUdpSocket::readyRead);
    QSignalSpy witnessSpy(&witness, &QUdpSocket::readyRead);
    // The empty row sends a datagram of 0 bytes, which UDP allows; a return of 0 is then success,
    // while an error gives -1.
    QCOMPARE(tested.writeDatagram(datagram, target, discovery.Port()), qint64(datagram.size()));
    // 16 is the length of "alpacadiscovery1".
    QCOMPARE(witness.writeDatagram("alpacadiscovery1", target, discovery.Port()), qint64(16));
    QTRY_VERIFY_WITH_TIMEOUT(witness.hasPendingDatagrams(), 10000);
    const QNetworkDatagram reply = witness.receiveDatagram();
    QCOMPARE(reply.data(), QByteArray("{\"AlpacaPort\":4242}"));
    // The answer has to leave from the port the request was sent to.
    QCOMPARE(reply.senderPort(), int(discovery.Port()));
    if (answered) {
        QTRY_VERIFY_WITH_TIMEOUT(tested.hasPendingDatagrams(), 10000);
        QCOMPARE(tested.receiveDatagram().data(), QByteArray("{\"AlpacaPort\":4242}"));
    } else {
        QVERIFY(!tested.hasPendingDatagrams());
    }
}

QTEST_GUILESS_MAIN(tst_AlpacaDiscovery)
#include "tst_alpacadiscovery.moc"
