#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class TPseudoTerminal;

// A scripted fake focuser on a real pseudo-terminal, published as
// <dir>/COM<n>, for tests that need exact control over the bytes on the wire:
// it records every byte the program under test sends and answers only as the
// test scripts it.
//
//     TPtyPeer peer;
//     QVERIFY2(peer.Open(portDir, 3), qPrintable(peer.ErrorString()));
//     peer.SetReply("#QP!", "1234\r");          // every "#QP!" gets this
//     peer.SetReply("#QN!", QByteArray());      // received but not answered
//     ... code under test talks to COM3 ...
//     QVERIFY(peer.WaitForCommands(2));
//     QCOMPARE(peer.Received(), QByteArray("#MF!#QN!"));
//     peer.Send("QN;MIRELTO\r");                 // answer by hand
//     peer.Vanish();                             // the device is unplugged
//
// Commands are framed "#...!" like the focuser does; a command without a
// scripted reply gets DefaultReply() (empty by default: no answer).
class TPtyPeer : public QObject
{
    Q_OBJECT

public:
    explicit TPtyPeer(QObject *parent = nullptr);
    ~TPtyPeer() override;

    // Creates the pty and publishes it as <dir>/COM<com>.
    bool Open(const QString &dir, int com);
    // Closes the pty and removes the entry: the port goes away.
    void Vanish();
    bool IsOpen() const;
    QString ErrorString() const { return errorText; }
    QString SlavePath() const;
    QString LinkPath() const;

    // Exact bytes to send back when `command` (e.g. "#QP!") is received; an
    // empty reply means "do not answer". Replaces an earlier script.
    void SetReply(const QByteArray &command, const QByteArray &reply);
    // A list of replies used in turn, the last one repeated.
    void SetReplies(const QByteArray &command, const QList<QByteArray> &replies);
    void SetDefaultReply(const QByteArray &reply) { defaultReply = reply; }
    QByteArray DefaultReply() const { return defaultReply; }

    // Sends bytes at once.
    void Send(const QByteArray &bytes);

    // Every byte received so far, and the complete commands framed from them.
    QByteArray Received() const { return received; }
    QList<QByteArray> Commands() const { return commands; }
    void ClearReceived();

    // Wait (running the event loop) until at least n commands, or bytes
    // containing `bytes`, have been received.
    bool WaitForCommands(int n, int timeoutMs = 10000);
    bool WaitForReceived(const QByteArray &bytes, int timeoutMs = 10000);

signals:
    void BytesReceived(const QByteArray &bytes);
    void CommandReceived(const QByteArray &command);

private:
    void OnData(const QByteArray &bytes);

    TPseudoTerminal *pty;
    QString errorText;
    QByteArray received;
    QList<QByteArray> commands;
    QByteArray frame;
    QHash<QByteArray, QList<QByteArray>> script;
    QHash<QByteArray, int> scriptUse;
    QByteArray defaultReply;
};
