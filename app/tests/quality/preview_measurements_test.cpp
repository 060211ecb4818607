// The quality check's measurements and layout comparison on drawn foregrounds: the mask and the
// distance field are set by hand here, so each case shows one rule (the preparation that makes
// them from pixels is exercised by the artwork tests).

#include "quality/preview_measurements.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "quality/layout_comparison.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A drawn preview: dark pixels, nothing retained until set.
struct Drawn {
    std::size_t w, h;
    std::vector<std::uint8_t> rgba, mask;
    std::vector<float> distance;
    Drawn(std::size_t width, std::size_t height)
        : w(width), h(height), rgba(width * height * 4, 0), mask(width * height, 0), distance(width * height, 0) {}
    void set(std::size_t x, std::size_t y, float v = 1, bool pale = false) {
        mask[y * w + x] = 1;
        distance[y * w + x] = v;
        if (pale) std::fill_n(&rgba[4 * (y * w + x)], 3, std::uint8_t{231});
    }
    QualityPreview preview() const { return {rgba, mask, distance, w, h}; }
};

// A design of width x height mm, hole 3 mm (2.8 + 0.2), gap 0.3, full density.
json design(double width, double height) {
    return {{"width", width}, {"height", height}, {"diameter", 2.8}, {"holeExtra", 0.2}, {"density", 100},
            {"gap", 0.3},     {"size", "SS10"}};
}

std::expected<json, std::string> check(const Drawn& d, const json& options, CancelFlag cancel = make_cancel_flag()) {
    auto physical = read_quality_physical(options);
    if (!physical) return std::unexpected(physical.error());
    return measure_quality_preview(d.preview(), *physical, options, cancel);
}

std::vector<std::string> ids(const json& result) {
    std::vector<std::string> out;
    for (const json& w : result.at("warnings")) out.push_back(w.at("id").get<std::string>());
    return out;
}

const json& warning_of(const json& result, const std::string& id) {
    for (const json& w : result.at("warnings"))
        if (w.at("id") == id) return w;
    static const json kNone = nullptr;
    return kNone;
}

bool has(const json& result, const std::string& id) {
    auto all = ids(result);
    return std::find(all.begin(), all.end(), id) != all.end();
}

