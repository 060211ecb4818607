// The source colour analysis on generated images: acceptance of samples, the contract, the sampling
// budget, clustering and mode, and the rare-detail refinement with its merge.

#include "color/source_color_analysis.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "color/rare_color_detail.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// Checks the colour analysis on small images built in memory, where the exact sample counts,
// cluster counts and error texts can be worked out by hand. An Image supplies pixels and mask,
// input() wraps them in a request, and analyze() runs it and hands back JSON for the assertions.
// The later tests work one level down: they call the core for raw clusters, feed these to the
// rare-detail finder, and pass hand-written findings to the merge. Requests refer to the pixels of
// an Image, so the Image has to outlive the call that reads it.
struct Image {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> mask;

    // Pixels are row-major, four bytes each. The mask starts at 1 everywhere, so a test that needs
    // excluded pixels clears it itself.
    Image(std::uint64_t w, std::uint64_t h, std::array<std::uint8_t, 4> fill = {0, 0, 0, 255})
        : width(w), height(h), rgba(w * h * 4), mask(w * h, 1) {
        for (std::size_t i = 0; i < w * h; ++i)
            for (int c = 0; c < 4; ++c) rgba[4 * i + c] = fill[c];
    }
    // The rectangle is half-open: x1 and y1 are not painted, so paint(0, 0, 25, 50) covers exactly
    // half of a 50 x 50 image. Nothing is clipped, so callers must stay inside the image. A later
    // paint overwrites an earlier one.
    void paint(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::array<std::uint8_t, 4> px) {
        for (std::uint64_t y = y0; y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; ++x)
                for (int c = 0; c < 4; ++c) rgba[4 * (y * width + x) + c] = px[c];
    }
    SourceAnalysisInput input(std::uint64_t limit = 8) const {
        SourceAnalysisInput in;
        in.math_profile = "rr22-portable-rounded-rgb-research-v1";
        // This is a view, not a copy (ContractAndProfile shortens it with first()), so the request
        // is valid only while this Image is alive and its vector is not resized.
        in.rgba = rgba;
        in.mask = mask;
        in.width = width;
        in.height = height;
        in.limit = limit;
        in.white = 250;
        return in;
    }
};

// Only the physical size varies between tests. Together with the pixel size it sets the scale: 200
// pixels on a width of 100 make each pixel 0.5 wide.
ColorOptions frame(double width, double height) {
    ColorOptions o;
    o.width = width;
    o.height = height;
    o.diameter = 2.8;
    o.hole_extra = 0.2;
    o.white = 250;
    return o;
}

// A failure is recorded with EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value. The caller then gets a null JSON and carries on, so the error text printed here
// is the one to read first.
json analyze(const SourceAnalysisInput& in, bool detail59 = false, ColorOptions options = frame(100, 100)) {
    auto r = analyze_source_colors(in, options, detail59, nullptr);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json();
}

TEST(SourceColorAnalysis, EmptyForegroundIsTheEmptyAnalysis) {
    Image transparent(10, 10, {200, 10, 10, 0});
    // There is no detail59 key here, although refinement is requested in both calls. A non-empty
    // analysis without refinement does carry the key, set to null.
    const json expected = json::parse(R"({"chromaticFraction":0,"clusters":[],"foregroundSamples":0,"mode":"single"})");
    EXPECT_EQ(analyze(transparent.input(), true), expected);
    Image masked(10, 10, {200, 10, 10, 255});
    std::fill(masked.mask.begin(), masked.mask.end(), 0);
    const json r = analyze(masked.input(), true);
    EXPECT_EQ(r, expected);
    // Checked separately because nlohmann::json treats 0 and 0.0 as equal, while their dumped text
    // differs.
    EXPECT_TRUE(r["chromaticFraction"].is_number_integer());
}

