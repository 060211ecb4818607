#include "editing/drop_context.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "common/exact_rounding.hpp"
#include "common/geometry_indexes.hpp"
#include "common/physical_settings.hpp"

namespace corv {

using nlohmann::json;

std::size_t DropTrigKeyHash::operator()(const DropTrigKey& key) const noexcept {
    return seeded(key.bits ^ (static_cast<std::uint64_t>(key.kind) * 0x9E3779B97F4A7C15ULL));
}

std::expected<std::optional<double>, std::string> lookup_drop_trig(DropTrigCache& cache, DropTrigKind kind,
                                                                   double x) {
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    const auto it = cache.entries.find(DropTrigKey{kind, std::bit_cast<std::uint64_t>(x)});
    if (it == cache.entries.end()) {
        ++cache.misses;
        return std::optional<double>();
    }
    ++cache.hits;
    return std::optional<double>(it->second);
}

std::expected<void, std::string> store_drop_trig(DropTrigCache& cache, DropTrigKind kind, double x, double value) {
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (cache.entries.size() < kMaxDropTrigEntries) {
        // A store that finds no memory for its node leaves the cache as it was: the lock is given
        // back, not poisoned for every later drop.
        release_on_throw(*guard, [&] {
            cache.entries.insert_or_assign(DropTrigKey{kind, std::bit_cast<std::uint64_t>(x)}, value);
        });
    }
    return {};
}

std::expected<DropTrigStats, std::string> read_drop_trig_stats(DropTrigCache& cache) {
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return DropTrigStats{cache.entries.size(), cache.hits, cache.misses};
}

// ---------------------------------------------------------------------------------------------

namespace {

std::array<double, 6> drop_setting_values(const PhysicalSettings& s) {
    return {s.diameter, s.hole_extra, s.gap, s.density, s.width, s.height};
}

bool settings_in_range(const PhysicalSettings& s) {
    for (const double v : drop_setting_values(s)) {
        if (!std::isfinite(v)) return false;
    }
    return s.width > 0 && s.width <= kMaxDropWidth && s.height > 0 && s.height <= kMaxDropWidth && s.diameter > 0 &&
           s.diameter <= kMaxDropDiameter && s.hole_extra >= 0 && s.hole_extra <= kMaxDropHoleExtra && s.gap >= 0 &&
           s.gap <= kMaxDropGap && s.density > 0 && s.density <= kMaxDropDensity;
}

// Set unless every setting already has at most four decimals and the hole diameter is an even
// number of 0.0001 mm units.
bool needs_fine_positions(const PhysicalSettings& s) {
    for (const double v : drop_setting_values(s)) {
        if (v != round_to_4_decimals(v)) return true;
    }
    const std::int64_t hole_units = saturating_to_i64(std::floor(10000.0 * (s.diameter + s.hole_extra) + 0.5));
    return hole_units % 2 != 0;
}

}  // namespace

DropExactMath init_drop_exact_math(const PhysicalSettings& settings) {
    DropExactMath math;
    math.settings = settings;
    auto frame = build_exact_decimal_frame({}, settings);
    if (!frame) {
        math.unavailable_reason = std::move(frame.error());
        return math;
    }
    auto on_grid = has_at_most_four_decimals(settings, {});
    if (!on_grid) {
        math.unavailable_reason = std::move(on_grid.error());
        return math;
    }
    math.mode = *on_grid ? DropRoundingMode::grid : DropRoundingMode::fine;
    math.base_scale = frame->scale - 1;
    const std::uint32_t scale = frame->scale;
    math.frames->frames.emplace(scale, std::make_shared<const ExactDecimalFrame>(std::move(*frame)));
    return math;
}

std::expected<ExactDecimal, std::string> exact_coordinate_decimal(const DropExactMath& math, double value) {
    const auto it = math.decimals.find(std::bit_cast<std::uint64_t>(value));
    if (it != math.decimals.end()) return it->second;
    return parse_exact_decimal(value);
}

namespace {

// The settings a context judges with: the page's, with the gap raised to its floor.
PhysicalSettings judged_settings(const PhysicalSettings& given) {
    PhysicalSettings judged = given;
    judged.gap = effective_stone_gap(given.gap, given.diameter + given.hole_extra);
    return judged;
}

// Steps before the points: the cancel flag, the counts, the settings, and what follows from them.
std::expected<OrdinaryDropContext, std::string> start_drop_context(std::size_t point_count,
                                                                   std::span<const std::uint64_t> selected,
                                                                   const PhysicalSettings& given, CancelFlag cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kDropCancelledText));
    if (point_count > kMaxDropContextPoints) return std::unexpected(std::string(kUnsupportedDropContextText));
    for (const std::uint64_t i : selected) {
        if (i >= point_count) return std::unexpected(std::string(kUnsupportedDropContextText));
    }
    if (!settings_in_range(given)) return std::unexpected(std::string(kUnsupportedDropContextText));

