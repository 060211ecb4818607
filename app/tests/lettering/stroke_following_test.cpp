// The stroke-following engine on masks drawn in code: the validation order and its sentences, the
// spacing derived from the settings, the thinning driver, skeleton tracing and the walking order of
// paths, the two boundary tests of a phase, the phase choice and the order of the alternatives, the
// exact check, and both reply forms.

#include "lettering/stroke_following.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/reason.hpp"
#include "lettering/stroke_masks.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;
using testing::StrokeMask;

constexpr std::string_view kRasterSentence = "Thin-line lab requires <=1M source pixels,100% density and zero axis offsets.";
// Also the answer to a wrong schema or an unknown algorithm, so this sentence does not by itself
// point to the size.
constexpr std::string_view kSizeSentence = "Thin-line lab uses nominal supported SS6/SS10/SS16/SS20 diameters only.";
constexpr std::string_view kPhysicalSentence = "Unsupported native Stroke-Following physical settings";

// A budget accumulates its count over the calls it is passed to. Runs that are compared or counted
// therefore need one of their own, or the work of an earlier run would be included.
WorkBudget fresh_budget(CancelFlag cancel = make_cancel_flag()) {
    return WorkBudget(kStrokeBudget, std::move(cancel), steady_monotonic_clock());
}

// 100 x 100 pixels over 50 x 50 mm with one bar 3 pixels high: a valid main request.
StrokeRequest bar_request() {
    StrokeMask mask(100, 100);
    // Ranges are half open: x runs from 10 to 89 and y from 49 to 51. That makes 240 of 10,000
    // pixels, or 2.4%, well under the 15% at which artwork is declined as dense.
    mask.fill(10, 90, 49, 52);
    StrokeRequest r;
    r.schema = 1;
    r.algorithm = std::string(kStrokeMainAlgorithm);
    r.width = mask.width;
    r.height = mask.height;
    r.mask = mask.bytes;
    r.physical = testing::stroke_physical(50, 50);
    r.size = "SS10";
    return r;
}

StrokeSource source_of(const StrokeRequest& r) {
    // The values are matched by position, so this list has to follow the order in which
    // StrokeSource takes them.
    return {r.schema, r.algorithm, r.width, r.height, r.mask, r.physical, r.size, r.detail};
}

// A w x h mask holding `ink` set pixels from the first one on.
StrokeRequest with_ink(std::uint64_t w, std::uint64_t h, std::uint64_t ink) {
    StrokeRequest r = bar_request();
    r.width = w;
    r.height = h;
    // The mask is sized from the given width and height, so a case about dimensions does not trip
    // over the mask length rule as well.
    r.mask.assign(w * h, 0);
    // The second condition stops the loop at the end of the mask if more ink is asked for than
    // there are pixels.
    for (std::uint64_t i = 0; i < ink && i < r.mask.size(); ++i) r.mask[i] = 1;
    return r;
}

