// The width-resolution veto on final verdicts: which glyphs count as complex capitals, when the
// narrow ones tip the verdict, and which results it leaves alone.

#include "lettering/lateral_resolution.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"


namespace corv::lateral_resolution_test {
namespace {

using json = nlohmann::json;

// Hand-made JSON verdicts go through apply_lateral_resolution_policy, which edits them in place,
// and the tests read back what it wrote. Every case uses the same stone settings, so one hole span
// of 8.75 mm is the limit that all glyph advances are measured against. The policy adds its
// measurements under lateralResolution even when it lets a verdict stand; a veto also changes the
// state and label, drops the generated layout and adds one reason.
PhysicalSettings stones() {
    PhysicalSettings p;
    p.diameter = 2.5;
    p.hole_extra = 0.25;
    p.gap = 0.25;
    p.density = 100;
    return p;
}

// A representable final result over glyphs of the given letters and advances, indexed from 1.
json verdict(const std::string& letters, const std::vector<double>& advances) {
    // One advance is read per letter, so advances must be at least as long as letters. Letters are
    // taken byte by byte and must therefore be ASCII.
    json glyphs = json::array();
    for (std::size_t i = 0; i < letters.size(); ++i) {
        glyphs.push_back(json{{"char", std::string(1, letters[i])},
                              {"index", i + 1},
                              {"line", 1},
                              {"advanceMM", advances[i]}});
    }
    return json{{"glyphs", glyphs},
                {"reasons", json::array()},
                {"state", "representable"},
                {"label", "Reasonably representable \u2014 visual review required"},
                {"generated", json{{"stones", json::array()}}}};
}

// Three holes of 2.5 + 0.25 = 2.75 mm and two gaps of 0.25 mm make 8.25 + 0.5 = 8.75. All these
// values are exact in binary, so plain equality holds.
TEST(LateralResolution, SpanOfThreeHoles) { EXPECT_EQ(three_column_hole_span(stones()), 8.75); }

TEST(LateralResolution, VetoTable) {
    // Only 8.0 and 8.5 are below 8.75, so 2 of 8 are narrow. That fraction of 0.25 is let through,
    // while 2 of 4 is vetoed; three complex glyphs are too few for a veto even when all are
    // narrow.
    const std::vector<double> eight_two_narrow{8.0, 9.0, 9.0, 9.0, 8.5, 9.0, 9.0, 9.0};
    const struct {
        const char* what;
        std::string letters;
        std::vector<double> advances;
        std::size_t complex;
        std::vector<std::string> narrow_labels;
        bool vetoed;
    } cases[] = {
        {"four M, two narrow", "MMMM", {8.0, 9.0, 8.5, 10.0}, 4, {"M1", "M3"}, true},
        {"three M, all narrow", "MMM", {1, 2, 3}, 3, {"M1", "M2", "M3"}, false},
        {"eight M, two narrow", "MMMMMMMM", eight_two_narrow, 8, {"M1", "M5"}, false},
        {"simple capitals only", "LILT", {1, 1, 1, 1}, 0, {}, false},
        {"advance equal to the span", "MMMM", {8.75, 8.75, 8.75, 8.75}, 4, {}, false},
        {"lower case and digits pass", "mA1B", {1, 1, 1, 1}, 2, {"A2", "B4"}, false},
    };
    for (const auto& c : cases) {
        json result = verdict(c.letters, c.advances);
        apply_lateral_resolution_policy(result, stones());
        const json& lateral = result["lateralResolution"];
        EXPECT_EQ(lateral["complexGlyphs"], c.complex) << c.what;
        EXPECT_EQ(lateral["threeColumnHoleSpanMM"], 8.75) << c.what;
        std::vector<std::string> labels;
        // Indices count all glyphs, not just complex ones: in mA1B the capitals are A2 and B4. An
        // advance equal to the span is not narrow.
        for (const json& g : lateral["narrowComplexGlyphs"])
            labels.push_back(g["char"].get<std::string>() + g["index"].dump());
        EXPECT_EQ(labels, c.narrow_labels) << c.what;
        // Without complex glyphs the fraction is defined as 0, which avoids 0 / 0.
        const double expected_fraction =
            c.complex == 0 ? 0.0 : static_cast<double>(c.narrow_labels.size()) / static_cast<double>(c.complex);
        EXPECT_EQ(lateral["fraction"], expected_fraction) << c.what;
        EXPECT_EQ(result["state"] == "unsuitable", c.vetoed) << c.what;
        // Reading a key that is absent from a non-const json yields null, so this holds whether
        // generated is set to null or removed.
        EXPECT_EQ(result["generated"].is_null(), c.vetoed) << c.what;
        EXPECT_EQ(result["reasons"].size(), c.vetoed ? 1u : 0u) << c.what;
    }

    json four = verdict("MMMM", {8.0, 9.0, 8.5, 10.0});
    apply_lateral_resolution_policy(four, stones());
    EXPECT_EQ(four["label"], "Unsuitable under these constraints");
    EXPECT_EQ(four["reasons"][0],
              "Insufficient lateral detail for M[1], M[3]: available glyph advances are below the 8.75 mm "
              "three-column hole span. This conservative suitability policy rejects the row; enlarge lettering, "
              "wrap/shorten manually, or deliberately choose smaller supported stones.");
    EXPECT_EQ(four["lateralResolution"]["narrowComplexGlyphs"][0],
              (json{{"char", "M"}, {"index", 1}, {"line", 1}, {"advanceMM", 8.0}}));
}

TEST(LateralResolution, LeavesDiagnosticsAndEmptyTextsAlone) {
    json diagnostic = verdict("MMMM", {1, 1, 1, 1});
    diagnostic["diagnosticOnly"] = true;
    // The same glyphs without the flag would be vetoed. Comparing with a full copy shows that not
    // even the lateralResolution entry is added.
    const json before = diagnostic;
    apply_lateral_resolution_policy(diagnostic, stones());
    EXPECT_EQ(diagnostic, before);

    json empty = verdict("", {});
    apply_lateral_resolution_policy(empty, stones());
    // No glyphs means nothing is written, unlike a text of simple capitals, which still gets an
    // entry with zero counts.
    EXPECT_FALSE(empty.contains("lateralResolution"));

    // A glyph without an index is labelled with null.
    json unindexed = verdict("MMMM", {1, 1, 1, 1});
    // The glyph still counts as complex and narrow; only its label changes.
    unindexed["glyphs"][0].erase("index");
    apply_lateral_resolution_policy(unindexed, stones());
    EXPECT_TRUE(unindexed["reasons"][0].get<std::string>().starts_with(
        "Insufficient lateral detail for M[null], M[2], M[3], M[4]:"));
}

}  // namespace
}  // namespace corv::lateral_resolution_test
