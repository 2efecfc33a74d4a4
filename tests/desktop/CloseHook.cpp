// Loaded into a program under test (LD_PRELOAD): on SIGUSR2 the program's
// windows are closed the way its close button closes them, so that a test
// on a compositor without input devices can still end the program as its
// user does and watch it quit.
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int wakeFds[2] = {-1, -1};

extern "C" void OnCloseSignal(int)
{
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &b, 1);
}

void InstallCloseHook()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wakeFds) != 0)
        return;
    auto *notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char b = 0;
        while (::read(wakeFds[0], &b, 1) == 1) {
        }
        QApplication::closeAllWindows();
    });
    struct sigaction sa {};
    sa.sa_handler = OnCloseSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR2, &sa, nullptr);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallCloseHook)
