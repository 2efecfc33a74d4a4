#include "AlpacaHttpRouter.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <sys/resource.h>

// One client connection: its answers in request order, its byte budget for
// the request being received, and its time-outs. A child of its socket, so
// it goes when Qt deletes the socket.
class TAlpacaConnection : public QObject
{
public:
    // How the router finds it among the socket's children (the class has
    // no meta-object of its own for findChild to go by).
    static constexpr const char *Name = "alpacaConnection";

    TAlpacaConnection(TAlpacaHttpRouter *router, QTcpSocket *socket)
        : QObject(socket)
        , router(router)
        , socket(socket)
    {
        ++router->connectionCount;
        ++router->byAddress[address];
        router->byPeerPort.insert(peerPort, this);
        setObjectName(QLatin1String(Name));
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, [this] { this->socket->abort(); });
        // Connected before Qt HttpServer's own handler, so that this one sees
        // the bytes first.
        connect(socket, &QTcpSocket::readyRead, this, &TAlpacaConnection::BytesArrived);
        Arm(TAlpacaHttpRouter::IdleTimeoutMs);
    }
    ~TAlpacaConnection() override
    {
        if (router) {
            --router->connectionCount;
            const auto it = router->byAddress.find(address);
            if (it != router->byAddress.end() && --*it <= 0)
                router->byAddress.erase(it);
            router->byPeerPort.remove(peerPort, this);
        }
    }

    // Asked of the address and port the connection came from, which Qt's
    // socket forgets once it closes.
    bool IsPeer(const QHostAddress &peer) const { return TAlpacaHttpRouter::AddressKey(peer) == address; }

    quint64 Begin()
    {
        received = 0;
        timer.stop();
        return nextSequence++;
    }
    void Finish(quint64 sequence, const QByteArray &bytes, bool close)
    {
        ready.insert(sequence, {bytes, close});
        while (!ready.isEmpty() && ready.firstKey() == nextToWrite) {
            const auto [out, closeAfter] = ready.take(nextToWrite++);
            if (rejected || socket->state() != QAbstractSocket::ConnectedState)
                continue;
            socket->write(out);
            if (closeAfter)
                CloseWhenWritten();
        }
        if (!rejected && nextToWrite == nextSequence)
            Arm(TAlpacaHttpRouter::IdleTimeoutMs);
    }
    bool Rejected() const { return rejected; }
    void LookAgainLater()
    {
        if (socket->bytesAvailable() <= 0)
            return;
        QPointer<QTcpSocket> guarded(socket);
        QMetaObject::invokeMethod(
            socket, [guarded] {
                if (guarded && guarded->bytesAvailable() > 0)
                    Q_EMIT guarded->readyRead();
            },
            Qt::QueuedConnection);
    }

private:
    void Arm(int ms) { timer.start(ms); }
    void BytesArrived()
    {
        if (rejected) {
            socket->readAll();
            return;
        }
        if (received == 0)
            Arm(TAlpacaHttpRouter::RequestTimeoutMs);
        received += socket->bytesAvailable();
        if (received <= TAlpacaHttpRouter::MaxRequestBytes)
            return;
        // Too big: nothing more of it is read, the client is told so and
        // the connection ends.
        socket->readAll();
        TAlpacaResponse r = TAlpacaProtocol::PlainText(413, QStringLiteral("The request is too large."));
        r.close = true;
        socket->write(TAlpacaHttpRouter::Serialize(r));
        CloseWhenWritten();
    }
    // Ends the connection once its last answer is out. Not at once: Qt 6.8
    // deletes a socket that is no longer connected when the request's
    // handler returns, the bytes it had still to send with it. A client
    // that does not take them has a few seconds.
    void CloseWhenWritten()
    {
        rejected = true;
        Arm(TAlpacaHttpRouter::RequestTimeoutMs);
        socket->flush();
        if (socket->bytesToWrite() == 0) {
            socket->disconnectFromHost();
            return;
        }
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        });
    }

    QPointer<TAlpacaHttpRouter> router;
    QTcpSocket *socket;
    const quint16 peerPort = socket->peerPort();
    const QHostAddress address = TAlpacaHttpRouter::AddressKey(socket->peerAddress());
    QTimer timer;
    qint64 received = 0;
    quint64 nextSequence = 0;
    quint64 nextToWrite = 0;
    QMap<quint64, std::pair<QByteArray, bool>> ready;
    bool rejected = false;
};

