// The Scatter layer stage: the order of its checks, the recipe it writes for the scatter engine, and
// the directional thinning of the engine's stones, run on the real engine around a disc of artwork.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/splitmix64.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/scatter_fixtures.hpp"
#include "scatter/scatter_run.hpp"
#include "studio_preview/scatter_layer.hpp"
#include "studio_preview/stage_checks.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Every ordered comparison with this value is false, so a range check that only looks for "too
// small" or "too large" would let it through. The rows that use it need checks that accept only
// what is inside the range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A request that passes every check as it stands, so a test changes just the member it is about.
// Placement, density, band, colour, angle and strength keep the defaults of Effect.
Effect effect(std::string preset = "soft_halo") {
    Effect e;
    e.preset = std::move(preset);
    e.target = "artwork";
    e.size = "mixed";
    e.seed = 17;
    return e;
}

// Built once and shared by the tests as a const reference: a disc centred in a 254 by 254 design,
// which leaves room on all sides for a moved centre. A test that needs another shape builds its
// own field.
const ScatterField& disc_field() {
    static const ScatterField field =
        scatter_test::artwork_field(scatter_test::disc_stones(127, 127, 40, 1.5, 0.6), 254, 254);
    return field;
}

// The id has to be one that build_effect_presets returns, because the search result is
// dereferenced without a look at the end. The list is static, so the returned reference stays
// valid after the call.
const EffectPreset& preset_named(std::string_view id) {
    static const std::vector<EffectPreset> presets = build_effect_presets();
    return *std::ranges::find(presets, id, &EffectPreset::id);
}

// The checks run in the order preset, then size with density and spread, then custom angle with
// strength, then colour, and the first that fails gives the answer. Rows with two bad members pin
// that order: size "big" with angle 400 must answer with the size sentence.
TEST(StudioStagesScatter, ChecksRunInOrderAndAnswerTheirSentences) {
    const std::string angle_sentence(kScatterAngleRange);
    // The angle sentence carries a real minus sign (U+2212), not a hyphen.
    EXPECT_NE(angle_sentence.find("\xE2\x88\x92" "360"), std::string::npos);
    struct Case {
        const char* name;
        std::function<void(Effect&)> change;
        // Empty means that the plan must be accepted; otherwise it holds the exact sentence
        // expected.
        std::optional<std::string_view> failure;
    };
    // The limits themselves pass and the values just past them fail: band 100 against 100.5,
    // density 0.05 against 0.04, angle -360 against -360.5. The two bad colours differ in kind:
    // "#a1b2c" is one digit short, while "a1b2c3d" has the right length of seven bytes and fails
    // only for its missing #.
    const Case cases[] = {
        {"density 1 and band 100 pass", [](Effect& e) { e.density = 1.0; e.band = 100; }, std::nullopt},
        {"density 0.05 and band 3 pass", [](Effect& e) { e.density = 0.05; e.band = 3; }, std::nullopt},
        {"band 100.5", [](Effect& e) { e.band = 100.5; }, kCheckScatterSizeDensitySpread},
        {"density 0.04", [](Effect& e) { e.density = 0.04; }, kCheckScatterSizeDensitySpread},
        {"density not a number", [](Effect& e) { e.density = kNaN; }, kCheckScatterSizeDensitySpread},
        {"size in upper case", [](Effect& e) { e.size = "SS10"; }, kCheckScatterSizeDensitySpread},
        {"unknown preset before a bad size", [](Effect& e) { e.preset = "soft_glow"; e.size = "SS10"; },
         kChooseScatterPreset},
        {"bad size before a bad angle",
         [](Effect& e) { e.size = "big"; e.placement = EffectPlacement::custom; e.angle = 400; },
         kCheckScatterSizeDensitySpread},
        {"custom angle -360", [](Effect& e) { e.placement = EffectPlacement::custom; e.angle = -360; }, std::nullopt},
        {"custom angle -360.5", [](Effect& e) { e.placement = EffectPlacement::custom; e.angle = -360.5; },
         kScatterAngleRange},
        {"custom strength 1.2", [](Effect& e) { e.placement = EffectPlacement::custom; e.strength = 1.2; },
         kScatterAngleRange},
        {"custom strength not a number", [](Effect& e) { e.placement = EffectPlacement::custom; e.strength = kNaN; },
         kScatterAngleRange},
        {"colour #A1B2C3", [](Effect& e) { e.color = "#A1B2C3"; }, std::nullopt},
        {"colour of six bytes", [](Effect& e) { e.color = "#a1b2c"; }, kEnterSixDigitColor},
        {"colour without #", [](Effect& e) { e.color = "a1b2c3d"; }, kEnterSixDigitColor},
        {"bad angle before a bad colour",
         [](Effect& e) { e.placement = EffectPlacement::custom; e.angle = 361; e.color = "red"; },
         kScatterAngleRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Effect e = effect();
        c.change(e);
        const auto plan = plan_scatter_layer(e, "layer-1", disc_field(), 0.6, false);
        if (c.failure) {
            // The assertion has to stop the test here, since reading error() from a result that
            // holds a value is undefined.
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error(), *c.failure);
        } else {
            // The streamed error() is evaluated only when the expectation fails, which is exactly
            // when the plan holds an error.
            EXPECT_TRUE(plan.has_value()) << plan.error();
        }
    }
    // The fixed placements take their own direction: an angle or strength the user left behind is
    // never looked at.
    for (EffectPlacement placement : {EffectPlacement::around, EffectPlacement::top, EffectPlacement::bottom,
                                      EffectPlacement::left, EffectPlacement::right}) {
        Effect e = effect("motion_sweep");
        e.placement = placement;
        // Both values lie outside what a custom placement accepts, so a check that ran for these
        // placements would refuse the plan.
        e.angle = 1000;
        e.strength = 5;
        EXPECT_TRUE(plan_scatter_layer(e, "layer-1", disc_field(), 0.6, false).has_value())
            << kEffectPlacementNames[static_cast<std::size_t>(placement)];
    }
}

