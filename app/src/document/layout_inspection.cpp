/*
 * Decides whether the holes of a uniform layout fit the frame and keep their distance, and reports
 * the violations as JSON. run_precision_inspect validates the request, then
 * has_at_most_four_decimals chooses between inspect_on_grid and inspect_fine. Both turn the values
 * into integers, sort the centres into square cells of a hash map and compare a stone only with
 * candidates from nearby cells. Verdicts come from integer comparisons; doubles serve for choosing
 * cells and for the reported distances. A WorkMeter charged per stone and per candidate ends the
 * search on cancellation or when the budget is spent.
 */
#include "document/layout_inspection.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gmpxx.h>
#include <nlohmann/json.hpp>

#include "common/exact_decimal.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/int128.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Applies to the magnitude, inclusive. It keeps a grid coordinate within 12,000,000 units, which
// bounds the products in grid_collides.
constexpr double kMaxCoordinateMM = 1200.0;
constexpr std::int64_t kUnitsPerMM = 10'000;
// 100 percent is therefore 1,000,000 units, and the maximum below is 1000 percent.
constexpr std::int64_t kDensityUnitsPerUnity = 1'000'000;  // density in 0.0001 percent
constexpr std::int64_t kMaxDensityUnits = 10'000'000;

// floor() already applied by the caller where the rule asks for it; NaN gives 0.
std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    // This literal rounds to 2^63 as a double, so >= catches every value too large for the cast,
    // which would be undefined behaviour out of range.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Integer division truncates toward zero, which would merge the cells on both sides of the origin:
// -1 / 30000 gives 0, and the correction makes it -1. `b` must not be zero; the grid pitch is at
// least 1 because the hole is positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Running count of work units with two ways to stop. It keeps a reference to the cancel flag, so
// the flag must outlive the meter.
class WorkMeter {
public:
    WorkMeter(const CancelFlag& cancel, std::uint64_t units) : cancel_(cancel), units_(units) {}
    std::expected<void, std::string> charge() {
        // Counting comes before the test, so a total equal to the budget still passes and the next
        // unit fails. When both conditions hold, cancellation is the one reported.
        ++units_;
        if (is_cancelled(cancel_)) return fail("Native finalization cancelled");
        if (units_ > kPrecisionWorkBudget) return fail("Native finalization work budget exceeded");
        return {};
    }

private:
    const CancelFlag& cancel_;
    std::uint64_t units_;
};

std::expected<double, std::string> read_stone_coordinate(const json& stone, const char* key) {
    const std::string failure = std::string("Invalid finite finalization coordinate ") + key;
    // A stone that is not an object is reported as a bad x whichever key was asked for.
    if (!stone.is_object()) return std::unexpected(std::string("Invalid finite finalization coordinate x"));
    const auto it = stone.find(key);
    if (it == stone.end() || !it->is_number()) return std::unexpected(failure);
    const double v = it->get<double>();
    if (!std::isfinite(v) || std::fabs(v) > kMaxCoordinateMM) return std::unexpected(failure);
    return v;
}

struct Centre {
    double x = 0;
    double y = 0;
};

// x is read before y, so a stone with both coordinates bad reports x.
std::expected<Centre, std::string> read_stone_center(const json& stone) {
    auto x = read_stone_coordinate(stone, "x");
    if (!x) return std::unexpected(std::move(x.error()));
    auto y = read_stone_coordinate(stone, "y");
    if (!y) return std::unexpected(std::move(y.error()));
    return Centre{*x, *y};
}

// JSON numbers cannot express NaN or infinity, so such a value becomes an explicit null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Callers pass the lower stone index as `a`. The deficit is the missing distance: 2.5 mm found
// where 3 mm is required gives 0.5.
json make_finding(std::size_t a, std::size_t b, Centre ca, Centre cb, double distance, double required) {
    json finding = json::object();
    finding["a"] = static_cast<std::uint64_t>(a);
    finding["b"] = static_cast<std::uint64_t>(b);
    finding["coordinates"] = json::array({json::array({finite_or_null(ca.x), finite_or_null(ca.y)}),
                                          json::array({finite_or_null(cb.x), finite_or_null(cb.y)})});
    finding["distanceMM"] = finite_or_null(distance);
    finding["requiredMM"] = finite_or_null(required);
    finding["deficitMM"] = finite_or_null(required - distance);
    return finding;
}

