/*
 * Decides whether a legacy studio document has its stones on a hexagonal fill grid whose reported
 * close pairs can be put down to rounding. The snapshot entry point gates on the format, runs the
 * precision inspection on the stones, and passes its report to the certification. That step first
 * proves that each stone sits in a grid cell of its own, then tests the reported pairs. Lengths
 * are compared as whole units of 0.0001 mm, which keeps the pair rule exact; doubles serve to find
 * a cell and recompute its centre.
 */
#include "document/grid_certification.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/project_formats.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"

namespace corv {
namespace {

using nlohmann::json;

// An unsigned integer index; anything else gives the largest value, which no stone has.
std::uint64_t stone_index(const json* value) {
    if (value == nullptr) return std::numeric_limits<std::uint64_t>::max();
    return unsigned_value(value).value_or(std::numeric_limits<std::uint64_t>::max());
}

struct Cell {
    std::int64_t row;
    std::int64_t column;
    bool operator==(const Cell&) const = default;
};

struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
        // Unsigned arithmetic wraps, where a signed product could overflow. A collision costs only
        // time, as Cell's equality decides.
        const std::uint64_t h = static_cast<std::uint64_t>(c.row) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(c.column) + 0x632BE59BD9B4E019ULL + (h >> 29)));
    }
};

std::expected<bool, std::string> cancelled() {
    return std::unexpected(std::string("Legacy grid validation cancelled"));
}

}  // namespace

bool is_legacy_studio_document(const json& root) {
    if (!root.is_object()) return false;
    if (!text_equals(member(root, "format"), kPlainProjectFormat)) return false;
    const json* version = member(root, "version");
    if (version == nullptr || !version->is_number_integer() || unsigned_value(version) != std::uint64_t{1})
        return false;
    const json* app_version = member(root, "appVersion");
    const bool known_version =
        text_equals(app_version, "1.2.0") || (text_equals(app_version, "1.0.0") && member(root, "palette") == nullptr);
    if (!known_version) return false;
    for (const char* key : {"project", "base", "mixed", "mixed70a"}) {
        if (member(root, key) != nullptr) return false;
    }
    return true;
}

std::optional<i128> read_grid_units(const json& value) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    // A value must equal its own four-decimal rounding: 1.2345 gives 12345 units, 1.23456 gives
    // nothing.
    if (!std::isfinite(v) || !(v >= 0.0) || v > 1200.0 || v != round_to_4_decimals(v)) return std::nullopt;
    // The product can land just beside a whole number, so it is rounded, not truncated.
    return static_cast<i128>(round_to_i64(v * 10000.0));
}

bool legacy_grid_pair_accepted(i128 d2, i128 hole, i128 pitch) {
    if (d2 < hole * hole) return false;
    // Rounding both centres to the grid shortens a distance by at most sqrt(2) units:
    // pitch - sqrt(2) <= d  <=>  t <= 0 or t^2 <= 8 d2, with t = pitch^2 - d2 - 2.
    const i128 t = pitch * pitch - d2 - 2;
    // With pitch 30000 and d 29999, t is 59997 and t^2, about 3.6e9, is below 8 d2, about 7.2e9,
    // so the pair passes. At d 29998, t is 119994 and t^2, about 1.44e10, is too large. For the
    // largest pitch certify_legacy_grid admits, 240000, t^2 can exceed 64 bits, hence i128.
    return t <= 0 || t * t <= 8 * d2;
}