// Degrees run clockwise on the page because y grows downwards: -90 gives the vector (0, -1), which
// points to the top, and 90 points to the bottom.
TEST(StudioStagesScatter, DirectionOfEachPlacement) {
    struct Case {
        EffectPlacement placement;
        double deg, strength;
    };
    const EffectPreset& sweep = preset_named("motion_sweep");
    // The preset row takes its numbers from the preset table, the others are fixed. The custom row
    // sets neither angle nor strength, so it shows what they fall back to: 0 and 0.85, the same as
    // "right".
    const Case cases[] = {{EffectPlacement::preset, sweep.direction_deg, sweep.direction_strength},
                          {EffectPlacement::around, 0, 0},
                          {EffectPlacement::top, -90, 0.85},
                          {EffectPlacement::bottom, 90, 0.85},
                          {EffectPlacement::left, 180, 0.85},
                          {EffectPlacement::right, 0, 0.85},
                          {EffectPlacement::custom, 0, 0.85}};
    for (const Case& c : cases) {
        Effect e = effect("motion_sweep");
        e.placement = c.placement;
        const auto plan = plan_scatter_layer(e, "layer-1", disc_field(), 0.6, false);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->recipe.direction_deg, c.deg);
        EXPECT_EQ(plan->recipe.direction_strength, c.strength);
    }
    // Unset placement is "preset".
    const auto unset = plan_scatter_layer(effect("motion_sweep"), "layer-1", disc_field(), 0.6, false);
    ASSERT_TRUE(unset.has_value());
    // A literal here, unlike the table above, so a changed direction in the preset itself is
    // noticed too.
    EXPECT_EQ(unset->recipe.direction_deg, -25);
    EXPECT_FALSE(unset->thinned);
}

