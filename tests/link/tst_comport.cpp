// The serial port component on real pseudo-terminals: automatic open, line
// settings, exact bytes both ways, exclusive use, errors and unplugging.

#include "ComPort.h"
#include "PtyPeer.h"
#include "RawPty.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Each test publishes a pseudo-terminal's slave path as COMn in a temporary directory and makes a
// TComPort with that number. The port opens only on its first PutString, so a test must have its
// link in place before that write, and must write before it can receive. TRawPty serves where the
// test reads line settings or raw bytes itself, TPtyPeer where it waits for sent text or takes the
// device away. Failures arrive two ways: PutString throws EComPortError, while a device lost later
// is announced by PortLost from the event loop.
class tst_ComPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void autoOpenWithLineSettings();
    void bytesAreWrittenAsGiven();
    void receivesEveryByteValue();
    void exclusiveOpen();
    void unpluggedDeviceIsReported();
    void openErrors_data();
    void openErrors();

private:
    // Replaced before each test and each data row; freeing the old directory removes its COM
    // links, so no row sees another's ports.
    std::unique_ptr<QTemporaryDir> ports;
};

// The variable must be set before a port is opened. It also reaches the helper process that
// openErrors() starts, which inherits this environment.
void tst_ComPort::init()
{
    ports = std::make_unique<QTemporaryDir>();
    QVERIFY(ports->isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(ports->path()));
}

void tst_ComPort::autoOpenWithLineSettings()
{
    TRawPty pty;
    QVERIFY(pty.IsValid());
    QVERIFY(QFile::link(pty.SlavePath(), ports->filePath("COM3")));

    TComPort port(3);
    QCOMPARE(port.ComNumber(), 3);
    QVERIFY(!port.IsOpen());
    port.PutString("#QP!");
    QVERIFY(port.IsOpen());
    // Read stops once four bytes came but returns everything its last read delivered, so surplus
    // bytes arriving along with them fail the comparison too.
    QCOMPARE(pty.Read(4), QByteArray("#QP!"));

    // The master of a pty reports the line settings the slave was given.
    termios tio{};
    QCOMPARE(::tcgetattr(pty.MasterFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B9600));
    QCOMPARE(::cfgetispeed(&tio), speed_t(B9600));
    QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
    QVERIFY(!(tio.c_cflag & PARENB));
    QVERIFY(!(tio.c_cflag & CSTOPB));
    QVERIFY(!(tio.c_cflag & CRTSCTS));
    QVERIFY(!(tio.c_iflag & (IXON | IXOFF)));
    // Raw: no echo, no line editing, no CR/LF translation either way.
    QVERIFY(!(tio.c_lflag & (ICANON | ECHO)));
    QVERIFY(!(tio.c_iflag & (ICRNL | INLCR | IGNCR)));
    QVERIFY(!(tio.c_oflag & OPOST));

    port.Close();
    QVERIFY(!port.IsOpen());
    // Writing again opens the port again.
    port.PutString("#QT!");
    QVERIFY(port.IsOpen());
    QCOMPARE(pty.Read(4), QByteArray("#QT!"));
}

void tst_ComPort::bytesAreWrittenAsGiven()
{
    TRawPty pty;
    QVERIFY(pty.IsValid());
    QVERIFY(QFile::link(pty.SlavePath(), ports->filePath("COM5")));
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    TComPort port(5);
    port.PutString(all);
    // The 256 values include CR, LF and the XON/XOFF characters. If LF were still expanded to CR
    // LF on output, 257 bytes would go out and the comparison would fail.
    QCOMPARE(pty.Read(all.size()), all);
}

void tst_ComPort::receivesEveryByteValue()
{
    TRawPty pty;
    QVERIFY(pty.IsValid());
    QVERIFY(QFile::link(pty.SlavePath(), ports->filePath("COM6")));
    TComPort port(6);
    QSignalSpy triggers(&port, &TSerialChannel::TriggerAvail);
    QByteArray received;
    // The bytes may come in several pieces, so they are gathered here. Each announced count must
    // equal what one ReadAvailable() then hands out.
    connect(&port, &TSerialChannel::TriggerAvail, this, [&](qint64 count) {
        const QByteArray bytes = port.ReadAvailable();
        QCOMPARE(bytes.size(), count);
        received += bytes;
    });
    // This write opens the port and sets its line mode. Bytes sent from the master earlier would
    // meet the terminal's default input handling.
    port.PutString("#QF!");
    QCOMPARE(pty.Read(4), QByteArray("#QF!"));

    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    // Now 259 bytes: CR and LF next to each other show any translation or dropping of line ends.
    all += "\r\n\r";
    QVERIFY(pty.Write(all));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), all.size(), 10000);
    QCOMPARE(received, all);
    QVERIFY(!triggers.isEmpty());
}

