/*
 * Turns temperature readings into an offset in steps, and the client's own focusing into a
 * suggested coefficient. Each accepted reading joins a sliding window whose average, set against
 * the reference temperature, gives the offset that falls due. The same readings are summed while
 * the focuser rests where a client left it, and a long enough rest becomes a focus point and a new
 * fit. The reference has to be taken before an offset can fall due.
 */
#include "TTempCompensation.h"

#include <algorithm>
#include <chrono>
#include <cmath>

TTempCompensation::TParameters TTempCompensation::Clamped(TParameters p)
{
    // Clamping alone would let a NaN through, since its comparisons are all false. An infinity
    // becomes 0 too, not the limit.
    if (!std::isfinite(p.coefficient))
        p.coefficient = 0.0;
    p.coefficient = std::clamp(p.coefficient, -MaxCoefficient, MaxCoefficient);
    p.windowSeconds = std::clamp(p.windowSeconds, 0, MaxWindowSeconds);
    p.smallestCorrection = std::clamp(p.smallestCorrection, 1, MaxSmallestCorrection);
    return p;
}

void TTempCompensation::Expire(int64_t nowMs)
{
    const int64_t oldest = nowMs - int64_t(parameters.windowSeconds) * 1000;
    // The newest reading always stays: with a window of 0 it is the
    // average.
    while (window.size() > 1 && window.front().at <= oldest)
        window.pop_front();
}

std::optional<double> TTempCompensation::Average() const
{
    if (window.empty())
        return std::nullopt;
    double sum = 0.0;
    for (const TReading &r : window)
        sum += r.degrees;
    return sum / double(window.size());
}

void TTempCompensation::AddReading(int64_t nowMs, std::optional<double> degrees)
{
    if (!degrees) {
        // No sensor, or it stopped giving readings: an average of what it
        // said before would go on moving the focuser on old news.
        window.clear();
        rejected.clear();
        return;
    }
    Expire(nowMs);
    const std::optional<double> average = Average();
    // With 10.0, 10.1 and 9.9 in the window, 11.5 is set aside, while 11.0, exactly at the limit,
    // is accepted. One accepted reading empties the set-aside list, so only an unbroken run can
    // replace the window.
    if (average && int(window.size()) >= MinReadingsToJudge && std::abs(*degrees - *average) > OutlierDegrees) {
        rejected.push_back({nowMs, *degrees});
        if (nowMs - rejected.front().at < OutlierPersistMs)
            return;
        // It stayed there: the temperature really jumped.
        window = std::move(rejected);
        // A moved-from deque has unspecified contents, so it is emptied explicitly.
        rejected.clear();
    } else {
        rejected.clear();
        window.push_back({nowMs, *degrees});
        // The earlier pass may have kept one overdue reading as the newest; now it can go.
        Expire(nowMs);
    }
    if (stay.active) {
        stay.sum += *degrees;
        ++stay.readings;
        if (nowMs - stay.since >= FocusHoldMs)
            TakeFocusPoint(nowMs);
    }
    if (referencePending) {
        referenceTemperature = Average();
        referencePending = false;
    }
}

void TTempCompensation::ReadingsStopped(int64_t)
{
    stay.active = false;
    window.clear();
    rejected.clear();
}

void TTempCompensation::TakeReference(int64_t position)
{
    referencePosition = position;
    appliedOffset = 0;
    referenceTemperature = Average();
    referencePending = !referenceTemperature;
}

double TTempCompensation::WantedOffset() const
{
    const std::optional<double> average = Average();
    if (!average || !referenceTemperature)
        return 0.0;
    return parameters.coefficient * (*average - *referenceTemperature);
}

std::optional<int64_t> TTempCompensation::DueOffset() const
{
    if (!enabled || !referenceTemperature || !SensorAvailable())
        return std::nullopt;
    const double wanted = WantedOffset();
    // With a coefficient of -20 and a cooling of 0.53 °C the wanted offset is 10.6: at a smallest
    // correction of 10 that gives 11, and the next is due at 21 or 1.
    if (std::abs(wanted - double(appliedOffset)) < double(parameters.smallestCorrection))
        return std::nullopt;
    return int64_t(std::llround(wanted));
}

void TTempCompensation::TakeFocusPoint(int64_t nowMs)
{
    // Taken once per stay, with the readings of its first minutes: the
    // temperature at which the client found the focus, not the one the
    // night reached while the focuser stayed.
    stay.active = false;
    TCoefficientFit::TFocusPoint point;
    // The caller has just counted a reading, so the divisor is at least 1.
    point.temperature = stay.sum / stay.readings;
    point.position = double(stay.position);
    point.heldSeconds = (nowMs - stay.since) / 1000;
    // The monotonic clock has no date, so the arrival time is the wall clock less the time held.
    point.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count()
        - point.heldSeconds;
    points.push_back(point);
    if (points.size() > MaxFocusPoints)
        points.erase(points.begin());
    suggestion = TCoefficientFit::Fit(points);
}

void TTempCompensation::MoveStarted(int64_t, bool byClient)
{
    if (byClient)
        stay.active = false;
}

void TTempCompensation::ClientMoveEnded(int64_t nowMs, int64_t position)
{
    // A fresh stay drops the temperature sum and count of the previous place.
    stay = TStay{};
    stay.active = true;
    stay.position = position;
    stay.since = nowMs;
}

void TTempCompensation::SetFocusPoints(std::vector<TCoefficientFit::TFocusPoint> list)
{
    points = std::move(list);
    // The tail is kept: of 620 points the first 120 go.
    if (points.size() > MaxFocusPoints)
        points.erase(points.begin(), points.end() - long(MaxFocusPoints));
    suggestion = TCoefficientFit::Fit(points);
}

void TTempCompensation::MirrorPositions()
{
    referencePosition = -referencePosition;
    stay.position = -stay.position;
    for (TCoefficientFit::TFocusPoint &p : points)
        p.position = -p.position;
    suggestion = TCoefficientFit::Fit(points);
}
