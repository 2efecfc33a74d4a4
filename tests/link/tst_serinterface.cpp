// The device link against a scripted fake channel: reply rules, queue,
// framing, robustness, construction and error reporting.

#include "Digits.h"
#include "FakeChannel.h"
#include "PortUtils.h"
#include "RecordingDisplay.h"
#include "SerInterface.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "PtyPeer.h"

#include <memory>

namespace {

// A link on a fake channel with every handler recording into the log.
struct TLinkFixture
{
    // Tests read channel straight after construction, so the link must have called the factory by
    // then. With handlers false, the three callbacks below stay unset, while Attach still connects
    // the display.
    explicit TLinkFixture(const QString &serPort = QStringLiteral("3"), bool handlers = true)
    {
        // The link owns the channel; the raw pointer kept here lets a test feed and inspect it,
        // and is valid only while link lives. The lambdas capture this, so a fixture must stay at
        // its address.
        link = std::make_unique<TSerialInterface>(serPort, [this](int n) {
            auto ch = std::make_unique<TFakeChannel>(n);
            channel = ch.get();
            return ch;
        });
        display.Attach(link.get());
        if (handlers) {
            // These replies go into the same log as the display's own entries, so a test checks
            // order across kinds as well as text.
            link->SetOnGotCurrentParams([this](qint32 a, qint32 b, qint32 c, qint32 d) {
                display.log << QStringLiteral("current=") + TRecordingDisplay::Join(a, b, c, d);
            });
            link->SetOnGotSpeedParams([this](qint32 a, qint32 b, qint32 c, qint32 d) {
                display.log << QStringLiteral("speed=") + TRecordingDisplay::Join(a, b, c, d);
            });
            link->SetOnGotDeviceName([this](const QString &S) { display.log << QStringLiteral("name=") + S; });
        }
    }
    // Latin-1 maps each byte to one character, so no written byte is lost or merged in a
    // comparison.
    QStringList Written() const
    {
        QStringList out;
        for (const QByteArray &w : channel->written)
            out << QString::fromLatin1(w);
        return out;
    }

    // link is declared last and so destroyed first, while the display its handlers write to is
    // still alive.
    TRecordingDisplay display;
    TFakeChannel *channel = nullptr;
    std::unique_ptr<TSerialInterface> link;
};

} // namespace

// Qt Test runs the private slots in order, and a slot named with _data supplies the rows for its
// namesake. Tests on a TLinkFixture drive the link through Deliver and can check the result at
// once; those that open a TPtyPeer exchange bytes through a port and have to wait.
// MIRELTO_PORT_DIR stays set for the rest of the process, so each test that depends on it first
// points it to its own directory.
class tst_SerInterface : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void queueOrder();
    void urgentCommands();
    void urgentFromHandlerGoesNext();
    void lineWhileIdle();
    void burstOfCarriageReturns();
    void hugeLineWithoutCarriageReturn();
    void randomBytesKeepOneOutstanding();
    void construction_data();
    void construction();
    void autoChoosesHighestConfiguredPort();
    void constructionDoesNotOpenThePort();
    void bytesArrivingWhileAHandlerWaits();
    void sendErrorPropagatesToCaller_data();
    void sendErrorPropagatesToCaller();
    void sendErrorInReceivePathBecomesPortError();
    void portLostBecomesPortError();
    void ownerMayDeleteLinkOnPortError();
};

