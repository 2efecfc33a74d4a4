#pragma once

class QProcess;

// Ends a program a test started: asks it to quit (SIGTERM), so that it can
// close its port and remove its files as a user's would, and kills it when it
// has not ended within ten seconds. Does nothing to a program not running.
void StopProcess(QProcess &process);
