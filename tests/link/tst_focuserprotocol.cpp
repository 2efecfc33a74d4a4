// The protocol module on its own: every command text, and the reply lines as
// they come off the wire, framed whole and in pieces and then read by the
// command that was outstanding. The expected texts are spelled out here, not
// taken from the module.

#include "Digits.h"
#include "FocuserProtocol.h"
#include "WireLog.h"

#include <QtTest>

#include <chrono>
#include <climits>
#include <ctime>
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

// A decoded reply as a short text; "noise" for a line the strict reading
// does not take as the answer.
QString Describe(const std::optional<TReply> &reply)
{
    if (!reply)
        return QStringLiteral("noise");
    const auto text = [](const std::string &s) { return QString::fromLatin1(Bytes(s)); };
    if (const auto *p = std::get_if<TPositionReply>(&*reply))
        return QStringLiteral("position %1 shown %2").arg(p->value).arg(text(p->text));
    if (const auto *t = std::get_if<TTemperatureReading>(&*reply)) {
        switch (t->kind) {
        case TTemperatureReply::NoSensor:
            return QStringLiteral("no sensor");
        case TTemperatureReply::Ignored:
            return QStringLiteral("no reading");
        case TTemperatureReply::Reading:
            return QStringLiteral("temperature %1 shown %2").arg(t->degrees).arg(text(t->text));
        }
    }
    if (const auto *f = std::get_if<TFirmwareReply>(&*reply))
        return QStringLiteral("firmware ") + text(f->version);
    if (const auto *n = std::get_if<TDeviceNameReply>(&*reply))
        return QStringLiteral("name ") + text(n->name);
    if (const auto *sn = std::get_if<TSerialNumberReply>(&*reply))
        return QStringLiteral("serial ") + text(sn->text);
    if (const auto *c = std::get_if<TCalibrationReply>(&*reply))
        return c->calibrated ? QStringLiteral("calibrated") : QStringLiteral("not calibrated");
    if (const auto *c = std::get_if<TCurrents>(&*reply))
        return QStringLiteral("currents %1 %2 %3 %4").arg(c->hold).arg(c->run).arg(c->accel).arg(c->decel);
    if (const auto *sp = std::get_if<TSpeeds>(&*reply))
        return QStringLiteral("speeds %1 %2 %3").arg(sp->accel).arg(sp->run).arg(sp->decel);
    return QStringLiteral("nothing");
}

} // namespace

Q_DECLARE_METATYPE(TReplyType)
Q_DECLARE_METATYPE(TPreset)

class tst_FocuserProtocol : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commands_data();
    void commands();
    void parseCommand_data();
    void parseCommand();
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
    void expectedReply_data();
    void expectedReply();
    void strictAndLenientReadings_data();
    void strictAndLenientReadings();
    void decimals_data();
    void decimals();
    void presets_data();
    void presets();
    void limits();
    void driveSettingsDiffer_data();
    void driveSettingsDiffer();
    void wireLogLine_data();
    void wireLogLine();
    void wireLogOffAndOn();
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
    // Every command the builders write is one that a client of the hub may
    // send.
    QVERIFY(ParseCommand(std::string_view(command.constData(), size_t(command.size()))));
}