TEST(QualityPhysical, ReadsInOrderThenRangesThenGap) {
    auto p = read_quality_physical({{"width", 100}, {"height", 50}, {"diameter", 2.8}, {"holeExtra", 0.2},
                                    {"density", 25}, {"gap", 0.3}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_DOUBLE_EQ(p->gap, 0.51);
    EXPECT_DOUBLE_EQ(p->pitch, 7.02);
    struct Case {
        json change;
        const char* expected;  // nullptr: accepted
    };
    const Case cases[] = {
        {{{"width", 600}}, nullptr},
        {{{"width", 600.01}}, "Unsupported quality physical settings"},
        {{{"holeExtra", -2.8}}, "Unsupported quality physical settings"},
        {{{"density", 0}}, "Unsupported quality physical settings"},
        {{{"density", 100}}, nullptr},
        {{{"width", "100"}}, "Unsupported quality field: width"},
        {{{"height", nullptr}, {"gap", "x"}}, "Unsupported quality field: height"},
        {{{"gap", true}}, "Unsupported quality field: gap"},
        {{{"width", 700}, {"gap", "x"}}, "Unsupported quality physical settings"},
    };
    for (const Case& c : cases) {
        json options = design(100, 100);
        for (const auto& [k, v] : c.change.items()) options[k] = v;
        auto read = read_quality_physical(options);
        if (c.expected == nullptr) EXPECT_TRUE(read) << c.change.dump();
        else EXPECT_EQ(read ? std::string() : read.error(), c.expected) << c.change.dump();
    }
    json no_gap = design(100, 100);
    no_gap.erase("gap");
    EXPECT_EQ(read_quality_physical(no_gap).error(), "Unsupported quality field: gap");
}

TEST(QualityMeasurements, BlankPreviewHasNoForegroundAndNoFindings) {
    auto result = check(Drawn(40, 30), design(100, 100));
    ASSERT_TRUE(result) << result.error();
    const json& m = result->at("measurements");
    EXPECT_EQ(m.at("preview"), json::array({40, 30}));
    EXPECT_EQ(m.at("foregroundPixels"), 0);
    EXPECT_TRUE(m.at("sourceBoundsMM").is_null());
    for (const char* key : {"ridgeSamples", "narrowRidges", "closeRuns", "components", "smallComponents",
                            "ignoredTinyComponents"})
        EXPECT_EQ(m.at(key), 0) << key;
    EXPECT_TRUE(result->at("warnings").empty());
    EXPECT_TRUE(result->at("post").is_null());
    EXPECT_TRUE(result->at("componentEvidence").empty());
    EXPECT_EQ(result->at("version"), "quality70i-v1");
}

TEST(QualityMeasurements, OnePixelLineIsRidgeAndNarrowExactlyWhenHoleExceedsTwoPixels) {
    // 20 x 20 preview; the line x = 10, y = 2..17: 16 interior ridge samples of distance 1.
    Drawn line(20, 20);
    for (std::size_t y = 2; y < 18; ++y) line.set(10, y);
    // Hole 3 mm: sMin 1.5 mm (30 mm over 20 px) is exactly hole / 2, so not narrow; 1.49 is.
    for (const auto& [side, narrow] : std::vector<std::pair<double, int>>{{30, 0}, {29.8, 16}}) {
        auto result = check(line, design(side, side));
        ASSERT_TRUE(result) << result.error();
        const json& m = result->at("measurements");
        EXPECT_EQ(m.at("ridgeSamples"), 16);
        EXPECT_EQ(m.at("narrowRidges"), narrow) << side;
        EXPECT_EQ(has(*result, "fine-details"), narrow > 0);
        EXPECT_EQ(m.at("components"), 1);
        EXPECT_EQ(m.at("sourceBoundsMM"), json({{"x", 10.0 / 20 * side}, {"y", 2.0 / 20 * side},
                                               {"width", 1.0 / 20 * side}, {"height", 16.0 / 20 * side}}));
    }
}

TEST(QualityMeasurements, FineDetailsNeedsMoreThanNineSamplesAndAQuarterNarrow) {
    // Isolated dots are ridge samples; value 1 is narrow under hole 3 at 1 mm a pixel, value 10 is not.
    const auto dots = [](int wide, int narrow) {
        Drawn d(40, 5);
        for (int i = 0; i < wide + narrow; ++i) d.set(2 + 3 * static_cast<std::size_t>(i), 2, i < narrow ? 1.f : 10.f);
        return d;
    };
    auto nine_narrow = check(dots(0, 9), design(40, 5));
    ASSERT_TRUE(nine_narrow) << nine_narrow.error();
    EXPECT_EQ(nine_narrow->at("measurements").at("narrowRidges"), 9);
    EXPECT_FALSE(has(*nine_narrow, "fine-details"));
    auto three_of_ten = check(dots(7, 3), design(40, 5));
    ASSERT_TRUE(three_of_ten) << three_of_ten.error();
    EXPECT_TRUE(has(*three_of_ten, "fine-details"));
    auto two_of_ten = check(dots(8, 2), design(40, 5));
    EXPECT_FALSE(has(*two_of_ten, "fine-details"));
    // The hole is written with two decimals, an exact half rounded up.
    json wider = design(40, 5);
    wider["diameter"] = 3.0;
    wider["holeExtra"] = 0.125;
    auto advice = check(dots(7, 3), wider);
    ASSERT_TRUE(advice) << advice.error();
    EXPECT_EQ(advice->at("warnings").at(0).at("advice"),
              "Estimated narrow ridge samples: 3/10; hole 3.13 mm. Review at a larger physical size or try smaller "
              "stones. Thin strokes can still support centerline-style representations; this does not prove "
              "impossibility.");
    EXPECT_EQ(advice->at("warnings").at(0).at("text"),
              "Fine source details may not reproduce clearly with SS10 at this size.");
}

TEST(QualityMeasurements, CloseRunsNeedTenToWarn) {
    // One row of dots two pixels apart: n dots make n - 1 runs of 2 mm under a pitch of 3.51 mm.
    for (const auto& [dots, warned] : std::vector<std::pair<int, bool>>{{10, false}, {11, true}}) {
        Drawn d(30, 3);
        for (int i = 0; i < dots; ++i) d.set(2 * static_cast<std::size_t>(i), 1);
        auto result = check(d, design(30, 3));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->at("measurements").at("closeRuns"), dots - 1);
        EXPECT_EQ(has(*result, "close-features"), warned);
        if (warned) {
            EXPECT_TRUE(warning_of(*result, "close-features").at("advice").get<std::string>().starts_with(
                "10 horizontal/vertical sample runs span less than 3.51 mm center spacing."));
        }
    }
    // Adjacent pixels are no run, and a gap wider than the pitch is none either.
    Drawn d(30, 3);
    d.set(0, 1);
    d.set(1, 1);
    d.set(6, 1);
    auto result = check(d, design(30, 3));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("measurements").at("closeRuns"), 0);
}

