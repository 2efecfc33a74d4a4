#include "FirstPaintProbe.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QWidget>

#include <time.h>

#include <cstdio>

namespace {

// The fields of /proc/self/status that tell resident memory, in KiB.
struct TResident
{
    qint64 total = -1, anonymous = -1, file = -1;
};

TResident ReadResident()
{
    TResident resident;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return resident;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const auto value = [&line](const char *key) {
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').constFirst().toLongLong();
        };
        if (line.startsWith("VmRSS:"))
            resident.total = value("VmRSS:");
        else if (line.startsWith("RssAnon:"))
            resident.anonymous = value("RssAnon:");
        else if (line.startsWith("RssFile:"))
            resident.file = value("RssFile:");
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
    std::printf("first-paint monotonic_us=%lld rss_kib=%lld anon_kib=%lld file_kib=%lld\n",
                qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000, resident.total, resident.anonymous,
                resident.file);
    std::fflush(stdout);
    if (exitAfterReport)
        QCoreApplication::exit(0);
}
