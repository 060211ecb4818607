/*
 * Filters JSON lists down to the entries that pass one threshold or flag. Each public reader
 * supplies only a test, and the shared `select` loop collects the addresses of the entries that
 * pass. The results therefore point into the caller's list and hold only while that list is alive
 * and unmodified.
 */
#include "lettering/fit_audit_filters.hpp"

#include "common/json.hpp"

#include "common/json_access.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const json* number_at(const json& entry, const char* key) {
    const json* value = member(entry, key);
    return value != nullptr && value->is_number() ? value : nullptr;
}

template <class Test>
JsonEntries select(const json& list, Test&& test) {
    JsonEntries out;
    // Needed because the loop below would also run over an object's values or over a lone scalar.
    if (!list.is_array()) return out;
    for (const json& entry : list) {
        if (test(entry)) out.push_back(&entry);
    }
    return out;
}

}  // namespace

JsonEntries read_fit_audit(const json& glyphs) {
    return select(glyphs, [](const json& g) {
        if (!g.is_object()) return false;
        const auto stroke = g.find("strokeWidthMM");
        if (stroke == g.end()) return false;
        const json* fraction = number_at(*stroke, "fractionBelowHole");
        // The bound is strict: 0.35 itself is not selected, 0.36 is.
        return fraction != nullptr && fraction->get<double>() > 0.35;
    });
}

JsonEntries read_fit_components(const json& glyphs) {
    return select(glyphs, [](const json& g) {
        const json* n = number_at(g, "components");
        return n != nullptr && n->get<double>() > 1;
    });
}

JsonEntries read_fit_coverage(const json& glyphs) {
    return select(glyphs, [](const json& g) {
        const json* n = number_at(g, "coverage");
        return n != nullptr && n->get<double>() < 0.9;
    });
}

JsonEntries read_fit_weak_entries(const json& features) {
    return select(features, [](const json& f) {
        if (!f.is_object()) return false;
        const auto weak = f.find("weak");
        // The kind is tested first because `get<bool>` throws on other kinds; a `weak` of 1 is not
        // selected.
        return weak != f.end() && weak->is_boolean() && weak->get<bool>();
    });
}

JsonEntries read_fit_clearance(const json& counters) {
    return select(counters, [](const json& c) {
        const json* n = number_at(c, "remainingCenterClearanceMM");
        return n != nullptr && n->get<double>() < 0;
    });
}

}  // namespace corv
