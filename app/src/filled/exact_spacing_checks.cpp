/*
 * Turns JSON requests into integer records, decides whether stones keep their required distance,
 * and writes a layout's findings back as JSON. The readers deal with the form of the input; the
 * check functions test the unit ranges themselves before they form any product. Both checks
 * compare squared distance times density with squared reach times full density, so no root or
 * rounding enters a verdict. A batch of pairs is answered pair by pair, while a layout is scanned
 * once through a hash grid that fills as the scan goes.
 */
#include "filled/exact_spacing_checks.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/geometry_indexes.hpp"
#include "common/int128.hpp"
#include "quality/layout_check_fields.hpp"

namespace corv {
namespace {

constexpr std::string_view kUnsupportedUnits = "Unsupported exact physical units";
constexpr std::int64_t kClearanceCoordinateLimit = 1000000000;
// The two checks count density on different scales: full density is 10,000,000 for a clearance
// pair but 1,000,000 for a layout, so a value carried from one to the other is off by a factor of
// ten.
constexpr std::int64_t kClearanceFullDensity = 10000000;
constexpr std::int64_t kInspectionFullDensity = 1000000;
constexpr std::int64_t kFrameLimit = 6000000;          // 600 mm
constexpr std::int64_t kStoneCoordinateLimit = 12000000;  // 1200 mm
constexpr std::int64_t kRadiusLimit = 1000000;          // 100 mm
constexpr std::size_t kFindingLimit = 64;

// Accepts only an array of exactly three integers, in the order x, y, radius. The length is tested
// before any element is read, and an element's error is passed on unchanged.
std::expected<StoneTriple, std::string> read_triple(const nlohmann::json& v, RepeatCursor at) {
    if (!json_is_array(v)) return fail(invalid_type(v, "a tuple of size 3"));
    if (json_array_size(v) != 3) return fail(invalid_length(json_array_size(v), "a tuple of size 3"));
    std::int64_t values[3] = {};
    JsonElementSlot slot;
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = read_i64(slot.at(v, i), at.element(i));
        if (!value) return fail(std::move(value.error()));
        values[i] = *value;
    }
    return StoneTriple{values[0], values[1], values[2]};
}

constexpr RecordDecl<ClearancePair, 4> kPairRecord{
    "Pair",
    {field<&ClearancePair::a, read_triple>("a"), field<&ClearancePair::b, read_triple>("b"),
     field<&ClearancePair::gap, read_i64>("gap"), field<&ClearancePair::density, read_i64>("density")},
    4, RecordForm::Struct, false};

constexpr RecordDecl<UnitStone, 3> kUnitStoneRecord{
    "UnitStone",
    {field<&UnitStone::x_units, read_i64>("x_units"), field<&UnitStone::y_units, read_i64>("y_units"),
     field<&UnitStone::radius_units, read_i64>("radius_units")},
    3, RecordForm::Struct, false};

// Stones nested in a layout request take the same path as a list read on its own.
std::expected<std::vector<UnitStone>, std::string> read_stones_field(const nlohmann::json& v, RepeatCursor at) {
    return read_unit_stones(v, at);
}

constexpr RecordDecl<LayoutRequest, 5> kLayoutRecord{
    "LayoutRequest",
    {field<&LayoutRequest::width_units, read_i64>("width_units"),
     field<&LayoutRequest::height_units, read_i64>("height_units"),
     field<&LayoutRequest::gap_units, read_i64>("gap_units"),
     field<&LayoutRequest::density_units, read_i64>("density_units"),
     field<&LayoutRequest::stones, read_stones_field>("stones")},
    5, RecordForm::Struct, false};

bool within(std::int64_t v, std::int64_t low, std::int64_t high) { return v >= low && v <= high; }

// Widens to 128 bits before negating, so even the smallest 64-bit value has a magnitude; the
// largest result, 2^126, still fits.
u128 square(std::int64_t v) {
    const u128 m = static_cast<u128>(v < 0 ? -static_cast<i128>(v) : static_cast<i128>(v));
    return m * m;
}

// The arithmetic is unsigned, so negative columns and rows wrap in a defined way. The cells are
// only looked up by key, never iterated, so the hash has no influence on the order of findings.
struct GeometryCellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        const auto h = static_cast<std::uint64_t>(k.column) * 0x9E3779B97F4A7C15ULL ^
                       (static_cast<std::uint64_t>(k.row) + 0x632BE59BD9B4E019ULL + (static_cast<std::uint64_t>(k.column) << 6));
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

}  // namespace