TEST(SourceColorAnalysis, WhichSamplesAreAccepted) {
    // A single pixel gives a count of 1 or 0, so each line below tests one acceptance decision.
    const auto samples = [](std::array<std::uint8_t, 4> px, bool ignore_white, double white) {
        Image img(1, 1, px);
        auto in = img.input();
        in.ignore_white = ignore_white;
        in.white = white;
        return analyze(in)["foregroundSamples"].get<int>();
    };
    // Alpha must exceed 48: 48 is dropped and 49 is kept.
    EXPECT_EQ(samples({10, 10, 10, 48}, false, 250), 0);
    EXPECT_EQ(samples({10, 10, 10, 49}, false, 250), 1);
    // A pixel counts as white only if all three channels reach the threshold. One channel at 249
    // is enough to keep the pixel on the next line.
    EXPECT_EQ(samples({250, 255, 251, 255}, true, 250), 0);
    EXPECT_EQ(samples({249, 255, 255, 255}, true, 250), 1);
    EXPECT_EQ(samples({250, 255, 251, 255}, false, 250), 1);
    // A threshold of 256 is legal but out of reach for a byte, so even pure white stays. At the
    // other end, 0 drops every colour, and negative zero has to pass the range check and act the
    // same.
    EXPECT_EQ(samples({255, 255, 255, 255}, true, 256), 1);
    EXPECT_EQ(samples({0, 0, 0, 255}, true, 0), 0);
    EXPECT_EQ(samples({0, 0, 0, 255}, true, -0.0), 0);
}

