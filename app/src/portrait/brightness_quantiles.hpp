#pragma once
// The two numeric functions every portrait stage adapts its thresholds with: interpolated
// brightness quantiles of a region, and the normalised logistic ramp.

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace corv {

inline double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// The maximum number of values (one plane).
inline constexpr std::size_t kQuantileMaxValues = 409600;

// (p-quantile, q-quantile) of 1 ... 409,600 values in 0 ... 255 (negative zero passes), each the
// linear interpolation between neighbouring order statistics evaluated from the nearer end.
// Failures: "Invalid source brightness region" (the values), "Invalid source quantiles" (a fraction
// not finite or outside 0 ... 1).
std::expected<std::pair<double, double>, std::string> quantile_pair(std::span<const float> values, double p, double q);

// 0 at or below the floor; otherwise the logistic ramp of steepness k around mid over
// (x - floor) / max(1 - floor, 0.05), normalised to 0 ... 1 and scaled by the gain, clamped to 0 ... 1.
double soft_threshold(double x, double mid, double steepness, double floor, double gain);

// The logistic of one mid and steepness with its values at 0 and 1, which normalise it: taken once
// for the many pixels a stage thresholds with the same ramp. soft_threshold(x, logistic_ramp(m, k),
// floor, gain) is soft_threshold(x, m, k, floor, gain).
struct LogisticRamp {
    double mid = 0;
    double steepness = 0;
    double at0 = 0;
    double at1 = 0;
};
LogisticRamp logistic_ramp(double mid, double steepness);
double soft_threshold(double x, const LogisticRamp& ramp, double floor, double gain);
// Each value replaced by soft_threshold(value, ramp, floor, gain), the same bits, several at a time.
void soft_thresholds(std::span<double> values, const LogisticRamp& ramp, double floor, double gain);

// std::pow(base, exponent) for one exponent, the latest results kept by the base's bits: the bases
// a stage raises come from few tone levels, so most repeat, and each value is std::pow's own.
class PowerMemo {
public:
    explicit PowerMemo(double exponent = 1);
    // Inline: a stage asks once per pixel, and nearly always finds the base kept.
    double operator()(double base) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(base);
        const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
        if (keys_[slot] != bits) [[unlikely]] return raise(slot, bits, base);
        return values_[slot];
    }

private:
    double raise(std::size_t slot, std::uint64_t bits, double base);
    static constexpr int kSlotBits = 9;
    double exponent_;
    std::array<std::uint64_t, std::size_t{1} << kSlotBits> keys_;  // every slot holds a base and its power
    std::array<double, std::size_t{1} << kSlotBits> values_;
};

}  // namespace corv
