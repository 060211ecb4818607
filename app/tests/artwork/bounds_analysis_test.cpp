// The bounds review analysis: both background rules, every decline with the keys it carries, the
// weak-pixel limit on both sides, enclosed paper, cancellation and the declaration reader.

#include "artwork/bounds_analysis.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

namespace corv {
namespace {

using json = nlohmann::json;

// An RGBA test picture stored row by row, four bytes per pixel. rgba starts out at width * height
// * 4 bytes, the length the analysis requires, and a test may shorten it to break that rule.
struct Image {
    std::uint64_t width;
    std::uint64_t height;
    std::vector<std::uint8_t> rgba;

    Image(std::uint64_t w, std::uint64_t h, std::array<std::uint8_t, 4> fill) : width(w), height(h) {
        rgba.reserve(w * h * 4);
        for (std::uint64_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), fill.begin(), fill.end());
    }
    // Pixel (25, 17) in a 30-wide picture starts at byte 4 * (17 * 30 + 25) = 2140. Coordinates
    // are not checked, so callers must stay inside the picture.
    void set(std::uint64_t x, std::uint64_t y, std::array<std::uint8_t, 4> px) {
        std::copy(px.begin(), px.end(), rgba.begin() + static_cast<std::ptrdiff_t>(4 * (y * width + x)));
    }
    // The far edges are excluded: x0 = 4 with w = 10 fills columns 4 to 13.
    void rect(std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, std::array<std::uint8_t, 4> px) {
        for (std::uint64_t y = y0; y < y0 + h; ++y) {
            for (std::uint64_t x = x0; x < x0 + w; ++x) set(x, y, px);
        }
    }
};

constexpr std::array<std::uint8_t, 4> kPaper{250, 250, 250, 255};
constexpr std::array<std::uint8_t, 4> kInk{20, 20, 20, 255};
constexpr std::array<std::uint8_t, 4> kClear{0, 0, 0, 0};

// Fills in a valid schema and algorithm, so a test varies just the picture, the mode and the flag.
// With the null default the run cannot be cancelled.
std::expected<json, std::string> analyse(const Image& image, const std::string& mode, CancelFlag cancel = nullptr) {
    return run_bounds_analysis(BoundsRequest{1, "bounds70h-analysis-v1", image.width, image.height, mode}, image.rgba,
                               cancel);
}

// Collects names without values, so a test can tell an absent key from one that is present but
// null.
std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.insert(k);
    return keys;
}

// A decline over the page edge carries no retainedPixels, while a scanned page reports the count
// even when it is 0.
const std::set<std::string> kEdgeDeclineKeys{"mode", "width", "height", "box", "background", "declined", "weakPixels",
                                             "elapsedMS"};
const std::set<std::string> kScannedKeys{"mode",     "width",      "height",         "box",      "background",
                                         "declined", "weakPixels", "retainedPixels", "elapsedMS"};
// The set is taken by value, so the shared constant stays unchanged. The note key is expected on
// accepted pages even where its value is null.
std::set<std::string> with_note(std::set<std::string> keys) {
    keys.insert("note");
    return keys;
}

