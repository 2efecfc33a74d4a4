#pragma once

#include "FocusHistory.h"

#include <QObject>
#include <QTimer>

class TAlpacaFocuser;

// Keeps a focuser's history as the server serves it: its temperature and
// position once a minute while it is connected (and at once when a
// connection's first temperature is known), every move a client asks for,
// from where it stood to where it was sent, and every correction of the
// temperature compensation once it has ended.
class TFocusHistoryRecorder : public QObject
{
    Q_OBJECT

public:
    static constexpr int SampleIntervalMs = 60 * 1000;

    TFocusHistoryRecorder(const QString &folder, int n, TAlpacaFocuser &focuser, QObject *parent = nullptr);

    const TFocusHistory &History() const { return history; }

private:
    void Sample();
    void FocuserChanged();

    TFocusHistory history;
    TAlpacaFocuser &focuser;
    QTimer timer;
    // A sample has been taken since the focuser was last connected.
    bool sampled = false;
};
