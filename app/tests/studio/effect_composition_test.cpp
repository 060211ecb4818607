// Radial Scatter effects composed around a lettering base: the limits on recipes, geometry and base,
// the derived clearances, the seeded determinism, the exact spacing of every hole and the caps.

#include "studio/effect_composition.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "common/exact_rounding.hpp"
#include "common/exact_trig.hpp"
#include "common/json.hpp"
#include "common/portable_math.hpp"
#include "common/splitmix64.hpp"
#include "common/ordered_json_writer.hpp"
#include "studio/effect_fixtures.hpp"
#include "studio/effect_layer_conversion.hpp"

namespace corv {
namespace {

using json = nlohmann::json;
using namespace effect_test;

std::string text_of(const json& v) { return encode_ordered_project_json(v, nullptr).value(); }

// A 3 x 3 lettering of 1.2 mm holes, 2 mm apart, in the middle of a 60 x 60 mm canvas.
json small_lettering() { return validated_base(block(280'000, 280'000, 3, 3, 20'000)); }

struct Inputs {
    json base = small_lettering();
    json geometry = effect_test::geometry(60, 60);
    std::vector<EffectLayer> recipes{recipe("effect-1", 7)};
    CancelFlag cancel = make_cancel_flag();
};

TEST(StudioEffectsCompose, Limits) {
    const std::string k_settings(kEffectSettingsRefused);
    const std::string k_lettering(kEffectsNeedCompletedLettering);
    const std::string k_off_grid(kEffectBaseOffGrid);
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        std::string failure;  // empty: composes
    };
    const Case cases[] = {
        {"no recipes, whatever the base and geometry",
         [](Inputs& in) {
             in.recipes.clear();
             in.geometry = nullptr;
             in.base = json::object();
             raise_cancel_flag(in.cancel);
         },
         ""},
        {"five recipes",
         [](Inputs& in) {
             in.recipes.clear();
             for (int i = 1; i <= 5; ++i) in.recipes.push_back(recipe("effect-" + std::to_string(i), 1));
         },
         k_settings},
        {"one id twice", [](Inputs& in) { in.recipes.push_back(recipe("effect-1", 9)); }, k_settings},
        {"prefix without digits", [](Inputs& in) { in.recipes[0].id = "effect-"; }, k_settings},
        {"eleven digits", [](Inputs& in) { in.recipes[0].id = "effect-12345678901"; }, ""},
        {"twelve digits", [](Inputs& in) { in.recipes[0].id = "effect-123456789012"; }, k_settings},
        {"another prefix", [](Inputs& in) { in.recipes[0].id = "layer-1"; }, k_settings},
        {"band 80", [](Inputs& in) { in.recipes[0].band = 80; }, ""},
        {"band 80.5", [](Inputs& in) { in.recipes[0].band = 80.5; }, k_settings},
        {"band under 3", [](Inputs& in) { in.recipes[0].band = 2.9; }, k_settings},
        {"density under 0.05", [](Inputs& in) { in.recipes[0].density = 0.04; }, k_settings},
        {"bias over 1", [](Inputs& in) { in.recipes[0].bias = 1.01; }, k_settings},
        {"direction -180", [](Inputs& in) { in.recipes[0].direction = -180; }, ""},
        {"direction 180", [](Inputs& in) { in.recipes[0].direction = 180; }, ""},
        {"direction 180.5", [](Inputs& in) { in.recipes[0].direction = 180.5; }, k_settings},
        {"short colour", [](Inputs& in) { in.recipes[0].color = "#abc"; }, k_settings},
        {"secondary without number sign", [](Inputs& in) { in.recipes[0].secondary = "aabbcc"; }, k_settings},
        {"cancelled before the call", [](Inputs& in) { raise_cancel_flag(in.cancel); }, "Effects preview cancelled."},
        {"cancelled, but a recipe is refused first",
         [](Inputs& in) {
             raise_cancel_flag(in.cancel);
             in.recipes[0].band = 81;
         },
         k_settings},
        {"geometry without spaceY", [](Inputs& in) { in.geometry.erase("spaceY"); },
         "Invalid preview geometry field spaceY"},
        {"null geometry", [](Inputs& in) { in.geometry = nullptr; }, "Invalid preview geometry field width"},
        {"text width", [](Inputs& in) { in.geometry["width"] = "60"; }, "Invalid preview geometry field width"},
        {"hole allowance over 1", [](Inputs& in) { in.geometry["holeExtra"] = 1.5; },
         "Invalid preview geometry field holeExtra"},
        {"no base stones", [](Inputs& in) { in.base["stones"] = json::array(); }, k_lettering},
        {"base stones not a list", [](Inputs& in) { in.base["stones"] = json::object(); }, k_lettering},
        {"50,001 base stones",
         [](Inputs& in) { in.base["stones"] = json::array(); in.base["stones"].get_ref<json::array_t&>().resize(50'001, stone(1, 1)); },
         k_lettering},
        {"base not validated", [](Inputs& in) { in.base["precision57b"]["final"]["pass"] = false; },
         "The native base design did not pass physical validation."},
        {"validation missing", [](Inputs& in) { in.base.erase("precision57b"); },
         "The native base design did not pass physical validation."},
        {"base stone off the grid", [](Inputs& in) { in.base["stones"][4]["x"] = 12.34567; }, k_off_grid},
        {"base stone closer than its radius to an edge", [](Inputs& in) { in.base["stones"][0]["x"] = 0.5; },
         k_off_grid},
        {"base stones closer than the base clearance",
         [](Inputs& in) { in.base["stones"].push_back(stone(mm(280'000), mm(280'000 - 17'999))); }, k_off_grid},
        {"the same base stone twice", [](Inputs& in) { in.base["stones"].push_back(in.base["stones"][4]); },
         k_off_grid},
        {"base stones closer than the base clearance across a spread base",
         [](Inputs& in) {
             in.base["stones"].push_back(stone(1.5, 1.5));
             in.base["stones"].push_back(stone(58.5, 58.5));
             in.base["stones"].push_back(stone(58.5, 58.5 - 1.7999));
         },
         k_off_grid},
        {"base stones too close, then a later stone with a text x",
         [](Inputs& in) {
             in.base["stones"].push_back(stone(mm(280'000), mm(280'000 - 17'999)));
             in.base["stones"].push_back(stone(10, 10));
             in.base["stones"].back()["x"] = "10";
         },
         k_off_grid},
        {"a stone with a text x, then base stones too close",
         [](Inputs& in) {
             in.base["stones"].push_back(stone(10, 10));
             in.base["stones"].back()["x"] = "10";
             in.base["stones"].push_back(stone(mm(280'000), mm(280'000 - 17'999)));
         },
         "Invalid preview geometry field x"},
        {"base stones exactly at the base clearance",
         [](Inputs& in) { in.base["stones"].push_back(stone(mm(280'000), mm(280'000 - 18'000))); }, ""},
        {"base stone outside the canvas", [](Inputs& in) { in.base["stones"][0]["y"] = 60.5; },
         "Invalid preview geometry field y"},
        {"base stone without x", [](Inputs& in) { in.base["stones"][2].erase("x"); },
         "Invalid preview geometry field x"},
        {"base stone that is not an object", [](Inputs& in) { in.base["stones"][1] = 7; },
         "Invalid preview geometry field x"},
        {"base stone of many members with a text y",
         [](Inputs& in) {
             for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) in.base["stones"][3][key] = 1;
             in.base["stones"][3]["y"] = "30";
         },
         "Invalid preview geometry field y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        c.change(in);
        auto layers = compose_scatter_effect(in.base, in.geometry, in.recipes, in.cancel);
        if (c.failure.empty()) {
            ASSERT_TRUE(layers) << layers.error();
            EXPECT_EQ(layers->size(), in.recipes.size());
        } else {
            ASSERT_FALSE(layers);
            EXPECT_EQ(layers.error(), c.failure);
        }
    }
}

TEST(StudioEffectsCompose, DerivedValues) {
    auto bridge = read_effect_geometry(geometry(100, 100, 1.0, 0));
    ASSERT_TRUE(bridge);
    EXPECT_DOUBLE_EQ(bridge->minimum_bridge, 0.51);

    auto spaced = read_effect_geometry(geometry(100, 100, 2.8, 0.2, 0.6, 0.8, 0));
    ASSERT_TRUE(spaced);
    EXPECT_DOUBLE_EQ(spaced->base_clearance, 0.6);
    EXPECT_DOUBLE_EQ(spaced->effect_clearance, 0.8);
    EXPECT_EQ(spaced->cell_units, 8'000 + 2 * 20'000);

    // A base hole larger than the largest effect hole widens the cell.
    auto wide = read_effect_geometry(geometry(100, 100, 8, 1));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->cell_units, 9'000 + 2 * 45'000);

    auto largest = read_effect_geometry(geometry(600, 600));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->attempts_per_effect, 138'675u);
    EXPECT_EQ(largest->width_units, 6'000'000);
}

TEST(StudioEffectsCompose, SameInputsSameLayersAndEachSeedOwnsItsLayer) {
    Inputs in;
    in.recipes = {recipe("effect-1", 1), recipe("effect-2", 2, 1, 30, true), recipe("effect-3", 3)};
    auto first = compose_scatter_effect(in.base, in.geometry, in.recipes, in.cancel);
    auto again = compose_scatter_effect(in.base, in.geometry, in.recipes, in.cancel);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(text_of(*first), text_of(*again));
    ASSERT_FALSE((*first)[0]["stones"].empty());

    in.recipes[1].seed = 99;
    auto reseeded = compose_scatter_effect(in.base, in.geometry, in.recipes, in.cancel);
    ASSERT_TRUE(reseeded);
    EXPECT_EQ(text_of((*reseeded)[0]), text_of((*first)[0]));
    EXPECT_NE(text_of((*reseeded)[1]), text_of((*first)[1]));

    // Without bias the direction changes nothing.
    Inputs east;
    east.recipes[0].direction = 0;
    Inputs north;
    north.recipes[0].direction = 90;
    EXPECT_EQ(text_of(compose_scatter_effect(east.base, east.geometry, east.recipes, east.cancel).value()),
              text_of(compose_scatter_effect(north.base, north.geometry, north.recipes, north.cancel).value()));
}

TEST(StudioEffectsCompose, FullBiasKeepsToTheFavouredSide) {
    // With bias 1 and direction 0 a hole straight left of the centre has no chance: every hole on
    // the left must be far enough off the axis to gain some.
    Inputs in;
    in.recipes[0].bias = 1;
    in.recipes[0].density = 0.3;
    auto layers = compose_scatter_effect(in.base, in.geometry, in.recipes, in.cancel);
    ASSERT_TRUE(layers);
    std::size_t right = 0;
    std::size_t left = 0;
    for (const json& s : (*layers)[0]["stones"]) (s["x"].get<double>() > 30.4 ? right : left)++;
    EXPECT_GT(right, 2 * left);
}

// Two base stones one unit inside the base clearance (1.8 mm between centres here) are refused
// and two one unit beyond it accepted, at every angle and wherever they lie against the cells the
// base's own test files them in: beside each other, one above the other, and both diagonals. The
// pair sits in the middle of a gap of a wide lattice of stones 4 mm apart, dense enough to be filed
// in cells of a few millimetres, which fall differently on every gap.
TEST(StudioEffectsCompose, BaseStonesKeepTheirClearanceAtEveryAngle) {
    const std::string off_grid(kEffectBaseOffGrid);
    const json lattice = block(20'000, 20'000, 14, 14, 40'000);
    int refused = 0;
    for (int q = 0; q < 12; ++q) {
        const std::int64_t x = 40'000 + 40'000 * q;
        const std::int64_t y = 40'000 + 40'000 * ((5 * q) % 12);
        for (int a = 0; a < 64; ++a) {
            const double angle = 2 * 3.141592653589793 * a / 64;
            for (const std::int64_t apart : {17'999, 18'001}) {
                SCOPED_TRACE(testing::Message() << "place " << q << ", angle " << a << ", " << apart << " apart");
                const auto dx = static_cast<std::int64_t>(std::round(static_cast<double>(apart) * std::cos(angle)));
                const auto dy = static_cast<std::int64_t>(std::round(static_cast<double>(apart) * std::sin(angle)));
                // Rounded to whole units the pair is less than one unit nearer or farther.
                const std::int64_t squared = dx * dx + dy * dy;
                ASSERT_EQ(squared < 18'000 * 18'000, apart < 18'000);
                Inputs in;
                in.base = validated_base(lattice);
                in.base["stones"].push_back(stone(mm(x - dx / 2), mm(y - dy / 2)));
                in.base["stones"].push_back(stone(mm(x - dx / 2 + dx), mm(y - dy / 2 + dy)));
                auto layers = compose_scatter_effect(in.base, in.geometry, in.recipes, in.cancel);
                if (apart < 18'000) {
                    ASSERT_FALSE(layers);
                    EXPECT_EQ(layers.error(), off_grid);
                    ++refused;
                } else {
                    EXPECT_TRUE(layers) << layers.error();
                }
            }
        }
    }
    EXPECT_EQ(refused, 12 * 64);
}

// Every pair of holes keeps its clearance exactly, every hole is inside the canvas and within reach
// of the centre, and every radius and colour is one the recipes allow.
TEST(StudioEffectsCompose, ExactnessProperty) {
    json stones = block(240'000, 260'000, 8, 5, 20'000);
    ASSERT_EQ(stones.size(), 40u);
    const json base = validated_base(stones);
    const json geo = geometry(60, 60);
    std::vector<EffectLayer> recipes = {recipe("effect-1", 11, 1, 30, false, "#112233", "#445566"),
                                        recipe("effect-2", 12, 1, 30, true, "#AABBCC", "#ddeeff"),
                                        recipe("effect-3", 13, 1, 30, false),
                                        recipe("effect-4", 14, 1, 30, true)};
    recipes[2].direction = -135;
    recipes[2].bias = 0.5;
    auto layers = compose_scatter_effect(base, geo, recipes, make_cancel_flag());
    ASSERT_TRUE(layers) << layers.error();
    ASSERT_EQ(layers->size(), 4u);

    const double centre_x = (24.0 + 24.0 + 7 * 2.0) / 2;
    const double centre_y = (26.0 + 26.0 + 4 * 2.0) / 2;
    std::set<double> mixed_radii;
    for (std::size_t i = 0; i < 4; ++i) {
        const json& layer = (*layers)[i];
        EXPECT_EQ(layer["id"], recipes[i].id);
        EXPECT_EQ(layer["kind"], "radial_scatter");
        EXPECT_EQ(layer["target"], "lettering");
        EXPECT_EQ(layer["visible"], true);
        EXPECT_FALSE(layer["stones"].empty());
        for (const json& s : layer["stones"]) {
            const double x = s["x"].get<double>();
            const double y = s["y"].get<double>();
            const double r = s["radius"].get<double>();
            EXPECT_TRUE(x - r >= 0 && x + r <= 60 && y - r >= 0 && y + r <= 60) << s;
            EXPECT_LT(std::hypot(x - centre_x, y - centre_y), 30.0) << s;
            if (recipes[i].mixed) {
                EXPECT_TRUE(r == 1.1 || r == 1.5 || r == 2.0) << s;
                mixed_radii.insert(r);
            } else {
                EXPECT_EQ(r, 1.1);
            }
            EXPECT_TRUE(s["color"] == recipes[i].color || s["color"] == recipes[i].secondary) << s;
        }
    }
    EXPECT_EQ(mixed_radii.size(), 3u);
    EXPECT_EQ(first_conflict(holes_of(stones, 0.6, *layers), 6'000, 6'000), "");

    // What the composition writes converts as it is.
    auto converted = convert_effect_layers(*layers, stones.size(), 1);
    ASSERT_TRUE(converted) << converted.error();
}

TEST(StudioEffectsCompose, DesignCapAndCrowdedCentre) {
    // 49,990 holes in two corner blocks whose box centres on the empty middle of the canvas.
    json stones = block(10'000, 10'000, 160, 157, 16'000, 24'995);
    json other = block(5'990'000 - 159 * 16'000, 5'990'000 - 156 * 16'000, 160, 157, 16'000, 24'995);
    for (json& s : other) stones.push_back(std::move(s));
    ASSERT_EQ(stones.size(), 49'990u);
    std::vector<EffectLayer> recipes = {recipe("effect-1", 1, 1, 80, true), recipe("effect-2", 2, 1, 80, true),
                                        recipe("effect-3", 3, 1, 80), recipe("effect-4", 4, 1, 80)};
    auto layers = compose_scatter_effect(validated_base(stones), geometry(600, 600, 1.0, 0, 0), recipes,
                                         make_cancel_flag());
    ASSERT_TRUE(layers) << layers.error();
    std::size_t added = 0;
    for (const json& layer : *layers) {
        if (added == 10) {
            EXPECT_TRUE(layer["stones"].empty()) << layer["id"];
        }
        added += layer["stones"].size();
    }
    EXPECT_EQ(added, 10u);

    // Band 3 around a lettering whose centre is covered with holes: no room, and no failure.
    const json crowded = validated_base(block(300'000, 300'000, 40, 40, 16'000));
    const std::vector<EffectLayer> near = {recipe("effect-1", 5, 1, 3)};
    auto empty = compose_scatter_effect(crowded, geometry(100, 100, 1.0, 0, 0), near, make_cancel_flag());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE((*empty)[0]["stones"].empty());
}

// The layers drawn attempt by attempt, every draw made and every test taken in the order of the
// rules, with nothing passed over early and no bounds before the power.
std::vector<ScatterEffectLayer> attempt_by_attempt(const json& base, const json& geometry,
                                                   const std::vector<EffectLayer>& recipes) {
    const EffectGeometry g = read_effect_geometry(geometry).value();
    EffectClearanceGrid grid(g.cell_units, g.width_units, g.height_units);
    double min_x = g.width, min_y = g.height, max_x = 0, max_y = 0;
    for (const json& s : base["stones"]) {
        const double x = s["x"].get<double>();
        const double y = s["y"].get<double>();
        insert_effect_stone(grid, {effect_units(x), effect_units(y), effect_units(g.base_hole_radius)});
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
    const double cx = (min_x + max_x) / 2;
    const double cy = (min_y + max_y) / 2;
    std::size_t total = base["stones"].size();
    std::vector<ScatterEffectLayer> layers;
    for (const EffectLayer& recipe : recipes) {
        ScatterEffectLayer layer{recipe.id, recipe.visible, {}};
        SplitMix64 draws(recipe.seed);
        const double theta = recipe.direction * 0.017453292519943295;
        const double cos_theta = exact_cos(theta).value();
        const double sin_theta = exact_sin(theta).value();
        for (std::uint64_t i = 0; i < g.attempts_per_effect && total < kMaxEffectDesignHoles; ++i) {
            if (layer.stones.size() >= kMaxEffectLayerHoles) break;
            const auto x = static_cast<std::int64_t>(std::round(draws.next_unit() * g.width * 10000));
            const auto y = static_cast<std::int64_t>(std::round(draws.next_unit() * g.height * 10000));
            double radius = 1.1;
            if (recipe.mixed) {
                const double u3 = draws.next_unit();
                radius = u3 < 0.7 ? 1.1 : (u3 < 0.94 ? 1.5 : 2.0);
            }
            const std::int64_t r = effect_units(radius);
            if (x < r || x > g.width_units - r || y < r || y > g.height_units - r) continue;
            const double dx = static_cast<double>(x) / 10000 - cx;
            const double dy = static_cast<double>(y) / 10000 - cy;
            const double dist = std::sqrt(dx * dx + dy * dy);
            const double a = dist > 1e-9 ? std::clamp((dx * cos_theta + dy * sin_theta) / dist, -1.0, 1.0) : 0.0;
            const double t = dist / recipe.band;
            if (!(t >= 0 && t < 1)) continue;
            const double u4 = draws.next_unit();
            if (u4 > portable_pow(1 - t, 1.6) * recipe.density * (1 - 0.5 * recipe.bias * (1 - a))) continue;
            const double u5 = draws.next_unit();
            const ExactHole hole{x, y, r};
            if (!can_place_effect_stone(grid, hole, effect_units(g.effect_clearance))) continue;
            insert_effect_stone(grid, hole);
            layer.stones.push_back({static_cast<double>(x) / 10000, static_cast<double>(y) / 10000, radius,
                                    u5 < t ? recipe.secondary : recipe.color});
            ++total;
        }
        layers.push_back(std::move(layer));
    }
    return layers;
}

// The composition passes attempts over in groups and decides the chance on bounds of the power; it
// must still take exactly the attempts, draws and holes of the rules followed one attempt at a time.
TEST(StudioEffectsCompose, SameLayersAsEveryAttemptTakenInTurn) {
    struct Case {
        const char* name;
        json base;
        json geometry;
        std::vector<EffectLayer> recipes;
    };
    std::vector<EffectLayer> biased = {recipe("effect-1", 21, 0.6, 30, true), recipe("effect-2", 22, 1, 12)};
    biased[0].bias = 0.5;
    biased[0].direction = -135;
    biased[1].bias = 1;
    biased[1].direction = 90;
    const Case cases[] = {
        {"one size and mixed sizes around a small lettering", small_lettering(), geometry(60, 60),
         {recipe("effect-1", 7), recipe("effect-2", 8, 1, 30, true)}},
        {"bias and direction", small_lettering(), geometry(60, 60), biased},
        {"the reach cut by the left edge and by the top",
         validated_base(block(40'000, 30'000, 4, 4, 20'000)), geometry(100, 100, 1.0, 0, 0),
         {recipe("effect-1", 3, 1, 80, true), recipe("effect-2", 4, 0.3, 80)}},
        {"the smallest band, around the empty middle of two holes", validated_base(block(100'000, 300'000, 2, 1, 400'000)),
         geometry(60, 60), {recipe("effect-1", 5, 1, 3, true), recipe("effect-2", 6, 1, 6)}},
        {"a narrow canvas", validated_base(block(50'000, 2'000'000, 2, 20, 20'000)), geometry(10, 600),
         {recipe("effect-1", 6, 1, 80, true)}},
        {"a full canvas around a lettering block",
         validated_base(block(3'000'000 - 20 * 16'000, 3'000'000 - 20 * 16'000, 41, 41, 16'000)),
         geometry(600, 600, 1.0, 0, 0), {recipe("effect-1", 17, 1, 80, true), recipe("effect-2", 18, 0.5, 40)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto layers = compose_scatter_layers(c.base, c.geometry, c.recipes, make_cancel_flag());
        ASSERT_TRUE(layers) << layers.error();
        const std::vector<ScatterEffectLayer> expected = attempt_by_attempt(c.base, c.geometry, c.recipes);
        ASSERT_EQ(layers->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_FALSE(expected[i].stones.empty()) << i;
            EXPECT_EQ((*layers)[i], expected[i]) << i;
        }
    }
}

// Every attempt the loop's own steps put within reach falls in its band's window of first draws,
// near the edge of the reach too, and the corners of the reach's box are cut away: around the middle
// of a design's canvas (on the edge between two bands), off a band's edge with a reach not much
// longer than a band, with the reach past two edges of the canvas, and on a narrow canvas.
TEST(StudioEffectsCompose, ReachWindowsHoldEveryAttemptInReach) {
    struct Case {
        const char* name;
        double width, height, centre_x, centre_y, band;
        bool corners;  // the reach's box lies on the canvas, and its bands are narrow beside it
    };
    const Case cases[] = {
        {"a design's canvas", 600, 600, 300, 300, 80, true},
        {"a short reach off a band's edge", 600, 600, 301.1, 301.1, 3, false},
        {"the reach past two edges", 100, 100, 10, 95, 40, false},
        {"a narrow canvas", 60, 600, 30, 200.7, 12, true},
    };
    std::mt19937_64 random(61);
    std::uniform_real_distribution<double> unit(0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto g = read_effect_geometry(geometry(c.width, c.height));
        ASSERT_TRUE(g) << g.error();
        const double reach_squared = c.band * c.band * (1 + 1e-9);
        const std::vector<DrawWindow> windows = effect_reach_windows(*g, c.centre_x, c.centre_y, reach_squared);
        ASSERT_EQ(windows.size(), 256u);
        // The draw whose top 53 bits put a coordinate at about v on a side, clamped to the side.
        const auto draw_at = [](double v, double side) {
            const double m = std::clamp(v / side, 0.0, 1.0 - 0x1.0p-53) * 0x1.0p53;
            return static_cast<std::uint64_t>(m) << 11 | (splitmix64_mix(static_cast<std::uint64_t>(m)) & 0x7FF);
        };
        const auto in_reach = [&](std::uint64_t first, std::uint64_t second) {
            const auto x = static_cast<double>(round_draw(splitmix64_unit(first) * c.width * 10000)) / 10000;
            const auto y = static_cast<double>(round_draw(splitmix64_unit(second) * c.height * 10000)) / 10000;
            const double dx = x - c.centre_x;
            const double dy = y - c.centre_y;
            return dx * dx + dy * dy <= reach_squared;
        };
        int reached = 0;
        for (int q = 0; q < 200'000; ++q) {
            // Half the points within a thousandth of the reach's edge.
            const double angle = 2 * 3.141592653589793 * unit(random);
            const double rho = c.band * (q % 2 == 0 ? std::sqrt(unit(random)) : 1 - 1e-3 * unit(random));
            const std::uint64_t first = draw_at(c.centre_x + rho * std::cos(angle), c.width);
            const std::uint64_t second = draw_at(c.centre_y + rho * std::sin(angle), c.height);
            if (!in_reach(first, second)) continue;
            ++reached;
            ASSERT_TRUE(windows[second >> 56].contains(first)) << first << ", " << second;
        }
        EXPECT_GT(reached, 50'000);
        // A point at 0.85 of the reach each way lies beyond it, and outside its band's window.
        if (c.corners) {
            const std::uint64_t corner_second = draw_at(c.centre_y - 0.85 * c.band, c.height);
            EXPECT_FALSE(windows[corner_second >> 56].contains(draw_at(c.centre_x - 0.85 * c.band, c.width)));
        }
    }
}

TEST(StudioEffectsCompose, GridTestIsExactAtTheClearance) {
    EffectClearanceGrid grid(6'000 + 40'000, 100'000, 100'000);
    EXPECT_FALSE(can_place_effect_stone(grid, {10'999, 50'000, 11'000}, 6'000)) << "over the left edge";
    EXPECT_TRUE(can_place_effect_stone(grid, {11'000, 50'000, 11'000}, 6'000)) << "touching the edge";
    EXPECT_FALSE(can_place_effect_stone(grid, {50'000, 89'001, 11'000}, 6'000)) << "over the bottom edge";
    insert_effect_stone(grid, {50'000, 50'000, 20'000});
    // 20,000 + 11,000 + 6,000 = 37,000 units between the centres: allowed exactly there, not a unit closer.
    EXPECT_TRUE(can_place_effect_stone(grid, {87'000, 50'000, 11'000}, 6'000));
    EXPECT_FALSE(can_place_effect_stone(grid, {86'999, 50'000, 11'000}, 6'000));
    // A diagonal neighbour: 12² + 35² = 37² exactly.
    EXPECT_TRUE(can_place_effect_stone(grid, {50'000 + 12'000, 50'000 + 35'000, 11'000}, 6'000));
    EXPECT_FALSE(can_place_effect_stone(grid, {50'000 + 12'000, 50'000 + 34'999, 11'000}, 6'000));
}

}  // namespace
}  // namespace corv
