/*
 * Runs the MireltoAlpaca server as a child process for tests and talks to it over plain loopback
 * sockets. Start() launches the binary and learns the ports from the line it prints, so it must
 * have succeeded before any request is sent. Call() then builds a request, Raw() exchanges the
 * bytes, and Parse() splits the answer into status, headers, body and JSON. One object handles one
 * server at a time, and its settings directory stays the same from one Start() to the next.
 */
#include "AlpacaServerProcess.h"
#include "Processes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef MIRELTO_ALPACA_PATH
#error "MIRELTO_ALPACA_PATH must name the MireltoAlpaca binary"
#endif

// Names match in any case, the first of several equal headers wins, and a missing header gives an
// empty array.
QByteArray TAlpacaServerProcess::TResult::Header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

TAlpacaServerProcess::TAlpacaServerProcess() = default;

TAlpacaServerProcess::~TAlpacaServerProcess()
{
    // Members are destroyed only after this body, so the server is stopped while its settings
    // directory still exists.
    Stop();
}

QString TAlpacaServerProcess::SettingsPath() const
{
    return settingsDir.filePath(QStringLiteral("MireltoAlpaca.ini"));
}

void TAlpacaServerProcess::WriteSettings(const QByteArray &ini)
{
    QFile f(SettingsPath());
    if (f.open(QIODevice::WriteOnly))
        f.write(ini);
}

bool TAlpacaServerProcess::Start(const QString &device, const QStringList &extraArgs)
{
    Stop();
    // No device: the extra arguments name them (--device-dir).
    QStringList args = device.isEmpty() ? QStringList() : QStringList{QStringLiteral("--device"), device};
    // Discovery on a port that was free a moment ago (0 would turn it off),
    // unless the extra arguments name one.
    args += QStringList{QStringLiteral("--http-port"), QStringLiteral("0"), QStringLiteral("--discovery-port"),
                        QString::number(FreeUdpPort()), QStringLiteral("--settings-dir"), settingsDir.path()};
    if (!bind.isEmpty())
        args << QStringLiteral("--bind") << bind;
    args += extraArgs;
    // Between fork and exec only calls that are safe there: the path is
    // made ready before.
    process.setChildProcessModifier([ns = QFile::encodeName(networkNamespace), files = openFileLimit] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Sets the soft and hard limits alike, so an unprivileged server cannot raise its limit
        // again. Zero or less keeps the inherited limit.
        if (files > 0) {
            const rlimit limit{rlim_t(files), rlim_t(files)};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                ::_exit(127);
        }
        if (ns.isEmpty())
            return;
        // Joining the namespace before exec puts every socket the server opens inside it. On
        // failure the child leaves with _exit(), which skips the exit handlers copied from the
        // test process.
        const int fd = ::open(ns.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
            ::_exit(127);
        ::close(fd);
    });
    process.start(QStringLiteral(MIRELTO_ALPACA_PATH), args);
    if (!process.waitForStarted(10000)) {
        errorText = process.errorString();
        return false;
    }
    static const QRegularExpression line(QStringLiteral("^LISTENING http=(\\d+) discovery=(\\d+)"));
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // Buffered lines are checked first because waitForReadyRead() waits for new data only. It
        // returns false on a timeout or when the server has ended, and both lead to the error
        // below.
        if (!process.canReadLine() && !process.waitForReadyRead(int(deadline.remainingTime())))
            break;
        while (process.canReadLine()) {
            const QRegularExpressionMatch m = line.match(QString::fromUtf8(process.readLine()));
            // "LISTENING http=40123 discovery=40124" sets the ports to 40123 and 40124; lines
            // before it are dropped.
            if (m.hasMatch()) {
                httpPort = quint16(m.captured(1).toUInt());
                discoveryPort = quint16(m.captured(2).toUInt());
                return true;
            }
        }
    }
    errorText = QStringLiteral("MireltoAlpaca did not start: ") + QString::fromUtf8(process.readAllStandardError());
    return false;
}

quint16 TAlpacaServerProcess::FreeUdpPort()
{
    QUdpSocket probe;
    // Binding to port 0 lets the system choose. The probe closes on return, which frees the port
    // for the server.
    return probe.bind(QHostAddress::AnyIPv4, 0) ? probe.localPort() : quint16(0);
}

void TAlpacaServerProcess::Stop()
{
    StopProcess(process);
}

QString TAlpacaServerProcess::StandardError()
{
    return QString::fromUtf8(process.readAllStandardError());
}

TAlpacaServerProcess::TResult TAlpacaServerProcess::Parse(const QByteArray &raw)
{
    TResult r;
    r.raw = raw;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    // Without the blank line that ends the headers, only raw is filled in.
    if (end < 0)
        return r;
    const QList<QByteArray> lines = raw.left(end).split('\n');
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    r.status = status.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines.at(i).indexOf(':');
        if (colon > 0)
            r.headers.append({lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    r.body = raw.mid(end + 4);
    r.json = QJsonDocument::fromJson(r.body);
    return r;
}

// Gives the full length of the first answer in received, or -1 while part of it is still to come.
// With 34 bytes of headers and "Content-Length: 5" the total is 34 + 4 + 5 = 43, so 42 bytes give
// -1 and 50 give 43.
qsizetype TAlpacaServerProcess::AnswerLength(const QByteArray &received)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return -1;
    const QByteArray head = received.left(end).toLower();
    const qsizetype at = head.indexOf("content-length:");
    const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
    return received.size() < end + 4 + length ? -1 : end + 4 + length;
}

QByteArray TAlpacaServerProcess::Raw(const QByteArray &bytes, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, httpPort);
    if (!socket.waitForConnected(timeoutMs))
        return QByteArray();
    socket.write(bytes);
    QByteArray in;
    QDeadlineTimer deadline(timeoutMs);
    // The server closing the connection marks the end of the answer; one kept open is read until
    // the timeout. Bytes still buffered at the close are picked up after the loop.
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            in += socket.readAll();
    }
    in += socket.readAll();
    return in;
}

TAlpacaServerProcess::TResult TAlpacaServerProcess::Call(const QByteArray &method, const QByteArray &target,
                                                         const QByteArray &body,
                                                         const QList<QPair<QByteArray, QByteArray>> &headers,
                                                         int timeoutMs)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(httpPort)
        + "\r\nConnection: close\r\n";
    bool hasType = false;
    for (const auto &h : headers) {
        request += h.first + ": " + h.second + "\r\n";
        hasType = hasType || h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
    }
    if (method != "GET") {
        // A type passed by the caller replaces the form default, so the header is not sent twice.
        if (!hasType)
            request += "Content-Type: application/x-www-form-urlencoded\r\n";
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    return Parse(Raw(request, timeoutMs));
}

int TAlpacaServerProcess::WaitStill(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        const TResult moving = Call("GET", "/api/v1/focuser/0/ismoving");
        // Only a JSON false ends the wait; a failed call or an answer without the value is polled
        // again.
        if (moving.Member(QStringLiteral("Value")) == QJsonValue(false))
            return Call("GET", "/api/v1/focuser/0/position").Member(QStringLiteral("Value")).toInt(-1);
        // qWait() keeps the test's own event loop running between polls.
        QTest::qWait(20);
    }
    return -1;
}
