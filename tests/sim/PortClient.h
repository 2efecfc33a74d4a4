#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QList>
#include <QSerialPort>
#include <QString>
#include <QTest>

// The host side of a simulator test: a QSerialPort on the simulator's pty
// (through the published COM entry), as the programs open it, with helpers
// to send a command and collect a number of CR-terminated reply lines.
// Every wait runs the event loop, so a peer living in the test process (a
// TPtyPeer) keeps answering meanwhile.
class TPortClient
{
public:
    bool Open(const QString &linkPath)
    {
        // The lock file QSerialPort takes is named after the device, so the
        // link is resolved first, as the programs do.
        port.setPortName(QFileInfo(linkPath).canonicalFilePath());
        port.setBaudRate(QSerialPort::Baud9600);
        port.setDataBits(QSerialPort::Data8);
        port.setParity(QSerialPort::NoParity);
        port.setStopBits(QSerialPort::OneStop);
        port.setFlowControl(QSerialPort::NoFlowControl);
        return port.open(QIODevice::ReadWrite);
    }

    void Close() { port.close(); }
    QSerialPort &Port() { return port; }
    QString ErrorString() const { return port.errorString(); }

    void Write(const QByteArray &bytes)
    {
        port.write(bytes);
        QDeadlineTimer deadline(5000);
        while (port.bytesToWrite() > 0 && !deadline.hasExpired())
            QTest::qWait(1);
    }

    // Reads until `count` carriage returns have arrived (or the time is up)
    // and returns everything received, terminators included.
    QByteArray ReadLines(int count, int timeoutMs = 10000)
    {
        QByteArray got = pending;
        pending.clear();
        QDeadlineTimer deadline(timeoutMs);
        while (got.count('\r') < count && !deadline.hasExpired()) {
            if (port.bytesAvailable() == 0)
                QTest::qWait(2);
            got += port.readAll();
        }
        // Keep what belongs to later lines (the --lf line feed stays with
        // the line it follows).
        int cut = 0;
        for (int seen = 0; cut < got.size() && seen < count; ++cut)
            if (got[cut] == '\r')
                ++seen;
        if (cut < got.size() && got[cut] == '\n' && got.count('\r') >= count)
            ++cut;
        pending = got.mid(cut);
        return got.left(cut);
    }

    // Everything that arrives within `ms` milliseconds.
    QByteArray ReadFor(int ms)
    {
        QByteArray got = pending;
        pending.clear();
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            QTest::qWait(int(std::min<qint64>(10, std::max<qint64>(1, deadline.remainingTime()))));
            got += port.readAll();
        }
        return got;
    }

    QByteArray Exchange(const QByteArray &command, int lines = 1, int timeoutMs = 10000)
    {
        Write(command);
        return ReadLines(lines, timeoutMs);
    }

    // The reply to one command, without its terminator.
    QByteArray Ask(const QByteArray &command)
    {
        QByteArray r = Exchange(command);
        if (r.endsWith('\r'))
            r.chop(1);
        return r;
    }

    qint64 AskPosition(bool *ok)
    {
        return Ask("#QP!").toLongLong(ok);
    }

private:
    QSerialPort port;
    QByteArray pending;
};
