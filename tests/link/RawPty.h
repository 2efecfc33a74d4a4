#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

// A bare pseudo-terminal whose master the test holds itself: for checks of
// the line settings (the master reports the slave's termios) and of the
// exact bytes on the wire, without any peer logic in between.
class TRawPty
{
public:
    TRawPty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = QString::fromLocal8Bit(::ptsname(master));
        // Keep one slave descriptor so that the master never sees a hang-up
        // between the test's steps.
        if (!slave.isEmpty())
            keepSlave = ::open(QFile::encodeName(slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~TRawPty()
    {
        if (keepSlave >= 0)
            ::close(keepSlave);
        if (master >= 0)
            ::close(master);
    }
    bool IsValid() const { return master >= 0 && !slave.isEmpty() && keepSlave >= 0; }
    QString SlavePath() const { return slave; }
    int MasterFd() const { return master; }

    // Reads from the master until `n` bytes came or the time is up.
    QByteArray Read(int n, int timeoutMs = 10000)
    {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < n && clock.elapsed() < timeoutMs) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t r = ::read(master, buf, sizeof buf);
                if (r > 0)
                    got.append(buf, r);
            }
        }
        return got;
    }
    bool Write(const QByteArray &bytes) { return ::write(master, bytes.constData(), size_t(bytes.size())) == bytes.size(); }

private:
    int master = -1;
    int keepSlave = -1;
    QString slave;
};
