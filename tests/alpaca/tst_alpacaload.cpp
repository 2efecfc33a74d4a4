// Twenty Alpaca clients at once, each on its own kept-alive connection,
// making mixed calls (reads, moves, halts, the management API) for a
// while: every answer is a valid one, and the focuser's wire still carries
// one command at a time. And clients that hold connections without using
// them: one address with thousands of them does not lock the others out,
// and requests that never end are closed.

#include "AlpacaServerProcess.h"
#include "IdleConnections.h"
#include "SimulatorProcess.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

// One client: sends a request, waits for the whole answer, sends the next.
class TLoadClient : public QObject
{
public:
    // Each client's random sequence is fixed by its index (client 0 starts from seed 1, client 1
    // from 7920), so a client sends the same requests in the same order on every run, while the
    // clients differ from one another.
    TLoadClient(quint16 port, int index, int requests)
        : index(index)
        , left(requests)
        , random(quint32(index) * 7919u + 1u)
    {
        // The connected signal sends the first request; from then on each complete answer sends
        // the next one through Read.
        connect(&socket, &QTcpSocket::connected, this, &TLoadClient::Next);
        connect(&socket, &QTcpSocket::readyRead, this, &TLoadClient::Read);
        connect(&socket, &QTcpSocket::disconnected, this, [this] {
            // Once left is 0 the client expects nothing more, so a close is no failure then.
            if (left > 0)
                Fail(QStringLiteral("the server closed the connection"));
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
        host = "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    }

    // A failed client counts as done too, so the test stops waiting at once and reports the reason
    // instead of running into its time-out.
    bool Done() const { return left == 0 || !failure.isEmpty(); }
    QString Failure() const { return failure; }
    int Answers() const { return answers; }

private:
    void Fail(const QString &why)
    {
        // The first reason is kept, as later ones may only follow from it.
        if (failure.isEmpty())
            failure = QStringLiteral("client %1: %2 (last request %3)").arg(index).arg(why, QString::fromUtf8(lastRequest));
    }

    void Next()
    {
        if (left == 0 || !failure.isEmpty())
            return;
        // Out of 100 draws, 0 to 3 are moves, 4 and 5 halts, 6 to 9 the management API and the
        // rest reads of the focuser.
        const quint32 kind = random.bounded(100u);
        // The transaction number goes up once per request, and Check compares the answer with it.
        const QByteArray id = "ClientID=" + QByteArray::number(index + 1) + "&ClientTransactionID="
            + QByteArray::number(++transaction);
        QByteArray request;
        if (kind < 4) {
            const QByteArray body = "Position=" + QByteArray::number(random.bounded(20000u)) + '&' + id;
            request = "PUT /api/v1/focuser/0/move HTTP/1.1\r\n" + host
                + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        } else if (kind < 6) {
            request = "PUT /api/v1/focuser/0/halt HTTP/1.1\r\n" + host
                + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(id.size())
                + "\r\n\r\n" + id;
        } else {
            static const char *const reads[] = {"position", "ismoving", "devicestate", "temperature", "connected",
                                                "maxstep", "name", "interfaceversion"};
            // A draw of 57 reads "ismoving", as 57 % 8 is 1.
            const QByteArray path = kind < 10 ? QByteArray("/management/v1/configureddevices")
                                              : "/api/v1/focuser/0/" + QByteArray(reads[kind % 8]);
            request = "GET " + path + '?' + id + " HTTP/1.1\r\n" + host + "\r\n";
        }
        lastRequest = request.left(request.indexOf('\r'));
        socket.write(request);
    }

    void Read()
    {
        buffer += socket.readAll();
        // The bytes may arrive in pieces: a negative length means the answer is not whole yet, and
        // what has come stays in the buffer for the next readyRead.
        for (;;) {
            const qsizetype length = TAlpacaServerProcess::AnswerLength(buffer);
            if (length < 0)
                return;
            const TAlpacaServerProcess::TResult r = TAlpacaServerProcess::Parse(buffer.left(length));
            buffer.remove(0, length);
            // Check has to run before Next, which raises the transaction number the answer is
            // compared with.
            Check(r);
            ++answers;
            --left;
            Next();
        }
    }

    void Check(const TAlpacaServerProcess::TResult &r)
    {
        if (r.status != 200)
            return Fail(QStringLiteral("HTTP %1").arg(r.status));
        // An Alpaca error travels inside an HTTP 200 answer, so the status alone does not show it.
        if (r.Member(QStringLiteral("ErrorNumber")).toInt() != 0)
            return Fail(QStringLiteral("error %1: %2").arg(r.Member(QStringLiteral("ErrorNumber")).toInt())
                            .arg(r.Member(QStringLiteral("ErrorMessage")).toString()));
        // Numbers start at 1, so an answer without a usable id, which reads as 0, fails here as
        // well.
        if (r.Member(QStringLiteral("ClientTransactionID")).toInteger() != transaction)
            return Fail(QStringLiteral("answer to another request"));
    }

    QTcpSocket socket;
    QByteArray host;
    QByteArray buffer;
    QByteArray lastRequest;
    int index;
    int left;
    int answers = 0;
    qint64 transaction = 0;
    QRandomGenerator random;
    QString failure;
};

} // namespace

class tst_AlpacaLoad : public QObject
{
    Q_OBJECT

private slots:
    void twentyClients();
    void oneAddressCannotLockOthersOut();
    void manyAddressesCannotStopTheServer();
    void requestsThatNeverEndAreClosed();
};

void tst_AlpacaLoad::twentyClients()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({QStringLiteral("--speed"), QStringLiteral("20000"), QStringLiteral("--delay"), QStringLiteral("3")}),
             qPrintable(sim.ErrorString()));
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(sim.LinkPath()), qPrintable(server.ErrorString()));
    // Connected before the load starts, since reads such as position would otherwise answer with
    // an error and Check takes any error for a failure.
    const auto connected = server.Call("PUT", "/api/v1/focuser/0/connected", "Connected=true");
    QCOMPARE(connected.Member(QStringLiteral("ErrorNumber")).toInt(), 0);

    constexpr int Clients = 20;
    constexpr int Requests = 300;
    std::vector<std::unique_ptr<TLoadClient>> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(std::make_unique<TLoadClient>(server.HttpPort(), i, Requests));
    const auto allDone = [&] {
        for (const auto &c : clients)
            if (!c->Done())
                return false;
        return true;
    };
    // The clients live in this thread, and their sockets get their signals from the event loop
    // this macro runs while it waits. The limit covers 20 * 300 = 6000 answers.
    QTRY_VERIFY_WITH_TIMEOUT(allDone(), 240000);
    for (const auto &c : clients) {
        // The reason is checked before the count, so a failed client shows its own message rather
        // than a wrong number.
        QVERIFY2(c->Failure().isEmpty(), qPrintable(c->Failure()));
        QCOMPARE(c->Answers(), Requests);
    }

    // The focuser was kept busy meanwhile: moves and stops went out.
    const QStringList commands = sim.ReceivedCommands();
    // About 4 requests in 100 are moves, some 240 of the 6000.
    QVERIFY(commands.filter(QStringLiteral("#GT")).size() > 0);
    // One command at a time: every command is answered before the next
    // one is sent. The replies take a few milliseconds, as a real focuser's
    // do, so a command sent too early arrives while one is still due.
    const QString overlap = sim.FirstOverlap();
    QVERIFY2(overlap.isEmpty(), qPrintable(QStringLiteral("a command was sent before the previous one was answered: ") + overlap));
    // And the server is still there for one more.
    QCOMPARE(server.Call("GET", "/api/v1/focuser/0/connected").Member(QStringLiteral("Value")), QJsonValue(true));
}

