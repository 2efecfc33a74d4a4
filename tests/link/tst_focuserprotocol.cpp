// The protocol module on its own: every command text, and the reply lines as
// they come off the wire, framed whole and in pieces and then read by the
// command that was outstanding. The expected texts are spelled out here, not
// taken from the module.

#include "Digits.h"
#include "FocuserProtocol.h"

#include <QtTest>

#include <climits>
#include <string>

using namespace FocuserProtocol;

namespace {

std::string Std(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

QByteArray Bytes(const std::string &text)
{
    return QByteArray(text.data(), qsizetype(text.size()));
}

// Frames a byte stream into lines the way a receiver does: bytes up to a
// carriage return go through AppendToLine in chunks of at most chunkSize,
// each carriage return ends a line. A line in progress that outgrows its
// limit shows up as a marker line, so that the comparison fails.
QByteArrayList Frame(const QByteArray &stream, qsizetype chunkSize)
{
    QByteArrayList lines;
    std::string line;
    for (qsizetype at = 0; at < stream.size(); at += chunkSize) {
        const QByteArray chunk = stream.mid(at, chunkSize);
        qsizetype from = 0;
        for (qsizetype cr; (cr = chunk.indexOf('\r', from)) >= 0; from = cr + 1) {
            AppendToLine(line, std::string_view(chunk.constData() + from, size_t(cr - from)));
            lines << Bytes(line);
            line.clear();
        }
        AppendToLine(line, std::string_view(chunk.constData() + from, size_t(chunk.size() - from)));
        if (line.size() > MaxLineLength)
            lines << QByteArray("<line in progress past its limit>");
    }
    return lines;
}

// What a receiver makes of one line while `command` is outstanding, as a
// short text: the value shown or raised, or "nothing".
QString Outcome(const std::string &command, const std::string &line, TValueSlots &valueSlots)
{
    const QString text = QString::fromLatin1(Bytes(line));
    switch (ReplyKindFor(command)) {
    case TReplyKind::Position:
        return IsMoveAcknowledgement(line) ? QStringLiteral("nothing") : QStringLiteral("position ") + text;
    case TReplyKind::Temperature:
        switch (ClassifyTemperature(line)) {
        case TTemperatureReply::Ignored:
            return QStringLiteral("nothing");
        case TTemperatureReply::NoSensor:
            return QStringLiteral("temperature N/A");
        case TTemperatureReply::Reading:
            return QStringLiteral("temperature ") + text;
        }
        break;
    case TReplyKind::Firmware:
        return QStringLiteral("firmware ") + text;
    case TReplyKind::Tagged:
        break;
    }

    std::string tag;
    std::size_t count = 0;
    if (!SplitTaggedReply(line, tag, valueSlots, count))
        return QStringLiteral("nothing");
    if (const auto c = CurrentsReply(tag, valueSlots, count))
        return QStringLiteral("currents %1 %2 %3 %4").arg(c->hold).arg(c->run).arg(c->accel).arg(c->decel);
    if (const auto s = SpeedsReply(tag, valueSlots, count))
        return QStringLiteral("speeds %1 %2 %3").arg(s->accel).arg(s->run).arg(s->decel);
    if (const auto name = DeviceNameReply(tag, valueSlots, count))
        return QStringLiteral("name ") + QString::fromLatin1(Bytes(*name));
    if (const auto serial = SerialNumberReply(tag, valueSlots, count))
        return QStringLiteral("serial ") + QString::fromLatin1(Bytes(*serial));
    if (const auto calibrated = CalibratedReply(tag, valueSlots, count))
        return *calibrated ? QStringLiteral("calibrated") : QStringLiteral("not calibrated");
    return QStringLiteral("nothing");
}

} // namespace

class tst_FocuserProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commands_data();
    void commands();
    void replyKind_data();
    void replyKind();
    void replies_data();
    void replies();
    void framing_data();
    void framing();
    void tagged_data();
    void tagged();
    void failedSplitLeavesSlots();
    void integers_data();
    void integers();
    void serialNumberText_data();
    void serialNumberText();
};