// ---------------------------------------------------------------------------------------------
// The 0.0001 mm grid.

struct GridSettings {
    std::int64_t hole = 0;     // hole diameter, units, even
    std::int64_t spacing = 0;  // hole + gap, units
    std::int64_t density = 0;  // 0.0001 percent
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t pitch = 0;  // cell size, at least the exact minimum centre distance
};

// Nearest grid unit, with halves going up: 3.2 mm becomes 32000.
std::int64_t to_units(double mm) { return saturating_i64(std::floor(mm * 10000.0 + 0.5)); }

std::expected<std::int64_t, std::string> dimension_to_units(double mm) {
    if (!std::isfinite(mm) || !(mm > 0.0) || mm > 600.0) return fail("Invalid physical design dimensions.");
    // The value's shortest decimal text, read with at most four fraction digits.
    auto exact = format_exact_decimal(mm);
    if (!exact) return fail("Unsupported native dimension format");
    // Works on the decimal digits rather than on the double, so no binary rounding enters: 250.5
    // is coefficient 2505 with one place, multiplied by 1000 to give 2,505,000 units.
    mpz_class units = exact->coefficient;
    if (exact->places <= 4) {
        mpz_class scale;
        mpz_ui_pow_ui(scale.get_mpz_t(), 10, 4 - exact->places);
        units *= scale;
    } else {
        mpz_class scale;
        mpz_ui_pow_ui(scale.get_mpz_t(), 10, exact->places - 4);
        mpz_tdiv_q(units.get_mpz_t(), units.get_mpz_t(), scale.get_mpz_t());
    }
    if (!units.fits_slong_p()) return fail("Unsupported native dimension format");
    return static_cast<std::int64_t>(units.get_si());
}

// Converts the options to grid units. Diameter and extra are converted separately and then added
// as integers, so their sum is exact.
std::expected<GridSettings, std::string> derive_grid_settings(const PrecisionPhysical& o) {
    for (const double v : {o.diameter, o.hole_extra, o.gap, o.density}) {
        if (!std::isfinite(v) || v != round_to_4_decimals(v))
            return fail("Physical settings require at most four decimal places.");
    }
    GridSettings g;
    g.hole = to_units(o.diameter) + to_units(o.hole_extra);
    g.density = to_units(o.density);
    // An even hole keeps the radius a whole number of units; 32001 would put it at 16000.5. The
    // lower bound on density also keeps the square root below from being zero when it divides.
    if (g.hole <= 0 || g.hole % 2 != 0 || o.gap > 10.0 || o.hole_extra > 2.0 || o.diameter > 12.0 ||
        o.hole_extra < 0.0 || o.gap < 0.0 || g.density < 1 || g.density > kMaxDensityUnits)
        return fail("Unsupported grid finalization settings/radius; fine-decimal or mixed policy requires separate "
                    "migration");
    auto width = dimension_to_units(o.width);
    if (!width) return std::unexpected(std::move(width.error()));
    auto height = dimension_to_units(o.height);
    if (!height) return std::unexpected(std::move(height.error()));
    g.width = *width;
    g.height = *height;
    g.spacing = g.hole + to_units(o.gap);
    // Lower density widens the pitch: a spacing of 30000 stays 30000 at 100 percent and becomes
    // 60000 at 25 percent, where the root is 0.5. Rounding up matters because the search looks
    // only one cell to each side, which suffices when a cell is no smaller than the required
    // distance.
    g.pitch = saturating_i64(std::ceil(static_cast<double>(g.spacing) /
                                       std::sqrt(static_cast<double>(g.density) / kDensityUnitsPerUnity)));
    return g;
}

