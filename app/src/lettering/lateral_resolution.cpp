/*
 * Counts the complex glyphs of an assessment that are too narrow for three holes side by side and,
 * past a threshold, rewrites the verdict in the same JSON object. The span is worked out once,
 * then one pass over the glyph records gathers the narrow ones both as JSON entries and as label
 * text. The tally is stored whether or not the veto follows; the veto then changes the reasons,
 * state, generated layout and label.
 */
#include "lettering/lateral_resolution.hpp"

#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/number_text.hpp"
#include "lettering/lettering_measure.hpp"
#include "lettering/style_rank.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Below the span only when both are numbers and the comparison holds; a glyph without an advance
// cannot be shown to be narrow.
bool is_narrow(const json& glyph, double span) {
    // The type test has to precede get, which throws on null or a string. An advance equal to the
    // span is wide enough.
    const auto it = glyph.find("advanceMM");
    return it != glyph.end() && it->is_number() && it->get<double>() < span;
}

std::string two_places(double x) { return format_fixed_or_nonfinite(x, 2); }

}  // namespace

double three_column_hole_span(const PhysicalSettings& physical) noexcept {
    const double pitch = stone_pitch(physical.diameter, physical.hole_extra, physical.gap, physical.density);
    // A 3 mm hole at a 3.5 mm pitch gives 3 + 2 × 3.5 = 10 mm.
    return (physical.diameter + physical.hole_extra) + 2 * pitch;
}

void apply_lateral_resolution_policy(json& result, const PhysicalSettings& physical) {
    if (!result.is_object()) return;
    const auto diagnostic = result.find("diagnosticOnly");
    if (diagnostic != result.end() && diagnostic->is_boolean() && diagnostic->get<bool>()) return;
    const auto glyphs = result.find("glyphs");
    if (glyphs == result.end() || !glyphs->is_array() || glyphs->empty()) return;

    const double span = three_column_hole_span(physical);
    std::size_t complex = 0;
    json narrow = json::array();
    std::string labels;
    const std::span<const json> records(glyphs->get_ref<const json::array_t&>());
    std::size_t cursor = 0;
    while (const json* glyph = read_glyph_box_metrics(records, cursor)) {
        ++complex;
        if (!is_narrow(*glyph, span)) continue;
        json ch = member_or_null(*glyph, "char");
        json index = member_or_null(*glyph, "index");
        if (!labels.empty()) labels += ", ";
        // Both values go into the label before they are moved into the entry below; M at index 4
        // reads M[4].
        labels += ch.get<std::string>() + "[" + index.dump() + "]";
        narrow.push_back(json{{"advanceMM", member_or_null(*glyph, "advanceMM")},
                              {"char", std::move(ch)},
                              {"index", std::move(index)},
                              {"line", member_or_null(*glyph, "line")}});
    }
    // Taken now because narrow is moved into the result below.
    const std::size_t narrow_count = narrow.size();
    const double fraction =
        complex == 0 ? 0.0 : static_cast<double>(narrow_count) / static_cast<double>(complex);
    result["lateralResolution"] = json{{"complexGlyphs", complex},
                                       {"fraction", fraction},
                                       {"narrowComplexGlyphs", std::move(narrow)},
                                       {"policy", kLateralResolutionPolicy},
                                       {"threeColumnHoleSpanMM", finite_or_null(span)}};
    // Of four complex glyphs, one narrow gives 0.25 and passes, two give 0.5 and veto. Three or
    // fewer never veto, even if all are narrow.
    if (complex < 4 || !(fraction > 0.25)) return;

    // A missing member is created as null here, so the array test covers that case too; reasons
    // already listed are kept.
    json& reasons = result["reasons"];
    if (!reasons.is_array()) reasons = json::array();
    reasons.push_back("Insufficient lateral detail for " + labels + ": available glyph advances are below the " +
                      two_places(span) +
                      " mm three-column hole span. This conservative suitability policy rejects the row; enlarge "
                      "lettering, wrap/shorten manually, or deliberately choose smaller supported stones.");
    result["state"] = "unsuitable";
    result["generated"] = nullptr;
    result["label"] = "Unsuitable under these constraints";
}

}  // namespace corv
