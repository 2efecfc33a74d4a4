/*
 * Stops a running child process in two stages, blocking up to ten seconds in each.
 */
#include "StopProcess.h"

#include <QProcess>

void StopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}
