// The manager's HTTP requests to Alpaca servers, against a real socket that
// records what reaches it: each request is answered once, to its owner while
// the owner lives; requests dropped are never answered; and requests of an
// owner that has gone still reach the server (the close sequence's last
// command), after which the requests' object frees itself.
#include "AlpacaRequests.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

// An HTTP server that answers every request with a small Alpaca answer once
// `answering` is set, and keeps each request's first line.
class TRecordingServer : public QTcpServer
{
public:
    TRecordingServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    buffer[socket] += socket->readAll();
                    Serve(socket);
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl Url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }
    void Answer()
    {
        answering = true;
        for (QTcpSocket *socket : waiting)
            Reply(socket);
        waiting.clear();
    }

    QStringList lines; // the requests' first lines, as they arrive

private:
    void Serve(QTcpSocket *socket)
    {
        QByteArray &data = buffer[socket];
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const qsizetype length = data.toLower().indexOf("content-length: ");
        qsizetype body = 0;
        if (length >= 0 && length < end)
            body = data.mid(length + 16, data.indexOf("\r\n", length) - length - 16).trimmed().toLongLong();
        if (data.size() < end + 4 + body)
            return;
        lines.append(QString::fromLatin1(data.left(data.indexOf("\r\n"))));
        data.remove(0, end + 4 + body);
        if (answering)
            Reply(socket);
        else
            waiting.append(socket);
    }
    static void Reply(QTcpSocket *socket)
    {
        const QByteArray json = R"({"Value":true,"ErrorNumber":0,"ErrorMessage":""})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                      + QByteArray::number(json.size()) + "\r\n\r\n" + json);
    }

    QHash<QTcpSocket *, QByteArray> buffer;
    QList<QTcpSocket *> waiting;
    bool answering = false;
};

} // namespace

class TstAlpacaRequests : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void eachRequestAnsweredOnce_data();
    void eachRequestAnsweredOnce();
    void abortedRequestsAreNotAnswered();
    void requestsOutliveTheirOwner();

private:
    std::unique_ptr<TRecordingServer> server;
};

void TstAlpacaRequests::init()
{
    server = std::make_unique<TRecordingServer>();
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
}

void TstAlpacaRequests::cleanup()
{
    server.reset();
}

void TstAlpacaRequests::eachRequestAnsweredOnce_data()
{
    QTest::addColumn<bool>("put");
    QTest::newRow("GET") << false;
    QTest::newRow("PUT") << true;
}

void TstAlpacaRequests::eachRequestAnsweredOnce()
{
    QFETCH(bool, put);
    TAlpacaRequests requests;
    QObject owner;
    QList<QByteArray> answers;
    const auto answer = [&answers](QNetworkReply *reply) { answers.append(reply->readAll()); };
    const QNetworkRequest request = TAlpacaRequests::Request(server->Url(QStringLiteral("/api/v1/focuser/0/connected")), 5000);
    if (put)
        requests.Put(request, "Connected=True&ClientID=1", &owner, answer);
    else
        requests.Get(request, &owner, answer);
    QVERIFY(!requests.IsIdle());
    server->Answer();
    QTRY_COMPARE(answers.size(), 1);
    QVERIFY(answers.first().contains("\"Value\":true"));
    QVERIFY(requests.IsIdle());
    QCOMPARE(server->lines, QStringList{QStringLiteral("%1 /api/v1/focuser/0/connected HTTP/1.1")
                                            .arg(put ? QStringLiteral("PUT") : QStringLiteral("GET"))});
}

void TstAlpacaRequests::abortedRequestsAreNotAnswered()
{
    TAlpacaRequests requests;
    QObject owner;
    int answers = 0;
    for (int i = 0; i < 3; ++i)
        requests.Get(TAlpacaRequests::Request(server->Url(QStringLiteral("/management/v1/configureddevices")), 5000),
                     &owner, [&answers](QNetworkReply *) { ++answers; });
    // Held by the server until all three have arrived.
    QTRY_COMPARE(server->lines.size(), 3);
    requests.AbortAll();
    QVERIFY(requests.IsIdle());
    server->Answer();
    // A request made after the drop is answered, the dropped ones never.
    bool later = false;
    requests.Get(TAlpacaRequests::Request(server->Url(QStringLiteral("/later")), 5000), &owner,
                 [&later](QNetworkReply *) { later = true; });
    QTRY_VERIFY(later);
    QCOMPARE(answers, 0);
}

void TstAlpacaRequests::requestsOutliveTheirOwner()
{
    auto owner = std::make_unique<QObject>();
    QPointer<TAlpacaRequests> requests = new TAlpacaRequests(owner.get());
    bool answered = false;
    requests->Put(TAlpacaRequests::Request(server->Url(QStringLiteral("/api/v1/focuser/0/action")), 5000),
                  "Action=MireltoCommand&Parameters=%23PS%21", owner.get(), [&answered](QNetworkReply *) {
                      answered = true;
                  });
    // The owner goes before the request has even left.
    requests->Release();
    owner.reset();
    QVERIFY(requests);
    QTRY_COMPARE(server->lines, QStringList{QStringLiteral("PUT /api/v1/focuser/0/action HTTP/1.1")});
    server->Answer();
    QTRY_VERIFY(!requests);
    QVERIFY(!answered);
}

QTEST_GUILESS_MAIN(TstAlpacaRequests)
#include "tst_alpacarequests.moc"