// Each row: commands enqueued (the first goes out at once, the others wait),
// the bytes that come back, and what the link hands on. Every row is run
// with the bytes delivered at once, one by one and in chunks of 7, which
// must not change anything.
void tst_SerInterface::replies_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("chunk");

    struct Row
    {
        const char *name;
        QStringList commands;
        // A string literal converts only up to its first NUL, so the row with a NUL byte passes
        // its length: a, NUL, b and CR make 4.
        QByteArray input;
        QStringList expected;
    };
    const QString deg = QStringLiteral(" \u00B0C");
    const QByteArray d150 = Digits(150);
    // 203 characters are two full lines of 101 and one more, so the x alone should survive.
    const QByteArray d202 = Digits(202) + 'x';
    // 40 values in 84 characters: slots 0 to 19 are filled, the rest dropped.
    QByteArray manyValues = "QSN;1;2;3;4";
    // Adds 36 values of 9 to the four above. QSN;1;2;3;4 takes 11 characters, the loop 72 and the
    // ! one, which makes 84 and stays within the 101 that a line can hold.
    for (int v = 5; v <= 40; ++v)
        manyValues += ";9";
    manyValues += '!';
    // 24 values are more than the 20 slots, and the rule that GC needs exactly four must still
    // reject them.
    QByteArray manyGc = "GC";
    for (int v = 1; v <= 24; ++v)
        manyGc += ";1";
    manyGc += '!';

    // The waiting command decides first: after a value query such as #QP! the line is read as its
    // answer, even if it looks like a tagged reply. Otherwise the tag before the first ; selects
    // the rule. 2147483648 is one past the 32-bit range and converts to 0, while QSN prints the
    // low 8 bits of each value, so 300 (0x12C) gives 2C and -1 gives FF. Slots outlive a reply:
    // GC;10;11;12;13! and then QSN;1;2! print 01020C0D, whose last two bytes are the old 12 and
    // 13.
    const QList<Row> rows = {
        // Value replies, by the outstanding command.
        {"position", {"#QP!"}, "1234\r", {"position=1234"}},
        {"position negative", {"#QP!"}, "-500\r", {"position=-500"}},
        {"position is shown unchanged", {"#QP!"}, " 12 ab\r", {"position= 12 ab"}},
        {"#GT! is a position query", {"#GT!"}, "77\r", {"position=77"}},
        {"GTok! never shown", {"#QP!"}, "GTok!\r", {}},
        {"GTok! completes a move", {"#GT1000!", "#QP!"}, "GTok!\r1000\r", {"position=1000"}},
        {"#GT with number is no query", {"#GT5!"}, "123\r", {}},
        {"value reply wins over tag", {"#QP!"}, "GC;1;2;3;4!\r", {"position=GC;1;2;3;4!"}},
        {"temperature", {"#QT!"}, "21.50\r", {"temperature=Temperature: 21.50" + deg}},
        {"temperature negative", {"#QT!"}, "-5.25\r", {"temperature=Temperature: -5.25" + deg}},
        {"temperature 99.99 is N/A", {"#QT!"}, "99.99\r", {"temperature=Temperature: N/A"}},
        {"temperature 99.990 is a reading", {"#QT!"}, "99.990\r", {"temperature=Temperature: 99.990" + deg}},
        {"temperature without dot ignored", {"#QT!"}, "21\r", {}},
        {"firmware", {"#QF!"}, "2.1.0\r", {"firmware=Firmware: 2.1.0"}},
        {"firmware empty line", {"#QF!"}, "\r", {"firmware=Firmware: "}},
        {"firmware Latin-1 bytes", {"#QF!"}, "v\xe9\xff\r", {QStringLiteral("firmware=Firmware: v\u00e9\u00ff")}},
        {"firmware with NUL byte", {"#QF!"}, QByteArray("a\0b\r", 4), {QStringLiteral("firmware=Firmware: a") + QChar(0) + 'b'}},
        {"flags cleared after the reply", {"#QP!", "#GC!"}, "5\r6\r", {"position=5"}},

        // Drive parameters.
        {"GC four values", {"#GC!"}, "GC;1;2;3;4!\r", {"current=1,2,3,4"}},
        {"GC three values ignored", {"#GC!"}, "GC;10;10;10!\r", {}},
        {"GC five values ignored", {"#GC!"}, "GC;1;2;3;4;5!\r", {}},
        {"GC without closing ! ignored", {"#GC!"}, "GC;10;10;10;10\r", {}},
        {"GC ; before ! adds no value", {"#GC!"}, "GC;1;2;3;4;!\r", {"current=1,2,3,4"}},
        {"GC empty value counts", {"#GC!"}, "GC;1;;3;4!\r", {"current=1,0,3,4"}},
        {"GC conversions fall back to 0", {"#GC!"}, "GC;x;2;+3;-4!\r", {"current=0,2,3,-4"}},
        {"GC 32-bit range", {"#GC!"}, "GC;99999999999;2147483647;-2147483648;2147483648!\r",
         {"current=0,2147483647,-2147483648,0"}},
        {"GC hex is not decimal", {"#GC!"}, "GC;0x10;$10;1e2;7!\r", {"current=0,0,0,7"}},
        {"GC spaces trimmed at both ends", {"#GC!"}, " GC;1;2;3;4 !\r", {"current=1,2,3,4"}},
        {"GC control characters trimmed", {"#GC!"}, "\x01\tGC;1;2;3;4\x02!\r", {"current=1,2,3,4"}},
        {"GC space inside tag", {"#GC!"}, "GC ;1;2;3;4!\r", {}},
        {"GC tag is case-sensitive", {"#GC!"}, "gc;1;2;3;4!\r", {}},
        {"GC 24 values ignored", {"#GC!"}, manyGc + '\r', {}},
        {"GS three values", {"#GS!"}, "GS;5;6;7!\r", {"speed=5,6,7,0"}},
        {"GS four values ignored", {"#GS!"}, "GS;1;2;3;4!\r", {}},
        {"GS conversions fall back to 0", {"#GS!"}, "GS;a;;-9!\r", {"speed=0,0,-9,0"}},
        {"no ; at all", {"#GC!"}, "GC!\r", {}},
        {"unknown tag", {"#GC!"}, "XX;1;2;3;4!\r", {}},

        // Device name: no closing "!" needed, taken whole.
        {"QN name", {"#QN!"}, "QN;MIRELTO\r", {"name=MIRELTO"}},
        {"QN keeps its !", {"#QN!"}, "QN;MIRELTO!\r", {"name=MIRELTO!"}},
        {"QN two values", {"#QN!"}, "QN;MIRELTO;X\r", {}},
        {"QN not trimmed", {"#QN!"}, "QN;MIRELTO \x01\r", {"name=MIRELTO \x01"}},
        {"QN after a space needs its !", {"#QN!"}, " QN;MIRELTO\r", {}},
        {"QN after a space with !", {"#QN!"}, " QN;MIRELTO !\r", {"name=MIRELTO"}},
        {"QN without value", {"#QN!"}, "QN;\r", {}},

        // Serial number.
        {"QSN", {"#QSN!"}, "QSN;18;52;86;120!\r", {"serial=Serial Number: 12345678"}},
        {"QSN low 8 bits", {"#QSN!"}, "QSN;300;0;0;1!\r", {"serial=Serial Number: 2C000001"}},
        {"QSN negative and 256", {"#QSN!"}, "QSN;-1;255;256;16!\r", {"serial=Serial Number: FFFF0010"}},
        {"QSN not integers", {"#QSN!"}, "QSN;a;b;;d!\r", {"serial=Serial Number: 00000000"}},
        {"QSN short, fresh slots", {"#QSN!"}, "QSN;1!\r", {"serial=Serial Number: 01000000"}},
        {"QSN reuses earlier slots", {"#GC!", "#QSN!"}, "GC;10;11;12;13!\rQSN;1;2!\r",
         {"current=10,11,12,13", "serial=Serial Number: 01020C0D"}},
        {"QSN 40 values keeps 20", {"#QSN!"}, manyValues + '\r', {"serial=Serial Number: 01020304"}},
        {"QSN without values", {"#QSN!"}, "QSN;!\r", {"serial=Serial Number: 00000000"}},

        // First-start check.
        {"QM 0", {"#QM!"}, "QM;0!\r", {"wizard"}},
        {"QM -0", {"#QM!"}, "QM;-0!\r", {"wizard"}},
        {"QM 1", {"#QM!"}, "QM;1!\r", {}},
        {"QM not an integer", {"#QM!"}, "QM;x!\r", {}},
        {"QM empty value", {"#QM!"}, "QM;;!\r", {}},
        {"QM two values", {"#QM!"}, "QM;0;0!\r", {}},

        // Framing.
        {"LF after CR starts the next line", {"#QP!", "#QT!"}, "100\r\n21.5\r",
         {"position=100", "temperature=Temperature: \n21.5" + deg}},
        {"CR LF before a tagged reply", {"#MF!", "#GC!"}, "\r\nGC;1;2;3;4!\r", {"current=1,2,3,4"}},
        {"101 characters kept", {"#QP!"}, Digits(101) + '\r', {"position=" + QString::fromLatin1(Digits(101))}},
        {"102 characters: only the last", {"#QP!"}, Digits(102) + '\r', {"position=1"}},
        {"150 characters: last 49", {"#QP!"}, d150 + '\r', {"position=" + QString::fromLatin1(d150.mid(101))}},
        {"203 characters: the last one", {"#QP!"}, d202 + '\r', {"position=x"}},
        {"long line then a short one", {"#QP!", "#QF!"}, Digits(120) + "\r7\r",
         {"position=" + QString::fromLatin1(Digits(120).mid(101)), "firmware=Firmware: 7"}},
    };

    // 0 stands for the whole input in one call. Pieces of 1 and 7 cut replies at arbitrary points,
    // which shows that the link keeps a partial line between deliveries.
    for (const int chunk : {0, 1, 7}) {
        for (const Row &row : rows) {
            // The chunk is part of the row's tag, so a failure names both the reply and the way it
            // was cut.
            QTest::addRow("%s [chunk %d]", row.name, chunk)
                << row.commands << row.input << row.expected << chunk;
        }
    }
}

