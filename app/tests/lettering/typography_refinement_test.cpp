// Typography refinement: the request and its contract, the point reader, the counter and slot
// rules, the decision rules and their texts, and whole runs on drawn lettering (a kept layout, a
// refusal of unreadable text, custom spacing with the final exact check).

#include "lettering/typography_refinement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "lettering/stroke_masks.hpp"

namespace corv {
namespace {

using nlohmann::json;
using testing::StrokeMask;

// Compared with the error of refine_typography, which shows that a full run refuses a bad contract
// with this sentence.
constexpr std::string_view kTypographyContract = "Unsupported native typography contract";

// Two block letters on 120 x 60 pixels over a 40 x 20 mm frame: an "O" (a ring) and an "I" (a bar).
TypographyRequest lettering_request() {
    // The scale is 3 pixels per millimetre on both axes. The ring's centre (35, 30) and outer
    // radius 19 put its ink at about x 5.3 to 18 mm, and the bar's columns 80 to 92 at about 26.7
    // to 30.7 mm. The glyph boxes below enclose these spans, so a change to the drawing needs new
    // boxes.
    StrokeMask mask(120, 60);
    mask.ring(35, 30, 9, 19);
    mask.fill(80, 92, 10, 52);
    TypographyRequest r;
    r.schema = 1;
    r.algorithm = "typography66-refinement-v1";
    r.study.schema = 1;
    r.study.algorithm = "glyph66-study-v1";
    r.study.width = mask.width;
    r.study.height = mask.height;
    // The study takes alpha values, so ink becomes fully opaque. The baseline is not filled here
    // and stays empty; tests that need one add it themselves.
    for (std::uint8_t b : mask.bytes) r.study.alpha.push_back(b != 0 ? 255 : 0);
    r.study.physical.width = 40;
    r.study.physical.height = 20;
    r.study.physical.diameter = 1.8;
    r.study.physical.hole_extra = 0.2;
    r.study.physical.gap = 0.4;
    // The anchor at the frame's top left, unrotated: text-local (u, v) equals design (x, y).
    r.spec = {"t65-ok", "OI", "lora", 14, 0, 0, 1, 0};
    r.glyphs = {Glyph{"O", 1, 1, {4.5, 19, 3, 17}, 14.5, 14}, Glyph{"I", 1, 2, {26.5, 31, 3, 17.5}, 4.5, 14.5}};
    return r;
}

TEST(TypographyRequest, ReadingAndContract) {
    const json object = json::parse(R"({"schema":1,"algorithm":"typography66-refinement-v1",
        "study":{"schema":1,"algorithm":"glyph66-study-v1","width":2,"height":2,"alpha":[0,0,0,0],
                 "physical":{"width":10,"height":10,"diameter":2,"holeExtra":0,"gap":0.5,"density":100,"spaceX":0,"spaceY":0},
                 "baseline":[]},
        "spec":{"id":"t65-","text":"A","font":"lora","size":10,"x":5,"y":5,"co":1,"si":0},
        "glyphs":[{"char":"A","line":1,"index":1,"box":{"left":0,"right":1,"top":0,"bottom":1},"advanceMM":1,"inkHeightMM":1}]})");
    auto read = read_typography_request(object);
    // Must stop the test on failure, since the case table below starts from copies of this
    // request.
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(typography_request_in_contract(*read));
    // The positional form has the five members in this fixed order. Four or six values are
    // refused, so nothing is defaulted or ignored.
    const json array = json::array({1, "typography66-refinement-v1", object["study"], object["spec"], object["glyphs"]});
    EXPECT_TRUE(read_typography_request(array));
    json four = array;
    four.erase(4);
    EXPECT_FALSE(read_typography_request(four));
    json six = array;
    six.push_back(1);
    EXPECT_FALSE(read_typography_request(six));

