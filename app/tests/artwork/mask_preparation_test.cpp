// One-call mask preparation: the checks in their order, the tone rules, hole filling, speck
// removal at the area limit, the distance map and edge mask, and the reply text.

#include "artwork/mask_preparation.hpp"

#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "source_fixtures.hpp"

namespace corv {
namespace {

using testing::count_set;
using testing::mask_text;

// A grey image (every pixel `grey`, alpha 255), 1 mm a pixel, stencil rule, threshold 128.
MaskRequest grey_request(std::uint32_t width, std::uint32_t height, std::uint8_t grey = 0) {
    // The defaults here make a request that passes all checks, so each test changes just the
    // settings it is about.
    MaskRequest r;
    r.width = width;
    r.height = height;
    // All four bytes of each pixel get the grey here, so alpha has to be set again afterwards.
    // Widening the width first keeps the whole product in size_t.
    r.rgba.assign(std::size_t{width} * height * 4, grey);
    for (std::size_t i = 3; i < r.rgba.size(); i += 4) r.rgba[i] = 255;
    // One millimetre a pixel means areas in mm² and in pixels are the same number. An image wider
    // or higher than 600 pixels must set its own physical size, since 600 mm is the most the
    // checks accept.
    r.physical_width_mm = width;
    r.physical_height_mm = height;
    r.colors = 1;
    r.foreground_policy = "stencil";
    r.mode = "fill";
    r.threshold = 128;
    r.white_threshold = 255;
    // A limit this high keeps tone steps out of the edge mask: plain tones differ by at most 255,
    // far below 2 x 1000. Edge pixels then come from the distance alone.
    r.edge = 1000;
    return r;
}

// Overwrites one pixel, with no bounds check: x and y must lie inside the image, and the width
// must still be the one the bytes were laid out for. In a 200-pixel-wide image, (10, 10) starts at
// byte (10 x 200 + 10) x 4 = 8040.
void paint(MaskRequest& r, std::size_t x, std::size_t y, std::uint8_t grey, std::uint8_t alpha = 255) {
    std::uint8_t* p = &r.rgba[(y * r.width + x) * 4];
    p[0] = p[1] = p[2] = grey;
    p[3] = alpha;
}

// Turns either outcome into one string, so a table can list accepted and refused requests side by
// side.
std::string failure(const MaskRequest& r) {
    auto prepared = prepare_mask70x(r);
    return prepared ? std::string("ok") : prepared.error();
}

TEST(MaskPrepare, OnePixelOfInkJustOpaqueEnough) {
    MaskRequest r = grey_request(1, 1);
    r.physical_width_mm = r.physical_height_mm = 10;
    // The area limit here is pi / 4 mm² against a pixel of 100 mm², about 0.008 pixels, so speck
    // removal can't take the single pixel.
    r.min_feature_mm = 1;
    // Alpha 49 is the lowest that counts as ink; 48, tried below, is background even though the
    // colour is black. The expected distance 1065353216 is the bit pattern of 1.0f, and the lone
    // pixel is on the frame, so it isn't an edge pixel.
    paint(r, 0, 0, 0, 49);
    auto prepared = prepare_mask70x(r);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(write_mask_reply(*prepared),
              R"({"mask":[1],"edgeMask":[0],"distanceBits":[1065353216],"removedComponents":0})");
    paint(r, 0, 0, 0, 48);
    EXPECT_EQ(write_mask_reply(*prepare_mask70x(r)),
              R"({"mask":[0],"edgeMask":[0],"distanceBits":[0],"removedComponents":0})");
}

TEST(MaskPrepare, ChecksComeInOrder) {
    struct Case {
        const char* name;
        void (*change)(MaskRequest&);
        const char* expected;
    };
    // The rows pin both sides of each limit: 600 mm, 8 colours and a 20 mm feature are still
    // accepted, the next value up is not. Policy and mode names are case-sensitive.
    const Case cases[] = {
        {"valid", [](MaskRequest&) {}, "ok"},
        {"width 0", [](MaskRequest& r) { r.width = 0; }, "Unsupported RGBA mask dimensions or byte length"},
        {"rgba one short", [](MaskRequest& r) { r.rgba.pop_back(); }, "Unsupported RGBA mask dimensions or byte length"},
        {"size before settings",
         [](MaskRequest& r) {
             // Two faults at once: the reply names the size, which shows that it is checked before
             // the settings.
             r.height = 0;
             r.colors = 0;
         },
         "Unsupported RGBA mask dimensions or byte length"},
        {"width 600 mm", [](MaskRequest& r) { r.physical_width_mm = 600; }, "ok"},
        {"width 600.5 mm", [](MaskRequest& r) { r.physical_width_mm = 600.5; }, "Unsupported mask preprocessing settings"},
        {"height 0 mm", [](MaskRequest& r) { r.physical_height_mm = 0; }, "Unsupported mask preprocessing settings"},
        {"colors 0", [](MaskRequest& r) { r.colors = 0; }, "Unsupported mask preprocessing settings"},
        {"colors 8", [](MaskRequest& r) { r.colors = 8; }, "ok"},
        {"colors 9", [](MaskRequest& r) { r.colors = 9; }, "Unsupported mask preprocessing settings"},
        {"Artwork", [](MaskRequest& r) { r.foreground_policy = "Artwork"; }, "Unsupported mask preprocessing settings"},
        {"legacy", [](MaskRequest& r) { r.foreground_policy = "legacy"; }, "ok"},
        {"mode Fill", [](MaskRequest& r) { r.mode = "Fill"; }, "Unsupported mask preprocessing settings"},
        {"min feature 20", [](MaskRequest& r) { r.min_feature_mm = 20; }, "ok"},
        {"min feature 20.01", [](MaskRequest& r) { r.min_feature_mm = 20.01; }, "Unsupported mask preprocessing settings"},
        {"min feature -0.1", [](MaskRequest& r) { r.min_feature_mm = -0.1; }, "Unsupported mask preprocessing settings"},
        {"edge infinite", [](MaskRequest& r) { r.edge = INFINITY; }, "Unsupported mask preprocessing settings"},
        {"brightness NaN", [](MaskRequest& r) { r.brightness = NAN; }, "Unsupported mask preprocessing settings"},
        {"contrast 259", [](MaskRequest& r) { r.contrast = 259; }, "Invalid contrast"},
        {"settings before contrast",
         [](MaskRequest& r) {
             // The contrast factor divides by 259 - contrast, so 259 has no factor and gets its
             // own message, but only after the other settings have passed. Contrast 300 is
             // accepted because its divisor is negative, not zero.
             r.contrast = 259;
             r.colors = 9;
         },
         "Unsupported mask preprocessing settings"},
        {"contrast 300", [](MaskRequest& r) { r.contrast = 300; }, "ok"},
        {"contrast 1e308", [](MaskRequest& r) { r.contrast = 1e308; }, "Invalid contrast"},
    };
    for (const Case& c : cases) {
        // A new request for every row keeps one row's change from reaching the next.
        MaskRequest r = grey_request(3, 2);
        c.change(r);
        EXPECT_EQ(failure(r), c.expected) << c.name;
    }
}

// 2000 x 2000 is exactly 4,000,000 pixels and passes; 4,000,001 x 1 is refused. The byte length
// fits the dimensions in both, so it can't be the cause.
TEST(MaskPrepare, PixelLimit) {
    MaskRequest at_limit = grey_request(2000, 2000, 255);
    // The default would be 2000 mm, which the settings check refuses, so the size has to be
    // brought under 600.
    at_limit.physical_width_mm = at_limit.physical_height_mm = 200;
    EXPECT_EQ(failure(at_limit), "ok");
    MaskRequest over = grey_request(4'000'001, 1, 255);
    over.physical_width_mm = over.physical_height_mm = 200;
    EXPECT_EQ(failure(over), "Unsupported RGBA mask dimensions or byte length");
}

// The mask of a 16-pixel ramp of greys 0, 17, ..., 255 under the given settings.
std::string ramp_mask(void (*change)(MaskRequest&)) {
    MaskRequest r = grey_request(16, 1);
    // The last grey is 17 x 15 = 255, so the cast loses nothing.
    for (std::uint32_t x = 0; x < 16; ++x) paint(r, x, 0, static_cast<std::uint8_t>(17 * x));
    // The change runs after painting and is meant for settings only; a new width or height would
    // no longer fit the painted bytes.
    change(r);
    auto prepared = prepare_mask70x(r);
    // Returning the error text in place of the mask makes a refused row show its reason in the
    // failed comparison.
    if (!prepared) return prepared.error();
    return mask_text(prepared->mask, 16);
}

TEST(MaskPrepare, ToneRules) {
    struct Case {
        const char* name;
        void (*change)(MaskRequest&);
        const char* mask;
    };
    // The ramp shows a cut-off by where the ink stops. At 128 the last ink is 119, the eighth
    // pixel, since 136 is above. At 163 it is 153, the tenth, since 170 is above.
    const Case cases[] = {
        // Greys at or below 128 are ink under the plain threshold; the artwork rule reaches 163.
        {"stencil", [](MaskRequest&) {}, "########........"},
        {"artwork", [](MaskRequest& r) { r.foreground_policy = "artwork"; }, "##########......"},
        {"artwork at 220 keeps everything",
         [](MaskRequest& r) {
             // The artwork reach of 163 is 35 above the threshold of 128; the same step from 220
             // arrives at 255, which takes in white too.
             r.foreground_policy = "artwork";
             r.threshold = 220;
         },
         "################"},
        {"legacy one colour, dependent", [](MaskRequest& r) { r.foreground_policy = "legacy"; }, "########........"},
        {"legacy one colour, independent",
         [](MaskRequest& r) {
             // With one colour, the legacy policy uses the wider artwork cut-off only if the
             // foreground is independent. More than one colour has the same effect, as the next
             // row shows.
             r.foreground_policy = "legacy";
             r.independent_foreground = true;
         },
         "##########......"},
        {"legacy two colours",
         [](MaskRequest& r) {
             r.foreground_policy = "legacy";
             r.colors = 2;
         },
         "##########......"},
        {"invert", [](MaskRequest& r) { r.invert = true; }, "........########"},
        {"invert ignores the artwork rule",
         [](MaskRequest& r) {
             // Were the artwork reach applied here, only the six greys above 163 would be ink.
             // Eight show that the plain threshold of 128 is the one inverted.
             r.invert = true;
             r.foreground_policy = "artwork";
         },
         "........########"},
        {"invert at 255", [](MaskRequest& r) {
             // Inverted ink must be strictly above the threshold, and no tone of the ramp is above
             // 255.
             r.invert = true;
             r.threshold = 255;
         },
         "................"},
        {"brightness", [](MaskRequest& r) { r.brightness = 40; }, "######.........."},
        // Factor 0: every tone is 128 + brightness.
        {"contrast -255 at 128", [](MaskRequest& r) { r.contrast = -255; }, "################"},
        {"contrast -255 at 127.9",
         [](MaskRequest& r) {
             // The common tone of 128 is just above 127.9, so all ink goes at once; at exactly 128
             // all of it stays.
             r.contrast = -255;
             r.threshold = 127.9;
         },
         "................"},
        // Factor 383 x 259 / (131 x 255) ~ 2.9695 stretches about 128: grey 119 -> 101.3, 136 -> 151.8.
        {"contrast 128 at 110",
         [](MaskRequest& r) {
             // Without the stretch, grey 119 would be above 110 and only seven pixels would be
             // ink. Stretched to 101.3 it falls below, which gives the eighth.
             r.contrast = 128;
             r.threshold = 110;
         },
         "########........"},
        {"ignore white below 255",
         [](MaskRequest& r) {
             // Threshold 255 would make everything ink, so the gap comes from the white rule
             // alone. Grey 204 itself counts as white, and 187 is the last ink.
             r.foreground_policy = "artwork";
             r.threshold = 255;
             r.ignore_white = true;
             r.white_threshold = 204;
         },
         "############...."},
        {"ignore white at 0",
         [](MaskRequest& r) {
             // Every grey is at or above 0, so even black counts as white and nothing is left.
             r.ignore_white = true;
             r.white_threshold = 0;
         },
         "................"},
    };
    for (const Case& c : cases) EXPECT_EQ(ramp_mask(c.change), c.mask) << c.name;
}

TEST(MaskPrepare, ContrastStretchMatchesTheFactor) {
    // Grey 119 under contrast 128 has the tone (L - 128) x f + 128 ~ 101.27: a threshold at exactly that
    // tone keeps the pixel, the next double below does not.
    const double f = 383.0 * 259 / (131.0 * 255);
    // The sum is written out term by term because the comparison is exact: a plain 119 could
    // differ from it in the last bit.
    const double luminance = 0.2126 * 119 + 0.7152 * 119 + 0.0722 * 119;
    const double tone = (luminance - 128) * f + 128;
    for (const double threshold : {tone, std::nextafter(tone, 0.0)}) {
        MaskRequest r = grey_request(1, 1, 119);
        r.contrast = 128;
        r.threshold = threshold;
        // Comparing doubles with == is right here, as the loop value is an unchanged copy of the
        // tone.
        EXPECT_EQ(prepare_mask70x(r)->mask[0], threshold == tone ? 1 : 0) << threshold;
    }
}

TEST(MaskPrepare, SilhouetteFillsRingsAndFillKeepsTheHole) {
    const testing::Rgba ring = [] {
        testing::Rgba image(21, 21);
        image.paint(testing::ring(10.5, 10.5, 4, 8));
        return image;
    }();
    MaskRequest r = grey_request(21, 21);
    // The ring image must have the request's 21 x 21 size, or the byte length check refuses it.
    r.rgba = ring.bytes;
    auto filled = prepare_mask70x(r);
    ASSERT_TRUE(filled);
    // The count is of background pieces, so a hole that stays open is a second piece beside the
    // outside.
    EXPECT_EQ(testing::count_components(filled->mask, 21, true), 2u) << "ring: outside and hole";
    r.mode = "silhouette";
    auto solid = prepare_mask70x(r);
    ASSERT_TRUE(solid);
    EXPECT_EQ(testing::count_components(solid->mask, 21, true), 1u) << "disc: outside only";
    // A mask that had lost the ring would also have one background piece; more ink than before
    // proves that the hole was filled.
    EXPECT_GT(count_set(solid->mask), count_set(filled->mask));
}

TEST(MaskPrepare, SpecksBelowTheAreaGoAtTheBoundary) {
    // 200 x 200 pixels at 200 x 200 mm, minimum feature 10 mm: A = 25 pi ~ 78.54 pixels.
    MaskRequest r = grey_request(200, 200, 255);
    r.physical_width_mm = r.physical_height_mm = 200;
    r.min_feature_mm = 10;
    // Rows of 20 make one connected patch: three full rows and 18 pixels. The second patch has 19
    // in its last row and lies far enough away to be a separate component.
    for (std::uint32_t i = 0; i < 78; ++i) paint(r, 10 + i % 20, 10 + i / 20, 0);   // 78 pixels
    for (std::uint32_t i = 0; i < 79; ++i) paint(r, 100 + i % 20, 100 + i / 20, 0);  // 79 pixels
    auto prepared = prepare_mask70x(r);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->removed_components, 1u);
    EXPECT_EQ(count_set(prepared->mask), 79u);
    EXPECT_EQ(prepared->mask[100 * 200 + 100], 1);
    EXPECT_EQ(prepared->mask[10 * 200 + 10], 0);

