#pragma once

#include "TCoefficientFit.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

// Temperature compensation as the focuser core keeps it: the parameters,
// the averaged temperature, the reference (a temperature and a position),
// the offset applied since the reference, and the night's focus points
// with the coefficient they suggest. It decides, the core moves: the core
// feeds it every reading and every move, asks DueOffset() when no move is
// under way, makes the correction as a move of its own (with the travel
// limits, negative travel and backlash of every move) and reports back
// with SetApplied().
//
// Offsets are in client positions: the coefficient is what a client sees
// the focus do per degree, whichever way the motor turns.
//
// Fractions of a step are never lost: the wanted offset is worked out from
// the reference each time, and a correction goes to the wanted offset
// rounded, so that however long the night the applied offset stays within
// the smallest correction (and half a step) of the wanted one.
//
// Times are milliseconds on the core's monotonic clock.
class TTempCompensation
{
public:
    struct TParameters
    {
        double coefficient = 0.0;     // steps per °C, signed; 0: nothing moves
        int windowSeconds = 120;      // readings averaged over this
        int smallestCorrection = 10;  // steps, at least 1
    };

    static constexpr double MaxCoefficient = 10000.0;
    static constexpr int MaxWindowSeconds = 3600;
    static constexpr int MaxSmallestCorrection = 100000;
    // A reading this far from the average of at least MinReadingsToJudge
    // readings is left out: a sensor's glitch, not the night cooling.
    static constexpr double OutlierDegrees = 1.0;
    static constexpr int MinReadingsToJudge = 3;
    // Readings left out for this long in a row are the temperature's own:
    // the average starts again from them.
    static constexpr int64_t OutlierPersistMs = 30000;
    // A client's move counts as focusing once the focuser stayed there this
    // long; the focus point's temperature is the average over that time.
    static constexpr int64_t FocusHoldMs = 5 * 60 * 1000;
    static constexpr size_t MaxFocusPoints = 500;

    // Within the limits above (a window of 0 averages nothing: the last
    // reading counts).
    static TParameters Clamped(TParameters parameters);

    void SetEnabled(bool on) { enabled = on; }
    bool Enabled() const { return enabled; }
    void SetParameters(const TParameters &parameters) { this->parameters = Clamped(parameters); }
    const TParameters &Parameters() const { return parameters; }

    // A reading of the sensor; none: the focuser says it has no reading.
    void AddReading(int64_t nowMs, std::optional<double> degrees);
    // The readings stop (the focuser is lost or closed): the average is
    // gone, and so is the place the focuser was kept.
    void ReadingsStopped(int64_t nowMs);
    // While the window holds readings.
    bool SensorAvailable() const { return !window.empty(); }
    std::optional<double> Average() const;

    // The reference position, with the average now as its temperature, or
    // the first average to come when there is none yet. The applied offset
    // starts again from 0.
    void TakeReference(int64_t position);
    // The position was renamed (a sync): the reference follows it.
    // The positions were renamed (a sync): the reference and the stay under
    // way name the same physical places in the new numbers.
    void ShiftReference(int64_t steps)
    {
        referencePosition += steps;
        stay.position += steps;
    }
    // The positions changed sign (the other travel direction): the
    // reference, the stay and the night's points name the same physical
    // places as before.
    void MirrorPositions();
    bool HasReference() const { return referenceTemperature.has_value(); }
    std::optional<double> ReferenceTemperature() const { return referenceTemperature; }
    int64_t ReferencePosition() const { return referencePosition; }

    // coefficient x (average - reference temperature); 0 while either is
    // missing.
    double WantedOffset() const;
    int64_t AppliedOffset() const { return appliedOffset; }
    // The offset to go to now (the wanted one, rounded) when it differs
    // from the applied one by at least the smallest correction; nothing
    // while switched off, without a reference or without a sensor.
    std::optional<int64_t> DueOffset() const;
    void SetApplied(int64_t offset) { appliedOffset = offset; }

    // Focus points: a client's move that ends starts the focuser's stay at
    // the client's place, and the next client's move (or the end of the
    // readings) ends it; a stay that lasted FocusHoldMs gives a point. The
    // compensation's own corrections follow the same focus and leave the
    // stay alone.
    void MoveStarted(int64_t nowMs, bool byClient);
    void ClientMoveEnded(int64_t nowMs, int64_t position);
    const std::vector<TCoefficientFit::TFocusPoint> &FocusPoints() const { return points; }
    // Points kept elsewhere (a history) in place of the night's own.
    void SetFocusPoints(std::vector<TCoefficientFit::TFocusPoint> list);
    // The fit of the focus points, brought up to date with each new one.
    const TCoefficientFit::TResult &Suggestion() const { return suggestion; }

private:
    struct TReading
    {
        int64_t at;
        double degrees;
    };
    void Expire(int64_t nowMs);
    void TakeFocusPoint(int64_t nowMs);

    bool enabled = false;
    TParameters parameters;
    std::deque<TReading> window;
    std::deque<TReading> rejected;

    std::optional<double> referenceTemperature;
    bool referencePending = false;
    int64_t referencePosition = 0;
    int64_t appliedOffset = 0;

    // Where a client's move left the focuser, while it stays there.
    struct TStay
    {
        bool active = false;
        int64_t position = 0;
        int64_t since = 0;
        double sum = 0.0;
        int readings = 0;
    } stay;
    std::vector<TCoefficientFit::TFocusPoint> points;
    TCoefficientFit::TResult suggestion = TCoefficientFit::Fit({});
};