TEST(StrokeValidation, SentencesInTheirOrder) {
    struct Case {
        const char* name;
        StrokeRequest request;
        std::string_view expected;
    };
    // Starts from a fresh valid request for each change, so a refusal comes from the changed field
    // and cases cannot influence one another. The parameter is generic because one of the changes
    // captures a local value.
    auto edit = [](auto change) {
        StrokeRequest r = bar_request();
        change(r);
        return r;
    };
    // Ordered comparisons with NaN are false, so a range check written as "below the minimum or
    // above the maximum" would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Limits are tested from both sides. 1000 x 1000 is exactly a million pixels and passes, while
    // 1001 x 1000 makes 1,001,000 and fails. Ink on 1,500 of 10,000 pixels is exactly 15% and
    // passes; 1,501 is declined. SS16 and SS20 each accept two diameters, whereas SS10 at 2.9 is
    // refused.
    const Case cases[] = {
        {"no detail", bar_request(), ""},
        {"detail 100", edit([](StrokeRequest& r) { r.detail = 100; }), ""},
        {"detail 100.5", edit([](StrokeRequest& r) { r.detail = 100.5; }), "Unsupported native Stroke diagnostic detail"},
        {"detail NaN before a bad schema",
         edit([&](StrokeRequest& r) {
             // Two faults at once reveal the order: the detail sentence must win over the one for
             // the bad schema.
             r.detail = nan;
             r.schema = 2;
         }),
         "Unsupported native Stroke diagnostic detail"},
        {"SS16 at 3.9", edit([](StrokeRequest& r) { r.size = "SS16", r.physical.diameter = 3.9; }), ""},
        {"SS16 at 4.0", edit([](StrokeRequest& r) { r.size = "SS16", r.physical.diameter = 4.0; }), ""},
        {"SS20 at 4.7", edit([](StrokeRequest& r) { r.size = "SS20", r.physical.diameter = 4.7; }), ""},
        {"SS20 at 4.8", edit([](StrokeRequest& r) { r.size = "SS20", r.physical.diameter = 4.8; }), ""},
        {"SS12 at 3.1", edit([](StrokeRequest& r) { r.size = "SS12", r.physical.diameter = 3.1; }), ""},
        {"SS10 at 2.9", edit([](StrokeRequest& r) { r.physical.diameter = 2.9; }), kSizeSentence},
        {"unknown size", edit([](StrokeRequest& r) { r.size = "SS11"; }), kSizeSentence},
        {"schema 2", edit([](StrokeRequest& r) { r.schema = 2; }), kSizeSentence},
        {"other algorithm", edit([](StrokeRequest& r) { r.algorithm = "70f-center-only"; }), kSizeSentence},
        {"local algorithm", edit([](StrokeRequest& r) { r.algorithm = std::string(kLocalCenterAlgorithm); }), ""},
        {"1000 x 1000", with_ink(1000, 1000, 1000), ""},
        {"1001 x 1000", with_ink(1001, 1000, 1000), kRasterSentence},
        {"height above a million", with_ink(2, 1'000'001, 10), kRasterSentence},
        {"width 1", with_ink(1, 100, 5), kRasterSentence},
        {"mask too short", edit([](StrokeRequest& r) { r.mask.pop_back(); }), kRasterSentence},
        {"mask byte 2", edit([](StrokeRequest& r) { r.mask[0] = 2; }), kRasterSentence},
        {"density 99", edit([](StrokeRequest& r) { r.physical.density = 99; }), kRasterSentence},
        {"spaceX 0.1", edit([](StrokeRequest& r) { r.physical.space_x = 0.1; }), kRasterSentence},
        {"spaceY -0.1", edit([](StrokeRequest& r) { r.physical.space_y = -0.1; }), kRasterSentence},
        {"frame 600.5", edit([](StrokeRequest& r) { r.physical.width = 600.5; }), kPhysicalSentence},
        {"frame 0", edit([](StrokeRequest& r) { r.physical.height = 0; }), kPhysicalSentence},
        {"gap 10.5", edit([](StrokeRequest& r) { r.physical.gap = 10.5; }), kPhysicalSentence},
        {"holeExtra 2.5", edit([](StrokeRequest& r) { r.physical.hole_extra = 2.5; }), kPhysicalSentence},
        {"no ink", with_ink(100, 100, 0), "No foreground"},
        {"ink on exactly 15%", with_ink(100, 100, 1500), ""},
        {"one pixel more", with_ink(100, 100, 1501), "Dense artwork: explicit thin-text experiment declined"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reason(validate_stroke_source(source_of(c.request))), c.expected) << c.name;
    }
}

// The pitch is the hole, that is diameter plus allowance, plus the effective gap. For the first
// case 2.0 + 0.4 + 0.51 = 2.91, and for the third 2.8 + 0.2 + 0.9 = 3.9. A requested gap of 0
// still yields a positive effective gap.
TEST(StrokeGeometry, EffectiveGapAndPitch) {
    struct Case {
        double diameter, hole_extra, gap, effective_gap, pitch;
    };
    const Case cases[] = {
        {2.0, 0.4, 0, 0.51, 2.91},  // hole 2.4
        {4.8, 1.2, 0, 0.60, 6.60},  // hole 6.0: 0.60, never 0.61
        {2.8, 0.2, 0.9, 0.9, 3.9},  // the gap asked for is larger
    };
    for (const Case& c : cases) {
        PhysicalSettings p = testing::stroke_physical(50, 25);
        p.diameter = c.diameter;
        p.hole_extra = c.hole_extra;
        p.gap = c.gap;
        // 50 mm over 100 pixels and 25 mm over 50 pixels both give 0.5 mm per pixel, the scale
        // checked below.
        const StrokeGeometry g = derive_stroke_geometry(p, 100, 50);
        EXPECT_DOUBLE_EQ(g.effective_gap, c.effective_gap) << c.diameter;
        EXPECT_DOUBLE_EQ(g.pitch, c.pitch) << c.diameter;
        // The small margin belongs to the clearance alone; adding it to the pitch would change the
        // spacing of the stones along a line.
        EXPECT_DOUBLE_EQ(g.clearance, c.pitch + 0.0003) << c.diameter;
        EXPECT_DOUBLE_EQ(g.sx, 0.5);
        EXPECT_DOUBLE_EQ(g.sy, 0.5);
    }
}

