// The simulator's firmware upgrade path: "#FWUPGRADE!" makes the port go
// away and come back as an STM32 USART bootloader, which speaks AN3155 and
// is programmed and verified by the real stm32flash.

#include "PortClient.h"
#include "SimulatorProcess.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Drives the simulator, run as a separate process, from focuser mode into its bootloader and back,
// and checks each reply byte for byte. Each test starts its own simulator, so flash contents and
// mode never carry over from one test to another. EnterBootloader sends the upgrade command and
// waits for the port to return; a test then opens the port anew and must send the sync byte 0x7F
// before any command. Bytes, Command and Address build the frames, ReadBytes collects the binary
// replies, and the simulator's output lines and flash dump show what happened beyond the port.
class TestSimBootloader : public QObject
{
    Q_OBJECT

private slots:
    void upgradeMakesThePortGoAndComeBack();
    void exchanges_data();
    void exchanges();
    void writeWithoutEraseOnlyClearsBits();
    void goBringsTheFocuserBack();
    void powerCycleLeavesTheBootloader();
    void stm32flashProgramsAndVerifies();
};

namespace {

// Takes ints because a braced list of char would reject 0xFF as a narrowing conversion; each value
// is cut to its low eight bits.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b += char(v);
    return b;
}

// A command goes out as its code and the complement of that code: 0x11 becomes 11 EE. The
// bootloader refuses a pair that does not match, as the "bad complement" row shows.
QByteArray Command(int code)
{
    return Bytes({code, code ^ 0xFF});
}

// Four address bytes, highest first, then their XOR as checksum: 0x08000100 gives 08 00 01 00 09.
QByteArray Address(quint32 a)
{
    QByteArray b = Bytes({int(a >> 24), int((a >> 16) & 0xFF), int((a >> 8) & 0xFF), int(a & 0xFF)});
    b += char(quint8(b[0]) ^ quint8(b[1]) ^ quint8(b[2]) ^ quint8(b[3]));
    return b;
}

// Sends "#FWUPGRADE!" on a fresh port, closes it like the upgrade tool, and
// waits for the bootloader to be published.
bool EnterBootloader(TSimulatorProcess &sim)
{
    TPortClient client;
    if (!client.Open(sim.LinkPath()))
        return false;
    client.Write("#FWUPGRADE!");
    QTest::qWait(200);
    client.Close();
    return sim.WaitForOutputLine(QStringLiteral("GONE COM1"))
        && sim.WaitForOutputLine(QStringLiteral("MODE bootloader"))
        && sim.WaitForOutputLine(QStringLiteral("READY COM1 ") + sim.PtyPath(), 15000, 1)
        && QFileInfo::exists(sim.LinkPath());
}

// Reads exactly n bytes (or what came before the time was up).
QByteArray ReadBytes(TPortClient &c, int n, int timeoutMs = 5000)
{
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    // Asks for no more than is still lacking, so surplus bytes stay in the port for a later
    // ReadFor to find. It reads the port directly and does not see bytes that
    // TPortClient::ReadLines has set aside, so the two should not be mixed on one client.
    while (got.size() < n && !deadline.hasExpired()) {
        if (c.Port().bytesAvailable() == 0)
            QTest::qWait(2);
        got += c.Port().read(n - got.size());
    }
    return got;
}

// The one-byte verdicts that end each step of a command. They are char so that QByteArray(n, Ack)
// builds a run of n of them.
constexpr char Ack = char(0x79);
constexpr char Nack = char(0x1F);

} // namespace

