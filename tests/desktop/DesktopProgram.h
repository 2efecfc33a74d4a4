#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

class QTemporaryDir;

// One of our programs, started under the test's X server in a process group
// of its own, and stopped with everything it started (the flash loader,
// stm32flash) when the flow ends, whatever the outcome. A test that dies (a
// time-out of the test driver) takes it along.
class TDesktopProgram
{
public:
    TDesktopProgram(const QString &path, const QProcessEnvironment &env, const QString &workingDirectory = QString());
    ~TDesktopProgram();

    TDesktopProgram(const TDesktopProgram &) = delete;
    TDesktopProgram &operator=(const TDesktopProgram &) = delete;

    // A private home for the programs under test: the user's own
    // configuration and session stay out of them. Makes its "config" and
    // "runtime" (mode 0700) folders; false when it cannot.
    static bool MakeHome(const QTemporaryDir &home);
    // The environment of a program on the given X display with that home:
    // the xcb platform, no Wayland, the home's configuration and runtime.
    static QProcessEnvironment Environment(const QString &display, const QTemporaryDir &home);

    qint64 Pid() const { return process.processId(); }
    bool Started(int timeoutMs = 30000) { return process.waitForStarted(timeoutMs); }

    QProcess process;
};
