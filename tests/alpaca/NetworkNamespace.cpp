/*
 * Makes, enters and deletes network namespaces, partly through the "ip" program and partly through
 * setns(). Create() and Ip() go through RunIp(), while Within() moves the calling thread itself
 * and brings it back. The name, built from a fixed prefix, the process id and a role, ties it
 * together: the destructor deletes by it, and RemoveStale() reads the process id back out of it.
 */
#include "NetworkNamespace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace {

// The constructor and RemoveStale() must agree on this prefix; process 1234 with the role "client"
// gets "mirelto-test-1234-client".
const QString Prefix = QStringLiteral("mirelto-test-");
const QString NamespaceFolder = QStringLiteral("/run/netns");

// Runs the calling thread in the namespace of the file at path.
bool Enter(const QByteArray &path, QString *error)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // setns() moves only the calling thread. The thread stays in the namespace after the
    // descriptor is closed.
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    if (!ok)
        *error = QStringLiteral("setns: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    return ok;
}

} // namespace

TNetworkNamespace::TNetworkNamespace(const QString &role)
    : name(Prefix + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-') + role)
{
}

TNetworkNamespace::~TNetworkNamespace()
{
    // Only a namespace this object added is deleted, not one of the same name that made Create()
    // fail.
    if (created) {
        QString ignored;
        RunIp({QStringLiteral("netns"), QStringLiteral("delete"), name}, &ignored);
    }
}

QString TNetworkNamespace::Path() const
{
    return NamespaceFolder + QLatin1Char('/') + name;
}

bool TNetworkNamespace::RunIp(const QStringList &args, QString *error)
{
    QProcess ip;
    // Error output joins standard output, so readAll() below finds ip's message whichever way it
    // was written.
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), args);
    if (!ip.waitForStarted(10000)) {
        *error = QStringLiteral("ip: ") + ip.errorString();
        return false;
    }
    if (!ip.waitForFinished(30000)) {
        ip.kill();
        // Waits for the killed process to be gone before the QProcess object is destroyed.
        ip.waitForFinished();
        *error = QStringLiteral("ip %1: no end").arg(args.join(QLatin1Char(' ')));
        return false;
    }
    if (ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0) {
        *error = QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(ip.readAll()).trimmed());
        return false;
    }
    return true;
}

bool TNetworkNamespace::Create(QString *error)
{
    if (!RunIp({QStringLiteral("netns"), QStringLiteral("add"), name}, error))
        return false;
    // Set before the loopback step, so that the destructor also removes the namespace when that
    // step fails.
    created = true;
    return Ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, error);
}

bool TNetworkNamespace::Ip(const QStringList &args, QString *error) const
{
    return RunIp(QStringList{QStringLiteral("-n"), name} + args, error);
}

bool TNetworkNamespace::Within(const std::function<void()> &f, QString *error) const
{
    // The entry of the thread, not of the process: threads of one process can be in different
    // namespaces.
    const QByteArray own = "/proc/thread-self/ns/net";
    const int home = ::open(own.constData(), O_RDONLY | O_CLOEXEC);
    if (home < 0) {
        *error = QStringLiteral("cannot open %1: %2").arg(QString::fromLatin1(own), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!Enter(QFile::encodeName(Path()), error)) {
        ::close(home);
        return false;
    }
    // Only work done on this thread is inside the namespace; threads that already run stay where
    // they are.
    f();
    // Without the way back the test would go on in the wrong namespace.
    if (::setns(home, CLONE_NEWNET) != 0)
        qFatal("cannot return to the test's own network namespace: %s", std::strerror(errno));
    ::close(home);
    return true;
}

void TNetworkNamespace::RemoveStale()
{
    static const QRegularExpression own(QLatin1Char('^') + QRegularExpression::escape(Prefix) + QStringLiteral("(\\d+)-"));
    const QStringList names = QDir(NamespaceFolder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &n : names) {
        const QRegularExpressionMatch m = own.match(n);
        if (!m.hasMatch())
            continue;
        const pid_t pid = pid_t(m.captured(1).toLongLong());
        // Signal 0 sends nothing and only asks whether the process exists; EPERM means it does but
        // belongs to another user. If the id has since gone to a new process, the namespace is
        // kept.
        if (pid == ::getpid() || (::kill(pid, 0) == 0 || errno == EPERM))
            continue;
        QString ignored;
        RunIp({QStringLiteral("netns"), QStringLiteral("delete"), n}, &ignored);
    }
}