TEST(QualityMeasurements, PaleThresholdIsOnePercentButAtLeastNine) {
    struct Case {
        std::size_t retained, pale;
        bool warned;
    };
    for (const Case c : {Case{500, 9, false}, Case{500, 10, true}, Case{2000, 20, false}, Case{2000, 21, true}}) {
        Drawn d(100, 50);
        for (std::size_t i = 0; i < c.retained; ++i) d.set(i % 100, i / 100, 1, i < c.pale);
        auto result = check(d, design(100, 50));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(has(*result, "pale-source"), c.warned) << c.retained << " " << c.pale;
    }
}

TEST(QualityMeasurements, TinyComponentsAreCountedButNeverSmall) {
    Drawn d(40, 40);
    for (std::size_t x = 1; x < 9; ++x) d.set(x, 1);        // 8 pixels
    for (std::size_t x = 1; x < 10; ++x) d.set(x, 10);      // 9 pixels
    for (std::size_t i = 0; i < 2; ++i) d.set(30 + i, 30 + i);  // diagonal: two components
    // 0.01 mm2 a pixel: every component is far below one hole's area.
    auto result = check(d, design(4, 4));
    ASSERT_TRUE(result) << result.error();
    const json& m = result->at("measurements");
    EXPECT_EQ(m.at("components"), 4);
    EXPECT_EQ(m.at("ignoredTinyComponents"), 3);
    EXPECT_EQ(m.at("smallComponents"), 1);
    EXPECT_EQ(warning_of(*result, "small-components").at("text"),
              "1 separate source components are smaller in area than one cutting hole.");
}

TEST(QualityMeasurements, AFullFrameComponentIsLabelledWithoutDeepRecursion) {
    Drawn d(1000, 1000);
    std::fill(d.mask.begin(), d.mask.end(), std::uint8_t{1});
    std::fill(d.distance.begin(), d.distance.end(), 1.f);
    auto physical = read_quality_physical(design(100, 100));
    auto labelled = label_quality_components(d.preview(), *physical, make_cancel_flag());
    ASSERT_TRUE(labelled) << labelled.error();
    ASSERT_EQ(labelled->components.size(), 1u);
    EXPECT_EQ(labelled->components[0].pixels, 1'000'000u);
    EXPECT_EQ(labelled->components[0].box_width, 1000u);
    EXPECT_DOUBLE_EQ(labelled->components[0].area_mm2, 10000.0);
}

TEST(QualityMeasurements, StoneSizeIsCheckedAfterTheMeasurementsAndCancelAlwaysWins) {
    json no_size = design(10, 10);
    no_size.erase("size");
    EXPECT_EQ(check(Drawn(10, 10), no_size).error(), "Unsupported quality stone size");
    no_size["size"] = 10;
    EXPECT_EQ(check(Drawn(10, 10), no_size).error(), "Unsupported quality stone size");
    auto cancel = make_cancel_flag();
    raise_cancel_flag(cancel);
    EXPECT_EQ(check(Drawn(10, 10), no_size, cancel).error(), "Native quality check cancelled");
    EXPECT_EQ(check(Drawn(10, 10), design(10, 10), cancel).error(), "Native quality check cancelled");
}

