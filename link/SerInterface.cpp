#include "SerInterface.h"

#include "ComPort.h"
#include "PortUtils.h"

#include <cstring>
#include <limits>

// Fields of the link:
//   comport            port number chosen at construction; -1 when "AUTO" found
//                      none or the text was not a number
//   com                the port component (owned); made by channelFactory
//   commandsQueue      commands waiting to be sent, next one first
//   waitingAnswer      a command is outstanding: its reply's CR has not come
//   rxBuffer           the reply line being received, at most 101 characters
//   rxParams           values of tagged replies; a reply overwrites only as
//                      many slots as it has values, the rest keep older ones
//   waitingPosition / waitingTemperature / waitingFirmware
//                      the outstanding command expects that value reply

namespace {

// A reply line keeps at most this many characters; a longer one starts over
// after every 101 characters, so only its tail survives.
constexpr qsizetype MaxLineLength = 101;
constexpr char CarriageReturn = '\r';

// Decimal conversion of a reply value: an optional sign and decimal digits
// that fit 32 bits; anything else yields the default.
qint32 StrToIntDef(const QString &text, qint32 def)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == n)
        return def;
    qint64 value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return def;
        value = value * 10 + (c - u'0');
        if (value > qint64(1) << 31)
            return def;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<qint32>::max() || value < std::numeric_limits<qint32>::min())
        return def;
    return qint32(value);
}

// Removes spaces and control characters (everything up to and including
// the space character) at both ends.
QString TrimBlanks(const QString &text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && text[first].unicode() <= u' ')
        ++first;
    while (last > first && text[last - 1].unicode() <= u' ')
        --last;
    return text.mid(first, last - first);
}

} // namespace

TSerialInterface::TSerialInterface(const QString &serPort, TSerialInterfaceDisplay *display,
                                   TSerialChannelFactory factory, QObject *parent)
    : QObject(parent)
    , display(display)
    , channelFactory(std::move(factory))
{
    if (!channelFactory) {
        channelFactory = [](int comNumber) -> std::unique_ptr<TSerialChannel> {
            return std::make_unique<TComPort>(comNumber);
        };
    }
    rxBuffer.reserve(MaxLineLength);

    if (serPort == QLatin1String("AUTO")) {
        // Highest numbers first; a port in use passes this test too.
        comport = -1;
        for (int n = 50; n >= 1; --n) {
            if (IsComPortConfigured(n)) {
                comport = n;
                break;
            }
        }
    } else {
        comport = StrToIntDef(serPort, -1);
    }
    InitComPort();
}

TSerialInterface::~TSerialInterface()
{
    // Freeing the port component closes the port; queued commands are dropped.
    com.reset();
}

void TSerialInterface::InitComPort()
{
    comNumber = comport > 0 ? comport : 1;
    CreatePortComponent();
}

void TSerialInterface::CreatePortComponent()
{
    com = channelFactory(comNumber);
    connect(com.get(), &TSerialChannel::TriggerAvail, this, &TSerialInterface::ComTriggerAvail);
    connect(com.get(), &TSerialChannel::PortLost, this, &TSerialInterface::PortError);
}

void TSerialInterface::ChangePort(int p)
{
    // A new component for port p with the same settings and handler; the
    // queue, the waiting state, rxBuffer and comport stay as they are.
    com.reset();
    comNumber = p;
    CreatePortComponent();
}

int TSerialInterface::GetPort() const
{
    return comNumber;
}

void TSerialInterface::EnqueueCommand(const QString &cmd)
{
    if (waitingAnswer) {
        commandsQueue.append(cmd);
        return;
    }
    waitingAnswer = true;
    SetWaitingFlag(cmd);
    SendNow(cmd);
}

void TSerialInterface::EnqueueUrgentCommand(const QString &cmd)
{
    if (waitingAnswer) {
        // Ahead of everything queued, including earlier urgent commands.
        commandsQueue.prepend(cmd);
        return;
    }
    waitingAnswer = true;
    SendNow(cmd);
}

bool TSerialInterface::IsQueueEmpty() const
{
    return commandsQueue.isEmpty() && !waitingAnswer;
}

void TSerialInterface::SetWaitingFlag(const QString &cmd)
{
    // Whole-text comparison: "#GT" with a number is a move, not a query.
    if (cmd == QLatin1String("#GT!") || cmd == QLatin1String("#QP!"))
        waitingPosition = true;
    else if (cmd == QLatin1String("#QT!"))
        waitingTemperature = true;
    else if (cmd == QLatin1String("#QF!"))
        waitingFirmware = true;
}

void TSerialInterface::SendNow(const QString &cmd)
{
    // The wire is 8-bit: one character, one byte.
    com->PutString(cmd.toLatin1());
}

void TSerialInterface::ComTriggerAvail()
{
    // A handler that waits in a local event loop (a message box, the close
    // wait) lets the port take in more bytes while a reply is still being
    // handled. Those bytes stay in the port and are taken by the loop below
    // once the current ones are done, so lines are handled in the order they
    // arrived. The port does not announce them again, hence the loop.
    if (receiving)
        return;
    struct Guard {
        bool &flag;
        ~Guard() { flag = false; }
    } guard{receiving};
    receiving = true;
    for (;;) {
        const QByteArray bytes = com->ReadAvailable();
        if (bytes.isEmpty())
            break;
        ReceiveBytes(bytes);
    }
}