TEST(SourceColorAnalysis, ContractAndProfile) {
    Image img(4, 4, {200, 10, 10, 255});
    // An empty string means the input was accepted, which is how the last line of this test shows
    // that base itself is valid and that each rejection comes from the change made to it.
    const auto failure = [](SourceAnalysisInput in) {
        auto r = analyze_source_colors(in, frame(10, 10), false, nullptr);
        return r ? std::string() : r.error();
    };
    const std::string contract = "Unsupported native source-color contract";
    auto base = img.input();
    // The accepted range is 0 to 256 inclusive. NaN compares false with everything, so a check
    // written as two "out of range" comparisons would let it through.
    for (const double white : {-0.0001, 256.0001, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto in = base;
        in.white = white;
        EXPECT_EQ(failure(in), contract) << white;
    }
    auto two = img.mask;
    // Mask bytes must be 0 or 1. One stray value rejects the whole input instead of counting as
    // set.
    two[3] = 2;
    auto in = base;
    in.mask = two;
    EXPECT_EQ(failure(in), contract);
    for (const std::uint64_t limit : {0u, 9u}) EXPECT_EQ(failure(img.input(limit)), contract);
    in = base;
    in.width = 10'001;
    EXPECT_EQ(failure(in), contract);
    in = base;
    // One byte short of width * height * 4.
    in.rgba = in.rgba.first(in.rgba.size() - 1);
    EXPECT_EQ(failure(in), contract);
    in = base;
    in.width = in.height = 0;
    in.rgba = {};
    in.mask = {};
    EXPECT_EQ(failure(in), contract);
    in = base;
    // The product is 2^80, which wraps to 0 in 64 bits. The overflow has its own message, so it
    // must be detected before the wrapped product is used for the size checks.
    in.width = std::uint64_t{1} << 40;
    in.height = std::uint64_t{1} << 40;
    EXPECT_EQ(failure(in), "Source-color dimensions overflow");
    in = base;
    // Profile names are case-sensitive. The lower-case spelling below is recognised, but is then
    // refused by a check of the runtime's powf results.
    in.math_profile = "V8-rounded-static-rgb-v1";
    EXPECT_EQ(failure(in), "Unsupported source-color math profile");
    in = base;
    in.math_profile = "v8-rounded-static-rgb-v1";
    EXPECT_TRUE(failure(in).starts_with("Source-color fractional math runtime is not verified: powf sentinel 1 mismatch"))
        << failure(in);
    auto flag = make_cancel_flag();
    // Raised before the call, so the outcome does not depend on timing.
    raise_cancel_flag(flag);
    auto cancelled = analyze_source_colors(base, frame(10, 10), false, flag);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Native source-color analysis cancelled");
    EXPECT_EQ(failure(base), "");
}

TEST(SourceColorAnalysis, SampleBudget) {
    const struct {
        std::uint64_t w, h;
        int samples;
    } cases[] = {{160, 150, 24'000}, {161, 150, 6'000}, {640, 640, 16'384}, {2000, 2000, 23'716}, {23, 9391, 25'040}};
    for (const auto& c : cases) {
        Image img(c.w, c.h, {30, 90, 200, 255});
        EXPECT_EQ(analyze(img.input())["foregroundSamples"].get<int>(), c.samples) << c.w << "x" << c.h;
    }
}

TEST(SourceColorAnalysis, ClustersAndMode) {
    Image one(50, 50, {30, 90, 200, 255});
    json r = analyze(one.input());
    ASSERT_EQ(r["clusters"].size(), 1u);
    EXPECT_EQ(r["clusters"][0]["weight"], 1.0);
    EXPECT_EQ(r["mode"], "single");
    EXPECT_TRUE(r.contains("detail59") && r["detail59"].is_null());
    EXPECT_EQ(r["clusters"][0]["id"], "src-" + r["clusters"][0]["sourceHex"].get<std::string>().substr(1));

    Image close(50, 50, {120, 120, 120, 255});
    // A difference of 4 in one channel is merged into one cluster, although each colour covers
    // half of the image.
    close.paint(0, 0, 25, 50, {124, 120, 120, 255});
    EXPECT_EQ(analyze(close.input())["clusters"].size(), 1u);

    Image two(50, 50, {220, 20, 20, 255});
    two.paint(0, 0, 25, 50, {20, 40, 220, 255});
    r = analyze(two.input(8));
    EXPECT_EQ(r["clusters"].size(), 2u);
    EXPECT_EQ(r["mode"], "auto");
    // The limit caps the cluster count, and the mode follows the clusters that are left: one
    // cluster is "single" even though the image has two strong colours.
    r = analyze(two.input(1));
    EXPECT_EQ(r["clusters"].size(), 1u);
    EXPECT_EQ(r["mode"], "single");

    Image bw(50, 50, {0, 0, 0, 255});
    bw.paint(0, 0, 25, 50, {255, 255, 255, 255});
    r = analyze(bw.input());
    EXPECT_EQ(r["clusters"].size(), 2u);
    // Two clusters are not enough for "auto". Black and white have no chromatic samples, so the
    // mode stays "single".
    EXPECT_EQ(r["mode"], "single");
    EXPECT_EQ(r["chromaticFraction"], 0.0);

    // Equal weights: ordered by sourceHex.
    Image tie(40, 40, {0xa0, 0xb0, 0xc0, 255});
    // 20 of 40 columns, so both colours get 800 of 1600 samples and weight cannot decide the
    // order.
    tie.paint(0, 0, 20, 40, {0x10, 0x20, 0x30, 255});
    r = analyze(tie.input());
    ASSERT_EQ(r["clusters"].size(), 2u);
    EXPECT_EQ(r["clusters"][0]["sourceHex"], "#102030");
    EXPECT_EQ(r["clusters"][1]["sourceHex"], "#a0b0c0");

    // Determinism: the same input gives the same text.
    Image poster(120, 90, {240, 200, 30, 255});
    poster.paint(10, 10, 60, 50, {20, 60, 200, 255});
    poster.paint(70, 20, 110, 80, {200, 30, 90, 255});
    EXPECT_EQ(analyze(poster.input()).dump(), analyze(poster.input()).dump());
}

TEST(SourceColorAnalysis, SmallClustersStayRaw) {
    for (const int red : {199, 200}) {
        Image img(100, 100, {20, 40, 220, 255});
        // Fills pixels row by row. All 10000 pixels are sampled, so 200 red ones are exactly 0.02
        // of the samples and 199 fall just below.
        for (int i = 0; i < red; ++i) img.paint(i % 100, i / 100, i % 100 + 1, i / 100 + 1, {230, 20, 20, 255});
        auto core = analyze_source_colors_core(img.input(), nullptr);
        ASSERT_TRUE(core) << core.error();
        EXPECT_EQ(core->raw_clusters.size(), 2u);
        // The cut at 0.02 is inclusive and applies to the analysis only. The raw list keeps both
        // clusters, which is what lets the rare-detail search find a colour the analysis has
        // dropped.
        EXPECT_EQ(core->analysis["clusters"].size(), red == 199 ? 1u : 2u) << red;
        EXPECT_FALSE(core->raw_clusters[0].contains("id"));
    }
}

// A red field with a blue half and, inside the red, a small green square: green is rare (under
// 0.02 of the samples) but enclosed, compact and wide enough for a hole.
Image rare_source(bool with_square) {
    Image img(200, 200, {230, 20, 20, 255});
    img.paint(100, 0, 200, 200, {20, 40, 220, 255});
    // 40000 pixels are sampled with step 2, giving 10000 samples. The 24 x 24 square gets 12 * 12
    // = 144 of them, or 0.0144. Enlarging it to 30 x 30 would give about 0.0225 and make it an
    // ordinary cluster.
    if (with_square) img.paint(40, 80, 64, 104, {20, 210, 40, 255});
    return img;
}

TEST(RareDetailRefinement, AddsAnEnclosedRareRegion) {
    Image img = rare_source(true);
    const json plain = analyze(img.input(), false);
    EXPECT_EQ(plain["clusters"].size(), 2u);
    EXPECT_TRUE(plain["detail59"].is_null());

    const json refined = analyze(img.input(), true);
    ASSERT_EQ(refined["clusters"].size(), 3u) << refined.dump();
    const json& added = refined["clusters"][2];
    EXPECT_EQ(added["detail59Protected"], true);
    EXPECT_EQ(added["id"], "src-" + added["sourceHex"].get<std::string>().substr(1));
    const json& detail = refined["detail59"];
    EXPECT_EQ(detail["version"], "coherent-rare-59-v1");
    ASSERT_EQ(detail["retained"].size(), 1u);
    // The group is the index of the added cluster in the refined list, after baseline clusters 0
    // and 1.
    EXPECT_EQ(detail["retained"][0]["group"], 2);
    for (const json& c : detail["baselineClusters"]) EXPECT_TRUE(c.contains("id"));
    EXPECT_EQ(detail["candidates"][0]["reason"], "Coherent physically supported rare region");

    const json without = analyze(rare_source(false).input(), true);
    EXPECT_EQ(without["clusters"].size(), 2u);
    EXPECT_EQ(without["detail59"]["reason"], "No sufficiently distinct rare source clusters");
}

TEST(RareDetailRefinement, MergeRecomputesIdsAndMode) {
    const json far_apart = json::parse(R"({"clusters":[
        {"sourceHex":"#0a0b0c","lab":[0.1,0,0],"weight":0.9,"id":"other"},
        {"sourceHex":"#ffffff","lab":[1,0,0],"weight":0.1}],
        "detail":{"baselineClusters":[{"sourceHex":"#0a0b0c","lab":[0.1,0,0],"weight":1}]}})");
    const auto merged = [&](double fraction, const json& found) {
        // The analysis starts with no clusters, so those in the result can only come from the
        // finding.
        json analysis = {{"clusters", json::array()}, {"mode", "single"}, {"chromaticFraction", fraction}, {"detail59", nullptr}};
        return merge_rare_detail(analysis, found);
    };
    auto m = merged(0.05, far_apart);
    ASSERT_TRUE(m) << m.error();
    // The id "other" in the input is replaced by one derived from sourceHex, and the baseline
    // entry, which had none, gets one too.
    EXPECT_EQ((*m)["clusters"][0]["id"], "src-0a0b0c");
    EXPECT_EQ((*m)["detail59"]["baselineClusters"][0]["id"], "src-0a0b0c");
    EXPECT_EQ((*m)["mode"], "auto");
    // "auto" needs a chromatic fraction of at least 0.05 and at least two clusters. Here the
    // fraction is just short, and below it is ample but only one cluster remains.
    EXPECT_EQ((*merged(0.0499, far_apart))["mode"], "single");
    json one = far_apart;
    one["clusters"].erase(1);
    EXPECT_EQ((*merged(0.5, one))["mode"], "single");

    json broken = far_apart;
    // A missing key has to come back as an error result with the fault prefix, not as an exception
    // that reaches the caller.
    broken["clusters"][0].erase("sourceHex");
    auto fault = merged(0.5, broken);
    ASSERT_FALSE(fault);
    EXPECT_TRUE(fault.error().starts_with("Native color internal fault: ")) << fault.error();
}

TEST(RareDetailFinder, FootprintFitsLabel) {
    // 4 x 4 cells of 1 mm, label 1 everywhere but the last column.
    std::vector<std::uint8_t> grid(16, 1);
    // Cell centres lie at 0.5, 1.5, 2.5 and 3.5. From x = 1.5 the last column's centre is 2 away:
    // radius 1.2 reaches 1.9071 and fits, 1.3 reaches 2.0071 and does not.
    for (int r = 0; r < 4; ++r) grid[r * 4 + 3] = 2;
    // The reach is the radius plus half a cell diagonal (0.7071 mm here).
    EXPECT_TRUE(footprint_fits_label(grid, 4, 4, 1.5, 1.5, 1.2, 4, 4, 1));
    EXPECT_FALSE(footprint_fits_label(grid, 4, 4, 1.5, 1.5, 1.3, 4, 4, 1));  // reaches the last column
    // Past the edge the same rule holds as if cells continued there. The next centre would be at
    // -0.5, 1 away: 0.29 reaches 0.9971, 0.3 reaches 1.0071.
    EXPECT_TRUE(footprint_fits_label(grid, 4, 4, 0.5, 1.5, 0.29, 4, 4, 1));
    EXPECT_FALSE(footprint_fits_label(grid, 4, 4, 0.5, 1.5, 0.3, 4, 4, 1));  // reaches past the edge
    // A centre outside the grid fails even with radius 0.
    EXPECT_FALSE(footprint_fits_label(grid, 4, 4, -0.5, 1.5, 0.0, 4, 4, 1));
    EXPECT_TRUE(footprint_fits_label(grid, 4, 4, 3.5, 1.5, 0.0, 4, 4, 2));   // one cell holds a point
    EXPECT_FALSE(footprint_fits_label(grid, 4, 4, 3.5, 1.5, 0.3, 4, 4, 2));  // a one-cell-wide column no hole
}

TEST(RareDetailFinder, ChecksItsRequest) {
    Image img = rare_source(true);
    auto core = analyze_source_colors_core(img.input(), nullptr);
    ASSERT_TRUE(core);
    RareDetailRequest base;
    base.math_profile = "rr22-portable-rounded-rgb-research-v1";
    base.rgba = img.rgba;
    base.mask = img.mask;
    for (const json& c : core->raw_clusters) base.raw_clusters.push_back(c);
    // Taken by value, so dropping the id leaves the core result untouched. The merge step is what
    // puts ids back.
    for (json c : core->analysis["clusters"]) {
        c.erase("id");
        base.baseline_clusters.push_back(c);
    }
    base.options = frame(100, 100);
    base.width = base.height = 200;
    base.limit = 8;
    // At 0.5 per pixel the green square spans 20 to 32 by 40 to 52, so its centre is (26, 46). The
    // second point lies on plain red and the third outside the frame. Both yield null, not an
    // error.
    base.points = {{26, 46}, {5, 5}, {-1, 400}};
    auto ok = find_rare_detail59(base, nullptr);
    ASSERT_TRUE(ok) << ok.error();
    // The first point sits in the middle of the green square: it gets the added cluster.
    EXPECT_EQ((*ok)["atResults"], json::parse("[2,null,null]"));

    const auto failure = [&](auto change) {
        // Each change is made on a fresh copy, so the cases don't affect one another.
        RareDetailRequest r = base;
        change(r);
        auto x = find_rare_detail59(r, nullptr);
        return x ? std::string() : x.error();
    };
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.limit = 9; }), "Unsupported native detail contract");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.baseline_clusters.clear(); }), "Unsupported native detail contract");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.options.diameter = 0.79; }), "Unsupported detail physical settings");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.points = {{1200.5, 0}}; }), "Unsupported detail physical settings");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.math_profile = "x"; }), "Unsupported detail math profile");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.raw_clusters[0]["lab"] = json::array({0, 0}); }),
              "Invalid detail source Lab");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.raw_clusters[0]["weight"] = 1.5; }), "Invalid detail source weight");
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.baseline_clusters[0]["sourceHex"] = "#12345g"; }),
              "Invalid detail source hex");
    // A limit equal to the number of baseline clusters is valid. This must hold before the next
    // block, which dereferences the result of the same request without checking it.
    EXPECT_EQ(failure([](RareDetailRequest& r) { r.limit = 2; }), "");
    auto full = [&] {
        RareDetailRequest r = base;
        r.limit = 2;
        return *find_rare_detail59(r, nullptr);
    }();
    EXPECT_EQ(full["clusters"].size(), 2u);
    // With both places taken, the green region is not added, but it is still reported as a
    // candidate with the reason it was left out.
    EXPECT_EQ(full["detail"]["candidates"][0]["reason"], "Source color budget exhausted");
    EXPECT_EQ(full["detail"]["candidates"][0]["retained"], false);
    auto flag = make_cancel_flag();
    raise_cancel_flag(flag);
    EXPECT_EQ(find_rare_detail59(base, flag).error(), "Native rare detail cancelled");
}

}  // namespace
}  // namespace corv
