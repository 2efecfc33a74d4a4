#pragma once

#include "SerialChannel.h"

#include <stdexcept>

class QSerialPort;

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
// closes when the object is destroyed.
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

private:
    int FComNumber;
    QSerialPort *port;
};
