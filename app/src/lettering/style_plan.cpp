/*
 * Checks a style plan request, builds its candidate arrangements and returns either the finished
 * plans or the list of metrics still needed. run_style_plan refuses bad input first, because the
 * layout builders read object members without checking them again. It then runs the candidates in
 * a fixed order over one shared PlanContext, which gathers the missing metrics of all of them.
 * Each arrangement is compared with the request property by property to give its list of changes.
 * The breadth setting filters only at the very end, so a compact request needs the same
 * measurements as a full one.
 */
#include "lettering/style_plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/json.hpp"
#include "common/finite_range.hpp"
#include "common/physical_settings.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/utf8_text.hpp"
#include "lettering/lettering_measure.hpp"
#include "lettering/style_layouts.hpp"

namespace corv {

namespace {

using json = nlohmann::json;

using SP = StylePlanRequest;
// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<SP, 9> kStylePlanRequestDecl{
    "Request",
    {field<&SP::schema, read_u32>("schema"), field<&SP::algorithm, read_string>("algorithm"),
     field<&SP::specs, read_any_sequence>("specs"), field<&SP::physical, read_style_physical>("physical"),
     field<&SP::region, read_region>("region"), field<&SP::labels, read_font_labels>("labels"),
     field<&SP::supported_fonts, read_string_sequence>("supportedFonts"),
     field<&SP::breadth, read_string>("breadth", false), field<&SP::metrics, read_metric_list>("metrics", false)}};

constexpr std::size_t kMaxSpecs = 2;
constexpr std::size_t kMaxMetrics = 512;
constexpr std::size_t kMaxFonts = 32;
constexpr std::size_t kMaxTextUnits = 100;
// Three line feeds allow four lines, the same number check_heights accepts per assessment when
// plans are ranked.
constexpr std::ptrdiff_t kMaxLineFeeds = 3;
constexpr double kMaxObjectMagnitude = 1200;
// Tolerates rounding where a region ends exactly at the frame's edge: in a frame 100 wide, a
// region at 60 may be 40.000005 wide but not 40.00002.
constexpr double kRegionSlack = 0.00001;

// These are the keys the layout builders set. A builder that sets another one must add it here, or
// the change goes unreported. The order is also the order of the reported changes within an
// object.
constexpr std::array<std::string_view, 8> kChangedProperties = {"font", "text",    "size",  "x",
                                                                "y",    "spacing", "align", "rotation"};

struct RelatedFont {
    std::string_view font;
    std::string_view related;
};
// The relation is directed: lora leads to lorabold, which has no entry of its own, whereas anton
// and bebasneue lead to each other.
constexpr std::array<RelatedFont, 6> kRelatedFonts = {{{"lora", "lorabold"},
                                                       {"anton", "bebasneue"},
                                                       {"baloo2", "fredoka"},
                                                       {"fredoka", "baloo2"},
                                                       {"bebasneue", "anton"},
                                                       {"barlowcondensed", "anton"}}};

// Covers everything about the request except the objects' contents and the metrics. Counts are
// limited here, before any work that grows with them.
bool plan_request_in_contract(const StylePlanRequest& r) {
    if (r.schema != 1 || r.algorithm != kStylePlanAlgorithm) return false;
    if (r.breadth != "full" && r.breadth != "compact") return false;
    if (r.specs->empty() || r.specs->size() > kMaxSpecs || r.metrics.size() > kMaxMetrics ||
        r.labels.size() > kMaxFonts || r.supported_fonts.size() > kMaxFonts) {
        return false;
    }
    const PhysicalSettings& p = r.physical;
    const Region& g = r.region;
    // Finite values are required first because comparisons with NaN are false, so a NaN x or y
    // would slip past the tests for negative values below.
    for (double value : {p.width, p.height, p.diameter, p.hole_extra, p.gap, p.density, g.x, g.y, g.width, g.height}) {
        if (!std::isfinite(value)) return false;
    }
    if (!frame_physical_in_range(p)) return false;
    if (g.x < 0 || g.y < 0 || !(g.width > 0) || !(g.height > 0)) return false;
    return g.x + g.width <= p.width + kRegionSlack && g.y + g.height <= p.height + kRegionSlack;
}

bool plan_text_member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

bool plan_number_member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() &&
           finite_within(it->get<double>(), -kMaxObjectMagnitude, kMaxObjectMagnitude);
}

