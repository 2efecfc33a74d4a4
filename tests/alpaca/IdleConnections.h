#pragma once

#include <QByteArray>
#include <QDeadlineTimer>

#include <vector>

// Connections from one loopback address (127.0.0.x: every one reaches a
// server on 127.0.0.1) that are held and never read: plain descriptors, so
// that thousands of them cost the event loop of the program that holds them
// nothing. For the tests and the benchmark of a server's limits.
class TIdleConnections
{
public:
    // The start of a request whose line never ends.
    static const QByteArray EndlessRequest;

    explicit TIdleConnections(const char *from);
    ~TIdleConnections();
    TIdleConnections(const TIdleConnections &) = delete;
    TIdleConnections &operator=(const TIdleConnections &) = delete;

    // Connects to port on 127.0.0.1, from the address given here or to the
    // constructor. With a request, sends it once the connection is made:
    // within waitMs, or later from SendPending(). False when no socket could
    // be made.
    bool Open(quint16 port, const QByteArray &request = QByteArray(), int waitMs = 0, const char *from = nullptr);
    // Sends the requests of the connections that have been made since.
    void SendPending();
    // How many there are, and how many of them the server has closed or
    // refused by now.
    int Count() const { return int(fds.size()); }
    int Closed() const;
    // Waits until the server has closed all of them, or count of them;
    // false when it has not by the deadline.
    bool WaitAllClosed(QDeadlineTimer deadline) const { return WaitClosed(Count(), deadline); }
    bool WaitClosed(int count, QDeadlineTimer deadline) const;

private:
    static bool IsClosed(int fd);

    const char *from;
    std::vector<int> fds;
    // Connections still being made, and the request each is to send.
    std::vector<std::pair<int, QByteArray>> pending;
};