void TestSimBootloader::upgradeMakesThePortGoAndComeBack()
{
    TSimulatorProcess sim;
    // The pause has to stay well above the 500 ms wait below, or the port could be back before its
    // absence is checked.
    QVERIFY2(sim.Start({"--bootloader-pause", "1500"}), qPrintable(sim.ErrorString()));
    TPortClient client;
    QVERIFY(client.Open(sim.LinkPath()));
    client.Write("#FWUPGRADE!");
    // No answer: the tool reads none, and the device is resetting.
    QCOMPARE(client.ReadFor(150), QByteArray());
    client.Close();
    // isSymLink looks at the entry itself, while exists follows it to the device. Absence is
    // therefore checked with the former, since a dangling link would also fail exists, and the
    // return with the latter.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(sim.LinkPath()).isSymLink(), 10000);
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("GONE COM1")));
    // It stays away for the pause, then comes back under the same number.
    QTest::qWait(500);
    QVERIFY(!QFileInfo(sim.LinkPath()).isSymLink());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sim.LinkPath()), 15000);
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("MODE bootloader")));

    // Now it is the bootloader: focuser commands are noise before the sync.
    QVERIFY(client.Open(sim.LinkPath()));
    client.Write("#QF!");
    QCOMPARE(client.ReadFor(150), QByteArray());
    client.Write(Bytes({0x7F}));
    QCOMPARE(ReadBytes(client, 1), QByteArray(1, Ack));
}

void TestSimBootloader::exchanges_data()
{
    QTest::addColumn<QByteArray>("send");
    QTest::addColumn<QByteArray>("expect");

    const QByteArray ack(1, Ack);
    const QByteArray nack(1, Nack);
    // The 7 is a count less one: eight bytes follow, the version 0x31 and seven command codes.
    QTest::newRow("get") << Command(0x00)
                         << ack + Bytes({7, 0x31, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x44}) + ack;
    QTest::newRow("get version") << Command(0x01) << ack + Bytes({0x31, 0, 0}) + ack;
    // Again a count less one: 1 announces the two bytes of the id 0x0432, which the stm32flash
    // test looks for in the tool's output.
    QTest::newRow("get id") << Command(0x02) << ack + Bytes({1, 0x04, 0x32}) + ack;
    QTest::newRow("bad complement") << Bytes({0x00, 0x00}) << nack;
    QTest::newRow("unknown command") << Command(0x92) << nack;
    // A read has three steps, each acknowledged: command, address, length. The length is sent as
    // count less one plus its complement, so 03 FC asks for four bytes.
    QTest::newRow("read erased flash") << Command(0x11) + Address(0x08000000) + Bytes({3, 0xFC})
                                       << ack + ack + ack + QByteArray(4, char(0xFF));
    QTest::newRow("read last bytes") << Command(0x11) + Address(0x0803FFFE) + Bytes({1, 0xFE})
                                     << ack + ack + ack + QByteArray(2, char(0xFF));
    // Flash ends at 0x0803FFFF. The address alone is valid and gets its ACK; only the length, four
    // bytes where two are left, is refused.
    QTest::newRow("read past the end") << Command(0x11) + Address(0x0803FFFE) + Bytes({3, 0xFC})
                                       << ack + ack + nack;
    QTest::newRow("read outside flash") << Command(0x11) + Address(0x20000000) << ack + nack;
    // The right checksum would be 0x08; left(4) drops it and 0x55 takes its place.
    QTest::newRow("address checksum wrong") << Command(0x11) + Address(0x08000000).left(4) + Bytes({0x55})
                                            << ack + nack;
    QByteArray write = Command(0x31) + Address(0x08000100) + Bytes({3, 0x12, 0x34, 0x56, 0x78});
    // The checksum covers the length byte as well as the data: 03 ^ 12 ^ 34 ^ 56 ^ 78 = 0B.
    write += char(3 ^ 0x12 ^ 0x34 ^ 0x56 ^ 0x78);
    QTest::newRow("write then read back") << write + Command(0x11) + Address(0x08000100) + Bytes({3, 0xFC})
                                          << ack + ack + ack + ack + ack + ack + Bytes({0x12, 0x34, 0x56, 0x78});
    QTest::newRow("write checksum wrong") << Command(0x31) + Address(0x08000100) + Bytes({1, 0xAA, 0xBB, 0x00})
                                          << ack + ack + nack;
    QTest::newRow("extended mass erase") << Command(0x44) + Bytes({0xFF, 0xFF, 0x00}) << ack + ack;
    // Page count less one and page numbers are two bytes each, high byte first: 0x0001 means two
    // pages, here 0 and 5, and the XOR of it all is 04.
    QTest::newRow("extended erase two pages") << Command(0x44) + Bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x01 ^ 0x05})
                                              << ack + ack;
    // The checksum 0x80 is correct, so the NACK is for page 128 itself.
    QTest::newRow("extended erase page out of range") << Command(0x44) + Bytes({0x00, 0x00, 0x00, 0x80, 0x80})
                                                      << ack + nack;
    QTest::newRow("legacy erase all") << Command(0x43) + Bytes({0xFF, 0x00}) << ack + ack;
    // The legacy form uses single bytes: 0 for one page, page 7, and their XOR 07.
    QTest::newRow("legacy erase one page") << Command(0x43) + Bytes({0x00, 0x07, 0x07}) << ack + ack;
    // After a NACK the bootloader takes the next command normally.
    QTest::newRow("recovers after NACK") << Bytes({0x02, 0x02}) + Command(0x02)
                                         << nack + ack + Bytes({1, 0x04, 0x32}) + ack;
}

