/*
 * Plays the device side of a serial line in the test's own process. Bytes from the pseudo-terminal
 * reach OnData, which keeps them raw, cuts them into commands and writes the scripted reply at
 * once, so a script must be set before its command arrives. The two Wait functions only poll what
 * OnData has collected, and run the event loop so that it gets called.
 */
#include "PtyPeer.h"

#include "PseudoTerminal.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTest>

TPtyPeer::TPtyPeer(QObject *parent)
    : QObject(parent)
    , pty(new TPseudoTerminal(this))
{
    connect(pty, &TPseudoTerminal::DataReceived, this, &TPtyPeer::OnData);
}

TPtyPeer::~TPtyPeer()
{
    pty->Close();
}

bool TPtyPeer::Open(const QString &dir, int com)
{
    errorText.clear();
    if (!pty->Open(QDir(dir).filePath(QStringLiteral("COM%1").arg(com)))) {
        errorText = pty->ErrorString();
        return false;
    }
    return true;
}

void TPtyPeer::Vanish()
{
    pty->Close();
}

bool TPtyPeer::IsOpen() const
{
    return pty->IsOpen();
}

QString TPtyPeer::SlavePath() const
{
    return pty->SlavePath();
}

QString TPtyPeer::LinkPath() const
{
    return pty->LinkPath();
}

void TPtyPeer::SetReply(const QByteArray &command, const QByteArray &reply)
{
    SetReplies(command, {reply});
}

void TPtyPeer::SetReplies(const QByteArray &command, const QList<QByteArray> &replies)
{
    script.insert(command, replies);
    // A new script starts with its first reply, however often the old one was used.
    scriptUse.insert(command, 0);
}

void TPtyPeer::Send(const QByteArray &bytes)
{
    pty->Write(bytes);
}

void TPtyPeer::ClearReceived()
{
    received.clear();
    commands.clear();
    // A half-received command is dropped too, so its remaining bytes will not complete it. The
    // scripts and their use counts stay.
    frame.clear();
}

void TPtyPeer::OnData(const QByteArray &bytes)
{
    received += bytes;
    emit BytesReceived(bytes);
    for (char c : bytes) {
        // Each '#' starts the frame afresh: "#Q#QP!" gives the one command "#QP!". Bytes outside a
        // frame are kept in `received` only. The frame outlives the call, since a command may
        // arrive in several pieces.
        if (c == '#')
            frame = QByteArray(1, c);
        else if (!frame.isEmpty())
            frame += c;
        if (c != '!' || frame.isEmpty())
            continue;
        const QByteArray command = frame;
        frame.clear();
        commands.append(command);
        QByteArray reply = defaultReply;
        const auto it = script.constFind(command);
        // An empty list falls back to the default reply, while a list holding an empty reply
        // silences the command even if a default is set.
        if (it != script.constEnd() && !it->isEmpty()) {
            int &use = scriptUse[command];
            // With two replies, uses 0, 1 and 2 take index 0, 1 and 1, so the last one repeats.
            reply = it->at(std::min(use, int(it->size()) - 1));
            ++use;
        }
        if (!reply.isEmpty())
            pty->Write(reply);
        emit CommandReceived(command);
    }
}

bool TPtyPeer::WaitForCommands(int n, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (commands.size() < n) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

bool TPtyPeer::WaitForReceived(const QByteArray &bytes, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!received.contains(bytes)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}
