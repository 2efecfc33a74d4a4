/*
 * Claims a serial device, sets it to raw 9600 baud and exchanges bytes and carriage-return-ended
 * lines with it. Open() must succeed before Write() or ReadLine() can; both report a lost device
 * through Fail(), which closes the port, so the caller has to open it again. Received bytes
 * collect in pending, from which TakeLine() cuts lines for ReadLine(), so a chunk holding several
 * replies serves several calls. A timeout leaves the port open and keeps the partial line.
 */
#include "PosixFocuserPort.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

TPosixFocuserPort::~TPosixFocuserPort()
{
    Close();
}

bool TPosixFocuserPort::PathExists(const std::string &path) const
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool TPosixFocuserPort::Open(const std::string &path, std::string *error)
{
    // Our own claim goes first: flock() conflicts between two descriptors even within one process,
    // so reopening the same port would otherwise be refused.
    Close();
    shownName = path;
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) {
        *error = "Cannot open " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    // Links are resolved, so that two names for one device lead to the same lock file.
    device = real;
    std::string why;
    if (!lock.Acquire(device, &why)) {
        *error = "Cannot open " + path + ": " + why + ".";
        return false;
    }
    const int f = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        // Saved because Release() may change errno before the message is built.
        const int e = errno;
        lock.Release();
        *error = "Cannot open " + path + ": "
            + (e == EBUSY ? std::string("it is in use by another program") : std::string(std::strerror(e))) + ".";
        return false;
    }
    // A program that holds the device with flock() (or has it open
    // exclusively) keeps it: never share a focuser between two programs.
    if (::ioctl(f, TIOCEXCL) != 0 && errno != ENOTTY) {
        ::close(f);
        lock.Release();
        *error = "Cannot open " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
        ::close(f);
        lock.Release();
        *error = "Cannot open " + path + ": it is in use by another program.";
        return false;
    }
    // ENOTTY was let through above, so a file that is no terminal gets this far and is refused
    // here.
    termios tio {};
    if (::tcgetattr(f, &tio) != 0) {
        const int e = errno;
        ::close(f);
        lock.Release();
        *error = "Cannot open " + path + ": not a serial port (" + std::strerror(e) + ").";
        return false;
    }
    ::cfmakeraw(&tio);
    // CSIZE masks all the size bits, which must be cleared before CS8 is set.
    tio.c_cflag &= ~tcflag_t(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    ::tcsetattr(f, TCSANOW, &tio);
    // A pseudo-terminal has no modem lines: failing to set them is no error.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(f, TIOCMBIS, &lines);
    ::tcflush(f, TCIOFLUSH);
    // Set only now, so that IsOpen() is false until every check has passed; the failures above
    // close f themselves.
    fd = f;
    pending.clear();
    return true;
}

void TPosixFocuserPort::Close()
{
    // The device is closed before the lock file is released, so that the lock's next owner does
    // not find our flock() still on the device.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    pending.clear();
    lock.Release();
}

TFocuserPort::TStatus TPosixFocuserPort::Fail(const std::string &why, std::string *error)
{
    if (error)
        *error = why;
    Close();
    return TStatus::Failed;
}

TFocuserPort::TStatus TPosixFocuserPort::Write(const std::string &bytes, std::string *error)
{
    if (fd < 0)
        return Fail(shownName + " is not open", error);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The output buffer is full: the limit of one second applies to each wait, not to the
        // whole text.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p {fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return Fail(shownName + " does not take data", error);
            continue;
        }
        return Fail(shownName + ": " + std::strerror(errno), error);
    }
    return TStatus::Ok;
}

bool TPosixFocuserPort::TakeLine(std::string *line)
{
    for (;;) {
        const size_t cr = pending.find('\r');
        if (cr == std::string::npos) {
            // Of 300 bytes without a carriage return the first 44 go and 256 stay. If 10 more and
            // a carriage return follow, the text is 266 long and is skipped below.
            if (pending.size() > MaxLine)
                pending.erase(0, pending.size() - MaxLine);
            return false;
        }
        std::string text = pending.substr(0, cr);
        pending.erase(0, cr + 1);
        // A line feed after the carriage return belongs to no reply.
        while (!text.empty() && text.front() == '\n')
            text.erase(0, 1);
        if (text.size() > MaxLine)
            continue;
        *line = text;
        return true;
    }
}

TFocuserPort::TStatus TPosixFocuserPort::ReadLine(std::string *line, int timeoutMs, std::string *error)
{
    if (fd < 0)
        return Fail(shownName + " is not open", error);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The first pass polls even when timeoutMs is 0, so bytes that have already arrived are still
    // read.
    bool first = true;
    for (;;) {
        if (TakeLine(line))
            return TStatus::Ok;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A device that streams bytes without ever ending a line must not
        // hold us past the deadline.
        if (!first && left <= 0)
            return TStatus::Timeout;
        first = false;
        pollfd p {fd, POLLIN, 0};
        // Clamped because poll() takes a negative timeout as no limit.
        const int r = ::poll(&p, 1, int(std::max<long long>(0, left)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Fail(shownName + ": " + std::strerror(errno), error);
        if (r == 0)
            return TStatus::Timeout;
        // Checked before the hang-up flags, so that bytes received before the device went are
        // still delivered.
        if (p.revents & POLLIN) {
            char buf[512];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return Fail(shownName + " has gone (" + (n == 0 ? std::string("hang-up") : std::strerror(errno)) + ")",
                        error);
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
            return Fail(shownName + " has gone (hang-up)", error);
    }
}

void TPosixFocuserPort::DiscardInput()
{
    // Both our buffer and the kernel's are emptied, or the next ReadLine() could return an old
    // reply.
    pending.clear();
    if (fd < 0)
        return;
    ::tcflush(fd, TCIFLUSH);
}