std::expected<std::vector<ClearancePair>, std::string> read_clearance_pairs(const nlohmann::json& v, RepeatCursor at) {
    return read_sequence_of<ClearancePair>(v, at, [](const nlohmann::json& e, RepeatCursor c) {
        return kPairRecord.read(e, c);
    });
}

std::expected<std::vector<UnitStone>, std::string> read_unit_stones(const nlohmann::json& v, RepeatCursor at) {
    return read_sequence_of<UnitStone>(v, at, [](const nlohmann::json& e, RepeatCursor c) {
        return kUnitStoneRecord.read(e, c);
    });
}

std::expected<LayoutRequest, std::string> read_layout_request(const nlohmann::json& v, RepeatCursor at) {
    return kLayoutRecord.read(v, at);
}

// An error means the units are out of range; false means the pair is valid but too close. The
// range test comes first because it keeps the 64-bit differences and the sum of radii and gap from
// overflowing.
std::expected<bool, std::string> check_pair_clearance(const ClearancePair& p) {
    const std::int64_t lim = kClearanceCoordinateLimit;
    if (!within(p.a.x, -lim, lim) || !within(p.a.y, -lim, lim) || !within(p.b.x, -lim, lim) ||
        !within(p.b.y, -lim, lim) || !within(p.a.radius, 1, lim) || !within(p.b.radius, 1, lim) ||
        !within(p.gap, 0, lim) || !within(p.density, 1, kClearanceFullDensity)) {
        return fail(kUnsupportedUnits);
    }
    const u128 distance_sq = square(p.a.x - p.b.x) + square(p.a.y - p.b.y);
    const std::int64_t s = p.a.radius + p.b.radius + p.gap;
    // Density lowers the bar as it rises, and equality passes. Radii 10 and 10 with gap 5 give s =
    // 25: at full density a distance of 25 is enough, at 2,500,000 it takes 50, since 2500 *
    // 2,500,000 = 625 * 10,000,000. Near the limits these products reach about 9e25, hence the 128
    // bits.
    return distance_sq * static_cast<u128>(p.density) >= square(s) * static_cast<u128>(kClearanceFullDensity);
}

std::expected<std::vector<bool>, std::string> check_clearances(const std::vector<ClearancePair>& pairs) {
    if (pairs.size() > kMaxClearancePairs) return fail("At most 100000 pairs per request");
    std::vector<bool> answers;
    answers.reserve(pairs.size());
    for (const ClearancePair& pair : pairs) {
        auto answer = check_pair_clearance(pair);
        if (!answer) return fail(std::move(answer.error()));
        answers.push_back(*answer);
    }
    return answers;
}

