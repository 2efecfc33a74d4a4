// libFuzzer target for everything the Alpaca server reads from a client: the
// input is the byte stream of one client connection (request line and path,
// query string, headers, form body; maybe several requests back to back).
// Its first request goes to the server as the routing class hands it on,
// without a socket, which is fast; one input in sixteen also goes to the
// server in this process over a real loopback TCP connection, through Qt
// HttpServer's parser, as the network gives it. The server's focuser port does not exist, so every
// call that needs the focuser is refused as not connected after its
// parameters have been read (MireltoCommand's among them); the set-up page's
// forms are read and applied (a posted port is opened: see FuzzSandbox.h).
//
// Whatever the input, the answers must be well-formed HTTP (status line,
// header lines without control characters, a Content-Length that holds),
// JSON answers must parse, and no text from the request may reach an HTML
// page unescaped: the dictionary and seeds carry the marker "<x-fuzz", which
// must never appear in a page.
//
// Build and run: see README.md ("Benchmarks and fuzzing").

#define FUZZ_TARGET "fuzz_alpaca"
#include "FuzzCheck.h"
#include "FuzzSandbox.h"

#include "AlpacaServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <QJsonDocument>
#include <QTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TAlpacaServer *server = nullptr;
QTemporaryDir *folder = nullptr;

bool TokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
        || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The answers on the connection, one after the other.
void CheckAnswers(const QByteArray &out)
{
    qsizetype at = 0;
    while (at < out.size()) {
        const qsizetype headEnd = out.indexOf("\r\n\r\n", at);
        CHECK(headEnd > at);
        // Every line of the head with its line end; the split leaves an empty
        // last piece after the final one.
        QList<QByteArray> lines = out.mid(at, headEnd + 2 - at).split('\n');
        lines.removeLast();
        const QByteArray status = lines.constFirst();
        CHECK(status.startsWith("HTTP/1.1 ") && status.endsWith('\r') && status.size() > 14);
        bool numeric = false;
        const int code = status.mid(9, 3).toInt(&numeric);
        CHECK(numeric && code >= 100 && code <= 599 && status.at(12) == ' ');
        // A status the server names (an unnamed one would say "Status").
        CHECK(!status.mid(13).startsWith("Status"));
        qint64 length = -1;
        QByteArray type;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines.at(i);
            CHECK(line.endsWith('\r'));
            line.chop(1);
            const qsizetype colon = line.indexOf(':');
            CHECK(colon > 0);
            for (qsizetype k = 0; k < colon; ++k)
                CHECK(TokenChar(line.at(k)));
            CHECK(line.size() > colon + 1 && line.at(colon + 1) == ' ');
            for (qsizetype k = colon + 2; k < line.size(); ++k) {
                const auto c = static_cast<unsigned char>(line.at(k));
                CHECK((c >= 0x20 && c != 0x7f) || c == '\t');
            }
            const QByteArray name = line.left(colon).toLower();
            const QByteArray value = line.mid(colon + 2);
            if (name == "content-length") {
                CHECK(length < 0);
                bool ok = false;
                length = value.toLongLong(&ok);
                CHECK(ok && length >= 0);
            } else if (name == "content-type") {
                type = value;
            }
        }
        CHECK(length >= 0);
        const qsizetype bodyAt = headEnd + 4;
        CHECK(bodyAt + length <= out.size());
        const QByteArray body = out.mid(bodyAt, length);
        if (type.startsWith("application/json")) {
            QJsonParseError error{};
            QJsonDocument::fromJson(body, &error);
            CHECK(error.error == QJsonParseError::NoError);
        }
        if (type.startsWith("text/html"))
            CHECK(!body.contains("<x-fuzz"));
        at = bodyAt + length;
    }
}

int ConnectToServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    CHECK(fd >= 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    CHECK(r == 0 || errno == EINPROGRESS);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSandbox(FUZZ_TARGET);
    static int argc = 1;
    static char name[] = FUZZ_TARGET;
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    folder = new QTemporaryDir;
    TAlpacaServerOptions options;
    options.devices = {folder->filePath(QStringLiteral("no-focuser"))};
    options.settingsDir = folder->path();
    options.corsOrigin = QStringLiteral("http://planner.example:8080");
    server = new TAlpacaServer(options);
    QString error;
    if (!server->Listen(QHostAddress::LocalHost, 0, &error)) {
        std::fprintf(stderr, "%s: cannot listen: %s\n", FUZZ_TARGET, qPrintable(error));
        std::exit(2);
    }
    return 0;
}

namespace {

// The client's bytes over a loopback connection, through Qt HttpServer's
// parser and the routing class; every answer that comes back.
QByteArray OverTcp(const uint8_t *data, size_t size)
{
    const int fd = ConnectToServer();
    QByteArray out;
    size_t sent = 0;
    bool closed = false;
    QElapsedTimer clock;
    clock.start();
    // The server runs on this thread: it gets its turns between the steps.
    while (!closed) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
                sent = size; // the server has closed (a request too large)
            if (sent == size)
                ::shutdown(fd, SHUT_WR);
        } else if (size == 0 && sent == 0) {
            ::shutdown(fd, SHUT_WR);
            sent = 1;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0)
            out.append(buffer, n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN))
            closed = true;
        // Every client gets its answers or its connection closed.
        if (clock.elapsed() > 20000)
            FuzzFail("the server neither answered nor closed the connection");
    }
    ::close(fd);
    // Connections the server has closed are deleted now, not later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return out;
}

// The request as the routing class hands it on (method, decoded path, the
// query as sent, headers, body), read from the bytes as HTTP/1.1 has them:
// the fast way to the server's own reading, without a socket.
std::optional<TAlpacaRequest> ParseRequest(const QByteArray &in)
{
    const qsizetype headEnd = in.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = in.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.constFirst().trimmed().split(' ');
    if (first.size() != 3)
        return std::nullopt;
    TAlpacaRequest r;
    static const QByteArray known[] = {"GET", "PUT", "POST", "DELETE", "HEAD", "OPTIONS", "PATCH"};
    r.method = std::find(std::begin(known), std::end(known), first.at(0)) != std::end(known) ? first.at(0)
                                                                                                : QByteArray("OTHER");
    const QUrl url = QUrl::fromEncoded(first.at(1));
    r.path = url.path();
    r.query = url.query(QUrl::FullyEncoded).toUtf8();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            r.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    r.body = in.mid(headEnd + 4);
    return r;
}

// One request handed to the server as the routing class does: exactly one
// answer must come, at once or once the focuser's worker has had its turn.
QByteArray Direct(const TAlpacaRequest &request)
{
    struct TAnswers
    {
        int count = 0;
        QByteArray bytes;
    };
    auto answers = std::make_shared<TAnswers>();
    server->Handle(request, TAlpacaReply::ToFunction([answers](const TAlpacaResponse &a) {
        ++answers->count;
        answers->bytes += TAlpacaHttpRouter::Serialize(a);
    }));
    // The answer comes as a posted event from the focuser's worker: wait for
    // events rather than spin, which would take the processor from that very
    // thread (two workers share two cores with others at the lowest priority).
    // The watchdog's timer wakes the wait too.
    if (answers->count == 0) {
        QElapsedTimer clock;
        clock.start();
        QTimer watchdog;
        watchdog.start(1000);
        while (answers->count == 0) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (clock.elapsed() > 20000)
                FuzzFail("a request got no answer");
        }
    }
    CHECK(answers->count == 1);
    return answers->bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const std::optional<TAlpacaRequest> request = ParseRequest(in))
        CheckAnswers(Direct(*request));
    // One input in sixteen (the same ones every run) also goes the whole way,
    // through a socket and Qt HttpServer's parser: slower by far.
    quint32 hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    if (hash % 16 == 0)
        CheckAnswers(OverTcp(data, size));
    return 0;
}
