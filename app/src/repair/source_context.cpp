/*
 * Ties a stone's centre to the protected source: which colour group lies under it, and whether the
 * stone may sit there. A centre in layout units is scaled to a source pixel, labels around that
 * pixel vote for a group, and the winning index selects an entry in the model's "sourceIds" or
 * "layerForGroup". stone_source_color joins that answer with the frame, outline and colour rules.
 * Everything is read from the settings passed in and nothing is kept between calls. A false answer
 * is a refusal, while an error means some input could not be read.
 */
#include "repair/source_context.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/failure.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "repair/repair_rules.hpp"

namespace corv {
namespace {

using nlohmann::json;

// How far outside the outline a centre may lie and still count as in the domain; also the slack on
// the depth asked of oversized stones.
constexpr double kOutlineTolerance = 0.0002;
// In source pixels. The bound keeps the conversion to a signed integer exact and the offset sums
// far from overflow.
constexpr double kMaxVoteRadius = 4096.0;

const json& source_model(const SmartRepairSettings& settings) {
    return settings.source.model != nullptr ? *settings.source.model : null_json();
}

// floor(size * coordinate / extent) clamped into 0 .. size - 1; NaN counts as 0.
std::uint64_t pixel_index(std::uint64_t size, double coordinate, double extent) {
    const double cell = std::floor(static_cast<double>(size) * coordinate / extent);
    // Written as a negation so that NaN takes this branch too: converting NaN or a negative value
    // to an unsigned integer is undefined.
    if (!(cell > 0.0) || size == 0) return 0;
    const auto last = static_cast<double>(size - 1);
    // Compared as doubles before converting, so a huge or infinite cell is never cast. With size
    // 200 and extent 100, coordinate 50 gives 100, and coordinate 100 gives 200, held to 199.
    return cell >= last ? size - 1 : static_cast<std::uint64_t>(cell);
}

// The sum is signed so that a step past the left or top edge is seen as negative instead of
// wrapping. With size 100, 1 - 3 gives 0 and 98 + 3 gives 99.
std::uint64_t clamped_offset(std::uint64_t at, std::int64_t offset, std::uint64_t size) {
    const std::int64_t moved = static_cast<std::int64_t>(at) + offset;
    if (moved < 0) return 0;
    return std::min(static_cast<std::uint64_t>(moved), size - 1);
}

const json& entry_or_null(const json* list, std::size_t i) {
    if (list == nullptr || !list->is_array() || i >= list->size()) return null_json();
    return (*list)[i];
}

}  // namespace

std::expected<SourcePixel, std::string> point_to_source_pixel(const SmartRepairSettings& settings, const json& point) {
    const auto p = read_repair_point(point);
    if (!p) return fail(p.error());
    const json& model = source_model(settings);
    const auto w = unsigned_value(member(model, "w"));
    if (!w) return fail("Unsupported source width");
    const auto h = unsigned_value(member(model, "h"));
    if (!h) return fail("Unsupported source height");
    return SourcePixel{pixel_index(*w, p->x, settings.width), pixel_index(*h, p->y, settings.height), *w};
}

// Nine samples, the pixel and its neighbours at the vote radius, each add to their group's tally,
// the centre counting double. A centre labelled 2 with three neighbours labelled 1 gives tallies
// of 2 and 3, so index 0 wins. No value means there is no label plane.
std::expected<std::optional<std::size_t>, std::string> vote_source_region(const SmartRepairSettings& settings,
                                                                          const json& point) {
    if (settings.source.label_plane == nullptr) return std::nullopt;
    const auto pixel = point_to_source_pixel(settings, point);
    if (!pixel) return fail(pixel.error());
    const json& model = source_model(settings);
    const std::uint64_t height = unsigned_value(member(model, "h")).value_or(0);
    const json* ids = member(model, "sourceIds");
    const std::size_t regions = ids != nullptr && ids->is_array() ? ids->size() : 0;
    const auto radius = read_number_setting(model, "voteRadius", 1.0);
    if (!radius) return fail(radius.error());
    // The negated range also refuses NaN, and the floor test refuses fractions.
    if (!(*radius >= 0.0 && *radius <= kMaxVoteRadius) || std::floor(*radius) != *radius) {
        return fail("Unsupported source vote radius");
    }
    const auto v = static_cast<std::int64_t>(*radius);
    const std::vector<std::uint8_t>& plane = *settings.source.label_plane;
    std::array<std::uint32_t, kMaxSourceRegions> tally{};
    bool labelled = false;
    // Clamping repeats edge pixels near a border, so these can vote more than once. With radius 0
    // all nine samples are the same pixel.
    for (const std::int64_t dy : {-v, std::int64_t{0}, v}) {
        for (const std::int64_t dx : {-v, std::int64_t{0}, v}) {
            const std::uint64_t column = clamped_offset(pixel->column, dx, pixel->map_width);
            const std::uint64_t row = clamped_offset(pixel->row, dy, height);
            const std::uint8_t label = plane[row * pixel->map_width + column];
            if (label == 0) continue;
            // Labels are one more than an index into "sourceIds", so a larger one has no group to
            // stand for.
            if (label > regions) return fail("Unsupported source label");
            tally[label - 1] += (v == 0 || (dx == 0 && dy == 0)) ? 2 : 1;
            labelled = true;
        }
    }
    // A point with no labelled pixel around it gets the first group, not an empty answer.
    if (regions < 2 || !labelled) return std::optional<std::size_t>(0);
    std::size_t best = 0;
    // The strict comparison gives a tie to the lower index.
    for (std::size_t i = 1; i < regions; ++i) {
        if (tally[i] > tally[best]) best = i;
    }
    return std::optional<std::size_t>(best);
}

std::expected<json, std::string> source_color_id(const SmartRepairSettings& settings, const json& point) {
    const auto region = vote_source_region(settings, point);
    if (!region) return fail(region.error());
    if (!region->has_value()) return json();
    return entry_or_null(member(source_model(settings), "sourceIds"), **region);
}

std::expected<json, std::string> source_region_value(const SmartRepairSettings& settings, const json& point) {
    if (settings.source.label_plane == nullptr) return json();
    const auto region = vote_source_region(settings, point);
    if (!region) return fail(region.error());
    if (!region->has_value()) return json();
    return entry_or_null(member(source_model(settings), "layerForGroup"), **region);
}

std::expected<double, std::string> distance_to_source_path(const SourcePaths& paths, const json& point) {
    const auto p = read_repair_point(point);
    if (!p) return fail(p.error());
    const SegmentHit hit = nearest_segment_point(paths.segments, p->x, p->y);
    // Infinity for an outline without segments makes "near the outline" tests fail.
    return hit.found ? hit.distance : std::numeric_limits<double>::infinity();
}

namespace {

double outline_distance_at(const SourcePaths& paths, PlanePoint p) {
    const SegmentHit hit = nearest_segment_point(paths.segments, p.x, p.y);
    return hit.found ? hit.distance : std::numeric_limits<double>::infinity();
}

// The domain rule past the outline distance `d` of centre p, for a stone of hole radius r.
bool in_domain_at(const SmartRepairSettings& settings, PlanePoint p, double d, double r) {
    const bool inside = rings_contain(settings.paths->crossings, p.x, p.y);
    if (!(d <= kOutlineTolerance || inside)) return false;
    if (r <= settings.standard_hole_radius) return true;
    // A larger stone must lie deeper by a share of its extra radius, from 0.3 at detail 0 to the
    // whole at detail 100. At detail 50, radius 1.5 against a standard 1.0 needs 0.65 * 0.5 =
    // 0.325.
    return (0.3 + 0.7 * settings.detail / 100.0) * (r - settings.standard_hole_radius) <= d + kOutlineTolerance;
}

}  // namespace

std::expected<bool, std::string> point_in_source_domain(const SmartRepairSettings& settings, const json& stone) {
    if (settings.paths == nullptr) return true;
    const auto p = read_repair_point(stone);
    if (!p) return fail(p.error());
    const double d = outline_distance_at(*settings.paths, *p);
    const bool inside = rings_contain(settings.paths->crossings, p->x, p->y);
    // Tested before the hole radius is read, so a stone outside the domain is refused even when
    // its radius is unreadable.
    if (!(d <= kOutlineTolerance || inside)) return false;
    const auto r = repair_hole_radius(stone, settings.options);
    if (!r) return fail(r.error());
    return in_domain_at(settings, *p, d, *r);
}

bool json_color_member(const json& stone, std::span<const json> list) {
    const json* color = member(stone, "color");
    if (color == nullptr || list.empty()) return false;
    for (const json& entry : list) {
        // Numbers compare by value, so 1 matches 1.0; other kinds must be exactly equal.
        if (color->is_number() ? entry.is_number() && entry.get<double>() == color->get<double>()
                               : json_equal_exact(*color, entry)) {
            return true;
        }
    }
    return false;
}

// `reference` is the stone's original when it was moved and null when it was added; it brings in
// two further rules, on colour group and on outline distance.
std::expected<bool, std::string> stone_source_color(const SmartRepairSettings& settings, const json& stone,
                                                    const json* reference) {
    const auto p = read_repair_point(stone);
    if (!p) return fail(p.error());
    const auto r = repair_hole_radius(stone, settings.options);
    if (!r) return fail(r.error());
    // The whole hole must lie in the frame: radius 1 in width 100 allows x from 1 to 99.
    if (!(*r <= p->x && p->x <= settings.width - *r && *r <= p->y && p->y <= settings.height - *r)) return false;
    // The stone's outline distance serves the domain rule and the reference comparison below.
    const double own = settings.paths != nullptr ? outline_distance_at(*settings.paths, *p) : 0.0;
    if (settings.paths != nullptr && !in_domain_at(settings, *p, own, *r)) return false;
    const json& model = source_model(settings);
    if (json_truthy(member(model, "ambiguousColors"))) return false;
    if (const json* excluded = member(model, "excludedColors"); excluded != nullptr && excluded->is_array()) {
        if (json_color_member(stone, excluded->get_ref<const json::array_t&>())) return false;
    }
    if (settings.source.label_plane != nullptr) {
        const auto value = source_region_value(settings, stone);
        if (!value) return fail(value.error());
        // Refuses a group without a layer, whether its entry is null or negative.
        if (!value->is_number() || !(value->get<double>() >= 0.0)) return false;
        const json* color = member(stone, "color");
        if (color == nullptr || !repair_values_equal(*color, *value)) return false;
        // Groups can share one layer value, so the layer test alone would let a moved stone cross
        // into another group.
        const json* wanted = reference != nullptr ? member(*reference, "sourceColorId") : nullptr;
        if (json_truthy(wanted)) {
            const auto id = source_color_id(settings, stone);
            if (!id) return fail(id.error());
            if (!json_equal_exact(*id, *wanted)) return false;
        }
    }
    if (reference != nullptr && settings.paths != nullptr) {
        const auto o = distance_to_source_path(*settings.paths, *reference);
        if (!o) return fail(o.error());
        // A stone that began near the outline may not drift inward: at pitch 3, one that started
        // within 0.9 may end at most 0.06 farther away.
        if (*o < 0.3 * settings.pitch && own > *o + 0.02 * settings.pitch) return false;
    }
    return true;
}

// Density shrinks the distance by its square root, as it counts stones per area. Radii 1 and 1
// with gap 0.2 give 2.2 at density 100 and 2.0 at 121.
std::expected<double, std::string> pair_spacing_distance(const SmartRepairSettings& settings, const json& a,
                                                         const json& b) {
    const auto ra = repair_hole_radius(a, settings.options);
    if (!ra) return fail(ra.error());
    const auto rb = repair_hole_radius(b, settings.options);
    if (!rb) return fail(rb.error());
    return (*ra + *rb + settings.gap) / std::sqrt(settings.density / 100.0);
}

}  // namespace corv
