/*
 * Turns one committed layout into the bytes of a file: SVG circles, a PNG picture, a CSV bill of
 * stones, or the output of the builders for aligned materials, cut-test cards and mixed sizes.
 * Validation comes first and the writers lean on it, since they dereference settings without
 * testing for null. What does not branch off to another builder is the plain layout: stones on
 * hidden layers are set aside, and SVG and PNG go on only if the visible holes pass a precision
 * inspection or, failing that, the legacy grid certification. Stones refer to layers by index, so
 * the order of the layers carries meaning.
 */
#include "export/layout_export.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/physical_settings.hpp"
#include "common/project_formats.hpp"
#include "common/stone_sizes.hpp"
#include "common/utf8_text.hpp"
#include "common/stone_protection.hpp"
#include "document/grid_certification.hpp"
#include "document/mixed_export.hpp"
#include "export/aligned_materials.hpp"
#include "export/cut_test_cards.hpp"
#include "export/mixed_layout_export.hpp"
#include "export/png_render.hpp"
#include "outline/precision_contract.hpp"
#include "spacing/xml_escape.hpp"

namespace corv {

using nlohmann::json;

namespace {

// One sentence serves for too many stones, no layers, too many layers and a malformed layer alike.
constexpr std::string_view kPalette = "Invalid native export palette/layout";

// Checked in this order; every bound is inclusive.
constexpr SettingRange kNumericSettings[] = {
    design_setting_range("width"),    design_setting_range("height"),   design_setting_range("diameter"),
    design_setting_range("holeExtra"), design_setting_range("gap"),     design_setting_range("density"),
    design_setting_range("bagPrice"), design_setting_range("bagQty"),
};

// The settings copied into a precision request. They are dereferenced there without a null test,
// so a key added here must also stand in kNumericSettings, which is read first.
constexpr std::string_view kOptionKeys[] = {"width", "height", "diameter", "holeExtra", "gap", "density"};

// Checks the optional record of a calibrated hole against the current settings. Without the record
// there is nothing to check, but a record that is present, even as null, has to be complete. Call
// it only after the numeric settings were read, because diameter and holeExtra are dereferenced
// directly.
std::expected<void, std::string> check_calibration(const json& settings) {
    const auto entry = settings.find("templateHole70s");
    if (entry == settings.end()) return {};
    constexpr std::string_view kInconsistent = "Inconsistent native cutting-hole calibration";
    const json& record = *entry;
    if (!record.is_object()) return fail(kInconsistent);
    const json* version = member(record, "version");
    const json* stone = member(record, "stoneDiameter");
    const json* hole = member(record, "holeDiameter");
    const json* profile = member(record, "profile");
    const double diameter = member(settings, "diameter")->get<double>();
    const double extra = member(settings, "holeExtra")->get<double>();
    // Each null and type test stands before the read it guards, so the order inside this chain
    // matters. The stone diameter must equal the setting exactly, while the hole gets a tolerance
    // because it is compared with a sum. The profile's length counts UTF-16 units, so a character
    // outside the basic plane counts as two.
    const bool consistent = version != nullptr && version->is_number() && version->get<double>() == 1.0 &&
                            stone != nullptr && stone->is_number() && stone->get<double>() == diameter &&
                            hole != nullptr && hole->is_number() &&
                            !calibration_hole_mismatch(hole->get<double>(), diameter, extra) && profile != nullptr &&
                            profile->is_string() &&
                            utf16_length(profile->get_ref<const std::string&>()) <= kMaxCalibrationProfileUnits;
    if (!consistent) return fail(kInconsistent);
    return {};
}

bool layer_hidden(const json& layer) { return layer_is_hidden(layer); }

// Last step of both text writers: a text of exactly the limit still passes, and a cancel that came
// during writing discards the finished text.
std::expected<std::string, std::string> finish_text(std::string text, const CancelFlag& cancel) {
    if (text.size() > kMaxExportTextBytes) return fail("Native cutting output exceeds supported size");
    if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    return text;
}

// Writes one group per visible layer and one circle per stone in it. Centres and radius are taken
// as texts from the serialize report and copied unchanged, so no second formatting can alter their
// digits.
std::expected<std::string, std::string> write_layout_svg(const ExportInput& input, const json& options,
                                                         std::size_t visible, bool mirror, const CancelFlag& cancel) {
    const json& settings = shared_or_null(input.options);
    const json& stones = shared_array_or_empty(input.stones);
    const json& layers = shared_array_or_empty(input.layers);
    // All stones go in, hidden ones included, unlike the inspection in export_layout_g150, so that
    // entry s of the report belongs to stone s.
    auto request = build_export_precision_request(options, stones);
    if (!request) return std::unexpected(std::move(request.error()));
    auto report = run_precision_operation(std::move(*request), "serialize", mirror, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json* centers = member(*report, "centers");
    if (centers == nullptr || !centers->is_array()) return fail("Missing native export centers");
    const json* radius = member(*report, "radius");
    if (radius == nullptr || !radius->is_string()) return fail("Missing native cutting radius");
    // The loops below index centers by stone number, so a report of another length must be refused
    // here.
    if (centers->size() != stones.size()) return fail("Missing native export centers");

    const double width = member(settings, "width")->get<double>();
    const double height = member(settings, "height")->get<double>();
    const double diameter = member(settings, "diameter")->get<double>();
    // This sum is only for the description text; the circles use the radius of the report.
    const double hole = diameter + member(settings, "holeExtra")->get<double>();

    std::string svg;
    svg.reserve(256 + stones.size() * 64);
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    append_svg_sheet_opening(svg, ecmascript_number_text(width), ecmascript_number_text(height));
    svg += ">\n";
    svg += "<title>Corvenstead Divurarozo Rurade layout</title>\n<desc>";
    append_decimal(svg, static_cast<std::uint64_t>(visible));
    svg += " holes; ";
    append_ecmascript_number_text(svg, diameter);
    svg += " mm stone; " + format_two_decimals(hole) + " mm hole. Verify dimensions before cutting.</desc>\n";

    const std::string& r = radius->get_ref<const std::string&>();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (i > 0) svg += '\n';
        const json& layer = layers[i];
        // The line break is already written, so a hidden layer leaves an empty line. Ids keep the
        // layer's own position: with the first of two layers hidden, the only group is color-2.
        if (layer_hidden(layer)) continue;
        svg += "  <g id=\"color-";
        append_decimal(svg, static_cast<std::uint64_t>(i + 1));
        // The colour goes into the attribute without escaping, which relies on
        // validate_export_input having accepted only hex colours.
        svg += "\" fill=\"" + member(layer, "color")->get<std::string>() + "\">\n";
        bool first = true;
        for (std::size_t s = 0; s < stones.size(); ++s) {
            if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
            const auto index = unsigned_value(member(stones[s], "color"));
            // The stones are scanned once per visible layer, which keeps their stored order inside
            // each group.
            if (!index || *index != i) continue;
            const json* x = member((*centers)[s], "x");
            const json* y = member((*centers)[s], "y");
            if (x == nullptr || !x->is_string() || y == nullptr || !y->is_string())
                return fail("Missing native export centers");
            if (!first) svg += '\n';
            first = false;
            svg += "    <circle cx=\"" + x->get<std::string>() + "\" cy=\"" + y->get<std::string>() + "\" r=\"" + r +
                   "\"/>";
        }
        svg += "\n  </g>";
    }
    svg += "\n</svg>";
    return finish_text(std::move(svg), cancel);
}

// Writes a header and one row per visible layer, so two layers of the same colour give two rows,
// and a layer without stones gives a row with quantity 0. Rows are joined by CRLF, with none after
// the last.
std::expected<std::string, std::string> write_stone_bill(const ExportInput& input, const CancelFlag& cancel) {
    const json& settings = shared_or_null(input.options);
    const json& stones = shared_array_or_empty(input.stones);
    const json& layers = shared_array_or_empty(input.layers);
    const double diameter = member(settings, "diameter")->get<double>();
    const double hole = diameter + member(settings, "holeExtra")->get<double>();
    const double price = member(settings, "bagPrice")->get<double>();
    const double per_bag = member(settings, "bagQty")->get<double>();
    // The size goes into the row unquoted; validation has limited it to "custom" or a listed stone
    // size name.
    const std::string& size = member(settings, "size")->get_ref<const std::string&>();
    const std::string diameter_text = ecmascript_number_text(diameter);
    const std::string hole_text = format_two_decimals(hole);

    std::string csv = "Color,Stone size,Stone diameter mm,Hole diameter mm,Quantity,Estimated stone cost USD";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        if (layer_hidden(layers[i])) continue;
        const std::uint64_t quantity = count_stones_of_color(stones, i);
        // Bags are charged by the fraction used, not rounded up: at 12 a bag of 1440, a layer of
        // 720 stones costs 12 * 720 / 1440 = 6.
        const double cost = price * static_cast<double>(quantity) / per_bag;
        csv += "\r\n";
        csv += member(layers[i], "color")->get_ref<const std::string&>();
        csv += ',' + size + ',' + diameter_text + ',' + hole_text + ',';
        append_decimal(csv, quantity);
        csv += ',' + format_two_decimals(cost);
    }
    return finish_text(std::move(csv), cancel);
}


}  // namespace

