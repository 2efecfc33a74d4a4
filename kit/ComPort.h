#pragma once

#include "SerialChannel.h"

#include <QSerialPort>

#include <stdexcept>

class QSocketNotifier;

// Error raised by the serial component: the text names the port, its device
// and the reason.
class EComPortError : public std::runtime_error
{
public:
    explicit EComPortError(const QString &message)
        : std::runtime_error(message.toStdString()) {}
    QString Message() const { return QString::fromStdString(what()); }
};

// The serial port component: a QSerialPort on the device that COM number
// `ComNumber` maps to, with the protocol's line settings (9600 8N1, no flow
// control, DTR and RTS asserted). The port opens at the first PutString and
// closes when the object is destroyed. The open is exclusive: QSerialPort's
// lock file and TIOCEXCL keep other programs off the port while it is open.
// Received bytes are announced with TriggerAvail on the thread of the object
// (the user-interface thread). A device that fails while open (unplugged) is
// closed and reported once with PortLost, from the event loop. A device that
// hangs up (an unplugged USB adapter, a closed pseudo-terminal) reads as the
// end of the file, which not every QSerialPort reports as an error (6.8 keeps
// reading nothing, silently): the port watches its descriptor for the hang-up
// itself.
class TComPort : public TSerialChannel
{
    Q_OBJECT

public:
    explicit TComPort(int comNumber, QObject *parent = nullptr);
    ~TComPort() override;

    int ComNumber() const { return FComNumber; }
    void SetComNumber(int n); // closes the port if it was open

    void Open(); // throws EComPortError
    void PutString(const QByteArray &data) override;
    QByteArray ReadAvailable() override;
    bool IsOpen() const override;
    void Close() override;
    QString Name() const override { return DescribePort(); }

private:
    void PortErrorOccurred(QSerialPort::SerialPortError error);
    void CheckHangup();
    bool HungUp() const;
    void ReportLost(const QString &reason);
    void StopWatching();
    QString DescribePort() const; // "COM7 (/dev/ttyACM0)"

    int FComNumber;
    QSerialPort *port;
    QString devicePath;    // device of the last open
    bool writing = false;  // PutString is running
    QString writeFailure;  // error raised by QSerialPort during PutString
    // A copy of the open port's descriptor, watched for the hang-up: a
    // second notifier on QSerialPort's own descriptor is refused by Qt's
    // plain event dispatcher.
    int hangupFd = -1;
    QSocketNotifier *hangupWatch = nullptr;
};