std::expected<LayoutInspection, std::string> inspect_layout_units(const LayoutRequest& r) {
    const std::size_t n = r.stones.size();
    if (n > kMaxInspectedStones) return fail("Too many stones for the bounded native validator");
    if (!within(r.width_units, 1, kFrameLimit) || !within(r.height_units, 1, kFrameLimit) ||
        !within(r.gap_units, 0, kFrameLimit) || !within(r.density_units, 1, kClearanceFullDensity)) {
        return fail("Unsupported native physical settings");
    }
    // Below or above full density all radii must be equal. The n > 0 test guards front() on an
    // empty layout.
    if (r.density_units != kInspectionFullDensity && n > 0) {
        const std::int64_t first = r.stones.front().radius_units;
        const bool mixed = std::any_of(r.stones.begin(), r.stones.end(),
                                       [&](const UnitStone& s) { return s.radius_units != first; });
        if (mixed) return fail("Mixed-size density combinations require a separate native method contract");
    }
    std::int64_t largest_radius = 0;
    for (const UnitStone& s : r.stones) {
        if (!within(s.radius_units, 1, kRadiusLimit) || !within(s.x_units, -kStoneCoordinateLimit, kStoneCoordinateLimit) ||
            !within(s.y_units, -kStoneCoordinateLimit, kStoneCoordinateLimit)) {
            return fail("Unsupported native stone coordinate or radius");
        }
        largest_radius = std::max(largest_radius, s.radius_units);
    }

    // The cell only has to be at least the largest centre distance any pair can be required to
    // keep; the one floating step errs upward by the added two units.
    const double reach = static_cast<double>(r.gap_units + 2 * largest_radius) * 1000.0 /
                         std::sqrt(static_cast<double>(r.density_units));
    const std::int64_t cell = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(reach)) + 2, 1);

    LayoutInspection out;
    out.checked = n;
    std::unordered_map<CellKey, std::vector<std::size_t>, GeometryCellKeyHash> cells;
    std::uint64_t tests = 0;
    const u128 density = static_cast<u128>(r.density_units);
    for (std::size_t i = 0; i < n; ++i) {
        const UnitStone& s = r.stones[i];
        const std::int64_t rr = s.radius_units;
        // A stone that just touches the frame edge is inside. Leaving the frame is a finding, not
        // an error, and the stone still takes part in the collision tests.
        if (s.x_units < rr || s.x_units > r.width_units - rr || s.y_units < rr || s.y_units > r.height_units - rr) {
            if (out.out_of_bounds.size() < kFindingLimit) out.out_of_bounds.push_back(i);
            else out.truncated_findings = true;
        }
        const std::int64_t cx = floor_divide(s.x_units, cell);
        const std::int64_t cy = floor_divide(s.y_units, cell);
        // A cell is wider than any required distance, so two stones that are too close lie at most
        // one column and one row apart, and these nine cells hold every earlier candidate.
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            for (std::int64_t dy = -1; dy <= 1; ++dy) {
                auto found = cells.find(CellKey{cx + dx, cy + dy});
                if (found == cells.end()) continue;
                for (std::size_t j : found->second) {
                    // Counts candidates over the whole layout, not per stone. One large stone
                    // makes every cell wide, so 2,001 tiny stones sharing a cell already need
                    // 2,001,000 tests and exceed the budget.
                    if (++tests > kInspectionPairBudget) {
                        return fail("Native validation work budget exceeded; no export permitted");
                    }
                    const UnitStone& o = r.stones[j];
                    const u128 distance_sq = square(s.x_units - o.x_units) + square(s.y_units - o.y_units);
                    const std::int64_t reach_units = rr + o.radius_units + r.gap_units;
                    if (distance_sq * density >= square(reach_units) * static_cast<u128>(kInspectionFullDensity)) continue;
                    // Reached only by a collision beyond the 64th, so exactly 64 do not set the
                    // flag. Later stones are then not examined for the frame either, although
                    // checked still holds the full count.
                    if (out.collisions.size() >= kFindingLimit) {
                        // The list is full: the scan ends with what was found so far.
                        out.truncated_findings = true;
                        out.pass = false;
                        return out;
                    }
                    out.collisions.emplace_back(j, i);
                }
            }
        }
        // Filed only after its own search, so a stone never meets itself and each pair is tested
        // once, with j the earlier index.
        cells[CellKey{cx, cy}].push_back(i);
    }
    out.pass = out.out_of_bounds.empty() && out.collisions.empty();
    return out;
}

// The writer and the direct appends build the same string, so the key has to be written
// immediately before its value.
std::string layout_inspection_json(const LayoutInspection& inspection) {
    std::string text = "{";
    JsonMemberWriter w{text};
    write_layout_findings(w, inspection);
    write_member_key(w, "truncated_findings");
    text += inspection.truncated_findings ? "true" : "false";
    text += '}';
    return text;
}

}  // namespace corv