TEST(StudioStagesScatter, PaletteFromThePresetOrTheUsersColour) {
    const std::vector<EffectPreset> presets = build_effect_presets();
    // The presets are searched by whether they have a third colour, so the test does not depend on
    // which preset has one.
    const auto with_three = std::ranges::find_if(presets, [](const EffectPreset& p) { return p.color3.has_value(); });
    const auto with_two = std::ranges::find_if(presets, [](const EffectPreset& p) { return !p.color3.has_value(); });
    ASSERT_NE(with_three, presets.end());
    ASSERT_NE(with_two, presets.end());
    for (const auto& [id, size] : {std::pair{with_three->id, 3u}, std::pair{with_two->id, 2u}}) {
        const auto plan = plan_scatter_layer(effect(id), "layer-1", disc_field(), 0.6, false);
        ASSERT_TRUE(plan.has_value()) << id;
        EXPECT_EQ(plan->recipe.palette.size(), size) << id;
        EXPECT_EQ(plan->recipe.palette[0], preset_named(id).color1);
    }
    Effect coloured = effect();
    coloured.color = "#A1B2C3";
    const auto plan = plan_scatter_layer(coloured, "layer-1", disc_field(), 0.6, false);
    ASSERT_TRUE(plan.has_value());
    // The user's colour replaces the whole preset palette. It is written in lower case and twice,
    // so the palette still has two entries.
    EXPECT_EQ(plan->recipe_object->at("palette"), json::array({"#a1b2c3", "#a1b2c3"}));
    EXPECT_EQ(collect_preset_palette("#111111", "#222222", std::nullopt), (std::vector<std::string>{"#111111", "#222222"}));
}

TEST(StudioStagesScatter, RecipeObjectHoldsExactlyTheStagesMembers) {
    Effect e = effect("luxury_sparkle");
    e.density = 0.5;
    e.band = 20;
    e.placement = EffectPlacement::top;
    // Above 2,147,483,647, so a seed that passed through a signed 32-bit integer on its way to the
    // recipe would come back changed.
    e.seed = 4'000'000'000u;
    const auto plan = plan_scatter_layer(e, "layer-7", disc_field(), 0.75, true);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const json& object = *plan->recipe_object;
    const EffectPreset& preset = preset_named("luxury_sparkle");
    json palette = json::array({preset.color1, preset.color2});
    if (preset.color3) palette.push_back(*preset.color3);
    // Values given by the caller (id, gap, text mode), by the user (seed, density, band), by the
    // preset (falloff, palette) and by the placement (direction) meet in this one object. A member
    // added to the stage must be added here and to the count below.
    const json want{{"id", "layer-7"},
                    {"preset", "luxury_sparkle"},
                    {"seed", 4'000'000'000u},
                    {"density", 0.5},
                    {"band_mm", 20.0},
                    {"falloff", preset.falloff},
                    {"falloff_mode", preset.falloff_mode},
                    {"size_mode", "mixed"},
                    {"gap_mm", 0.75},
                    {"text_mode", true},
                    {"palette", palette},
                    {"direction_deg", -90.0},
                    {"direction_strength", 0.85},
                    {"cx_mm", disc_field().cx},
                    {"cy_mm", disc_field().cy},
                    {"auto_place", true}};
    EXPECT_EQ(object.size(), 16u);
    EXPECT_EQ(object, want);
    // Read back: what the stage did not write keeps the recipe's own default.
    EXPECT_EQ(plan->recipe.seed, 4'000'000'000u);
    // The stage writes no colour seed, so the value must match that of a default-constructed
    // recipe.
    EXPECT_EQ(plan->recipe.color_seed, ScatterRecipe{}.color_seed);
    EXPECT_TRUE(plan->recipe.exterior_only);
    EXPECT_TRUE(plan->recipe.auto_place);
    EXPECT_TRUE(plan->recipe.text_mode);
    EXPECT_TRUE(plan->thinned);
}

// For a motif preset the centre is shifted from the field's centre along the placement's direction
// by band times strength, then held within the design.
TEST(StudioStagesScatter, MotifCentreMovesByBandTimesStrength) {
    const ScatterField& field = disc_field();
    const std::string motif = build_effect_presets().back().id;  // a motif preset
    // Guards the choice of the last preset: if the list is reordered, the test stops here and not
    // at a puzzling centre further down.
    ASSERT_EQ(preset_named(motif).category, "motif");
    Effect right = effect(motif);
    right.placement = EffectPlacement::right;
    right.band = 24;
    auto plan = plan_scatter_layer(right, "layer-1", field, 0.6, false);
    ASSERT_TRUE(plan.has_value());
    // 24 times 0.85 is 20.4. The tolerance absorbs the rounding of the sum and the subtraction,
    // while the y centre has no shift to the right and is compared exactly.
    EXPECT_NEAR(plan->recipe.cx_mm - field.cx, 20.4, 1e-12);
    EXPECT_EQ(plan->recipe.cy_mm, field.cy);

    // Clamped to the design width when the shape stands near the right edge.
    const ScatterField edge = scatter_test::artwork_field(scatter_test::disc_stones(244, 127, 8, 1.5, 0.6), 254, 254);
    // The disc stands at x = 244, and 244 + 20.4 = 264.4 lies past the width of 254, so the centre
    // stops at 254.
    plan = plan_scatter_layer(right, "layer-1", edge, 0.6, false);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->recipe.cx_mm, 254);

    // The copy still carries the band of 24, so only the placement decides that the centre stays
    // where the field has it.
    for (EffectPlacement keep : {EffectPlacement::around, EffectPlacement::preset}) {
        Effect e = right;
        e.placement = keep;
        plan = plan_scatter_layer(e, "layer-1", field, 0.6, false);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->recipe.cx_mm, field.cx);
        EXPECT_EQ(plan->recipe.cy_mm, field.cy);
    }
}