void TSerialInterface::ReceiveBytes(const QByteArray &bytes)
{
    try {
        const char *p = bytes.constData();
        const char *const end = p + bytes.size();
        while (p < end) {
            const char *cr = static_cast<const char *>(std::memchr(p, CarriageReturn, size_t(end - p)));
            const char *const segmentEnd = cr ? cr : end;
            const qsizetype m = segmentEnd - p;
            if (m > 0) {
                // Byte by byte the line would be emptied whenever it holds
                // 101 characters and another one comes; done in one step.
                const qsizetype total = rxBuffer.size() + m;
                if (total <= MaxLineLength) {
                    rxBuffer.append(QLatin1String(p, m));
                } else {
                    const qsizetype keep = (total - 1) % MaxLineLength + 1; // always <= m
                    rxBuffer.resize(0);
                    rxBuffer.append(QLatin1String(segmentEnd - keep, keep));
                }
            }
            if (!cr)
                break;
            p = cr + 1;
            LineComplete();
        }
    } catch (const EComPortError &e) {
        // The rest of this chunk is dropped: the port is gone and its owner
        // drops the link on PortError.
        ReportPortError(e.Message());
    }
}

void TSerialInterface::LineComplete()
{
    const bool answered = waitingAnswer;
    ParseAnswer(rxBuffer);
    rxBuffer.resize(0);
    if (rxBuffer.capacity() < MaxLineLength) // the display kept the old line
        rxBuffer.reserve(MaxLineLength);
    // A line while nothing was outstanding completes nothing. If a handler
    // sent a command while it was parsed, that command is now outstanding and
    // must stay so: otherwise the next command would go out before its reply.
    if (!answered)
        return;
    waitingPosition = false;
    waitingTemperature = false;
    waitingFirmware = false;
    if (commandsQueue.isEmpty()) {
        waitingAnswer = false;
        return;
    }
    // Taken off the queue before it is written, so that nothing sent or
    // received during the write can send it twice.
    const QString next = commandsQueue.takeFirst();
    SetWaitingFlag(next);
    SendNow(next);
}

void TSerialInterface::ParseAnswer(QString S)
{
    if (waitingPosition) {
        // The acknowledgement of a move is never shown as a position.
        if (S != QLatin1String("GTok!")) {
            if (display)
                display->SetPositionCaption(S);
            waitingPosition = false;
        }
        return;
    }
    if (waitingTemperature) {
        waitingTemperature = false;
        if (S.contains(QLatin1Char('.'))) {
            if (S == QLatin1String("99.99"))
                S = QStringLiteral("N/A");
            else
                S += QStringLiteral(" \u00B0C");
            if (display)
                display->SetTemperatureCaption(QStringLiteral("Temperature: ") + S);
        }
        return;
    }
    if (waitingFirmware) {
        waitingFirmware = false;
        if (display)
            display->SetFirmwareVersionCaption(QStringLiteral("Firmware: ") + S);
        return;
    }

    // A tagged reply: TAG;v1;v2;...! ("QN" needs no "!" and is taken whole).
    if (!S.startsWith(QLatin1String("QN"))) {
        if (S.isEmpty() || S.back() != QLatin1Char('!'))
            return;
        S.chop(1);
        S = TrimBlanks(S);
    }
    const qsizetype tagEnd = S.indexOf(QLatin1Char(';'));
    if (tagEnd < 0)
        return;
    const QString tag = S.left(tagEnd);
    S.remove(0, tagEnd + 1);

    int i = 0;
    while (i < int(rxParams.size()) && !S.isEmpty()) {
        const qsizetype sep = S.indexOf(QLatin1Char(';'));
        if (sep >= 0) {
            rxParams[i] = S.left(sep);
            S.remove(0, sep + 1);
        } else {
            rxParams[i] = S;
            S.clear();
        }
        ++i;
    }

    if (tag == QLatin1String("GS")) {
        if (i == 3 && FOnGotSpeedParams)
            FOnGotSpeedParams(StrToIntDef(rxParams[0], 0), StrToIntDef(rxParams[1], 0),
                              StrToIntDef(rxParams[2], 0), 0);
    } else if (tag == QLatin1String("GC")) {
        if (i == 4 && FOnGotCurrentParams)
            FOnGotCurrentParams(StrToIntDef(rxParams[0], 0), StrToIntDef(rxParams[1], 0),
                                StrToIntDef(rxParams[2], 0), StrToIntDef(rxParams[3], 0));
    } else if (tag == QLatin1String("QN")) {
        if (i == 1 && FOnGotDeviceName)
            FOnGotDeviceName(rxParams[0]);
    } else if (tag == QLatin1String("QSN")) {
        // Whatever the count: missing values come from earlier replies.
        QString serial = QStringLiteral("Serial Number: ");
        for (int k = 0; k < 4; ++k)
            serial += QStringLiteral("%1").arg(StrToIntDef(rxParams[k], 0) & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
        if (display)
            display->SetSerialNumberCaption(serial);
    } else if (tag == QLatin1String("QM")) {
        if (i == 1 && StrToIntDef(rxParams[0], 1) == 0 && display)
            display->EnableOpenWizardTimer();
    }
}

void TSerialInterface::ReportPortError(const QString &message)
{
    // From the event loop, so that the owner may free the link in its handler.
    QMetaObject::invokeMethod(this, [this, message] { emit PortError(message); }, Qt::QueuedConnection);
}
