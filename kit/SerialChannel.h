#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The byte pipe under the device link. The real one is TComPort (a serial
// device); tests put a scripted fake in its place. Everything happens on the
// user-interface thread.
class TSerialChannel : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~TSerialChannel() override = default;

    // Writes the bytes as given. Opens the port first if it is closed (the
    // first transmission opens the port). Throws EComPortError when the port
    // cannot be opened or written.
    virtual void PutString(const QByteArray &data) = 0;

    // Takes every byte received so far (possibly none).
    virtual QByteArray ReadAvailable() = 0;

    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;

    // The port as the user knows it, for the wire log ("COM7 (/dev/ttyACM0)");
    // empty when the channel has no name of its own.
    virtual QString Name() const { return QString(); }

Q_SIGNALS:
    // Bytes are waiting; count is how many.
    void TriggerAvail(qint64 count);
    // The device went away or failed while open (unplugged focuser). The
    // channel is closed when this is raised; message names port and reason.
    void PortLost(const QString &message);
};