void tst_SerInterface::replies()
{
    QFETCH(QStringList, commands);
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);
    QFETCH(int, chunk);

    TLinkFixture f;
    // The link starts idle, so only the first command is written here, and each carriage return in
    // the input releases the next. In the row with #GT1000! and #QP!, GTok! answers the move and
    // 1000 is then read as the position.
    for (const QString &cmd : commands)
        f.link->EnqueueCommand(cmd);
    if (chunk == 0) {
        f.channel->Deliver(input);
    } else {
        // mid() clips the last piece: 10 bytes in chunks of 7 arrive as 7 and 3.
        for (qsizetype i = 0; i < input.size(); i += chunk)
            f.channel->Deliver(input.mid(i, chunk));
    }
    // The whole log is compared, so an extra callback fails too, and an empty list demands
    // silence.
    QCOMPARE(f.display.log, expected);
}

void tst_SerInterface::queueOrder()
{
    TLinkFixture f;
    // #MF! finds the link idle and is written at once; the other two wait behind it because only
    // one command may be outstanding.
    f.link->EnqueueCommand("#MF!");
    f.link->EnqueueCommand("#GC!");
    f.link->EnqueueCommand("#GS!");
    QCOMPARE(f.Written(), QStringList({"#MF!"}));
    QCOMPARE(f.link->QueuedCommands(), QStringList({"#GC!", "#GS!"}));
    QVERIFY(!f.link->IsQueueEmpty());
    QVERIFY(f.link->IsQueued("#GC!"));
    QVERIFY(f.link->IsQueued(std::string("#GS!")));
    QVERIFY(!f.link->IsQueued(QStringLiteral("#MF!"))); // outstanding, no longer queued
    // The whole command must match: #GC is only the start of the queued #GC!.
    QVERIFY(!f.link->IsQueued("#GC"));

    // Nothing goes out before the carriage return.
    f.channel->Deliver("MFok!");
    QCOMPARE(f.Written(), QStringList({"#MF!"}));
    f.channel->Deliver("\r");
    QCOMPARE(f.Written(), QStringList({"#MF!", "#GC!"}));
    f.channel->Deliver("GC;1;2;3;4!\r");
    QCOMPARE(f.Written(), QStringList({"#MF!", "#GC!", "#GS!"}));
    // QueuedCommands() lists only what still waits, while IsQueueEmpty() also counts the command
    // whose reply is due, so the two differ here.
    QVERIFY(f.link->QueuedCommands().isEmpty());
    QVERIFY(!f.link->IsQueued("#GS!"));
    QVERIFY(!f.link->IsQueueEmpty()); // "#GS!" is outstanding
    f.channel->Deliver("GS;1;2;3!\r");
    QVERIFY(f.link->IsQueueEmpty());

    // Idle again: the next command goes out at once.
    f.link->EnqueueCommand("#QP!");
    QCOMPARE(f.Written().last(), QStringLiteral("#QP!"));
    // The fourth speed is 0, not the 4 that the GC reply put in that place just before.
    QCOMPARE(f.display.log, QStringList({"current=1,2,3,4", "speed=1,2,3,0"}));
}

