#include "IdleConnections.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const QByteArray TIdleConnections::EndlessRequest = "GET /api/v1/focuser/0/position?ClientID=1&ClientTransactionID=";

TIdleConnections::TIdleConnections(const char *from)
    : from(from)
{
}

TIdleConnections::~TIdleConnections()
{
    for (const int fd : fds)
        ::close(fd);
}

bool TIdleConnections::Open(quint16 port, const QByteArray &request, int waitMs, const char *address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Recorded before bind and connect, so the destructor closes it whichever way Open() returns.
    fds.push_back(fd);
    // The port stays 0, so the system picks a free one for each connection.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address ? address : from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return false;
    // Refused at once: held all the same, as the server left it.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return true;
    if (request.isEmpty())
        return true;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, waitMs) == 1 && (p.revents & POLLOUT))
        [[maybe_unused]] const ssize_t n = ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    else
        pending.emplace_back(fd, request);
    return true;
}

void TIdleConnections::SendPending()
{
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [](const std::pair<int, QByteArray> &c) {
                                     // A timeout of 0 only looks: a connection still being made
                                     // stays queued. A failed one leaves the queue too, and
                                     // MSG_NOSIGNAL keeps its send from raising SIGPIPE.
                                     pollfd p{c.first, POLLOUT, 0};
                                     if (::poll(&p, 1, 0) != 1)
                                         return false;
                                     if (p.revents & POLLOUT)
                                         [[maybe_unused]] const ssize_t n =
                                             ::send(c.first, c.second.constData(), size_t(c.second.size()), MSG_NOSIGNAL);
                                     return true;
                                 }),
                  pending.end());
}

bool TIdleConnections::IsClosed(int fd)
{
    // MSG_PEEK leaves any received byte in place, so asking again gives the same result; 0 from
    // recv means the server ended the stream.
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ((p.revents & (POLLHUP | POLLERR)) || ::recv(fd, &c, 1, MSG_PEEK) <= 0);
}

int TIdleConnections::Closed() const
{
    return int(std::count_if(fds.begin(), fds.end(), IsClosed));
}

bool TIdleConnections::WaitClosed(int count, QDeadlineTimer deadline) const
{
    // A count of 0 or less is met at once: 64 connections with 500 allowed to stay gives 64 - 500
    // = -436.
    while (Closed() < count) {
        // Closed descriptors are left out, as they would make poll return immediately each time.
        std::vector<pollfd> open;
        for (const int fd : fds)
            if (!IsClosed(fd))
                open.push_back({fd, POLLIN, 0});
        const qint64 left = deadline.remainingTime();
        if (left == 0 || ::poll(open.data(), open.size(), int(std::min<qint64>(left, 1000))) < 0)
            return Closed() >= count;
    }
    return true;
}
