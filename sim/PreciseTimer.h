#pragma once

#include <QObject>

class QSocketNotifier;

// A one-shot timer with microsecond resolution (a Linux timerfd watched by
// the event loop). QTimer counts whole milliseconds, which is coarser than
// one byte on a 9600-baud line (about 1.04 ms), so the simulated wire would
// run late by up to a millisecond at every pause.
class TPreciseTimer : public QObject
{
    Q_OBJECT

public:
    explicit TPreciseTimer(QObject *parent = nullptr);
    ~TPreciseTimer() override;

    // Fires once, waitUs microseconds from now (at once for 0 or less);
    // re-arming replaces the pending shot.
    void Start(qint64 waitUs);
    void Stop();

Q_SIGNALS:
    void Timeout();

private:
    void Arm(qint64 waitNs);

    int fd;
    QSocketNotifier *notifier;
};