std::expected<ExportFormat, std::string> read_export_format(const json& v, RepeatCursor) {
    return read_enum<ExportFormat>(v, kExportFormatNames);
}

std::string_view export_file_stem(ExportFormat format) {
    switch (format) {
        case ExportFormat::calibration: return "Corvenstead-cut-test";
        case ExportFormat::groups: return "Corvenstead-aligned-materials";
        // SVG, CSV and PNG share this stem and differ only in the extension added when saving.
        default: return "Corvenstead-native";
    }
}

// Returns true when something is wrong: not an array, an entry that is not an object, or a colour
// that is missing, not text or not hex. An empty array returns false, so the caller tests for that
// itself.
bool check_export_layers(const json& layers) {
    if (!layers.is_array()) return true;
    for (const json& layer : layers) {
        // The hidden flag is not checked: a project file may carry it as 1, "yes" or not at all,
        // the stage draws the layer by layer_is_hidden, and every export leaves it out by the same.
        if (!layer.is_object()) return true;
        const json* color = member(layer, "color");
        if (color == nullptr || !color->is_string()) return true;
        const std::string& text = color->get_ref<const std::string&>();
        if (!is_hex_color(text)) return true;
    }
    return false;
}

// Collects the distinct colour texts; entries without one are skipped. Texts are compared as they
// stand, so "#FF0000" and "#ff0000" count as two.
std::set<std::string> group_stones_by_color(const json& objects) {
    std::set<std::string> colours;
    if (!objects.is_array()) return colours;
    for (const json& object : objects) {
        const json* color = member(object, "color");
        if (color != nullptr && color->is_string()) colours.insert(color->get<std::string>());
    }
    return colours;
}

