#include "FocuserSimulator.h"

#include <QFile>
#include <QList>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

// Reply for a command that was understood but carries no value. The link
// only needs one line per command; the "ok" form mirrors "GTok!".
QByteArray Ack(const QByteArray &name)
{
    return name + "ok!";
}

const QByteArray Error = "ERR!";

// Decimal integer as the protocol writes it: optional "-", digits only, in
// 32-bit range. Anything else (spaces, "+", empty) is not a number.
std::optional<qint64> ParseInt(const QByteArray &text)
{
    // Eleven characters are enough for -2147483648, the longest plain value in range, so longer
    // text is refused before conversion. A lone "-" is caught below, where the digits would start
    // at the end of the text.
    if (text.isEmpty() || text.size() > 11)
        return std::nullopt;
    int i = text.startsWith('-') ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    for (int k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return std::nullopt;
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    if (!ok || v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return v;
}

// ";a;b;c" with exactly n integers.
std::optional<QList<qint64>> ParseList(const QByteArray &text, int n)
{
    if (!text.startsWith(';'))
        return std::nullopt;
    const QList<QByteArray> parts = text.mid(1).split(';');
    // split() keeps empty parts, so ";5;" gives two parts and fails for n = 1, while ";" gives one
    // empty part that ParseInt refuses.
    if (parts.size() != n)
        return std::nullopt;
    QList<qint64> values;
    for (const QByteArray &p : parts) {
        const auto v = ParseInt(p);
        if (!v)
            return std::nullopt;
        values.append(*v);
    }
    return values;
}

constexpr int MotionTickMs = 10;

} // namespace

TFocuserSimulator::TFocuserSimulator(const TSettings &s, QObject *parent)
    : QObject(parent)
    , settings(s)
    , position(s.position)
    , target(s.position)
    , motionTimer(new QTimer(this))
{
    motionTimer->setInterval(MotionTickMs);
    motionTimer->setTimerType(Qt::PreciseTimer);
    connect(motionTimer, &QTimer::timeout, this, &TFocuserSimulator::Advance);
}

int TFocuserSimulator::QmAnswer() const
{
    // A stored calibration outranks the configured answer, which counts only until PS has stored
    // one; with neither, the answer is 0.
    if (innerMarked && outerMarked && calibrationStored)
        return 1;
    return settings.qm.value_or(0);
}

qint64 TFocuserSimulator::Position()
{
    Advance();
    return position;
}

void TFocuserSimulator::StartMotion(TMotion m)
{
    // Time up to now belongs to the old motion and must be credited before the mode changes, or a
    // reversal would count it in the new direction.
    Advance();
    motion = m;
    fraction = 0.0;
    if (m == TMotion::ToTarget && target == position) {
        motion = TMotion::Idle;
        return;
    }
    // Advance leaves the clock alone while idle, so it is restarted here; otherwise the whole idle
    // time would count as travel.
    motionClock.start();
    motionTimer->start();
}

void TFocuserSimulator::StopMotion()
{
    Advance();
    motion = TMotion::Idle;
    fraction = 0.0;
    motionTimer->stop();
}

// Moves by the distance the speed allows for the time since the last call,
// so the position is exact whenever it is read, not only at timer ticks.
void TFocuserSimulator::Advance()
{
    if (motion == TMotion::Idle)
        return;
    const double seconds = motionClock.nsecsElapsed() / 1e9;
    motionClock.start();
    // Keeps the part of a step between calls. At 2000 steps per second, 0.3 ms adds 0.6 and moves
    // nothing; another 0.3 ms makes 1.2, which moves one step and leaves 0.2. Without this,
    // frequent calls would lose travel.
    fraction += seconds * settings.speed;
    const qint64 steps = qint64(std::floor(fraction));
    if (steps <= 0)
        return;
    fraction -= double(steps);

    constexpr qint64 lowest = std::numeric_limits<qint32>::min();
    constexpr qint64 highest = std::numeric_limits<qint32>::max();
    switch (motion) {
    case TMotion::ToTarget: {
        const qint64 left = std::abs(target - position);
        if (target > position)
            position = std::min(target, position + steps);
        else
            position = std::max(target, position - steps);
        if (position == target) {
            // The state is settled before the signal goes out, since a directly connected handler
            // runs inside this call and may read it.
            motion = TMotion::Idle;
            motionTimer->stop();
            // The steps beyond the target (and the part of a step) were
            // time after the arrival.
            const double late = (double(steps - left) + fraction) / settings.speed;
            // With 3 steps left, 5 due and a fraction of 0.5 at 2000 steps per second, late is 2.5
            // / 2000 s, so the arrival is dated 1250 microseconds before now.
            timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const qint64 nowUs = qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
            emit TargetReached(position, nowUs - qint64(late * 1e6));
        }
        break;
    }
    case TMotion::JogIn:
        position = std::min(highest, position + steps);
        break;
    case TMotion::JogOut:
        position = std::max(lowest, position - steps);
        break;
    case TMotion::Idle:
        break;
    }
}

QByteArray TFocuserSimulator::TemperatureReply() const
{
    if (settings.temperatureFile.isEmpty())
        return settings.temperature;
    // Read afresh at every query: a writer that replaces the file, or one
    // caught half-way through writing it, only costs one reading.
    QFile file(settings.temperatureFile);
    if (!file.open(QIODevice::ReadOnly))
        return settings.temperature;
    const QByteArray line = file.readLine(256).trimmed();
    bool ok = false;
    const double degrees = line.toDouble(&ok);
    if (!ok || !std::isfinite(degrees) || std::abs(degrees) >= 1000.0)
        return settings.temperature;
    // The focuser writes its readings with two decimals; a whole number in
    // the file still goes out with its decimal point.
    return QByteArray::number(degrees, 'f', 2);
}

std::optional<QByteArray> TFocuserSimulator::HandleCommand(const QByteArray &frame)
{
    if (frame.size() < 2 || !frame.startsWith('#') || !frame.endsWith('!'))
        return Error;
    const QByteArray body = frame.mid(1, frame.size() - 2);

    if (body == "QP" || body == "GT")
        return QByteArray::number(Position());
    if (body == "QT")
        return TemperatureReply();
    if (body == "QF")
        return settings.firmware;
    if (body == "QN")
        return "QN;" + settings.name;
    if (body == "QM")
        return "QM;" + QByteArray::number(QmAnswer()) + '!';
    if (body == "QSN") {
        QByteArray r = "QSN";
        for (int v : settings.serial)
            r += ';' + QByteArray::number(v);
        return r + '!';
    }
    if (body == "GC") {
        QByteArray r = "GC";
        for (int v : currents)
            r += ';' + QByteArray::number(v);
        return r + '!';
    }
    if (body == "GS") {
        QByteArray r = "GS";
        for (int v : speeds)
            r += ';' + QByteArray::number(v);
        return r + '!';
    }
    if (body.startsWith("SC")) {
        const auto v = ParseList(body.mid(2), 4);
        if (!v)
            return Error;
        for (int i = 0; i < 4; ++i)
            currents[size_t(i)] = int(v->at(i));
        return Ack("SC");
    }
    if (body.startsWith("SS")) {
        const auto v = ParseList(body.mid(2), 3);
        if (!v)
            return Error;
        for (int i = 0; i < 3; ++i)
            speeds[size_t(i)] = int(v->at(i));
        return Ack("SS");
    }
    if (body.startsWith("GT")) {
        const auto n = ParseInt(body.mid(2));
        if (!n)
            return Error;
        target = *n;
        if (settings.stallShort > 0) {
            // A motor that stalls: it gives up the given number of steps
            // before the target (or where it stands, for shorter moves).
            const qint64 from = Position();
            const qint64 shortBy = std::min(settings.stallShort, std::abs(target - from));
            target -= target > from ? shortBy : -shortBy;
        }
        StartMotion(TMotion::ToTarget);
        return QByteArray("GTok!");
    }
    if (body.startsWith("SP")) {
        const auto n = ParseInt(body.mid(2));
        if (!n)
            return Error;
        // The current place is renamed; a move under way keeps going to the
        // same physical place.
        const qint64 p = Position();
        if (motion == TMotion::ToTarget)
            target += *n - p;
        else
            target = *n;
        position = *n;
        return Ack("SP");
    }
    if (body == "MA") {
        StopMotion();
        locked = true;
        return Ack("MA");
    }
    if (body == "MF") {
        StopMotion();
        locked = false;
        return Ack("MF");
    }
    if (body == "FI") {
        StartMotion(TMotion::JogIn);
        return Ack("FI");
    }
    if (body == "FO") {
        StartMotion(TMotion::JogOut);
        return Ack("FO");
    }
    if (body.startsWith("Sm")) {
        // Innermost end: the place reached gets the given value (0).
        const auto v = ParseList(body.mid(2), 1);
        if (!v)
            return Error;
        StopMotion();
        position = v->at(0);
        target = position;
        innerMarked = true;
        return Ack("Sm");
    }
    if (body == "SM") {
        outerEnd = Position();
        outerMarked = true;
        return Ack("SM");
    }
    if (body.startsWith("SM")) {
        const auto v = ParseList(body.mid(2), 1);
        if (!v)
            return Error;
        outerEnd = v->at(0);
        outerMarked = true;
        return Ack("SM");
    }
    if (body == "PS") {
        if (innerMarked && outerMarked)
            calibrationStored = true;
        return Ack("PS");
    }
    if (body == "FWUPGRADE") {
        StopMotion();
        emit FirmwareUpgradeRequested();
        return std::nullopt;
    }
    return Error;
}
