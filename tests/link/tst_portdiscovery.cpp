// COM port discovery over a temporary port directory with real ptys: the
// number-to-device map, the presence and configuration tests and the list.

#include "ComPort.h"
#include "PortUtils.h"
#include "PtyPeer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Another program holding a device: the helper keeps it open until its
// standard input closes.
class THeldPort
{
public:
    // Returns true only after the helper has printed HELD, so the device is already taken when the
    // caller goes on. The mode selects how the helper holds it, "qserialport" or "flock" in these
    // tests.
    bool Start(const QString &mode, const QString &device)
    {
        process.start(QStringLiteral(MIRELTO_PORT_HOLDER), {mode, device});
        if (!process.waitForStarted(10000))
            return false;
        // Output may arrive in pieces, so this waits until a whole line is there. The ten seconds
        // apply to each wait, not to the loop as a whole.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(10000))
                return false;
        }
        return process.readLine().trimmed() == "HELD";
    }
    void Release()
    {
        // Makes Release harmless for a helper that was never started or has already ended, as
        // tests call it in both cases and the destructor calls it again.
        if (process.state() == QProcess::NotRunning)
            return;
        // The end of its input tells the helper to let go and exit; it is killed only if it does
        // not do so in time.
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        // After a kill the process still has to be waited for, so that the device is free on
        // return. If it has already finished, this returns at once.
        process.waitForFinished(10000);
    }
    // A failing QVERIFY leaves the test function early, and the helper must not go on holding the
    // device then.
    ~THeldPort() { Release(); }

private:
    QProcess process;
};

} // namespace

// Qt Test runs init() before every test function and every data row, so each starts with an empty
// port folder. Entries named COM plus a number in that folder map the number to a device.
class tst_PortDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void devicePath_data();
    void devicePath();
    void configured_data();
    void configured();
    void heldPortIsNotPresent_data();
    void heldPortIsNotPresent();
    void listOrderAndFilter();
    void automaticNumbering();

private:
    std::unique_ptr<QTemporaryDir> ports;
};

void tst_PortDiscovery::init()
{
    // The new folder is created before the assignment deletes the previous one with its entries,
    // so two rows never share a path.
    ports = std::make_unique<QTemporaryDir>();
    QVERIFY(ports->isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(ports->path()));
}

void tst_PortDiscovery::cleanupTestCase()
{
    qunsetenv("MIRELTO_PORT_DIR");
}

// Kinds of entries a port folder can hold.
static bool MakeEntry(const QString &dir, const QString &name, const QString &kind, const QString &ptyPath)
{
    const QString path = dir + QLatin1Char('/') + name;
    if (kind == QLatin1String("pty"))
        return QFile::link(ptyPath, path);
    if (kind == QLatin1String("dangling"))
        return QFile::link(QStringLiteral("/nonexistent/ttyUSB9"), path);
    // The target is stored as given and is resolved relative to the port folder, not to the
    // working directory.
    if (kind == QLatin1String("relative dangling"))
        return QFile::link(QStringLiteral("missing"), path);
    if (kind == QLatin1String("devnull"))
        return QFile::link(QStringLiteral("/dev/null"), path);
    if (kind == QLatin1String("devtty"))
        return QFile::link(QStringLiteral("/dev/tty"), path);
    // The intermediate link has a fixed name, so this kind can be made only once per folder; a
    // second call fails.
    if (kind == QLatin1String("link to link"))
        return QFile::link(ptyPath, dir + QStringLiteral("/other")) && QFile::link(QStringLiteral("other"), path);
    if (kind == QLatin1String("regular")) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
    }
    if (kind == QLatin1String("directory"))
        return QDir(dir).mkdir(name);
    // An unknown kind fails the caller's QVERIFY, so a misspelt row cannot pass unnoticed.
    return false;
}

