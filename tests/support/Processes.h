#pragma once

#include <QtGlobal>

class QProcess;

// Ends a program a test started: asks it to quit (SIGTERM), so that it can
// close its port and remove its files as a user's would, and kills it when it
// has not ended within ten seconds. Does nothing to a program not running.
void StopProcess(QProcess &process);

// The state letter of a process as the kernel shows it in /proc/<pid>/stat
// ('R', 'S', 'Z' for one ended but not yet collected, ...), or 0 when there
// is no such process.
char ProcessState(qint64 pid);