void tst_SerInterface::urgentCommands()
{
    TLinkFixture f;
    // Sent at once while idle, without a waiting flag: "55" is no position.
    f.link->EnqueueUrgentCommand("#QP!");
    QCOMPARE(f.Written(), QStringList({"#QP!"}));
    f.link->EnqueueCommand("#A!");
    f.link->EnqueueCommand("#B!");
    f.link->EnqueueCommand("#C!");
    // Each urgent command goes to the very front, so the later #QP! overtakes #U1!. Neither can
    // overtake the command already outstanding.
    f.link->EnqueueUrgentCommand("#U1!");
    f.link->EnqueueUrgentCommand("#QP!"); // urgent from the queue sets its flag
    QCOMPARE(f.link->QueuedCommands(), QStringList({"#QP!", "#U1!", "#A!", "#B!", "#C!"}));
    // This answers the first #QP!, the one sent while idle, and releases the second from the
    // queue.
    f.channel->Deliver("55\r");
    QVERIFY(f.display.log.isEmpty());
    // Five carriage returns: the first ends 66 and sends #U1!, the next three send #A!, #B! and
    // #C!, and the fifth answers #C! and leaves the link idle.
    f.channel->Deliver("66\r\r\r\r\r");
    QCOMPARE(f.display.log, QStringList({"position=66"}));
    QCOMPARE(f.Written(), QStringList({"#QP!", "#QP!", "#U1!", "#A!", "#B!", "#C!"}));
    QVERIFY(f.link->IsQueueEmpty());
}