void tst_ComPort::exclusiveOpen()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(ports->path(), 7), qPrintable(peer.ErrorString()));
    // Held by pointer so that the test can free the first port while the second lives on.
    auto first = std::make_unique<TComPort>(7);
    first->PutString("#MF!");
    QVERIFY(peer.WaitForReceived("#MF!"));

    TComPort second(7);
    QString message;
    try {
        second.PutString("#QP!");
    } catch (const EComPortError &e) {
        message = e.Message();
    }
    // If PutString did not throw, the message is still empty and this check fails, so no separate
    // test for the exception is needed.
    QVERIFY2(message.contains("COM7"), qPrintable(message));
    QVERIFY2(message.contains(peer.SlavePath()), qPrintable(message));
    QVERIFY2(message.contains("in use"), qPrintable(message));
    QVERIFY(!second.IsOpen());

    first.reset(); // closing when freed
    second.PutString("#QP!");
    // The peer's text runs across both ports: #MF! from the first, then #QP! from the second.
    QVERIFY(peer.WaitForReceived("#MF!#QP!"));
}

void tst_ComPort::unpluggedDeviceIsReported()
{
    TPtyPeer peer;
    QVERIFY2(peer.Open(ports->path(), 8), qPrintable(peer.ErrorString()));
    TComPort port(8);
    QSignalSpy lost(&port, &TSerialChannel::PortLost);
    port.PutString("#MF!");
    QVERIFY(peer.WaitForReceived("#MF!"));
    peer.Vanish();
    QVERIFY(lost.wait(10000));
    QCOMPARE(lost.size(), 1);
    const QString message = lost.first().first().toString();
    QVERIFY2(message.contains("COM8"), qPrintable(message));
    // The user reads why, not what errno held last.
    QVERIFY2(message.contains("the device hung up"), qPrintable(message));
    // Closed at once, so the dead device cannot wake the event loop again.
    QVERIFY(!port.IsOpen());
    // Keeps the event loop running, so a repeated PortLost would have time to show up in the
    // count.
    QTest::qWait(300);
    QCOMPARE(lost.size(), 1);

    // The device is gone: the next transmission fails with an error.
    QString error;
    try {
        port.PutString("#QP!");
    } catch (const EComPortError &e) {
        error = e.Message();
    }
    QVERIFY2(error.contains("COM8"), qPrintable(error));
}

void tst_ComPort::openErrors_data()
{
    QTest::addColumn<QString>("target");   // what COM9 points to; empty: no entry
    QTest::addColumn<QStringList>("texts"); // what the message must name
    QTest::newRow("no such port") << QString() << QStringList({"COM9", "no serial device"});
    QTest::newRow("device missing") << "/nonexistent/ttyUSB9"
                                    << QStringList({"COM9", "/nonexistent/ttyUSB9", "No such file or directory"});
    // This device opens without trouble but has no line settings; only the names are required in
    // the message, not a reason.
    QTest::newRow("not a terminal") << "/dev/null" << QStringList({"COM9", "/dev/null"});
    // A marker, not a path: openErrors() puts the slave path of its own pseudo-terminal in its
    // place.
    QTest::newRow("no permission") << "pty-without-permission"
                                   << QStringList({"COM9", "Permission denied", "dialout"});
}

void tst_ComPort::openErrors()
{
    QFETCH(QString, target);
    QFETCH(QStringList, texts);

    TRawPty pty;
    const bool permission = target == QLatin1String("pty-without-permission");
    if (permission) {
        QVERIFY(pty.IsValid());
        // Mode 0 shuts out even the owner, unless root. Descriptors already open, such as the one
        // TRawPty keeps, are unaffected.
        QCOMPARE(::chmod(QFile::encodeName(pty.SlavePath()).constData(), 0), 0);
        target = pty.SlavePath();
        texts << pty.SlavePath();
    }
    // A null target leaves the directory without a COM9 entry; a missing target still gets its
    // link, which then points nowhere.
    if (!target.isEmpty())
        QVERIFY(QFile::link(target, ports->filePath("COM9")));

    QString message;
    TComPort port(9);
    if (permission) {
        // Root passes every permission check: a helper that has given up
        // root rights (or runs as this user) makes the attempt.
        QVERIFY(QFile::setPermissions(ports->path(), QFile::permissions(ports->path()) | QFile::ReadOther
                                                         | QFile::ExeOther));
        QProcess helper;
        helper.start(QStringLiteral(MIRELTO_PORT_HOLDER), {QStringLiteral("open-as-nobody"), QStringLiteral("9")});
        QVERIFY(helper.waitForFinished(20000));
        // The helper exits with 0 whether or not the port opened; other codes mean wrong arguments
        // or that root rights could not be dropped. The outcome itself is in its output.
        QCOMPARE(helper.exitCode(), 0);
        message = QString::fromLocal8Bit(helper.readAllStandardOutput()).trimmed();
    } else {
        try {
            port.PutString("#QP!");
        } catch (const EComPortError &e) {
            message = e.Message();
        }
    }
    // Covers both ways of wrongly succeeding: no exception here leaves the message empty, and the
    // helper prints OPENED.
    QVERIFY2(!message.isEmpty() && message != QLatin1String("OPENED"), qPrintable(message));
    for (const QString &text : texts)
        QVERIFY2(message.contains(text), qPrintable(message));
    QVERIFY(!port.IsOpen());
}

// PortLost, TriggerAvail and the waits need an event loop, but no display: a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(tst_ComPort)
#include "tst_comport.moc"