// Matches by layer index, not by colour text. A stone whose index cannot be read is left out of
// the count, but export_layout_g150 has refused such a stone before the bill is written.
std::uint64_t count_stones_of_color(const json& stones, std::uint64_t layer) {
    std::uint64_t count = 0;
    if (!stones.is_array()) return count;
    for (const json& stone : stones) {
        const auto index = unsigned_value(member(stone, "color"));
        if (index && *index == layer) ++count;
    }
    return count;
}

bool calibration_hole_mismatch(double hole_diameter, double diameter, double hole_extra) {
    // Written as a negated "within tolerance" so that NaN, for which every comparison is false,
    // counts as a mismatch.
    return !(std::fabs(hole_diameter - (diameter + hole_extra)) <= kCalibrationHoleTolerance);
}

// One matching key is enough; the answer decides which colour and layer limits
// validate_export_input applies.
bool has_rr06_size_objects(const json& mixed) {
    const json* objects = member(mixed, "objects");
    if (objects == nullptr || !objects->is_object()) return false;
    for (auto it = objects->begin(); it != objects->end(); ++it) {
        if (match_rr06_stone_size(it.key(), mixed)) return true;
    }
    return false;
}

std::expected<PrecisionRequest, std::string> build_export_precision_request(const json& options,
                                                                            const json& stones) {
    // The reader checks of the points only that they are a sequence; the request shares them
    // instead of holding two copies of every stone.
    if (!json_is_array(stones)) return fail("Unsupported native cutting precision contract");
    json request = json::object();
    request["schema"] = 1;
    request["algorithm"] = kPrecisionAlgorithm;
    // An empty array stands in for the points while the reader checks the rest; the real stones
    // are attached after it has succeeded.
    request["points"] = json::array();
    request["options"] = options;
    request["enabled"] = true;
    auto read = read_outline_request(request);
    if (!read) return fail("Unsupported native cutting precision contract");
    // Keep the array passed as stones alive and unchanged for as long as the request is in use,
    // since the points are shared with it.
    read->points = borrow_plain_json(stones);
    return read;
}

// Runs before any builder. The order counts: the numeric settings come first because the
// calibration check dereferences two of them, and the first failure decides the sentence.
std::expected<void, std::string> validate_export_input(const ExportInput& input, const CancelFlag& cancel) {
    if (auto c = check_cutting_export_cancelled(cancel); !c) return c;
    const json& settings = shared_or_null(input.options);
    for (const SettingRange& setting : kNumericSettings) {
        auto value = read_export_number(member(settings, setting.key));
        if (!value) return std::unexpected(std::move(value.error()));
        // The condition is negated as a whole, so a NaN fails it as well as a value outside the
        // range.
        if (!(*value >= setting.low && *value <= setting.high))
            return fail("Native export physical/pricing setting outside accepted bounds");
    }
    const json* size = member(settings, "size");
    if (size == nullptr || !size->is_string() ||
        (size->get_ref<const std::string&>() != "custom" && !find_stone_size_name(size->get_ref<const std::string&>())))
        return fail("Invalid native export stone-size identity");
    if (auto calibration = check_calibration(settings); !calibration) return calibration;

    const json& layers = shared_array_or_empty(input.layers);
    std::size_t limit = kMaxExportLayers;
    // Layouts with objects of a matching size have two limits, one on distinct colours and one on
    // layers, because several layers may share a colour there.
    if (input.mixed && has_rr06_size_objects(*input.mixed)) {
        if (group_stones_by_color(layers).size() > kMaxSizeLayerExportColours)
            return fail("Native export exceeds the supported color budget");
        limit = kMaxSizeLayerExportLayers;
    }
    // The original pointer is tested again because shared_array_or_empty would hide a missing or
    // wrongly typed value behind an empty array. Having no stones is not refused here, as a bill
    // may still be written without them.
    const bool layers_valid = input.layers && input.layers->is_array() && !check_export_layers(*input.layers);
    if (shared_array_or_empty(input.stones).size() > kMaxExportStones || layers.empty() || layers.size() > limit || !layers_valid)
        return fail(kPalette);
    return {};
}

