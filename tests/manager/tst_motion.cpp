// Motion controls and drive settings of the main window: the exact commands
// of the step, lock, STOP, reverse, Go To, reference and save buttons, the
// presets, Default, Send and Read, the spins filled from the replies, and
// the whole round trip against the focuser simulator.

#include "ButtonLabel.h"
#include "FontUtils.h"
#include "MainWindow.h"
#include "GuiTest.h"
#include "ManagerFixture.h"
#include "ModalCloser.h"
#include "MireltoApplication.h"
#include "MireltoControls.h"
#include "PtyPeer.h"
#include "SerInterface.h"
#include "SimulatorProcess.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

using namespace GuiTest;

namespace {

// The trailing spaces belong to the captions: buttonSequences compares the button's whole text, so
// trimming them here would make that check fail.
const char *const LockText = "Lock focuser            ";
const char *const UnlockText = "Unlock focuser              ";

// The commands sent after the first `from`, without the polls.
QStringList CommandsWithoutPolls(const QList<QByteArray> &commands, int from)
{
    // `from` is an index into the list: a test stores the command count before its click and
    // passes it here, so with 4 stored, commands[4] is the first one looked at. Polls run on their
    // own time, and an exact comparison of lists holds only with them taken out.
    QStringList out;
    for (int i = from; i < commands.size(); ++i) {
        if (commands[i] != "#QP!" && commands[i] != "#QT!")
            out << QString::fromLatin1(commands[i]);
    }
    return out;
}

// Waits until the simulator has received a command after the `times`-th
// `command`. The window puts one command on the wire at a time and runs on
// this thread, so by then the reply to that command has been handled in
// full: a later click cannot be overtaken by it.
bool WaitUntilAnswered(const TSimulatorProcess &sim, const QString &command, int times)
{
    // One deadline covers the whole wait, not each turn of the loop.
    QDeadlineTimer deadline(15000);
    for (;;) {
        // Each turn takes a fresh copy of the whole list and counts again from 0, so nothing is
        // counted twice.
        const QStringList received = sim.ReceivedCommands();
        int seen = 0;
        // The newest command is left out, since its reply may still be on the way. With `times` 2
        // and "#GS!", "#QP!", "#GS!" received, only the first "#GS!" counts; the second does once
        // another command follows it.
        for (qsizetype i = 0; i + 1 < received.size(); ++i) {
            if (received.at(i) == command && ++seen == times)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        // qWait runs the event loop, which the window needs to take in replies and send its next
        // command. A plain sleep would hold up the window on this same thread.
        QTest::qWait(10);
    }
}

} // namespace

// Two kinds of test share this class. Those with a scripted peer check the exact commands and feed
// chosen replies; the endToEnd ones run against a simulator process that holds real state. QTest
// runs init and cleanup around every data row, so each row starts with a new window and its own
// connection.
class TestMotion : public TManagerFixture
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stepMoves_data();
    void stepMoves();
    void twoClicksBeforeTheNextPositionReply();
    void buttonSequences_data();
    void buttonSequences();
    void gotoAndReference_data();
    void gotoAndReference();
    void presetsAndDefault_data();
    void presetsAndDefault();
    void repliesFillSpins_data();
    void repliesFillSpins();
    void typedValues_data();
    void typedValues();
    void hoverColoursWhileConnected();
    void calibrationOpensWizard();
    void endToEndDriveSettings();
    void endToEndStepMoveFollowsThePosition();

private:
    // Stays null in the endToEnd tests, which talk to a TSimulatorProcess of their own.
    std::unique_ptr<TPtyPeer> peer;
    // Connects to a scripted focuser that acknowledges everything and
    // answers the position poll with `position`.
    void ConnectToPeer(const QByteArray &position);
    void ConnectTo(const QString &port);
    // Looks a widget up by name in the current window, so it can be used only once MakeWindow has
    // run.
    template <typename T> T *W(const char *name) { return Child<T>(window.get(), name); }
};

void TestMotion::init()
{
    InitFixture();
}

// Also runs after a failed test. The window goes first, while the other end of its port still
// exists; the peer goes before the fixture, because its port lies in the fixture's directory.
// Resetting a null peer does nothing.
void TestMotion::cleanup()
{
    window.reset();
    peer.reset();
    CleanupFixture();
}

