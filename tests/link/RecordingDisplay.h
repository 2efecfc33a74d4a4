#pragma once

#include "SerInterface.h"

#include <QStringList>

// Everything the link hands on to the main window, as one log of readable
// entries ("position=120", "wizard", ...), so a test compares one list.
class TRecordingDisplay : public TSerialInterfaceDisplay
{
public:
    void SetPositionCaption(const QString &text) override { log << QStringLiteral("position=") + text; }
    void SetTemperatureCaption(const QString &text) override { log << QStringLiteral("temperature=") + text; }
    void SetFirmwareVersionCaption(const QString &text) override { log << QStringLiteral("firmware=") + text; }
    void SetSerialNumberCaption(const QString &text) override { log << QStringLiteral("serial=") + text; }
    void EnableOpenWizardTimer() override { log << QStringLiteral("wizard"); }

    // The four values of a drive-parameter event as one entry.
    static QString Join(qint32 a, qint32 b, qint32 c, qint32 d)
    {
        return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
    }

    QStringList log;
};
