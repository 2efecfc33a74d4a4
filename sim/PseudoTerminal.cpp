#include "PseudoTerminal.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How often a hung-up master is checked for a new peer. Data written by a new
// peer waits in the kernel meanwhile, so this only adds a little latency.
constexpr int HangupCheckMs = 5;

QString ErrnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

TPseudoTerminal::TPseudoTerminal(QObject *parent)
    : QObject(parent)
{
    hangupTimer = new QTimer(this);
    hangupTimer->setInterval(HangupCheckMs);
    connect(hangupTimer, &QTimer::timeout, this, &TPseudoTerminal::CheckHangup);
}

TPseudoTerminal::~TPseudoTerminal()
{
    Close();
}

bool TPseudoTerminal::Open(const QString &path)
{
    Close();
    errorText.clear();

    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        errorText = ErrnoText("posix_openpt");
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        errorText = ErrnoText("grantpt/unlockpt");
        ::close(fd);
        return false;
    }
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) {
        errorText = ErrnoText("ptsname_r");
        ::close(fd);
        return false;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B9600);
        ::cfsetospeed(&tio, B9600);
        ::tcsetattr(fd, TCSANOW, &tio);
    }

    // symlink() creates the entry atomically and fails if the name is
    // taken, so two simulators never both own one COM number. A live entry
    // (pointing at an existing device) belongs to someone else and is left
    // alone; a dangling one is what a killed owner left behind.
    const QByteArray target = QByteArray(name);
    const QByteArray finalName = QFile::encodeName(path);
    bool made = ::symlink(target.constData(), finalName.constData()) == 0;
    int err = made ? 0 : errno;
    if (err == EEXIST && !QFileInfo::exists(path)) {
        ::unlink(finalName.constData());
        made = ::symlink(target.constData(), finalName.constData()) == 0;
        err = made ? 0 : errno;
    }
    if (!made) {
        errno = err;
        errorText = err == EEXIST
            ? QStringLiteral("%1 already exists and points at a device").arg(path)
            : ErrnoText("symlink");
        ::close(fd);
        return false;
    }

    masterFd = fd;
    slavePath = QString::fromLocal8Bit(name);
    linkPath = path;
    peerConnected = false;
    pendingOut.clear();

    readNotifier = new QSocketNotifier(masterFd, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &TPseudoTerminal::ReadAvailable);
    writeNotifier = new QSocketNotifier(masterFd, QSocketNotifier::Write, this);
    writeNotifier->setEnabled(false);
    connect(writeNotifier, &QSocketNotifier::activated, this, &TPseudoTerminal::FlushPending);
    return true;
}

void TPseudoTerminal::Close()
{
    hangupTimer->stop();
    // Close() may run inside the notifier's own signal (a handler of
    // DataReceived makes the device go away), so the notifiers are only
    // disabled here and deleted once control is back in the event loop.
    for (QSocketNotifier *n : {readNotifier, writeNotifier}) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    readNotifier = nullptr;
    writeNotifier = nullptr;
    if (masterFd >= 0) {
        ::close(masterFd);
        masterFd = -1;
    }
    if (!linkPath.isEmpty()) {
        // Remove the entry only while it is still ours: another process may
        // have published the same COM number after we went away.
        const QByteArray link = QFile::encodeName(linkPath);
        char buf[256];
        const ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
        if (n > 0 && QByteArray(buf, int(n)) == QFile::encodeName(slavePath))
            ::unlink(link.constData());
    }
    linkPath.clear();
    slavePath.clear();
    pendingOut.clear();
    const bool wasConnected = peerConnected;
    peerConnected = false;
    if (wasConnected)
        emit PeerDisconnected();
}

bool TPseudoTerminal::Write(const QByteArray &bytes)
{
    if (masterFd < 0)
        return false;
    // While the slave is closed the kernel would keep the bytes for the next
    // peer, who never asked for them.
    if (hangupTimer->isActive())
        return false;
    pendingOut += bytes;
    FlushPending();
    return true;
}

void TPseudoTerminal::FlushPending()
{
    while (masterFd >= 0 && !pendingOut.isEmpty()) {
        const ssize_t n = ::write(masterFd, pendingOut.constData(), size_t(pendingOut.size()));
        if (n > 0) {
            pendingOut.remove(0, int(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (writeNotifier)
                writeNotifier->setEnabled(true);
            return;
        }
        // EIO: nobody has the slave open. The bytes would only wait for the
        // next peer, who never asked for them.
        pendingOut.clear();
        break;
    }
    if (writeNotifier)
        writeNotifier->setEnabled(false);
}

void TPseudoTerminal::ReadAvailable()
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(masterFd, buf, sizeof buf);
        if (n > 0) {
            if (!peerConnected) {
                peerConnected = true;
                emit PeerConnected();
            }
            const QByteArray bytes(buf, int(n));
            emit DataReceived(bytes);
            if (masterFd < 0) // a handler closed us
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // EIO (or end of file): the last peer closed the slave.
        EnterHangup();
        return;
    }
}

void TPseudoTerminal::EnterHangup()
{
    if (readNotifier)
        readNotifier->setEnabled(false);
    pendingOut.clear();
    if (writeNotifier)
        writeNotifier->setEnabled(false);
    DiscardSlaveInput();
    hangupTimer->start();
    if (peerConnected) {
        peerConnected = false;
        emit PeerDisconnected();
    }
}

void TPseudoTerminal::DiscardSlaveInput()
{
    // Replies the old peer never read stay queued in the slave's input; only
    // a flush from the slave side drops them.
    const QByteArray name = QFile::encodeName(slavePath);
    const int s = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) {
        ::tcflush(s, TCIFLUSH);
        ::close(s);
    }
}

void TPseudoTerminal::CheckHangup()
{
    if (masterFd < 0) {
        hangupTimer->stop();
        return;
    }
    pollfd p{masterFd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return;
    if (p.revents & POLLHUP) {
        // A peer that opened the port, wrote and closed it again between two
        // checks still said something: hand on what it wrote (the master
        // keeps it readable after the hang-up).
        if (p.revents & POLLIN)
            ReadAvailable();
        return;
    }
    hangupTimer->stop();
    if (!peerConnected) {
        peerConnected = true;
        emit PeerConnected();
    }
    if (readNotifier)
        readNotifier->setEnabled(true);
    if (p.revents & POLLIN)
        ReadAvailable();
}
