// The final fit verdict: which audit findings add reasons, in which order, and which make the text
// degraded or unsuitable.

#include "lettering/fit_verdict.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv::fit_verdict_test {
namespace {

using json = nlohmann::json;

// Builds a passing audit, lets a table row spoil parts of it, and compares the returned state and
// the edited reasons array with the row. The reasons array is both input and output of
// decide_fit_state: entries already in it stay in front and new findings follow them. Each row
// therefore needs an audit of its own, since a shared one would carry reasons from row to row.
json good_glyph(const char* ch, int index) {
    return json{{"char", ch},       {"line", 1},   {"index", index},
                {"coverage", 0.95}, {"centers", 3}, {"components", 1},
                {"strokeWidthMM", json{{"fractionBelowHole", 0.2}}}};
}

// The defaults form the baseline that yields representable with no reasons. The two glyphs differ
// in letter and index, so a reason naming A[1] or R[2] shows which of them was picked.
struct Audit {
    json glyphs = json::array({good_glyph("A", 1), good_glyph("R", 2)});
    json features = json::array({json{{"char", "A"}, {"feature", "crossbar"}, {"weak", false}}});
    json counters = json::array({json{{"x", 1}, {"y", 1}, {"remainingCenterClearanceMM", 0.4}}});
    json issues = json::array();
    json reasons = json::array();
};

TEST(FitVerdict, StateTable) {
    // Shared by the 0.8 and 0.5 coverage rows: the sentence is the same for both, and just the
    // state tells a partial loss from an unsuitable one.
    const std::string coverage_reason = "Unsupported centerline samples remain in A[1].";
    const struct {
        const char* what;
        std::function<void(Audit&)> change;
        std::string state;
        std::vector<std::string> reasons;
    } cases[] = {
        {"all good", [](Audit&) {}, "representable", {}},
        {"coverage 0.8", [](Audit& a) { a.glyphs[0]["coverage"] = 0.8; }, "degraded", {coverage_reason}},
        {"coverage 0.5", [](Audit& a) { a.glyphs[0]["coverage"] = 0.5; }, "unsuitable", {coverage_reason}},
        {"one centre", [](Audit& a) { a.glyphs[1]["centers"] = 1; }, "unsuitable", {}},
        {"fraction above 0.35",
         [](Audit& a) {
             // Both glyphs exceed 0.35, so the finding must join them into one sentence, "A[1],
             // R[2]", and not add a reason per glyph.
             a.glyphs[0]["strokeWidthMM"]["fractionBelowHole"] = 0.4;
             a.glyphs[1]["strokeWidthMM"]["fractionBelowHole"] = 0.4;
         },
         "degraded",
         {"Sub-hole-width strokes in A[1], R[2]: exact font silhouette cannot be retained by full-size holes."}},
        {"fraction exactly 0.35", [](Audit& a) { a.glyphs[0]["strokeWidthMM"]["fractionBelowHole"] = 0.35; },
         "representable", {}},
        {"fraction not a number", [](Audit& a) { a.glyphs[0]["strokeWidthMM"] = 0.9; }, "representable", {}},
        {"weak feature",
         [](Audit& a) { a.features.push_back(json{{"char", "T"}, {"feature", "top bar"}, {"weak", true}}); },
         "degraded", {"Weak source-derived features: T top bar."}},
        {"components 2", [](Audit& a) { a.glyphs[1]["components"] = 2; }, "degraded",
         {"Disconnected proximity groups in R[2]."}},
        {"covered counters",
         [](Audit& a) {
             // Just the two negative clearances count as covered. The positive 0.1 and the null
             // add nothing, so the sentence says 2 although four counters are listed.
             a.counters = json::array({json{{"remainingCenterClearanceMM", -0.2}},
                                       json{{"remainingCenterClearanceMM", -0.2}},
                                       json{{"remainingCenterClearanceMM", 0.1}},
                                       json{{"remainingCenterClearanceMM", nullptr}}});
         },
         "unsuitable", {"2 sampled counter center(s) covered by a cutting hole."}},
        {"cutting outside",
         [](Audit& a) { a.reasons.push_back("Actual cutting circles extend outside the region."); }, "unsuitable",
         {"Actual cutting circles extend outside the region."}},
        {"measured issues, audit still reported",
         [](Audit& a) {
             // The same text stands in issues and in reasons, yet is expected once: issues decide
             // the state and are not copied into the reasons. The components finding is still
             // appended, although the issue has already made the text unsuitable.
             a.issues.push_back("Ink height too small");
             a.reasons.push_back("Ink height too small");
             a.glyphs[1]["components"] = 2;
         },
         "unsuitable", {"Ink height too small", "Disconnected proximity groups in R[2]."}},
        {"every reason in order",
         [](Audit& a) {
             // The fields are set in another order than the reasons are expected in, so the order
             // must come from the verdict itself: stroke width, features, components, coverage,
             // counters. The covered counter outweighs the four degrading findings.
             a.glyphs[0]["strokeWidthMM"]["fractionBelowHole"] = 0.5;
             a.glyphs[0]["coverage"] = 0.8;
             a.glyphs[1]["components"] = 3;
             a.features[0]["weak"] = true;
             a.counters[0]["remainingCenterClearanceMM"] = -1;
         },
         "unsuitable",
         {"Sub-hole-width strokes in A[1]: exact font silhouette cannot be retained by full-size holes.",
          "Weak source-derived features: A crossbar.", "Disconnected proximity groups in R[2].", coverage_reason,
          "1 sampled counter center(s) covered by a cutting hole."}},
    };
    for (const auto& c : cases) {
        Audit a;
        c.change(a);
        EXPECT_EQ(decide_fit_state(a.glyphs, a.features, a.counters, a.issues, a.reasons), c.state) << c.what;
        // Read after the call above has filled the array. An empty expected list becomes an empty
        // JSON array, so rows without reasons also prove that nothing was appended.
        EXPECT_EQ(a.reasons, json(c.reasons)) << c.what;
    }
}

TEST(FitVerdict, Labels) {
    EXPECT_EQ(fit_label("representable"), "Reasonably representable \u2014 visual review required");
    EXPECT_EQ(fit_label("degraded"), "Degraded \u2014 explicit visual acceptance required");
    // The unsuitable label is the fallback for unknown states as well, and the match is
    // case-sensitive: "Representable" does not count as representable.
    for (const char* other : {"unsuitable", "", "Representable"})
        EXPECT_EQ(fit_label(other), "Unsuitable under these constraints") << other;
}

}  // namespace
}  // namespace corv::fit_verdict_test
