/*
 * Computes a correctly rounded sine and cosine pair in fixed point and remembers it per angle. A
 * lookup comes first; on a miss the angle is range-checked, reduced to the nearest quarter turn,
 * run through two series and rounded to doubles. Failures return before the cache is touched, so
 * it holds successful pairs only.
 */
#include "repair/repair_math.hpp"

#include <bit>
#include <cmath>

#include "common/exact_decimal.hpp"
#include "common/exact_trig_fixed.hpp"
#include "common/json.hpp"

namespace corv {
namespace {

constexpr double kTinyRepairAngle = 0x1p-27;
constexpr const char* kRepairAngleDomain = "Unsupported Smart Repair angle;no math substitution";

struct QuarterTurns {
    Fixed256 half_pi;
    Fixed256 quarter_pi;
};

const QuarterTurns& quarter_turns() {
    static const QuarterTurns turns = [] {
        QuarterTurns t;
        t.half_pi = fixed_point_pi() / 2;
        t.quarter_pi = t.half_pi / 2;
        return t;
    }();
    return turns;
}

std::expected<std::pair<double, double>, std::string> compute_sin_cos(double x) {
    // Below 2^-27 the terms x^3/6 and x^2/2 are under half a unit in the last place, so x and 1.0
    // are already the rounded results, and -0 keeps its sign.
    if (std::fabs(x) < kTinyRepairAngle) return std::pair{x, 1.0};
    const QuarterTurns& turns = quarter_turns();
    const Fixed256 angle = exact_rational_from_f64(x);
    // mpz division truncates toward zero, so the offset by a quarter of pi rounds to the nearest
    // quarter turn on either side of zero.
    Fixed256 k = x >= 0.0 ? Fixed256((angle + turns.quarter_pi) / turns.half_pi)
                          : Fixed256((angle - turns.quarter_pi) / turns.half_pi);
    const Fixed256 rest = angle - k * turns.half_pi;
    const Fixed256 s = exact_trig_series(rest, false);
    const Fixed256 c = exact_trig_series(rest, true);
    // The floor remainder stays within 0 to 3 for negative k: x = -1.5 gives k = -1, rest about
    // 0.0708 and quadrant 3, so the sine is -cos(0.0708), about -0.9975.
    const unsigned long quadrant = mpz_fdiv_ui(k.get_mpz_t(), 4);
    Fixed256 sine;
    Fixed256 cosine;
    switch (quadrant) {
        case 0: sine = s; cosine = c; break;
        case 1: sine = c; cosine = -s; break;
        case 2: sine = -s; cosine = -c; break;
        default: sine = -c; cosine = s; break;
    }
    const auto rounded_sine = round_exact_interval(sine);
    if (!rounded_sine) return std::unexpected("Smart Repair sine rounding is ambiguous;no substitution");
    const auto rounded_cosine = round_exact_interval(cosine);
    if (!rounded_cosine) return std::unexpected("Smart Repair cosine rounding is ambiguous;no substitution");
    return std::pair{*rounded_sine, *rounded_cosine};
}

}  // namespace

std::expected<std::pair<double, double>, std::string> exact_repair_sin_cos(RepairTrigCache& cache, double x) {
    const auto key = std::bit_cast<std::uint64_t>(x);
    if (const auto found = cache.pairs.find(key); found != cache.pairs.end()) return found->second;
    // NaN compares false with the limit, so the finite test must catch it.
    if (!std::isfinite(x) || std::fabs(x) > kMaxRepairAngle) return std::unexpected(kRepairAngleDomain);
    auto pair = compute_sin_cos(x);
    if (!pair) return pair;
    if (cache.pairs.size() >= kRepairTrigCacheLimit) cache.pairs.clear();
    cache.pairs.emplace(key, *pair);
    return pair;
}

SmartRepairSource empty_smart_repair_source() {
    // Callers share one JSON null, so model can be dereferenced even without an image.
    static const auto null_model = std::make_shared<const nlohmann::json>();
    return {null_model, nullptr, nullptr};
}

}  // namespace corv
