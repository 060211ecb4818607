// Feature support and counter clearance: ink points of each anatomical part supported by stones
// within reach, the raster and sample checks, and the centre grid agreeing with a scan of
// every centre.

#include "lettering/feature_support.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/physical_fixture.hpp"
#include "common/safe_hypot.hpp"
#include "lettering/centre_grid.hpp"
#include "lettering/glyph_anatomy.hpp"

namespace corv::feature_support_test {
namespace {

using json = nlohmann::json;
using SampleMap = std::unordered_map<std::uint64_t, std::uint8_t>;

// Stone 2.5 plus 0.25 makes a 2.75 mm hole, so the clearances below subtract a radius of 1.375 mm.
PhysicalSettings frame() { return test::physical(200, 100, 2.5, 0.25, 0.25, 100); }

LetteringSpec anchor() {
    LetteringSpec s;
    s.x = 100;
    s.y = 50;
    s.co = 1;
    return s;
}

// The box is relative to the anchor: at (100, 50) it covers x 100 to 110 and y 30 to 50 in design
// mm.
const json kT = json{{"char", "T"}, {"line", 1}, {"index", 1},
                     {"box", json{{"left", 0}, {"right", 10}, {"top", -20}, {"bottom", 0}}}};

// The top bar's samples of the T on a 400 × 200 raster.
std::vector<AnatomySample> top_bar() {
    WorkBudget work(kFitWork, make_cancel_flag(), steady_monotonic_clock());
    auto parts = sample_glyph_anatomy(kT, anchor(), 200, 100, 400, 200, work);
    return (*parts)[0].samples;
}

// Every probed pixel answered transparent except the first `ink` of the top bar.
SampleMap answers(std::size_t ink) {
    WorkBudget work(kFitWork, make_cancel_flag(), steady_monotonic_clock());
    SampleMap map;
    const auto parts = sample_glyph_anatomy(kT, anchor(), 200, 100, 400, 200, work);
    for (const PartSamples& part : *parts)
        for (const AnatomySample& s : part.samples) map[s.index] = 0;
    const auto bar = top_bar();
    // The ink goes in after the samples of all parts have been set to 0. The bar and the stem can
    // share pixels, and zeroing the stem later would wipe out ink already placed on the bar.
    for (std::size_t i = 0; i < ink; ++i) map[bar[i].index] = 255;
    return map;
}

std::expected<json, std::string> assess(const SampleMap& map, const std::vector<FitPoint>& centres,
                                        const json& counters = json::array()) {
    WorkBudget work(kFitWork, make_cancel_flag(), steady_monotonic_clock());
    // An empty raster with a sample map: the pixels come from the map alone, and a probed index
    // that is absent from it is an error, not transparency.
    return assess_feature_support({{}, &map}, 400, 200, anchor(), frame(), centres, json::array({kT}), counters, work);
}

TEST(FeatureSupport, SupportAndWeakness) {
    EXPECT_DOUBLE_EQ(feature_reach(frame()), 2.215);
    const auto bar = top_bar();
    // Sample points 0, 1 and 2 lie 10/12 mm apart along the top row: a centre 2 mm off the middle of
    // the first two reaches both (2.04 mm) but not the third (2.36 mm).
    const FitPoint near_first{bar[0].x, bar[0].y + 2.2};
    // A share of 2/3 on three ink samples is weak, while no support at all on two samples is not,
    // so weakness takes more than two ink samples. With no ink the share is null rather than 0.
    const struct {
        const char* what;
        std::size_t ink;
        std::vector<FitPoint> centres;
        json samples, support;
        bool weak;
    } cases[] = {
        {"3 ink, 2 within reach", 3, {{(bar[0].x + bar[1].x) / 2, bar[0].y - 2}}, 3, 2.0 / 3.0, true},
        {"2 ink, none supported", 2, {}, 2, 0.0, false},
        {"all transparent", 0, {{bar[0].x, bar[0].y}}, 0, nullptr, false},
        {"2.2 mm away supports", 1, {near_first}, 1, 1.0, false},
        {"2.3 mm away does not", 1, {{bar[0].x, bar[0].y + 2.3}}, 1, 0.0, false},
    };
    for (const auto& c : cases) {
        auto r = assess(answers(c.ink), c.centres);
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        const json& f = (*r)["features"][0];
        EXPECT_EQ(f["feature"], "top bar") << c.what;
        EXPECT_EQ(f["samples"], c.samples) << c.what;
        EXPECT_EQ(f["support"], c.support) << c.what;
        EXPECT_EQ(f["weak"], c.weak) << c.what;
        EXPECT_EQ(f["note"], "Source-conditioned zone support; heuristic, not semantic stroke recognition.");
        EXPECT_EQ((*r)["features"].size(), 2u);
    }
}

TEST(FeatureSupport, CounterClearance) {
    const json counters = json::array({json{{"x", 10}, {"y", 10}, {"remainingCenterClearanceMM", 99}}});
    // The nearest centre, (10, 13), is 3 mm away; less the 1.375 mm hole radius that leaves 1.625,
    // which replaces the saved 99. The centre at 4 mm plays no part.
    auto r = assess(answers(0), {{10, 13}, {14, 10}}, counters);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["counters"][0], (json{{"x", 10}, {"y", 10}, {"remainingCenterClearanceMM", 1.625}}));
    // At 0.5 mm the hole covers the counter's point: 0.5 - 1.375 = -0.875, and the negative value
    // is kept, not clamped to 0.
    auto over = assess(answers(0), {{10, 10.5}}, counters);
    EXPECT_EQ((*over)["counters"][0]["remainingCenterClearanceMM"], -0.875);
    auto none = assess(answers(0), {}, counters);
    EXPECT_TRUE((*none)["counters"][0]["remainingCenterClearanceMM"].is_null());
}

TEST(FeatureSupport, RasterAndSampleFailures) {
    const std::vector<FitPoint> none;
    // Each row but the last sends exactly width * height bytes, so only the dimensions decide.
    // 2000 * 1500 meets the limit of 3,000,000 pixels exactly, one more column exceeds it, and a
    // side of one pixel is refused. An empty refusal means the call answers.
    const struct {
        const char* what;
        std::uint64_t width, height, bytes;
        std::string refusal;
    } cases[] = {
        {"1 x 500", 1, 500, 500, "Invalid fit source alpha"},
        {"2000 x 1500", 2000, 1500, 3'000'000, ""},
        {"2001 x 1500", 2001, 1500, 3'001'500, "Invalid fit source alpha"},
        {"one byte short", 400, 200, 79'999, "Invalid fit source alpha"},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> raster(c.bytes, 0);
        WorkBudget work(kFitWork, make_cancel_flag(), steady_monotonic_clock());
        auto r = assess_feature_support({raster, nullptr}, c.width, c.height, anchor(), frame(), none,
                                        json::array({kT}), json::array(), work);
        EXPECT_EQ(r ? std::string() : r.error(), c.refusal) << c.what;
    }

    SampleMap missing = answers(3);
    // The sixth sample is one of the transparent ones, so a lookup that took a missing pixel for 0
    // would go unnoticed without this check.
    missing.erase(top_bar()[5].index);
    auto r = assess(missing, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Missing requested native fit alpha sample");

    CancelFlag flag = make_cancel_flag();
    raise_cancel_flag(flag);
    WorkBudget cancelled(kFitWork, flag, steady_monotonic_clock());
    // No glyphs and one counter, so the cancellation has to be noticed even when there is nothing
    // to sample.
    const SampleMap map = answers(0);
    auto c = assess_feature_support({{}, &map}, 400, 200, anchor(), frame(), none, json::array(),
                                    json::array({json{{"x", 1}, {"y", 1}}}), cancelled);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Native fit assessment cancelled");
}

// Coarse lattice coordinates make ties and coincident centres common; every fourth round puts the
// centres on one vertical line (a grid of one column) and queries reach well outside the grid.
TEST(FeatureSupport, GridSearchMatchesAScanOfEveryCentre) {
    std::mt19937 random(77);
    for (int round = 0; round < 200; ++round) {
        std::vector<FitPoint> centres;
        // n may be 0; the scan then leaves best at infinity and within at false, and the grid must
        // agree.
        const std::size_t n = random() % 40;
        const double x_scale = round % 4 == 3 ? 0 : 0.7;
        for (std::size_t i = 0; i < n; ++i)
            centres.push_back({static_cast<double>(random() % 9) * x_scale, static_cast<double>(random() % 9) * 0.7});
        const CentreGrid grid(centres);
        for (int q = 0; q < 20; ++q) {
            // Queries run to 13 * 0.45 = 5.85, just past the last possible centre at 8 * 0.7 =
            // 5.6; in the one-column rounds any x above 0 lies outside.
            const FitPoint p{static_cast<double>(random() % 14) * 0.45, static_cast<double>(random() % 14) * 0.45};
            const double reach = static_cast<double>(random() % 6) * 0.35;
            double best = std::numeric_limits<double>::infinity();
            bool within = false;
            for (const FitPoint& c : centres) {
                const double d = safe_hypot(p.x - c.x, p.y - c.y);
                best = std::min(best, d);
                within = within || d <= reach;
            }
            // Exact equality on doubles holds only while the scan and the grid round their
            // distances alike, hence safe_hypot above.
            EXPECT_EQ(grid.nearest(p), best) << round;
            EXPECT_EQ(grid.any_within(p, reach), within) << round;
        }
    }

    // Centres and queries that are not finite never count, and a far query still finds its nearest.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<FitPoint> odd{{1, 1}, {nan, 0}, {0, inf}, {4, 1}};
    const CentreGrid grid(odd);
    EXPECT_EQ(grid.nearest({1, 2}), 1.0);
    // With 0 as second argument the coincident centre (1, 1) is left out, and (4, 1) at distance 3
    // is the nearest that counts.
    EXPECT_EQ(grid.nearest({1, 1}, 0), 3.0);
    EXPECT_EQ(grid.nearest({1000, 1}), 996.0);
    EXPECT_EQ(grid.nearest({nan, 1}), inf);
    EXPECT_FALSE(grid.any_within({nan, 1}, 5));
    // A NaN reach matches nothing, even on top of a centre, while a reach of 0 does match a
    // coincident one: the comparison is inclusive.
    EXPECT_FALSE(grid.any_within({1, 1}, nan));
    EXPECT_TRUE(grid.any_within({4, 1}, 0));
    EXPECT_EQ(CentreGrid(std::vector<FitPoint>{}).nearest({0, 0}), inf);
}

}  // namespace
}  // namespace corv::feature_support_test