// With d as the cosine between the stone's bearing from the centre and the direction, the three
// points below fit p = 1 - 0.45 s (1 - d). For s = 0.85 that is 1 along the direction, 0.6175 at
// the centre and 0.235 against it.
TEST(StudioStagesScatter, KeepProbabilityAndDrawOfTheThinning) {
    const double s = 0.85;
    // At the centre itself the direction term is 0: p = 1 - 0.45 s.
    EXPECT_DOUBLE_EQ(directional_keep_probability(50, 60, 50, 60, 0, -1, s), 1 - 0.45 * s);
    EXPECT_DOUBLE_EQ(directional_keep_probability(50, 40, 50, 60, 0, -1, s), 1.0);          // along (up)
    EXPECT_DOUBLE_EQ(directional_keep_probability(50, 80, 50, 60, 0, -1, s), 1 - 0.9 * s);  // against

    EXPECT_EQ(splitmix64_finalize(0), 0u);
    // Pins the mixing function to a fixed result: any change to it would change which stones a
    // given seed keeps.
    EXPECT_EQ(splitmix64_finalize(1), 0x5692161D100B05E5u);
    struct Draw {
        double x, y;
        std::uint32_t seed;
        // Coordinates count in units of 0.0001, so x = 0.0001 gives 1 and the same y gives 1
        // shifted up by 32 bits. With seed 1 the x unit cancels out: 1 xor 1 is 0.
        std::uint64_t key;  // X xor seed xor rotl(Y, 32)
    };
    // The negative, not-a-number and huge rows matter because converting a double that does not
    // fit the integer type is undefined in C++, so these cases must be settled before the
    // conversion.
    const Draw draws[] = {
        {0, 0, 0, 0},
        {0.0001, 0, 0, 1},
        {0.0001, 0, 1, 0},
        {0, 0.0001, 0, std::uint64_t{1} << 32},
        {-5, 0, 3, 3},                                                   // negative: 0 units
        {kNaN, 0, 0, 0},                                                 // not a number: 0 units
        {1e30, 0, 0, UINT64_MAX},                                        // beyond 2^64 units: saturated
        {12.34565, 0, 0, 123456},                                        // the product rounds below the half
    };
    for (const Draw& d : draws) {
        // The draw depends on position and seed alone, not on a stone's number or on earlier
        // draws, so each stone's fate is independent of the order in which stones are visited.
        EXPECT_EQ(directional_thinning_draw(d.x, d.y, d.seed), splitmix64_unit(splitmix64_finalize(d.key)))
            << d.x << ", " << d.y;
    }
}

