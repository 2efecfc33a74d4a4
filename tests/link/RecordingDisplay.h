#pragma once

#include "SerInterface.h"

#include <QObject>
#include <QStringList>

// Everything the link announces to its owner, as one log of readable entries
// ("position=120", "wizard", ...), so a test compares one list. The captions
// are spelled here as the manager's window shows them.
class TRecordingDisplay : public QObject
{
public:
    void Attach(TSerialInterface *link)
    {
        connect(link, &TSerialInterface::GotPosition, this, [this](const QString &line) {
            log << QStringLiteral("position=") + line;
        });
        connect(link, &TSerialInterface::GotTemperature, this, [this](const QString &reading) {
            log << QStringLiteral("temperature=Temperature: ") + reading + QStringLiteral(" \u00B0C");
        });
        connect(link, &TSerialInterface::GotNoTemperatureSensor, this,
                [this] { log << QStringLiteral("temperature=Temperature: N/A"); });
        connect(link, &TSerialInterface::GotFirmware, this, [this](const QString &version) {
            log << QStringLiteral("firmware=Firmware: ") + version;
        });
        connect(link, &TSerialInterface::GotSerialNumber, this, [this](const QString &digits) {
            log << QStringLiteral("serial=Serial Number: ") + digits;
        });
        connect(link, &TSerialInterface::GotCalibrationNeeded, this, [this] { log << QStringLiteral("wizard"); });
    }

    // The four values of a drive-parameter event as one entry.
    static QString Join(qint32 a, qint32 b, qint32 c, qint32 d)
    {
        return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
    }

    QStringList log;
};