// Establishes what the builders and run_style_plan rely on when they call at() and get_ref: the
// members exist and have the right type. Each type is checked before its value is read, and the
// font must have a label.
bool object_valid(const json& object, const FontLabels& labels) {
    if (!object.is_object()) return false;
    for (std::string_view key : {"id", "text", "font", "align", "color"}) {
        if (!plan_text_member(object, key)) return false;
    }
    const std::string& text = object.at("text").get_ref<const std::string&>();
    // Length is counted in UTF-16 units, so a character outside the basic plane counts as two of
    // the 100.
    if (utf16_length(text) > kMaxTextUnits || std::count(text.begin(), text.end(), '\n') > kMaxLineFeeds) return false;
    if (!labels.contains(object.at("font").get_ref<const std::string&>())) return false;
    for (std::string_view key : {"size", "x", "y", "spacing", "rotation"}) {
        if (!plan_number_member(object, key)) return false;
    }
    return true;
}

// Two numbers are compared by value (0 and 0.0 are no change); anything else, a number inside a
// list or object included, by kind and value.
bool same_value(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return json_equal_exact(a, b);
}

// The id and styleTier written here are matched by name in style_rank.cpp. A new id must also join
// kStyleIds there, or check_candidates refuses the plan; an unknown tier ranks last.
json make_plan(std::string_view id, std::string label, const std::vector<json>& requested, const std::vector<json>& planned,
               std::string_view tier) {
    return json{{"changes", list_style_changes(requested, planned)},
                {"id", id},
                {"label", std::move(label)},
                {"specs", planned},
                {"styleTier", tier}};
}

// One run of plan_stacked_layout with the requested fonts; tracking is the increase in mm, and
// zero keeps the requested spacing.
struct StackedCandidate {
    std::string_view id;
    std::string_view label;
    WrapMode wrap;
    double tracking;
};
constexpr std::array<StackedCandidate, 4> kExactFontCandidates = {{
    {"same-line", "Keep exact fonts · single line", WrapMode::none, 0},
    {"same-wrap", "Keep exact fonts · wrap complete wording", WrapMode::all, 0},
    {"same-tracking", "Keep exact fonts · wrap with increased tracking", WrapMode::all, 0.25},
    {"same-title-wrap", "Keep exact fonts · wrap title only", WrapMode::title, 0},
}};

struct CondensedCandidate {
    std::string_view id;
    std::string_view label;
    bool two_lines;
};
constexpr std::array<CondensedCandidate, 2> kCondensedCandidates = {{
    {"condensed", "Condensed, single-line arrangement", false},
    {"wrapped", "Condensed title on two lines", true},
}};

}  // namespace

std::expected<StylePlanRequest, std::string> read_style_plan_request(const json& v, RepeatCursor at) {
    return kStylePlanRequestDecl.read(v, at);
}

// The returned view points into the constant table, so it stays valid for the whole run.
std::optional<std::string_view> related_plan_font(std::string_view font) noexcept {
    for (const RelatedFont& r : kRelatedFonts) {
        if (r.font == font) return r.related;
    }
    return std::nullopt;
}

// Objects are paired by position, so planned must keep the order of requested. A key missing on
// one side is compared as null: it gives a change if the other side has a value and none if both
// lack it.
json list_style_changes(const std::vector<json>& requested, const std::vector<json>& planned) {
    json changes = json::array();
    for (std::size_t i = 0; i < planned.size() && i < requested.size(); ++i) {
        for (std::string_view property : kChangedProperties) {
            const json& before = member_or_null(requested[i], property);
            const json& after = member_or_null(planned[i], property);
            if (same_value(before, after)) continue;
            changes.push_back(json{{"after", after},
                                   {"before", before},
                                   {"object", member_or_null(requested[i], "id")},
                                   {"property", property}});
        }
    }
    return changes;
}