namespace {

// Hands out the accepted sockets, refusing those beyond the limit, and
// watches each before Qt HttpServer connects to it.
class TGuardedTcpServer : public QTcpServer
{
public:
    explicit TGuardedTcpServer(TAlpacaHttpRouter *router)
        : router(router)
    {
    }
    QTcpSocket *nextPendingConnection() override
    {
        while (QTcpSocket *socket = QTcpServer::nextPendingConnection()) {
            if (router->ConnectionCount() >= router->ConnectionLimit()
                || router->ConnectionsFrom(socket->peerAddress()) >= TAlpacaHttpRouter::MaxConnectionsPerAddress) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            RouterWatch(socket);
            return socket;
        }
        return nullptr;
    }
    std::function<void(QTcpSocket *)> RouterWatch;

private:
    TAlpacaHttpRouter *router;
};

QByteArray ReasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    }
    // A status without a phrase here still gives a well-formed status line; clients go by the
    // number.
    return "Status";
}

} // namespace

TAlpacaReply TAlpacaReply::ToFunction(std::function<void(const TAlpacaResponse &)> sink)
{
    TAlpacaReply reply;
    reply.sink = std::move(sink);
    return reply;
}

// To be called once for each reply: later answers on the connection wait for this one, and a
// number sent twice would stay at the front of ready and hold them back as well.
void TAlpacaReply::Send(const TAlpacaResponse &response) const
{
    if (sink) {
        sink(response);
        return;
    }
    if (!connection)
        return;
    // Either side may ask for the close. The result goes into the serialized headers and to Finish
    // alike, so that what the client is told matches what happens.
    const bool close = response.close || closeAfter;
    TAlpacaResponse out = response;
    out.close = close;
    connection->Finish(sequence, TAlpacaHttpRouter::Serialize(out, !headOnly), close);
}

bool TAlpacaReply::Connected() const
{
    return sink || !connection.isNull();
}

TAlpacaHttpRouter::TAlpacaHttpRouter(QObject *parent)
    : QAbstractHttpServer(parent)
{
}

TAlpacaHttpRouter::~TAlpacaHttpRouter() = default;

bool TAlpacaHttpRouter::Listen(const QHostAddress &address, quint16 port, QString *error)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        connectionLimit = int(std::clamp<rlim_t>(files.rlim_cur > rlim_t(ReservedFiles) ? files.rlim_cur - ReservedFiles : 0,
                                                 rlim_t(16), rlim_t(MaxConnections)));
    auto *server = new TGuardedTcpServer(this);
    server->RouterWatch = [this](QTcpSocket *socket) { Watch(socket); };
    // A burst of as many connections as the server may hold waits in the
    // system's queue until they are taken in or refused. Beyond Qt's 50 the
    // system would drop their handshakes, and after a flood it answers new
    // ones with cookies alone: a dropped one then leaves its client with a
    // connection the server never sees.
    server->setListenBacklogSize(MaxConnections);
    if (!server->listen(address, port)) {
        *error = server->errorString();
        delete server;
        return false;
    }
    listener = server;
    bind(server);
    return true;
}

QHostAddress TAlpacaHttpRouter::AddressKey(const QHostAddress &address)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip) : address;
}

int TAlpacaHttpRouter::ConnectionsFrom(const QHostAddress &address) const
{
    return byAddress.value(AddressKey(address));
}

quint16 TAlpacaHttpRouter::Port() const
{
    return listener ? listener->serverPort() : 0;
}

TAlpacaConnection *TAlpacaHttpRouter::Watch(QTcpSocket *socket)
{
    return new TAlpacaConnection(this, socket);
}

QByteArray TAlpacaHttpRouter::Serialize(const TAlpacaResponse &response, bool withBody)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + ReasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        out += "Content-Type: " + response.contentType + "\r\n";
    // Taken from the body even when withBody is false, so that a HEAD answer states the length a
    // GET would have.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    for (const auto &h : response.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (response.close)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (withBody)
        out += response.body;
    return out;
}