void tst_PortDiscovery::devicePath_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("expected"); // "<pty>" for the pty's own path

    QTest::newRow("symlink to pty") << "COM1" << "pty" << 1 << "<pty>";
    QTest::newRow("symlink to symlink") << "COM2" << "link to link" << 2 << "<pty>";
    QTest::newRow("large number") << "COM1500" << "pty" << 1500 << "<pty>";
    // The entry name must match exactly. This row and the next three refuse a leading zero, lower
    // case, number 0 and trailing text, even though each entry leads to a working pty.
    QTest::newRow("leading zero") << "COM07" << "pty" << 7 << "";
    QTest::newRow("lower case") << "com3" << "pty" << 3 << "";
    QTest::newRow("COM0") << "COM0" << "pty" << 0 << "";
    QTest::newRow("trailing text") << "COM12x" << "pty" << 12 << "";
    QTest::newRow("other number") << "COM4" << "pty" << 5 << "";
    // The path function tells where a number leads, not whether a usable port is there: missing
    // targets and /dev/null are returned as they are, while a regular file or a directory gives an
    // empty path.
    QTest::newRow("dangling keeps its target") << "COM2" << "dangling" << 2 << "/nonexistent/ttyUSB9";
    QTest::newRow("relative dangling") << "COM5" << "relative dangling" << 5 << "<dir>/missing";
    QTest::newRow("regular file") << "COM8" << "regular" << 8 << "";
    QTest::newRow("directory") << "COM9" << "directory" << 9 << "";
    QTest::newRow("non-tty device") << "COM10" << "devnull" << 10 << "/dev/null";
}

void tst_PortDiscovery::devicePath()
{
    QFETCH(QString, entry);
    QFETCH(QString, kind);
    QFETCH(int, n);
    QFETCH(QString, expected);

    TPtyPeer peer; // its own entry lives in a separate folder
    QTemporaryDir peerDir;
    QVERIFY2(peer.Open(peerDir.path(), 99), qPrintable(peer.ErrorString()));
    QVERIFY(MakeEntry(ports->path(), entry, kind, peer.SlavePath()));
    expected.replace(QLatin1String("<pty>"), peer.SlavePath());
    // The temporary folder may itself be reached through a symlink, so the expected path is built
    // from its resolved form.
    expected.replace(QLatin1String("<dir>"), QDir(ports->path()).canonicalPath());
    QCOMPARE(ComPortDevicePath(n), expected);
}

void tst_PortDiscovery::configured_data()
{
    QTest::addColumn<QString>("kind"); // entry COM6 of this kind; empty: none
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<bool>("present");

    QTest::newRow("pty") << "pty" << 6 << true << true;
    QTest::newRow("pty through two links") << "link to link" << 6 << true << true;
    // COM6 exists and works in this row and the next, so the refusal can only come from the number
    // asked for.
    QTest::newRow("port 0") << "pty" << 0 << false << false;
    QTest::newRow("negative port") << "pty" << -6 << false << false;
    QTest::newRow("no entry") << "" << 6 << false << false;
    QTest::newRow("regular file") << "regular" << 6 << false << false;
    QTest::newRow("directory") << "directory" << 6 << false << false;
    QTest::newRow("dangling symlink") << "dangling" << 6 << false << false;
    QTest::newRow("not a terminal") << "devnull" << 6 << false << false;
    // /dev/tty stands for the calling process's own controlling terminal, so it must not count as
    // a port, whether or not the test runs in a terminal.
    QTest::newRow("controlling terminal") << "devtty" << 6 << false << false;
}

void tst_PortDiscovery::configured()
{
    QFETCH(QString, kind);
    QFETCH(int, n);
    QFETCH(bool, configured);
    QFETCH(bool, present);

    TPtyPeer peer;
    QTemporaryDir peerDir;
    QVERIFY2(peer.Open(peerDir.path(), 99), qPrintable(peer.ErrorString()));
    if (!kind.isEmpty())
        QVERIFY(MakeEntry(ports->path(), QStringLiteral("COM6"), kind, peer.SlavePath()));
    QCOMPARE(IsComPortConfigured(n), configured);
    QCOMPARE(IsComPortPresent(n), present);
    // The probe does not keep the port: it is free again right away.
    QCOMPARE(IsComPortPresent(n), present);
}

void tst_PortDiscovery::heldPortIsNotPresent_data()
{
    QTest::addColumn<QString>("holder");
    QTest::newRow("another program with QSerialPort") << "qserialport";
    QTest::newRow("another program with flock") << "flock";
    QTest::newRow("QSerialPort in this program") << "in-process";
    QTest::newRow("our own serial component") << "component";
}