struct UnitPoint {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// Cell indices can be negative, since coordinates may lie left of or above the origin.
struct CellKey {
    std::int64_t cx = 0;
    std::int64_t cy = 0;
    bool operator==(const CellKey&) const = default;
};

// The casts to unsigned make negative indices wrap in a defined way. The map is only looked up by
// key, never iterated, so the hash has no influence on the order of findings.
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k.cx) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<std::uint64_t>(k.cy) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

using CellMap = std::unordered_map<CellKey, std::vector<std::uint32_t>, CellKeyHash>;

// Squared form of "distance < spacing / sqrt(density)", which needs neither root nor division. The
// comparison is strict: at spacing 30000 and 100 percent, centres 30000 units apart pass and 29999
// collide. With coordinates up to 12,000,000 units and density up to 10,000,000 the left side can
// exceed 64 bits, hence i128.
bool grid_collides(const GridSettings& g, UnitPoint a, UnitPoint b) {
    const i128 dx = static_cast<i128>(a.x) - b.x;
    const i128 dy = static_cast<i128>(a.y) - b.y;
    const i128 d2 = dx * dx + dy * dy;
    return static_cast<i128>(g.density) * d2 <
           static_cast<i128>(g.spacing) * g.spacing * static_cast<i128>(kDensityUnitsPerUnity);
}

// Both sides are doubled to avoid halving the hole. A hole touching the edge counts as inside:
// with width 100000 and hole 30000, x may run from 15000 to 85000.
bool grid_outside(const GridSettings& g, UnitPoint p) {
    return !(2 * p.x >= g.hole && 2 * p.y >= g.hole && 2 * p.x <= 2 * g.width - g.hole &&
             2 * p.y <= 2 * g.height - g.hole);
}

// Fills the cell map with every centre first, then searches the 3 by 3 block around each stone.
// Options and coordinates are expected to be on the grid already, as has_at_most_four_decimals
// establishes.
std::expected<json, std::string> inspect_on_grid(const json& stones, const PrecisionPhysical& options,
                                                 const CancelFlag& cancel) {
    auto settings = derive_grid_settings(options);
    if (!settings) return std::unexpected(std::move(settings.error()));
    const GridSettings& g = *settings;

    std::vector<UnitPoint> units;
    units.reserve(stones.size());
    for (const json& stone : stones) {
        auto c = read_stone_center(stone);
        if (!c) return std::unexpected(std::move(c.error()));
        units.push_back({to_units(round_to_4_decimals(c->x)), to_units(round_to_4_decimals(c->y))});
    }

    CellMap cells;
    cells.reserve(units.size());
    auto cell_of = [&](UnitPoint p) { return CellKey{floor_div(p.x, g.pitch), floor_div(p.y, g.pitch)}; };
    for (std::size_t i = 0; i < units.size(); ++i) cells[cell_of(units[i])].push_back(static_cast<std::uint32_t>(i));

    // The reported requirement is the unrounded distance, whereas g.pitch was rounded up to a
    // whole unit for the cells.
    const double required = static_cast<double>(g.spacing) / 10000.0 /
                            std::sqrt(static_cast<double>(g.density) / kDensityUnitsPerUnity);
    auto mm = [](UnitPoint p) { return Centre{static_cast<double>(p.x) / 10000.0, static_cast<double>(p.y) / 10000.0}; };

    WorkMeter meter(cancel, 0);
    json pairs = json::array();
    json outside = json::array();
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (auto charged = meter.charge(); !charged) return std::unexpected(std::move(charged.error()));
        const UnitPoint p = units[i];
        if (grid_outside(g, p)) outside.push_back(static_cast<std::uint64_t>(i));
        const CellKey home = cell_of(p);
        for (std::int64_t di = -1; di <= 1; ++di) {
            for (std::int64_t dj = -1; dj <= 1; ++dj) {
                const auto it = cells.find(CellKey{home.cx + di, home.cy + dj});
                if (it == cells.end()) continue;
                for (const std::uint32_t j : it->second) {
                    // Charged before the filter below, so the stone itself and already handled
                    // partners cost work too. Two stones alone in one cell use six units: one
                    // each, plus two candidates each.
                    if (auto charged = meter.charge(); !charged) return std::unexpected(std::move(charged.error()));
                    // The map holds all stones, so `j <= i` drops the stone itself and the second
                    // sighting of a pair, and guarantees a < b in the finding.
                    if (j <= i || !grid_collides(g, p, units[j])) continue;
                    const double dx = static_cast<double>(p.x - units[j].x);
                    const double dy = static_cast<double>(p.y - units[j].y);
                    const double distance = std::sqrt(dx * dx + dy * dy) / 10000.0;
                    pairs.push_back(make_finding(i, j, mm(p), mm(units[j]), distance, required));
                    // Tested after the push: a list exactly at the limit is returned, while one
                    // more finding fails the whole inspection instead of shortening the report.
                    if (pairs.size() > kMaxPrecisionFindings) return fail("Native finalization finding budget exceeded");
                }
            }
        }
    }
    json report = json::object();
    report["pass"] = pairs.empty() && outside.empty();
    report["pairs"] = std::move(pairs);
    report["outside"] = std::move(outside);
    report["gridPrecisionMM"] = 0.0001;
    return report;
}