TEST(StrokeThinning, PassesCapAndNarrowRasters) {
    // In a raster two pixels wide each pixel lies on the border, so there is no interior to thin.
    // The mask must come back unchanged, and the single pass that finds nothing to do is still
    // counted.
    StrokeMask narrow(2, 6);
    narrow.fill(0, 2, 0, 6);
    WorkBudget narrow_budget = fresh_budget();
    auto kept = thin_stroke_mask(narrow.bytes, 2, 6, narrow_budget);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->pixels, narrow.bytes);
    EXPECT_EQ(kept->passes, 1u);

    StrokeMask bar(40, 20);
    bar.fill(5, 35, 6, 13);
    WorkBudget budget = fresh_budget();
    auto thinned = thin_stroke_mask(bar.bytes, 40, 20, budget);
    ASSERT_TRUE(thinned) << thinned.error();
    EXPECT_GE(thinned->passes, 2u);  // the last pass changed nothing
    WorkBudget again_budget = fresh_budget();
    // Thinning a finished skeleton must change nothing, which takes exactly one pass. If this
    // failed, the driver would have stopped too early the first time.
    auto again = thin_stroke_mask(thinned->pixels, 40, 20, again_budget);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pixels, thinned->pixels);
    EXPECT_EQ(again->passes, 1u);
    // Two sub-iterations over the 18 interior rows, one check per row, in every pass.
    EXPECT_EQ(budget.count(), 2u * 18u * thinned->passes);

    WorkBudget capped = fresh_budget();
    // The closing pass that changes nothing counts against the cap. A limit one below the measured
    // number of passes must therefore fail, although the pixels may already be final, and a limit
    // equal to it must succeed.
    EXPECT_EQ(reason(thin_stroke_mask(bar.bytes, 40, 20, capped, thinned->passes - 1)),
              "Centerline thinning limit reached; no candidate emitted.");
    WorkBudget enough = fresh_budget();
    EXPECT_TRUE(thin_stroke_mask(bar.bytes, 40, 20, enough, thinned->passes));
}