void tst_FocuserProtocol::commands_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("expected");

    auto row = [](const char *name, const std::string &command, const char *expected) {
        QTest::newRow(name) << Bytes(command) << QByteArray(expected);
    };
    row("go to", GoTo(12345), "#GT12345!");
    row("go to zero", GoTo(0), "#GT0!");
    row("go to negative", GoTo(-1270000), "#GT-1270000!");
    row("go to largest", GoTo(INT_MAX), "#GT2147483647!");
    row("go to smallest", GoTo(INT_MIN), "#GT-2147483648!");
    row("reference", SetReference(500), "#SP500!");
    row("reference negative", SetReference(-7), "#SP-7!");
    row("currents", SetCurrents(10, 20, 30, 40), "#SC;10;20;30;40!");
    row("currents zero and negative", SetCurrents(0, -1, 100, 0), "#SC;0;-1;100;0!");
    row("speeds", SetSpeeds(5, 6, 7), "#SS;5;6;7!");
    row("speeds negative", SetSpeeds(-5, 0, 2147483647), "#SS;-5;0;2147483647!");
    row("position", QueryPosition(), "#QP!");
    row("temperature", QueryTemperature(), "#QT!");
    row("firmware", QueryFirmware(), "#QF!");
    row("position by go to", QueryPositionByGoTo(), "#GT!");
    row("serial number", QuerySerialNumber(), "#QSN!");
    row("device name", QueryDeviceName(), "#QN!");
    row("calibrated", QueryCalibrated(), "#QM!");
    row("get currents", GetCurrents(), "#GC!");
    row("get speeds", GetSpeeds(), "#GS!");
    row("lock", LockMotor(), "#MA!");
    row("free", FreeMotor(), "#MF!");
    row("store", StoreParameters(), "#PS!");
    row("jog in", JogIn(), "#FI!");
    row("jog out", JogOut(), "#FO!");
    row("inner end", MarkInnerEnd(), "#Sm;0!");
    row("outer end", MarkOuterEnd(), "#SM!");
    row("SCT outer end", MarkSctOuterEnd(), "#SM;-1270000!");
    row("firmware upgrade", EnterFirmwareUpgrade(), "#FWUPGRADE!");
}

void tst_FocuserProtocol::commands()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, expected);
    QCOMPARE(command, expected);
}

void tst_FocuserProtocol::replyKind_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int>("kind");

    QTest::newRow("QP") << QByteArray("#QP!") << int(TReplyKind::Position);
    QTest::newRow("GT query") << QByteArray("#GT!") << int(TReplyKind::Position);
    QTest::newRow("GT move") << QByteArray("#GT5!") << int(TReplyKind::Tagged);
    QTest::newRow("QT") << QByteArray("#QT!") << int(TReplyKind::Temperature);
    QTest::newRow("QF") << QByteArray("#QF!") << int(TReplyKind::Firmware);
    QTest::newRow("lower case") << QByteArray("#qp!") << int(TReplyKind::Tagged);
    QTest::newRow("trailing space") << QByteArray("#QP! ") << int(TReplyKind::Tagged);
    QTest::newRow("no frame") << QByteArray("QP") << int(TReplyKind::Tagged);
    QTest::newRow("GC") << QByteArray("#GC!") << int(TReplyKind::Tagged);
    QTest::newRow("empty") << QByteArray() << int(TReplyKind::Tagged);
}

void tst_FocuserProtocol::replyKind()
{
    QFETCH(QByteArray, command);
    QFETCH(int, kind);
    QCOMPARE(int(ReplyKindFor(Std(command))), kind);
}

