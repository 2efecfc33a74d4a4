/*
 * Carries process signals from the handler into the event loop through a socket pair: OnSignal
 * writes the signal number as one byte, and ReadSignal turns it into a Qt signal. The pair is kept
 * at file level, because a handler receives no object, and it outlives the TSignalPipe that made
 * it.
 */
#include "SignalPipe.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int pipeFds[2] = {-1, -1};

extern "C" void OnSignal(int sig)
{
    const unsigned char b = static_cast<unsigned char>(sig);
    // Only async-signal-safe work here; a full pipe just drops the repeat.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &b, 1);
}

} // namespace

TSignalPipe::TSignalPipe(QObject *parent)
    : QObject(parent)
{
    // The pair must exist before the handlers are installed; if it cannot be made, notifier stays
    // null and signal handling is left as it was.
    if (pipeFds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeFds) != 0)
        return;
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TSignalPipe::ReadSignal);

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::sigaction(SIGUSR2, &sa, nullptr);
}

TSignalPipe::~TSignalPipe()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    ::sigaction(SIGUSR2, &sa, nullptr);
}

void TSignalPipe::ReadSignal()
{
    unsigned char b = 0;
    // Several bytes may be waiting; the non-blocking socket ends the loop once they are read.
    while (::read(pipeFds[0], &b, 1) == 1) {
        if (b == SIGUSR1)
            emit User1();
        else if (b == SIGUSR2)
            emit User2();
        else
            emit Terminate(b);
    }
}