// Validates, hands special cases to their own builders, then filters, inspects and writes the
// plain layout. The inspection comes before any SVG or PNG is made, so holes that fail both checks
// never reach a file.
std::expected<ExportFile, std::string> export_layout_g150(ExportInput input, ExportFormat format, bool mirror,
                                                          const CancelFlag& cancel, const KnownInspection* known) {
    if (auto valid = validate_export_input(input, cancel); !valid) return std::unexpected(std::move(valid.error()));
    switch (format) {
        case ExportFormat::groups: return export_aligned_materials(input, mirror, cancel);
        case ExportFormat::calibration: return export_cut_test_cards(input, cancel);
        default: break;
    }
    // This stands after the switch, so aligned materials and cut-test cards are built by their own
    // code for mixed layouts too. The format crosses as its enumerator's number, so reordering the
    // enumerators changes what the mixed builder receives.
    if (input.mixed) return export_mixed_layout(input, static_cast<int>(format), mirror, cancel);

    const json& settings = shared_or_null(input.options);
    const json& stones = shared_array_or_empty(input.stones);
    const json& layers = shared_array_or_empty(input.layers);
    json visible = json::array();
    for (const json& stone : stones) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        const auto index = unsigned_value(member(stone, "color"));
        // Every stone is checked, even for CSV and even if its layer is hidden: with three layers,
        // index 3 is refused. This also keeps the lookup in the next step within the array.
        if (!index || *index >= layers.size()) return fail("Invalid native export color index");
        if (!layer_hidden(layers[static_cast<std::size_t>(*index)])) visible.push_back(stone);
    }
    // CSV is exempt, so a layout with nothing visible still gives a bill.
    if (format != ExportFormat::csv && visible.empty()) return fail("There are no visible native stones to export");

    if (format == ExportFormat::csv) {
        auto csv = write_stone_bill(input, cancel);
        if (!csv) return std::unexpected(std::move(csv.error()));
        return export_file_of(input, std::move(*csv), "csv");
    }

    json options = json::object();
    for (const std::string_view key : kOptionKeys) options[std::string(key)] = *member(settings, key);
    // Only visible holes are inspected, so a hidden stone overlapping a visible one does not block
    // the export.
    auto request = build_export_precision_request(options, visible);
    if (!request) return std::unexpected(std::move(request.error()));
    // The empty error is a placeholder; both branches below assign the report before it is read.
    std::expected<json, std::string> report = std::unexpected(std::string());
    // A report made earlier is reused only if it belongs to this very request. That path skips the
    // operation that takes the cancel flag, hence its own check.
    if (known != nullptr && same_inspection(*known, *request)) {
        if (auto c = check_cutting_export_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
        report = *known->report;
    } else {
        report = run_precision_operation(std::move(*request), "inspect", false, cancel);
    }
    if (!report) return std::unexpected(std::move(report.error()));
    const json* pass = member(*report, "pass");
    // A missing or non-boolean pass counts as not passed. The layout then has one more chance, the
    // legacy grid certification, whose own errors are passed on separately from a plain refusal.
    if (pass == nullptr || !pass->is_boolean() || !pass->get<bool>()) {
        auto certified = certify_legacy_grid(input.legacy, visible, settings, *report, cancel);
        if (!certified) return std::unexpected(std::move(certified.error()));
        if (!*certified) return fail("Native export rejected overlapping or out-of-frame holes");
    }

    if (format == ExportFormat::png) {
        // The renderer gets the full stones and layers rather than the filtered list, because a
        // stone's colour is an index into the complete layer array.
        auto png = render_layout_png(settings, stones, layers, mirror, cancel);
        if (!png) return std::unexpected(std::move(png.error()));
        return export_file_of(input, std::move(*png), "png");
    }
    // The filtered list supplies only its count here, for the description; the writer goes through
    // all stones again and skips hidden layers itself.
    auto svg = write_layout_svg(input, options, visible.size(), mirror, cancel);
    if (!svg) return std::unexpected(std::move(svg.error()));
    return export_file_of(input, std::move(*svg), "svg");
}

}  // namespace corv