void tst_FocuserProtocol::parseCommand_data()
{
    QTest::addColumn<QByteArray>("text");
    // -1: no command.
    QTest::addColumn<int>("command");
    QTest::addColumn<QList<int>>("values");
    const auto row = [](const char *name, const char *text, int command, QList<int> values = {}) {
        QTest::newRow(name) << QByteArray(text) << command << values;
    };
    row("position", "#QP!", int(TCommand::QueryPosition));
    row("position by go to", "#GT!", int(TCommand::QueryPositionByGoTo));
    row("go to", "#GT-1270000!", int(TCommand::GoTo), {-1270000});
    row("go to smallest", "#GT-2147483648!", int(TCommand::GoTo), {INT_MIN});
    row("reference", "#SP0!", int(TCommand::SetReference), {0});
    row("currents", "#SC;10;24;0;-3!", int(TCommand::SetCurrents), {10, 24, 0, -3});
    row("speeds", "#SS;1;2;3!", int(TCommand::SetSpeeds), {1, 2, 3});
    row("inner end", "#Sm;0!", int(TCommand::MarkInnerEnd));
    row("SCT outer end", "#SM;-1270000!", int(TCommand::MarkSctOuterEnd));
    row("firmware switch", "#FWUPGRADE!", int(TCommand::EnterFirmwareUpgrade));
    row("empty", "", -1);
    row("frame alone", "#!", -1);
    row("no frame", "QP", -1);
    row("two commands", "#QP!#QT!", -1);
    row("two moves", "#GT1!#GT2!", -1);
    row("carriage return after", "#QP!\r", -1);
    row("blank inside", "#GT 5!", -1);
    row("plus", "#GT+5!", -1);
    row("leading zero", "#GT05!", -1);
    row("minus zero", "#SP-0!", -1);
    row("lone minus", "#SP-!", -1);
    row("beyond 32 bits", "#GT2147483648!", -1);
    row("below 32 bits", "#GT-2147483649!", -1);
    row("reference without a value", "#SP!", -1);
    row("three currents", "#SC;1;2;3!", -1);
    row("five currents", "#SC;1;2;3;4;5!", -1);
    row("empty current", "#SC;1;;3;4!", -1);
    row("currents without separator", "#SC1;2;3;4!", -1);
    row("four speeds", "#SS;1;2;3;4!", -1);
    row("other inner end", "#Sm;1!", -1);
    row("other outer end", "#SM;5!", -1);
    row("wrong case", "#qp!", -1);
    row("unknown", "#XX!", -1);
    row("a NUL inside", "#Q\0P!", -1);
}

void tst_FocuserProtocol::parseCommand()
{
    QFETCH(QByteArray, text);
    QFETCH(int, command);
    QFETCH(QList<int>, values);
    // The text with a NUL counts its bytes, not up to the NUL.
    const QByteArray bytes = QByteArray(QTest::currentDataTag()) == "a NUL inside" ? QByteArray("#Q\0P!", 6) : text;
    const std::optional<TParsedCommand> parsed = ParseCommand(std::string_view(bytes.constData(), size_t(bytes.size())));
    if (command < 0) {
        QVERIFY(!parsed);
        return;
    }
    QVERIFY(parsed);
    QCOMPARE(int(parsed->command), command);
    for (qsizetype i = 0; i < 4; ++i)
        QCOMPARE(parsed->values[size_t(i)], i < values.size() ? values.at(i) : 0);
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

void tst_FocuserProtocol::expectedReply_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<TReplyType>("reply");

    QTest::newRow("QP") << QByteArray("#QP!") << TReplyType::Position;
    QTest::newRow("GT query") << QByteArray("#GT!") << TReplyType::Position;
    QTest::newRow("QT") << QByteArray("#QT!") << TReplyType::Temperature;
    QTest::newRow("QF") << QByteArray("#QF!") << TReplyType::Firmware;
    QTest::newRow("QN") << QByteArray("#QN!") << TReplyType::DeviceName;
    QTest::newRow("QM") << QByteArray("#QM!") << TReplyType::Calibration;
    QTest::newRow("QSN") << QByteArray("#QSN!") << TReplyType::SerialNumber;
    QTest::newRow("GC") << QByteArray("#GC!") << TReplyType::Currents;
    QTest::newRow("GS") << QByteArray("#GS!") << TReplyType::Speeds;
    for (const char *ack : {"#GT5!", "#GT-1270000!", "#SP0!", "#SC;10;10;10;10!", "#SS;138;65;138!", "#MA!", "#MF!",
                            "#PS!", "#FI!", "#FO!", "#Sm;0!", "#SM!", "#SM;-1270000!", "#FWUPGRADE!"})
        QTest::newRow(ack) << QByteArray(ack) << TReplyType::Acknowledgement;
    // Compared whole and case-sensitively.
    QTest::newRow("lower case") << QByteArray("#qp!") << TReplyType::Acknowledgement;
    QTest::newRow("trailing space") << QByteArray("#QSN! ") << TReplyType::Acknowledgement;
    QTest::newRow("unframed") << QByteArray("GC") << TReplyType::Acknowledgement;
    QTest::newRow("empty") << QByteArray() << TReplyType::Acknowledgement;
}

