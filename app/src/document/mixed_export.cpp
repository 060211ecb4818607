/*
 * Exports a project with mixed stone sizes as SVG, CSV or PNG bytes, and refuses layouts whose
 * holes fail inspection. export_mixed_layout_g155 drives the work: it validates the size record
 * and resolves the radii, inspects all stones, then produces the chosen format. SVG and CSV go
 * through run_mixed_size_validation with different operations, whereas PNG goes to a renderer
 * supplied by the caller. The result carries the model's owner, session and revision.
 * stone_hole_radii also covers uniform projects, giving every stone the same radius.
 */
#include "document/mixed_export.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "document/read_reply.hpp"
#include "spacing/mixed_hole_radius.hpp"
#include "spacing/mixed_size_validation.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/stone_sizes.hpp"
#include "common/stone_protection.hpp"

namespace corv {

using nlohmann::json;

namespace {

constexpr std::string_view kExportNumeric = "Invalid native export numeric setting";

// Missing or non-array stones read as an empty list, so callers can iterate without checks. The
// result may refer into the model and must not outlive it.
const json& project_stones_of(const DocumentOwnerModel& model) {
    return model.stones && model.stones->is_array() ? *model.stones : empty_array();
}
const json& layers_of(const DocumentOwnerModel& model) {
    return model.layers && model.layers->is_array() ? *model.layers : empty_array();
}

}  // namespace

// A pass flag alone is not enough: the report must have checked exactly `stones` stones, so 9
// checked out of 10 fails. A missing "truncated" is accepted; only true rejects.
bool mixed_report_passes_all(const json& report, std::size_t stones) {
    if (!report.is_object()) return false;
    const json* pass = member(report, "pass");
    const auto checked = unsigned_value(member(report, "checked"));
    const json* truncated = member(report, "truncated");
    return is_true_boolean(pass) && checked && *checked == stones &&
           !(is_true_boolean(truncated));
}

std::expected<void, std::string> check_cutting_export_cancelled(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kCuttingExportCancelled);
    return {};
}

// Returns one radius per stone in stone order, so index i belongs to stones[i]. The first stone
// that cannot be resolved discards the whole list, and a non-array input gives an empty one.
std::expected<std::vector<double>, std::string> collect_mixed_hole_radii(const json& stones, const json& record,
                                                                         const DocumentOwnerModel& model) {
    std::vector<double> radii;
    if (!stones.is_array()) return radii;
    radii.reserve(stones.size());
    const std::uint64_t palette = layers_of(model).size();
    StoneSizeMemo memo;
    for (const json& stone : stones) {
        auto r = resolve_object_hole_radius(stone, record, palette, &memo);
        if (!r) return std::unexpected(std::move(r.error()));
        radii.push_back(*r);
    }
    return radii;
}

// Checks the record and the options first, then every owner, and only then resolves the stones, so
// a bad owner is reported even when no stone uses it.
std::expected<std::vector<double>, std::string> read_mixed_project_g155(const DocumentOwnerModel& model) {
    if (!model.mixed) return fail("Missing retained mixed size owner");
    const json& record = *model.mixed;
    const json* objects = member(record, "objects");
    if (objects == nullptr || !objects->is_object()) return fail("Missing retained mixed owners");
    const json& options = model.options ? *model.options : null_json();
    // `options.is_object()` stands before the option lookups. Missing density or spacing leads to
    // rejection as well, since each must be present with its exact value.
    const bool accepted = number_equals(member(record, "version"), 1.0) && objects->size() <= kMaxMixedOwners &&
                          options.is_object() && number_equals(member(options, "density"), 100.0) &&
                          number_equals(member(options, "spaceX"), 0.0) &&
                          number_equals(member(options, "spaceY"), 0.0);
    if (!accepted)
        return fail("Retained mixed export requires its accepted owner model, full density and zero axis spacing");
    for (auto it = objects->begin(); it != objects->end(); ++it) {
        const std::string& key = it.key();
        if (!(key == "image" || is_prefixed_id(key, "t65-") || match_rr06_stone_size(key, record)))
            return fail("Invalid retained mixed owner identity");
        // A minimal stone naming just this owner lets the catalogue lookup test the owner's size
        // on its own.
        json probe = json::object();
        probe["owner70a"] = key;
        auto size = read_stone_size_catalog(probe, record);
        if (!size) return std::unexpected(std::move(size.error()));
    }
    return collect_mixed_hole_radii(project_stones_of(model), record, model);
}

