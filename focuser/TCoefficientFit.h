#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A temperature coefficient learned from where the user's own focusing left
// the focuser. A focus point is a position that a client moved to and then
// kept for a while, with the average temperature over that time. Over a
// night the points lie on a line, position = a + coefficient x temperature,
// except where something else moved the focus: a filter with its own
// offset, a refocus after a cloud, a bad autofocus run. The fit must not be
// pulled by those, so it is robust: the Theil-Sen line (the median of the
// slopes between every two points) as the start, refined by least squares
// with Tukey's biweight, which gives points far from the line no weight.
//
// Plain C++ with no toolkit: the focuser core keeps the night's points, and
// the network front ends (the INDI driver, the Alpaca server with its
// history and set-up page) show and apply the result.
//
//     std::vector<TFocusPoint> points = ...;
//     const TCoefficientFit::TResult fit = TCoefficientFit::Fit(points);
//     if (fit.status == TCoefficientFit::TStatus::Ok)
//         use(fit.coefficient);          // steps per degree Celsius
//     else
//         show(fit.why);                 // e.g. "Not enough focus points: ..."
class TCoefficientFit
{
public:
    struct TFocusPoint
    {
        double temperature = 0.0;   // average over the time it was kept, °C
        double position = 0.0;      // client position, steps
        // When the focuser was left there (seconds since the Unix epoch);
        // for choosing the points of a period, not used by the fit.
        int64_t unixSeconds = 0;
        // How long the client kept it there, seconds.
        int64_t heldSeconds = 0;
    };

    enum class TStatus {
        Ok,
        TooFewPoints,     // fewer than MinPoints
        TooSmallRange     // the temperatures span less than MinRangeDegrees
    };

    struct TResult
    {
        TStatus status = TStatus::TooFewPoints;
        double coefficient = 0.0;   // steps per °C; 0 unless Ok
        double intercept = 0.0;     // position at 0 °C
        // The standard error of the coefficient (steps per °C), from the
        // scatter of the points that the fit kept.
        double spread = 0.0;
        int points = 0;             // points given
        int used = 0;               // points that carried weight in the end
        double rangeDegrees = 0.0;  // temperature span of the points given
        std::string why;            // empty when Ok, else for the user
    };

    // Fewer points than this give no suggestion: two or three settle
    // nothing about which of them are outliers.
    static constexpr int MinPoints = 5;
    // A night that changed less than this says too little about the slope.
    static constexpr double MinRangeDegrees = 2.0;
    // Pairs of points closer in temperature than this are left out of the
    // Theil-Sen start: their slope is mostly the focusing's own scatter.
    static constexpr double MinPairDegrees = 0.25;
    // The least scatter of focusing that the fit assumes, in steps: points
    // this close to the line are never taken for outliers.
    static constexpr double MinScaleSteps = 3.0;

    static TResult Fit(const std::vector<TFocusPoint> &points);
};