json pixel_box(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
    return json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

TEST(BoundsAnalysis, AlphaRule) {
    auto clear = analyse(Image(1, 1, kClear), "alpha");
    ASSERT_TRUE(clear) << clear.error();
    // Keys are compared before the lookups below, because operator[] on a mutable json object adds
    // a missing key as null.
    EXPECT_EQ(keys_of(*clear), kScannedKeys);
    EXPECT_EQ((*clear)["declined"], std::string(kBoundsNoContent));
    EXPECT_EQ((*clear)["retainedPixels"], 0u);
    EXPECT_TRUE((*clear)["box"].is_null());

    // Alpha 1 already counts as content, so the whole picture is retained and the note appears,
    // although the pixel is almost transparent.
    auto dot = analyse(Image(1, 1, {9, 9, 9, 1}), "alpha");
    ASSERT_TRUE(dot);
    EXPECT_EQ(keys_of(*dot), with_note(kScannedKeys));
    EXPECT_EQ((*dot)["box"], pixel_box(0, 0, 1, 1));
    EXPECT_EQ((*dot)["retainedPixels"], 1u);
    EXPECT_EQ((*dot)["note"], std::string(kBoundsEveryPixelOpaque));
    EXPECT_TRUE((*dot)["declined"].is_null());
    EXPECT_TRUE((*dot)["background"].is_null());

    Image photo(30, 20, {120, 80, 40, 255});
    // Colour plays no part in the alpha rule: this white corner is content and the box still
    // covers the full 30 by 20.
    photo.set(0, 0, {255, 255, 255, 255});
    auto opaque = analyse(photo, "alpha");
    EXPECT_EQ((*opaque)["box"], pixel_box(0, 0, 30, 20));
    EXPECT_EQ((*opaque)["note"], std::string(kBoundsEveryPixelOpaque));

    Image cut(30, 20, kClear);
    cut.rect(4, 5, 10, 3, {255, 255, 255, 1});
    cut.set(25, 17, kInk);
    auto framed = analyse(cut, "alpha");
    ASSERT_TRUE(framed);
    // Columns 4 to 25 give 25 - 4 + 1 = 22 and rows 5 to 17 give 13. The rectangle's 10 * 3 pixels
    // and the single dot make the 31 retained below.
    EXPECT_EQ((*framed)["box"], pixel_box(4, 5, 22, 13));
    EXPECT_EQ((*framed)["retainedPixels"], 31u);
    EXPECT_EQ((*framed)["weakPixels"], 0u);
    EXPECT_TRUE((*framed)["note"].is_null());
    // The time differs from run to run, so just its type and sign can be checked.
    EXPECT_TRUE((*framed)["elapsedMS"].is_number_float());
    EXPECT_GE((*framed)["elapsedMS"].get<double>(), 0.0);
}

TEST(BoundsAnalysis, WhiteRuleEdgeDeclines) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> corner;
        std::string_view declined;
    };
    // The first three rows each miss one condition by a single step: a channel below 248, a spread
    // between channels above 2, an alpha below 255. The last has a lowest channel of 248 and a
    // spread of exactly 2, so it passes as paper and is declined because the page holds nothing
    // else.
    const Case corners[] = {
        {"red 247", {247, 250, 250, 255}, kBoundsNotPaper},
        {"spread 3", {250, 250, 253, 255}, kBoundsNotPaper},
        {"alpha 254", {255, 255, 255, 254}, kBoundsNotPaper},
        {"off-white 248..250", {248, 250, 249, 255}, kBoundsNoContent},
    };
    for (const Case& c : corners) {
        Image page(6, 5, c.corner);
        auto result = analyse(page, "white");
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ((*result)["declined"], std::string(c.declined)) << c.name;
        // The background is given as three channels without alpha, and it is reported even when
        // the colour is refused as paper.
        EXPECT_EQ((*result)["background"], json::array({c.corner[0], c.corner[1], c.corner[2]})) << c.name;
    }

    Image varies(8, 6, kPaper);
    // (7, 3) lies on the right edge of the 8-wide page. Its colour would pass as paper by itself,
    // but the edge must be uniform, and one step in one channel breaks that.
    varies.set(7, 3, {250, 250, 249, 255});
    auto result = analyse(varies, "white");
    ASSERT_TRUE(result);
    EXPECT_EQ(keys_of(*result), kEdgeDeclineKeys);
    EXPECT_EQ((*result)["declined"], std::string(kBoundsEdgeVaries));
    EXPECT_TRUE((*result)["box"].is_null());
    EXPECT_EQ((*result)["weakPixels"], 0u);

    Image soft_edge(8, 6, kPaper);
    // Alpha is part of the edge comparison too: this bottom-row pixel differs in nothing else.
    soft_edge.set(3, 5, {250, 250, 250, 254});
    EXPECT_EQ((*analyse(soft_edge, "white"))["declined"], std::string(kBoundsEdgeVaries));
}