TEST(StrokeSkeleton, NodeBudget) {
    std::vector<std::uint8_t> thinned(60'000, 0);
    // Every third byte is set, so the last index is 59,997 and exactly 20,000 pixels are listed,
    // which is still allowed. The second entry being 3 shows that the list holds positions in the
    // mask in ascending order.
    for (std::size_t i = 0; i < 20'000; ++i) thinned[3 * i] = 1;
    auto listed = list_skeleton_pixels(thinned);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 20'000u);
    EXPECT_EQ(listed->at(1), 3u);
    // Index 1 was clear until now, so this makes 20,001 pixels, one above the budget.
    thinned[1] = 1;
    EXPECT_EQ(reason(list_skeleton_pixels(thinned)), "Centerline node budget exceeded.");
}

// Holds the skeleton next to its trace, because the degrees in the trace belong to the listed
// pixels by position.
struct Traced {
    CenterlineTrace trace;
    std::vector<std::uint64_t> skeleton;
};

// Traces the mask as it is drawn, without thinning it, so the drawing must already be one pixel
// wide. The frame is the mask size times the scale, which makes both axes come out at
// mm_per_pixel.
Traced trace_mask(const StrokeMask& mask, double mm_per_pixel) {
    const StrokeGeometry g = derive_stroke_geometry(
        testing::stroke_physical(mm_per_pixel * static_cast<double>(mask.width),
                                 mm_per_pixel * static_cast<double>(mask.height)),
        mask.width, mask.height);
    // The result is used below without a check, so masks passed in must stay within the 20,000
    // pixel node budget.
    auto skeleton = list_skeleton_pixels(mask.bytes);
    WorkBudget budget = fresh_budget();
    auto trace = trace_centerlines(mask.bytes, *skeleton, g, budget);
    EXPECT_TRUE(trace) << trace.error();
    // After a failed trace an empty one is returned, and the callers' assertions on the number of
    // paths then end the test.
    return {trace ? std::move(*trace) : CenterlineTrace{}, *skeleton};
}

TEST(StrokeTracing, ClosedLoopStartsAndEndsAtItsFirstPixel) {
    StrokeMask mask(40, 40);
    // The bounds are inclusive here, unlike those of fill: from 8 to 30 is 22 steps and from 5 to
    // 25 is 20, so the loop has 84 pixels.
    mask.outline(8, 30, 5, 25);
    const Traced t = trace_mask(mask, 0.5);
    ASSERT_EQ(t.trace.paths.size(), 1u);
    const CenterlinePath& loop = t.trace.paths[0];
    // The 84 pixels plus the first one repeated make 85 points. Without the repeat the closing
    // step would be missing from the length.
    ASSERT_EQ(loop.points.size(), 2u * (22 + 20) + 1);
    // Points lie at pixel centres, hence the added half: pixel (8, 5) maps to (4.25, 2.75) mm.
    const PlanePoint first{8.5 * 0.5, 5.5 * 0.5};
    for (const PlanePoint& end : {loop.points.front(), loop.points.back()}) {
        EXPECT_DOUBLE_EQ(end.x, first.x);
        EXPECT_DOUBLE_EQ(end.y, first.y);
    }
    // 84 steps of 0.5 mm give 42 mm, including the step back to the start.
    EXPECT_DOUBLE_EQ(loop.length, 2 * (22 + 20) * 0.5);
}

TEST(StrokeTracing, LongestFirstTiesInExtractionOrderShortChainsOmitted) {
    StrokeMask mask(120, 60);
    mask.fill(10, 50, 10, 11);  // 40 pixels, extracted first
    mask.fill(10, 50, 20, 21);  // 40 pixels
    mask.fill(10, 90, 30, 31);  // 80 pixels, extracted third
    mask.fill(10, 16, 40, 41);  // 6 pixels: 2.5 mm, below the 3.51 mm pitch
    mask.set(100, 50);          // a lone pixel: no path at all
    const Traced t = trace_mask(mask, 0.5);
    std::vector<std::uint64_t> orders;
    for (const CenterlinePath& p : t.trace.paths) orders.push_back(p.order);
    // The long bar is 79 steps or 39.5 mm, the two others 39 steps or 19.5 mm each. A path keeps
    // its extraction number when sorted, so the long one appears as 2, and the tie is settled by
    // the lower number.
    EXPECT_EQ(orders, (std::vector<std::uint64_t>{2, 0, 1}));
    // The six-pixel bar is the one counted; the lone pixel forms no chain and must not raise this
    // number.
    EXPECT_EQ(t.trace.omitted_short_chains, 1u);
    // The lone pixel sits on the lowest inked row and is thus last in the skeleton list, so its
    // degree is the last entry.
    EXPECT_EQ(t.trace.degree.back(), 0u);
}

TEST(StrokeTracing, DiagonalLinksOnlyWhereNoOrthogonalPairJoins) {
    // An L corner: the diagonal between the arms' last pixels is not a link, so the corner pixel
    // keeps degree 2 and the two arms form one chain.
    StrokeMask mask(20, 20);
    // This arm has 10 pixels, and so does the next one, with the corner (11, 5) shared: 10 + 9 =
    // 19 points. Were (10, 5) and (11, 6) linked diagonally, both would reach degree 3 and the
    // chain would break up there.
    mask.fill(2, 12, 5, 6);
    mask.fill(11, 12, 5, 15);
    const Traced t = trace_mask(mask, 2);
    ASSERT_EQ(t.trace.paths.size(), 1u);
    EXPECT_EQ(t.trace.paths[0].points.size(), 10u + 9u);
}

TEST(StrokeTracing, PointAtArcLength) {
    CenterlinePath path;
    // The repeated point makes a segment of length zero, so the cumulative length 5 occurs twice.
    // A position of exactly 5 must return (3, 4) without dividing by that zero length.
    path.points = {{0, 0}, {3, 4}, {3, 4}, {6, 8}};
    path.cumulative = {0, 5, 5, 10};
    path.length = 10;
    struct Case {
        double s, x, y;
    };
    // Positions outside the path are clamped to its ends: -1 gives the start and 12 the end. In
    // between the result is linear, so 2.5 lies halfway along the first segment at (1.5, 2).
    for (const Case& c : {Case{-1, 0, 0}, Case{0, 0, 0}, Case{2.5, 1.5, 2}, Case{5, 3, 4}, Case{7.5, 4.5, 6},
                          Case{10, 6, 8}, Case{12, 6, 8}}) {
        const PlanePoint p = point_at_arc_length(path, c.s);
        EXPECT_DOUBLE_EQ(p.x, c.x) << c.s;
        EXPECT_DOUBLE_EQ(p.y, c.y) << c.s;
    }
}

TEST(StrokePhases, BoundaryDistances) {
    // The geometry is filled by hand with round numbers, so the distances at the limits are exact
    // and the margin added by derive_stroke_geometry does not blur them.
    StrokeGeometry g;
    g.width = 40;
    g.height = 40;
    g.frame_width = 20;
    g.frame_height = 20;
    g.radius = 1.5;
    g.pitch = 4;
    g.clearance = 4;
    g.sx = 0.5;
    g.sy = 0.5;
    StrokeMask ink(40, 40);
    ink.fill(0, 40, 0, 40);
    const std::vector<PlanePoint> stones{{4, 4}};
    SpatialHash index(g.pitch);
    // The last argument is the stone's position in the list above, so index and list must be kept
    // in step.
    spatial_hash_insert(index, 4, 4, 0);
    // A sample exactly one hole radius away, 4 + 1.5 = 5.5, still counts as covered.
    EXPECT_TRUE(centerline_sample_covered(g, index, stones, {5.5, 4}));
    EXPECT_FALSE(centerline_sample_covered(g, index, stones, {5.5001, 4}));
    // The limit belongs to the clear side: a distance of exactly 4 is accepted and 3.9999 is not.
    // A strict test would reject stones laid at just the required clearance.
    EXPECT_TRUE(stroke_candidate_clear(g, ink.bytes, index, stones, {8, 4}));
    EXPECT_FALSE(stroke_candidate_clear(g, ink.bytes, index, stones, {7.9999, 4}));
    // Frame bounds by a hole radius, and ink under the centre.
    EXPECT_TRUE(stroke_candidate_clear(g, ink.bytes, index, stones, {18.5, 18.5}));
    // The far edge for a centre is 20 - 1.5 = 18.5. This point has ink and is far from the stone,
    // so the frame alone rejects it.
    EXPECT_FALSE(stroke_candidate_clear(g, ink.bytes, index, stones, {18.5001, 12}));
    StrokeMask blank(40, 40);
    // The point is about 11.3 mm from the stone and well inside the frame, which leaves the
    // missing ink as the reason.
    EXPECT_FALSE(stroke_candidate_clear(g, blank.bytes, index, stones, {12, 12}));
}

TEST(StrokePhases, ChoiceAndOrderOfAlternatives) {
    struct Case {
        std::vector<double> scores;
        std::uint32_t chosen;
        std::vector<std::uint32_t> listed;
    };
    // Higher scores come first and equal scores keep the lower phase in front, so 0.8, 0.9, 0.9,
    // 0.7 lists 1, 2, 0, 3. In the last case an ordinary comparison would call the two zeros equal
    // and put phase 2 before 3.
    const Case cases[] = {
        {{0.5, 0.5, 0.5, 0.5}, 0, {0, 1, 2, 3}},
        {{0.8, 0.9, 0.9, 0.7}, 1, {1, 2, 0, 3}},
        {{-0.2, 0.1, -0.0, 0.0}, 1, {1, 3, 2, 0}},  // +0 above -0 in the total order
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_stroke_phase(c.scores), c.chosen);
        std::vector<PhaseAlternative> alternatives;
        for (std::uint32_t k = 0; k < c.scores.size(); ++k) alternatives.push_back({k, 0, c.scores[k], json::object()});
        // Sorts the list in place, so the phase numbers have to be stored in the entries
        // beforehand.
        score_stroke_phase(alternatives);
        std::vector<std::uint32_t> listed;
        for (const PhaseAlternative& a : alternatives) listed.push_back(a.phase);
        // The first entry listed equals the phase chosen from the same scores, a rule the main
        // reply relies on for its phase and metrics.
        EXPECT_EQ(listed, c.listed);
    }
}

TEST(StrokeExactCheck, OverlappingPointsAreRefusedWithTheCallersSentence) {
    const PhysicalSettings p = testing::stroke_physical(50, 50);
    const StrokeGeometry g = derive_stroke_geometry(p, 100, 100);
    // The pitch for these settings is 3.51 mm. Centres 3.52 mm apart pass, and 3.5 mm apart in the
    // second list they fail.
    const json apart = json::parse(R"([{"x":10,"y":10,"color":0},{"x":13.52,"y":10,"color":0}])");
    EXPECT_TRUE(prove_stroke_clearance(apart, g, p, make_cancel_flag(), "refused"));
    const json close = json::parse(R"([{"x":10,"y":10,"color":0},{"x":13.5,"y":10,"color":0}])");
    // The caller's sentence comes back unaltered, so each caller can report the failure in its own
    // words.
    EXPECT_EQ(reason(prove_stroke_clearance(close, g, p, make_cancel_flag(), "refused")), "refused");
}

// A ring of stroke width 5 pixels, 0.25 mm a pixel: one closed centre line.
StrokeRequest ring_request(std::string_view algorithm) {
    StrokeMask mask(200, 200);
    // The middle of the stroke has a radius of 47.5 pixels, or 11.875 mm at this scale. The ink
    // covers about 1,490 of 40,000 pixels, under 4%, so the density rule is not touched.
    mask.ring(100, 100, 45, 50);
    StrokeRequest r = bar_request();
    r.algorithm = std::string(algorithm);
    r.width = mask.width;
    r.height = mask.height;
    r.mask = mask.bytes;
    r.physical = testing::stroke_physical(50, 50);
    return r;
}

TEST(StrokeGenerate, MainReplyOnARing) {
    auto reply = generate_stroke_centers(ring_request(kStrokeMainAlgorithm), make_cancel_flag());
    ASSERT_TRUE(reply) << reply.error();
    const json& r = *reply;
    std::vector<std::string> keys;
    // The json object iterates in sorted key order, so the list below is alphabetical and says
    // nothing about the order in which the reply is built.
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "alternatives", "centerPoints", "components", "diagnostic",
                                              "dots", "metrics", "nativeMs", "phase", "points", "schema"}));
    EXPECT_EQ(r["algorithm"], kStrokeMainAlgorithm);
    EXPECT_EQ(r["schema"], 1);
    EXPECT_EQ(r["components"], 1);
    ASSERT_TRUE(r["points"].is_array());
    // The estimate comes to about 21 stones; asking for 20 leaves room for the phase and for the
    // closing gap of the ring.
    EXPECT_GE(r["points"].size(), 20u);  // about 2π × 11.9 mm / 3.51 mm
    for (const json& p : r["centerPoints"]) {
        // The role marks stones added by the detached-dot pass, so a stone laid on the centre line
        // must not carry it.
        EXPECT_FALSE(p.contains("placementRole"));
        EXPECT_EQ(p["color"], 0);
    }
    ASSERT_EQ(r["alternatives"].size(), 4u);
    // The chosen phase heads the alternatives, and the reply's own metrics must be those of that
    // first entry.
    EXPECT_EQ(r["alternatives"][0]["phase"], r["phase"]);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_GE(r["alternatives"][i - 1]["score"].get<double>(), r["alternatives"][i]["score"].get<double>());
    EXPECT_EQ(r["metrics"], r["alternatives"][0]["metrics"]);
    EXPECT_EQ(r["metrics"]["paths"].size(), 1u);
    EXPECT_EQ(r["diagnostic"]["chainCount"], 1);
    EXPECT_EQ(r["diagnostic"]["omittedShortChains"], 0);
    EXPECT_GT(r["metrics"]["centerlineCoverage"].get<double>(), 0.5);
    EXPECT_GE(r["nativeMs"].get<double>(), 0);
}