void tst_SerInterface::urgentFromHandlerGoesNext()
{
    TLinkFixture f;
    // What the port scan does: on the name, ask "#QM!" before anything queued.
    f.link->SetOnGotDeviceName([&](const QString &S) {
        if (S == QLatin1String("MIRELTO"))
            f.link->EnqueueUrgentCommand("#QM!");
    });
    f.link->EnqueueCommand("#MF!");
    f.link->EnqueueUrgentCommand("#QN!");
    f.link->EnqueueCommand("#QP!");
    f.link->EnqueueCommand("#QT!");
    // One delivery carries three replies. The bare carriage return completes #MF! and sends #QN!.
    // The name line runs the handler, whose #QM! gets ahead of #QP! because the handler runs
    // before the next command is taken. QM;0! then reports the wizard and sends #QP!, while #QT!
    // still waits.
    f.channel->Deliver("\rQN;MIRELTO\rQM;0!\r");
    QCOMPARE(f.Written(), QStringList({"#MF!", "#QN!", "#QM!", "#QP!"}));
    // The handler set above replaced the recording one, so the log holds no name entry.
    QCOMPARE(f.display.log, QStringList({"wizard"}));
}

void tst_SerInterface::lineWhileIdle()
{
    TLinkFixture f;
    // Interpreted like any reply, and the link stays idle.
    f.channel->Deliver("GC;1;2;3;4!\r");
    QCOMPARE(f.display.log, QStringList({"current=1,2,3,4"}));
    QVERIFY(f.link->IsQueueEmpty());

    // A command that a handler sends while such a line is parsed is
    // outstanding afterwards: the next one must wait for its reply.
    f.link->SetOnGotDeviceName([&](const QString &) { f.link->EnqueueCommand("#QP!"); });
    f.channel->Deliver("QN;MIRELTO\r");
    QCOMPARE(f.Written(), QStringList({"#QP!"}));
    QVERIFY(!f.link->IsQueueEmpty());
    f.link->EnqueueCommand("#GC!");
    QCOMPARE(f.Written(), QStringList({"#QP!"}));
    // 42 is shown as a position, so the flag set from inside the handler also survived the end of
    // that line.
    f.channel->Deliver("42\r");
    QCOMPARE(f.display.log.last(), QStringLiteral("position=42"));
    QCOMPARE(f.Written(), QStringList({"#QP!", "#GC!"}));
}

void tst_SerInterface::burstOfCarriageReturns()
{
    TLinkFixture f;
    for (int i = 0; i < 5; ++i)
        f.link->EnqueueCommand(QStringLiteral("#C%1!").arg(i));
    // Five of these carriage returns answer the five commands. The other 995 reach an idle link
    // and must not be saved up as credit for later commands.
    f.channel->Deliver(QByteArray(1000, '\r'));
    QCOMPARE(f.Written().size(), 5);
    QVERIFY(f.link->IsQueueEmpty());
    // Still consistent: the next command goes out at once and waits.
    f.link->EnqueueCommand("#QF!");
    f.link->EnqueueCommand("#QP!");
    // 6 and not 7: with saved credit, #QP! would have gone out right behind #QF!.
    QCOMPARE(f.Written().size(), 6);
    f.channel->Deliver("1.0\r");
    QCOMPARE(f.display.log, QStringList({"firmware=Firmware: 1.0"}));
}

