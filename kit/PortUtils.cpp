#include "PortUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSet>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Highest COM number that the port list offers.
constexpr int MaxListedComPort = 1500;

// Reads one ports folder: entries named exactly "COM" + n (no leading zero)
// that are symbolic links or character device nodes. Anything else in the
// folder is ignored. A symbolic link maps to its resolved target when it
// resolves, else to the target it names, so that an error can still say
// which device was meant.
QMap<int, QString> ReadPortsFolder(const QString &folder)
{
    static const QRegularExpression comName(QStringLiteral("^COM([1-9][0-9]{0,8})$"));
    QMap<int, QString> ports;
    const QDir dir(folder);
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        const QRegularExpressionMatch m = comName.match(entry);
        if (!m.hasMatch())
            continue;
        bool ok = false;
        const int n = m.captured(1).toInt(&ok);
        if (!ok || n <= 0)
            continue;
        const QString full = dir.absoluteFilePath(entry);
        struct stat st {};
        if (::lstat(QFile::encodeName(full).constData(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            const QFileInfo info(full);
            const QString canonical = info.canonicalFilePath();
            if (!canonical.isEmpty()) {
                ports.insert(n, canonical);
            } else {
                // Dangling: keep the named target, resolved against the folder.
                const QString target = info.symLinkTarget();
                ports.insert(n, target.isEmpty() ? full : target);
            }
        } else if (S_ISCHR(st.st_mode)) {
            ports.insert(n, full);
        }
    }
    return ports;
}

// Devices /dev/<prefix><k> in ascending k.
std::vector<std::pair<int, QString>> DevicesWithPrefix(const QStringList &devEntries, const QString &prefix)
{
    std::vector<std::pair<int, QString>> found;
    for (const QString &entry : devEntries) {
        if (!entry.startsWith(prefix))
            continue;
        const QStringView digits = QStringView(entry).mid(prefix.size());
        if (digits.isEmpty() || (digits.size() > 1 && digits.front() == QLatin1Char('0')))
            continue;
        bool ok = false;
        const int k = digits.toInt(&ok);
        if (ok && k >= 0)
            found.emplace_back(k, QStringLiteral("/dev/") + entry);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// /dev/ttyS<k> exists for every possible 8250 port; only those for which the
// kernel found a UART are serial ports (type 0 is "no UART").
bool IsRealUart(const QString &ttySName)
{
    QFile type(QStringLiteral("/sys/class/tty/") + ttySName + QStringLiteral("/type"));
    if (!type.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const int value = type.readAll().trimmed().toInt(&ok);
    return ok && value != 0;
}

// The whole COM number map, built from the port folders and /dev at once.
QMap<int, QString> BuildPortMap()
{
    if (qEnvironmentVariableIsSet("MIRELTO_PORT_DIR"))
        return ReadPortsFolder(qEnvironmentVariable("MIRELTO_PORT_DIR"));

    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    QMap<int, QString> ports = ReadPortsFolder(config + QStringLiteral("/mirelto/ports"));

    // A device that the user has given a number of their own keeps only that one.
    QSet<QString> taken;
    for (const QString &path : std::as_const(ports))
        taken.insert(path);

    const QStringList devEntries = QDir(QStringLiteral("/dev")).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    std::vector<QString> automatic;
    for (const auto &dev : DevicesWithPrefix(devEntries, QStringLiteral("ttyS")))
        if (IsRealUart(QStringLiteral("ttyS") + QString::number(dev.first)))
            automatic.push_back(dev.second);
    for (const auto &dev : DevicesWithPrefix(devEntries, QStringLiteral("ttyUSB")))
        automatic.push_back(dev.second);
    for (const auto &dev : DevicesWithPrefix(devEntries, QStringLiteral("ttyACM")))
        automatic.push_back(dev.second);

    int next = 1;
    for (const QString &path : automatic) {
        if (taken.contains(path))
            continue;
        while (ports.contains(next))
            ++next;
        ports.insert(next, path);
        ++next;
    }
    return ports;
}

bool StatCharDevice(const QString &path, struct stat *st)
{
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), st) == 0 && S_ISCHR(st->st_mode);
}

// A terminal device with a serial driver behind it. Decided from the device
// number and sysfs, without opening the device, so that a port in use is not
// disturbed and still counts.
bool IsDeviceConfigured(const QString &path)
{
    struct stat st {};
    if (!StatCharDevice(path, &st))
        return false;
    const unsigned maj = major(st.st_rdev);
    const unsigned min = minor(st.st_rdev);

    // Unix98 pseudo-terminal slaves (majors 136..143) stand in for serial ports.
    if (maj >= 136 && maj <= 143)
        return true;

    const QString sysDev = QStringLiteral("/sys/dev/char/%1:%2").arg(maj).arg(min);
    const QFileInfo subsystem(sysDev + QStringLiteral("/subsystem"));
    if (!subsystem.exists()) {
        // No sysfs (or no entry): fall back to asking the device itself.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool tty = ::isatty(fd);
        ::close(fd);
        return tty;
    }
    if (QFileInfo(subsystem.canonicalFilePath()).fileName() != QLatin1String("tty"))
        return false;

    // Terminals of the tty class that are no serial ports: the virtual
    // consoles, /dev/tty, /dev/console and /dev/ptmx.
    const QString name = QFileInfo(QFileInfo(sysDev).canonicalFilePath()).fileName();
    static const QRegularExpression virtualConsole(QStringLiteral("^tty[0-9]*$"));
    if (virtualConsole.match(name).hasMatch() || name == QLatin1String("console")
        || name == QLatin1String("ptmx"))
        return false;
    // Serial-core ports report their UART type; 0 means no UART is there.
    QFile type(sysDev + QStringLiteral("/type"));
    if (type.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int value = type.readAll().trimmed().toInt(&ok);
        if (ok && value == 0)
            return false;
    }
    return true;
}

// An exclusive open right now, the way the serial component opens the port:
// QSerialPort honours the lock files of other programs and sets TIOCEXCL; a
// program holding an flock() on the device counts as holding it too.
bool IsDevicePresent(const QString &path)
{
    struct stat st {};
    if (!StatCharDevice(path, &st))
        return false;
    QSerialPort probe;
    probe.setPortName(path);
    if (!probe.open(QIODevice::ReadWrite))
        return false;
    const bool free = ::flock(probe.handle(), LOCK_EX | LOCK_NB) == 0;
    if (free)
        ::flock(probe.handle(), LOCK_UN);
    probe.close();
    return free;
}

} // namespace

QString ComPortDevicePath(int n)
{
    if (n <= 0)
        return QString();
    return BuildPortMap().value(n);
}

bool IsComPortPresent(int n)
{
    return IsDevicePresent(ComPortDevicePath(n));
}

bool IsComPortConfigured(int n)
{
    if (n <= 0)
        return false;
    return IsDeviceConfigured(ComPortDevicePath(n));
}

QStringList ListComPorts()
{
    QStringList items;
    const QMap<int, QString> ports = BuildPortMap();
    for (auto it = ports.cbegin(); it != ports.cend() && it.key() <= MaxListedComPort; ++it) {
        // The presence test first: the configuration query only for free ports.
        if (IsDevicePresent(it.value()) && IsDeviceConfigured(it.value()))
            items.append(QStringLiteral("COM") + QString::number(it.key()));
    }
    return items;
}

QString WithoutComPrefix(const QString &item)
{
    QString text = item;
    const qsizetype com = text.indexOf(QLatin1String("COM"));
    if (com >= 0)
        text.remove(com, 3);
    return text;
}
