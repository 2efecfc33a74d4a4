/*
 * Runs one indiserver process per object inside a temporary directory and connects a client to it.
 * Start makes the home directory and the fifo, picks a port, launches the server and returns true
 * once an update named CONNECTION has arrived. Stop, which the destructor also calls, ends the
 * process, while Log and ConfigFile build their paths in the same directory and DriverPid asks the
 * system about the running server.
 */
#include "IndiServerProcess.h"
#include "Processes.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace {

// Listening on port 0 makes the system choose an unused port. The probe closes on return, which
// leaves the number for the server to bind.
quint16 FreeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

TIndiServerProcess::TIndiServerProcess(const QString &s, const QString &d, const QStringList &others)
    : serverPath(s)
    , driverPath(d)
    , otherDrivers(others)
{
}

TIndiServerProcess::~TIndiServerProcess()
{
    Stop();
}

bool TIndiServerProcess::Start(QString *error)
{
    if (!dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    QDir(dir.path()).mkpath(QStringLiteral("home"));
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo")));
    // mkfifo fails on a path that exists, so a second Start after a successful one ends here with
    // an error.
    if (::mkfifo(fifo.constData(), 0600) != 0) {
        *error = QStringLiteral("mkfifo failed");
        return false;
    }
    port = FreeTcpPort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setStandardOutputFile(dir.filePath(QStringLiteral("server.log")));
    // A test killed by its time-out must not leave servers behind.
    server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    server.start(serverPath, QStringList{QStringLiteral("-p"), QString::number(port), QStringLiteral("-u"),
                                         dir.filePath(QStringLiteral("sock")), QStringLiteral("-f"),
                                         QString::fromLocal8Bit(fifo), driverPath}
                                 + otherDrivers);
    if (!server.waitForStarted(10000)) {
        *error = server.errorString();
        return false;
    }
    if (!client.ConnectTo(port)) {
        *error = QStringLiteral("indiserver does not listen on %1").arg(port);
        return false;
    }
    if (client.WaitFor([](const TIndiClient::TUpdate &u) { return u.name == QLatin1String("CONNECTION"); }, 0,
                       15000)
        < 0) {
        *error = QStringLiteral("the driver did not define its properties");
        return false;
    }
    return true;
}

void TIndiServerProcess::Stop()
{
    StopProcess(server);
}

qint64 TIndiServerProcess::DriverPid() const
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(server.processId()));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    // With no child the text is empty, so the first field is empty too and converts to 0.
    return children.readAll().trimmed().split(' ').value(0).toLongLong();
}

QString TIndiServerProcess::Log() const
{
    QFile f(dir.filePath(QStringLiteral("server.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

QString TIndiServerProcess::ConfigFile(const QString &device) const
{
    return dir.filePath(QStringLiteral("home/.indi/%1_config.xml").arg(device));
}