void tst_SerInterface::hugeLineWithoutCarriageReturn()
{
    TLinkFixture f;
    f.link->EnqueueCommand("#QF!");
    f.link->EnqueueCommand("#QP!");
    // One megabyte without a carriage return, in port-sized pieces.
    QByteArray block(4096, Qt::Uninitialized);
    // The block is created uninitialised, so each byte is set here. The letters a to z include no
    // carriage return that could end the line early.
    for (int k = 0; k < block.size(); ++k)
        block[k] = char('a' + k % 26);
    for (int i = 0; i < 256; ++i)
        f.channel->Deliver(block);
    QCOMPARE(f.Written(), QStringList({"#QF!"}));
    f.channel->Deliver("tail\r");
    // 1048580 characters: the line starts over every 101, 99 remain.
    const QByteArray all = block + "tail";
    // 10381 full lines of 101 take 1048481 characters, and 1048580 less that is 99: the last 95
    // letters of the final block and the four of tail.
    QCOMPARE(f.display.log, QStringList({"firmware=Firmware: " + QString::fromLatin1(all.right(99))}));
    QCOMPARE(f.Written(), QStringList({"#QF!", "#QP!"}));
}

// Random bytes (binary, NUL, CR anywhere): each carriage return lets exactly
// one queued command go, never more, and nothing is lost or duplicated.
void tst_SerInterface::randomBytesKeepOneOutstanding()
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    QRandomGenerator rng(20261214);
    TLinkFixture f;
    QStringList sent;
    int commands = 0;
    for (int round = 0; round < 300; ++round) {
        const int n = int(rng.bounded(4));
        for (int i = 0; i < n; ++i) {
            // The running number makes each command distinct, which the duplicate check at the end
            // relies on.
            const QString cmd = QStringLiteral("#C%1!").arg(commands++);
            if (rng.bounded(3) == 0)
                f.link->EnqueueUrgentCommand(cmd);
            else
                f.link->EnqueueCommand(cmd);
        }
        // bounded(400) yields 0 to 399, so empty deliveries can occur too.
        QByteArray bytes(int(rng.bounded(400)), Qt::Uninitialized);
        int crs = 0;
        for (char &b : bytes) {
            b = char(rng.bounded(256));
            crs += b == '\r';
        }
        const int before = f.channel->written.size();
        // Counts the waiting commands only, without the outstanding one.
        const qsizetype queued = f.link->QueuedCommands().size();
        f.channel->Deliver(bytes);
        // Each carriage return answers the outstanding command and sends one from the queue until
        // that runs out: with 3 waiting, 2 returns send 2, while 5 returns send 3 and the last two
        // send nothing.
        QCOMPARE(f.channel->written.size() - before, int(std::min<qsizetype>(crs, queued)));
    }
    // Answers whatever is still outstanding or waiting, one command per pass, so that the totals
    // can be compared.
    while (!f.link->IsQueueEmpty())
        f.channel->Deliver("\r");
    QCOMPARE(f.channel->written.size(), commands);
    // As many distinct commands as were made, together with the equal total above, means that none
    // was lost and none sent twice.
    QSet<QByteArray> unique(f.channel->written.cbegin(), f.channel->written.cend());
    QCOMPARE(unique.size(), commands);
}

void tst_SerInterface::construction_data()
{
    QTest::addColumn<QString>("serPort");
    QTest::addColumn<int>("port");
    // A text that is not a positive number falls back to port 1, and so does AUTO when it finds no
    // port.
    QTest::newRow("number") << "7" << 7;
    QTest::newRow("large number") << "1500" << 1500;
    QTest::newRow("not a number") << "x" << 1;
    QTest::newRow("zero") << "0" << 1;
    QTest::newRow("negative") << "-3" << 1;
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("COM prefix is no number") << "COM7" << 1;
    QTest::newRow("auto is case-sensitive") << "auto" << 1;
    QTest::newRow("AUTO without ports") << "AUTO" << 1;
}

void tst_SerInterface::construction()
{
    QFETCH(QString, serPort);
    QFETCH(int, port);
    QTemporaryDir ports;
    QVERIFY(ports.isValid());
    // The directory is empty, so AUTO finds nothing there, whatever ports the machine has.
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(ports.path()));
    TLinkFixture f(serPort);
    QCOMPARE(f.link->GetPort(), port);
    // The factory must be given the resolved number, fallback included.
    QCOMPARE(f.channel->comNumber, port);
    QVERIFY(f.channel->written.isEmpty());
}

