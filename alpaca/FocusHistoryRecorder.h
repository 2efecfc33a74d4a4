#pragma once

#include "FocusHistory.h"

#include <QObject>
#include <QTimer>

class TAlpacaFocuser;

// Keeps a focuser's history as the server serves it: its temperature and
// position once a minute while it is connected (and at once when a
// connection's first temperature is known), every move a client asks for,
// from where it stood to where it was sent, and every correction of the
// temperature compensation once it has ended. It gives the core the focus
// points of the last day from the history, so that the suggested coefficient
// rests on the same points across restarts.
class TFocusHistoryRecorder : public QObject
{
    Q_OBJECT

public:
    static constexpr int SampleIntervalMs = 60 * 1000;

    TFocusHistoryRecorder(const QString &folder, int n, TAlpacaFocuser &focuser, QObject *parent = nullptr);

    const TFocusHistory &History() const { return history; }
    // The focus points the compensation's suggestion rests on: those of the
    // last day, from the history, so that a restart keeps them.
    static constexpr qint64 SuggestionPeriodMs = 24 * 3600 * 1000;

private:
    void Sample();
    void FocuserChanged();
    void GivePoints();

    TFocusHistory history;
    TAlpacaFocuser &focuser;
    QTimer timer;
    // A sample has been taken since the focuser was last connected.
    bool sampled = false;
};