TEST(BoundsAnalysis, WhiteRuleContentAndEnclosedPaper) {
    Image blank(12, 9, {255, 255, 255, 255});
    auto empty = analyse(blank, "white");
    EXPECT_EQ(keys_of(*empty), kScannedKeys);
    EXPECT_EQ((*empty)["declined"], std::string(kBoundsNoContent));
    EXPECT_EQ((*empty)["retainedPixels"], 0u);

    // A dark square outline around a paper-coloured hole: the hole is content, neither weak nor strong.
    Image page(20, 20, kPaper);
    page.rect(5, 6, 8, 7, kInk);
    // The hole has exactly the paper colour, so what sets it apart is that the ink cuts it off
    // from the page edge.
    page.rect(7, 8, 4, 3, kPaper);
    auto result = analyse(page, "white");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(keys_of(*result), with_note(kScannedKeys));
    EXPECT_EQ((*result)["box"], pixel_box(5, 6, 8, 7));
    // 8 * 7 = 56 is 44 ink pixels plus the 12 of the hole; judging by colour alone would give 44.
    EXPECT_EQ((*result)["retainedPixels"], 56u);
    EXPECT_EQ((*result)["weakPixels"], 0u);
    EXPECT_EQ((*result)["background"], json::array({250, 250, 250}));
    EXPECT_TRUE((*result)["note"].is_null());
    EXPECT_TRUE((*result)["declined"].is_null());

    // Paper colour that is not fully opaque inside the page is content too.
    Image faint(10, 10, kPaper);
    faint.set(4, 4, kInk);
    faint.set(6, 6, {250, 250, 250, 200});
    auto soft = analyse(faint, "white");
    // Columns and rows 4 to 6 make a 3 by 3 box, though just its two opposite corners are
    // retained.
    EXPECT_EQ((*soft)["box"], pixel_box(4, 4, 3, 3));
    EXPECT_EQ((*soft)["retainedPixels"], 2u);
}

TEST(BoundsAnalysis, WeakPixelLimit) {
    struct Case {
        std::uint64_t width, height;  // 20,000 pixels: limit 100; 4,000 pixels: limit 64
        std::uint64_t weak;
        std::uint64_t strong;
        bool declined;
    };
    // Both page sizes are tried at their limit and one above it. The last row stays far below 64
    // but has no strong pixel, and that is enough to decline it.
    const Case cases[] = {
        {200, 100, 100, 1, false}, {200, 100, 101, 1, true}, {80, 50, 64, 1, false},
        {80, 50, 65, 1, true},     {80, 50, 10, 0, true},
    };
    for (const Case& c : cases) {
        Image page(c.width, c.height, kPaper);
        std::uint64_t placed = 0;
        // Weak pixels sit two apart and two in from the border, so the paper between them stays
        // joined to the edge. A pixel on the border would decline the page, and paper closed off
        // by content would raise retainedPixels.
        for (std::uint64_t y = 2; y + 2 < c.height && placed < c.weak; y += 2) {
            for (std::uint64_t x = 2; x + 2 < c.width && placed < c.weak; x += 2, ++placed) {
                page.set(x, y, {250, static_cast<std::uint8_t>(242 + placed % 8), 250, 255});  // differs by 1..8
            }
        }
        // The position has odd coordinates, (197, 97) on the larger page, so it cannot overwrite a
        // weak pixel, which sits on even ones.
        if (c.strong != 0) page.set(c.width - 3, c.height - 3, {241, 250, 250, 255});  // differs by 9
        auto result = analyse(page, "white");
        ASSERT_TRUE(result);
        const std::string label = std::to_string(c.width * c.height) + " px, weak " + std::to_string(c.weak);
        EXPECT_EQ((*result)["weakPixels"], c.weak) << label;
        EXPECT_EQ((*result)["retainedPixels"], c.weak + c.strong) << label;
        // A low-contrast decline still gives a box, unlike the edge and no-content declines.
        EXPECT_FALSE((*result)["box"].is_null()) << label;
        if (c.declined) {
            EXPECT_EQ((*result)["declined"], std::string(kBoundsLowContrast)) << label;
            // contains is needed here, since operator[] would add the key and hide its absence.
            EXPECT_FALSE(result->contains("note")) << label;
        } else {
            EXPECT_TRUE((*result)["declined"].is_null()) << label;
            EXPECT_TRUE((*result)["note"].is_null()) << label;
        }
    }
}