void tst_SerInterface::autoChoosesHighestConfiguredPort()
{
    QTemporaryDir ports;
    QVERIFY(ports.isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(ports.path()));
    TPtyPeer com3, com12, com51, held;
    QVERIFY2(com3.Open(ports.path(), 3), qPrintable(com3.ErrorString()));
    QVERIFY2(com12.Open(ports.path(), 12), qPrintable(com12.ErrorString()));
    QVERIFY2(com51.Open(ports.path(), 51), qPrintable(com51.ErrorString()));
    // Not terminals: a regular file and /dev/null.
    QFile file(ports.filePath("COM40"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QFile::link("/dev/null", ports.filePath("COM45")));
    {
        TLinkFixture f("AUTO");
        // COM51 opened just as well but is left out of the choice, and COM45 and COM40 are no
        // terminals, so 12 is the highest that remains.
        QCOMPARE(f.link->GetPort(), 12);
    }
    // A port in use passes the test used here.
    QVERIFY2(held.Open(ports.path(), 20), qPrintable(held.ErrorString()));
    // held is opened only now, because COM20 would otherwise have won over 12 above. Waiting for
    // the bytes at the peer proves that the port is in use before the second link looks for one.
    TComPort user(20);
    user.PutString("#MF!");
    QVERIFY(held.WaitForReceived("#MF!"));
    TLinkFixture f("AUTO");
    QCOMPARE(f.link->GetPort(), 20);
}

void tst_SerInterface::constructionDoesNotOpenThePort()
{
    QTemporaryDir ports;
    QVERIFY(ports.isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(ports.path()));
    TPtyPeer peer;
    QVERIFY2(peer.Open(ports.path(), 4), qPrintable(peer.ErrorString()));
    TRecordingDisplay display;
    // Without a factory argument the link makes its own channel on the port, and the peer plays
    // the device.
    auto link = std::make_unique<TSerialInterface>(QStringLiteral("4"));
    display.Attach(link.get());
    // IsComPortPresent() turns false while the port is held open, so here it tells closed from
    // open.
    QVERIFY(IsComPortPresent(4));
    link->EnqueueCommand("#QP!");
    QVERIFY(!IsComPortPresent(4)); // opened by the first transmission
    QVERIFY(peer.WaitForReceived("#QP!"));
    peer.Send("321\r");
    // The reply comes in through the event loop, so the check is retried for up to 10 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(display.log, QStringList({"position=321"}), 10000);
    link.reset(); // freeing the link closes the port
    QVERIFY(IsComPortPresent(4));
}

// A handler that waits in a local event loop (as a message box does) while
// the focuser sends more: those bytes are handled right after it, in order,
// even though the port announces them only once.
void tst_SerInterface::bytesArrivingWhileAHandlerWaits()
{
    QTemporaryDir ports;
    QVERIFY(ports.isValid());
    qputenv("MIRELTO_PORT_DIR", QFile::encodeName(ports.path()));
    TPtyPeer peer;
    QVERIFY2(peer.Open(ports.path(), 5), qPrintable(peer.ErrorString()));
    TRecordingDisplay display;
    TSerialInterface link(QStringLiteral("5"));
    display.Attach(&link);
    link.SetOnGotCurrentParams([&](qint32 a, qint32 b, qint32 c, qint32 d) {
        display.log << QStringLiteral("current=") + TRecordingDisplay::Join(a, b, c, d);
    });
    link.SetOnGotDeviceName([&](const QString &S) {
        display.log << QStringLiteral("name=") + S;
        // Sent while the handler is still running and before #GC! has been written. The wait below
        // runs the event loop, so these bytes can arrive in the middle of the name's processing.
        peer.Send("GC;1;2;3;4!\r");
        QTest::qWait(300);
        display.log << QStringLiteral("handler done");
    });
    link.EnqueueCommand("#QN!");
    link.EnqueueCommand("#GC!");
    QVERIFY(peer.WaitForReceived("#QN!"));
    peer.Send("QN;MIRELTO\r");
    QTRY_COMPARE_WITH_TIMEOUT(display.log.size(), 3, 10000);
    // If the link parsed new bytes inside the nested loop, the current= entry would stand before
    // "handler done".
    QCOMPARE(display.log, QStringList({"name=MIRELTO", "handler done", "current=1,2,3,4"}));
    // That line answered "#GC!", sent after the name: all done.
    QVERIFY(peer.WaitForReceived("#QN!#GC!"));
    QVERIFY(link.IsQueueEmpty());
}

void tst_SerInterface::sendErrorPropagatesToCaller_data()
{
    QTest::addColumn<bool>("urgent");
    QTest::newRow("EnqueueCommand") << false;
    QTest::newRow("EnqueueUrgentCommand") << true;
}

void tst_SerInterface::sendErrorPropagatesToCaller()
{
    QFETCH(bool, urgent);
    TLinkFixture f;
    // With 0 the very first write fails; with 1, as in later tests, the first succeeds and the
    // second fails.
    f.channel->failWritesAfter = 0;
    QString message;
    try {
        if (urgent)
            f.link->EnqueueUrgentCommand("#MF!");
        else
            f.link->EnqueueCommand("#MF!");
    } catch (const EComPortError &e) {
        message = e.Message();
    }
    // message stays empty if nothing is thrown, so this check also proves that the exception
    // reached the caller.
    QVERIFY2(message.contains("COM3"), qPrintable(message));
    // The failed link stays waiting: later commands are only queued.
    QVERIFY(!f.link->IsQueueEmpty());
    f.link->EnqueueCommand("#GC!");
    // #MF! is not put back in the queue after its failure.
    QCOMPARE(f.link->QueuedCommands(), QStringList({"#GC!"}));
}

void tst_SerInterface::sendErrorInReceivePathBecomesPortError()
{
    TLinkFixture f;
    QSignalSpy errors(f.link.get(), &TSerialInterface::PortError);
    // The one write allowed goes to #MF!, so the failure hits #GC!, which is sent while the
    // carriage return is being handled and has no caller to catch it.
    f.channel->failWritesAfter = 1;
    f.link->EnqueueCommand("#MF!");
    f.link->EnqueueCommand("#GC!");
    f.link->EnqueueCommand("#GS!");
    f.channel->Deliver("\r"); // must not throw through the signal
    // Reported from the event loop, after the receive path has returned.
    QCOMPARE(errors.size(), 0);
    QVERIFY(errors.wait(10000));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().first().toString().contains("COM3"));
    // After the failure #GS! is not tried either.
    QCOMPARE(f.Written(), QStringList({"#MF!"}));
}

