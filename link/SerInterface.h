#pragma once

#include "FocuserProtocol.h"
#include "WireLog.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

class TSerialChannel;

using TSerialInterfaceOnGotDriveParams = std::function<void(qint32 n1, qint32 n2, qint32 n3, qint32 n4)>;
using TSerialInterfaceOnGotDeviceName = std::function<void(const QString &S)>;

// Makes the byte channel for a COM number; the default makes a TComPort.
using TSerialChannelFactory = std::function<std::unique_ptr<TSerialChannel>(int comNumber)>;

// The device link: one object per open connection to the focuser. Sends
// commands with at most one outstanding, frames the replies at the carriage
// return and interprets each line by the outstanding command and its tag.
class TSerialInterface : public QObject
{
    Q_OBJECT

public:
    // serPort: "AUTO" or a decimal port number. Does not open the port.
    explicit TSerialInterface(const QString &serPort, TSerialChannelFactory factory = {},
                              QObject *parent = nullptr);
    ~TSerialInterface() override;

    void ChangePort(int p);
    int GetPort() const;

    // Both throw EComPortError (from the port) when the command must go out
    // at once and the port cannot be opened or written.
    void EnqueueCommand(const QString &cmd);
    void EnqueueUrgentCommand(const QString &cmd);
    // The same for the command texts of FocuserProtocol (8-bit text).
    void EnqueueCommand(const std::string &cmd) { EnqueueCommand(QString::fromLatin1(cmd.data(), qsizetype(cmd.size()))); }
    void EnqueueUrgentCommand(const std::string &cmd) { EnqueueUrgentCommand(QString::fromLatin1(cmd.data(), qsizetype(cmd.size()))); }
    void EnqueueCommand(const char *cmd) { EnqueueCommand(QString::fromLatin1(cmd)); }
    void EnqueueUrgentCommand(const char *cmd) { EnqueueUrgentCommand(QString::fromLatin1(cmd)); }
    bool IsQueueEmpty() const;
    // Whether cmd waits unsent in the queue (the outstanding one is not
    // queued any more). Lets an owner keep repeated commands from piling up
    // behind a slow focuser.
    bool IsQueued(const QString &cmd) const { return commandsQueue.contains(cmd); }
    bool IsQueued(const std::string &cmd) const { return IsQueued(QString::fromLatin1(cmd.data(), qsizetype(cmd.size()))); }
    bool IsQueued(const char *cmd) const { return IsQueued(QString::fromLatin1(cmd)); }
    // Commands waiting unsent, next to be sent first.
    const QStringList &QueuedCommands() const { return commandsQueue; }

    TSerialInterfaceOnGotDriveParams OnGotCurrentParams() const { return FOnGotCurrentParams; }
    void SetOnGotCurrentParams(TSerialInterfaceOnGotDriveParams h) { FOnGotCurrentParams = std::move(h); }
    TSerialInterfaceOnGotDriveParams OnGotSpeedParams() const { return FOnGotSpeedParams; }
    void SetOnGotSpeedParams(TSerialInterfaceOnGotDriveParams h) { FOnGotSpeedParams = std::move(h); }
    TSerialInterfaceOnGotDeviceName OnGotDeviceName() const { return FOnGotDeviceName; }
    void SetOnGotDeviceName(TSerialInterfaceOnGotDeviceName h) { FOnGotDeviceName = std::move(h); }

    // Feeds received bytes through the framing and parsing (what the port's
    // data-available event does). Public for the fuzz target and tests.
    // Never throws: a port error while sending the next queued command is
    // reported with PortError instead.
    void ReceiveBytes(const QByteArray &bytes);

Q_SIGNALS:
    // A position value reply, the line as it came ("GTok!" is not one).
    void GotPosition(const QString &line);
    // A temperature value reply with a reading, the line as it came.
    void GotTemperature(const QString &reading);
    // The temperature value reply that means the focuser has no sensor.
    void GotNoTemperatureSensor();
    // A firmware value reply, the line as it came.
    void GotFirmware(const QString &version);
    // A "QSN" reply: the serial number as 8 uppercase hexadecimal digits.
    void GotSerialNumber(const QString &digits);
    // A "QM" reply saying the focuser's travel has not been calibrated.
    void GotCalibrationNeeded();

    // The port failed while the link was sending from its receive handler,
    // or the device went away. The owner shows the text and drops the link.
    // Raised from the event loop, never from inside the receive path, so the
    // owner may destroy the link in its handler.
    void PortError(const QString &message);

private:
    void InitComPort();
    void CreatePortComponent();
    void ComTriggerAvail();
    void SetWaitingFlag(const QString &cmd);
    void SendNow(const QString &cmd);
    // The one place where the link's commands and reply lines are logged;
    // called only while the wire log's category is on, so that its test is
    // all the log costs while it is off.
    void LogWire(TWireLog::TDirection direction, std::string_view bytes) const;
    void LineComplete();
    void ParseAnswer(const std::string &S);
    void ReportPortError(const QString &message);

    // The link's state. The fields keep the protocol unit's names, so that
    // the code reads like the focuser's own command descriptions; what each
    // one means is listed once, at the top of the .cpp.
    qint32 comport = -1;
    std::unique_ptr<TSerialChannel> com;
    QStringList commandsQueue;
    bool waitingAnswer = false;
    std::string rxBuffer;
    FocuserProtocol::TValueSlots rxParams;
    bool waitingPosition = false;
    bool waitingTemperature = false;
    bool waitingFirmware = false;
    TSerialInterfaceOnGotDriveParams FOnGotCurrentParams;
    TSerialInterfaceOnGotDriveParams FOnGotSpeedParams;
    TSerialInterfaceOnGotDeviceName FOnGotDeviceName;

    TSerialChannelFactory channelFactory;
    int comNumber = 1;           // the number given to the port component
    bool receiving = false;      // ComTriggerAvail is running
};
