// The device link with its real serial component against the focuser
// simulator on a pseudo-terminal.

#include "RecordingDisplay.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"
#include "WireLogCapture.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// One test's rig of simulator, display and link. Members are destroyed in reverse order, so the
// link goes first, while the display attached to it still exists; keep it declared last. The
// callbacks set in Start capture this, so the object must not be moved afterwards.
struct TSimLink
{
    bool Start(const QStringList &args)
    {
        // The vanishing port and wire log tests look for COM4 in their texts, so this number can
        // only change together with them.
        if (!sim.Start(args, 4))
            return false;
        // Set before the link is built, so the link cannot look its number up in another folder.
        // The variable is process-wide and each Start overwrites it.
        qputenv("MIRELTO_PORT_DIR", QFile::encodeName(sim.PortDir()));
        link = std::make_unique<TSerialInterface>(QString::number(sim.ComNumber()));
        // The lambdas below write only the current=, speed= and name= entries. The others the
        // tests expect, such as position= and wizard, must come through what Attach connects.
        display.Attach(link.get());
        link->SetOnGotCurrentParams([this](qint32 a, qint32 b, qint32 c, qint32 d) {
            display.log << QStringLiteral("current=") + TRecordingDisplay::Join(a, b, c, d);
        });
        link->SetOnGotSpeedParams([this](qint32 a, qint32 b, qint32 c, qint32 d) {
            display.log << QStringLiteral("speed=") + TRecordingDisplay::Join(a, b, c, d);
        });
        link->SetOnGotDeviceName([this](const QString &S) {
            display.log << QStringLiteral("name=") + S;
            // What the port scan does with an accepted name.
            if (S == QLatin1String("MIRELTO"))
                link->EnqueueUrgentCommand(QStringLiteral("#QM!"));
        });
        return true;
    }

    TSimulatorProcess sim;
    TRecordingDisplay display;
    std::unique_ptr<TSerialInterface> link;
};

} // namespace

// Qt Test calls a function once per row of its _data slot, and each call builds its own TSimLink,
// so no display log or queue carries over between rows.
class tst_LinkSim : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data();
    void sequences();
    void moveAcknowledgementIsNoPosition();
    void silentFocuserKeepsCommandsQueued();
    void vanishingPortIsReported();
    void wireLogUnderItsCategory_data();
    void wireLogUnderItsCategory();
};

void tst_LinkSim::sequences_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("commands"); // "!" prefix: urgent
    QTest::addColumn<QStringList>("expected");

    const QString deg = QStringLiteral(" \u00B0C");
    const QStringList connect = {"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!", "#QP!", "#QT!"};
    // Seven commands give six entries, since the reply to #MF! leaves nothing in the display log.
    // The timing rows expect this same list, as slow or piecemeal replies must not change the
    // result.
    const QStringList connected = {"current=10,10,10,10", "speed=138,65,138,0", "firmware=Firmware: 2.1.0",
                                   "serial=Serial Number: 12345678", "position=0",
                                   "temperature=Temperature: 21.50" + deg};

    QTest::newRow("manual connect") << QStringList() << connect << connected;
    QTest::newRow("manual connect, 9600 baud timing") << QStringList({"--wire-timing"}) << connect << connected;
    QTest::newRow("manual connect, slow replies") << QStringList({"--delay", "30"}) << connect << connected;
    // The serial bytes appear as two upper-case hex digits each: 1, 2, 171, 255 become 01, 02, AB,
    // FF. The temperature 99.99 is shown as N/A, without a unit.
    QTest::newRow("identity values")
        << QStringList({"--firmware", "3.0.1b", "--serial", "1,2,171,255", "--position", "-1270000",
                        "--temperature", "99.99"})
        << connect
        << QStringList({"current=10,10,10,10", "speed=138,65,138,0", "firmware=Firmware: 3.0.1b",
                        "serial=Serial Number: 0102ABFF", "position=-1270000", "temperature=Temperature: N/A"});
    // The accepted name makes the callback in TSimLink queue #QM! as urgent, so its result, wizard
    // here and nothing in the calibrated row, comes before the position.
    QTest::newRow("scan, not calibrated")
        << QStringList({"--qm", "0"}) << QStringList({"#MF!", "!#QN!", "#QP!"})
        << QStringList({"name=MIRELTO", "wizard", "position=0"});
    QTest::newRow("scan, calibrated")
        << QStringList({"--qm", "1"}) << QStringList({"#MF!", "!#QN!", "#QP!"})
        << QStringList({"name=MIRELTO", "position=0"});
    QTest::newRow("scan, other device")
        << QStringList({"--name", "OTHER"}) << QStringList({"#MF!", "!#QN!", "#QP!"})
        << QStringList({"name=OTHER", "position=0"});
}

void tst_LinkSim::sequences()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, expected);

    TSimLink s;
    QVERIFY2(s.Start(args), qPrintable(s.sim.ErrorString()));
    // Holds the queueing order, which matches the wire only because no row queues an urgent
    // command behind a plain one that is still waiting. Such a row would need its wire order
    // worked out separately.
    QStringList sent;
    for (const QString &c : commands) {
        if (c.startsWith('!'))
            s.link->EnqueueUrgentCommand(c.mid(1));
        else
            s.link->EnqueueCommand(c);
        sent << (c.startsWith('!') ? c.mid(1) : c);
    }
    // The log is compared right after this wait, so the queue may count as empty only once the
    // last reply has been handled.
    QTRY_VERIFY_WITH_TIMEOUT(s.link->IsQueueEmpty(), 20000);
    QCOMPARE(s.display.log, expected);
    // On the wire: one command at a time, in queue order; "#QM!" right
    // after an accepted name, ahead of the queued poll.
    if (expected.contains("name=MIRELTO"))
        sent.insert(2, "#QM!");
    // In the accepted scan rows the insertion at index 2 turns #MF!, #QN!, #QP! into #MF!, #QN!,
    // #QM!, #QP!.
    QCOMPARE(s.sim.ReceivedCommands(), sent);
}