void tst_AlpacaLoad::oneAddressCannotLockOthersOut()
{
    // This process holds the 2000 connections and its own: its soft limit
    // of open files up to its hard one.
    rlimit files{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2200)
        QSKIP("this process may not open 2200 files");

    // The server as a service runs it: under the usual limit of 1024.
    QTemporaryDir folder;
    TAlpacaServerProcess server;
    server.SetOpenFileLimit(1024);
    QVERIFY2(server.Start(folder.filePath(QStringLiteral("no-focuser"))), qPrintable(server.ErrorString()));

    // Another client's calls, each on a connection of its own: answered,
    // none refused.
    int calls = 0;
    const auto call = [&] {
        const QByteArray id = QByteArray::number(++calls);
        const auto r = server.Call("GET", "/api/v1/focuser/0/name?ClientTransactionID=" + id);
        if (r.status != 200 || r.Member(QStringLiteral("ClientTransactionID")).toInteger() != calls) {
            qWarning().noquote() << "call" << calls << "answered" << r.raw;
            return false;
        }
        return true;
    };

    // One address opens 2000 connections, half of them idle, half with a
    // request line that never ends, while the other's calls go on.
    TIdleConnections flood("127.0.0.2");
    for (int i = 0; i < 2000; ++i) {
        QVERIFY2(flood.Open(server.HttpPort(), i % 2 ? TIdleConnections::EndlessRequest : QByteArray()), "no socket for the flood");
        if (i % 50 == 49) {
            flood.SendPending();
            QVERIFY(call());
        }
    }
    for (int i = 0; i < 100; ++i)
        QVERIFY(call());
    // And a client on one kept-alive connection.
    QTcpSocket kept;
    kept.connectToHost(QHostAddress::LocalHost, server.HttpPort());
    QVERIFY2(kept.waitForConnected(15000), qPrintable(kept.errorString()));
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.HttpPort()) + "\r\n";
    for (int i = 1; i <= 100; ++i) {
        kept.write("GET /api/v1/focuser/0/connected?ClientTransactionID=" + QByteArray::number(i) + " HTTP/1.1\r\n" + host + "\r\n");
        QByteArray in;
        while (TAlpacaServerProcess::AnswerLength(in) < 0) {
            QVERIFY2(kept.waitForReadyRead(15000), qPrintable(QStringLiteral("call %1 on the kept-alive connection: %2").arg(i).arg(kept.errorString())));
            in += kept.readAll();
        }
        const auto r = TAlpacaServerProcess::Parse(in);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.Member(QStringLiteral("ClientTransactionID")).toInt(), i);
    }
    // The flood was real: the server took some of its connections, and
    // refused the rest.
    const int closed = flood.Closed();
    QVERIFY2(closed > 0 && closed < flood.Count(), qPrintable(QStringLiteral("%1 of %2 closed").arg(closed).arg(flood.Count())));
}