void tst_FocuserProtocol::expectedReply()
{
    QFETCH(QByteArray, command);
    QFETCH(TReplyType, reply);
    QCOMPARE(ExpectedReply(Std(command)), reply);
    // The manager's value replies are the same commands' value replies.
    const TReplyKind kind = reply == TReplyType::Position  ? TReplyKind::Position
        : reply == TReplyType::Temperature                 ? TReplyKind::Temperature
        : reply == TReplyType::Firmware                    ? TReplyKind::Firmware
                                                           : TReplyKind::Tagged;
    QCOMPARE(ReplyKindFor(Std(command)), kind);
}

void tst_FocuserProtocol::strictAndLenientReadings_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("earlier");   // tagged lines the manager read before
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("strict");
    QTest::addColumn<QString>("lenient");

    const QByteArrayList none;
    const auto row = [&](const char *name, const char *command, const QByteArray &line, const char *strict,
                         const char *lenient, const QByteArrayList &earlier = {}) {
        QTest::newRow(name) << QByteArray(command) << earlier << line << QString::fromLatin1(strict)
                            << QString::fromLatin1(lenient);
    };
    row("position", "#QP!", "1234", "position 1234 shown 1234", "position 1234 shown 1234");
    row("position SCT", "#QP!", "-1270000", "position -1270000 shown -1270000", "position -1270000 shown -1270000");
    row("position by GT", "#GT!", "77", "position 77 shown 77", "position 77 shown 77");
    row("position move acknowledgement", "#QP!", "GTok!", "noise", "nothing");
    row("position spaced", "#QP!", " 12", "noise", "position 0 shown  12");
    row("position not a number", "#QP!", "12abc", "noise", "position 0 shown 12abc");
    row("position too large", "#QP!", "2147483648", "noise", "position 0 shown 2147483648");
    row("temperature", "#QT!", "21.50", "temperature 21.5 shown 21.50", "temperature 21.5 shown 21.50");
    row("temperature frost", "#QT!", "-3.25", "temperature -3.25 shown -3.25", "temperature -3.25 shown -3.25");
    row("temperature no sensor", "#QT!", "99.99", "no sensor", "no sensor");
    row("temperature without point", "#QT!", "21", "no reading", "nothing");
    row("temperature garbled", "#QT!", "2x.5", "noise", "temperature 0 shown 2x.5");
    row("temperature two points", "#QT!", "1.2.3", "noise", "temperature 0 shown 1.2.3");
    row("temperature junk without point", "#QT!", "GTok!", "noise", "nothing");
    row("firmware", "#QF!", "2.1.0", "firmware 2.1.0", "firmware 2.1.0");
    row("firmware empty", "#QF!", "", "noise", "firmware ");
    row("firmware tagged-looking", "#QF!", "GC;1;2;3;4!", "noise", "firmware GC;1;2;3;4!");
    row("firmware control character", "#QF!", "2.1", "noise", "firmware 2.1");
    row("name", "#QN!", "QN;MIRELTO", "name MIRELTO", "name MIRELTO");
    row("name with its bang", "#QN!", "QN;MIRELTO!", "name MIRELTO!", "name MIRELTO!");
    row("name closed by a semicolon", "#QN!", "QN;MIRELTO;", "name MIRELTO", "name MIRELTO");
    row("name with a second value", "#QN!", "QN;MIRELTO;X", "name MIRELTO;X", "nothing");
    row("name empty", "#QN!", "QN;", "name ", "nothing");
    row("name spaced before the tag", "#QN!", " QN;MIRELTO !", "noise", "name MIRELTO");
    row("name question answered otherwise", "#QN!", "GTok!", "noise", "nothing");
    row("not calibrated", "#QM!", "QM;0!", "not calibrated", "not calibrated");
    row("calibrated", "#QM!", "QM;1!", "calibrated", "calibrated");
    row("calibration not a number", "#QM!", "QM;x!", "calibrated", "calibrated");
    row("calibration two values", "#QM!", "QM;0;0!", "noise", "nothing");
    row("serial", "#QSN!", "QSN;18;52;86;120!", "serial 12345678", "serial 12345678");
    row("serial low bytes", "#QSN!", "QSN;300;0;0;1!", "serial 2C000001", "serial 2C000001");
    row("serial junk value", "#QSN!", "QSN;-1;x;255;256!", "noise", "serial FF00FF00");
    row("serial short", "#QSN!", "QSN;1;2!", "noise", "serial 01020000");
    row("serial short after currents", "#QSN!", "QSN;1;2!", "noise", "serial 01020C0D", {"GC;10;11;12;13!"});
    row("currents", "#GC!", "GC;1;2;3;4!", "currents 1 2 3 4", "currents 1 2 3 4");
    row("currents spaced", "#GC!", " GC;1;2;3;4 !", "currents 1 2 3 4", "currents 1 2 3 4");
    row("currents not numbers", "#GC!", "GC;a;2; 3;4x!", "noise", "currents 0 2 0 0");
    row("currents three", "#GC!", "GC;10;10;10!", "noise", "nothing");
    row("currents unclosed", "#GC!", "GC;10;10;10;10", "noise", "nothing");
    row("speeds", "#GS!", "GS;5;6;7!", "speeds 5 6 7", "speeds 5 6 7");
    row("speeds four", "#GS!", "GS;1;2;3;4!", "noise", "nothing");
    // The manager reads a tagged reply by its tag, whatever was asked; a
    // driver takes only the answer to its own command.
    row("speeds to the currents question", "#GC!", "GS;5;6;7!", "noise", "speeds 5 6 7");
    row("speeds to an acknowledged command", "#MF!", "GS;5;6;7!", "nothing", "speeds 5 6 7");
    row("acknowledgement", "#MF!", "MFok!", "nothing", "nothing");
    row("move acknowledged", "#GT1000!", "GTok!", "nothing", "nothing");
    row("empty acknowledgement", "#PS!", "", "nothing", "nothing");
}