void TestMotion::ConnectTo(const QString &port)
{
    auto *combo = W<QComboBox>("PortCombo");
    // findText gives -1 for a port that is not listed; the failure message then names the port.
    const int index = combo->findText(port);
    QVERIFY2(index >= 0, qPrintable(port));
    combo->setCurrentIndex(index);
    Click(W<TButtonLabel>("OpenCloseButtonLabel"));
    // Checked without waiting: the connection has to be made by the time the click returns.
    QVERIFY(window->ControlsEnabled());
}

// The order matters. The port and its replies must be in place before the window is made, because
// ConnectTo expects to find the port in the list at once and the first commands go out on
// connecting.
void TestMotion::ConnectToPeer(const QByteArray &position)
{
    peer = std::make_unique<TPtyPeer>();
    QVERIFY2(peer->Open(portDir->path(), 3), qPrintable(peer->ErrorString()));
    peer->SetDefaultReply("\r");
    peer->SetReply("#QP!", position + "\r");
    peer->SetReply("#QT!", "20.00\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM3"));
    // The first poll pair marks the end of the connect commands. Tests count commands from after
    // this point, so a late one would turn up in their lists.
    QVERIFY(peer->WaitForReceived("#QP!#QT!"));
    // Step moves count from this caption, so it must show the scripted position before a test
    // clicks anything.
    QTRY_COMPARE(W<QLabel>("PositionLabel")->text(), QString::fromLatin1(position));
    Click(W<TSimpleBitmapButton>("expandButton"));
    // The drive setting buttons can be clicked only in the full view, which is 1000 wide. The
    // width is awaited because it need not change within the click.
    QTRY_COMPARE(window->width(), 1000);
}

// The expected target is caption + direction * step, with ten times the step for the "10" buttons
// and direction -1 when reversed. "reversed minus10" gives 100 - (-1 * 10 * 20) = 300.
void TestMotion::stepMoves_data()
{
    QTest::addColumn<QByteArray>("position");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("command");

    QTest::newRow("plus") << QByteArray("100") << 20 << false << "btnPlus" << "#GT120!";
    QTest::newRow("minus") << QByteArray("100") << 20 << false << "btnMinus" << "#GT80!";
    QTest::newRow("plus10") << QByteArray("100") << 20 << false << "btnPlus10" << "#GT300!";
    QTest::newRow("minus10 goes negative") << QByteArray("100") << 20 << false << "btnMinus10" << "#GT-100!";
    QTest::newRow("reversed plus") << QByteArray("100") << 20 << true << "btnPlus" << "#GT80!";
    QTest::newRow("reversed plus10") << QByteArray("100") << 20 << true << "btnPlus10" << "#GT-100!";
    QTest::newRow("reversed minus10") << QByteArray("100") << 20 << true << "btnMinus10" << "#GT300!";
    QTest::newRow("target zero") << QByteArray("20") << 20 << false << "btnMinus" << "#GT0!";
    QTest::newRow("negative base") << QByteArray("-50") << 7 << false << "btnPlus" << "#GT-43!";
    QTest::newRow("empty caption counts as 0") << QByteArray("") << 20 << false << "btnPlus" << "#GT20!";
    // The whole caption has to be a number: "12a" is not read as 12, which would give -8 here, but
    // as 0, which gives -20.
    QTest::newRow("caption not a number counts as 0") << QByteArray("12a") << 20 << false << "btnMinus"
                                                      << "#GT-20!";
    // 2147483648 is one more than a signed 32-bit value can hold, so it is read as 0 and the
    // target is 0 + 5.
    QTest::newRow("caption beyond 32 bits counts as 0") << QByteArray("2147483648") << 5 << false << "btnPlus"
                                                        << "#GT5!";
    // The sum wraps as 32-bit arithmetic: 2147483647 + 1 becomes -2147483648.
    QTest::newRow("wraps at the top") << QByteArray("2147483647") << 1 << false << "btnPlus"
                                      << "#GT-2147483648!";
    // -2147483648 - 10 * 100000 is -2148483648; adding 2^32 brings it back into range as
    // 2146483648.
    QTest::newRow("wraps at the bottom") << QByteArray("-2147483648") << 100000 << false << "btnMinus10"
                                         << "#GT2146483648!";
    QTest::newRow("largest step times ten") << QByteArray("0") << 100000 << true << "btnMinus10" << "#GT1000000!";
}