    OrdinaryDropContext context;
    const double hole = given.diameter + given.hole_extra;
    context.settings = judged_settings(given);
    // Replies keep their centres off the grid exactly when the check judges them as given, which it
    // decides from the settings it judges with: a gap below its floor gives way to the floor, and
    // its finer decimals must not leave a stone at a centre other than the rounded one the check
    // accepted.
    context.fine_position = needs_fine_positions(context.settings);
    context.pitch = (context.settings.gap + hole) / std::sqrt(given.density / 100.0);
    context.hole_radius = hole * 0.5;
    context.cancel = std::move(cancel);
    context.index.cell = context.pitch;
    return context;
}

// Exact decimals of the centres' coordinates, x then y, while fewer than kMaxDropDecimalEntries are
// kept; the centres are those read_stone_center gave the points the build accepted.
void prefill_read_decimals(std::span<const IndexedStone> centres, DropExactMath& math) {
    for (const IndexedStone& centre : centres) {
        for (const double v : {centre.x, centre.y}) {
            if (math.decimals.size() >= kMaxDropDecimalEntries) return;
            const auto bits = std::bit_cast<std::uint64_t>(v);
            if (math.decimals.contains(bits)) continue;
            auto decimal = parse_exact_decimal(v);
            if (!decimal) {
                math.mode = DropRoundingMode::unavailable;
                math.unavailable_reason = std::move(decimal.error());
                return;
            }
            math.decimals.emplace(bits, std::move(*decimal));
        }
    }
}

// The centres of every point, in order: the exact math, then the unselected ones into the index.
OrdinaryDropContext finish_drop_context(OrdinaryDropContext context, std::vector<IndexedStone> centres,
                                        std::span<const std::uint64_t> selected) {
    context.exact = init_drop_exact_math(context.settings);
    if (context.exact.mode != DropRoundingMode::unavailable) prefill_read_decimals(centres, context.exact);
    if (!selected.empty()) {
        const std::unordered_set<std::uint64_t> moving(selected.begin(), selected.end());
        std::erase_if(centres, [&](const IndexedStone& stone) { return moving.contains(*stone.id); });
    }
    build_indexed_stones(context.index, std::move(centres));
    return context;
}

}  // namespace

DropPointMembers read_drop_point_members(const json& point) {
    DropPointMembers found;
    const auto* members = point.get_ptr<const json::object_t*>();
    if (members == nullptr) return found;
    // One walk over a stone's few members, told apart by length first: this runs for every stone
    // of a layout, where four look-ups by name cost several times more.
    for (const auto& [key, value] : *members) {
        switch (key.size()) {
            case 1:
                if (key[0] == 'x') {
                    found.x = &value;
                } else if (key[0] == 'y') {
                    found.y = &value;
                }
                break;
            case 6: found.radius = found.radius || key == "radius"; break;
            case 7: found.size70a = found.size70a || key == "size70a"; break;
            case 12: found.hole_diameter = found.hole_diameter || key == "holeDiameter"; break;
            default: break;
        }
    }
    return found;
}

