#pragma once

#include "ComPort.h"
#include "SerialChannel.h"

#include <QByteArray>
#include <QList>

#include <utility>

// A scripted stand-in for the serial port: records every PutString, hands
// out the bytes a test delivers, and fails writes on request.
class TFakeChannel : public TSerialChannel
{
    Q_OBJECT

public:
    explicit TFakeChannel(int comNumber) : comNumber(comNumber) {}

    void PutString(const QByteArray &data) override
    {
        if (failWritesAfter == 0)
            throw EComPortError(QStringLiteral("Cannot open COM%1 (/dev/fake): broken").arg(comNumber));
        if (failWritesAfter > 0)
            --failWritesAfter;
        open = true;
        written.append(data);
    }
    QByteArray ReadAvailable() override { return std::exchange(pending, QByteArray()); }
    bool IsOpen() const override { return open; }
    void Close() override { open = false; }

    // Bytes from the "focuser", announced like the port does.
    void Deliver(const QByteArray &bytes)
    {
        pending += bytes;
        emit TriggerAvail(pending.size());
    }
    void Lose(const QString &message)
    {
        open = false;
        emit PortLost(message);
    }

    const int comNumber;
    QList<QByteArray> written;
    QByteArray pending;
    bool open = false;
    int failWritesAfter = -1; // n >= 0: that many writes succeed, then all fail
};