void TestMotion::stepMoves()
{
    QFETCH(QByteArray, position);
    QFETCH(int, step);
    QFETCH(bool, reversed);
    QFETCH(QString, button);
    QFETCH(QString, command);
    ConnectToPeer(position);
    W<QSpinBox>("StepSpin")->setValue(step);
    if (reversed)
        Click(W<TSimpleBitmapButton>("btnReverse"));
    const int before = peer->Commands().size();
    Click(Child<TSimpleBitmapButton>(window.get(), button));
    // Waiting for the command shows that it went out; comparing the list afterwards shows that the
    // click sent nothing else besides the polls.
    QVERIFY(peer->WaitForReceived(command.toLatin1()));
    QCOMPARE(CommandsWithoutPolls(peer->Commands(), before), QStringList{command});
}

// The peer answers 100 whatever is sent, so the caption never moves. Both clicks count from it and
// send 120; a second target of 120 + 20 = 140 would mean that the window counted from its last
// target.
void TestMotion::twoClicksBeforeTheNextPositionReply()
{
    ConnectToPeer("100");
    const int before = peer->Commands().size();
    auto *plus = W<TSimpleBitmapButton>("btnPlus");
    Click(plus);
    Click(plus);
    // Retried until both are there: only one command is on the wire at a time, so the second waits
    // for the reply to the first.
    QTRY_COMPARE(CommandsWithoutPolls(peer->Commands(), before), QStringList({"#GT120!", "#GT120!"}));
}

// STOP sends the command of the present lock state again, "#MF!" unlocked and "#MA!" locked, and
// does not change that state. In the last column 2 is the picture of the reversed button and 0 the
// plain one.
void TestMotion::buttonSequences_data()
{
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("reverseImage");

    QTest::newRow("lock") << QStringList{"btnLock"} << QStringList{"#MA!"} << true << 0;
    QTest::newRow("lock, unlock") << QStringList{"btnLock", "btnLock"} << QStringList{"#MA!", "#MF!"} << false << 0;
    QTest::newRow("STOP while unlocked") << QStringList{"btnStop"} << QStringList{"#MF!"} << false << 0;
    QTest::newRow("STOP while locked") << QStringList{"btnLock", "btnStop"} << QStringList{"#MA!", "#MA!"} << true
                                       << 0;
    QTest::newRow("STOP twice, then lock") << QStringList{"btnStop", "btnStop", "btnLock"}
                                           << QStringList{"#MF!", "#MF!", "#MA!"} << true << 0;
    QTest::newRow("reverse sends nothing") << QStringList{"btnReverse"} << QStringList{} << false << 2;
    QTest::newRow("reverse twice") << QStringList{"btnReverse", "btnReverse"} << QStringList{} << false << 0;
    QTest::newRow("save") << QStringList{"btnSaveParams"} << QStringList{"#PS!"} << false << 0;
    QTest::newRow("reverse and lock are independent") << QStringList{"btnReverse", "btnLock", "btnStop"}
                                                      << QStringList{"#MA!", "#MA!"} << true << 2;
}

void TestMotion::buttonSequences()
{
    QFETCH(QStringList, clicks);
    QFETCH(QStringList, commands);
    QFETCH(bool, locked);
    QFETCH(int, reverseImage);
    ConnectToPeer("0");
    auto *lock = W<TSimpleBitmapButton>("btnLock");
    // Clearing removes what was sent on connecting, so a wait below can be met only by commands of
    // these clicks, and the list is compared from index 0.
    peer->ClearReceived();
    const int before = 0;
    for (const QString &name : clicks)
        Click(Child<TSimpleBitmapButton>(window.get(), name));
    // With no command expected there is nothing to wait for. Two further commands, which can only
    // be polls if the row holds, leave time for an unwanted one to show up.
    if (!commands.isEmpty())
        QVERIFY(peer->WaitForReceived(commands.join(QString()).toLatin1()));
    else
        QVERIFY(peer->WaitForCommands(before + 2)); // a poll pair went by
    QCOMPARE(CommandsWithoutPolls(peer->Commands(), before), commands);
    QCOMPARE(window->Locked(), locked);
    QCOMPARE(lock->ImageBase(), locked ? 2 : 0);
    QCOMPARE(lock->Text(), QString::fromLatin1(locked ? UnlockText : LockText));
    QCOMPARE(W<TSimpleBitmapButton>("btnReverse")->ImageBase(), reverseImage);
    // The factor and the picture must change together: picture 2 goes with -1, picture 0 with 1.
    QCOMPARE(window->DirectionFactor(), reverseImage == 2 ? -1 : 1);
}