    struct Case {
        const char* what;
        // A plain function pointer is enough because the edits capture nothing.
        void (*edit)(TypographyRequest&);
        bool passes;
    };
    // Lengths count code points, not bytes: 100 letters of two bytes each pass with 200 bytes,
    // while 101 ASCII letters fail. A glyph's character follows the same rule. The wide space
    // U+3000 counts as blank, and the id may end right after its "t65-" prefix.
    const Case cases[] = {
        {"id t65-", [](TypographyRequest&) {}, true},
        {"capital", [](TypographyRequest& r) { r.spec.id = "t65-A"; }, false},
        {"prefix", [](TypographyRequest& r) { r.spec.id = "x65-a"; }, false},
        {"schema", [](TypographyRequest& r) { r.schema = 2; }, false},
        {"algorithm", [](TypographyRequest& r) { r.algorithm = "typography66-refinement-v2"; }, false},
        {"blank text", [](TypographyRequest& r) { r.spec.text = " \n\u3000"; }, false},
        {"100 code points", [](TypographyRequest& r) {
             r.spec.text.clear();
             for (int i = 0; i < 100; ++i) r.spec.text += "\u00e9";
         }, true},
        {"101 code points", [](TypographyRequest& r) { r.spec.text = std::string(101, 'a'); }, false},
        {"size", [](TypographyRequest& r) { r.spec.size = 250.5; }, false},
        {"rotation", [](TypographyRequest& r) { r.spec.co = 1.0001; }, false},
        {"no glyphs", [](TypographyRequest& r) { r.glyphs.clear(); }, false},
        {"101 glyphs", [](TypographyRequest& r) { r.glyphs.resize(101, r.glyphs[0]); }, false},
        {"100 glyphs", [](TypographyRequest& r) { r.glyphs.resize(100, r.glyphs[0]); }, true},
        {"two characters", [](TypographyRequest& r) { r.glyphs[0].ch = "AB"; }, false},
        {"one code point of two bytes", [](TypographyRequest& r) { r.glyphs[0].ch = "\u00e9"; }, true},
        {"line 0", [](TypographyRequest& r) { r.glyphs[0].line = 0; }, false},
        {"box", [](TypographyRequest& r) { r.glyphs[0].box.right = 10'000.5; }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps one edit from leaking into the next.
        TypographyRequest r = *read;
        c.edit(r);
        EXPECT_EQ(typography_request_in_contract(r), c.passes) << c.what;
        // A full run is made for refused requests alone; an accepted one would go on into the
        // study.
        if (!c.passes) {
            EXPECT_EQ(refine_typography(r, make_cancel_flag()).error(), kTypographyContract) << c.what;
        }
    }
}

TEST(TypographyPoints, ObjectsAndPairsOnly) {
    // Both spellings of an object must give x = 1 and y = 2, so coordinates are found by name and,
    // in the pair, by position.
    for (const char* text : {R"([[1,2]])", R"([{"y":2,"x":1}])", R"([{"x":1,"y":2}])"}) {
        auto points = read_typography_points(json::parse(text));
        ASSERT_TRUE(points) << text;
        ASSERT_EQ(points->size(), 1u);
        EXPECT_EQ((*points)[0].x, 1);
        EXPECT_EQ((*points)[0].y, 2);
    }
    // Extra members, missing members, a third coordinate and numbers written as strings fail the
    // whole list rather than being skipped.
    for (const char* text : {R"([{"x":1,"y":2,"z":3}])", R"([{"x":1}])", R"([[1,2,3]])", R"([{"x":"1","y":2}])",
                             R"({"x":1,"y":2})", R"([1])"})
        EXPECT_FALSE(read_typography_points(json::parse(text))) << text;
}

TEST(TypographyRules, CountersSlotsAndDecisions) {
    const std::vector<GlyphCounter> counters = {{10, 10, 4, 2}};
    const std::vector<PlanePoint> baseline = {{13, 10}};  // 3 mm from the counter
    // h = (2 + 0.2) / 2 + 0.1 = 1.2: nearer than the baseline is fine while h stays clear.
    struct Case {
        std::vector<PlanePoint> points;
        std::vector<PlanePoint> baseline;
        bool protects;
    };
    // A point may stay inside h but must not come closer to the counter than the baseline does. At
    // 11.2 the distance is 1.2, the limit, and passes. At 11.1 it is 1.1, inside h and nearer than
    // the baseline's 3, so it fails. With a baseline already at 0.5, a point at 0.5 passes and one
    // at 0.3 fails.
    const Case cases[] = {
        {{{11.2, 10}}, baseline, true},
        {{{11.1, 10}}, baseline, false},
        {{{10.5, 10}}, {{10.5, 10}}, true},
        {{{10.3, 10}}, {{10.5, 10}}, false},
        {{}, {}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(protects_counter_centers(c.points, c.baseline, counters, 2, 0.2), c.protects)
            << (c.points.empty() ? -1 : c.points[0].x);
    EXPECT_TRUE(protects_counter_centers({}, {}, {}, 2, 0.2));

    // The slot is half-open along the line and widened 0.15 across it.
    const LetteringSpec spec{"t65-a", "AB", "lora", 10, 0, 0, 1, 0};
    // For the slot 0 to 10 by -5 to 5, the points at u = 0 and 5 are removed and the one at u = 10
    // stays, as the end is open. Across the line the reach is 5.15, so v = 5.15 is removed and 5.2
    // stays. The alternative gives just (1, 1) for the same reason, appended after the kept
    // points.
    const std::vector<PlanePoint> current = {{0, 0}, {5, 0}, {10, 0}, {5, 5.15}, {5, 5.2}};
    const std::vector<PlanePoint> alternative = {{1, 1}, {10, 1}, {20, 1}};
    const auto trial = substitute_glyph_points(current, alternative, spec, GlyphBox{0, 10, -5, 5});
    const std::vector<std::pair<double, double>> expected = {{10, 0}, {5, 5.2}, {1, 1}};
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(trial.size(), expected.size());
    for (std::size_t i = 0; i < trial.size(); ++i) {
        EXPECT_EQ(trial[i].x, expected[i].first);
        EXPECT_EQ(trial[i].y, expected[i].second);
    }

    // The gain must exceed 0.012: a score of exactly 0.512 against 0.5 keeps the baseline, and the
    // next larger double wins.
    EXPECT_FALSE(selects_typography_candidate(false, 0.5 + 0.012, 0.5, true));
    EXPECT_TRUE(selects_typography_candidate(false, std::nextafter(0.5 + 0.012, 1.0), 0.5, true));
    // Either flag blocks the change even with a gain of 0.4.
    EXPECT_FALSE(selects_typography_candidate(true, 0.9, 0.5, true));
    EXPECT_FALSE(selects_typography_candidate(false, 0.9, 0.5, false));
    EXPECT_FALSE(substitutes_glyphs("pacifico"));
    EXPECT_FALSE(substitutes_glyphs("greatvibes"));
    // Font ids are compared with their exact case, so the capital letter makes this a different
    // font from the script excluded above.
    EXPECT_TRUE(substitutes_glyphs("Pacifico"));
    // Custom spacing outranks the other arguments, even three substitutions. Next come
    // substitutions, then a selected alternative; the last argument matters when neither applies.
    EXPECT_EQ(typography_reason(true, 3, true, true),
              "Custom axis spacing retained unchanged; experimental placements disabled");
    EXPECT_EQ(typography_reason(false, 1, true, true),
              "Independent glyph substitutions passed global spacing and per-glyph coverage guards");
    EXPECT_EQ(typography_reason(false, 0, true, true),
              "Higher structural coverage without material per-glyph coverage loss");
    EXPECT_EQ(typography_reason(false, 0, false, true), "No sufficient measured gain; retained baseline");
    EXPECT_EQ(typography_reason(false, 0, false, false), "Alternative sacrifices a glyph; retained baseline");

    // Equal scores keep the study's order; a higher one goes first.
    std::vector<GlyphCandidate> alternatives(4);
    // The returned values are indices into the alternatives, best first. In the phase {2, 1, 3}
    // the two scores of 0.8 stay in the order 2, 1, so ties follow the order of the phase and not
    // the index.
    const double scores[] = {0.7, 0.8, 0.8, 0.9};
    for (std::size_t i = 0; i < 4; ++i) alternatives[i].metrics.score = scores[i];
    EXPECT_EQ(score_typography_phase(alternatives, std::vector<std::size_t>{0, 1, 2}),
              (std::vector<std::size_t>{1, 2, 0}));
    EXPECT_EQ(score_typography_phase(alternatives, std::vector<std::size_t>{2, 1, 3}),
              (std::vector<std::size_t>{3, 2, 1}));
}

TEST(TypographyRefinement, ImprovesAnEmptyBaselineAndProvesIt) {
    TypographyRequest r = lettering_request();
    auto result = refine_typography(r, make_cancel_flag());
    ASSERT_TRUE(result) << result.error();
    const json& audit = (*result)["audit"];
    // The refusal member is present even on success and is then null, so callers must test its
    // value.
    EXPECT_TRUE((*result)["refusal"].is_null());
    EXPECT_FALSE((*result)["points"].empty());
    EXPECT_NE(audit["selected"], "unchanged Build65");
    EXPECT_EQ(audit["object"], "t65-ok");
    EXPECT_EQ(audit["counterCenterProtection"], true);
    EXPECT_EQ(audit["before"].size(), 2u);
    EXPECT_EQ(audit["after"].size(), 2u);
    EXPECT_EQ(audit["candidates"].size(), 8u);
    // The ring encloses one counter; the bar has none.
    EXPECT_EQ(audit["counterCenters"].size(), 1u);
    // The dump names the failing glyphs when this breaks.
    EXPECT_TRUE(audit["critical"].empty()) << audit["critical"].dump();
    for (const char* key : {"baselineMetrics", "candidateMetrics", "maskInfo", "elapsedMS", "weightGuard",
                            "diagnosticLimit", "pitchMM", "emMM", "reason", "candidate", "degraded"})
        EXPECT_TRUE(audit.contains(key)) << key;
}

TEST(TypographyRefinement, CustomSpacingKeepsTheBaselineButStillProvesIt) {
    TypographyRequest r = lettering_request();
    // Spacing on one axis is enough to switch off the experimental placements.
    r.study.physical.space_x = 2.5;
    auto study = run_glyph_study(r.study, make_cancel_flag());
    ASSERT_TRUE(study);
    // The study's own best layout serves as the baseline, because the final exact check needs
    // stones that really clear one another.
    for (const PlanePoint& p : study->alternatives[study->best].points) r.study.baseline.push_back({p.x, p.y});
    auto result = refine_typography(r, make_cancel_flag());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["audit"]["selected"], "unchanged Build65");
    EXPECT_EQ((*result)["audit"]["reason"], "Custom axis spacing retained unchanged; experimental placements disabled");
    EXPECT_EQ((*result)["points"].size(), r.study.baseline.size());
    // Two stones on one spot: the final exact check refuses the kept layout.
    r.study.baseline.push_back(r.study.baseline.front());
    EXPECT_EQ(refine_typography(r, make_cancel_flag()).error(), "Native typography exact clearance refused");
}

TEST(TypographyRefinement, AnUnreadableGlyphIsRefusedWithoutTheExactCheck) {
    TypographyRequest r = lettering_request();
    // The wording is quoted in the refusal, while the named glyph comes from the glyph list, which
    // holds just "A".
    r.spec.text = "AB";
    // A glyph far from the ink: no skeleton, no stones in its box. The baseline's overlapping stones
    // would fail the exact check, which does not run.
    r.glyphs = {Glyph{"A", 1, 1, {-30, -20, -30, -20}, 10, 10}};
    // Two points at the same place, returned as they are: the size check at the end finds both.
    r.study.baseline = {{5, 5}, {5, 5}};
    r.study.physical.space_y = 1;
    auto result = refine_typography(r, make_cancel_flag());
    ASSERT_TRUE(result) << result.error();
    // An unreadable text is a successful result with a refusal sentence, not an error. The label
    // A@1:1 gives the character, its line and its index.
    EXPECT_EQ((*result)["refusal"],
              "Likely unreadable text \"AB\": A@1:1. Essential stroke coverage or glyph centers are insufficient. "
              "Increase size, shorten the wording, or explicitly choose a heavier font.");
    EXPECT_EQ((*result)["audit"]["critical"], json::array({"A@1:1"}));
    EXPECT_EQ((*result)["points"].size(), 2u);
}

TEST(TypographyRefinement, CancelAndStudyFailuresPassThrough) {
    auto cancel = make_cancel_flag();
    // The flag is raised before the call, so the run must notice it without producing a layout.
    cancel->store(true);
    EXPECT_EQ(refine_typography(lettering_request(), cancel).error(), "Native typography cancelled");
    TypographyRequest r = lettering_request();
    // The outer request stays valid. The study checks its own contract, and its sentence must
    // arrive unchanged instead of being replaced by the typography one.
    r.study.algorithm = "glyph66-study-v2";
    EXPECT_EQ(refine_typography(r, make_cancel_flag()).error(), "Unsupported native glyph study contract");
}

}  // namespace
}  // namespace corv