void tst_LinkSim::moveAcknowledgementIsNoPosition()
{
    TSimLink s;
    QVERIFY2(s.Start({"--speed", "1000000"}), qPrintable(s.sim.ErrorString()));
    s.link->EnqueueCommand("#QP!");
    s.link->EnqueueCommand("#GT500!");
    QTRY_VERIFY_WITH_TIMEOUT(s.link->IsQueueEmpty(), 20000);
    // The lambda runs again on every try, so each one queues a new #QP! until the move has arrived
    // at 500. Calling last() needs a non-empty log, which the first #QP! has provided by now.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            s.link->EnqueueCommand("#QP!");
            return s.display.log.last() == QLatin1String("position=500");
        }(),
        20000);
    // This entry would appear if the reply to #GT500! were passed on as a position.
    QVERIFY(!s.display.log.contains("position=GTok!"));
    QCOMPARE(s.display.log.first(), QStringLiteral("position=0"));
}

void tst_LinkSim::silentFocuserKeepsCommandsQueued()
{
    TSimLink s;
    QVERIFY2(s.Start({"--silent"}), qPrintable(s.sim.ErrorString()));
    s.link->EnqueueCommand("#MF!");
    s.link->EnqueueCommand("#QP!");
    s.link->EnqueueCommand("#QT!");
    // Waiting for the arrival first makes the pause below count from a moment when the link is
    // already waiting for its reply.
    QVERIFY(s.sim.WaitForCommand("#MF!"));
    QTest::qWait(300);
    // No time-out: the link waits for the reply and sends nothing more.
    QCOMPARE(s.sim.ReceivedCommands(), QStringList({"#MF!"}));
    // #MF! has been sent and is no longer listed, although its reply is outstanding; only the
    // commands behind it are.
    QCOMPARE(s.link->QueuedCommands(), QStringList({"#QP!", "#QT!"}));
}

void tst_LinkSim::vanishingPortIsReported()
{
    TSimLink s;
    QVERIFY2(s.Start({"--vanish-after", "300"}), qPrintable(s.sim.ErrorString()));
    // The spy must exist before the command is queued, or an early error would go unrecorded.
    QSignalSpy errors(s.link.get(), &TSerialInterface::PortError);
    s.link->EnqueueCommand("#MF!");
    QVERIFY(errors.wait(20000));
    QVERIFY2(errors.first().first().toString().contains("COM4"), qPrintable(errors.first().first().toString()));
    QVERIFY2(errors.first().first().toString().contains("the device hung up"),
             qPrintable(errors.first().first().toString()));
    // The owner drops the link; doing so right here is safe.
    s.link.reset();
    // Runs the event loop once more without the link; the failure must have been reported exactly
    // once.
    QTest::qWait(100);
    QCOMPARE(errors.size(), 1);
}

void tst_LinkSim::wireLogUnderItsCategory_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("logged");
    QTest::newRow("off by default") << QString() << QStringList() << false;
    // Qt lets the later of two matching rules win, so the wire category stays off despite the
    // wildcard. In the reverse order it would be on.
    QTest::newRow("other debug output on") << QStringLiteral("*.debug=true\nmirelto.wire.debug=false") << QStringList()
                                           << false;
    QTest::newRow("on") << QStringLiteral("mirelto.wire.debug=true") << QStringList() << true;
    // Replies that come in pieces are logged as whole lines.
    QTest::newRow("on, 9600 baud timing") << QStringLiteral("mirelto.wire.debug=true") << QStringList{"--wire-timing"}
                                          << true;
}

void tst_LinkSim::wireLogUnderItsCategory()
{
    QFETCH(QString, rules);
    QFETCH(QStringList, args);
    QFETCH(bool, logged);
    // Created before the link, so that the very first command is captured too.
    const TWireLogCapture capture(rules);

    TSimLink s;
    QVERIFY2(s.Start(args), qPrintable(s.sim.ErrorString()));
    for (const char *c : {"#MF!", "#GC!", "#GS!", "#QF!", "#QSN!", "#QP!", "#QT!"})
        s.link->EnqueueCommand(c);
    QTRY_VERIFY_WITH_TIMEOUT(s.link->IsQueueEmpty(), 20000);
    if (!logged) {
        QVERIFY2(capture.Lines().isEmpty(), qPrintable(capture.Text()));
        return;
    }
    // Each command as the focuser received it, then its reply as the
    // focuser sent it, with the time and the port (its COM name and device).
    QStringList expected;
    const QStringList commands = s.sim.ReceivedCommands();
    const QStringList replies = s.sim.SentReplies();
    // Both sizes are checked before the loop, which indexes replies by the position of the
    // command.
    QCOMPARE(commands.size(), 7);
    QCOMPARE(replies.size(), 7);
    for (int i = 0; i < commands.size(); ++i)
        expected << QStringLiteral("-> ") + commands.at(i) << QStringLiteral("<- ") + replies.at(i);
    // Only the direction and text are captured for comparison: a line ending in "COM4 (/dev/pts/3)
    // -> #MF!" gives "-> #MF!". A reply logged in two pieces would add an entry and fail the
    // comparison.
    static const QRegularExpression form(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} COM4 \\(/.+\\) (-> .*|<- .*)$"));
    QStringList seen;
    for (const QString &line : capture.Lines()) {
        const QRegularExpressionMatch m = form.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        seen << m.captured(1);
    }
    QCOMPARE(seen, expected);
}

QTEST_GUILESS_MAIN(tst_LinkSim)
#include "tst_linksim.moc"
