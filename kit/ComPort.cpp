#include "ComPort.h"

#include "PortUtils.h"

#include <QFile>
#include <QSerialPort>
#include <QSocketNotifier>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

QString PortName(int n)
{
    return QStringLiteral("COM") + QString::number(n);
}

// True when the current user lacks read or write access to the device: the
// usual reason on Linux is that the user is not in the "dialout" group.
bool LacksDevicePermission(const QString &device)
{
    return ::access(QFile::encodeName(device).constData(), R_OK | W_OK) != 0 && errno == EACCES;
}

} // namespace

TComPort::TComPort(int comNumber, QObject *parent)
    : TSerialChannel(parent)
    , FComNumber(comNumber)
    , port(new QSerialPort(this))
{
    connect(port, &QSerialPort::readyRead, this, [this] {
        const qint64 count = port->bytesAvailable();
        if (count > 0)
            emit TriggerAvail(count);
    });
    connect(port, &QSerialPort::errorOccurred, this, &TComPort::PortErrorOccurred);
}

TComPort::~TComPort()
{
    Close();
}

void TComPort::SetComNumber(int n)
{
    Close();
    FComNumber = n;
}

QString TComPort::DescribePort() const
{
    const QString device = devicePath.isEmpty() ? QStringLiteral("no device") : devicePath;
    return PortName(FComNumber) + QStringLiteral(" (") + device + QLatin1Char(')');
}

void TComPort::Open()
{
    if (port->isOpen())
        return;

    // The number is looked up at every open, so that a port re-plugged under
    // another device name is found again.
    devicePath = ComPortDevicePath(FComNumber);
    if (devicePath.isEmpty()) {
        throw EComPortError(QStringLiteral("Cannot open %1: no serial device is assigned to %2.")
                                .arg(DescribePort(), PortName(FComNumber)));
    }

    port->setPortName(devicePath);
    port->setBaudRate(QSerialPort::Baud9600);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);

    if (!port->open(QIODevice::ReadWrite)) {
        const QSerialPort::SerialPortError error = port->error();
        QString reason = port->errorString();
        if (error == QSerialPort::PermissionError) {
            if (LacksDevicePermission(devicePath)) {
                reason += QStringLiteral(". To use serial ports your user must be a member of the "
                                         "'dialout' group (sudo usermod -aG dialout $USER, then log in again)");
            } else {
                // QSerialPort reports a lock file of another program, or a
                // device opened exclusively elsewhere, as a permission error.
                reason = QStringLiteral("the port is in use by another program (%1)").arg(reason);
            }
        }
        port->clearError();
        throw EComPortError(QStringLiteral("Cannot open %1: %2.").arg(DescribePort(), reason));
    }

    // A pseudo-terminal has no modem lines: failing to set them is no error.
    port->setDataTerminalReady(true);
    port->setRequestToSend(true);
    port->clearError();

    // Readable is all a hung-up device ever is from now on; incoming bytes
    // wake the watch too, and it finds no hang-up then.
    hangupFd = ::fcntl(int(port->handle()), F_DUPFD_CLOEXEC, 0);
    if (hangupFd >= 0) {
        hangupWatch = new QSocketNotifier(hangupFd, QSocketNotifier::Read, this);
        connect(hangupWatch, &QSocketNotifier::activated, this, &TComPort::CheckHangup);
    }
}

void TComPort::PutString(const QByteArray &data)
{
    Open();
    writing = true;
    writeFailure.clear();
    const qint64 written = port->write(data);
    // Hand the bytes to the driver now rather than at the next turn of the
    // event loop: the focuser is waiting for this command.
    if (written == data.size())
        port->flush();
    writing = false;
    if (written != data.size() && writeFailure.isEmpty())
        writeFailure = port->errorString();
    if (!writeFailure.isEmpty()) {
        const QString message = QStringLiteral("Cannot write to %1: %2.").arg(DescribePort(), writeFailure);
        Close();
        throw EComPortError(message);
    }
}

QByteArray TComPort::ReadAvailable()
{
    return port->readAll();
}

bool TComPort::IsOpen() const
{
    return port->isOpen();
}

void TComPort::Close()
{
    StopWatching();
    if (port->isOpen())
        port->close();
    port->clearError();
}

void TComPort::StopWatching()
{
    // Disabled, the notifier is off the event loop before its descriptor
    // closes; it is deleted later, as this may run in its own signal.
    if (hangupWatch) {
        hangupWatch->setEnabled(false);
        hangupWatch->deleteLater();
        hangupWatch = nullptr;
    }
    if (hangupFd >= 0)
        ::close(hangupFd);
    hangupFd = -1;
}

bool TComPort::HungUp() const
{
    if (hangupFd < 0)
        return false;
    pollfd watched{hangupFd, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL));
}

void TComPort::CheckHangup()
{
    // Called from the event loop only, never while PutString runs.
    if (port->isOpen() && HungUp())
        ReportLost(QStringLiteral("the device hung up"));
}

void TComPort::PortErrorOccurred(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ResourceError && error != QSerialPort::WriteError
        && error != QSerialPort::ReadError)
        return;
    if (!port->isOpen())
        return;
    // Qt 6.4 reports a hang-up as a read error, its text whatever errno
    // last held: the hang-up is named the same on every Qt.
    const QString reason = HungUp() ? QStringLiteral("the device hung up") : port->errorString();
    if (writing) {
        // PutString is on the stack and reports it as its own error.
        writeFailure = reason;
        return;
    }
    ReportLost(reason);
}

void TComPort::ReportLost(const QString &reason)
{
    // The device went away (unplugged focuser). Close at once, or the dead
    // descriptor keeps waking the event loop; report it from the event loop
    // so that the receiver may drop the whole link in its handler.
    const QString message = QStringLiteral("The connection on %1 was lost: %2.").arg(DescribePort(), reason);
    Close();
    QMetaObject::invokeMethod(this, [this, message] { emit PortLost(message); }, Qt::QueuedConnection);
}
