#include "PreciseTimer.h"

#include <QSocketNotifier>

#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

TPreciseTimer::TPreciseTimer(QObject *parent)
    : QObject(parent)
    , fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
    , notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
{
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        std::uint64_t expirations = 0;
        if (::read(fd, &expirations, sizeof expirations) == sizeof expirations)
            Q_EMIT Timeout();
    });
}

TPreciseTimer::~TPreciseTimer()
{
    delete notifier;
    if (fd >= 0)
        ::close(fd);
}

void TPreciseTimer::Start(qint64 waitUs)
{
    // A zero it_value would disarm the timer: the shortest wait is 1 ns.
    Arm(waitUs > 0 ? waitUs * 1000 : 1);
}

void TPreciseTimer::Stop()
{
    Arm(0);
}

void TPreciseTimer::Arm(qint64 waitNs)
{
    itimerspec setting{};
    setting.it_value.tv_sec = time_t(waitNs / 1000000000);
    setting.it_value.tv_nsec = long(waitNs % 1000000000);
    // Setting the time also clears an expiry not read yet, so a replaced
    // shot never fires.
    timerfd_settime(fd, 0, &setting, nullptr);
}