    // Both patches together are 78 + 79 = 157 pixels, and all of them must survive.
    for (const double min_feature : {0.0, 1.1}) {  // A = 0 and A ~ 0.95: nothing goes
        r.min_feature_mm = min_feature;
        auto kept = prepare_mask70x(r);
        EXPECT_EQ(kept->removed_components, 0u) << min_feature;
        EXPECT_EQ(count_set(kept->mask), 157u) << min_feature;
    }
}

TEST(MaskPrepare, DistancesAndEdges) {
    MaskRequest r = grey_request(5, 5);  // all ink
    auto prepared = prepare_mask70x(r);
    ASSERT_TRUE(prepared);
    // Index 12 is the centre (2, 2), 6 is (1, 1) and 0 the corner. Although all pixels are ink,
    // the distances are finite: the space outside the frame acts as background.
    EXPECT_EQ(prepared->distance[12], 3.0f);
    EXPECT_EQ(prepared->distance[6], 2.0f);
    EXPECT_EQ(prepared->distance[0], 1.0f);
    EXPECT_EQ(count_set(prepared->edge_mask), 0u) << "interior distances are 2 or more, the frame never counts";
    std::string bits;
    // The first seven values are the top row, the first pixel of the second row, all 1.0, and then
    // (1, 1) with 2.0, whose bits are 1073741824.
    write_distance_bits(bits, std::span<const float>(prepared->distance.data(), 7));
    EXPECT_EQ(bits, R"("distanceBits":[1065353216,1065353216,1065353216,1065353216,1065353216,1065353216,1073741824])");

    // Even on flat ink the tone test holds, because a difference of 0 is greater than 2 x -1.
    r.edge = -1;  // a negative edge limit marks every interior ink pixel
    EXPECT_EQ(mask_text(prepare_mask70x(r)->edge_mask, 5), "...../.###./.###./.###./.....");

    // A pixel next to background: distance 1, an edge pixel.
    MaskRequest dot = grey_request(5, 5, 255);
    paint(dot, 2, 2, 0);
    EXPECT_EQ(mask_text(prepare_mask70x(dot)->edge_mask, 5), "...../...../..#../...../.....");

    // A tone step inside solid ink: |t(x+1) - t(x-1)| = 100 > 2 x 40 on the two middle columns.
    MaskRequest step = grey_request(7, 7);
    // Grey 100 is still below the threshold of 128, so the step changes the tone but not the mask.
    // Columns 3 and 4 each have a 0 on one side and a 100 on the other; columns 2 and 5 see equal
    // neighbours.
    for (std::uint32_t y = 0; y < 7; ++y) {
        for (std::uint32_t x = 4; x < 7; ++x) paint(step, x, y, 100);
    }
    step.edge = 40;
    EXPECT_EQ(mask_text(prepare_mask70x(step)->edge_mask, 7),
              "......./...##../...##../...##../...##../...##../.......");

    // An image two pixels wide or high is all frame, so even the limit that marks every interior
    // pixel finds none.
    for (const auto& [w, h] : {std::pair{2u, 9u}, std::pair{9u, 2u}}) {
        MaskRequest thin = grey_request(w, h);
        thin.edge = -1;
        EXPECT_EQ(count_set(prepare_mask70x(thin)->edge_mask), 0u) << w << "x" << h;
    }
}

TEST(MaskPrepare, ReaderTakesObjectsAndArrays) {
    const std::string object_text = R"({"width":1,"height":1,"rgba":[0,0,0,255],"physicalWidthMm":10,
        "physicalHeightMm":10.5,"colors":1,"foregroundPolicy":"stencil","independentForeground":false,"mode":"fill",
        "brightness":0,"contrast":0,"threshold":128,"whiteThreshold":255,"ignoreWhite":false,"invert":false,
        "minFeatureMm":1,"edge":10})";
    // In the array form the values stand in the same order as the fields of the object above, 17
    // in all.
    auto from_object = read_mask_request(nlohmann::json::parse(object_text));
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->physical_height_mm, 10.5);
    EXPECT_EQ(from_object->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255}));
    auto from_array = read_mask_request(nlohmann::json::parse(
        R"([1,1,[0,0,0,255],10,10.5,1,"stencil",false,"fill",0,0,128,255,false,false,1,10])"));
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(from_array->edge, 10);

    struct Case {
        const char* text;
        const char* reason;
    };
    // Each refusal is just past a limit: 16 elements for 17, 2^32 for a u32, 256 for a u8.
    // Floating point is refused for a width.
    const Case refusals[] = {
        {R"([1,1,[0,0,0,255],10,10,1,"stencil",false,"fill",0,0,128,255,false,false,1])",
         "invalid length 16, expected struct MaskRequest with 17 elements"},
        {R"([1.5,1,[],10,10,1,"stencil",false,"fill",0,0,128,255,false,false,1,10])",
         "invalid type: floating point `1.5`, expected u32"},
        {R"([4294967296,1,[],10,10,1,"stencil",false,"fill",0,0,128,255,false,false,1,10])",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([1,1,[256],10,10,1,"stencil",false,"fill",0,0,128,255,false,false,1,10])",
         "invalid value: integer `256`, expected u8"},
    };
    for (const Case& c : refusals) {
        auto r = read_mask_request(nlohmann::json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.reason);
    }
    nlohmann::json extra = nlohmann::json::parse(object_text);
    extra["mask"] = 1;
    auto refused = read_mask_request(extra);
    ASSERT_FALSE(refused);
    // rfind with position 0 only tests the start, so the rest of the message is left open.
    EXPECT_EQ(refused.error().rfind("unknown field `mask`", 0), 0u) << refused.error();
    nlohmann::json missing = nlohmann::json::parse(object_text);
    missing.erase("edge");
    EXPECT_EQ(read_mask_request(missing).error(), "missing field `edge`");
}

}  // namespace
}  // namespace corv