// These buttons send the value of QuickSpin as it is, "#GT" to go there and "#SP" to make it the
// reference, without adding the shown position.
void TestMotion::gotoAndReference_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("command");
    QTest::newRow("go to zero") << 0 << "GotoButtonLabel" << "#GT0!";
    QTest::newRow("go to far") << 2147483647 << "GotoButtonLabel" << "#GT2147483647!";
    QTest::newRow("reference negative") << -50 << "ReferenceButtonLabel" << "#SP-50!";
    // Written as a subtraction because 2147483648 itself does not fit an int.
    QTest::newRow("reference lowest") << int(-2147483647 - 1) << "ReferenceButtonLabel" << "#SP-2147483648!";
}

void TestMotion::gotoAndReference()
{
    QFETCH(int, value);
    QFETCH(QString, label);
    QFETCH(QString, command);
    // No row uses the value 10, so a command built from the caption instead of the spin would be
    // noticed.
    ConnectToPeer("10");
    // Reverse does not touch these.
    Click(W<TSimpleBitmapButton>("btnReverse"));
    W<QSpinBox>("QuickSpin")->setValue(value);
    const int before = peer->Commands().size();
    Click(Child<TButtonLabel>(window.get(), label));
    QVERIFY(peer->WaitForReceived(command.toLatin1()));
    QCOMPARE(CommandsWithoutPolls(peer->Commands(), before), QStringList{command});
}

// A preset only fills the spins; Send writes them, currents before speeds, and then asks for both
// again. "#SC" carries hold, run, accel and decel, "#SS" accel, run and decel. Hold goes out as 10
// in all the presets, which is the upper limit of its spin.
void TestMotion::presetsAndDefault_data()
{
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("marked");

    QTest::newRow("Light and Fast, Send")
        << QStringList{"LightButtonLabel", "SendButtonLabel"}
        << QStringList{"#SC;10;10;10;10!", "#SS;138;65;138!", "#GC!", "#GS!"} << "LightButtonLabel";
    QTest::newRow("Medium, Send") << QStringList{"MediumButtonLabel", "SendButtonLabel"}
                                  << QStringList{"#SC;10;15;15;15!", "#SS;70;40;70!", "#GC!", "#GS!"}
                                  << "MediumButtonLabel";
    QTest::newRow("Heavy and Slow, Send") << QStringList{"HeavyButtonLabel", "SendButtonLabel"}
                                          << QStringList{"#SC;10;20;20;20!", "#SS;50;25;50!", "#GC!", "#GS!"}
                                          << "HeavyButtonLabel";
    QTest::newRow("preset alone sends nothing") << QStringList{"HeavyButtonLabel"} << QStringList{}
                                                << "HeavyButtonLabel";
    // Default needs no Send: one click writes the values and reads them back. They are the same as
    // those of Light and Fast, yet that label is not marked.
    QTest::newRow("Default") << QStringList{"DefaultButtonLabel"}
                             << QStringList{"#SC;10;10;10;10!", "#SS;138;65;138!", "#GC!", "#GS!"} << "";
    QTest::newRow("Default keeps the mark") << QStringList{"MediumButtonLabel", "DefaultButtonLabel"}
                                            << QStringList{"#SC;10;10;10;10!", "#SS;138;65;138!", "#GC!", "#GS!"}
                                            << "MediumButtonLabel";
    QTest::newRow("the last preset is marked") << QStringList{"MediumButtonLabel", "LightButtonLabel"}
                                               << QStringList{} << "LightButtonLabel";
    // Read sends the two queries alone and writes nothing.
    QTest::newRow("Read") << QStringList{"ReadButtonLabel"} << QStringList{"#GC!", "#GS!"} << "";
}