// A missing value, a non-number and a non-finite number all give the same error.
std::expected<double, std::string> read_export_number(const json* v) {
    if (v == nullptr || !v->is_number()) return fail(kExportNumeric);
    const double x = v->get<double>();
    if (!std::isfinite(x)) return fail(kExportNumeric);
    return x;
}

// The hole is wider than the stone by the extra: diameter 3 with holeExtra 0.2 gives 3.2, which
// stone_hole_radii halves to 1.6.
std::expected<double, std::string> export_hole_diameter(const json& settings) {
    auto diameter = read_export_number(member(settings, "diameter"));
    if (!diameter) return diameter;
    auto extra = read_export_number(member(settings, "holeExtra"));
    if (!extra) return extra;
    return *diameter + *extra;
}

// Either branch yields one entry per stone, so callers need not know which kind of project they
// hold.
std::expected<std::vector<double>, std::string> stone_hole_radii(const DocumentOwnerModel& model) {
    if (model.mixed) return read_mixed_project_g155(model);
    auto hole = export_hole_diameter(model.options ? *model.options : null_json());
    if (!hole) return std::unexpected(std::move(hole.error()));
    return std::vector<double>(project_stones_of(model).size(), *hole / 2.0);
}

// Keeps the order of the stones. One whose "color" is not an unsigned index of an existing layer
// is dropped silently: with three layers, only 0, 1 and 2 can be kept.
json collect_visible_mixed_stones(const json& stones, const json& layers) {
    json out = json::array();
    if (!stones.is_array() || !layers.is_array()) return out;
    for (const json& stone : stones) {
        const auto index = unsigned_value(member(stone, "color"));
        if (!index || *index >= layers.size()) continue;
        const json& layer = layers[static_cast<std::size_t>(*index)];
        if (layer_is_explicitly_shown(layer)) out.push_back(stone);
    }
    return out;
}

// Shared by the inspect, svg and materials operations, which differ in the stones passed, the
// operation name and the mirror flag. An absent size record or options object is passed on as JSON
// null.
std::expected<RadiusRequest, std::string> build_mixed_radius_request(const DocumentOwnerModel& model,
                                                                     const json& stones, std::string_view operation,
                                                                     bool mirror) {
    // The fields a request read from JSON would hold, without copying 50,000 stones twice: the
    // reader's only check of these values is that the stones and layers are sequences.
    if (!json_is_array(stones)) return fail("Invalid retained mixed export contract");
    RadiusRequest request;
    request.schema = 1;
    request.algorithm = kRadiusAlgorithm;
    request.operation = operation;
    request.points = borrow_plain_json(stones);
    request.options = borrow_plain_json(model.options ? *model.options : null_json());
    request.model = borrow_plain_json(model.mixed ? *model.mixed : null_json());
    request.layers = borrow_plain_json(layers_of(model));
    request.mirror = mirror;
    return request;
}

// Each row is preceded by its line break, so the text ends without one and an empty list yields
// the header alone. One malformed row fails the whole table rather than being left out.
std::expected<std::string, std::string> write_mixed_materials_csv(const json& rows, const CancelFlag& cancel) {
    if (!rows.is_array()) return fail("Missing mixed materials");
    std::string csv = "Color,Stone size,Hole diameter mm,Quantity";
    for (const json& row : rows) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        const json* color = member(row, "color");
        const json* size = member(row, "size");
        const json* hole = member(row, "holeMM");
        const auto quantity = unsigned_value(member(row, "quantity"));
        if (color == nullptr || !color->is_string() || size == nullptr || !size->is_string() || !is_finite_number(hole) ||
            !quantity)
            return fail("Missing mixed materials");
        csv += "\r\n";
        csv += color->get_ref<const std::string&>();
        csv += ',';
        csv += size->get_ref<const std::string&>();
        csv += ',';
        append_ecmascript_number_text(csv, hole->get<double>());
        csv += ',';
        append_decimal(csv, *quantity);
    }
    return csv;
}

