/*
 * Turns JSON options and a source model into one checked settings record, and holds the small
 * helpers that read, copy and poll it. The order is fixed: the six physical numbers are read with
 * their defaults, the gap is raised to its floor, the ranges are checked, and only then are pitch
 * and hole radius derived. The outline is indexed after that because its index takes the pitch,
 * and a label plane, where there is one, is checked against the model last. The first failure ends
 * the work with its sentence, so a partly filled record never gets out.
 */
#include "repair/smart_repair_settings.hpp"

#include <cmath>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "repair/repair_rules.hpp"
#include "repair/repair_stones_settings.hpp"

namespace corv {
namespace {

using nlohmann::json;

std::string setting_sentence(std::string_view key) { return "Unsupported Smart Repair setting: " + std::string(key); }

// The outline of the source model: each path an array of at least 3 readable points, within the
// path and point budgets. Null when the model has no non-empty "paths" array.
std::expected<std::shared_ptr<const SourcePaths>, std::string> index_source_paths(const json& model, double pitch) {
    const json* paths = member(model, "paths");
    // A missing outline is a success holding a null pointer, not an error, so callers must test
    // the pointer as well as the result.
    if (paths == nullptr || !paths->is_array() || paths->empty()) return nullptr;
    std::vector<PlaneRing> rings;
    rings.reserve(paths->size());
    std::size_t total = 0;
    for (const json& path : *paths) {
        if (!path.is_array()) return fail("Unsupported Smart Repair path");
        // The running total is raised before the test, so an oversized path is refused before its
        // points are read. The path count is tested here too, so a model with 4097 paths fails at
        // its first one.
        total += path.size();
        if (path.size() < 3 || paths->size() > kMaxSourcePaths || total > kMaxSourcePathPoints) {
            return fail("Smart Repair source path budget exceeded");
        }
        const auto& elements = path.get_ref<const json::array_t&>();
        auto ring = collect_path_points(elements);
        if (!ring) return std::unexpected(std::move(ring.error()));
        rings.push_back(std::move(*ring));
    }
    auto index = std::make_shared<SourcePaths>(SourcePaths{build_segment_index(rings, pitch), build_ring_crossings(rings)});
    return std::shared_ptr<const SourcePaths>(std::move(index));
}

// Runs only when a label plane exists; a model without one may leave out all the members read
// here.
std::expected<void, std::string> check_label_plane(const json& model, const std::vector<std::uint8_t>& plane) {
    const auto w = unsigned_value(member(model, "w"));
    if (!w) return fail("Unsupported source width");
    const auto h = unsigned_value(member(model, "h"));
    if (!h) return fail("Unsupported source height");
    // Dividing the budget instead of multiplying the sides keeps huge values from wrapping, and
    // the zero tests must come first to protect the division. With w = 3000 the quotient is 1333,
    // so h = 1333 passes and h = 1334 fails.
    if (*w == 0 || *h == 0 || *w > kMaxSourceMapPixels || *h > kMaxSourceMapPixels / *w) {
        return fail("Smart Repair source map budget exceeded");
    }
    if (plane.size() != *w * *h) return fail("Unsupported source-region transport");
    const json* ids = member(model, "sourceIds");
    const json* layers = member(model, "layerForGroup");
    // The two arrays run in parallel, one layer entry for each region id, so unequal lengths are
    // refused.
    if (ids == nullptr || !ids->is_array() || ids->empty() || ids->size() > kMaxSourceRegions || layers == nullptr ||
        !layers->is_array() || layers->size() != ids->size()) {
        return fail("Unsupported source-region identities");
    }
    return {};
}

}  // namespace

std::expected<double, std::string> read_number_setting(const json& options, std::string_view key, double fallback) {
    const json* value = member(options, key);
    if (value == nullptr) return fallback;
    if (!value->is_number() || !std::isfinite(value->get<double>())) return fail(setting_sentence(key));
    return value->get<double>();
}

std::expected<RepairPhysicalNumbers, std::string> read_repair_physical_numbers(const json& options) {
    RepairPhysicalNumbers n;
    const struct {
        const char* key;
        double fallback;
        double* out;
    } fields[] = {{"width", 203.2, &n.width},       {"height", 203.2, &n.height},
                  {"diameter", 2.8, &n.diameter},   {"holeExtra", 0.2, &n.hole_extra},
                  {"density", 100.0, &n.density},   {"gap", 0.9, &n.gap}};
    for (const auto& field : fields) {
        const auto value = read_number_setting(options, field.key, field.fallback);
        if (!value) return fail(value.error());
        *field.out = *value;
    }
    // The floor depends on the hole radius, so it is applied only once diameter and holeExtra are
    // both read. The defaults give a radius of (2.8 + 0.2) / 2 = 1.5.
    n.gap = std::max(n.gap, minimum_repair_gap((n.diameter + n.hole_extra) / 2.0));
    return n;
}

std::expected<void, std::string> check_repair_physical_ranges(const RepairPhysicalNumbers& n) {
    const struct {
        const char* key;
        double value;
        double low;
        double high;
    } ranges[] = {{"width", n.width, 10.0, 600.0},       {"height", n.height, 10.0, 600.0},
                  {"diameter", n.diameter, 0.8, 12.0},   {"holeExtra", n.hole_extra, 0.0, 2.0},
                  {"density", n.density, 10.0, 100.0},   {"gap", n.gap, 0.0, 10.0}};
    for (const auto& range : ranges) {
        // Written as a negated inclusion so that a NaN, which fails both comparisons, is refused
        // too.
        if (!(range.value >= range.low && range.value <= range.high)) return fail(setting_sentence(range.key));
    }
    return {};
}

std::expected<SmartRepairSettings, std::string> read_smart_repair_settings(const json& options,
                                                                           const SmartRepairSource& source,
                                                                           CancelFlag cancel) {
    const auto numbers = read_repair_physical_numbers(options);
    if (!numbers) return fail(numbers.error());
    if (auto in_range = check_repair_physical_ranges(*numbers); !in_range) return fail(in_range.error());
    SmartRepairSettings settings;
    // Anything but an object becomes an empty one, since the keyed assignments below would throw
    // on an array or a string.
    settings.options = options.is_object() ? options : json::object();
    // Writing the numbers back lets later readers of the options see the defaults and the raised
    // gap instead of the raw input.
    settings.options["width"] = numbers->width;
    settings.options["height"] = numbers->height;
    settings.options["diameter"] = numbers->diameter;
    settings.options["holeExtra"] = numbers->hole_extra;
    settings.options["density"] = numbers->density;
    settings.options["gap"] = numbers->gap;
    const auto detail = read_number_setting(options, "detail", 65.0);
    if (!detail) return fail(detail.error());
    settings.width = numbers->width;
    settings.height = numbers->height;
    settings.gap = numbers->gap;
    settings.density = numbers->density;
    settings.detail = *detail;
    // The range check has already held density to at least 10, so the divisor is never zero. With
    // diameter 2.8, holeExtra 0.2 and an effective gap of 0.9, density 100 gives 3.9 and density
    // 25 gives 7.8.
    settings.pitch = (numbers->diameter + numbers->hole_extra + numbers->gap) / std::sqrt(numbers->density / 100.0);
    settings.standard_hole_radius = (numbers->diameter + numbers->hole_extra) / 2.0;
    settings.source = source;
    // A source without a model takes the empty one, so the dereference below always has an object
    // behind it.
    if (settings.source.model == nullptr) settings.source.model = empty_smart_repair_source().model;
    const json& model = *settings.source.model;
    auto paths = index_source_paths(model, settings.pitch);
    if (!paths) return std::unexpected(std::move(paths.error()));
    settings.paths = std::move(*paths);
    if (settings.source.label_plane != nullptr) {
        if (auto plane = check_label_plane(model, *settings.source.label_plane); !plane) {
            return fail(plane.error());
        }
    }
    settings.cancel = std::move(cancel);
    return settings;
}

std::expected<SmartRepairSettings, std::string> check_repair_settings(const json& options, CancelFlag cancel) {
    return read_smart_repair_settings(options, empty_smart_repair_source(), std::move(cancel));
}

// Cancellation is cooperative: long loops must call this themselves and pass the failure on, as
// the pixel labelling does before each block of 1024 pixels.
std::expected<void, std::string> check_repair_cancelled(const SmartRepairSettings& settings) {
    if (is_cancelled(settings.cancel)) return fail("Smart Repair cancelled");
    return {};
}

SmartRepairSettings clone_json_record(const SmartRepairSettings& settings, CancelFlag cancel) {
    SmartRepairSettings copy = settings;
    // The copy answers to the flag passed in, no longer to the one it was copied with.
    copy.cancel = std::move(cancel);
    return copy;
}

// An empty span gives an empty ring; the minimum of three points is the caller's rule, kept in
// index_source_paths.
std::expected<PlaneRing, std::string> collect_path_points(std::span<const json> points) {
    PlaneRing ring;
    ring.reserve(points.size());
    for (const json& point : points) {
        const auto p = read_repair_point(point);
        if (!p) return fail(p.error());
        ring.push_back(*p);
    }
    return ring;
}

bool source_ids_length_differs(const json& source, std::size_t n) {
    const json* ids = member(source, "sourceIds");
    // A missing or non-array member counts as differing, so false guarantees an array of exactly n
    // entries.
    return ids == nullptr || !ids->is_array() || ids->size() != n;
}

}  // namespace corv