void TestMotion::presetsAndDefault()
{
    QFETCH(QStringList, clicks);
    QFETCH(QStringList, commands);
    QFETCH(QString, marked);
    ConnectToPeer("0");
    peer->ClearReceived();
    const int before = 0;
    for (const QString &name : clicks)
        Click(Child<TButtonLabel>(window.get(), name));
    if (!commands.isEmpty())
        QVERIFY(peer->WaitForReceived(commands.join(QString()).toLatin1()));
    else
        QVERIFY(peer->WaitForCommands(before + 2));
    QCOMPARE(CommandsWithoutPolls(peer->Commands(), before), commands);
    for (const char *name : {"LightButtonLabel", "MediumButtonLabel", "HeavyButtonLabel"}) {
        auto *label = W<TButtonLabel>(name);
        const bool isMarked = marked == QLatin1String(name);
        // Tag is 1 on the marked preset and 0 on the others, so choosing one must also clear the
        // one chosen before.
        QCOMPARE(label->Tag, isMarked ? 1 : 0);
        // The marked one was entered by code (as if under the pointer); the
        // others show their plain colour.
        if (!isMarked)
            QCOMPARE(label->Color(), QColor(35, 35, 35));
    }
    // The brighter grey needs both the mark and the pointer. In rows that end on Send or Default
    // the last click was elsewhere, so the colour is not checked there.
    if (!marked.isEmpty() && clicks.last() == marked)
        QCOMPARE(Child<TButtonLabel>(window.get(), marked)->Color(), QColor(112, 112, 112));
}

void TestMotion::repliesFillSpins_data()
{
    QTest::addColumn<QByteArray>("gc");
    QTest::addColumn<QByteArray>("gs");
    // hold, run, accel, decel; accel, run, decel
    QTest::addColumn<QList<int>>("spins");

    QTest::newRow("wire order") << QByteArray("GC;5;12;18;20!") << QByteArray("GS;100;60;90!")
                                << QList<int>{5, 12, 18, 20, 100, 60, 90};
    // The limits seen here are 0 to 10 for hold, 0 to 24 for the other currents and 0 to 138 for
    // the speeds: 15 becomes 10, 30 becomes 24, -4 becomes 0 and 200 becomes 138.
    QTest::newRow("clamped to the limits") << QByteArray("GC;15;30;-4;24!") << QByteArray("GS;200;-1;138!")
                                           << QList<int>{10, 24, 0, 24, 138, 0, 138};
    QTest::newRow("not a number counts as 0") << QByteArray("GC;x;3;4;5!") << QByteArray("GS;7;y;9!")
                                              << QList<int>{0, 3, 4, 5, 7, 0, 9};
    // A reply with the wrong number of values changes nothing: the spins keep
    // what the first read showed.
    QTest::newRow("wrong counts") << QByteArray("GC;1;2;3!") << QByteArray("GS;1;2;3;4!")
                                  << QList<int>{9, 8, 7, 6, 50, 51, 52};
}