bool read_drop_point(DropPointsRead& read, const DropPointMembers& point) {
    const auto coordinate = [](const json* value) -> std::optional<double> {
        if (value == nullptr || !value->is_number()) return std::nullopt;
        const double v = value->get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    };
    const auto x = coordinate(point.x);
    const auto y = x ? coordinate(point.y) : std::nullopt;
    if (!x || !y) {
        read.refusal = kInvalidDropCoordinateText;
        return false;
    }
    if (std::fabs(*x) > kMaxStoneCoordinateMM || std::fabs(*y) > kMaxStoneCoordinateMM || point.radius ||
        point.size70a) {
        read.refusal = kNonUniformDropText;
        return false;
    }
    read.centres.push_back(IndexedStone{*x, *y, static_cast<std::uint64_t>(read.centres.size())});
    return true;
}

std::expected<OrdinaryDropContext, std::string> build_ordinary_drop_context(StoneSpan points,
                                                                            std::span<const std::uint64_t> selected,
                                                                            const PhysicalSettings& given,
                                                                            CancelFlag cancel) {
    auto context = start_drop_context(points.size(), selected, given, std::move(cancel));
    if (!context) return std::unexpected(std::move(context.error()));
    DropPointsRead read;
    read.centres.reserve(points.size());
    for (const json& point : points) {
        if (is_cancelled(context->cancel)) return std::unexpected(std::string(kDropCancelledText));
        if (!read_drop_point(read, read_drop_point_members(point))) return std::unexpected(std::string(read.refusal));
    }
    return finish_drop_context(std::move(*context), std::move(read.centres), selected);
}

std::expected<OrdinaryDropContext, std::string> build_ordinary_drop_context(std::size_t point_count,
                                                                            DropPointsRead read,
                                                                            std::span<const std::uint64_t> selected,
                                                                            const PhysicalSettings& given,
                                                                            CancelFlag cancel) {
    // A read that is neither whole nor ended by a refusal is not a read of these points.
    const std::size_t read_count = read.centres.size();
    if (read_count > point_count || (read.refusal.empty() && read_count != point_count)) {
        return std::unexpected(std::string(kUnsupportedDropContextText));
    }
    auto context = start_drop_context(point_count, selected, given, std::move(cancel));
    if (!context) return std::unexpected(std::move(context.error()));
    // The flag is still tested before each point, as a walk over them would.
    for (std::size_t i = 0; i < point_count; ++i) {
        if (is_cancelled(context->cancel)) return std::unexpected(std::string(kDropCancelledText));
        if (i == read_count) return std::unexpected(std::string(read.refusal));
    }
    return finish_drop_context(std::move(*context), std::move(read.centres), selected);
}

double judged_drop_coordinate(const OrdinaryDropContext& context, double value) {
    return context.exact.mode == DropRoundingMode::grid ? round_to_4_decimals(value) : value;
}

json judged_drop_change(const OrdinaryDropContext& context, const json& change) {
    json judged = change;
    if (!judged.is_object() || context.exact.mode != DropRoundingMode::grid) return judged;
    for (const char* key : {"x", "y"}) {
        const auto it = judged.find(key);
        if (it != judged.end() && it->is_number_float()) *it = judged_drop_coordinate(context, it->get<double>());
    }
    return judged;
}

bool drop_check_rounds_to_grid(const PhysicalSettings& given) {
    return init_drop_exact_math(judged_settings(given)).mode == DropRoundingMode::grid;
}

std::expected<void, std::string> init_drop_context(OrdinaryDropContext& context, std::string_view profile) {
    bool exact = false;
    bool portable = false;
    if (!profile.empty()) {
        auto parsed = parse_color_math_profile(profile);
        if (!parsed) return std::unexpected(std::string(kUnsupportedDropProfileText));
        if (uses_portable_pow(*parsed)) {
            if (auto tested = check_color_math_profile(*parsed); !tested) return std::unexpected(tested.error());
        }
        exact = uses_rounded_cube_root(*parsed);
        portable = uses_portable_pow(*parsed);
    }
    context.exact_switch = exact;
    context.portable_switch = portable;
    context.trig = std::make_unique<DropTrigCache>();
    return {};
}

}  // namespace corv