void TestSimBootloader::exchanges()
{
    QFETCH(QByteArray, send);
    QFETCH(QByteArray, expect);
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({"--bootloader-pause", "0"}), qPrintable(sim.ErrorString()));
    QVERIFY(EnterBootloader(sim));
    TPortClient client;
    QVERIFY(client.Open(sim.LinkPath()));
    client.Write(Bytes({0x7F}));
    QCOMPARE(ReadBytes(client, 1), QByteArray(1, Ack));
    // The whole exchange goes out in one write, without waiting for the ACK between steps, so the
    // bootloader has to keep bytes that arrive early.
    client.Write(send);
    QCOMPARE(ReadBytes(client, int(expect.size())).toHex(' '), expect.toHex(' '));
    // ReadBytes stopped at the expected length; this catches a reply that is too long.
    QCOMPARE(client.ReadFor(100).toHex(' '), QByteArray());
}

void TestSimBootloader::writeWithoutEraseOnlyClearsBits()
{
    TSimulatorProcess sim;
    QTemporaryDir dir;
    const QString dump = dir.filePath("flash.bin");
    QVERIFY2(sim.Start({"--bootloader-pause", "0", "--flash-dump", dump}), qPrintable(sim.ErrorString()));
    QVERIFY(EnterBootloader(sim));
    TPortClient client;
    QVERIFY(client.Open(sim.LinkPath()));
    client.Write(Bytes({0x7F}));
    QCOMPARE(ReadBytes(client, 1), QByteArray(1, Ack));
    // Writes two bytes at the start of flash and returns the three verdicts, for command, address
    // and data.
    auto write = [&](int a, int b) {
        QByteArray w = Command(0x31) + Address(0x08000000) + Bytes({1, a, b, 1 ^ a ^ b});
        client.Write(w);
        return ReadBytes(client, 3);
    };
    QCOMPARE(write(0xF0, 0x3C), QByteArray(3, Ack));
    // Programming can only turn ones into zeros, so the second write ANDs with the first: F0 & 0F
    // = 00 and 3C & FF = 3C. The write is still acknowledged.
    QCOMPARE(write(0x0F, 0xFF), QByteArray(3, Ack));
    client.Write(Command(0x11) + Address(0x08000000) + Bytes({1, 0xFE}));
    QCOMPARE(ReadBytes(client, 5).toHex(' '), (QByteArray(3, Ack) + Bytes({0x00, 0x3C})).toHex(' '));
    client.Close();
    // The dump holds the programmed length: two bytes.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(dump).size(), qint64(2), 10000);
    QFile f(dump);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), Bytes({0x00, 0x3C}));
}

void TestSimBootloader::goBringsTheFocuserBack()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({"--bootloader-pause", "0", "--firmware", "9.9.9"}), qPrintable(sim.ErrorString()));
    QVERIFY(EnterBootloader(sim));
    // Entering the bootloader has already printed a GONE line. Searching from this count on makes
    // the waits below match only what the Go causes.
    const int before = int(sim.OutputLines().size());
    {
        TPortClient client;
        QVERIFY(client.Open(sim.LinkPath()));
        client.Write(Bytes({0x7F}));
        QCOMPARE(ReadBytes(client, 1), QByteArray(1, Ack));
        // Go is acknowledged twice, for the command and for the address. The block then closes the
        // port before the focuser is awaited.
        client.Write(Command(0x21) + Address(0x08000000));
        QCOMPARE(ReadBytes(client, 2), QByteArray(2, Ack));
    }
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("GONE COM1"), 15000, before));
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("MODE focuser"), 15000, before));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sim.LinkPath()), 15000);
    TPortClient client;
    QVERIFY(client.Open(sim.LinkPath()));
    QCOMPARE(client.Ask("#QF!"), QByteArray("9.9.9"));
}