void TestMotion::repliesFillSpins()
{
    QFETCH(QByteArray, gc);
    QFETCH(QByteArray, gs);
    QFETCH(QList<int>, spins);
    peer = std::make_unique<TPtyPeer>();
    QVERIFY2(peer->Open(portDir->path(), 4), qPrintable(peer->ErrorString()));
    peer->SetDefaultReply("\r");
    // This test sets up its own peer because these replies must be there before connecting: the
    // window reads the settings as it connects. The values differ from one another, so spins that
    // were left alone can be told from spins that were filled.
    peer->SetReply("#GC!", "GC;9;8;7;6!\r");
    peer->SetReply("#GS!", "GS;50;51;52!\r");
    MakeWindow();
    ConnectTo(QStringLiteral("COM4"));
    // The same order as the `spins` column, which the loop below relies on.
    const char *names[] = {"CurrentHoldSpin", "CurrentRunSpin", "CurrentAccelSpin", "CurrentDecelSpin",
                           "SpeedAccelSpin", "SpeedRunSpin", "SpeedDecelSpin"};
    // This spin takes the last value of the second reply, so once it shows 52 the others have been
    // filled and can be compared without waiting.
    QTRY_COMPARE(W<QSpinBox>("SpeedDecelSpin")->value(), 52);
    QCOMPARE(W<QSpinBox>("CurrentHoldSpin")->value(), 9);
    // "Read" is in the full view only.
    Click(W<TSimpleBitmapButton>("expandButton"));
    QTRY_COMPARE(window->width(), 1000);

    // The replies may be changed only now, after the first read has been shown; earlier, the
    // window might never have shown the starting values.
    peer->SetReply("#GC!", gc + "\r");
    peer->SetReply("#GS!", gs + "\r");
    const int before = peer->Commands().size();
    Click(W<TButtonLabel>("ReadButtonLabel"));
    // Wait until the replies to the read and one command after them are through.
    QVERIFY(peer->WaitForCommands(before + 3));
    // The third command can only go out after a reply to the one before it. The queue must be
    // empty too, so that no read is still waiting its turn, and the short wait below lets the last
    // reply be handled.
    QTRY_VERIFY(peer->Commands().size() >= before + 3 && SerialInterface->QueuedCommands().isEmpty());
    QTest::qWait(100);
    for (int i = 0; i < 7; ++i)
        QCOMPARE(W<QSpinBox>(names[i])->value(), spins[i]);
    // The "GS" reply has three values and none of them is for this spin, which stays hidden and at
    // 0.
    QVERIFY(!W<QSpinBox>("SpeedHoldSpin")->isVisible());
    QCOMPARE(W<QSpinBox>("SpeedHoldSpin")->value(), 0);
}

// A spin refuses a key that would take it past its maximum, and a text that is no valid number yet
// is put right when the value is read. The drive spins start at 0 because the peer's bare "\r"
// holds no values to fill them with.
void TestMotion::typedValues_data()
{
    QTest::addColumn<QString>("spin");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("click");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("shown");

    // The focuser is at 100; the drive spins read 0 before typing.
    QTest::newRow("step below the minimum") << "StepSpin" << "0" << "btnPlus" << "#GT101!" << "1";
    // An empty field is read as the minimum of 1, so the target is 100 + 1.
    QTest::newRow("step cleared") << "StepSpin" << "" << "btnPlus" << "#GT101!" << "1";
    QTest::newRow("step typed") << "StepSpin" << "35" << "btnMinus" << "#GT65!" << "35";
    // "1" is accepted, but "15" would exceed the maximum of 10, so the 5 is dropped and 1 is sent.
    QTest::newRow("hold above its maximum") << "CurrentHoldSpin" << "15" << "SendButtonLabel" << "#SC;1;0;0;0!"
                                            << "1";
    QTest::newRow("run typed") << "CurrentRunSpin" << "24" << "SendButtonLabel" << "#SC;0;24;0;0!" << "24";
    // "20" is accepted and the last 0 refused, since 200 is more than 138.
    QTest::newRow("speed above its maximum") << "SpeedRunSpin" << "200" << "SendButtonLabel" << "#SS;0;20;0!"
                                             << "20";
    QTest::newRow("letters refused") << "SpeedAccelSpin" << "4x2" << "SendButtonLabel" << "#SS;42;0;0!" << "42";
    // A lone minus sign is allowed while typing but is not a number; it is read as 0 and the field
    // then shows 0.
    QTest::newRow("quick spin only a sign") << "QuickSpin" << "-" << "GotoButtonLabel" << "#GT0!" << "0";
    QTest::newRow("quick spin negative") << "QuickSpin" << "-50" << "ReferenceButtonLabel" << "#SP-50!" << "-50";
}

void TestMotion::typedValues()
{
    QFETCH(QString, spin);
    QFETCH(QString, keys);
    QFETCH(QString, click);
    QFETCH(QString, command);
    QFETCH(QString, shown);
    ConnectToPeer("100");
    auto *box = Child<QSpinBox>(window.get(), spin);
    box->setFocus();
    // Selecting everything and deleting it makes the keys start from an empty field. For the row
    // without keys, this is the whole input.
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    QTest::keyClicks(box, keys);
    const int before = peer->Commands().size();
    // The buttons take no focus: the spin still holds the half-typed text
    // when it is read.
    Click(Child(window.get(), click));
    QVERIFY(peer->WaitForReceived(command.toLatin1()));
    // Send puts out four commands and a row names only one of them, so the list is searched and
    // not compared as a whole.
    const QStringList sent = CommandsWithoutPolls(peer->Commands(), before);
    QVERIFY2(sent.contains(command), qPrintable(sent.join(u' ')));
    QCOMPARE(box->text(), shown);
}