void tst_PortDiscovery::heldPortIsNotPresent()
{
    QFETCH(QString, holder);
    TPtyPeer peer;
    QVERIFY2(peer.Open(ports->path(), 2), qPrintable(peer.ErrorString()));
    // Shows that the port is available beforehand, so its absence below is due to the holder.
    QVERIFY(IsComPortPresent(2));

    THeldPort other;
    QSerialPort own;
    auto component = std::make_unique<TComPort>(2);
    if (holder == QLatin1String("in-process")) {
        own.setPortName(peer.SlavePath());
        QVERIFY2(own.open(QIODevice::ReadWrite), qPrintable(own.errorString()));
    } else if (holder == QLatin1String("component")) {
        // The component is created in every row, but only this write makes it the holder.
        component->PutString("#MF!");
    } else {
        QVERIFY(other.Start(holder, peer.SlavePath()));
    }

    // Here the two tests part: a port in use is not present and not listed, yet stays configured.
    // In configured_data() both values agree in every row.
    QVERIFY(!IsComPortPresent(2));
    QVERIFY(IsComPortConfigured(2)); // in use, still configured
    QCOMPARE(ListComPorts(), QStringList());

    // All three are let go whatever the row; for those that hold nothing these calls have no
    // effect on the device.
    other.Release();
    own.close();
    component.reset();
    QVERIFY(IsComPortPresent(2));
    QCOMPARE(ListComPorts(), QStringList({"COM2"}));
}

void tst_PortDiscovery::listOrderAndFilter()
{
    const QString dir = ports->path();
    // The peers are opened out of numerical order, so a list that merely followed creation would
    // fail.
    TPtyPeer com10, com2, com1500, com1501, com7, com3, com1;
    QVERIFY2(com10.Open(dir, 10), qPrintable(com10.ErrorString()));
    QVERIFY2(com2.Open(dir, 2), qPrintable(com2.ErrorString()));
    QVERIFY2(com1500.Open(dir, 1500), qPrintable(com1500.ErrorString()));
    QVERIFY2(com1501.Open(dir, 1501), qPrintable(com1501.ErrorString()));
    QVERIFY2(com7.Open(dir, 7), qPrintable(com7.ErrorString()));
    QVERIFY2(com3.Open(dir, 3), qPrintable(com3.ErrorString()));
    QVERIFY2(com1.Open(dir, 1), qPrintable(com1.ErrorString()));
    QVERIFY(MakeEntry(dir, QStringLiteral("COM9"), QStringLiteral("dangling"), QString()));
    QVERIFY(MakeEntry(dir, QStringLiteral("COM8"), QStringLiteral("regular"), QString()));
    QVERIFY(MakeEntry(dir, QStringLiteral("COM11"), QStringLiteral("devnull"), QString()));
    QVERIFY(MakeEntry(dir, QStringLiteral("COM12"), QStringLiteral("devtty"), QString()));
    QVERIFY(MakeEntry(dir, QStringLiteral("COM04"), QStringLiteral("pty"), com1.SlavePath()));
    // COM1 is unplugged: its pty vanishes, and so does the stable name the
    // system gave it (as udev removes a /dev/serial/by-id/ link), which a
    // pinned number leads through; that link is left dangling behind. (A
    // link straight to the pty's path would not stay dangling: ptys take
    // the lowest free number, and a test running beside this one may be
    // given that very path at once.)
    QVERIFY(QDir(dir).mkdir(QStringLiteral("by-id")));
    const QString stableName = dir + QStringLiteral("/by-id/usb-focuser-if00");
    QVERIFY(QFile::link(com1.SlavePath(), stableName));
    QVERIFY(QFile::link(stableName, dir + "/COM13"));
    com1.Vanish();
    QVERIFY(QFile::remove(stableName));

    THeldPort held7, held3;
    QVERIFY(held7.Start("qserialport", com7.SlavePath()));
    QVERIFY(held3.Start("flock", com3.SlavePath()));
    // The order is numerical; sorting as text would put COM10 and COM1500 before COM2. COM3 and
    // COM7 are absent because they are held, one in each of the helper's two ways.
    QCOMPARE(ListComPorts(), QStringList({"COM2", "COM10", "COM1500"}));

    held7.Release();
    held3.Release();
    QCOMPARE(ListComPorts(), QStringList({"COM2", "COM3", "COM7", "COM10", "COM1500"}));
    // COM1501 exists and is free, but lies beyond the list's range.
    QVERIFY(IsComPortPresent(1501));
    QVERIFY(IsComPortConfigured(1501));
}