void tst_FocuserProtocol::strictAndLenientReadings()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, earlier);
    QFETCH(QByteArray, line);
    QFETCH(QString, strict);
    QFETCH(QString, lenient);

    QCOMPARE(Describe(ReadReplyStrictly(ExpectedReply(Std(command)), Std(line))), strict);

    TValueSlots valueSlots;
    for (const QByteArray &e : std::as_const(earlier))
        ReadReplyLeniently(TReplyKind::Tagged, Std(e), valueSlots);
    QCOMPARE(Describe(ReadReplyLeniently(ReplyKindFor(Std(command)), Std(line), valueSlots)), lenient);
}

void tst_FocuserProtocol::decimals_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("value");

    QTest::newRow("reading") << QByteArray("21.50") << true << 21.5;
    QTest::newRow("below zero") << QByteArray("-3.25") << true << -3.25;
    QTest::newRow("no sensor") << QByteArray("99.99") << true << 99.99;
    QTest::newRow("point first") << QByteArray(".5") << true << 0.5;
    QTest::newRow("point last") << QByteArray("5.") << true << 5.0;
    QTest::newRow("sixteen characters") << QByteArray("12345678901234.5") << true << 12345678901234.5;
    QTest::newRow("seventeen characters") << QByteArray("123456789012345.6") << false << 0.0;
    QTest::newRow("integer") << QByteArray("21") << false << 0.0;
    QTest::newRow("point only") << QByteArray(".") << false << 0.0;
    QTest::newRow("two points") << QByteArray("1.2.3") << false << 0.0;
    QTest::newRow("plus") << QByteArray("+1.5") << false << 0.0;
    QTest::newRow("blank") << QByteArray(" 1.5") << false << 0.0;
    QTest::newRow("exponent") << QByteArray("1.5e3") << false << 0.0;
    QTest::newRow("comma") << QByteArray("1,5") << false << 0.0;
    QTest::newRow("empty") << QByteArray() << false << 0.0;
}