// ---------------------------------------------------------------------------------------------
// Layout comparison

json stone(double x, double y, json color = nullptr) {
    json s = {{"x", x}, {"y", y}};
    if (!color.is_null()) s["color"] = std::move(color);
    return s;
}

json with_stones(json options, json stones) {
    options["__qualityStones"] = std::move(stones);
    return options;
}

// Three blocks of 10 x 10 pixels on a 100 x 100 mm, 100 x 100 px preview, and a 3 x 3 dot; their
// distance values are wide enough that no ridge is narrow.
Drawn blocks() {
    Drawn d(100, 100);
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t y = 10; y < 20; ++y)
            for (std::size_t x = 10 + 30 * b; x < 20 + 30 * b; ++x) d.set(x, y, 5);
    for (std::size_t y = 60; y < 63; ++y)
        for (std::size_t x = 60; x < 63; ++x) d.set(x, y, 5);
    return d;
}

TEST(QualityLayout, EmptyListMissesEveryComponent) {
    auto result = check(blocks(), with_stones(design(100, 100), json::array()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("post"), json({{"stones", 0}, {"missingComponents", 4}, {"lowCoverageComponents", 0},
                                        {"coveredPixels", 0}, {"fragmentedColors", 0}, {"bounds", nullptr}}));
    EXPECT_EQ(ids(*result), (std::vector<std::string>{"empty-output", "coverage-review"}));
    ASSERT_EQ(result->at("componentEvidence").size(), 4u);
    EXPECT_EQ(result->at("componentEvidence").at(0),
              json({{"pixels", 100}, {"box", {{"x", 10}, {"y", 10}, {"width", 10}, {"height", 10}}},
                    {"areaMM2", 100.0}, {"coveredFraction", 0.0}}));
    EXPECT_EQ(result->at("warnings").at(1).at("text"),
              "4 source components have no cutting-disc coverage; 0 have less than 10%.");
    // A blank preview with no stones: nothing retained, no advice.
    auto blank = check(Drawn(10, 10), with_stones(design(10, 10), json::array()));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_TRUE(blank->at("warnings").empty());
}

TEST(QualityLayout, StoneEntriesAreReadInOrderAndRefusedWithTheirSentence) {
    struct Case {
        json list;
        const char* expected;  // nullptr: accepted
    };
    const Case cases[] = {
        {json::object(), "Unsupported quality stone list"},
        {"stones", "Unsupported quality stone list"},
        {json::array({5}), "Unsupported quality field: x"},
        {json::array({{{"x", 1}}}), "Unsupported quality field: y"},
        {json::array({{{"x", 1}, {"y", 1}, {"radius", "2"}}}), "Unsupported quality field: radius"},
        {json::array({{{"x", 1}, {"y", 1}, {"radius", 0}}}), nullptr},
        {json::array({{{"x", 1}, {"y", 1}, {"radius", nullptr}}}), nullptr},
        {json::array({{{"x", 1}, {"y", 1}, {"radius", -1}}}), "Unsupported quality stone extent"},
        {json::array({{{"x", 1}, {"y", 1}, {"radius", 100.5}}}), "Unsupported quality stone extent"},
        {json::array({{{"x", 1}, {"y", 1}, {"radius", 100}}}), nullptr},
        {json::array({stone(1200, -1200)}), nullptr},
        {json::array({stone(-1200.5, 1)}), "Unsupported quality stone extent"},
        {json::array({stone(1, 1, 5)}), "Unsupported quality color identity"},
        {json::array({stone(1, 1, "")}), nullptr},
        {json::array({stone(1, 1, "#ff0000"), stone(1, 1, json::object())}), "Unsupported quality color identity"},
    };
    for (const Case& c : cases) {
        auto result = check(blocks(), with_stones(design(100, 100), c.list));
        if (c.expected == nullptr) EXPECT_TRUE(result) << c.list.dump() << (result ? "" : result.error());
        else EXPECT_EQ(result ? std::string("accepted") : result.error(), c.expected) << c.list.dump();
    }
    // A null list is no list; 50,000 stones are taken and one more is refused.
    auto none = check(blocks(), with_stones(design(100, 100), nullptr));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->at("post").is_null());
    json many = json::array();
    for (int i = 0; i < 50'000; ++i) many.push_back(stone(i % 200, i / 200));
    auto most = check(blocks(), with_stones(design(100, 100), many));
    ASSERT_TRUE(most) << most.error();
    EXPECT_EQ(most->at("post").at("stones"), 50'000);
    many.push_back(stone(0, 0));
    EXPECT_EQ(check(blocks(), with_stones(design(100, 100), many)).error(), "Unsupported quality stone list");
}

TEST(QualityLayout, CoverageCountsMissingAndLowBelowTenPercent) {
    // One 10 x 10 block covered by a disc over exactly 10 pixels (one row of the block, radius 0.5 mm
    // discs centred on its pixel centres), the second by 9, the third by none.
    json stones = json::array();
    for (int i = 0; i < 10; ++i) stones.push_back({{"x", 10.5 + i}, {"y", 10.5}, {"radius", 0.5}});
    for (int i = 0; i < 9; ++i) stones.push_back({{"x", 40.5 + i}, {"y", 10.5}, {"radius", 0.5}});
    auto result = check(blocks(), with_stones(design(100, 100), stones));
    ASSERT_TRUE(result) << result.error();
    const json& post = result->at("post");
    EXPECT_EQ(post.at("coveredPixels"), 19);
    EXPECT_EQ(post.at("missingComponents"), 2);  // the third block and the dot
    EXPECT_EQ(post.at("lowCoverageComponents"), 1);
    EXPECT_EQ(result->at("componentEvidence").at(0).at("coveredFraction"), 0.1);
    EXPECT_EQ(post.at("bounds"), json({{"x", 10.0}, {"y", 10.0}, {"width", 39.0}, {"height", 1.0}}));

    // A preview of 91 pixels, every one retained: the discs at its first and last pixels count the
    // pixels of the row's last eight and of the preview's end (3 at the corner, 1 at the start).
    Drawn full(13, 7);
    for (std::size_t y = 0; y < 7; ++y)
        for (std::size_t x = 0; x < 13; ++x) full.set(x, y, 5);
    const json corners =
        json::array({{{"x", 12.5}, {"y", 6.5}, {"radius", 1.0}}, {{"x", 0.5}, {"y", 0.5}, {"radius", 0.5}}});
    auto ends = check(full, with_stones(design(13, 7), corners));
    ASSERT_TRUE(ends) << ends.error();
    EXPECT_EQ(ends->at("post").at("coveredPixels"), 4);
    EXPECT_EQ(ends->at("post").at("lowCoverageComponents"), 1);
}

TEST(QualityLayout, EvidenceStopsAt200WhileCountsCoverEveryComponent) {
    Drawn d(300, 90);
    for (std::size_t k = 0; k < 201; ++k)
        for (std::size_t y = 0; y < 3; ++y)
            for (std::size_t x = 0; x < 3; ++x) d.set((k % 67) * 4 + x, (k / 67) * 4 + y);
    auto result = check(d, with_stones(design(300, 90), json::array()));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("componentEvidence").size(), 200u);
    EXPECT_EQ(result->at("post").at("missingComponents"), 201);
}

TEST(QualityLayout, FragmentedColoursNeedTenIsolatedAndMoreThanHalf) {
    // Pitch 3.51 mm: stones 10 mm apart are isolated, pairs 1 mm apart are not.
    const auto layout = [](int isolated, int paired) {
        json stones = json::array();
        for (int i = 0; i < isolated; ++i) stones.push_back(stone(5 + 10.0 * i, 50, "A"));
        for (int i = 0; i < paired; ++i) stones.push_back(stone(5 + 10.0 * (i / 2) + (i % 2), 80, "A"));
        // A near neighbour of another colour does not help.
        stones.push_back(stone(6, 50, "B"));
        return stones;
    };
    struct Case {
        int isolated, paired;
        int fragmented;
    };
    for (const Case c : {Case{12, 8, 1}, Case{10, 10, 0}, Case{9, 0, 0}}) {
        auto result = check(blocks(), with_stones(design(200, 100), layout(c.isolated, c.paired)));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->at("post").at("fragmentedColors"), c.fragmented) << c.isolated;
        EXPECT_EQ(has(*result, "fragmentation"), c.fragmented > 0);
    }
    // Two stones of one colour at one centre are not isolated; a missing and a null colour are one.
    json same = json::array({stone(5, 5, nullptr), {{"x", 5}, {"y", 5}}});
    for (int i = 0; i < 12; ++i) same.push_back(stone(20 + 10.0 * i, 5, "C"));
    auto result = check(blocks(), with_stones(design(200, 100), same));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("post").at("fragmentedColors"), 1);  // only C

    // Pairs 3.8 mm apart across two grid rows (52.5 mm in row 14, 56.3 mm in row 16) with no stone
    // in the row between still find each other.
    json across = json::array();
    for (int i = 0; i < 12; ++i) {
        across.push_back(stone(5 + 10.0 * i, 52.5, "A"));
        across.push_back(stone(5 + 10.0 * i, 56.3, "A"));
    }
    result = check(blocks(), with_stones(design(200, 100), across));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("post").at("fragmentedColors"), 0);

    // Listed row by row: colour A fills each row and one B stone follows it, so no B stone lies
    // next to another in the list. The B stones of the first eight rows stand in a column one
    // pitch apart; those of the other twelve stand in a column too, or each 7 mm right of the last.
    for (const auto& [apart, fragmented] : {std::pair{0.0, 0}, std::pair{7.0, 1}}) {
        json rows = json::array();
        for (int r = 0; r < 20; ++r) {
            const double y = 3.51 * (0.5 + r);
            for (int c = 0; c < 30; ++c) rows.push_back(stone(3.51 * (0.5 + c), y, "A"));
            rows.push_back(stone(115 + (r < 8 ? 0 : apart * (r - 7)), y, "B"));
        }
        result = check(blocks(), with_stones(design(200, 100), rows));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->at("post").at("fragmentedColors"), fragmented) << apart;
    }
}

