#pragma once

#include "AlpacaProtocol.h"

#include <QAbstractHttpServer>
#include <QHash>
#include <QHostAddress>
#include <QMultiHash>
#include <QPointer>

#include <functional>

class QTcpServer;
class QTcpSocket;
class TAlpacaConnection;

// Where an answer goes: the connection and the place of its request in the
// connection's order. It may be kept and used later (an answer that waits
// for the focuser); once the client has gone, Send() does nothing.
class TAlpacaReply
{
public:
    TAlpacaReply() = default;
    // An answer handed to a function instead of a connection: for driving
    // the server without sockets (the request fuzzer).
    static TAlpacaReply ToFunction(std::function<void(const TAlpacaResponse &)> sink);
    void Send(const TAlpacaResponse &response) const;
    bool Connected() const;

private:
    friend class TAlpacaHttpRouter;
    std::function<void(const TAlpacaResponse &)> sink;
    QPointer<TAlpacaConnection> connection;
    quint64 sequence = 0;
    bool closeAfter = false;
    // The answer to a HEAD request: the head alone.
    bool headOnly = false;
};

// The one place that speaks to Qt HttpServer (whose API changes between the
// Qt versions we build with, 6.4 and 6.8: handlers' parameters, request
// headers, route rules, listening through a QTcpServer). It
// takes every request, hands it to one handler as a TAlpacaRequest and writes
// the answers in the order of their requests.
//
// A HEAD request is answered as HTTP has it: the handler sees a GET, and the
// client gets that answer's status and headers, Content-Length included,
// without its body. Clients that look at a server with HEAD (monitors, link
// checkers, curl -I) then see the same resources as with GET.
//
// It also keeps hostile or broken clients from costing the others: a request
// larger than MaxRequestBytes is answered 413 and its connection closed; a
// request that does not arrive whole within RequestTimeoutMs, and a
// connection idle for IdleTimeoutMs, are closed. A connection is refused at
// once when its address already holds MaxConnectionsPerAddress, so that one
// client cannot take every place, or when ConnectionLimit() are open: at
// most MaxConnections, and fewer when the process may open fewer files than
// that and ReservedFiles (its ports, settings, discovery and Qt's own), so
// that the server never runs out of descriptors and stops accepting.
class TAlpacaHttpRouter : public QAbstractHttpServer
{
    Q_OBJECT

public:
    using THandler = std::function<void(const TAlpacaRequest &, const TAlpacaReply &)>;

    static constexpr qint64 MaxRequestBytes = 64 * 1024;
    static constexpr int RequestTimeoutMs = 5000;
    static constexpr int IdleTimeoutMs = 30000;
    static constexpr int MaxConnections = 500;
    // A real client uses a few (a browser six); the machine of the hub's
    // clients (the manager, the INDI driver, an imaging program, a browser)
    // is one address for all of them.
    static constexpr int MaxConnectionsPerAddress = 64;
    static constexpr int ReservedFiles = 64;

    explicit TAlpacaHttpRouter(QObject *parent = nullptr);
    ~TAlpacaHttpRouter() override;

    void SetHandler(THandler handler) { this->handler = std::move(handler); }
    // Listens on address:port (0: a free port). False with the reason.
    bool Listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 Port() const;
    int ConnectionCount() const { return connectionCount; }
    // The open connections the server takes at most, set by Listen() from
    // the process's limit of open files.
    int ConnectionLimit() const { return connectionLimit; }
    // The connections open from address (an IPv4 address the same whether
    // it came as such or mapped into IPv6).
    int ConnectionsFrom(const QHostAddress &address) const;

    // The wire form of an answer (status line, headers, and the body unless
    // it answers a HEAD request).
    static QByteArray Serialize(const TAlpacaResponse &response, bool withBody = true);

protected:
    // Qt 6.8 hands a request's handler the request's responder, where Qt 6.4
    // handed it the socket. Neither is used to answer (answers go out in the
    // connection's order, below); both lead to the request's connection.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    bool handleRequest(const QHttpServerRequest &request, QHttpServerResponder &responder) override;
    void missingHandler(const QHttpServerRequest &request, QHttpServerResponder &responder) override;
#else
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;
#endif

private:
    friend class TAlpacaConnection;
    TAlpacaConnection *Watch(QTcpSocket *socket);
    // The connection a request came on, by its socket or, where Qt gives a
    // handler no socket, by its peer's address and port.
    TAlpacaConnection *ConnectionOf(const QHttpServerRequest &request, QTcpSocket *socket) const;
    bool Handle(const QHttpServerRequest &request, TAlpacaConnection *connection);

    // Where connections are counted by their address.
    static QHostAddress AddressKey(const QHostAddress &address);

    THandler handler;
    QTcpServer *listener = nullptr;
    int connectionCount = 0;
    int connectionLimit = MaxConnections;
    QHash<QHostAddress, int> byAddress;
    // The open connections by their peer's port (ports repeat across peers).
    QMultiHash<quint16, TAlpacaConnection *> byPeerPort;
};
