#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// One pseudo-terminal whose slave side is published as a symbolic link
// (for example <port dir>/COM3 -> /dev/pts/7), so that programs that look
// ports up by COM number find it like a USB serial device.
//
// The master side is ours: bytes the peer writes to the slave arrive through
// DataReceived(), bytes given to Write() reach the peer. The terminal is put
// in raw mode so that no byte is translated or echoed; a peer that opens the
// slave sets its own line settings anyway.
//
// Linux reports a closed slave on the master as a hang-up (read() fails with
// EIO and poll() with POLLHUP, until the next open of the slave). We turn
// that into PeerDisconnected()/PeerConnected(), watching for the re-open with
// a short timer instead of spinning on the ever-ready descriptor, and we
// discard what the old peer left unread so that the next one starts clean.
class TPseudoTerminal : public QObject
{
    Q_OBJECT

public:
    explicit TPseudoTerminal(QObject *parent = nullptr);
    ~TPseudoTerminal() override;

    // Creates the pty and publishes it as linkPath (atomically; a dangling
    // link is replaced, a live entry never). Returns false and sets
    // ErrorString() on failure.
    bool Open(const QString &linkPath);
    // Closes the master (the peer sees a hang-up) and removes the link if it
    // still points at our slave. Safe to call when closed.
    void Close();

    bool IsOpen() const { return masterFd >= 0; }
    bool IsPeerConnected() const { return peerConnected; }
    QString SlavePath() const { return slavePath; }
    QString LinkPath() const { return linkPath; }
    QString ErrorString() const { return errorText; }

    // Writes at once; what the kernel does not take now is kept and written
    // when the master becomes writable again. Returns false (and drops the
    // bytes) when closed or while the last peer has closed the slave.
    bool Write(const QByteArray &bytes);

signals:
    void DataReceived(const QByteArray &bytes);
    void PeerConnected();
    void PeerDisconnected();

private:
    void ReadAvailable();
    void FlushPending();
    void CheckHangup();
    void EnterHangup();
    void DiscardSlaveInput();

    int masterFd = -1;
    QString slavePath;
    QString linkPath;
    QString errorText;
    bool peerConnected = false;
    QByteArray pendingOut;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
    QTimer *hangupTimer = nullptr;
};
