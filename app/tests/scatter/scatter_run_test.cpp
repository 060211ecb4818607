#include "scatter/scatter_run.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/int128.hpp"
#include "scatter/effect_presets.hpp"
#include "scatter/scatter_fixtures.hpp"

namespace corv {
namespace {

using scatter_test::Bar;

constexpr double kSide = 254;

// The recipe the studio writes for a preset placed as the preset says: the preset's own values,
// its colours as the palette, the motif centre on the field's centre.
ScatterRecipe studio_recipe(const EffectPreset& preset, const ScatterField& field, const std::string& size,
                            double gap) {
    ScatterRecipe recipe;
    recipe.id = "layer-1";
    recipe.preset = preset.id;
    recipe.seed = 17;
    recipe.density = preset.density;
    recipe.band_mm = preset.band_mm;
    recipe.falloff = preset.falloff;
    recipe.falloff_mode = preset.falloff_mode;
    recipe.size_mode = size;
    recipe.gap_mm = gap;
    recipe.palette = {preset.color1, preset.color2};
    if (preset.color3) recipe.palette.push_back(*preset.color3);
    recipe.direction_deg = preset.direction_deg;
    recipe.direction_strength = preset.direction_strength;
    recipe.cx_mm = field.cx;
    recipe.cy_mm = field.cy;
    recipe.auto_place = true;
    return recipe;
}

std::int64_t units(double mm) { return static_cast<std::int64_t>(std::llround(mm * 10000)); }

struct ExactHoleLike {
    std::int64_t x, y, r;
};
bool keeps_gap(const ExactHoleLike& a, const ExactHoleLike& b, std::int64_t gap) {
    const i128 dx = a.x - b.x;
    const i128 dy = a.y - b.y;
    const i128 reach = static_cast<i128>(a.r) + b.r + gap;
    return reach * reach <= dx * dx + dy * dy;
}

// A shape the property check measures against, independently of the engine: the boundary cells of
// the mask (an outside point's nearest covered point lies on one), or the outline segments.
struct ShapeTruth {
    const ScatterField* field;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edge_cells;
    std::vector<ScatterSegment> outline;

    bool covered(std::int64_t x_units, std::int64_t y_units) const {
        // Exact cell of a grid point: floor(x * gw / width) in whole numbers.
        const auto column = static_cast<std::uint64_t>(static_cast<i128>(x_units) * field->gw / units(field->width));
        const auto row = static_cast<std::uint64_t>(static_cast<i128>(y_units) * field->gh / units(field->height));
        return field->mask[row * field->gw + column] != 0;
    }
    double distance(double x, double y) const {
        if (!outline.empty()) return scatter_test::scanned_segment_distance(outline, x, y);
        double best = std::numeric_limits<double>::infinity();
        const double cw = field->width / static_cast<double>(field->gw);
        const double ch = field->height / static_cast<double>(field->gh);
        for (const auto& [i, j] : edge_cells) {
            const double x0 = static_cast<double>(i) * cw;
            const double y0 = static_cast<double>(j) * ch;
            best = std::min(best, std::hypot(std::max({x0 - x, 0.0, x - x0 - cw}), std::max({y0 - y, 0.0, y - y0 - ch})));
        }
        return best;
    }
};

ShapeTruth shape_truth(const ScatterField& field, std::vector<ScatterSegment> outline) {
    ShapeTruth truth{&field, {}, std::move(outline)};
    auto at = [&](std::int64_t i, std::int64_t j) {
        if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(field.gw) || j >= static_cast<std::int64_t>(field.gh)) return false;
        return field.mask[static_cast<std::uint64_t>(j) * field.gw + static_cast<std::uint64_t>(i)] != 0;
    };
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(field.gh); ++j) {
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(field.gw); ++i) {
            if (at(i, j) && !(at(i - 1, j) && at(i + 1, j) && at(i, j - 1) && at(i, j + 1))) {
                truth.edge_cells.emplace_back(i, j);
            }
        }
    }
    return truth;
}

struct Scene {
    const char* name;
    ScatterField field;
    std::vector<ScatterStone> stones;
    ShapeTruth truth;
};

