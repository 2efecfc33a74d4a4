#include "DesktopProgram.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

TDesktopProgram::TDesktopProgram(const QString &path, const QProcessEnvironment &env,
                                 const QString &workingDirectory)
{
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workingDirectory);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process.start(path, {});
}

TDesktopProgram::~TDesktopProgram()
{
    const qint64 group = process.processId();
    if (group <= 0)
        return;
    ::kill(pid_t(-group), SIGTERM);
    if (!process.waitForFinished(10000))
        ::kill(pid_t(-group), SIGKILL);
    process.waitForFinished(10000);
    // Children that outlive the program are stopped too.
    ::kill(pid_t(-group), SIGKILL);
}