// Four greys are told apart: 35 plain, 48 under the pointer, 87 marked, and 112 marked and under
// the pointer.
void TestMotion::hoverColoursWhileConnected()
{
    ConnectToPeer("0");
    auto *read = W<TButtonLabel>("ReadButtonLabel");
    QTest::mouseMove(read, read->rect().center());
    QTRY_VERIFY(read->underMouse());
    QCOMPARE(read->Color(), QColor(48, 48, 48));

    auto *medium = W<TButtonLabel>("MediumButtonLabel");
    QTest::mouseMove(medium, medium->rect().center());
    QTRY_VERIFY(medium->underMouse());
    QCOMPARE(read->Color(), QColor(35, 35, 35));
    Click(medium);
    QCOMPARE(medium->Tag, 1);
    QCOMPARE(medium->Color(), QColor(112, 112, 112));
    // A spot in the window away from the label, so that only the mark is left to colour it.
    QTest::mouseMove(window.get(), QPoint(60, 170));
    QTRY_VERIFY(!medium->underMouse());
    QCOMPARE(medium->Color(), QColor(87, 87, 87));

    // Disconnecting takes every preset's hover colour away; the mark stays.
    QTest::mouseMove(medium, medium->rect().center());
    QTRY_COMPARE(medium->Color(), QColor(112, 112, 112));
    // While connected, this button ends the connection, which the next check confirms.
    Click(W<TSimpleBitmapButton>("autoscanButton"));
    QVERIFY(!window->ControlsEnabled());
    QCOMPARE(medium->Color(), QColor(87, 87, 87));
    QCOMPARE(medium->Tag, 1);
}

