#include "FocusHistoryRecorder.h"

#include "AlpacaFocuser.h"

#include <QDateTime>

TFocusHistoryRecorder::TFocusHistoryRecorder(const QString &folder, int n, TAlpacaFocuser &f, QObject *parent)
    : QObject(parent)
    , history(folder, n)
    , focuser(f)
{
    timer.setInterval(SampleIntervalMs);
    connect(&timer, &QTimer::timeout, this, &TFocusHistoryRecorder::Sample);
    timer.start();
    connect(&focuser, &TAlpacaFocuser::StateChanged, this, &TFocusHistoryRecorder::FocuserChanged);
    connect(&focuser, &TAlpacaFocuser::MoveQueued, this, [this](qint64 from, qint64 to) {
        history.AddMove(QDateTime::currentMSecsSinceEpoch(), TFocusHistory::TSource::Client, from, to);
    });
    connect(&focuser, &TAlpacaFocuser::CorrectionMade, this, [this](qint64 from, qint64 to) {
        history.AddMove(QDateTime::currentMSecsSinceEpoch(), TFocusHistory::TSource::Compensation, from, to);
    });
    GivePoints();
}

void TFocusHistoryRecorder::GivePoints()
{
    // Given whole at every sample: the history takes its points by the
    // core's own rule, so the point the core takes of a stay is among them,
    // and points age out of the period.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    focuser.SetFocusPoints(history.FocusPoints(now - SuggestionPeriodMs, now));
}

void TFocusHistoryRecorder::Sample()
{
    if (!focuser.Connected())
        return;
    sampled = true;
    history.AddSample(QDateTime::currentMSecsSinceEpoch(), focuser.State().temperature, focuser.Position());
    GivePoints();
}

void TFocusHistoryRecorder::FocuserChanged()
{
    if (!focuser.Connected())
        sampled = false;
    else if (!sampled && focuser.State().temperatureKnown)
        Sample();
}