TEST(StrokeGenerate, LocalReplyHasOnlyItsSixKeys) {
    auto reply = generate_stroke_centers(ring_request(kLocalCenterAlgorithm), make_cancel_flag());
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"algorithm", "metrics", "nativeMs", "phase", "points", "schema"}));
    EXPECT_EQ((*reply)["algorithm"], kLocalCenterAlgorithm);
    auto main = generate_stroke_centers(ring_request(kStrokeMainAlgorithm), make_cancel_flag());
    ASSERT_TRUE(main);
    // The local form returns the centre line stones as its points, without a detached-dot pass.
    // The points are compared rather than the whole reply, since nativeMs is a measured time and
    // differs between runs.
    EXPECT_EQ((*reply)["points"], (*main)["centerPoints"]);
}

TEST(StrokeGenerate, AShortChainAloneLaysNoStone) {
    StrokeMask mask(100, 100);
    mask.fill(40, 46, 50, 51);  // 3 mm at 0.5 mm a pixel: below the 3.51 mm pitch
    StrokeRequest r = bar_request();
    r.mask = mask.bytes;
    auto reply = generate_stroke_centers(r, make_cancel_flag());
    // A mask with ink but no usable line is a success with an empty layout, unlike a mask without
    // ink, which validation refuses.
    ASSERT_TRUE(reply) << reply.error();
    // This list also takes in the detached dots, so its being empty shows that no stone was added
    // by that pass either.
    EXPECT_EQ((*reply)["points"], json::array());
    EXPECT_EQ((*reply)["diagnostic"]["omittedShortChains"], 1);
    EXPECT_EQ((*reply)["diagnostic"]["chainCount"], 0);
}

