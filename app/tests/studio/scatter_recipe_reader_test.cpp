// The scatter recipe as the Scatter stage reads it back: every member left out takes its default.

#include "studio/scatter_recipe_reader.hpp"

#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using test::reason;

// The text goes through read_record_text so that the reader also gets a cursor. A parsed json
// object keeps one value per key, so without the cursor the repeated `gap_mm` case below would
// read as a single member.
auto read_recipe_text(std::string_view text) {
    return read_record_text(text, [](const json& v, RepeatCursor at) { return read_scatter_recipe(v, at); });
}

TEST(StudioRecordsScatterRecipe, OnlyIdAndPresetTakeEveryDefault) {
    auto r = read_recipe_text(R"({"id":"a","preset":"b"})");
    ASSERT_TRUE(r) << reason(r);
    EXPECT_EQ(r->seed, 17u);
    EXPECT_EQ(r->color_seed, 101u);
    EXPECT_EQ(r->color1, "#ec4899");
    EXPECT_EQ(r->color2, "#8b5cf6");
    EXPECT_FALSE(r->color3);
    EXPECT_TRUE(r->palette.empty());
    EXPECT_EQ(r->size_mode, "mixed");
    EXPECT_TRUE(r->custom_sizes.empty());
    EXPECT_EQ(r->target_count, 0u);
    // The doubles are compared exactly, with no tolerance, so even a last-bit change in a default
    // fails.
    EXPECT_EQ(r->density, 0.72);
    EXPECT_EQ(r->band_mm, 28.0);
    EXPECT_EQ(r->standoff_mm, 0.0);
    EXPECT_EQ(r->falloff, 1.6);
    EXPECT_EQ(r->falloff_mode, "auto");
    EXPECT_EQ(r->gap_mm, 0.6);
    EXPECT_EQ(r->curvature_gain, 0.25);
    EXPECT_EQ(r->taper_strength, -1.0);
    EXPECT_EQ(r->homophily_penalty, 1.42);
    EXPECT_EQ(r->relax_iters, -1);
    EXPECT_EQ(r->solver, "auto");
    EXPECT_EQ(r->cx_mm, 127.0);
    EXPECT_EQ(r->cy_mm, 127.0);
    EXPECT_EQ(r->motif_size_mm, 90.0);
    EXPECT_EQ(r->accent_quiet_mm, 0.6);
    EXPECT_EQ(r->direction_deg, 0.0);
    EXPECT_EQ(r->direction_strength, 0.0);
    EXPECT_EQ(r->angle_deg, 0.0);
    // The flags are grouped by their default. A failure in either loop shows the value but not
    // which flag held it.
    for (const bool on : {r->exterior_only, r->use_optical_clearance, r->outer_whisper, r->ring_suppression,
                          r->protect_large_anchors})
        EXPECT_TRUE(on);
    for (const bool off : {r->text_mode, r->delicate_text, r->auto_place}) EXPECT_FALSE(off);

    // The array form leaves trailing values off: they take the same defaults.
    auto array = read_recipe_text(R"(["a","b",5])");
    ASSERT_TRUE(array) << reason(array);
    // Copying the object form's result and changing only the seed makes the comparison cover every
    // compared member. The 5 is the third array element, so it also pins seed as the third
    // position.
    ScatterRecipe expected = *r;
    expected.seed = 5;
    EXPECT_EQ(*array, expected);
}

TEST(StudioRecordsScatterRecipe, MemberKindsAndRefusals) {
    struct Case {
        std::string text;
        std::string failure;  // "" when it reads
    };
    // The i32 rows sit one step outside the range: 2147483648 is INT32_MAX + 1 and -2147483649 is
    // INT32_MIN - 1. A whole-valued float such as 3.0 is still refused for an integer member. The
    // last row reads because unknown members are ignored, at any nesting.
    const Case cases[] = {
        {R"({"id":"a","preset":"b","seed":3.0})", "invalid type: floating point `3.0`, expected u64"},
        {R"({"id":"a","preset":"b","seed":-3})", "invalid value: integer `-3`, expected u64"},
        {R"({"id":"a","preset":"b","color2":null})", "invalid type: null, expected a string"},
        {R"({"id":"a","preset":"b","relax_iters":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"id":"a","preset":"b","relax_iters":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
        {R"({"id":"a","preset":"b","relax_iters":2.0})", "invalid type: floating point `2.0`, expected i32"},
        {R"({"id":"a","preset":"b","gap_mm":0.5,"gap_mm":0.7})", "duplicate field `gap_mm`"},
        {R"({"id":"a","preset":"b","palette":["#000000",1]})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"a","preset":"b","custom_sizes":[{"radius_mm":1.5}]})", "missing field `weight`"},
        {R"({"id":"a","preset":"b","custom_sizes":{"radius_mm":1.5,"weight":1}})", "invalid type: map, expected a sequence"},
        {R"({"id":"a","preset":"b","exterior_only":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"id":"a"})", "missing field `preset`"},
        {R"(["a"])", "invalid length 1, expected struct ScatterRecipe with 37 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct ScatterRecipe"},
        {R"({"id":"a","preset":"b","gap":9,"extra":{"x":[1]}})", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(reason(read_recipe_text(c.text)), c.failure) << c.text;

    // An integer is accepted for the double `density`, and null for `color3`, whereas a null
    // `color2` is refused above. The two custom sizes mix forms: the object leaves its text out
    // and gets "", while the array gives text, radius and weight by position.
    auto r = read_recipe_text(R"({"id":"a","preset":"b","density":1,"color3":null,"relax_iters":-2147483648,)"
                       R"("custom_sizes":[{"radius_mm":1.5,"weight":2},["big",2,1]],"palette":["#112233"]})");
    ASSERT_TRUE(r) << reason(r);
    EXPECT_EQ(r->density, 1.0);
    EXPECT_FALSE(r->color3);
    EXPECT_EQ(r->relax_iters, INT32_MIN);
    EXPECT_EQ(r->custom_sizes, (std::vector<ScatterCustomSize>{{"", 1.5, 2}, {"big", 2, 1}}));
    EXPECT_EQ(r->palette, (std::vector<std::string>{"#112233"}));
    // Here the reader gets a json value that is already parsed and no cursor, so it also works on
    // its own.
    auto sizes = read_scatter_custom_sizes(json::parse(R"([["s",1,0.5]])"));
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->at(0), (ScatterCustomSize{"s", 1, 0.5}));
}

}  // namespace
}  // namespace corv
