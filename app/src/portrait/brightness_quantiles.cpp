#include "portrait/brightness_quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corv {
namespace {

// The order statistic at `k` of `values`, which it partially reorders.
double order_statistic(std::vector<float>& values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

double interpolated_quantile(std::vector<float>& values, double fraction) {
    const std::size_t last = values.size() - 1;
    const double pos = fraction * static_cast<double>(last);
    const double fl = std::floor(pos);
    const std::size_t i = fl < 0 ? 0 : static_cast<std::size_t>(fl);
    const std::size_t j = std::min(i + 1, last);
    const double f = pos - static_cast<double>(i);
    const double a = order_statistic(values, i);
    const double b = j == i ? a : order_statistic(values, j);
    return f >= 0.5 ? b - (1.0 - f) * (b - a) : a + f * (b - a);
}

}  // namespace

std::expected<std::pair<double, double>, std::string> quantile_pair(std::span<const float> values, double p, double q) {
    if (values.empty() || values.size() > kQuantileMaxValues) {
        return std::unexpected(std::string("Invalid source brightness region"));
    }
    for (const float v : values) {
        if (!(v >= 0.0f && v <= 255.0f)) return std::unexpected(std::string("Invalid source brightness region"));
    }
    const auto fraction_ok = [](double f) { return f >= 0.0 && f <= 1.0; };
    if (!fraction_ok(p) || !fraction_ok(q)) return std::unexpected(std::string("Invalid source quantiles"));
    std::vector<float> work(values.begin(), values.end());
    const double lower = interpolated_quantile(work, p);
    const double upper = interpolated_quantile(work, q);
    return std::pair{lower, upper};
}

namespace {

double logistic(double u, double mid, double steepness) { return 1.0 / (1.0 + std::exp(-steepness * (u - mid))); }

}  // namespace

LogisticRamp logistic_ramp(double mid, double steepness) {
    return {mid, steepness, logistic(0.0, mid, steepness), logistic(1.0, mid, steepness)};
}

double soft_threshold(double x, const LogisticRamp& ramp, double floor, double gain) {
    if (x <= floor) return 0.0;
    const double t = clamp_unit((x - floor) / std::max(1.0 - floor, 0.05));
    const double n = clamp_unit((logistic(t, ramp.mid, ramp.steepness) - ramp.at0) / std::max(ramp.at1 - ramp.at0, 0.000001));
    return clamp_unit(n * gain);
}

double soft_threshold(double x, double mid, double steepness, double floor, double gain) {
    if (x <= floor) return 0.0;
    return soft_threshold(x, logistic_ramp(mid, steepness), floor, gain);
}

}  // namespace corv
