// The layout the page generated, as the fit assessment reads it: stone centres with their limits,
// the one saved audit that counts, and the strict check of its glyph records and counters.

#include "lettering/fit_layout.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corv::fit_layout_test {
namespace {

using json = nlohmann::json;

// Success maps to the empty string, so one table can hold accepted and refused inputs side by
// side.
std::string reason_of(const json& points) {
    auto r = read_fit_points(points);
    return r ? std::string() : r.error();
}

// The smallest record the strict check accepts in these tests; each case changes one key of a
// fresh copy. The text in strokeWidthMM does not stop it from being accepted.
json saved_glyph() {
    return json::parse(R"({"char":"A","line":1,"index":1,"advanceMM":8,"coverage":1,"centers":5,"components":1,)"
                       R"("box":{"left":0,"right":8,"top":-10,"bottom":0},"strokeWidthMM":"unchecked"})");
}

// Entries are read in order, x before y, and the first failure is the one reported: in the last
// case the third entry lacks y and the fifth lacks x, so the answer is about y. The limit of 1200
// is inclusive on both sides of zero.
TEST(FitLayout, PointsReadOrRefuse) {
    const struct {
        const char* what;
        json points;
        std::string refusal;
    } cases[] = {
        {"absent", nullptr, "Missing fit points"},
        {"object", json::object(), "Missing fit points"},
        {"empty", json::array(), ""},
        {"x as text", json::parse(R"([{"x":"1","y":0}])"), "Invalid fit x"},
        {"not an object", json::parse("[[1,2]]"), "Invalid fit x"},
        {"x alone", json::parse(R"([{"x":1}])"), "Invalid fit y"},
        {"at the limit", json::parse(R"([{"x":1200,"y":-1200}])"), ""},
        {"past the limit", json::parse(R"([{"x":1200.5,"y":0}])"), "Invalid fit coordinates"},
        {"first failure decides",
         json::parse(R"([{"x":0,"y":0},{"x":0,"y":0},{"x":0},{"x":0,"y":0},{"y":0}])"), "Invalid fit y"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(c.points), c.refusal) << c.what;

    // Parentheses matter: with braces, nlohmann::json can take the inner array as an element and
    // start from [[]] instead of [].
    json full(json::array());
    for (std::size_t i = 0; i < kFitPointLimit; ++i) full.push_back(json{{"x", 1}, {"y", 2}});
    auto read = read_fit_points(full);
    ASSERT_TRUE(read);
    // A list of exactly the limit is read in full; one entry more refuses the whole list rather
    // than cutting it short.
    EXPECT_EQ(read->size(), kFitPointLimit);
    EXPECT_EQ((*read)[0].y, 2.0);
    // Past the limit the entries are not read at all, so a bad one cannot decide.
    full.push_back("not a point");
    EXPECT_EQ(reason_of(full), "Native fit point limit");
}

TEST(FitLayout, OnlyTheFirstSavedAuditCounts) {
    json first = json::array({saved_glyph()});
    // Two points carry an audit, the second and the fourth. The fourth has an empty "after", so
    // letting a later audit win would lose the glyph.
    json generated{{"points",
                    json::array({json{{"x", 0}, {"y", 0}},
                                 json{{"x", 0}, {"y", 0}, {"audit66", json{{"after", first}, {"counterCenters", json::array({json{{"x", 1}, {"y", 2}}})}}}},
                                 json{{"x", 0}, {"y", 0}},
                                 json{{"x", 0}, {"y", 0}, {"audit66", json{{"after", json::array()}}}}})}};
    SavedAudit audit = find_saved_audit(generated);
    EXPECT_EQ(audit.glyphs, first);
    EXPECT_EQ(audit.counters.size(), 1u);

    // Values of the wrong type, an object and a number here, are read as empty lists and not
    // passed on.
    generated["points"][1]["audit66"] = json{{"after", json::object()}, {"counterCenters", 5}};
    audit = find_saved_audit(generated);
    // empty() is also true for null and for an empty object, so the array type is checked
    // separately.
    EXPECT_TRUE(audit.glyphs.empty() && audit.glyphs.is_array());
    EXPECT_TRUE(audit.counters.empty() && audit.counters.is_array());

    EXPECT_TRUE(find_saved_audit(json{{"points", json::array()}}).glyphs.empty());
}

TEST(FitLayout, SavedGlyphCheck) {
    const struct {
        const char* what;
        const char* key;  // nullptr: the glyph as made
        json value;
        bool accepted;
    } cases[] = {
        {"as made", nullptr, nullptr, true},
        {"accented letter", "char", "\u00c9", true},
        {"two letters", "char", "AB", false},
        {"empty char", "char", "", false},
        {"line 0", "line", 0, false},
        {"line -1", "line", -1, false},
        {"index 2.0", "index", 2.0, false},
        {"coverage as text", "coverage", "1", false},
        {"components missing", "components", nullptr, false},
        {"box as list", "box", json::array({0, 8, -10, 0}), false},
        {"box without bottom", "box", json{{"left", 0}, {"right", 8}, {"top", -10}}, false},
    };
    for (const auto& c : cases) {
        json glyph = saved_glyph();
        if (c.key != nullptr) {
            // A null value in the table means the key is removed, not set to null. A null key is
            // different: it leaves the glyph untouched.
            if (c.value.is_null()) glyph.erase(c.key);
            else glyph[c.key] = c.value;
        }
        EXPECT_EQ(validate_saved_glyphs(json::array({glyph}), json::array()), c.accepted) << c.what;
    }

    // One hundred records is the most accepted. They are identical copies, so repeating a line and
    // index is no ground for refusal.
    json hundred(json::array());
    for (int i = 0; i < 100; ++i) hundred.push_back(saved_glyph());
    EXPECT_TRUE(validate_saved_glyphs(hundred, json::array()));
    hundred.push_back(saved_glyph());
    EXPECT_FALSE(validate_saved_glyphs(hundred, json::array()));

    // Counters are checked even when there are no glyphs. Each needs to be an object with both x
    // and y; a bare pair [1,2] is refused.
    EXPECT_TRUE(validate_saved_glyphs(json::array(), json::parse(R"([{"x":1,"y":2}])")));
    EXPECT_FALSE(validate_saved_glyphs(json::array(), json::parse(R"([{"x":1}])")));
    EXPECT_FALSE(validate_saved_glyphs(json::array(), json::parse("[[1,2]]")));
}

}  // namespace
}  // namespace corv::fit_layout_test