// An "i" at 8 pixels a millimetre: the stem's centre line carries stones; its dot, a little wider than
// high, thins to a chain shorter than the pitch (no stone of its own) and gets its stone from the
// detached-dot pass.
TEST(StrokeGenerate, TheDotOfAnIIsAddedAfterTheCentreLineStones) {
    StrokeMask mask(200, 300);
    mask.fill(95, 105, 64, 214);
    // The dot is 28 x 26 pixels, or 3.5 x 3.25 mm. The stem is 150 pixels high, or 18.75 mm, long
    // enough for several stones at the 3.51 mm pitch.
    mask.fill(86, 114, 19, 45);
    StrokeRequest r = bar_request();
    r.width = 200;
    r.height = 300;
    r.mask = mask.bytes;
    r.physical = testing::stroke_physical(25, 37.5);
    auto reply = generate_stroke_centers(r, make_cancel_flag());
    ASSERT_TRUE(reply) << reply.error();
    const json& points = (*reply)["points"];
    const json& centre = (*reply)["centerPoints"];
    // Exactly one stone more than on the centre line is expected; on a mismatch the dots record is
    // printed to show what the pass decided.
    ASSERT_EQ(points.size(), centre.size() + 1) << (*reply)["dots"].dump();
    EXPECT_EQ(points.back()["placementRole"], "detached-component70g");
    // Stone and dot share their centre: x is (86 + 114) / 2 / 8 = 12.5 and y is (19 + 45) / 2 / 8
    // = 4. Both are exact in binary, so plain equality is enough.
    EXPECT_EQ(points.back()["x"], 12.5);
    EXPECT_EQ(points.back()["y"], 4.0);
    // The added stone goes at the end, so the positions of the centre line stones are the same in
    // both lists.
    for (std::size_t i = 0; i < centre.size(); ++i) EXPECT_EQ(points[i], centre[i]);
}

TEST(StrokeGenerate, CancelledBeforeAnyWork) {
    CancelFlag cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    // The request itself is valid, so the flag raised beforehand is what stops it.
    EXPECT_EQ(reason(generate_stroke_centers(bar_request(), cancel)), "Native Stroke-Following cancelled");
}

}  // namespace
}  // namespace corv