void tst_FocuserProtocol::replies_data()
{
    QTest::addColumn<QByteArray>("command");  // outstanding when the line ends
    QTest::addColumn<QByteArrayList>("earlier"); // tagged lines read before it
    QTest::addColumn<QByteArray>("wire");     // the bytes before the carriage return
    QTest::addColumn<QString>("expected");

    const QByteArrayList none;
    // Value replies: the whole line, untouched.
    QTest::newRow("position") << QByteArray("#QP!") << none << QByteArray("1234") << "position 1234";
    QTest::newRow("position negative") << QByteArray("#QP!") << none << QByteArray("-1270000") << "position -1270000";
    QTest::newRow("position untrimmed") << QByteArray("#QP!") << none << QByteArray(" 12 \t") << "position  12 \t";
    QTest::newRow("position acknowledgement") << QByteArray("#QP!") << none << QByteArray("GTok!") << "nothing";
    QTest::newRow("position acknowledgement spaced") << QByteArray("#QP!") << none << QByteArray("GTok! ")
                                                     << "position GTok! ";
    QTest::newRow("position tagged-looking") << QByteArray("#QP!") << none << QByteArray("GC;1;2;3;4!")
                                             << "position GC;1;2;3;4!";
    QTest::newRow("position by GT") << QByteArray("#GT!") << none << QByteArray("77") << "position 77";
    QTest::newRow("move acknowledged") << QByteArray("#GT77!") << none << QByteArray("GTok!") << "nothing";
    QTest::newRow("temperature") << QByteArray("#QT!") << none << QByteArray("21.50") << "temperature 21.50";
    QTest::newRow("temperature negative") << QByteArray("#QT!") << none << QByteArray("-3.25") << "temperature -3.25";
    QTest::newRow("temperature no sensor") << QByteArray("#QT!") << none << QByteArray("99.99") << "temperature N/A";
    QTest::newRow("temperature no sensor spaced") << QByteArray("#QT!") << none << QByteArray("99.99 ")
                                                  << "temperature 99.99 ";
    QTest::newRow("temperature without point") << QByteArray("#QT!") << none << QByteArray("21") << "nothing";
    QTest::newRow("temperature empty") << QByteArray("#QT!") << none << QByteArray() << "nothing";
    QTest::newRow("firmware") << QByteArray("#QF!") << none << QByteArray("2.1.0") << "firmware 2.1.0";
    QTest::newRow("firmware empty") << QByteArray("#QF!") << none << QByteArray() << "firmware ";

    // Tagged replies and the per-tag value counts.
    QTest::newRow("currents") << QByteArray("#GC!") << none << QByteArray("GC;1;2;3;4!") << "currents 1 2 3 4";
    QTest::newRow("currents three") << QByteArray("#GC!") << none << QByteArray("GC;10;10;10!") << "nothing";
    QTest::newRow("currents five") << QByteArray("#GC!") << none << QByteArray("GC;1;2;3;4;5!") << "nothing";
    QTest::newRow("currents unclosed") << QByteArray("#GC!") << none << QByteArray("GC;10;10;10;10") << "nothing";
    QTest::newRow("currents not integers") << QByteArray("#GC!") << none << QByteArray("GC;a;2; 3;4x!")
                                           << "currents 0 2 0 0";
    QTest::newRow("currents empty value") << QByteArray("#GC!") << none << QByteArray("GC;1;;3;4!")
                                          << "currents 1 0 3 4";
    QTest::newRow("currents closing semicolon") << QByteArray("#GC!") << none << QByteArray("GC;1;2;3;4;!")
                                                << "currents 1 2 3 4";
    QTest::newRow("currents spaced") << QByteArray("#GC!") << none << QByteArray(" GC;1;2;3;4 !") << "currents 1 2 3 4";
    QTest::newRow("currents control characters") << QByteArray("#GC!") << none << QByteArray("\n\tGC;1;2;3;4\x01\x7f!")
                                                 << "currents 1 2 3 0"; // DEL is no blank
    QTest::newRow("currents line feed before") << QByteArray("#GC!") << none << QByteArray("\nGC;1;2;3;4\x1f!")
                                               << "currents 1 2 3 4";
    QTest::newRow("currents lower-case tag") << QByteArray("#GC!") << none << QByteArray("gc;1;2;3;4!") << "nothing";
    QTest::newRow("currents overflow") << QByteArray("#GC!") << none << QByteArray("GC;2147483648;-2147483648;+7;-0!")
                                       << "currents 0 -2147483648 7 0";
    QTest::newRow("speeds") << QByteArray("#GS!") << none << QByteArray("GS;5;6;7!") << "speeds 5 6 7";
    QTest::newRow("speeds four") << QByteArray("#GS!") << none << QByteArray("GS;1;2;3;4!") << "nothing";
    QTest::newRow("speeds while other command") << QByteArray("#MF!") << none << QByteArray("GS;5;6;7!")
                                                << "speeds 5 6 7";
    QTest::newRow("name") << QByteArray("#QN!") << none << QByteArray("QN;MIRELTO") << "name MIRELTO";
    QTest::newRow("name with bang") << QByteArray("#QN!") << none << QByteArray("QN;MIRELTO!") << "name MIRELTO!";
    QTest::newRow("name two values") << QByteArray("#QN!") << none << QByteArray("QN;MIRELTO;X") << "nothing";
    QTest::newRow("name untrimmed") << QByteArray("#QN!") << none << QByteArray("QN; MIRELTO ") << "name  MIRELTO ";
    QTest::newRow("name spaced before tag") << QByteArray("#QN!") << none << QByteArray(" QN;MIRELTO !")
                                            << "name MIRELTO";
    QTest::newRow("name spaced unclosed") << QByteArray("#QN!") << none << QByteArray(" QN;MIRELTO") << "nothing";
    QTest::newRow("name empty") << QByteArray("#QN!") << none << QByteArray("QN;") << "nothing";
    QTest::newRow("name longer tag") << QByteArray("#QN!") << none << QByteArray("QNX;MIRELTO") << "nothing";
    QTest::newRow("serial") << QByteArray("#QSN!") << none << QByteArray("QSN;18;52;86;120!") << "serial 12345678";
    QTest::newRow("serial low bytes") << QByteArray("#QSN!") << none << QByteArray("QSN;300;0;0;1!")
                                      << "serial 2C000001";
    QTest::newRow("serial negative and junk") << QByteArray("#QSN!") << none << QByteArray("QSN;-1;x;255;256!")
                                              << "serial FF00FF00";
    QTest::newRow("serial short, never filled") << QByteArray("#QSN!") << none << QByteArray("QSN;1;2!")
                                                << "serial 01020000";
    QTest::newRow("serial short after currents")
        << QByteArray("#QSN!") << QByteArrayList{"GC;10;11;12;13!"} << QByteArray("QSN;1;2!") << "serial 01020C0D";
    QTest::newRow("serial none after currents")
        << QByteArray("#QSN!") << QByteArrayList{"GC;10;11;12;13!"} << QByteArray("QSN;!") << "serial 0A0B0C0D";
    QTest::newRow("serial after rejected reply keeps its values")
        << QByteArray("#QSN!") << QByteArrayList{"GC;10;11;12;13;14!", "QM;1;2!"} << QByteArray("QSN;5!")
        << "serial 05020C0D";
    QTest::newRow("serial after unframed reply")
        << QByteArray("#QSN!") << QByteArrayList{"GC;10;11;12;13!", "GC;1;2;3;4"} << QByteArray("QSN;;!")
        << "serial 000B0C0D";
    QTest::newRow("serial more than four") << QByteArray("#QSN!") << none << QByteArray("QSN;1;2;3;4;5;6!")
                                           << "serial 01020304";
    QTest::newRow("serial without values") << QByteArray("#QSN!") << none << QByteArray("QSN!") << "nothing";
    QTest::newRow("not calibrated") << QByteArray("#QM!") << none << QByteArray("QM;0!") << "not calibrated";
    QTest::newRow("calibrated") << QByteArray("#QM!") << none << QByteArray("QM;1!") << "calibrated";
    QTest::newRow("calibrated not integer") << QByteArray("#QM!") << none << QByteArray("QM;x!") << "calibrated";
    QTest::newRow("calibrated signed zero") << QByteArray("#QM!") << none << QByteArray("QM;-0!") << "not calibrated";
    QTest::newRow("calibrated two values") << QByteArray("#QM!") << none << QByteArray("QM;0;0!") << "nothing";
    QTest::newRow("calibrated no value") << QByteArray("#QM!") << none << QByteArray("QM;!") << "nothing";
    QTest::newRow("unknown tag") << QByteArray("#QM!") << none << QByteArray("XX;1!") << "nothing";
    QTest::newRow("acknowledgement") << QByteArray("#MF!") << none << QByteArray("MFok!") << "nothing";
    QTest::newRow("empty line") << QByteArray("#MF!") << none << QByteArray() << "nothing";
    QTest::newRow("bang only") << QByteArray("#MF!") << none << QByteArray("!") << "nothing";

    // The line limit: only the tail of a long line is read.
    QTest::newRow("101 characters kept") << QByteArray("#QP!") << none << Digits(101)
                                         << "position " + QString::fromLatin1(Digits(101));
    QTest::newRow("102nd character only") << QByteArray("#QP!") << none << Digits(102) << "position 1";
    QTest::newRow("150 characters: last 49") << QByteArray("#QP!") << none << Digits(150)
                                             << "position " + QString::fromLatin1(Digits(150).right(49));
    QTest::newRow("202 characters: last 101") << QByteArray("#QP!") << none << Digits(202)
                                              << "position " + QString::fromLatin1(Digits(202).right(101));
    QTest::newRow("203rd character only") << QByteArray("#QP!") << none << Digits(203) << "position 2";
    QTest::newRow("tail is a tagged reply")
        << QByteArray("#GC!") << none << QByteArray(101, 'x') + "GC;1;2;3;4!" << "currents 1 2 3 4";
}