void tst_FocuserProtocol::decimals()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(double, value);
    const std::optional<double> parsed = ParseDecimal(Std(text));
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, value);
}

void tst_FocuserProtocol::presets_data()
{
    QTest::addColumn<TPreset>("preset");
    QTest::addColumn<QList<int>>("offered");   // hold, run, accel, decel; accel, run, decel
    QTest::addColumn<QList<int>>("sent");      // the same within the focuser's limits

    QTest::newRow("light and fast") << TPreset::LightAndFast << QList<int>{10, 10, 10, 10, 138, 65, 138}
                                    << QList<int>{10, 10, 10, 10, 138, 65, 138};
    QTest::newRow("medium") << TPreset::Medium << QList<int>{15, 15, 15, 15, 70, 40, 70}
                            << QList<int>{10, 15, 15, 15, 70, 40, 70};
    QTest::newRow("heavy and slow") << TPreset::HeavyAndSlow << QList<int>{20, 20, 20, 20, 50, 25, 50}
                                    << QList<int>{10, 20, 20, 20, 50, 25, 50};
    QTest::newRow("default") << TPreset::Default << QList<int>{10, 10, 10, 10, 138, 65, 138}
                             << QList<int>{10, 10, 10, 10, 138, 65, 138};
}

void tst_FocuserProtocol::presets()
{
    QFETCH(TPreset, preset);
    QFETCH(QList<int>, offered);
    QFETCH(QList<int>, sent);

    const auto list = [](const TCurrents &c, const TSpeeds &s) {
        return QList<int>{c.hold, c.run, c.accel, c.decel, s.accel, s.run, s.decel};
    };
    const TDriveSettings values = PresetSettings(preset);
    QCOMPARE(list(values.currents, values.speeds), offered);
    QCOMPARE(list(ClampToLimits(values.currents), ClampToLimits(values.speeds)), sent);
}

void tst_FocuserProtocol::limits()
{
    QCOMPARE((QList<int>{CurrentLimits.hold, CurrentLimits.run, CurrentLimits.accel, CurrentLimits.decel}),
             (QList<int>{10, 24, 24, 24}));
    QCOMPARE(SpeedLimit, 138);
    const TCurrents c = ClampToLimits(TCurrents{-1, 30, 5, 25});
    QCOMPARE((QList<int>{c.hold, c.run, c.accel, c.decel}), (QList<int>{0, 24, 5, 24}));
    const TSpeeds s = ClampToLimits(TSpeeds{200, -5, 70});
    QCOMPARE((QList<int>{s.accel, s.run, s.decel}), (QList<int>{138, 0, 70}));
    // The SCT model's other end, and the command that marks it.
    QCOMPARE(SctOuterEnd, -1270000);
    QCOMPARE(MarkSctOuterEnd(), std::string("#SM;-1270000!"));
}