namespace {

QList<QPair<QByteArray, QByteArray>> HeadersOf(const QHttpServerRequest &request)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    // Qt 6.8 keeps them in a QHttpHeaders (names in lower case).
    const QHttpHeaders &headers = request.headers();
    QList<QPair<QByteArray, QByteArray>> list;
    list.reserve(headers.size());
    for (qsizetype i = 0; i < headers.size(); ++i)
        list.append({QByteArray(headers.nameAt(i).data(), headers.nameAt(i).size()), headers.valueAt(i).toByteArray()});
    return list;
#else
    return request.headers();
#endif
}

} // namespace

TAlpacaConnection *TAlpacaHttpRouter::ConnectionOf(const QHttpServerRequest &request, QTcpSocket *socket) const
{
    if (socket)
        return static_cast<TAlpacaConnection *>(
            socket->findChild<QObject *>(QLatin1String(TAlpacaConnection::Name), Qt::FindDirectChildrenOnly));
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    const auto range = byPeerPort.equal_range(request.remotePort());
    for (auto it = range.first; it != range.second; ++it)
        if ((*it)->IsPeer(request.remoteAddress()))
            return *it;
#else
    Q_UNUSED(request);
#endif
    return nullptr;
}

#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
bool TAlpacaHttpRouter::handleRequest(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    // Every accepted socket is watched before Qt reads from it, so its
    // connection is known; without one, the request cannot be answered in
    // order and is answered at once.
    TAlpacaConnection *connection = ConnectionOf(request, nullptr);
    if (!connection) {
        const TAlpacaResponse r = TAlpacaProtocol::PlainText(503, QStringLiteral("Not ready."));
        responder.write(r.body, QHttpHeaders(), QHttpServerResponder::StatusCode::ServiceUnavailable);
        return true;
    }
    return Handle(request, connection);
}

// Qt calls it only for what handleRequest declines, which it never does, and
// for a WebSocket upgrade, which the server does not take.
void TAlpacaHttpRouter::missingHandler(const QHttpServerRequest &, QHttpServerResponder &responder)
{
    const TAlpacaResponse r = TAlpacaProtocol::BadRequest(QStringLiteral("Unknown request."));
    responder.write(r.body, QHttpHeaders(), QHttpServerResponder::StatusCode::BadRequest);
}
#else
bool TAlpacaHttpRouter::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    TAlpacaConnection *connection = ConnectionOf(request, socket);
    if (!connection)
        connection = Watch(socket);
    return Handle(request, connection);
}

void TAlpacaHttpRouter::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    socket->write(Serialize(TAlpacaProtocol::BadRequest(QStringLiteral("Unknown request."))));
}
#endif

bool TAlpacaHttpRouter::Handle(const QHttpServerRequest &request, TAlpacaConnection *connection)
{
    if (connection->Rejected())
        return true;

    TAlpacaRequest r;
    bool head = false;
    switch (request.method()) {
    case QHttpServerRequest::Method::Get: r.method = "GET"; break;
    case QHttpServerRequest::Method::Put: r.method = "PUT"; break;
    case QHttpServerRequest::Method::Post: r.method = "POST"; break;
    case QHttpServerRequest::Method::Delete: r.method = "DELETE"; break;
    case QHttpServerRequest::Method::Head: r.method = "GET"; head = true; break;
    case QHttpServerRequest::Method::Options: r.method = "OPTIONS"; break;
    case QHttpServerRequest::Method::Patch: r.method = "PATCH"; break;
    default: r.method = "OTHER"; break;
    }
    const QUrl url = request.url();
    r.path = url.path();
    r.query = url.query(QUrl::FullyEncoded).toUtf8();
    r.body = request.body();
    r.headers = HeadersOf(request);

    TAlpacaReply reply;
    reply.connection = connection;
    reply.sequence = connection->Begin();
    reply.headOnly = head;
    // A client that asks to end the connection after this answer has it so.
    reply.closeAfter = r.Header("connection").compare("close", Qt::CaseInsensitive) == 0;
    if (handler) {
        handler(r, reply);
    } else {
        reply.Send(TAlpacaProtocol::PlainText(503, QStringLiteral("Not ready.")));
    }
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    // Qt HttpServer 6.4 reads one request per arrival of bytes: requests sent
    // back to back would wait for the next arrival, so look again. Qt 6.8
    // looks again itself (a second look would count the bytes twice against
    // the request's budget).
    connection->LookAgainLater();
#endif
    return true;
}