void tst_FocuserProtocol::replies()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, earlier);
    QFETCH(QByteArray, wire);
    QFETCH(QString, expected);

    // Whole, one byte at a time and in odd pieces: the same line, the same use.
    for (const qsizetype chunk : {wire.size() + 1, qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(64)}) {
        const QString piece = QStringLiteral("chunk %1").arg(chunk);
        TValueSlots valueSlots;
        for (const QByteArray &line : std::as_const(earlier))
            Outcome("#GC!", Std(line), valueSlots);
        const QByteArrayList lines = Frame(wire + '\r', chunk);
        QCOMPARE(lines.size(), 1);
        const QString outcome = Outcome(Std(command), Std(lines.first()), valueSlots);
        QVERIFY2(outcome == expected, qPrintable(piece + QStringLiteral(": ") + outcome));
    }
}

void tst_FocuserProtocol::framing_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("one line") << QByteArray("123\r") << QByteArrayList{"123"};
    QTest::newRow("unfinished line") << QByteArray("123") << QByteArrayList{};
    QTest::newRow("two lines") << QByteArray("1\rGC;1;2;3;4!\r") << QByteArrayList{"1", "GC;1;2;3;4!"};
    QTest::newRow("empty lines") << QByteArray("\r\r") << QByteArrayList{"", ""};
    QTest::newRow("line feed starts the next line") << QByteArray("1\r\n2\r\n") << QByteArrayList{"1", "\n2"};
    QTest::newRow("all byte values")
        << QByteArray("\x00\x01\x7f\x80\xff\r", 6) << QByteArrayList{QByteArray("\x00\x01\x7f\x80\xff", 5)};
    QTest::newRow("long line then short")
        << Digits(150) + "\r" + "QN;MIRELTO\r" << QByteArrayList{Digits(150).right(49), "QN;MIRELTO"};
    QTest::newRow("exactly 101 twice")
        << Digits(101) + "\r" + Digits(101) + "\r" << QByteArrayList{Digits(101), Digits(101)};
    QTest::newRow("1000 characters") << Digits(1000) + "\r" << QByteArrayList{Digits(1000).right(1000 % 101)};
    QTest::newRow("1010 characters") << Digits(1010) + "\r" << QByteArrayList{Digits(1010).right(101)};
}