void TestSimBootloader::powerCycleLeavesTheBootloader()
{
    // Without a Go the user ends the upgrade by unplugging and replugging;
    // SIGUSR1 stands for that. The flash keeps what was written.
    TSimulatorProcess sim;
    QTemporaryDir dir;
    const QString dump = dir.filePath("flash.bin");
    QVERIFY2(sim.Start({"--bootloader-pause", "0", "--flash-dump", dump}), qPrintable(sim.ErrorString()));
    QVERIFY(EnterBootloader(sim));
    {
        TPortClient client;
        QVERIFY(client.Open(sim.LinkPath()));
        client.Write(Bytes({0x7F}));
        QCOMPARE(ReadBytes(client, 1), QByteArray(1, Ack));
        // Length byte 0 means one byte; the checksum is 00 ^ 5A = 5A.
        client.Write(Command(0x31) + Address(0x08000000) + Bytes({0, 0x5A, 0x5A}));
        QCOMPARE(ReadBytes(client, 3), QByteArray(3, Ack));
    }
    const int before = int(sim.OutputLines().size());
    QVERIFY(sim.SendSignal(SIGUSR1));
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("GONE COM1"), 15000, before));
    QVERIFY(sim.WaitForOutputLine(QStringLiteral("MODE focuser"), 15000, before));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(sim.LinkPath()), 15000);
    TPortClient client;
    QVERIFY(client.Open(sim.LinkPath()));
    QCOMPARE(client.Ask("#QN!"), QByteArray("QN;MIRELTO"));
    // One programmed byte, still there after the restart.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(dump).size(), qint64(1), 10000);
}

void TestSimBootloader::stm32flashProgramsAndVerifies()
{
#ifndef MIRELTO_STM32FLASH_PATH
    QSKIP("stm32flash is not installed");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString image = dir.filePath("image.bin");
    const QString dump = dir.filePath("dump.bin");
    QByteArray bytes(64 * 1024, Qt::Uninitialized);
    // A fixed seed gives the same image on every run, so a failure can be repeated.
    QRandomGenerator random(4242);
    for (char &c : bytes)
        c = char(random.bounded(256));
    {
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
    }

    TSimulatorProcess sim;
    QVERIFY2(sim.Start({"--bootloader-pause", "300", "--flash-dump", dump}), qPrintable(sim.ErrorString()));
    QVERIFY(EnterBootloader(sim));

    QProcess flash;
    flash.setProcessChannelMode(QProcess::MergedChannels);
    // 8n1 replaces stm32flash's default of even parity, which a pty does not carry. -w writes the
    // image, -v reads it back to compare, and -S sets the start address.
    flash.start(QStringLiteral(MIRELTO_STM32FLASH_PATH),
                {"-m", "8n1", "-b", "9600", "-w", image, "-v", "-S", "0x08000000", sim.LinkPath()});
    // This blocks without running the event loop, which works because the simulator is a process
    // of its own.
    QVERIFY(flash.waitForFinished(240000));
    const QByteArray output = flash.readAll();
    QVERIFY2(flash.exitStatus() == QProcess::NormalExit && flash.exitCode() == 0, output.right(2000).constData());
    QVERIFY(output.contains("0x0432"));

    // Waits for the full length before reading, then compares the contents independently of the
    // tool's own verification.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(dump).size(), qint64(bytes.size()), 15000);
    QFile f(dump);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll() == bytes);
#endif
}

// No window is needed, but QTest::qWait and the serial port need the event loop of a core
// application.
QTEST_GUILESS_MAIN(TestSimBootloader)
#include "tst_simbootloader.moc"