TEST(QualityLayout, BoundsMismatchAndSparseOutput) {
    // Source: one block 50 px wide on 100 px of 200 mm: 100 mm wide and 20 mm high.
    Drawn d(100, 100);
    for (std::size_t y = 10; y < 20; ++y)
        for (std::size_t x = 10; x < 60; ++x) d.set(x, y);
    const auto row = [](double width, int count) {
        // Stones of radius 1.5 whose discs span `width` mm across and 20 mm down.
        json stones = json::array();
        for (int i = 0; i < count; ++i) {
            const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0;
            stones.push_back({{"x", 21.5 + t * (width - 3)}, {"y", 21.5 + t * 17}, {"radius", 1.5}});
        }
        return stones;
    };
    struct Case {
        double width;
        int count;
        bool mismatch, sparse;
    };
    for (const Case c : {Case{79, 10, true, false}, Case{80, 10, false, false}, Case{100, 9, false, true}}) {
        auto result = check(d, with_stones(design(200, 200), row(c.width, c.count)));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(has(*result, "bounds-mismatch"), c.mismatch) << c.width;
        EXPECT_EQ(has(*result, "sparse-output"), c.sparse) << c.count;
    }
    // Without a retained pixel neither is made.
    auto blank = check(Drawn(100, 100), with_stones(design(200, 200), row(10, 3)));
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->at("warnings").empty());
}