TEST(StudioStagesScatter, ThinningKeepsAnOrderedSubsetAndOnlyForDirectionalPlacements) {
    const auto disc = scatter_test::disc_stones(127, 127, 40, 1.5, 0.6);
    const ScatterField& field = disc_field();
    Effect top = effect("luxury_sparkle");
    top.placement = EffectPlacement::top;
    const auto plan = plan_scatter_layer(top, "layer-1", field, 0.6, false);
    ASSERT_TRUE(plan.has_value());
    // The same recipe run directly on the engine gives the full set that the thinned layer is
    // compared with.
    const auto unthinned = run_scatter(field, plan->recipe, disc, {}, nullptr);
    ASSERT_TRUE(unthinned.has_value());
    const auto stones = run_scatter_layer(top, "layer-1", field, disc, 0.6, false, nullptr);
    ASSERT_TRUE(stones.has_value()) << stones.error();
    ASSERT_LT(stones->size(), unthinned->stones.size());
    ASSERT_FALSE(stones->empty());
    // The survivors keep the engine's order and are renumbered in it; more survive above the centre
    // (towards the direction) than below.
    std::size_t next = 0;
    std::size_t above = 0;
    for (std::size_t i = 0; i < stones->size(); ++i) {
        const ScatterStone& s = (*stones)[i];
        EXPECT_EQ(s.ordinal, i);
        // Walks both lists once, skipping the engine stones that were dropped. Coordinates are
        // compared exactly because thinning removes stones and does not move them.
        while (next < unthinned->stones.size() &&
               (unthinned->stones[next].x != s.x || unthinned->stones[next].y != s.y)) {
            ++next;
        }
        ASSERT_LT(next, unthinned->stones.size()) << "stone " << i << " is not in the engine's order";
        // Steps past the match so that one engine stone cannot stand for two survivors.
        ++next;
        if (s.y < field.cy) ++above;
    }
    // Above the centre a stone is kept with a probability over 0.6175, below it with less, so the
    // upper half should hold the majority.
    EXPECT_GT(above, stones->size() - above);
    // The same seed and centres keep the same stones.
    EXPECT_EQ(run_scatter_layer(top, "layer-1", field, disc, 0.6, false, nullptr), stones);

    // Placement "preset" never thins, even for a directional preset with a strength of its own, and
    // neither does a non-directional preset under "top".
    struct Untouched {
        const char* preset;
        EffectPlacement placement;
    };
    // Thinning needs both a directional preset and a placement that names a side, and each row
    // lacks one of them. Equality with the direct run also covers the numbering, which must be
    // left as the engine gave it.
    for (const Untouched& u : {Untouched{"luxury_sparkle", EffectPlacement::preset},
                               Untouched{"motion_sweep", EffectPlacement::preset},
                               Untouched{"soft_halo", EffectPlacement::top},
                               Untouched{"luxury_sparkle", EffectPlacement::around}}) {
        Effect e = effect(u.preset);
        e.placement = u.placement;
        const auto p = plan_scatter_layer(e, "layer-1", field, 0.6, false);
        ASSERT_TRUE(p.has_value());
        EXPECT_FALSE(p->thinned) << u.preset;
        const auto run = run_scatter(field, p->recipe, disc, {}, nullptr);
        const auto layer = run_scatter_layer(e, "layer-1", field, disc, 0.6, false, nullptr);
        ASSERT_TRUE(run.has_value() && layer.has_value());
        EXPECT_EQ(*layer, run->stones) << u.preset;
    }
}

TEST(StudioStagesScatter, EngineFailuresPassThroughUnchanged) {
    const auto disc = scatter_test::disc_stones(127, 127, 40, 1.5, 0.6);
    const CancelFlag cancel = make_cancel_flag();
    // Raised before the call, so the outcome does not depend on timing. The other tests pass a
    // null flag and run to the end.
    raise_cancel_flag(cancel);
    const auto cancelled = run_scatter_layer(effect(), "layer-1", disc_field(), disc, 0.6, false, cancel);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "cancelled");
    // A negative working gap is the engine's to refuse.
    const auto refused = run_scatter_layer(effect(), "layer-1", disc_field(), disc, -1, false, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Unsupported Scatter recipe.");
}

}  // namespace
}  // namespace corv
