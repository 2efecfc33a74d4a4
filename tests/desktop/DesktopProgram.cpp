/*
 * Runs a program as the leader of its own process group, so that one signal reaches the children
 * that stay in it, and prepares the home and environment it runs with. The home has to be made
 * before the program starts, since the environment only names its folders.
 */
#include "DesktopProgram.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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
    // Runs in the child before exec. The new group's id equals the child's pid, which is why the
    // destructor can signal the negated pid.
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    process.start(path, {});
}

TDesktopProgram::~TDesktopProgram()
{
    // Read before waiting: QProcess reports 0 once the program has finished, and the last kill
    // still needs the id.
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

bool TDesktopProgram::MakeHome(const QTemporaryDir &home)
{
    return home.isValid() && QDir(home.path()).mkpath(QStringLiteral("config"))
        && QDir(home.path()).mkpath(QStringLiteral("runtime"))
        && QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QProcessEnvironment TDesktopProgram::Environment(const QString &display, const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    return env;
}
