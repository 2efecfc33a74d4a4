#include "TCoefficientFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end());
    const double upper = v[mid];
    if (v.size() % 2 == 1)
        return upper;
    return (*std::max_element(v.begin(), v.begin() + long(mid)) + upper) / 2.0;
}

std::string Format(const char *format, double a, double b)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

} // namespace

TCoefficientFit::TResult TCoefficientFit::Fit(const std::vector<TFocusPoint> &points)
{
    TResult result;
    result.points = int(points.size());
    if (points.empty()) {
        result.why = Format("Not enough focus points: %.0f of the %.0f needed.", 0.0, double(MinPoints));
        return result;
    }
    const auto [lowest, highest] = std::minmax_element(
        points.begin(), points.end(),
        [](const TFocusPoint &a, const TFocusPoint &b) { return a.temperature < b.temperature; });
    result.rangeDegrees = highest->temperature - lowest->temperature;
    if (result.points < MinPoints) {
        result.why = Format("Not enough focus points: %.0f of the %.0f needed.", double(result.points),
                            double(MinPoints));
        return result;
    }
    if (result.rangeDegrees < MinRangeDegrees) {
        result.status = TStatus::TooSmallRange;
        result.why = Format("The focus points span only %.1f °C of the %.1f °C needed.", result.rangeDegrees,
                            MinRangeDegrees);
        return result;
    }

    // Theil-Sen: the median of the slopes between every two points far
    // enough apart in temperature, and the median intercept for it.
    std::vector<double> slopes;
    slopes.reserve(points.size() * (points.size() - 1) / 2);
    for (size_t i = 0; i < points.size(); ++i)
        for (size_t j = i + 1; j < points.size(); ++j) {
            const double dt = points[j].temperature - points[i].temperature;
            if (std::abs(dt) >= MinPairDegrees)
                slopes.push_back((points[j].position - points[i].position) / dt);
        }
    double slope = Median(slopes);
    std::vector<double> offsets;
    offsets.reserve(points.size());
    for (const TFocusPoint &p : points)
        offsets.push_back(p.position - slope * p.temperature);
    double intercept = Median(offsets);

    // Tukey's biweight: least squares again and again, each point weighed
    // by its distance from the last line in units of a robust scale; beyond
    // TuningConstant scales a point has no weight. The scale is taken once,
    // from the Theil-Sen line's residuals (their median absolute value):
    // taken again from each refined line it would shrink onto the few
    // points that line fits best and cast out the rest.
    constexpr double TuningConstant = 4.685;
    constexpr double MadToSigma = 1.4826;
    std::vector<double> weights(points.size(), 1.0);
    std::vector<double> residuals(points.size());
    const auto residualsOf = [&](double a, double b) {
        for (size_t i = 0; i < points.size(); ++i)
            residuals[i] = std::abs(points[i].position - (a + b * points[i].temperature));
    };
    residualsOf(intercept, slope);
    // With few points the median residual is small by chance, and real
    // points would go as outliers: the usual small-sample factor for a
    // line's two parameters widens it.
    // And a few points that happen to lie on one line would make it tiny:
    // focusing is never finer than a few steps, so the scale is never less.
    const double scale =
        std::max(MinScaleSteps, MadToSigma * (1.0 + 5.0 / double(points.size() - 2)) * Median(residuals));
    for (int iteration = 0; iteration < 50; ++iteration) {
        if (iteration > 0)
            residualsOf(intercept, slope);
        double sw = 0, st = 0, sp = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            const double u = residuals[i] / (TuningConstant * scale);
            weights[i] = u < 1.0 ? (1 - u * u) * (1 - u * u) : 0.0;
            sw += weights[i];
            st += weights[i] * points[i].temperature;
            sp += weights[i] * points[i].position;
        }
        if (sw <= 0)
            break;
        const double mt = st / sw, mp = sp / sw;
        double stt = 0, stp = 0;
        for (size_t i = 0; i < points.size(); ++i) {
            stt += weights[i] * (points[i].temperature - mt) * (points[i].temperature - mt);
            stp += weights[i] * (points[i].temperature - mt) * (points[i].position - mp);
        }
        if (stt <= 1e-12)
            break;
        const double newSlope = stp / stt;
        const double newIntercept = mp - newSlope * mt;
        const bool settled = std::abs(newSlope - slope) < 1e-9 * (1 + std::abs(slope));
        slope = newSlope;
        intercept = newIntercept;
        if (settled)
            break;
    }

    // The kept points' scatter about the line and their spread in
    // temperature give the coefficient's standard error.
    double sw = 0, st = 0, sr = 0;
    int used = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        if (weights[i] <= 0)
            continue;
        ++used;
        sw += weights[i];
        st += weights[i] * points[i].temperature;
        const double r = points[i].position - (intercept + slope * points[i].temperature);
        sr += weights[i] * r * r;
    }
    double stt = 0;
    if (sw > 0) {
        const double mt = st / sw;
        for (size_t i = 0; i < points.size(); ++i)
            if (weights[i] > 0)
                stt += weights[i] * (points[i].temperature - mt) * (points[i].temperature - mt);
    }
    // The kept points must still span the range the fit needs: a line
    // resting on a narrow cluster, the rest rejected, says little.
    double keptLow = 1e300, keptHigh = -1e300;
    for (size_t i = 0; i < points.size(); ++i)
        if (weights[i] > 0) {
            keptLow = std::min(keptLow, points[i].temperature);
            keptHigh = std::max(keptHigh, points[i].temperature);
        }
    result.used = used;
    if (used < MinPoints) {
        result.status = TStatus::TooFewPoints;
        result.why = Format("Not enough focus points agree on a line: %.0f of the %.0f needed.", double(used),
                            double(MinPoints));
        return result;
    }
    if (keptHigh - keptLow < MinRangeDegrees) {
        result.status = TStatus::TooSmallRange;
        result.why = Format("The focus points that agree on a line span only %.1f °C of the %.1f °C needed.",
                            keptHigh - keptLow, MinRangeDegrees);
        return result;
    }
    result.status = TStatus::Ok;
    result.coefficient = slope;
    result.intercept = intercept;
    result.spread = (used > 2 && stt > 0) ? std::sqrt(sr / sw * double(used) / double(used - 2) / stt) : 0.0;
    return result;
}