// Decides whether a condensed plan counts as a change of style. If every object already asked for
// the condensed face, the answer is false.
bool any_font_changed(const std::vector<json>& planned, const std::vector<json>& requested) {
    for (std::size_t i = 0; i < planned.size() && i < requested.size(); ++i) {
        if (!json_equal_exact(member_or_null(planned[i], "font"), member_or_null(requested[i], "font"))) return true;
    }
    return false;
}

bool is_compact_plan(const json& plan) {
    const json& id = member_or_null(plan, "id");
    if (!id.is_string()) return false;
    const std::string& s = id.get_ref<const std::string&>();
    return s == "requested" || s == "same-line" || s == "same-title-wrap" || s == "wrapped";
}

std::expected<json, std::string> run_style_plan(const StylePlanRequest& request, const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return std::unexpected(std::string(kStylePlanCancelled));
    if (!plan_request_in_contract(request)) return std::unexpected(std::string(kStylePlanContract));
    // LayoutInput keeps a reference to this vector, so it must outlive input and stay unchanged
    // while the builders run.
    const std::vector<json> specs(request.specs->begin(), request.specs->end());
    for (const json& object : specs) {
        if (!object_valid(object, request.labels)) return std::unexpected(std::string(kStylePlanText));
    }
    if (auto checked = check_metrics(request.metrics, request.labels); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const PhysicalSettings& p = request.physical;
    const LayoutInput input{specs, request.region, stone_pitch(p.diameter, p.hole_extra, p.gap, p.density)};
    // Every builder below receives this same context, so needs ends up holding the misses of all
    // candidates and not just the first.
    PlanContext context{request.metrics, {}};

    std::vector<json> plans;
    plans.push_back(json{{"changes", json::array()},
                         {"id", "requested"},
                         {"label", "Original requested fonts and layout"},
                         {"specs", specs},
                         {"styleTier", "requested"}});
    // A builder that answers none is skipped without an error here; its missing metrics surface
    // through context.needs.
    for (const StackedCandidate& c : kExactFontCandidates) {
        if (auto planned = plan_stacked_layout(context, input, c.wrap, c.tracking, std::nullopt)) {
            plans.push_back(make_plan(c.id, std::string(c.label), specs, *planned, "same-font"));
        }
    }
    // Only the title's font selects the alternative, and the subtitle keeps its own. The plan is
    // offered only if the related font is among the supported ones.
    const auto related = related_plan_font(specs[0].at("font").get_ref<const std::string&>());
    if (related && std::ranges::find(request.supported_fonts, *related) != request.supported_fonts.end()) {
        const auto label = request.labels.find(*related);
        // A supported related font without a label refuses the whole request, since the plan's own
        // label is built from it.
        if (label == request.labels.end()) return std::unexpected(std::string(kMissingRelatedLabel));
        if (auto planned = plan_stacked_layout(context, input, WrapMode::all, 0, std::string(*related))) {
            plans.push_back(make_plan("related", "Related style alternative · " + label->second, specs, *planned,
                                      "related-style"));
        }
    }
    for (const CondensedCandidate& c : kCondensedCandidates) {
        if (auto planned = plan_condensed_layout(context, input, c.two_lines)) {
            const bool changed = any_font_changed(*planned, specs);
            std::string label(changed ? "Cross-style fallback · " : "Additional exact-font layout · ");
            label += c.label;
            plans.push_back(make_plan(c.id, std::move(label), specs, *planned, changed ? "cross-style" : "same-font"));
        }
    }

    // A single missing metric withholds every plan, including those already built, so a caller
    // never gets a partial list that looks complete.
    if (!context.needs.empty()) return json{{"needs", encode_metric_needs(context.needs)}, {"ready", false}};
    json kept = json::array();
    for (json& plan : plans) {
        if (request.breadth == "full" || is_compact_plan(plan)) kept.push_back(std::move(plan));
    }
    return json{{"plans", std::move(kept)}, {"ready", true}};
}

}  // namespace corv
