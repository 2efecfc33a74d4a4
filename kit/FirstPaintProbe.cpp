#include "FirstPaintProbe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QWidget>

#include <time.h>

#include <cstdio>

namespace {

// Resident memory, in KiB: the fields of /proc/self/status, and the private
// pages from /proc/self/smaps_rollup (what the program holds for itself and
// the system cannot drop: dirty pages, anonymous ones above all).
struct TResident
{
    qint64 total = -1, anonymous = -1, file = -1;
    // Not memory, but read from the same place: the threads running.
    qint64 threads = -1;
    qint64 privateDirty = -1, privateAnonymous = -1;
};

// The value of the line "key: N kB" among `lines`, or -1.
qint64 Field(const QList<QByteArray> &lines, const char *key)
{
    const qsizetype length = qsizetype(qstrlen(key));
    for (const QByteArray &line : lines) {
        if (line.startsWith(key))
            return line.mid(length).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

TResident ReadResident()
{
    TResident resident;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = status.readAll().split('\n');
        resident.total = Field(lines, "VmRSS:");
        resident.anonymous = Field(lines, "RssAnon:");
        resident.file = Field(lines, "RssFile:");
        resident.threads = Field(lines, "Threads:");
    }
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (rollup.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = rollup.readAll().split('\n');
        resident.privateDirty = Field(lines, "Private_Dirty:");
        resident.privateAnonymous = Field(lines, "Anonymous:");
    }
    return resident;
}

} // namespace

void TFirstPaintProbe::Watch(QWidget *window)
{
    if (!window || !qEnvironmentVariableIsSet("MIRELTO_FIRST_PAINT_REPORT"))
        return;
    new TFirstPaintProbe(window, qgetenv("MIRELTO_FIRST_PAINT_REPORT") == "exit");
}

TFirstPaintProbe::TFirstPaintProbe(QWidget *window, bool exitAfterReport)
    : QObject(window)
    , exitAfterReport(exitAfterReport)
{
    window->installEventFilter(this);
}

bool TFirstPaintProbe::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Paint && !seen) {
        seen = true;
        // The window is painted first, then its children, then the whole
        // frame is flushed to the window system, all while handling this one
        // update. A queued call runs once that is over.
        QMetaObject::invokeMethod(this, &TFirstPaintProbe::Report, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void TFirstPaintProbe::Report()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const TResident resident = ReadResident();
    std::printf("first-paint monotonic_us=%lld rss_kib=%lld anon_kib=%lld file_kib=%lld private_dirty_kib=%lld "
                "private_anon_kib=%lld threads=%lld\n",
                qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000, resident.total, resident.anonymous,
                resident.file, resident.privateDirty, resident.privateAnonymous, resident.threads);
    std::fflush(stdout);
    if (exitAfterReport)
        QCoreApplication::exit(0);
}