void tst_SerInterface::portLostBecomesPortError()
{
    TLinkFixture f;
    QSignalSpy errors(f.link.get(), &TSerialInterface::PortError);
    f.link->EnqueueCommand("#QP!");
    f.channel->Lose("The connection on COM3 (/dev/fake) was lost: gone.");
    // Unlike a failed write in the receive path, a lost port is reported before Lose() returns,
    // with its text unchanged.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().first().toString(), QStringLiteral("The connection on COM3 (/dev/fake) was lost: gone."));
}

void tst_SerInterface::ownerMayDeleteLinkOnPortError()
{
    auto f = std::make_unique<TLinkFixture>();
    // Becomes null when the link is destroyed, so the test can see the deletion without touching
    // freed memory.
    QPointer<TSerialInterface> watched(f->link.get());
    bool handled = false;
    connect(f->link.get(), &TSerialInterface::PortError, this, [&](const QString &) {
        handled = true;
        // Deletes the link from inside its own signal, so the link must not touch its members
        // after emitting. The fixture's channel pointer is dangling from here on.
        f->link.reset();
    });
    f->channel->failWritesAfter = 1;
    f->link->EnqueueCommand("#MF!");
    f->link->EnqueueCommand("#GC!");
    // The first carriage return makes #GC! fail while two more are still to be handled in the same
    // delivery. Reporting at once would delete the link under the code that is reading them.
    f->channel->Deliver("\r\r\r");
    QTRY_VERIFY_WITH_TIMEOUT(handled, 10000);
    QVERIFY(watched.isNull());
}

// Needs no display, but supplies the QCoreApplication whose event loop the deferred reports and
// the waits depend on.
QTEST_GUILESS_MAIN(tst_SerInterface)
#include "tst_serinterface.moc"