std::vector<Scene> scenes() {
    std::vector<Scene> out;
    auto disc = scatter_test::disc_stones(127, 127, 50, 1.5, 0.6);
    ScatterField artwork = scatter_test::artwork_field(disc, kSide, kSide);
    out.push_back(Scene{"artwork disc", artwork, disc, {}});
    const std::vector<Bar> bars{{60, 100, 110, 130}, {140, 90, 170, 170}, {180, 40, 200, 60}};
    ScatterField lettering = scatter_test::lettering_field(bars, kSide, kSide);
    out.push_back(Scene{"lettering bars", lettering, scatter_test::bar_stones(bars, 1.1, 0.6), {}});
    out[0].truth = shape_truth(out[0].field, {});
    out[1].truth = shape_truth(out[1].field, scatter_test::bar_outlines(bars));
    return out;
}

// What the studio relies on when it checks a Scatter layer: grid positions, the studio's radii,
// holes inside the area, the gap to every other hole exact, colours from the palette, nothing on
// the shape and nothing beyond the reach.
TEST(ScatterEngineRun, EveryPresetAndSizeKeepsTheStudiosRules) {
    const std::vector<Scene> all = scenes();
    const std::vector<std::string> sizes{"mixed", "ss6", "ss10", "ss16"};
    std::set<double> mixed_radii;
    for (const Scene& scene : all) {
        for (const EffectPreset& preset : build_effect_presets()) {
            for (const std::string& size : sizes) {
                for (const double gap : {0.6, 0.75}) {
                    SCOPED_TRACE(std::string(scene.name) + " " + preset.id + " " + size + " gap " + std::to_string(gap));
                    const ScatterRecipe recipe = studio_recipe(preset, scene.field, size, gap);
                    const auto run = run_scatter(scene.field, recipe, scene.stones, {}, nullptr);
                    ASSERT_TRUE(run.has_value()) << run.error();
                    const std::int64_t gap_units = units(gap);
                    const std::int64_t side = units(kSide);
                    std::vector<ExactHoleLike> holes;
                    for (const ScatterStone& s : run->stones) {
                        ASSERT_EQ(s.x, std::round(s.x * 10000) / 10000);
                        ASSERT_EQ(s.y, std::round(s.y * 10000) / 10000);
                        ASSERT_TRUE(s.r == 1.1 || s.r == 1.5 || s.r == 2.0) << s.r;
                        if (size == "ss6") {
                            ASSERT_EQ(s.r, 1.1);
                        }
                        if (size == "ss10") {
                            ASSERT_EQ(s.r, 1.5);
                        }
                        if (size == "ss16") {
                            ASSERT_EQ(s.r, 2.0);
                        }
                        if (size == "mixed") mixed_radii.insert(s.r);
                        const ExactHoleLike h{units(s.x), units(s.y), units(s.r)};
                        ASSERT_TRUE(h.r <= h.x && h.x <= side - h.r && h.r <= h.y && h.y <= side - h.r);
                        ASSERT_NE(std::find(recipe.palette.begin(), recipe.palette.end(), s.color), recipe.palette.end());
                        ASSERT_FALSE(scene.truth.covered(h.x, h.y)) << s.x << ", " << s.y;
                        const double reach = preset.category == "motif" ? std::hypot(s.x - recipe.cx_mm, s.y - recipe.cy_mm)
                                                                        : scene.truth.distance(s.x, s.y);
                        ASSERT_LT(reach, recipe.band_mm) << s.x << ", " << s.y;
                        holes.push_back(h);
                    }
                    std::vector<ExactHoleLike> fixed;
                    for (const ScatterStone& s : scene.stones) fixed.push_back({units(s.x), units(s.y), units(s.r)});
                    for (std::size_t i = 0; i < holes.size(); ++i) {
                        for (std::size_t j = i + 1; j < holes.size(); ++j) {
                            ASSERT_TRUE(keeps_gap(holes[i], holes[j], gap_units)) << i << " " << j;
                        }
                        for (const ExactHoleLike& f : fixed) ASSERT_TRUE(keeps_gap(holes[i], f, gap_units)) << i;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mixed_radii, (std::set<double>{1.1, 1.5, 2.0}));
}

ScatterRecipe dense_recipe(const ScatterField& field, const char* preset) {
    for (const EffectPreset& p : build_effect_presets()) {
        if (p.id == preset) {
            ScatterRecipe recipe = studio_recipe(p, field, "mixed", 0.6);
            recipe.density = 1;
            return recipe;
        }
    }
    return {};
}

TEST(ScatterEngineRun, SameInputsSameLayout) {
    const Scene scene = scenes()[0];
    const ScatterRecipe recipe = dense_recipe(scene.field, "motion_sweep");
    const auto first = run_scatter(scene.field, recipe, scene.stones, {}, nullptr);
    const auto again = run_scatter(scene.field, recipe, scene.stones, {}, nullptr);
    ASSERT_TRUE(first && again);
    ASSERT_FALSE(first->stones.empty());
    EXPECT_EQ(first->stones, again->stones);
    EXPECT_GE(first->elapsed_ms, 0);

    ScatterRecipe reseeded = recipe;
    reseeded.seed = 18;
    const auto other = run_scatter(scene.field, reseeded, scene.stones, {}, nullptr);
    ASSERT_TRUE(other);
    EXPECT_NE(first->stones, other->stones);

    // Without strength the direction is irrelevant; with it, it matters.
    ScatterRecipe towards = recipe;
    towards.direction_strength = 0;
    towards.direction_deg = 0;
    ScatterRecipe across = towards;
    across.direction_deg = 90;
    EXPECT_EQ(run_scatter(scene.field, towards, scene.stones, {}, nullptr)->stones,
              run_scatter(scene.field, across, scene.stones, {}, nullptr)->stones);
    towards.direction_strength = across.direction_strength = 1;
    EXPECT_NE(run_scatter(scene.field, towards, scene.stones, {}, nullptr)->stones,
              run_scatter(scene.field, across, scene.stones, {}, nullptr)->stones);
}

// With full strength the chance falls from the full density along the direction to none against
// it (at a light density, so that the gap does not fill both sides alike): on average 0.82 of it on
// the favoured half and 0.18 on the other.
TEST(ScatterEngineRun, DirectionFavoursItsSide) {
    const Scene scene = scenes()[0];
    ScatterRecipe recipe = dense_recipe(scene.field, "waterfall_drip");
    recipe.density = 0.25;
    recipe.direction_deg = 0;
    recipe.direction_strength = 1;
    const auto run = run_scatter(scene.field, recipe, scene.stones, {}, nullptr);
    ASSERT_TRUE(run);
    const auto right = std::ranges::count_if(run->stones, [&](const ScatterStone& s) { return s.x > scene.field.cx; });
    const auto left = static_cast<std::ptrdiff_t>(run->stones.size()) - right;
    EXPECT_GT(right, 2 * left);
    EXPECT_GT(left, 0);
}

// The colour follows the reach: the palette's first colour nearest the shape.
TEST(ScatterEngineRun, InnerColoursNearTheShape) {
    const Scene scene = scenes()[0];
    ScatterRecipe recipe = dense_recipe(scene.field, "ombre");
    recipe.palette = {"#111111", "#222222", "#333333"};
    const auto run = run_scatter(scene.field, recipe, scene.stones, {}, nullptr);
    ASSERT_TRUE(run);
    for (const ScatterStone& s : run->stones) {
        const double reach = scene.truth.distance(s.x, s.y) / recipe.band_mm;
        // The engine's distance may run up to a cell diagonal above the true one.
        if (reach < 1.0 / 3 - 0.03) {
            EXPECT_EQ(s.color, "#111111") << reach;
        }
        if (reach > 2.0 / 3) {
            EXPECT_EQ(s.color, "#333333") << reach;
        }
    }
    // An empty palette takes the recipe's three colours.
    recipe.palette.clear();
    recipe.color1 = "#aaaaaa";
    recipe.color2 = "#bbbbbb";
    recipe.color3.reset();
    const auto two = run_scatter(scene.field, recipe, scene.stones, {}, nullptr);
    ASSERT_TRUE(two);
    std::set<std::string> used;
    for (const ScatterStone& s : two->stones) used.insert(s.color);
    EXPECT_EQ(used, (std::set<std::string>{"#aaaaaa", "#bbbbbb"}));
}

// Stones to keep clear of that are not on the grid, larger than any new stone, or in the second list.
TEST(ScatterEngineRun, KeepsClearOfEveryGivenStone) {
    const std::vector<ScatterStone> none;
    ScatterField field = *build_field(std::vector<std::uint8_t>(48 * 48, 0), 48, 48, 60, 60);
    ScatterRecipe recipe;
    recipe.id = "layer-1";
    recipe.preset = "firework";
    recipe.cx_mm = recipe.cy_mm = 30;
    recipe.band_mm = 40;
    recipe.density = 1;
    recipe.falloff_mode = "linear";
    recipe.gap_mm = 0.6;
    const std::vector<ScatterStone> keep{{.color = "#000000", .x = 30.00004, .y = 29.99996, .r = 8.2},
                                         {.color = "#000000", .x = 12.3456, .y = 45.1, .r = 4.25}};
    const std::vector<ScatterStone> also{{.color = "#000000", .x = 50, .y = 10, .r = 6.0}};
    const auto run = run_scatter(field, recipe, keep, also, nullptr);
    ASSERT_TRUE(run);
    ASSERT_GT(run->stones.size(), 20u);
    for (const ScatterStone& s : run->stones) {
        for (const auto* list : {&keep, &also}) {
            for (const ScatterStone& k : *list) {
                // Measured on the true (off-grid) centre, with long double to spare.
                const long double d = std::hypot(static_cast<long double>(s.x) - k.x, static_cast<long double>(s.y) - k.y);
                EXPECT_GE(d, static_cast<long double>(s.r) + k.r + 0.6L) << s.x << ", " << s.y;
            }
        }
    }
    // Without the second list the layout changes: it was honoured, not ignored.
    EXPECT_NE(run->stones, run_scatter(field, recipe, keep, none, nullptr)->stones);
}

TEST(ScatterEngineRun, ShapeWithoutCoveredCells) {
    const ScatterField empty = *build_field(std::vector<std::uint8_t>(64 * 64, 0), 64, 64, 100, 100);
    ScatterRecipe recipe;
    recipe.id = "layer-1";
    recipe.preset = "soft_halo";
    recipe.density = 1;
    // Nothing to scatter around: no stones, no failure.
    const auto around_nothing = run_scatter(empty, recipe, {}, {}, nullptr);
    ASSERT_TRUE(around_nothing);
    EXPECT_TRUE(around_nothing->stones.empty());
    // A motif scatters around its centre all the same.
    recipe.preset = "decorative_vines";
    recipe.cx_mm = recipe.cy_mm = 50;
    const auto motif = run_scatter(empty, recipe, {}, {}, nullptr);
    ASSERT_TRUE(motif);
    EXPECT_FALSE(motif->stones.empty());
    // Inside the shape is allowed when the recipe does not ask for the exterior only.
    std::vector<std::uint8_t> full(64 * 64, 1);
    const ScatterField covered = *build_field(full, 64, 64, 100, 100);
    recipe.preset = "soft_halo";
    EXPECT_TRUE(run_scatter(covered, recipe, {}, {}, nullptr)->stones.empty());
    recipe.exterior_only = false;
    EXPECT_FALSE(run_scatter(covered, recipe, {}, {}, nullptr)->stones.empty());
}

// The layout's fingerprint: every centre, radius and colour, in order.
std::uint64_t layout_fingerprint(const std::vector<ScatterStone>& stones) {
    std::uint64_t hash = 1469598103934665603ULL;
    const auto mix = [&](std::uint64_t v) {
        for (int k = 0; k < 8; ++k) hash = (hash ^ ((v >> (8 * k)) & 0xff)) * 1099511628211ULL;
    };
    for (const ScatterStone& s : stones) {
        mix(static_cast<std::uint64_t>(units(s.x)));
        mix(static_cast<std::uint64_t>(units(s.y)));
        mix(static_cast<std::uint64_t>(units(s.r)));
        for (const char c : s.color) mix(static_cast<unsigned char>(c));
    }
    return hash;
}

// A ring of covered cells (a hole inside it) on cells that are not square, its centre at (cx, cy) mm.
ScatterField ring_field(double cx, double cy, double inner, double outer, std::uint64_t gw, std::uint64_t gh) {
    std::vector<std::uint8_t> mask(gw * gh, 0);
    const double cw = kSide / static_cast<double>(gw);
    const double ch = kSide / static_cast<double>(gh);
    for (std::uint64_t j = 0; j < gh; ++j) {
        for (std::uint64_t i = 0; i < gw; ++i) {
            const double d = std::hypot((static_cast<double>(i) + 0.5) * cw - cx, (static_cast<double>(j) + 0.5) * ch - cy);
            mask[j * gw + i] = static_cast<std::uint8_t>(d >= inner && d <= outer);
        }
    }
    return *build_field(mask, gw, gh, kSide, kSide);
}

// The attempts a run passes over unread are those its full test would turn away, and none other: the
// layouts of shapes whose reach is cut by rows, holes, the field's edges, cells that are not square,
// an outline, a reach wider than the field and a motif's reach, which is not cut, stay what the run gave
// when it tested every attempt.
TEST(ScatterEngineRun, LayoutsStayPinned) {
    const std::vector<Scene> all = scenes();
    const ScatterField ring = ring_field(120, 130, 30, 55, 300, 200);
    const ScatterField corner = ring_field(20, 230, 0, 45, 508, 508);
    struct Case {
        const char* name;
        const ScatterField* field;
        const char* preset;
        const char* size;
        bool exterior_only;
        double band;  // 0 for the preset's own
        std::size_t stones;
        std::uint64_t fingerprint;
    };
    const Case cases[] = {
        {"disc, outside only", &all[0].field, "luxury_sparkle", "mixed", true, 0, 837, 12758118453430165090u},
        {"disc, inside too", &all[0].field, "luxury_sparkle", "mixed", false, 0, 891, 9052950181115792830u},
        {"disc, one size, wide band", &all[0].field, "soft_halo", "ss10", true, 0, 516, 8376695299568977799u},
        {"bars with their outline", &all[1].field, "luxury_sparkle", "mixed", true, 0, 792, 5769919798566902729u},
        {"ring on long cells, outside only", &ring, "luxury_sparkle", "mixed", true, 0, 589, 465483506441621832u},
        {"ring on long cells, inside too", &ring, "glitter_fade", "ss6", false, 0, 1376, 5996165809342648147u},
        {"disc cut by the field's corner", &corner, "luxury_sparkle", "mixed", true, 0, 174, 16282489027761076290u},
        {"reach past the whole field", &all[0].field, "luxury_sparkle", "mixed", true, 300, 3568, 15030786999026419422u},
        {"a motif around the shape's centre", &all[0].field, "luxury_sparkle_motif", "mixed", true, 0, 961, 6174799521080659584u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScatterRecipe recipe = dense_recipe(*c.field, c.preset);
        recipe.size_mode = c.size;
        recipe.exterior_only = c.exterior_only;
        if (c.band > 0) recipe.band_mm = c.band;
        const auto run = run_scatter(*c.field, recipe, {}, {}, nullptr);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->stones.size(), c.stones);
        EXPECT_EQ(layout_fingerprint(run->stones), c.fingerprint);
    }
}

// Around a shape whose own stones it keeps clear of, most points near the shape are turned away by
// the gap and those farther out by the chance: the layouts of several seeds each, over every falloff,
// a direction, one size and mixed, outside only and inside too, on square and oblong cells, stay what
// the run gave when it measured every point before its chance.
TEST(ScatterEngineRun, LayoutsAroundKeptStonesStayPinned) {
    const std::vector<Scene> all = scenes();
    const ScatterField* disc = &all[0].field;
    const std::vector<ScatterStone>* disc_stones = &all[0].stones;
    const ScatterField* bars = &all[1].field;
    const std::vector<ScatterStone>* bar_stones = &all[1].stones;
    const ScatterField ring = ring_field(120, 130, 30, 55, 300, 200);
    const std::vector<ScatterStone> ring_stones = [] {
        std::vector<ScatterStone> stones;
        for (const ScatterStone& s : scatter_test::disc_stones(120, 130, 55, 1.1, 0.6)) {
            if (std::hypot(s.x - 120, s.y - 130) >= 30 + s.r) stones.push_back(s);
        }
        return stones;
    }();
    struct Case {
        const char* name;
        const ScatterField* field;
        const std::vector<ScatterStone>* keep;
        const char* preset;
        const char* size;
        bool exterior_only;
        double strength;  // of the direction, 0 to 1
        std::size_t stones;  // over the seeds
        std::uint64_t fingerprint;
    };
    const Case cases[] = {
        {"gaussian, outside only", disc, disc_stones, "luxury_sparkle", "mixed", true, 0, 1885, 4383509864373014158u},
        {"gaussian, inside too", disc, disc_stones, "luxury_sparkle", "mixed", false, 0, 1871, 10773550407558498640u},
        {"gaussian, one size", disc, disc_stones, "soft_halo", "ss6", true, 0, 1354, 10242038600432512385u},
        {"exponential, direction", disc, disc_stones, "motion_sweep", "mixed", true, 0.9, 1942, 13679745349623115385u},
        {"exponential, steep", disc, disc_stones, "glitter_fade", "ss10", true, 0, 2562, 3422972117831114980u},
        {"power", disc, disc_stones, "bold_halo", "mixed", true, 0, 766, 3471898711875892643u},
        {"linear", disc, disc_stones, "diamond_rain", "mixed", false, 0, 4969, 11676785651677032505u},
        {"bars, their outline", bars, bar_stones, "luxury_sparkle", "mixed", true, 0, 3024, 6851836352629932093u},
        {"ring on long cells", &ring, &ring_stones, "luxury_sparkle", "mixed", true, 0, 2315, 14281175394015940154u},
        {"ring, inside too", &ring, &ring_stones, "rising_sparkles", "ss6", false, 0.5, 3283, 13756002728191447148u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t stones = 0;
        std::uint64_t fingerprint = 0;
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            ScatterRecipe recipe = dense_recipe(*c.field, c.preset);
            recipe.seed = seed * 7919;
            recipe.size_mode = c.size;
            recipe.exterior_only = c.exterior_only;
            recipe.direction_strength = c.strength;
            const auto run = run_scatter(*c.field, recipe, *c.keep, {}, nullptr);
            ASSERT_TRUE(run) << run.error();
            stones += run->stones.size();
            fingerprint = fingerprint * 31 + layout_fingerprint(run->stones);
        }
        EXPECT_EQ(stones, c.stones);
        EXPECT_EQ(fingerprint, c.fingerprint);
    }
}

// A run over the same field keeping clear of fewer stones finds room where the others stood, whichever
// stones the run before it kept clear of, and a run of the smallest size where a larger size found
// none: the same layouts as before a run over another field and then one around the whole artwork,
// or of the larger size.
TEST(ScatterEngineRun, RoomBesideKeptStonesFollowsTheStonesAndSizes) {
    const std::vector<Scene> all = scenes();
    const Scene& scene = all[0];
    std::vector<ScatterStone> half;
    for (const ScatterStone& s : scene.stones) {
        if (s.x < 127) half.push_back(s);
    }
    const ScatterRecipe recipe = dense_recipe(scene.field, "luxury_sparkle");
    ScatterRecipe small = recipe;
    small.size_mode = "ss6";
    ScatterRecipe large = recipe;
    large.size_mode = "ss16";
    const auto run = [](const ScatterField& field, const ScatterRecipe& r, const std::vector<ScatterStone>& keep) {
        auto out = run_scatter(field, r, keep, {}, nullptr);
        EXPECT_TRUE(out.has_value());
        return out ? out->stones : std::vector<ScatterStone>{};
    };
    const auto elsewhere = [&] {
        (void)run(all[1].field, dense_recipe(all[1].field, "luxury_sparkle"), all[1].stones);
    };
    const std::vector<ScatterStone> around_half = run(scene.field, recipe, half);
    elsewhere();
    const std::vector<ScatterStone> around_all = run(scene.field, recipe, scene.stones);
    EXPECT_EQ(run(scene.field, recipe, half), around_half);
    const std::vector<ScatterStone> small_first = run(scene.field, small, scene.stones);
    elsewhere();
    (void)run(scene.field, large, scene.stones);
    EXPECT_EQ(run(scene.field, small, scene.stones), small_first);
    // New stones stand in the gaps of the artwork's half whose stones are not kept clear of.
    const auto inside_right = [](const ScatterStone& s) {
        return s.x > 134 && std::hypot(s.x - 127, s.y - 127) < 45;
    };
    EXPECT_TRUE(std::ranges::any_of(around_half, inside_right));
    EXPECT_FALSE(std::ranges::any_of(around_all, inside_right));
}

TEST(ScatterEngineRun, RefusesWhatItCannotRun) {
    const ScatterField field = *build_field(std::vector<std::uint8_t>(48 * 48, 0), 48, 48, 100, 100);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        void (*change)(ScatterRecipe&, ScatterField&, std::vector<ScatterStone>&);
        const char* sentence;
    };
    static double bad_side;
    const std::vector<Case> cases{
        {"unknown preset", [](ScatterRecipe& r, ScatterField&, std::vector<ScatterStone>&) { r.preset = "Soft_Halo"; },
         "Unknown Scatter preset."},
        {"upper-case size", [](ScatterRecipe& r, ScatterField&, std::vector<ScatterStone>&) { r.size_mode = "SS10"; },
         "Unsupported Scatter recipe."},
        {"custom size", [](ScatterRecipe& r, ScatterField&, std::vector<ScatterStone>&) { r.size_mode = "custom"; },
         "Unsupported Scatter recipe."},
        {"falloff mode", [](ScatterRecipe& r, ScatterField&, std::vector<ScatterStone>&) { r.falloff_mode = "cubic"; },
         "Unsupported Scatter recipe."},
        {"negative gap", [](ScatterRecipe& r, ScatterField&, std::vector<ScatterStone>&) { r.gap_mm = -0.1; },
         "Unsupported Scatter recipe."},
        {"width zero", [](ScatterRecipe&, ScatterField& f, std::vector<ScatterStone>&) { f.width = 0; },
         "Unsupported Scatter recipe."},
        {"height negative", [](ScatterRecipe&, ScatterField& f, std::vector<ScatterStone>&) { f.height = -5; },
         "Unsupported Scatter recipe."},
        {"width not finite", [](ScatterRecipe&, ScatterField& f, std::vector<ScatterStone>&) { f.width = bad_side; },
         "Unsupported Scatter recipe."},
        {"width beyond ten metres", [](ScatterRecipe&, ScatterField& f, std::vector<ScatterStone>&) { f.width = 10'001; },
         "Unsupported Scatter recipe."},
        {"density not a number",
         [](ScatterRecipe& r, ScatterField&, std::vector<ScatterStone>&) { r.density = std::nan(""); },
         "Unsupported Scatter recipe."},
        {"stone without a place",
         [](ScatterRecipe&, ScatterField&, std::vector<ScatterStone>& s) { s.push_back({.color = "#000000", .x = std::nan(""), .r = 1}); },
         "Unsupported Scatter recipe."},
        {"stone of negative radius",
         [](ScatterRecipe&, ScatterField&, std::vector<ScatterStone>& s) { s.push_back({.color = "#000000", .x = 5, .y = 5, .r = -1}); },
         "Unsupported Scatter recipe."},
    };
    for (const double side : {nan, inf}) {
        bad_side = side;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ScatterRecipe recipe;
            recipe.id = "layer-1";
            recipe.preset = "soft_halo";
            ScatterField changed = field;
            std::vector<ScatterStone> stones;
            c.change(recipe, changed, stones);
            const auto run = run_scatter(changed, recipe, stones, {}, nullptr);
            ASSERT_FALSE(run.has_value());
            EXPECT_EQ(run.error(), c.sentence);
        }
    }
    // Members the engine gives no meaning are accepted whatever their value.
    ScatterRecipe quiet;
    quiet.id = "x";
    quiet.preset = "soft_halo";
    quiet.solver = "anything";
    quiet.custom_sizes = {{"a", 9, 1}};
    quiet.taper_strength = std::nan("");
    EXPECT_TRUE(run_scatter(field, quiet, {}, {}, nullptr).has_value());
}

TEST(ScatterEngineRun, Cancel) {
    const ScatterField field = *build_field({}, 0, 0, 600, 600);
    ScatterRecipe recipe;
    recipe.id = "layer-1";
    recipe.preset = "comet_trail";
    recipe.cx_mm = recipe.cy_mm = 300;
    const CancelFlag raised = make_cancel_flag();
    raise_cancel_flag(raised);
    const auto before = run_scatter(field, recipe, {}, {}, raised);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error(), "cancelled");

    // A flag raised while the run works ends it. The area is as large as a run takes, so the run is
    // still drawing when the second thread raises the flag, however loaded the machine.
    const ScatterField large = *build_field({}, 0, 0, 10'000, 10'000);
    recipe.band_mm = 3;
    const CancelFlag during = make_cancel_flag();
    std::atomic<bool> started{false};
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        raise_cancel_flag(during);
    });
    started.store(true);
    const auto run = run_scatter(large, recipe, {}, {}, during);
    canceller.join();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "cancelled");
}

}  // namespace
}  // namespace corv