void tst_FocuserProtocol::framing()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArrayList, lines);
    for (const qsizetype chunk : {stream.size() + 1, qsizetype(1), qsizetype(3), qsizetype(100), qsizetype(101),
                                  qsizetype(102)}) {
        const QByteArrayList got = Frame(stream, chunk);
        QVERIFY2(got == lines, qPrintable(QStringLiteral("in chunks of %1").arg(chunk)));
    }
}

void tst_FocuserProtocol::tagged_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("isTagged");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<QByteArrayList>("values");

    const QByteArrayList none;
    QTest::newRow("four values") << QByteArray("GC;10;10;10;10!") << true << QByteArray("GC")
                                 << QByteArrayList{"10", "10", "10", "10"};
    QTest::newRow("no values") << QByteArray("GC;!") << true << QByteArray("GC") << none;
    QTest::newRow("semicolon before bang") << QByteArray("GS;1;2;!") << true << QByteArray("GS")
                                           << QByteArrayList{"1", "2"};
    QTest::newRow("two semicolons") << QByteArray("GS;1;;2!") << true << QByteArray("GS")
                                    << QByteArrayList{"1", "", "2"};
    QTest::newRow("leading empty") << QByteArray("GS;;1!") << true << QByteArray("GS") << QByteArrayList{"", "1"};
    QTest::newRow("only semicolons") << QByteArray("GS;;;!") << true << QByteArray("GS") << QByteArrayList{"", ""};
    QTest::newRow("empty tag") << QByteArray(";1!") << true << QByteArray() << QByteArrayList{"1"};
    QTest::newRow("trimmed ends") << QByteArray(" \t GC;1 ; 2 \x01 !") << true << QByteArray("GC")
                                  << QByteArrayList{"1 ", " 2"};
    QTest::newRow("inner blanks kept") << QByteArray("G C;a b!") << true << QByteArray("G C") << QByteArrayList{"a b"};
    QTest::newRow("high bytes are not blanks") << QByteArray("\xa0GC;1\xff!") << true << QByteArray("\xa0GC")
                                               << QByteArrayList{"1\xff"};
    QTest::newRow("double bang") << QByteArray("GC;1;2!!") << true << QByteArray("GC") << QByteArrayList{"1", "2!"};
    QTest::newRow("bang inside") << QByteArray("GC;1!;2!") << true << QByteArray("GC") << QByteArrayList{"1!", "2"};
    QTest::newRow("QN whole") << QByteArray("QN;A;B! ") << true << QByteArray("QN") << QByteArrayList{"A", "B! "};
    QTest::newRow("QN prefix only") << QByteArray("QNAME;x") << true << QByteArray("QNAME") << QByteArrayList{"x"};
    QTest::newRow("QN lower case needs bang") << QByteArray("qn;x") << false << QByteArray() << none;
    QTest::newRow("QN alone") << QByteArray("QN") << false << QByteArray() << none;
    QTest::newRow("Q alone") << QByteArray("Q") << false << QByteArray() << none;
    QTest::newRow("no semicolon") << QByteArray("GTok!") << false << QByteArray() << none;
    QTest::newRow("no bang") << QByteArray("GC;1;2;3;4") << false << QByteArray() << none;
    QTest::newRow("blank after bang") << QByteArray("GC;1! ") << false << QByteArray() << none;
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << none;
    QTest::newRow("bang") << QByteArray("!") << false << QByteArray() << none;
    QTest::newRow("blanks and bang") << QByteArray(" ; !") << true << QByteArray() << none;

    QByteArray many("T");
    QByteArrayList first20;
    for (int i = 1; i <= 25; ++i) {
        many += ';' + QByteArray::number(i);
        if (i <= 20)
            first20 << QByteArray::number(i);
    }
    QTest::newRow("twenty of twenty-five") << many + "!" << true << QByteArray("T") << first20;
    QTest::newRow("twenty-one empties") << "T" + QByteArray(21, ';') + "x!" << true << QByteArray("T")
                                        << QByteArrayList(20, QByteArray());
}