TEST(BoundsAnalysis, RefusalsAndCancellation) {
    Image page(64, 80, kPaper);
    page.rect(10, 10, 30, 30, kInk);
    auto raised = make_cancel_flag();
    // The flag stays raised after a run, so the same one serves both modes and the last check of
    // this test.
    raise_cancel_flag(raised);
    for (const char* mode : {"alpha", "white"}) {
        auto cancelled = analyse(page, mode, raised);
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error(), "Native bounds analysis cancelled");
    }
    Image short_one = page;
    // One byte short of 64 * 80 * 4 = 20480, the buffer no longer fits the declared size, which
    // gets the same sentence as an oversized source.
    short_one.rgba.pop_back();
    EXPECT_EQ(analyse(short_one, "alpha").error(),
              "Bounds review supports imported sources up to2.56 million pixels. Use the existing manual framing "
              "controls for larger saved sources.");
    EXPECT_EQ(analyse(page, "White").error(), "Choose transparent margins or simple white paper first.");
    // The request is built by hand because analyse fixes the schema at 1.
    EXPECT_EQ(run_bounds_analysis(BoundsRequest{2, "bounds70h-analysis-v1", 64, 80, "alpha"}, page.rgba, nullptr).error(),
              "Unsupported native bounds contract");
    // The flag is read before anything else, so even a page that would be declined is cancelled.
    Image edge(8, 8, {240, 240, 240, 255});
    EXPECT_EQ(analyse(edge, "white", raised).error(), "Native bounds analysis cancelled");
}

TEST(BoundsAnalysis, DeclarationReader) {
    // rgba may be left out of the object form and then reads as empty.
    auto object = read_bounds_declaration(
        json::parse(R"({"schema":1,"algorithm":"bounds70h-analysis-v1","width":3,"height":2,"mode":"white"})"));
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->request.width, 3u);
    EXPECT_EQ(object->request.mode, "white");
    EXPECT_TRUE(object->rgba.empty());
    // The array form goes by position, with the pixel bytes last. Two bytes cannot fill a 3 by 2
    // picture, which takes 24, but the reader does not compare them; run_bounds_analysis does
    // that.
    auto array = read_bounds_declaration(json::parse(R"([1,"bounds70h-analysis-v1",3,2,"alpha",[1,2]])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->rgba.size(), 2u);
    EXPECT_EQ(read_bounds_declaration(json::parse(R"([1,"bounds70h-analysis-v1",3,2])")).error(),
              "invalid length 4, expected struct Request with 6 elements");
    EXPECT_EQ(read_bounds_declaration(json::parse(R"([1,"a",3,2,"alpha",[],0])")).error(),
              "invalid length 7, expected fewer elements in array");
    // The reader does not judge the algorithm name "a", so the error is about the negative width.
    EXPECT_EQ(read_bounds_declaration(json::parse(R"([1,"a",-3,2,"alpha"])")).error(),
              "invalid value: integer `-3`, expected u64");
    auto extra = read_bounds_declaration(
        json::parse(R"({"schema":1,"algorithm":"a","width":3,"height":2,"mode":"alpha","jobId":4})"));
    ASSERT_FALSE(extra);
    // rfind with position 0 matches just the start of the message and leaves the rest of its
    // wording open.
    EXPECT_EQ(extra.error().rfind("unknown field `jobId`", 0), 0u) << extra.error();
}

}  // namespace
}  // namespace corv
