/*
 * Reads stone centres and the saved audit out of JSON that the page supplies. Point reading stops
 * at the first bad entry and returns its error sentence, while the audit takes two steps:
 * `find_saved_audit` copies the lists out without looking inside them, and `validate_saved_glyphs`
 * then checks sizes and entries. Glyph members should be read only after that second step has
 * returned true.
 */
#include "lettering/fit_layout.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/utf8_text.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// A JSON integer of at least 1; a number written with a fraction (1.0 too) is not one.
bool is_positive_integer(const json* v) {
    const auto n = unsigned_value(v);
    return n && *n > 0;
}

// Counts Unicode scalars, not bytes: a precomposed é passes although it takes two bytes, while e
// followed by a combining accent counts as two and is refused.
bool is_one_character(const json* v) {
    const std::string* text = string_value(v);
    return text != nullptr && utf8_scalar_count(*text) == 1;
}

bool is_valid_saved_glyph(const json& glyph) {
    if (!glyph.is_object()) return false;
    if (!is_one_character(member(glyph, "char"))) return false;
    if (!is_positive_integer(member(glyph, "line")) || !is_positive_integer(member(glyph, "index"))) return false;
    for (const char* key : {"advanceMM", "coverage", "centers", "components"}) {
        if (!is_finite_number(member(glyph, key))) return false;
    }
    const json* box = member(glyph, "box");
    if (box == nullptr || !box->is_object()) return false;
    for (const char* key : {"left", "right", "top", "bottom"}) {
        if (!is_finite_number(member(*box, key))) return false;
    }
    return true;
}

}  // namespace

// x is checked before y, so an entry lacking both is reported as an x error. The limit is
// inclusive: 1200 and -1200 pass, 1200.1 does not.
std::expected<FitPoint, std::string> read_fit_point(const json& entry) {
    const json* x = member(entry, "x");
    if (x == nullptr || !x->is_number()) return std::unexpected(std::string("Invalid fit x"));
    const json* y = member(entry, "y");
    if (y == nullptr || !y->is_number()) return std::unexpected(std::string("Invalid fit y"));
    const FitPoint p{x->get<double>(), y->get<double>()};
    // Written so that NaN fails too.
    if (!(std::fabs(p.x) <= kFitCoordinateLimitMM) || !(std::fabs(p.y) <= kFitCoordinateLimitMM)) {
        return std::unexpected(std::string("Invalid fit coordinates"));
    }
    return p;
}

std::expected<std::vector<FitPoint>, std::string> read_fit_points(const json& points) {
    if (!points.is_array()) return std::unexpected(std::string("Missing fit points"));
    // Refusing here also bounds the `reserve` below, which would otherwise follow whatever size
    // the page sent.
    if (points.size() > kFitPointLimit) return std::unexpected(std::string("Native fit point limit"));
    std::vector<FitPoint> out;
    out.reserve(points.size());
    for (const json& entry : points) {
        auto p = read_fit_point(entry);
        if (!p) return std::unexpected(std::move(p.error()));
        out.push_back(*p);
    }
    return out;
}

SavedAudit find_saved_audit(const json& generated) {
    SavedAudit audit;
    const json* points = member(generated, "points");
    if (points == nullptr || !points->is_array()) return audit;
    for (const json& entry : *points) {
        const json* saved = member(entry, "audit66");
        if (saved == nullptr) continue;
        // The list is copied, so the audit stays usable after `generated` is gone.
        if (const json* after = member(*saved, "after"); after != nullptr && after->is_array()) audit.glyphs = *after;
        if (const json* counters = member(*saved, "counterCenters"); counters != nullptr && counters->is_array()) {
            audit.counters = *counters;
        }
        // The first point with `audit66` settles the result even when its lists are unusable;
        // later audits are not consulted.
        break;
    }
    return audit;
}

bool validate_saved_glyphs(const json& glyphs, const json& counters) {
    if (!glyphs.is_array() || !counters.is_array()) return false;
    // Both sizes are checked before the loops, which keeps the work on an oversized layout small.
    // Two empty lists pass, so a layout without an audit is valid here.
    if (glyphs.size() > kSavedGlyphLimit || counters.size() > kCounterCenterLimit) return false;
    for (const json& glyph : glyphs) {
        if (!is_valid_saved_glyph(glyph)) return false;
    }
    for (const json& counter : counters) {
        // Counters need only finite coordinates; the 1200 mm limit of `read_fit_point` is not
        // applied to them.
        if (!counter.is_object() || !is_finite_number(member(counter, "x")) || !is_finite_number(member(counter, "y"))) {
            return false;
        }
    }
    return true;
}

}  // namespace corv