// ---------------------------------------------------------------------------------------------
// Finer decimals: every value at one common decimal scale, compared as big integers.

mpz_class scaled(const ExactDecimal& d, std::uint32_t scale) {
    // `scale` must not be below d.places, or the unsigned subtraction wraps to a huge exponent. At
    // scale 6, 1.25 (coefficient 125, two places) becomes 1,250,000.
    mpz_class factor;
    mpz_ui_pow_ui(factor.get_mpz_t(), 10, scale - d.places);
    return d.coefficient * factor;
}

// Brings options and centres to one power of ten and compares them as big integers, so no
// coordinate is rounded for the verdict.
std::expected<json, std::string> inspect_fine(const json& stones, const PrecisionPhysical& o, WorkMeter& meter) {
    const std::array<double, 6> values = {o.diameter, o.hole_extra, o.gap, o.density, o.width, o.height};
    std::array<ExactDecimal, 6> exact;
    std::uint32_t scale = 5;
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto d = format_exact_decimal(values[i]);
        if (!d) return fail("Physical values and positions must be finite.");
        exact[i] = std::move(*d);
        scale = std::max(scale, exact[i].places);
    }
    // Keeps the double next to its exact digits: the double picks the cell and feeds the report,
    // the digits decide.
    struct StoneDecimal {
        Centre c;
        ExactDecimal x;
        ExactDecimal y;
    };
    std::vector<StoneDecimal> decimals;
    decimals.reserve(stones.size());
    for (const json& stone : stones) {
        auto c = read_stone_center(stone);
        if (!c) return std::unexpected(std::move(c.error()));
        auto x = format_exact_decimal(c->x);
        auto y = format_exact_decimal(c->y);
        if (!x || !y) return fail("Physical values and positions must be finite.");
        // The scale can still grow at the last stone, so nothing may be scaled until this loop has
        // finished.
        scale = std::max({scale, x->places, y->places});
        decimals.push_back({*c, std::move(*x), std::move(*y)});
    }
    scale += 1;  // makes the hole diameter even at this scale, so its half is exact

    mpz_class unit;
    mpz_ui_pow_ui(unit.get_mpz_t(), 10, scale);
    const mpz_class hole = scaled(exact[0], scale) + scaled(exact[1], scale);
    const mpz_class gap = scaled(exact[2], scale);
    const mpz_class density = scaled(exact[3], scale);
    const mpz_class width = scaled(exact[4], scale);
    const mpz_class height = scaled(exact[5], scale);
    if (!(hole > 0) || gap < 0 || !(density > 0) || !(width > 0) || !(height > 0))
        return fail("Invalid physical settings.");
    // A double is enough here because it only sizes the cells and fills "requiredMM"; clear_bound
    // decides collisions.
    const double pitch = (o.diameter + o.hole_extra + o.gap) / std::sqrt(o.density / 100.0);
    if (!std::isfinite(pitch) || !(pitch > 0.0)) return fail("Unsupported native fine-decimal pitch");

    const mpz_class spacing = hole + gap;
    // Right-hand side of d² × density >= 100 × spacing². The scaled density carries one extra
    // factor of 10^scale, which `unit` balances: at scale 6, 100 percent is 100,000,000 and 100 ×
    // unit is the same, leaving d² >= spacing².
    const mpz_class clear_bound = 100 * spacing * spacing * unit;
    struct Scaled {
        mpz_class x;
        mpz_class y;
    };
    std::vector<Scaled> points;
    points.reserve(decimals.size());
    for (const StoneDecimal& d : decimals) points.push_back({scaled(d.x, scale), scaled(d.y, scale)});

    CellMap cells;
    json pairs = json::array();
    json outside = json::array();
    mpz_class dx, dy, d2;
    for (std::size_t k = 0; k < points.size(); ++k) {
        if (auto charged = meter.charge(); !charged) return std::unexpected(std::move(charged.error()));
        const Scaled& p = points[k];
        // Same edge rule as grid_outside: touching the frame is inside, and doubling avoids half a
        // hole.
        if (!(2 * p.x >= hole && 2 * p.y >= hole && 2 * p.x + hole <= 2 * width && 2 * p.y + hole <= 2 * height))
            outside.push_back(static_cast<std::uint64_t>(k));
        const Centre ck = decimals[k].c;
        const CellKey home{saturating_i64(std::floor(ck.x / pitch)), saturating_i64(std::floor(ck.y / pitch))};
        // Colliding centres are less than a pitch apart, so exact cells would need one neighbour
        // each side. The second ring allows for rounding in the floating-point pitch and quotients
        // that shifts a centre across a cell border.
        for (std::int64_t di = -2; di <= 2; ++di) {
            for (std::int64_t dj = -2; dj <= 2; ++dj) {
                const auto it = cells.find(CellKey{home.cx + di, home.cy + dj});
                if (it == cells.end()) continue;
                for (const std::uint32_t j : it->second) {
                    if (auto charged = meter.charge(); !charged) return std::unexpected(std::move(charged.error()));
                    dx = points[j].x - p.x;
                    dy = points[j].y - p.y;
                    d2 = dx * dx + dy * dy;
                    // Centres exactly at the required distance are clear.
                    if (d2 * density >= clear_bound) continue;
                    const Centre cj = decimals[j].c;
                    const double fx = cj.x - ck.x;
                    const double fy = cj.y - ck.y;
                    // Dividing by the larger component before squaring keeps very small
                    // differences from underflowing; for 3 and 4 it gives 4 × 1.25 = 5. Coincident
                    // centres have m equal to 0 and skip the division.
                    const double m = std::max(std::fabs(fx), std::fabs(fy));
                    const double distance = m == 0.0 ? 0.0 : m * std::sqrt((fx / m) * (fx / m) + (fy / m) * (fy / m));
                    pairs.push_back(make_finding(j, k, cj, ck, distance, pitch));
                    if (pairs.size() > kMaxPrecisionFindings) return fail("Native finalization finding budget exceeded");
                }
            }
        }
        // Added only after its own search, so a stone meets earlier stones alone: each pair is
        // seen once with j < k, and no stone collides with itself.
        cells[home].push_back(static_cast<std::uint32_t>(k));
    }
    json report = json::object();
    report["pass"] = pairs.empty() && outside.empty();
    report["pairs"] = std::move(pairs);
    report["outside"] = std::move(outside);
    report["coordinatePolicy"] = "exact JavaScript decimal values; unrounded centers and exact requested radius";
    // Includes the extra digit added above, so seven places in the input are reported as 8, and
    // the smallest possible value is 6.
    report["decimalPrecision"] = static_cast<std::uint64_t>(scale);
    return report;
}