std::expected<MixedExportResult, std::string> export_mixed_layout_g155(const DocumentOwnerModel& model, int format,
                                                                       bool mirror, const CancelFlag& cancel,
                                                                       const MixedPngRenderer& render_png) {
    if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    // Needed for every format although only PNG uses the radii, because this call also validates
    // the record, its owners and the options.
    auto radii = read_mixed_project_g155(model);
    if (!radii) return std::unexpected(std::move(radii.error()));
    const json& stones = project_stones_of(model);

    // Inspects all stones, hidden ones included, so an overlap on a hidden layer blocks the export
    // too. Mirroring is left off for this check.
    auto inspect = build_mixed_radius_request(model, stones, "inspect", false);
    if (!inspect) return std::unexpected(std::move(inspect.error()));
    auto report = run_mixed_size_validation(*inspect, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!mixed_report_passes_all(*report, stones.size()))
        return fail("Mixed export rejected overlapping or out-of-frame holes; document retained");

    // Guards against an empty export in every format, but only CSV is built from this list; SVG
    // and PNG receive all stones together with the layers.
    const json visible = collect_visible_mixed_stones(stones, layers_of(model));
    if (visible.empty()) return fail("No visible mixed stones to export");

    MixedExportResult result;
    switch (format) {
        case static_cast<int>(MixedExportFormat::svg): {
            // The preview writer escapes every identity, colour and size name itself.
            auto request = build_mixed_radius_request(model, stones, "svg", mirror);
            if (!request) return std::unexpected(std::move(request.error()));
            auto svg = run_mixed_size_validation(*request, cancel);
            if (!svg) return std::unexpected(std::move(svg.error()));
            if (!svg->is_string()) return fail("Missing native mixed SVG");
            // Moves the text out of the reply to avoid copying a large string; `svg` must not be
            // read afterwards.
            result.bytes = std::move(svg->get_ref<std::string&>());
            result.format = "svg";
            break;
        }
        case static_cast<int>(MixedExportFormat::csv): {
            // Passing the visible stones keeps hidden layers out of the quantities.
            auto request = build_mixed_radius_request(model, visible, "materials", false);
            if (!request) return std::unexpected(std::move(request.error()));
            auto rows = run_mixed_size_validation(*request, cancel);
            if (!rows) return std::unexpected(std::move(rows.error()));
            auto csv = write_mixed_materials_csv(*rows, cancel);
            if (!csv) return std::unexpected(std::move(csv.error()));
            result.bytes = std::move(*csv);
            result.format = "csv";
            break;
        }
        case static_cast<int>(MixedExportFormat::png): {
            // The renderer is optional, so its absence is reported as an error instead of calling
            // an empty one.
            if (!render_png) return fail(kMixedPngUnavailable);
            auto png = render_png(model.options ? *model.options : null_json(), stones, layers_of(model), *radii,
                                  mirror, cancel);
            if (!png) return std::unexpected(std::move(png.error()));
            result.bytes = std::move(*png);
            result.format = "png";
            break;
        }
        // Reached only after the inspection, so a layout with bad holes reports that before an
        // unsupported format.
        default: return fail("Route through native export authority");
    }
    // Catches a cancellation that arrived during the last step; the finished bytes are then
    // dropped.
    if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    if (result.bytes.size() > kMaxMixedExportBytes) return fail("Mixed export output exceeds supported bound");
    // Ties the bytes to the state of the model they were made from.
    result.owner = model.owner;
    result.session = model.session;
    result.revision = model.revision;
    return result;
}

}  // namespace corv