// Without MIRELTO_PORT_DIR: the per-user folder reserves its numbers and
// the serial devices of /dev take the lowest free ones from COM1 on.
void tst_PortDiscovery::automaticNumbering()
{
    qunsetenv("MIRELTO_PORT_DIR");
    QTemporaryDir config;
    QVERIFY(config.isValid());
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    // Points the per-user configuration at a temporary folder, so the user's real port entries
    // neither affect the test nor get changed by it.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    const QString folder = config.path() + "/mirelto/ports";
    QVERIFY(QDir().mkpath(folder));
    TPtyPeer com1, com3;
    QVERIFY2(com1.Open(folder, 1), qPrintable(com1.ErrorString()));
    QVERIFY2(com3.Open(folder, 3), qPrintable(com3.ErrorString()));

    // A device the user numbered keeps only that number.
    QStringList autoDevices;
    // Device nodes are listed only with the System filter; QDir::Files alone would leave them out.
    const QStringList dev = QDir("/dev").entryList({"ttyS*", "ttyUSB*", "ttyACM*"}, QDir::System);
    for (const QString &name : dev) {
        // The kernel creates ttyS nodes even where no hardware exists, and those report type 0.
        // They are not expected to get a number, nor are nodes whose type cannot be read.
        if (name.startsWith("ttyS")) {
            QFile type("/sys/class/tty/" + name + "/type");
            if (!type.open(QIODevice::ReadOnly) || type.readAll().trimmed() == "0")
                continue;
        }
        autoDevices << "/dev/" + name;
    }
    QString userNumbered;
    // A machine without serial devices gets no COM5 link, and the checks below then compare empty
    // lists.
    if (!autoDevices.isEmpty()) {
        userNumbered = autoDevices.first();
        QVERIFY(QFile::link(userNumbered, folder + "/COM5"));
    }

    QCOMPARE(ComPortDevicePath(1), com1.SlavePath());
    QCOMPARE(ComPortDevicePath(3), com3.SlavePath());
    if (!userNumbered.isEmpty())
        QCOMPARE(ComPortDevicePath(5), userNumbered);

    // Every other serial device gets exactly one number: the lowest free
    // ones, ttyS before ttyUSB before ttyACM, ascending within each.
    QList<int> numbers;
    QStringList mapped;
    // One device sits on COM5, so with four devices three remain, for 2, 4 and 6. The bound of 7
    // leaves one number more, where a surplus mapping would show up.
    for (int n = 1; n <= autoDevices.size() + 3; ++n) {
        if (n == 1 || n == 3 || n == 5)
            continue;
        const QString path = ComPortDevicePath(n);
        // Numbers are handed out without gaps apart from the reserved ones, so the first empty
        // path ends the list.
        if (path.isEmpty())
            break;
        numbers << n;
        mapped << path;
    }
    QStringList expectedDevices = autoDevices;
    expectedDevices.removeAll(userNumbered);
    // The key is the kind and then the number as an integer: /dev/ttyUSB2 gives (1, 2) and sorts
    // before /dev/ttyUSB10 with (1, 10) and /dev/ttyACM0 with (2, 0). Comparing names as text
    // would put ttyUSB10 first.
    auto order = [](const QString &path) {
        static const QRegularExpression re("^/dev/tty(S|USB|ACM)(\\d+)$");
        const QRegularExpressionMatch m = re.match(path);
        const int kind = m.captured(1) == "S" ? 0 : m.captured(1) == "USB" ? 1 : 2;
        return std::make_pair(kind, m.captured(2).toInt());
    };
    std::sort(expectedDevices.begin(), expectedDevices.end(),
              [&](const QString &a, const QString &b) { return order(a) < order(b); });
    QCOMPARE(mapped, expectedDevices);
    // The table covers indexes 0 to 8 and skips 1, 3 and 5. Beyond it the default carries on:
    // index 9 gives 13 + 9 - 9 = 13.
    for (int i = 0; i < numbers.size(); ++i)
        QCOMPARE(numbers[i], QList<int>({2, 4, 6, 7, 8, 9, 10, 11, 12}).value(i, 13 + i - 9));

    // A null value means the variable was not set before, so it is removed again rather than left
    // set to an empty string.
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

QTEST_GUILESS_MAIN(tst_PortDiscovery)
#include "tst_portdiscovery.moc"