// True when options and centres all lie on the 0.0001 mm grid and the hole radius does too.
std::expected<bool, std::string> has_at_most_four_decimals(const PrecisionPhysical& o, const json& stones) {
    for (const double v : {o.diameter, o.hole_extra, o.gap, o.density, o.width, o.height}) {
        auto d = format_exact_decimal(v);
        if (!d) return fail("Physical values and positions must be finite.");
        if (d->places > 4) return false;
    }
    // Four-decimal options can still give an odd hole: 3.0001 with no extra is 30001 units, which
    // derive_grid_settings would reject, so the layout goes to inspect_fine.
    const std::int64_t hole = saturating_i64(std::floor((o.diameter + o.hole_extra) * 10000.0 + 0.5));
    if (hole % 2 != 0) return false;
    for (const json& stone : stones) {
        auto c = read_stone_center(stone);
        if (!c) return std::unexpected(std::move(c.error()));
        if (c->x != round_to_4_decimals(c->x) || c->y != round_to_4_decimals(c->y)) return false;
    }
    return true;
}

}  // namespace

std::expected<PrecisionPhysical, std::string> read_precision_physical(const json& options) {
    if (!options.is_object()) return fail("invalid type: expected struct Options with 6 elements");
    PrecisionPhysical p;
    // The order of this table decides which missing or mistyped field is reported first. The
    // pointers refer to the local `p`, which is copied or moved out only after the loop.
    const std::array<std::pair<const char*, double*>, 6> fields = {{{"width", &p.width},
                                                                    {"height", &p.height},
                                                                    {"diameter", &p.diameter},
                                                                    {"holeExtra", &p.hole_extra},
                                                                    {"gap", &p.gap},
                                                                    {"density", &p.density}}};
    for (const auto& [name, target] : fields) {
        const auto it = options.find(name);
        if (it == options.end()) return std::unexpected(std::string("missing field `") + name + "`");
        if (!it->is_number()) return std::unexpected(std::string("invalid type for `") + name + "`, expected f64");
        *target = it->get<double>();
    }
    return p;
}

