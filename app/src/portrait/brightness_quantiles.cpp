#include "portrait/brightness_quantiles.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

namespace corv {
namespace {

// Order statistics of one list of values, which it reorders: each is found among the values that
// the statistics found before leave between them, since a statistic's place holds it with every
// smaller value before and every larger one after.
class OrderStatistics {
public:
    explicit OrderStatistics(std::vector<float>& values) : values_(values) {}

    double at(std::size_t k) {
        std::size_t lo = 0;
        std::size_t hi = values_.size();
        for (std::size_t n = 0; n < count_; ++n) {
            const std::size_t p = placed_[n];
            if (p == k) return values_[k];
            if (p < k) lo = std::max(lo, p + 1);
            else hi = std::min(hi, p);
        }
        const auto first = values_.begin();
        std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(k),
                         first + static_cast<std::ptrdiff_t>(hi));
        if (count_ < placed_.size()) placed_[count_++] = k;
        return values_[k];
    }

    double interpolated(double fraction) {
        const std::size_t last = values_.size() - 1;
        const double pos = fraction * static_cast<double>(last);
        const double fl = std::floor(pos);
        const std::size_t i = fl < 0 ? 0 : static_cast<std::size_t>(fl);
        const std::size_t j = std::min(i + 1, last);
        const double f = pos - static_cast<double>(i);
        const double a = at(i);
        const double b = j == i ? a : at(j);
        return f >= 0.5 ? b - (1.0 - f) * (b - a) : a + f * (b - a);
    }

private:
    std::vector<float>& values_;
    std::array<std::size_t, 4> placed_{};
    std::size_t count_ = 0;
};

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
    OrderStatistics statistics(work);
    const double lower = statistics.interpolated(p);
    const double upper = statistics.interpolated(q);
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

PowerMemo::PowerMemo(double exponent) : exponent_(exponent) {
    keys_.fill(0);
    values_.fill(std::pow(0.0, exponent));
}

double PowerMemo::operator()(double base) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(base);
    const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
    if (keys_[slot] != bits) {
        keys_[slot] = bits;
        values_[slot] = std::pow(base, exponent_);
    }
    return values_[slot];
}

}  // namespace corv