std::expected<bool, std::string> certify_legacy_grid(bool legacy, const json& stones, const json& options,
                                                     const json& report, const CancelFlag& cancel) {
    if (!legacy || !stones.is_array() || stones.empty() || stones.size() > kMaxCertifiedStones) return false;

    // The cell formulas below take their spacing from hole and gap alone, so a fill with another
    // density or extra spacing cannot be judged by them.
    if (!options.is_object() || !text_equals(member(options, "mode"), "fill") ||
        !number_equals(member(options, "density"), 100.0) || !number_equals(member(options, "spaceX"), 0.0) ||
        !number_equals(member(options, "spaceY"), 0.0))
        return false;

    const json* outside = member(report, "outside");
    const json* pairs = member(report, "pairs");
    if (outside == nullptr || !outside->is_array() || !outside->empty() || pairs == nullptr || !pairs->is_array())
        return false;

    std::optional<i128> read[5];
    const char* names[5] = {"diameter", "holeExtra", "gap", "width", "height"};
    for (int i = 0; i < 5; ++i) {
        const json* v = member(options, names[i]);
        if (v == nullptr) return false;
        read[i] = read_grid_units(*v);
        if (!read[i]) return false;
    }
    const i128 diameter = *read[0], hole_extra = *read[1], gap = *read[2], width = *read[3], height = *read[4];
    // In mm: diameter 0.8 to 12, holeExtra up to 2, gap 0.1 to 10, sides up to 600. A gap of 0
    // passes the document format check but not this one.
    if (diameter < 8000 || diameter > 120000 || hole_extra > 20000 || gap < 1000 || gap > 100000 ||
        width > 6'000'000 || height > 6'000'000)
        return false;

    const i128 hole = diameter + hole_extra;
    const i128 pitch = hole + gap;
    const double pitch_mm = static_cast<double>(pitch) / 10000.0;
    // Dividing by 20000 halves the hole and converts to mm at once. A hole of 30000 and a gap of
    // 5000 give radius 1.5, pitch 3.5 and a row step of about 3.0311 mm.
    const double radius_mm = static_cast<double>(hole) / 20000.0;
    const double row_step_mm = pitch_mm * 1.7320508075688772 * 0.5;

    struct Units {
        i128 x;
        i128 y;
    };
    // Filled in stone order with no stone skipped, so the report's indexes address it directly.
    std::vector<Units> kept;
    kept.reserve(stones.size());
    std::unordered_set<Cell, CellHash> taken;
    taken.reserve(stones.size());
    for (const json& stone : stones) {
        if (is_cancelled(cancel)) return cancelled();
        if (!stone.is_object()) return false;
        if (stone.contains("size70a") || stone.contains("radius") || stone.contains("holeDiameter")) return false;
        const json* jx = member(stone, "x");
        const json* jy = member(stone, "y");
        if (jx == nullptr || jy == nullptr) return false;
        const auto x = read_grid_units(*jx);
        const auto y = read_grid_units(*jy);
        if (!x || !y) return false;
        // Both sides are doubled so that half of an odd hole needs no fraction; a hole touching
        // the edge is allowed.
        if (!(2 * *x >= hole && 2 * *x + hole <= 2 * width && 2 * *y >= hole && 2 * *y + hole <= 2 * height))
            return false;

        const double x_mm = static_cast<double>(*x) / 10000.0;
        const double y_mm = static_cast<double>(*y) / 10000.0;
        const std::int64_t row = round_to_i64((y_mm - radius_mm) / row_step_mm);
        if (row < 0) return false;
        // Odd rows are shifted by half a pitch. With the numbers above, y 4.5311 gives row 1 and
        // offset 3.25, and x 6.75 then gives column 1.
        const double offset = (row % 2 != 0 ? 1.0 : 0.0) * pitch_mm * 0.5 + radius_mm;
        const std::int64_t column = round_to_i64((x_mm - offset) / pitch_mm);
        if (column < 0) return false;
        // The nearest cell is not enough, the stone must be its rounded centre: y 4.5312 also
        // picks row 1 but is refused, as that row lies at 4.5311.
        if (round_to_4_decimals(static_cast<double>(row) * row_step_mm + radius_mm) != y_mm ||
            round_to_4_decimals(offset + static_cast<double>(column) * pitch_mm) != x_mm)
            return false;
        if (!taken.insert(Cell{row, column}).second) return false;
        kept.push_back({*x, *y});
    }

    for (const json& pair : *pairs) {
        if (is_cancelled(cancel)) return cancelled();
        const std::uint64_t a = stone_index(member(pair, "a"));
        const std::uint64_t b = stone_index(member(pair, "b"));
        // A missing or unusable index arrives as the largest value and is refused here. A pair
        // naming one stone twice gets past this but fails the next test with distance 0.
        if (a >= kept.size() || b >= kept.size()) return false;
        const i128 dx = kept[a].x - kept[b].x;
        const i128 dy = kept[a].y - kept[b].y;
        if (!legacy_grid_pair_accepted(dx * dx + dy * dy, hole, pitch)) return false;
    }
    return true;
}

std::expected<PrecisionRequest, std::string> read_document_inspection_request(const json& options, json points) {
    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = kPrecisionAlgorithm;
    request["points"] = std::move(points);
    request["options"] = copied_members(options, {"width", "height", "diameter", "holeExtra", "gap", "density"});
    request["enabled"] = false;
    return read_outline_request(request);
}

bool snapshot_legacy_grid_certified(const json& document) {
    if (!is_legacy_studio_document(document)) return false;
    const json* stones = member(document, "stones");
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxCertifiedStones)
        return false;
    const json& options = member_or_null(document, "options");
    // The request takes a copy of the stones, since the certification still reads the originals
    // after the request is used up.
    auto read = read_document_inspection_request(options, *stones);
    if (!read) return false;
    const CancelFlag cancel = make_cancel_flag();
    auto report = run_precision_operation(std::move(*read), "inspect", false, cancel);
    if (!report) return false;
    auto certified = certify_legacy_grid(true, *stones, options, *report, cancel);
    return certified.has_value() && *certified;
}

}  // namespace corv