// Gatekeeper for both inspections. The order of the checks fixes which message a request with
// several faults receives.
std::expected<json, std::string> run_precision_inspect(const PrecisionInspectRequest& request,
                                                       const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail("Native finalization cancelled");
    if (request.points == nullptr || !request.points->is_array() || request.schema != 1 ||
        request.algorithm != kPrecisionAlgorithm || request.points->size() > kMaxPrecisionStones)
        return fail("Unsupported native precision contract");
    const PrecisionPhysical& o = request.options;
    // Must precede the limits below: comparisons with NaN are false, so a NaN would slip through
    // them.
    for (const double v : {o.diameter, o.hole_extra, o.gap, o.density, o.width, o.height}) {
        if (!std::isfinite(v)) return fail("Physical values and positions must be finite.");
    }
    if (o.width > 600.0 || o.height > 600.0 || o.diameter > 12.0 || o.hole_extra > 2.0 || o.gap > 10.0 ||
        o.density > 1000.0 || o.hole_extra < 0.0)
        return fail("Unsupported native physical settings");
    const json& stones = *request.points;
    for (const json& stone : stones) {
        auto c = read_stone_center(stone);
        if (!c) return std::unexpected(std::move(c.error()));
        // The mere presence of either key rejects the stone, even with a null value. `contains` is
        // meaningful here because read_stone_center has just accepted the stone as an object.
        if (stone.contains("size70a") || stone.contains("radius"))
            return fail("Mixed-radius finalization requires its separate native contract");
    }

    // The operation's own meter starts at one unit; the inspection charges one more on entry.
    WorkMeter meter(cancel, 1);
    if (auto charged = meter.charge(); !charged) return std::unexpected(std::move(charged.error()));
    auto on_grid = has_at_most_four_decimals(o, stones);
    if (!on_grid) return std::unexpected(std::move(on_grid.error()));
    // The grid path starts its own meter at zero, while the fine path continues this one with two
    // units already used.
    if (*on_grid) return inspect_on_grid(stones, o, cancel);
    return inspect_fine(stones, o, meter);
}

}  // namespace corv