void TestMotion::calibrationOpensWizard()
{
    {
        // The inner block closes the file, so its contents are on disk before ConnectToPeer makes
        // the window.
        QFile file(SettingsFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("DidWizard=Y\r\nOther=3\r\n");
    }
    ConnectToPeer("0");
    // Must exist before the click: a modal window keeps the click from returning until something
    // closes it.
    TModalCloser closer;
    Click(W<TSimpleBitmapButton>("btnWizard"));
    QCOMPARE(closer.Count("TWizardWindow"), 1);
    QFile file(SettingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Opening the wizard writes the file anew with the "DidWizard" line alone, so "Other=3" is
    // gone.
    QCOMPARE(file.readAll(), QByteArray("DidWizard=Y\r\n"));
    // The window kept polling while the wizard was open and still works.
    QVERIFY(window->ControlsEnabled());
    const int before = peer->Commands().size();
    // StepSpin has not been touched and starts at 20, so from position 0 the target is 20.
    Click(W<TSimpleBitmapButton>("btnPlus"));
    QVERIFY(peer->WaitForReceived("#GT20!"));
    QCOMPARE(CommandsWithoutPolls(peer->Commands(), before), QStringList{"#GT20!"});
}

void TestMotion::endToEndDriveSettings()
{
    TSimulatorProcess sim;
    QVERIFY2(sim.Start({}, 11, portDir->path()), qPrintable(sim.ErrorString()));
    MakeWindow();
    ConnectTo(QStringLiteral("COM11"));
    // The first poll comes after the connect commands, including the first "#GS!" that the counts
    // below rely on.
    QVERIFY(sim.WaitForCommand(QStringLiteral("#QP!")));
    Click(W<TSimpleBitmapButton>("expandButton"));

    // Seven different values, all within the limits, so that two spins swapped on the way out or
    // back would show.
    const QList<QPair<const char *, int>> values{{"CurrentHoldSpin", 7},  {"CurrentRunSpin", 13},
                                                 {"CurrentAccelSpin", 21}, {"CurrentDecelSpin", 3},
                                                 {"SpeedAccelSpin", 99},   {"SpeedRunSpin", 45},
                                                 {"SpeedDecelSpin", 120}};
    for (const auto &v : values)
        W<QSpinBox>(v.first)->setValue(v.second);
    Click(W<TButtonLabel>("SendButtonLabel"));
    // "#SS" goes out after "#SC", so once it has arrived the other can be looked up without
    // waiting.
    QVERIFY(sim.WaitForCommand(QStringLiteral("#SS;99;45;120!")));
    QVERIFY(sim.ReceivedCommands().contains(QStringLiteral("#SC;7;13;21;3!")));
    // Send reads the values back: its replies come before the wipe below, so
    // that only Read can fill the spins again ("#GS!" went once at connect).
    const QString readSpeeds = QStringLiteral("#GS!");
    QVERIFY(WaitUntilAnswered(sim, readSpeeds, 2));

    // Wipe the spins, read back: the focuser holds what was sent.
    for (const auto &v : values)
        W<QSpinBox>(v.first)->setValue(0);
    Click(W<TButtonLabel>("ReadButtonLabel"));
    // Read in full before the preset below: a late reply would overwrite it.
    QVERIFY(WaitUntilAnswered(sim, readSpeeds, 3));
    for (const auto &v : values)
        QCOMPARE(W<QSpinBox>(v.first)->value(), v.second);

    // A preset round trip too: Medium's hold of 15 goes out as 10.
    Click(W<TButtonLabel>("MediumButtonLabel"));
    Click(W<TButtonLabel>("SendButtonLabel"));
    QVERIFY(sim.WaitForCommand(QStringLiteral("#SC;10;15;15;15!")));
    Click(W<TButtonLabel>("ReadButtonLabel"));
    QTRY_COMPARE(W<QSpinBox>("SpeedRunSpin")->value(), 40);
    QCOMPARE(W<QSpinBox>("CurrentHoldSpin")->value(), 10);
}

void TestMotion::endToEndStepMoveFollowsThePosition()
{
    TSimulatorProcess sim;
    // The speed is low enough for a move of 500 to last over several polls, which the check for
    // values in between needs.
    QVERIFY2(sim.Start({QStringLiteral("--position"), QStringLiteral("1000"), QStringLiteral("--speed"),
                        QStringLiteral("300")},
                       12, portDir->path()),
             qPrintable(sim.ErrorString()));
    MakeWindow();
    ConnectTo(QStringLiteral("COM12"));
    auto *position = W<QLabel>("PositionLabel");
    // The step counts from the caption, so 1000 must be shown first: 1000 + 10 * 50 gives the 1500
    // awaited below.
    QTRY_COMPARE(position->text(), QStringLiteral("1000"));
    W<QSpinBox>("StepSpin")->setValue(50);
    Click(W<TSimpleBitmapButton>("btnPlus10"));
    QVERIFY(sim.WaitForCommand(QStringLiteral("#GT1500!")));

    // The label follows the motion: it passes values between the two ends,
    // never goes back, and ends at the target.
    QList<int> seen{1000};
    QElapsedTimer clock;
    clock.start();
    // Ends at the target or after 20 seconds; the comparison after the loop tells which it was.
    while (position->text() != QLatin1String("1500") && clock.elapsed() < 20000) {
        QTest::qWait(20);
        const int now = position->text().toInt();
        if (now != seen.last())
            seen << now;
    }
    QCOMPARE(position->text(), QStringLiteral("1500"));
    // At least three values: the start, one or more on the way, and the target.
    QVERIFY2(seen.size() >= 3, qPrintable(QString::number(seen.size())));
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY(seen[i] > seen[i - 1]);

    // Reverse: the same button now moves back from the shown position.
    Click(W<TSimpleBitmapButton>("btnReverse"));
    Click(W<TSimpleBitmapButton>("btnPlus"));
    QVERIFY(sim.WaitForCommand(QStringLiteral("#GT1450!")));
    // Given 20 seconds because the move takes real time and the usual five of QTRY_COMPARE could
    // be too few.
    QTRY_COMPARE_WITH_TIMEOUT(position->text(), QStringLiteral("1450"), 20000);
}

// Written out instead of using QTEST_MAIN, which would create a plain QApplication. The
// application object must exist before the fonts are installed, and both before a test makes a
// window. The result of qExec becomes the exit code, which is not 0 when a test fails.
int main(int argc, char **argv)
{
    TMireltoApplication app(argc, argv);
    InstallFonts();
    TestMotion test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_motion.moc"