void tst_FocuserProtocol::tagged()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, isTagged);
    QFETCH(QByteArray, tag);
    QFETCH(QByteArrayList, values);

    TValueSlots valueSlots;
    valueSlots.fill("old");
    std::string gotTag = "untouched";
    std::size_t count = 99;
    QCOMPARE(SplitTaggedReply(Std(line), gotTag, valueSlots, count), isTagged);
    if (!isTagged) {
        QCOMPARE(gotTag, std::string("untouched"));
        QCOMPARE(count, std::size_t(99));
        return;
    }
    QCOMPARE(Bytes(gotTag), tag);
    QCOMPARE(count, std::size_t(values.size()));
    for (std::size_t i = 0; i < valueSlots.size(); ++i)
        QCOMPARE(Bytes(valueSlots[i]), i < count ? values.at(qsizetype(i)) : QByteArray("old"));
}

void tst_FocuserProtocol::failedSplitLeavesSlots()
{
    // A line that is no tagged reply must not disturb what a short "QSN"
    // reply will later read from the valueSlots.
    TValueSlots valueSlots;
    std::string tag;
    std::size_t count = 0;
    QVERIFY(SplitTaggedReply("GC;10;11;12;13!", tag, valueSlots, count));
    for (const char *line : {"GC;1;2;3;4", "GTok!", "", "XX"})
        QVERIFY(!SplitTaggedReply(line, tag, valueSlots, count));
    QCOMPARE(tag, std::string("GC"));
    QCOMPARE(count, std::size_t(4));
    QCOMPARE(valueSlots[3], std::string("13"));
}

