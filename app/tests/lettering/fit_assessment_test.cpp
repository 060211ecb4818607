// The fit assessment as the page drives it: the contract, "measure" with its diagnostic canvas,
// "probes", the final verdict from a whole raster and from the probed pixels of a drawn block T,
// the projected diagnosis over the glyph study, and the closing check after a complete answer.

#include "lettering/fit_assessment.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "lettering/fit_request_fixture.hpp"
#include "lettering/fit_verdict.hpp"

namespace corv::fit_assessment_test {
namespace {

using json = nlohmann::json;

// A 200 × 100 mm frame rastered at 2 pixels per mm; SS8-like stones with a pitch of 3 mm.
constexpr std::uint64_t kRasterW = 400;
constexpr std::uint64_t kRasterH = 200;

// The drawing treats each rectangle as half-open: x0 and y0 are inside, x1 and y1 are not.
struct Rect {
    double x0, y0, x1, y1;  // design mm
};

// The block T at anchor (100, 50): its box spans x 100..110, y 30..50; a 3 mm bar on top and a
// 3 mm stem in the middle.
const Rect kTopBar{100, 30, 110, 33};
// Overlaps the bar between y 30 and 33, so the T is the union of the two rectangles and some
// probed pixels belong to both parts.
const Rect kStem{103.5, 30, 106.5, 50};

std::vector<std::uint8_t> block_t_raster() {
    std::vector<std::uint8_t> alpha(kRasterW * kRasterH, 0);
    for (std::uint64_t row = 0; row < kRasterH; ++row) {
        for (std::uint64_t col = 0; col < kRasterW; ++col) {
            // A pixel stands for the point at its top left corner, column / 2 and row / 2 mm.
            // Column 200 is at 100 mm and is inside the bar, column 220 is at 110 mm and is
            // outside, so the bar fills 20 columns and rows 60 to 65.
            const double x = static_cast<double>(col) / 2;
            const double y = static_cast<double>(row) / 2;
            for (const Rect& r : {kTopBar, kStem}) {
                if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) alpha[col + row * kRasterW] = 255;
            }
        }
    }
    return alpha;
}

// One entry of the audit's glyph list, with values that the assessment accepts. Tests that need a
// refusal take away coverage or put two letters in char. Its box has the same numbers as the text
// box in base_request.
json saved_t_glyph() {
    return json{{"char", "T"},
                {"line", 1},
                {"index", 1},
                {"box", json{{"left", 0}, {"right", 10}, {"top", -20}, {"bottom", 0}}},
                {"advanceMM", 10.5},
                {"coverage", 0.95},
                {"centers", 14},
                {"components", 1},
                {"strokeWidthMM", json{{"p10", 2.8}, {"median", 3.0}, {"fractionBelowHole", 0.1}}}};
}

// Stones on the bar's centre line every 2 mm, and optionally down the stem's; the first carries
// the generator's saved audit.
json block_t_layout(bool with_stem) {
    json points = json::array();
    for (double x = 100.5; x < 110; x += 2) points.push_back(json{{"x", x}, {"y", 31.5}});
    if (with_stem) {
        // Nine stones from y 33.5 to 49.5. With the five on the bar, x 100.5 to 108.5, that makes
        // 14 and matches centers in the saved glyph.
        for (double y = 33.5; y < 50; y += 2) points.push_back(json{{"x", 105.0}, {"y", y}});
    }
    // Set once the list is filled, since points[0] must exist; the other points carry coordinates
    // only.
    points[0]["audit66"] = json{{"after", json::array({saved_t_glyph()})}, {"counterCenters", json::array()}};
    return json{{"points", std::move(points)}, {"hex", "#000000"}};
}

// The tests all start here. The request passes the contract unchanged for measure; the other
// operations still need their own inputs: probes a layout and a raster size, final a pixel source
// as well, projected a study, a projected spec and glyphs.
FitRequest base_request(std::string operation) {
    FitRequest r = test::fit_frame_request();
    r.schema = 1;
    r.algorithm = "fit67-assessment-v1";
    r.operation = std::move(operation);
    r.spec.id = "t";
    r.spec.text = "T";
    r.spec.font = "block";
    r.spec.size = 20;
    r.spec.x = 100;
    r.spec.y = 50;
    r.original_spec = make_shared_json(json{{"id", "t"}, {"text", "T"}, {"color", "#000000"}});
    r.boxes = {TextBox{"T", 10.5, 20, 0, 10, -20, 0}};
    return r;
}

// Carries neither alpha nor samples: the test adds one of the two, since sending both is refused.
FitRequest final_request(bool with_stem) {
    FitRequest r = base_request("final");
    r.generated = make_shared_json(block_t_layout(with_stem));
    r.width = kRasterW;
    r.height = kRasterH;
    return r;
}

std::expected<json, std::string> assess(const FitRequest& r) { return assess_fit(r, make_cancel_flag()); }

// Turns an unexpected answer into text that no refusal equals, so that a case which should fail
// prints the whole answer instead of reading an error that is not there.
std::string failure(const FitRequest& r) {
    auto answer = assess(r);
    return answer ? "answered " + answer->dump() : answer.error();
}

TEST(FitAssessment, TheContractIsCheckedBeforeAnyOperation) {
    // Each case alters a single field of a valid request, so the shared sentence can come only
    // from that field. Many values sit just past a limit: 5 boxes against 4, 101 glyphs against
    // 100, size 250.5 against 250.
    const struct {
        const char* name;
        std::function<void(FitRequest&)> change;
    } refused[] = {
        {"trailing blank", [](FitRequest& r) { r.algorithm += ' '; }},
        {"schema 2", [](FitRequest& r) { r.schema = 2; }},
        {"operation in capitals", [](FitRequest& r) { r.operation = "MEASURE"; }},
        {"no boxes", [](FitRequest& r) { r.boxes.clear(); }},
        {"five boxes", [](FitRequest& r) { r.boxes.resize(5, r.boxes[0]); }},
        {"101 glyphs", [](FitRequest& r) { r.glyphs.resize(101); }},
        {"50,001 samples", [](FitRequest& r) { r.samples.resize(50'001); }},
        {"region wider than the frame", [](FitRequest& r) { r.region.width = 200.00002; }},
        {"region at negative y", [](FitRequest& r) { r.region.y = -0.001; }},
        {"region of no height", [](FitRequest& r) { r.region.height = 0; }},
        {"size 250.5", [](FitRequest& r) { r.spec.size = 250.5; }},
        {"co above 1", [](FitRequest& r) { r.spec.co = 1.0000001; }},
        {"anchor at 1200.5", [](FitRequest& r) { r.spec.x = 1200.5; }},
        {"frame 9 mm wide", [](FitRequest& r) { r.physical.width = 9; }},
        {"density 101", [](FitRequest& r) { r.physical.density = 101; }},
        {"gap 0.05", [](FitRequest& r) { r.physical.gap = 0.05; }},
        {"box beyond 100,000", [](FitRequest& r) { r.boxes[0].left = -100'001; }},
        {"box not finite", [](FitRequest& r) { r.boxes[0].ink_height = std::nan(""); }},
    };
    for (const auto& c : refused) {
        FitRequest r = base_request("measure");
        c.change(r);
        EXPECT_EQ(failure(r), "Unsupported native fit assessment contract") << c.name;
    }

    // The other side of the same limits. A region may overshoot the frame by 0.00001 mm, but the
    // 0.00002 mm above is too much.
    const struct {
        const char* name;
        std::function<void(FitRequest&)> change;
    } accepted[] = {
        {"region exactly as wide as the frame", [](FitRequest& r) { r.region.width = 200; }},
        {"region 0.00001 mm over", [](FitRequest& r) { r.region.height = 100.00001; }},
        {"four boxes, 100 glyphs", [](FitRequest& r) {
             r.boxes.resize(4, r.boxes[0]);
             r.glyphs.resize(100);
         }},
        {"bounds inclusive", [](FitRequest& r) {
             r.spec.size = 250;
             r.spec.x = -600;
             r.physical.diameter = 12;
             r.physical.density = 10;
         }},
    };
    for (const auto& c : accepted) {
        FitRequest r = base_request("measure");
        c.change(r);
        EXPECT_TRUE(assess(r)) << c.name << ": " << failure(r);
    }

    // Cancelled before the first check: no work, not even the contract check.
    FitRequest bad = base_request("measure");
    // Schema 2 alone gives the contract sentence; with the flag raised the cancellation sentence
    // must win, which fixes the order of the two checks.
    bad.schema = 2;
    const CancelFlag cancelled = make_cancel_flag();
    raise_cancel_flag(cancelled);
    EXPECT_EQ(assess_fit(bad, cancelled).error(), "Native fit assessment cancelled");

    FitRequest blank = base_request("measure");
    // The box numbers stay valid, so the contract passes and the refusal comes from the later step
    // that looks for text that is not blank.
    blank.boxes[0].text = " \t";
    EXPECT_EQ(failure(blank), "No measurable text ink");
}

TEST(FitAssessment, MeasureProposesADiagnosticCanvasOnlyForTextWithIssues) {
    // Ink 100 × 20 mm; stones with a pitch of 4 mm give a 16 mm margin.
    FitRequest r = base_request("measure");
    r.physical.diameter = 3;
    r.physical.hole_extra = 0.5;
    r.physical.gap = 0.5;
    r.spec.x = 20;
    r.spec.y = 30;
    r.boxes = {TextBox{"WIDE TEXT", 100, 20, 0, 100, -10, 10}};
    // The ink spans x 20 to 120 and y 20 to 40, so it passes this region's right edge but not its
    // top or bottom. The full frame further down holds it.
    r.region = {0, 0, 60, 100};  // too narrow: one issue

    auto answer = assess(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["measured"]["issues"].size(), 1u);
    const json& diagnostic = (*answer)["diagnostic"];
    // 100 + 16 = 116 wide; 20 + 16 = 36 high is raised to the 40 mm minimum. The text is placed at
    // the middle of the canvas, 116 / 2 and 40 / 2, whatever its own anchor at (20, 30).
    EXPECT_EQ(diagnostic["options"], (json{{"width", 116.0}, {"height", 40.0}}));
    EXPECT_EQ(diagnostic["spec"], (json{{"x", 58.0}, {"y", 20.0}, {"rotation", 0}, {"align", "center"}}));
    // The comparison above treats 0 and 0.0 as equal, so the number type needs its own check.
    EXPECT_TRUE(diagnostic["spec"]["rotation"].is_number_integer());
    EXPECT_FALSE(answer->contains("label"));

    r.region = {0, 0, 200, 100};
    answer = assess(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE((*answer)["measured"]["issues"].empty());
    EXPECT_TRUE((*answer)["diagnostic"].is_null());

    // The canvas's clamps and the 560 × 300 mm cut-off, on the measurement alone; the largest
    // stones (pitch 24 mm) give a 96 mm margin.
    PhysicalSettings large = r.physical;
    large.diameter = 12;
    large.hole_extra = 2;
    large.gap = 10;
    const auto canvas = [&](double width, double height, const PhysicalSettings& physical) {
        const json measured{{"ink", json{{"width", width}, {"height", height}}}, {"issues", json::array({"x"})}};
        return fit_diagnostic_canvas(measured, physical);
    };
    EXPECT_EQ(canvas(10, 10, r.physical)["options"], (json{{"width", 40.0}, {"height", 40.0}}));
    // The largest whole-millimetre ink that still gets a canvas: 559 + 96 = 655 is cut to 600,
    // while 299 + 96 = 395 stays as it is.
    EXPECT_EQ(canvas(559, 299, large)["options"], (json{{"width", 600.0}, {"height", 395.0}}));
    // Reaching either limit is enough for no canvas: 560 wide with a height of 20, or 300 high
    // with a width of 100.
    EXPECT_TRUE(canvas(560, 20, r.physical).is_null());
    EXPECT_TRUE(canvas(100, 300, r.physical).is_null());
}

TEST(FitAssessment, ProbesNameEachNeededPixelOnceInAscendingOrder) {
    FitRequest r = base_request("probes");
    r.generated = make_shared_json(block_t_layout(true));
    r.width = kRasterW;
    r.height = kRasterH;
    auto answer = assess(r);
    ASSERT_TRUE(answer) << answer.error();
    const auto indices = (*answer)["indices"].get<std::vector<std::uint64_t>>();
    ASSERT_FALSE(indices.empty());
    // 24,201 = 60 * 400 + 201: row 60 is y 30 mm, the top of the bar, and column 201 is x 100.5
    // mm.
    EXPECT_EQ(indices.front(), 24'201u);  // the first top bar sample
    // Strictly rising neighbours prove the order and the absence of duplicates in one pass.
    for (std::size_t i = 1; i < indices.size(); ++i) EXPECT_LT(indices[i - 1], indices[i]);
    EXPECT_LT(indices.size(), 2u * 144u);  // the bar and the stem overlap
    EXPECT_FALSE(answer->contains("label"));

    const struct {
        const char* name;
        std::uint64_t width, height;
        std::function<void(FitRequest&)> change;
        std::string expected;  // empty: answered with no indices
    } cases[] = {
        {"3,000,000 pixels", 2000, 1500, [](FitRequest&) {}, "answered"},
        {"2001 × 1500", 2001, 1500, [](FitRequest&) {}, "Invalid fit probe dimensions"},
        {"one pixel high", 400, 1, [](FitRequest&) {}, "Invalid fit probe dimensions"},
        {"no layout", 400, 200, [](FitRequest& q) { q.generated.reset(); }, "Missing fit probe glyphs"},
        {"points not a list", 400, 200,
         [](FitRequest& q) { q.generated = make_shared_json(json{{"points", json::object()}}); }, "Missing fit points"},
        {"no saved audit", 400, 200,
         [](FitRequest& q) { q.generated = make_shared_json(json{{"points", json::array({json{{"x", 1}, {"y", 1}}})}}); },
         ""},
        {"audit whose glyphs are an object", 400, 200,
         [](FitRequest& q) {
             q.generated = make_shared_json(json{{"points", json::array({json{{"audit66", json{{"after", json::object()}}}}})}});
         },
         ""},
        {"saved glyph without coverage", 400, 200,
         [](FitRequest& q) {
             // Once a list of glyphs is there, an incomplete entry is an error, whereas a missing
             // audit or one of the wrong type just gives no indices.
             json layout = block_t_layout(true);
             layout["points"][0]["audit66"]["after"][0].erase("coverage");
             q.generated = make_shared_json(layout);
         },
         "Invalid fit probe diagnostics"},
    };
    for (const auto& c : cases) {
        FitRequest q = r;
        q.width = c.width;
        q.height = c.height;
        c.change(q);
        auto got = assess(q);
        if (c.expected.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ((*got)["indices"], json::array()) << c.name;
        } else if (c.expected == "answered") {
            EXPECT_TRUE(got) << c.name;
        } else {
            EXPECT_EQ(got ? "answered" : got.error(), c.expected) << c.name;
        }
    }
}

TEST(FitAssessment, AFinalCallWithoutALayoutIsUnsuitable) {
    FitRequest r = base_request("final");
    // The ink is 10 mm wide and the region 8 mm, which gives a single issue, so reasons and issues
    // can be compared whole.
    r.region = {0, 0, 8, 100};  // narrower than the ink
    auto plain = assess(r);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ((*plain)["state"], "unsuitable");
    EXPECT_EQ((*plain)["label"], "Unsuitable under these constraints");
    ASSERT_EQ((*plain)["issues"].size(), 1u);
    EXPECT_EQ((*plain)["reasons"], (*plain)["issues"]);
    EXPECT_TRUE((*plain)["generated"].is_null());
    EXPECT_EQ((*plain)["spec"], (json{{"id", "t"}, {"text", "T"}, {"color", "#000000"}}));
    EXPECT_EQ((*plain)["glyphs"], json::array());
    EXPECT_FALSE(plain->contains("occupied"));
    EXPECT_FALSE(plain->contains("diagnosticOnly"));

    r.error = "Too few stones represent this lettering reliably.";
    r.generated = make_shared_json(block_t_layout(true));  // the error wins over a layout
    auto failed = assess(r);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ((*failed)["state"], "unsuitable");
    // The region is still too narrow, so its issue comes first and r.error follows it.
    ASSERT_EQ((*failed)["reasons"].size(), 2u);
    EXPECT_EQ((*failed)["reasons"][1], "Too few stones represent this lettering reliably.");
    EXPECT_TRUE((*failed)["generated"].is_null());
}

TEST(FitAssessment, TheFinalVerdictOfADrawnBlockT) {
    const std::vector<std::uint8_t> raster = block_t_raster();

    FitRequest whole = final_request(true);
    whole.alpha = raster;
    auto good = assess(whole);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ((*good)["state"], "representable");
    EXPECT_EQ((*good)["label"], "Reasonably representable \u2014 visual review required");
    EXPECT_EQ((*good)["reasons"], json::array());
    EXPECT_EQ((*good)["generated"], block_t_layout(true));
    ASSERT_EQ((*good)["features"].size(), 2u);
    EXPECT_EQ((*good)["features"][1]["feature"], "central stem");
    EXPECT_FALSE((*good)["features"][1]["weak"].get<bool>());
    EXPECT_EQ((*good)["letterSeparation"], json::array());
    // The first stone's centre less the 1.375 mm hole radius is 99.125, which a double holds
    // exactly, so plain equality works.
    EXPECT_EQ((*good)["occupied"]["x"], 100.5 - 1.375);
    EXPECT_TRUE(good->contains("lateralResolution"));

    // The same verdict from only the pixels that "probes" names.
    FitRequest probes = final_request(true);
    probes.operation = "probes";
    auto indices = assess(probes);
    ASSERT_TRUE(indices) << indices.error();
    FitRequest sampled = final_request(true);
    // Only the probed pixels travel, with their values from the same raster. The whole answers
    // must then be equal, numbers included, which fails as soon as the final call needs a pixel
    // that probes did not name.
    for (const json& index : (*indices)["indices"]) {
        const auto i = index.get<std::uint64_t>();
        sampled.samples.push_back({i, raster[i]});
    }
    auto same = assess(sampled);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, *good);

    // Without the stem's stones the stem is weak: degraded, the layout still offered.
    FitRequest stemless = final_request(false);
    stemless.alpha = raster;
    auto weak = assess(stemless);
    ASSERT_TRUE(weak) << weak.error();
    EXPECT_EQ((*weak)["state"], "degraded");
    EXPECT_EQ((*weak)["reasons"], json::array({"Weak source-derived features: T central stem."}));
    EXPECT_FALSE((*weak)["generated"].is_null());

    // A layout reaching past the region's bottom edge: cutting circles outside, unsuitable.
    FitRequest outside = final_request(true);
    outside.alpha = raster;
    // The ink ends at y 50 and still fits. The lowest stone is centred at 49.5, and its hole
    // reaches 49.5 + 1.375 = 50.875 mm.
    outside.region = {0, 0, 200, 50};
    auto cut = assess(outside);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ((*cut)["state"], "unsuitable");
    EXPECT_EQ((*cut)["reasons"].back(), kCuttingOutsideReason);
    EXPECT_TRUE((*cut)["generated"].is_null());
}

TEST(FitAssessment, FinalRefusesBadSourcesAndLayouts) {
    // Cases that break only the layout send no pixels at all and still get the layout's sentence,
    // so the layout is examined before the source's byte count.
    const struct {
        const char* name;
        std::function<void(FitRequest&)> change;
        const char* expected;
    } cases[] = {
        {"a repeated sample", [](FitRequest& r) { r.samples = {{5, 255}, {5, 0}}; },
         "Invalid or duplicate fit alpha sample"},
        {"a sample past the raster", [](FitRequest& r) { r.samples = {{kRasterW * kRasterH, 0}}; },
         "Invalid or duplicate fit alpha sample"},
        {"samples of a raster too large", [](FitRequest& r) {
             // Index 0 would be in range; the size of 3,001,500 pixels is what gets the sample
             // refused.
             r.width = 2001;
             r.height = 1500;
             r.samples = {{0, 0}};
         },
         "Invalid or duplicate fit alpha sample"},
        {"samples without a raster", [](FitRequest& r) {
             // Height remains 200, but with no width the raster has no pixels and even index 0 is
             // out of range.
             r.width = 0;
             r.samples = {{0, 0}};
         },
         "Invalid or duplicate fit alpha sample"},
        {"alpha and samples", [](FitRequest& r) {
             // Either source would do by itself: full-size alpha or an in-range sample. Together
             // they are refused, even though they agree on the value 0.
             r.alpha.assign(kRasterW * kRasterH, 0);
             r.samples = {{0, 0}};
         },
         "Ambiguous fit source transport"},
        {"a probed pixel not sent", [](FitRequest& r) { r.samples = {{0, 0}}; },
         "Missing requested native fit alpha sample"},
        {"a raster one pixel high", [](FitRequest& r) { r.height = 1; }, "Invalid fit source alpha"},
        {"points not a list", [](FitRequest& r) { r.generated = make_shared_json(json{{"hex", "#000000"}}); },
         "Missing fit points"},
        {"a point with x as text", [](FitRequest& r) {
             json layout = block_t_layout(true);
             layout["points"][1]["x"] = "1";
             r.generated = make_shared_json(layout);
         },
         "Invalid fit x"},
        {"a saved glyph with two letters", [](FitRequest& r) {
             json layout = block_t_layout(true);
             layout["points"][0]["audit66"]["after"][0]["char"] = "TT";
             r.generated = make_shared_json(layout);
         },
         "Invalid saved glyph diagnostics for fit assessment"},
    };
    for (const auto& c : cases) {
        FitRequest r = final_request(true);
        c.change(r);
        EXPECT_EQ(failure(r), c.expected) << c.name;
    }
}

// A clock that counts its readings and raises the job's flag at one of them.
struct CountingClock {
    // Shared, because clock() hands out a function with its own copies of the members; the test
    // must still see the count afterwards.
    std::shared_ptr<int> readings = std::make_shared<int>(0);
    int raise_at = -1;
    CancelFlag flag;
    MonotonicClock clock() const {
        // Copies are taken here, so flag and raise_at must be set before clock() is called. Counts
        // start at 1, so the default raise_at of -1 does not match.
        return [readings = readings, raise_at = raise_at, flag = flag] {
            if (++*readings == raise_at) raise_cancel_flag(flag);
            // The same instant at each reading: time stands still, so no time limit can pass
            // during the test.
            return MonotonicInstant{};
        };
    }
};

TEST(FitAssessment, ACancelAfterTheLastWorkStepStillEndsTheJob) {
    FitRequest r = final_request(true);
    r.alpha = block_t_raster();
    CountingClock count;
    count.flag = make_cancel_flag();
    // A trial run counts the readings of a complete job, N. The second run repeats the same
    // request and raises the flag at reading N - 1. This works only because an unchanged request
    // leads to the same sequence of readings.
    ASSERT_TRUE(assess_fit(r, count.flag, count.clock()));

    // The flag rises during the last check before separation, verdict and veto; the closing
    // check then refuses the complete answer.
    CountingClock late;
    late.flag = make_cancel_flag();
    late.raise_at = *count.readings - 1;
    auto answer = assess_fit(r, late.flag, late.clock());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Native fit assessment cancelled");
}

TEST(FitAssessment, AProjectionIsADiagnosisThatIsNeverOffered) {
    FitRequest r = base_request("projected");
    EXPECT_EQ(failure(r), "Missing projected fit source");

    // The diagnostic canvas: a 200 × 100 mm frame at 2 pixels per mm with the block T on it.
    GlyphStudyRequest study;
    study.schema = 1;
    study.algorithm = "glyph66-study-v1";
    study.width = kRasterW;
    study.height = kRasterH;
    study.alpha = block_t_raster();
    study.physical = r.physical;
    r.study = study;
    EXPECT_EQ(failure(r), "Missing projected fit metrics");

    r.projected_spec = r.spec;
    r.glyphs = {Glyph{"T", 1, 1, GlyphBox{0, 10, -20, 0}, 10.5, 20}};
    auto answer = assess(r);
    ASSERT_TRUE(answer) << answer.error();
    // The drawing is the block T that the final verdict finds representable; as a projection it is
    // unsuitable all the same, and no layout is offered.
    EXPECT_EQ((*answer)["state"], "unsuitable");
    EXPECT_EQ((*answer)["label"], "Unsuitable under these constraints");
    EXPECT_TRUE((*answer)["generated"].is_null());
    EXPECT_EQ((*answer)["diagnosticOnly"], true);
    EXPECT_EQ((*answer)["diagnosticNote"], kProjectedFitNote);
    EXPECT_TRUE((*answer)["expectedCenters"].is_number_unsigned());
    EXPECT_GT((*answer)["expectedCenters"].get<std::uint64_t>(), 0u);
    ASSERT_EQ((*answer)["glyphs"].size(), 1u);
    EXPECT_EQ((*answer)["glyphs"][0]["char"], "T");
    ASSERT_EQ((*answer)["features"].size(), 2u);
    EXPECT_EQ((*answer)["features"][0]["feature"], "top bar");
    EXPECT_FALSE(answer->contains("lateralResolution"));  // diagnostic only: the veto leaves it alone

    // The other inputs are complete by now, so the study's own contract sentence comes through
    // rather than one of the two about missing inputs.
    r.study->schema = 2;
    EXPECT_EQ(failure(r), "Unsupported native glyph study contract");
}

}  // namespace
}  // namespace corv::fit_assessment_test
