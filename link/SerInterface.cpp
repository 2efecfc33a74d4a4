#include "SerInterface.h"

#include "ComPort.h"
#include "PortUtils.h"
#include "WireLog.h"

#include <QLoggingCategory>

#include <cstring>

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

using namespace FocuserProtocol;

// The wire log: every command written and every reply line, with the time and
// the port. Off unless the rules turn it on (QT_LOGGING_RULES="mirelto.wire.debug=true").
Q_LOGGING_CATEGORY(lcWire, "mirelto.wire", QtInfoMsg)

namespace {

QString Latin1Text(const std::string &text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

} // namespace

TSerialInterface::TSerialInterface(const QString &serPort, TSerialChannelFactory factory, QObject *parent)
    : QObject(parent)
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
        comport = ToInt(serPort.toLatin1().toStdString(), -1);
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
    switch (ReplyKindFor(cmd.toLatin1().toStdString())) {
    case TReplyKind::Position:
        waitingPosition = true;
        break;
    case TReplyKind::Temperature:
        waitingTemperature = true;
        break;
    case TReplyKind::Firmware:
        waitingFirmware = true;
        break;
    case TReplyKind::Tagged:
        break;
    }
}

void TSerialInterface::SendNow(const QString &cmd)
{
    // The wire is 8-bit: one character, one byte.
    const QByteArray bytes = cmd.toLatin1();
    com->PutString(bytes);
    // Logged once written: the first write opens the port, which then has
    // its device's name.
    if (Q_UNLIKELY(lcWire().isDebugEnabled()))
        LogWire(TWireLog::TDirection::Sent, std::string_view(bytes.constData(), size_t(bytes.size())));
}

void TSerialInterface::LogWire(TWireLog::TDirection direction, std::string_view bytes) const
{
    const QString name = com->Name();
    const QByteArray port = name.isEmpty() ? QByteArrayLiteral("COM") + QByteArray::number(comNumber) : name.toUtf8();
    const std::string line = TWireLog::Line(std::chrono::system_clock::now(),
                                            std::string_view(port.constData(), size_t(port.size())), direction, bytes);
    qCDebug(lcWire).noquote() << QString::fromStdString(line);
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
            const char *cr = static_cast<const char *>(std::memchr(p, LineEnd, size_t(end - p)));
            const char *const segmentEnd = cr ? cr : end;
            if (segmentEnd > p)
                AppendToLine(rxBuffer, std::string_view(p, size_t(segmentEnd - p)));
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
    // The handlers run inside ParseAnswer: they get a line of their own.
    const std::string line = rxBuffer;
    if (Q_UNLIKELY(lcWire().isDebugEnabled()))
        LogWire(TWireLog::TDirection::Received, line);
    ParseAnswer(line);
    rxBuffer.clear();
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

void TSerialInterface::ParseAnswer(const std::string &S)
{
    // The line read the manager's way: a value reply by the command that was
    // outstanding, anything else by its tag, into rxParams (a reply
    // overwrites only as many slots as it has values).
    const TReplyKind outstanding = waitingPosition ? TReplyKind::Position
        : waitingTemperature                     ? TReplyKind::Temperature
        : waitingFirmware                        ? TReplyKind::Firmware
                                                 : TReplyKind::Tagged;
    const TReply reply = ReadReplyLeniently(outstanding, S, rxParams);

    if (waitingPosition) {
        // The acknowledgement of a move is never shown as a position.
        if (std::holds_alternative<TPositionReply>(reply)) {
            emit GotPosition(Latin1Text(S));
            waitingPosition = false;
        }
        return;
    }
    if (waitingTemperature) {
        waitingTemperature = false;
        const auto *temperature = std::get_if<TTemperatureReading>(&reply);
        switch (temperature ? temperature->kind : TTemperatureReply::Ignored) {
        case TTemperatureReply::NoSensor:
            emit GotNoTemperatureSensor();
            break;
        case TTemperatureReply::Reading:
            emit GotTemperature(Latin1Text(S));
            break;
        case TTemperatureReply::Ignored:
            break;
        }
        return;
    }
    if (waitingFirmware) {
        waitingFirmware = false;
        emit GotFirmware(Latin1Text(S));
        return;
    }

    if (const auto *speeds = std::get_if<TSpeeds>(&reply)) {
        if (FOnGotSpeedParams)
            FOnGotSpeedParams(speeds->accel, speeds->run, speeds->decel, 0);
    } else if (const auto *currents = std::get_if<TCurrents>(&reply)) {
        if (FOnGotCurrentParams)
            FOnGotCurrentParams(currents->hold, currents->run, currents->accel, currents->decel);
    } else if (const auto *device = std::get_if<TDeviceNameReply>(&reply)) {
        if (FOnGotDeviceName)
            FOnGotDeviceName(Latin1Text(device->name));
    } else if (const auto *number = std::get_if<TSerialNumberReply>(&reply)) {
        emit GotSerialNumber(Latin1Text(number->text));
    } else if (const auto *calibration = std::get_if<TCalibrationReply>(&reply)) {
        if (!calibration->calibrated)
            emit GotCalibrationNeeded();
    }
}

void TSerialInterface::ReportPortError(const QString &message)
{
    // From the event loop, so that the owner may free the link in its handler.
    QMetaObject::invokeMethod(this, [this, message] { emit PortError(message); }, Qt::QueuedConnection);
}