void tst_AlpacaLoad::manyAddressesCannotStopTheServer()
{
    rlimit files{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 3000)
        QSKIP("this process may not open 3000 files");
    QTemporaryDir folder;
    TAlpacaServerProcess server;
    server.SetOpenFileLimit(1024);
    QVERIFY2(server.Start(folder.filePath(QStringLiteral("no-focuser"))), qPrintable(server.ErrorString()));
    {
        // Forty addresses, each with as many connections as one may hold:
        // more than the server may open files. It holds at most 500 of
        // them, and has refused the others once it has looked at them all.
        TIdleConnections flood("127.0.0.10");
        for (int a = 10; a < 50; ++a) {
            const QByteArray address = "127.0.0." + QByteArray::number(a);
            for (int i = 0; i < 64; ++i)
                QVERIFY2(flood.Open(server.HttpPort(), QByteArray(), 0, address.constData()), "no socket for the flood");
            // Well within the time after which the server closes idle
            // connections (30 s), which would free places too.
            QVERIFY2(flood.WaitClosed(flood.Count() - 500, QDeadlineTimer(15000)),
                     qPrintable(QStringLiteral("%1 of %2 refused").arg(flood.Closed()).arg(flood.Count())));
        }
    }
    // Gone: the server answers again once it has seen them go.
    QTRY_COMPARE_WITH_TIMEOUT(server.Call("GET", "/api/v1/focuser/0/name").status, 200, 30000);
}

void tst_AlpacaLoad::requestsThatNeverEndAreClosed()
{
    QTemporaryDir folder;
    TAlpacaServerProcess server;
    QVERIFY2(server.Start(folder.filePath(QStringLiteral("no-focuser"))), qPrintable(server.ErrorString()));
    TIdleConnections idle("127.0.0.3");
    TIdleConnections endless("127.0.0.4");
    for (int i = 0; i < 10; ++i) {
        QVERIFY(idle.Open(server.HttpPort()));
        QVERIFY(endless.Open(server.HttpPort(), TIdleConnections::EndlessRequest, 1000));
    }
    // Within a few seconds of their first byte (the server's clock: five),
    // the requests that never end are closed; the connections that never
    // sent one are kept longer, as a client between its calls.
    QVERIFY2(endless.WaitAllClosed(QDeadlineTimer(20000)), qPrintable(QStringLiteral("%1 of 10 closed").arg(endless.Closed())));
    QCOMPARE(idle.Closed(), 0);
    QCOMPARE(server.Call("GET", "/api/v1/focuser/0/name").status, 200);
}

// A core application without a GUI is enough: the sockets need an event loop, not a display.
QTEST_GUILESS_MAIN(tst_AlpacaLoad)
#include "tst_alpacaload.moc"
