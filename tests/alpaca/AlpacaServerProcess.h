#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Runs build/bin/MireltoAlpaca for a test, on free ports of the loopback
// address, with a private settings folder, and talks HTTP to it.
//
//     TAlpacaServerProcess server;
//     QVERIFY2(server.Start(sim.LinkPath()), qPrintable(server.ErrorString()));
//     const auto r = server.Call("GET", "/api/v1/focuser/0/position");
//     QCOMPARE(r.status, 200);
class TAlpacaServerProcess
{
public:
    struct TResult
    {
        int status = 0;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Everything the server sent, status line to body.
        QByteArray raw;
        QJsonDocument json;
        QByteArray Header(const QByteArray &name) const;
        // A member of the JSON object answered.
        QJsonValue Member(const QString &name) const { return json.object().value(name); }
    };

    TAlpacaServerProcess();
    ~TAlpacaServerProcess();

    // Writes the settings file (ini text) before the server starts.
    void WriteSettings(const QByteArray &ini);
    QString SettingsPath() const;
    // Where the next Start() runs the server: in the network namespace of
    // the file given (under /run/netns; empty: the test's own), listening on
    // bind (empty: all addresses; 127.0.0.1 unless set).
    void SetNetworkNamespace(const QString &path) { networkNamespace = path; }
    void SetBind(const QString &address) { bind = address; }
    // The limit of open files (soft and hard) the next Start() runs the
    // server under; 0: the test's own.
    void SetOpenFileLimit(int files) { openFileLimit = files; }
    bool Start(const QString &device, const QStringList &extraArgs = {});
    void Stop();
    QString ErrorString() const { return errorText; }
    QString StandardError();
    qint64 ProcessId() const { return process.processId(); }

    quint16 HttpPort() const { return httpPort; }
    quint16 DiscoveryPort() const { return discoveryPort; }
    QString Origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(httpPort); }

    // One request on a connection of its own ("Connection: close"); the
    // answer once the server has closed the connection.
    TResult Call(const QByteArray &method, const QByteArray &target, const QByteArray &body = QByteArray(),
                 const QList<QPair<QByteArray, QByteArray>> &headers = {}, int timeoutMs = 15000);
    // Raw bytes on a connection of its own; whatever comes back until the
    // server closes the connection or timeoutMs has passed.
    QByteArray Raw(const QByteArray &bytes, int timeoutMs = 15000);

    // A UDP port that nothing holds now (0 when none was found).
    static quint16 FreeUdpPort();

    // Parses one HTTP answer.
    static TResult Parse(const QByteArray &raw);
    // The length of the first whole answer at the start of bytes received on
    // a kept-alive connection (head, blank line and Content-Length bytes of
    // body), or -1 while it is still incomplete.
    static qsizetype AnswerLength(const QByteArray &received);

    // Waits (polling GET ismoving) until the focuser stands; its position.
    int WaitStill(int timeoutMs = 30000);

private:
    QTemporaryDir settingsDir;
    QString networkNamespace;
    QString bind = QStringLiteral("127.0.0.1");
    int openFileLimit = 0;
    QProcess process;
    quint16 httpPort = 0;
    quint16 discoveryPort = 0;
    QString errorText;
};