void tst_FocuserProtocol::integers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");

    QTest::newRow("zero") << QByteArray("0") << true << 0;
    QTest::newRow("plain") << QByteArray("1234") << true << 1234;
    QTest::newRow("plus") << QByteArray("+5") << true << 5;
    QTest::newRow("minus") << QByteArray("-5") << true << -5;
    QTest::newRow("minus zero") << QByteArray("-0") << true << 0;
    QTest::newRow("leading zeros") << QByteArray("007") << true << 7;
    QTest::newRow("largest") << QByteArray("2147483647") << true << INT_MAX;
    QTest::newRow("smallest") << QByteArray("-2147483648") << true << INT_MIN;
    QTest::newRow("too large") << QByteArray("2147483648") << false << 0;
    QTest::newRow("too small") << QByteArray("-2147483649") << false << 0;
    QTest::newRow("many digits") << QByteArray("99999999999999999999999") << false << 0;
    QTest::newRow("wraps past 64 bits") << QByteArray("18446744073709551621") << false << 0;
    QTest::newRow("zeros then digits") << QByteArray("0000000000000000000042") << true << 42;
    QTest::newRow("empty") << QByteArray() << false << 0;
    QTest::newRow("sign only") << QByteArray("-") << false << 0;
    QTest::newRow("plus only") << QByteArray("+") << false << 0;
    QTest::newRow("two signs") << QByteArray("+-5") << false << 0;
    QTest::newRow("space before") << QByteArray(" 5") << false << 0;
    QTest::newRow("space after") << QByteArray("5 ") << false << 0;
    QTest::newRow("decimal point") << QByteArray("21.50") << false << 0;
    QTest::newRow("hexadecimal") << QByteArray("0x10") << false << 0;
    QTest::newRow("exponent") << QByteArray("1e3") << false << 0;
    QTest::newRow("letters") << QByteArray("x") << false << 0;
    QTest::newRow("high byte") << QByteArray("1\xb2") << false << 0;
    QTest::newRow("nul inside") << QByteArray("1\0" "2", 3) << false << 0;
}

void tst_FocuserProtocol::integers()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(int, value);

    const std::optional<std::int32_t> parsed = ParseInt(Std(text));
    QCOMPARE(parsed.has_value(), valid);
    QCOMPARE(ToInt(Std(text), -77), valid ? value : -77);
    if (valid)
        QCOMPARE(*parsed, value);
}

void tst_FocuserProtocol::serialNumberText_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("c");
    QTest::addColumn<int>("d");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("zeros") << 0 << 0 << 0 << 0 << QByteArray("00000000");
    QTest::newRow("bytes") << 18 << 52 << 86 << 120 << QByteArray("12345678");
    QTest::newRow("upper case") << 171 << 205 << 239 << 10 << QByteArray("ABCDEF0A");
    QTest::newRow("low bits") << 300 << 256 << 511 << 1 << QByteArray("2C00FF01");
    QTest::newRow("negative") << -1 << -256 << INT_MIN << INT_MAX << QByteArray("FF0000FF");
}

void tst_FocuserProtocol::serialNumberText()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, c);
    QFETCH(int, d);
    QFETCH(QByteArray, expected);
    QCOMPARE(Bytes(SerialNumberText(a, b, c, d)), expected);
}

QTEST_APPLESS_MAIN(tst_FocuserProtocol)
#include "tst_focuserprotocol.moc"