void tst_FocuserProtocol::driveSettingsDiffer_data()
{
    // A change of any one value is a change (the Alpaca server publishes
    // the drive settings only when they differ).
    QTest::addColumn<QList<int>>("currents");
    QTest::addColumn<QList<int>>("speeds");
    QTest::addColumn<bool>("same");
    QTest::newRow("same") << QList<int>{10, 20, 21, 22} << QList<int>{100, 60, 90} << true;
    QTest::newRow("hold") << QList<int>{9, 20, 21, 22} << QList<int>{100, 60, 90} << false;
    QTest::newRow("run current") << QList<int>{10, 19, 21, 22} << QList<int>{100, 60, 90} << false;
    QTest::newRow("acceleration current") << QList<int>{10, 20, 20, 22} << QList<int>{100, 60, 90} << false;
    QTest::newRow("deceleration current") << QList<int>{10, 20, 21, 21} << QList<int>{100, 60, 90} << false;
    QTest::newRow("acceleration speed") << QList<int>{10, 20, 21, 22} << QList<int>{99, 60, 90} << false;
    QTest::newRow("run speed") << QList<int>{10, 20, 21, 22} << QList<int>{100, 59, 90} << false;
    QTest::newRow("deceleration speed") << QList<int>{10, 20, 21, 22} << QList<int>{100, 60, 89} << false;
}

void tst_FocuserProtocol::driveSettingsDiffer()
{
    QFETCH(QList<int>, currents);
    QFETCH(QList<int>, speeds);
    QFETCH(bool, same);
    const TCurrents c0{10, 20, 21, 22};
    const TSpeeds s0{100, 60, 90};
    const TCurrents c{currents[0], currents[1], currents[2], currents[3]};
    const TSpeeds s{speeds[0], speeds[1], speeds[2]};
    QCOMPARE(c == c0 && s == s0, same);
    QCOMPARE(c != c0 || s != s0, !same);
}

void tst_FocuserProtocol::wireLogLine_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    const QString at = QStringLiteral("2027-01-04 09:05:03.");
    QTest::newRow("command") << 7 << true << QByteArray("#QP!") << at + QStringLiteral("007 /dev/ttyACM0 -> #QP!");
    QTest::newRow("reply") << 123 << false << QByteArray("1200") << at + QStringLiteral("123 /dev/ttyACM0 <- 1200");
    QTest::newRow("empty line") << 999 << false << QByteArray() << at + QStringLiteral("999 /dev/ttyACM0 <- ");
    // One log line per wire line, whatever the focuser sends: control
    // bytes, 8-bit bytes and the escape character itself are spelled out.
    QTest::newRow("control and 8-bit bytes") << 0 << false << QByteArray("QN;\x01\n\x7f\xff\\x41 b")
                                             << at + QStringLiteral("000 /dev/ttyACM0 <- QN;\\x01\\x0A\\x7F\\xFF\\x5Cx41 b");
}

void tst_FocuserProtocol::wireLogLine()
{
    QFETCH(int, ms);
    QFETCH(bool, sent);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    // The time is the local time of the point given.
    std::tm local{};
    local.tm_year = 2027 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 4;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(ms);
    const std::string line = TWireLog::Line(at, "/dev/ttyACM0", sent ? TWireLog::TDirection::Sent : TWireLog::TDirection::Received,
                                            std::string_view(bytes.constData(), size_t(bytes.size())));
    QCOMPARE(QString::fromLatin1(line.c_str()), expected);
}

void tst_FocuserProtocol::wireLogOffAndOn()
{
    TWireLog log;
    QStringList lines;
    QVERIFY(!log.IsOn());
    log.Sent("COM1", "#QP!");
    log.SetSink([&lines](const std::string &line) { lines.append(QString::fromLatin1(line.c_str())); });
    QVERIFY(log.IsOn());
    log.Sent("COM1", "#QT!");
    log.Received("COM1", "21.50");
    log.SetSink({});
    QVERIFY(!log.IsOn());
    log.Received("COM1", "99.99");
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).endsWith(QLatin1String(" COM1 -> #QT!")), qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).endsWith(QLatin1String(" COM1 <- 21.50")), qPrintable(lines.at(1)));
}

QTEST_APPLESS_MAIN(tst_FocuserProtocol)
#include "tst_focuserprotocol.moc"