// Layouts drawn from a seed over a drawn foreground: jittered lattices and clumps of stones in five
// colours (texts, the empty text, null and missing), default and own radii, stones at one centre,
// stones outside the preview and, unless the case keeps them near, far outside the design (a grid
// of cells too wide to hold densely). Their results are pinned by the digest of their text as the
// comparison that sorted its stones and tallied colours by text wrote them.
TEST(QualityLayout, GeneratedLayoutsKeepTheirResults) {
    struct Case {
        std::uint64_t seed;
        std::size_t stones;
        double density;
        std::size_t more_colors;  // sparse layouts in many colours put isolation near its limits
        const char* digest;
        bool near = false;  // every stone within a few millimetres of the design
    };
    const Case cases[] = {
        {21, 3'000, 100, 0,
         "c38b8e3c323b77a747f4ac8ba520087156c9d4b2b453599b5daca1c4eee40cb7"},
        {22, 6'000, 40, 0,
         "c2fd28508829327ad72df3b092fbb6f601cc4240eaf621a85ea7510a1d4fb19d"},
        {23, 800, 100, 0,
         "d84362dc52c9e0fde8a672745ffbb5329ee55c348e3af07e5b114f072f557f9c"},
        {24, 12'000, 100, 0,
         "387de58df992c9222c7ff62ac6f4bc964498f2b8f5448adad33372e0ff4f3347"},
        {25, 2'600, 100, 40,
         "71f9495e2f48f04ecd89ab8ebe5507ea992374a337ec12f5cd27d6b05850a114"},
        {26, 1'100, 40, 40,
         "d2dd65ae64c6e9921c721dfd9b40bfe4c835ca98d324abfa2ef8044ba6d1e183"},
        {27, 12'000, 100, 0,
         "46ec1b520ad24318d5bd35ca8eb4e035377d5090182e1f3e75031dcb058a2e78", true},
        {28, 1'100, 40, 40,
         "8a732f925dde702c5f6f06b138bcf19684b87ef57ed5069342bb7da26a9c6e7b", true},
    };
    for (const Case& c : cases) {
        std::uint64_t state = c.seed;
        const auto next = [&](std::uint64_t below) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            return (state >> 33) % below;
        };
        Drawn d(240, 180);
        for (int b = 0; b < 40; ++b) {
            const std::size_t x0 = next(240), y0 = next(180), w = 1 + next(30), h = 1 + next(20);
            for (std::size_t y = y0; y < std::min<std::size_t>(180, y0 + h); ++y)
                for (std::size_t x = x0; x < std::min<std::size_t>(240, x0 + w); ++x) d.set(x, y, 5);
        }
        std::vector<json> colors = {"A", "B", "", "#ff0000", nullptr};
        for (std::size_t k = 0; k < c.more_colors; ++k) colors.emplace_back("c" + std::to_string(k));
        json stones = json::array();
        while (stones.size() < c.stones) {
            const std::size_t kind = next(10);
            json s = stone(double(next(12'000)) / 100.0, double(next(9'000)) / 100.0);
            if (kind == 0 && c.near) s = stone(double(next(13'000)) / 100.0 - 5, double(next(10'000)) / 100.0 - 5);
            else if (kind == 0) s = stone(double(next(240'000)) / 100.0 - 1200, double(next(240'000)) / 100.0 - 1200);
            const json& color = colors[next(colors.size())];
            if (!color.is_null()) s["color"] = color;
            else if (next(2) == 0) s["color"] = nullptr;
            if (kind == 1) s["radius"] = 0.3 + double(next(300)) / 100.0;
            if (kind == 2) s["radius"] = next(2) == 0 ? json(0) : json(nullptr);
            stones.push_back(s);
            if (kind == 3) {  // a clump of one colour around this stone, one of them on its centre
                stones.push_back(s);
                for (int k = 0; k < 6 && stones.size() < c.stones; ++k) {
                    json t = s;
                    t["x"] = s["x"].get<double>() + (double(next(800)) - 400) / 100.0;
                    t["y"] = s["y"].get<double>() + (double(next(800)) - 400) / 100.0;
                    stones.push_back(std::move(t));
                }
            }
        }
        stones.erase(stones.begin() + static_cast<std::ptrdiff_t>(c.stones), stones.end());
        json options = with_stones(design(120, 90), stones);
        options["density"] = c.density;
        auto result = check(d, options);
        ASSERT_TRUE(result) << result.error();
        auto text = encode_ordered_project_json(*result, nullptr);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(sha256_hex(*text), c.digest) << "seed " << c.seed << ": " << result->at("post").dump();
    }
}

TEST(QualityLayout, CountFragmentedColors) {
    EXPECT_EQ(count_fragmented_colors({{"a", 12}, {"b", 10}, {"c", 9}}, {{"a", 20}, {"b", 20}, {"c", 9}}), 1u);
    EXPECT_EQ(count_fragmented_colors({}, {{"a", 3}}), 0u);
}

}  // namespace
}  // namespace corv
