#pragma once

#include <QObject>

class QWidget;

// Tells when a program's main window first reached the screen, for measuring
// start-up from outside (bench/bench_startup). Off unless the environment
// variable MIRELTO_FIRST_PAINT_REPORT is set; then the program prints one
// line on its standard output once the window's first frame has been painted
// and handed to the window system:
//   first-paint monotonic_us=T rss_kib=R anon_kib=A file_kib=F private_dirty_kib=D private_anon_kib=P threads=N
// T is CLOCK_MONOTONIC in microseconds (comparable with the clock of another
// process on the same machine); R, A and F are the resident memory at that
// moment, in all and split into anonymous and file-backed pages, from
// /proc/self/status; D and P are the private dirty and the anonymous pages
// from /proc/self/smaps_rollup, what the program holds that the system
// cannot drop (-1 where the kernel does not tell); N is the number of the
// process's threads then. With the value "exit" the
// program then ends at once.
class TFirstPaintProbe : public QObject
{
public:
    // Watches `window` when the variable is set; does nothing otherwise.
    static void Watch(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit TFirstPaintProbe(QWidget *window, bool exitAfterReport);
    void Report();

    bool exitAfterReport;
    bool seen = false;
};
