/*
 * Turns the evidence about a lettering layout into one of three state texts and a list of reasons.
 * decide_fit_state passes the saved glyphs, features and counters through the audit filters,
 * writes a reason for each result that is not empty, and then picks the state, worst first. The
 * reasons array is both input and output: entries the caller put there count towards the state
 * just as the appended ones do. The small JSON readers turn an absent or mistyped member into an
 * empty text or 0, and the checks depend on those defaults.
 */
#include "lettering/fit_verdict.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// The separator depends on the text so far, so an empty first label would get no comma after it;
// the labels built below hold at least a bracket or a space.
std::string joined(const std::vector<std::string>& labels) {
    std::string out;
    for (const std::string& label : labels) {
        if (!out.empty()) out += ", ";
        out += label;
    }
    return out;
}

std::string text_member(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_member(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

std::string_view fit_label(std::string_view state) noexcept {
    if (state == kFitRepresentable) return "Reasonably representable \u2014 visual review required";
    if (state == kFitDegraded) return "Degraded \u2014 explicit visual acceptance required";
    return "Unsuitable under these constraints";
}

bool any_weak_glyph(const json& glyphs) {
    if (!glyphs.is_array()) return false;
    for (const json& g : glyphs) {
        // A glyph without a numeric coverage or centers reads as 0 and so counts as weak. Coverage
        // 0.55 with 2 centers passes; 0.54 with 20 centers does not.
        if (number_member(g, "coverage") < 0.55 || number_member(g, "centers") < 2) return true;
    }
    return false;
}

bool any_cutting_outside_reason(const json& reasons) {
    if (!reasons.is_array()) return false;
    for (const json& r : reasons) {
        // The match is on the wording, so whatever writes this reason must keep its first words.
        // None of the reasons appended in decide_fit_state starts this way, so there only an entry
        // from the caller can match.
        if (r.is_string() && r.get_ref<const std::string&>().starts_with("Actual cutting")) return true;
    }
    return false;
}

std::vector<std::string> glyph_labels(const JsonEntries& glyphs) {
    std::vector<std::string> labels;
    for (const json* g : glyphs) {
        const auto index = g->find("index");
        // The index is printed as JSON: the number 3 gives A[3], and a missing one gives A[null].
        labels.push_back(text_member(*g, "char") + "[" + (index == g->end() ? "null" : index->dump()) + "]");
    }
    return labels;
}

std::vector<std::string> feature_labels(const JsonEntries& features) {
    std::vector<std::string> labels;
    for (const json* f : features) labels.push_back(text_member(*f, "char") + " " + text_member(*f, "feature"));
    return labels;
}

std::string decide_fit_state(const json& glyphs, const json& features, const json& counters, const json& issues,
                             json& reasons) {
    // Any other kind of value is replaced, so the appends below have a list to work on.
    if (!reasons.is_array()) reasons = json::array();
    const JsonEntries sub_hole = read_fit_audit(glyphs);
    const JsonEntries weak = read_fit_weak_entries(features);
    const JsonEntries disconnected = read_fit_components(glyphs);
    const JsonEntries unsupported = read_fit_coverage(glyphs);
    const std::size_t covered = read_fit_clearance(counters).size();
    if (!sub_hole.empty()) {
        reasons.push_back("Sub-hole-width strokes in " + joined(glyph_labels(sub_hole)) +
                          ": exact font silhouette cannot be retained by full-size holes.");
    }
    if (!weak.empty()) reasons.push_back("Weak source-derived features: " + joined(feature_labels(weak)) + ".");
    if (!disconnected.empty()) {
        reasons.push_back("Disconnected proximity groups in " + joined(glyph_labels(disconnected)) + ".");
    }
    if (!unsupported.empty()) {
        reasons.push_back("Unsupported centerline samples remain in " + joined(glyph_labels(unsupported)) + ".");
    }
    if (covered > 0) reasons.push_back(std::to_string(covered) + " sampled counter center(s) covered by a cutting hole.");

    // The state is chosen only after the reasons are appended, so the caller receives the full
    // list even when issues alone settle it.
    if (issues.is_array() && !issues.empty()) return std::string(kFitUnsuitable);
    if (covered > 0 || any_weak_glyph(glyphs) || any_cutting_outside_reason(reasons)) {
        return std::string(kFitUnsuitable);
    }
    // Reached only when no unsuitable condition holds; a single reason left by the caller is
    // enough for this state.
    if (!reasons.empty()) return std::string(kFitDegraded);
    return std::string(kFitRepresentable);
}

}  // namespace corv
