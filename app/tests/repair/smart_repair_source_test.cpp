/*
 * Checks how a mask, RGBA pixels, colour groups and layers become a label plane and a JSON model,
 * and how a prepare run ends when its builder throws. The model tests go through build(), which
 * hands a Picture to prepare_smart_repair_source with a new cancel flag; the heavier label tests
 * call the labelling functions directly on large pixel sets. Those compare each label with
 * exact_label, a plain double-precision search that serves as the reference. In a label plane 0
 * means no group and n means the group at index n - 1. The tests share only constant JSON, so they
 * can run in any order.
 */
#include <algorithm>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/reason.hpp"
#include "repair/smart_repair_label_kernels.hpp"
#include "repair/smart_repair_sessions.hpp"
#include "repair/smart_repair_source.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::reason;

// The order matters: red is index 0 and gets label 1, blue is index 1 and gets label 2. Tests that
// need a broken or altered set copy this value and change one field.
const json kTwoGroups = {{"clusters",
                          {{{"id", "red"}, {"sourceHex", "#ff0000"}, {"mappedHex", "#ff0000"}},
                           {{"id", "blue"}, {"sourceHex", "#0000FF"}, {"mappedHex", "#0000ff"}}}}};

// By default a 10 by 10 picture, opaque white and wholly inside the mask. The sizes and the
// vectors are independent: changing width or height resizes nothing, so a test must assign the
// mask itself, or leave it mismatched on purpose to provoke an error.
struct Picture {
    std::uint64_t width = 10;
    std::uint64_t height = 10;
    std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(100, 1);
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(400, 255);
    // Here p is a pixel index, not a byte offset: pixel 5 fills bytes 20 to 23. Nothing checks the
    // range, so p must stay below pixels.size() / 4.
    void set(std::size_t p, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
        pixels[4 * p] = r;
        pixels[4 * p + 1] = g;
        pixels[4 * p + 2] = b;
        pixels[4 * p + 3] = a;
    }
};

// The mask and pixels are lent from the picture for the length of the call. The default options
// make the frame 10 by 10, the same numbers as the default picture.
std::expected<SmartRepairSource, std::string> build(const Picture& picture, const json& colors, const json& layers,
                                                    json options = {{"width", 10}, {"height", 10}}, bool with_pixels = true) {
    // Without pixels the argument is an empty optional, which is a different case from a span that
    // holds too few bytes: the first succeeds without labels, the second is an error.
    std::optional<std::span<const std::uint8_t>> pixels;
    if (with_pixels) pixels = std::span<const std::uint8_t>(picture.pixels);
    // get_ref throws if layers is not a JSON array, so callers must pass an array even when its
    // entries are empty objects.
    return prepare_smart_repair_source(picture.width, picture.height, picture.mask, pixels, options,
                                       layers.get_ref<const json::array_t&>(), colors, make_cancel_flag());
}

// json::array fixes the type. A bare brace list of string-keyed pairs would become an object in
// nlohmann::json, and build() needs a real array.
const json kOneLayer = json::array({{{"color", "#ff0000"}}});
const json kTwoLayers = json::array({{{"color", "#ff0000"}}, {{"color", "#0000ff"}}});

TEST(SmartRepairSourceModel, LimitsAndUnusableGroups) {
    const std::string limits = "SmartRepair source dimensions/layers exceed supported limits";
    // The mask is given its full 2001 * 2000 = 4,002,000 entries, so its length matches the
    // picture and only the size itself can be refused.
    Picture wide;
    wide.width = 2001;
    wide.height = 2000;
    wide.mask.assign(2001 * 2000, 0);
    EXPECT_EQ(limits, reason(build(wide, json(), kOneLayer, {{"width", 100}, {"height", 100}}, false)));
    Picture zero;
    zero.width = 0;
    EXPECT_EQ(limits, reason(build(zero, json(), kOneLayer, {{"width", 10}, {"height", 10}}, false)));
    Picture short_mask;
    // 99 mask entries for 100 pixels give the same message as an oversized picture.
    short_mask.mask.pop_back();
    EXPECT_EQ(limits, reason(build(short_mask, json(), kOneLayer)));
    json many = json::array();
    // Empty objects are enough here, since the refusal is about the number of layers, 257, and not
    // what they hold.
    for (int i = 0; i < 257; ++i) many.push_back(json::object());
    EXPECT_EQ(limits, reason(build(Picture{}, json(), many)));

    // Four group lists that cannot be used for labelling: a single group, nine groups, two groups
    // with the same id, and a source colour in the three-digit form.
    const json one_group = {{"clusters", {kTwoGroups["clusters"][0]}}};
    json nine = {{"clusters", json::array()}};
    for (int i = 0; i < 9; ++i) {
        nine["clusters"].push_back({{"id", std::to_string(i)}, {"sourceHex", "#000000"}, {"mappedHex", "#000000"}});
    }
    json repeated = kTwoGroups;
    repeated["clusters"][1]["id"] = "red";
    json short_hex = kTwoGroups;
    short_hex["clusters"][1]["sourceHex"] = "#00f";
    for (const json& colors : {one_group, nine, repeated, short_hex}) {
        // An unusable group list is not an error. Preparation succeeds with no plane and null
        // sourceIds, and the colours count as ambiguous only when there is more than one layer to
        // choose between, hence the second build with kOneLayer.
        const auto two = build(Picture{}, colors, kTwoLayers);
        ASSERT_TRUE(two) << two.error();
        EXPECT_EQ(nullptr, two->label_plane);
        EXPECT_TRUE((*two->model)["sourceIds"].is_null());
        EXPECT_TRUE((*two->model)["ambiguousColors"].get<bool>());
        EXPECT_FALSE((*build(Picture{}, colors, kOneLayer)->model)["ambiguousColors"].get<bool>());
    }
    const auto without_pixels = build(Picture{}, kTwoGroups, kTwoLayers, {{"width", 10}, {"height", 10}}, false);
    ASSERT_TRUE(without_pixels);
    EXPECT_EQ(nullptr, without_pixels->label_plane);
    Picture three_bytes;
    // 300 bytes would be three per pixel for 100 pixels; four per pixel, 400 in all, are required.
    three_bytes.pixels.resize(300);
    EXPECT_EQ("Incomplete SmartRepair source pixels", reason(build(three_bytes, kTwoGroups, kTwoLayers)));
    EXPECT_EQ("Unsupported Smart Repair setting: spaceX",
              reason(build(Picture{}, kTwoGroups, kTwoLayers, {{"width", 10}, {"height", 10}, {"spaceX", "1"}})));
    // The key white itself is accepted with a number, as the kernel test does with 200. A null is
    // refused and the message names the key, rather than null standing for the default.
    EXPECT_EQ("Unsupported Smart Repair setting: white",
              reason(build(Picture{}, kTwoGroups, kTwoLayers, {{"width", 10}, {"height", 10}, {"white", nullptr}})));
}

TEST(SmartRepairSourceModel, Labels) {
    // Pixels not set here stay opaque white, so with ignoreWhite on they are left unlabelled.
    Picture picture;
    picture.set(0, 255, 0, 0, 48);    // too transparent
    picture.set(1, 255, 0, 0, 49);    // red
    picture.set(2, 250, 250, 244);    // below white in one channel: labelled
    picture.set(3, 245, 246, 250);    // all channels at or above 245: white
    picture.set(4, 0, 0, 255);        // blue
    picture.set(5, 255, 0, 0);        // red, but outside the mask
    picture.mask[5] = 0;
    const json options = {{"width", 10}, {"height", 10}, {"ignoreWhite", true}};
    const auto source = build(picture, kTwoGroups, kTwoLayers, options);
    ASSERT_TRUE(source) << source.error();
    ASSERT_NE(nullptr, source->label_plane);
    const auto& plane = *source->label_plane;
    EXPECT_EQ(0, plane[0]);
    EXPECT_EQ(1, plane[1]);
    // Only non-zero is asserted, because the point is that one channel of 244 keeps the pixel from
    // counting as white. Which group it is nearer to does not matter here.
    EXPECT_NE(0, plane[2]);
    EXPECT_EQ(0, plane[3]);
    EXPECT_EQ(2, plane[4]);
    EXPECT_EQ(0, plane[5]);
    const json& model = *source->model;
    EXPECT_EQ(json::array({"red", "blue"}), model["sourceIds"]);
    // Entry i is the zero-based layer of group i, while plane values are one-based groups: a blue
    // pixel has label 2, is group 1 and goes to layer 1.
    EXPECT_EQ(json::array({0, 1}), model["layerForGroup"]);
    EXPECT_FALSE(model["ambiguousColors"].get<bool>());
    EXPECT_TRUE(model["sourceRegions"].is_null());
    // nlohmann::json keeps float and unsigned as separate number types and converts silently on
    // get, so the stored type has to be asked for directly. A whole-number radius must still be
    // stored as a float.
    EXPECT_TRUE(model["voteRadius"].is_number_float());
    EXPECT_TRUE(model["w"].is_number_unsigned());
    const auto plain = build(picture, kTwoGroups, kTwoLayers, {{"width", 10}, {"height", 10}, {"ignoreWhite", false}});
    // The same pixel that was 0 above gets a group once ignoreWhite is off, which shows that the
    // white rule and not its colour kept it out.
    EXPECT_NE(0, (*plain->label_plane)[3]);

    // Two groups of the same source colour: every pixel of it takes the lower group.
    json twins = kTwoGroups;
    twins["clusters"][1]["sourceHex"] = "#FF0000";
    const auto tied = build(picture, twins, kTwoLayers);
    EXPECT_EQ(1, (*tied->label_plane)[1]);
}

// The group a pixel takes by the exact computation: its Oklab colour, then the nearest group by
// squared distance, the lower group on a tie.
std::uint8_t exact_label(std::uint8_t r, std::uint8_t g, std::uint8_t b, const std::vector<Oklab>& groups) {
    // The conversion and the distances are in double precision, so this can settle cases that a
    // narrower estimate gets wrong.
    const Oklab pixel = oklab_from_rgb_bytes(r, g, b);
    std::size_t best = 0;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const double dL = pixel.L - groups[i].L, da = pixel.a - groups[i].a, db = pixel.b - groups[i].b;
        // Floating-point sums depend on their grouping. Writing this one in another order could
        // change its last bit and so the winner between two nearly equal groups; keep it as it is.
        const double distance = db * db + (da * da + dL * dL);
        // The first group is taken unconditionally, which makes the initial best_distance
        // irrelevant. The strict comparison then leaves an equal distance with the lower index.
        if (i == 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    // The result is at least 1, so a pixel that should have been left at 0 but was labelled always
    // shows up as a mismatch.
    return static_cast<std::uint8_t>(best + 1);
}

// Far more colours than the cache holds, colours between two groups and the groups' own colours,
// against several group sets: every label is the exact computation's.
TEST(SmartRepairSourceModel, LabelsOfManyColoursAreTheExactOnes) {
    const std::vector<std::vector<std::uint32_t>> group_sets = {
        {0xe6194b, 0x3cb44b, 0xffe119, 0x4363d8, 0xf58231, 0x911eb4, 0x46f0f0, 0xf032e6},
        {0xff0000, 0x0000ff},
        {0x000000, 0x010101, 0xfefefe, 0xffffff, 0x808080},
        {0x102030, 0x112030, 0x102130},
        {0x808080, 0x828282},
        {0xff0000, 0xfe0101},
        {0x204060, 0x214060, 0x204160},
    };
    std::vector<std::uint8_t> pixels;
    auto add = [&](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        pixels.insert(pixels.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), 255});
    };
    // Steps of 3 from 0 to 255 give 86 values per channel, both ends included, so 86 * 86 * 86 =
    // 636,056 colours.
    for (std::uint32_t b = 0; b < 256; b += 3) {
        for (std::uint32_t g = 0; g < 256; g += 3) {
            for (std::uint32_t r = 0; r < 256; r += 3) add(r, g, b);
        }
    }
    // Colours whose nearest group a single-precision computation gets wrong for one of the sets.
    for (const std::uint32_t c : {0x2f9a28u, 0x259951u, 0xbb01feu, 0x2cec02u, 0x2cec04u, 0x64e10du, 0x04330du, 0xaa0a19u,
                                  0xb30124u}) {
        add(c >> 16, c >> 8 & 255, c & 255);
    }
    for (const auto& set : group_sets) {
        for (std::size_t i = 0; i < set.size(); ++i) {
            for (std::size_t j = 0; j < set.size(); ++j) {
                const std::uint32_t x = set[i], y = set[j];
                add(x >> 16, x >> 8 & 255, x & 255);
                // The midpoint of two groups, rounded down here and up on the next line: channels
                // 0 and 255 give 127 and then 128. When i equals j both come out as the group's
                // own colour.
                add(((x >> 16) + (y >> 16)) / 2, ((x >> 8 & 255) + (y >> 8 & 255)) / 2, ((x & 255) + (y & 255)) / 2);
                add(((x >> 16) + (y >> 16) + 1) / 2, ((x >> 8 & 255) + (y >> 8 & 255) + 1) / 2, ((x & 255) + (y & 255) + 1) / 2);
            }
        }
    }
    const std::size_t count = pixels.size() / 4;
    const std::vector<std::uint8_t> mask(count, 1);
    // Empty settings leave the white rule off, so even pure white, which is in the grid, must get
    // a group.
    const auto settings = check_repair_settings(json::object(), make_cancel_flag());
    ASSERT_TRUE(settings) << settings.error();
    // Every set labels the whole pixel list, including the midpoints made for the other sets.
    for (const auto& set : group_sets) {
        std::vector<Oklab> groups;
        for (const std::uint32_t c : set) {
            groups.push_back(oklab_from_rgb_bytes(static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                                                  static_cast<std::uint8_t>(c)));
        }
        const auto plane = label_repair_source_pixels(mask, pixels, groups, *settings);
        ASSERT_TRUE(plane) << plane.error();
        // Mismatches are counted and reported once per set, so a broken computation does not print
        // hundreds of thousands of failures.
        std::size_t wrong = 0;
        for (std::size_t p = 0; p < count; ++p) {
            const std::uint8_t* px = &pixels[4 * p];
            if ((*plane)[p] != exact_label(px[0], px[1], px[2], groups)) ++wrong;
        }
        EXPECT_EQ(0u, wrong) << set.size() << " groups";
    }
}

// Once the cache is full and turns colours away, pixels are labelled a register at a time by
// the estimate: it keeps the rules of the ordinary road for pixels outside the mask, below alpha 49
// and white, including at the image's last, partial group of pixels.
TEST(SmartRepairSourceModel, LabelsPastTheCacheKeepMaskAlphaAndWhite) {
    // The third group is near white, so a near-white pixel that slips past the white rule would
    // get a label such as 3 where 0 is expected.
    const std::vector<Oklab> groups = {oklab_from_rgb_bytes(0xff, 0, 0), oklab_from_rgb_bytes(0, 0, 0xff),
                                       oklab_from_rgb_bytes(0xf8, 0xf8, 0xf8)};
    const std::size_t count = 200'003;  // a last group of three pixels
    std::vector<std::uint8_t> mask(count, 1), pixels(4 * count);
    for (std::size_t p = 0; p < count; ++p) {
        // The multiplier is odd, so multiplying by it modulo 2^24 maps different p below 2^24 to
        // different colours. All 200,003 start out distinct, which is what overfills the cache.
        const std::uint32_t c = static_cast<std::uint32_t>(p * 2654435761u) & 0xFFFFFF;
        pixels[4 * p] = static_cast<std::uint8_t>(c >> 16);
        pixels[4 * p + 1] = static_cast<std::uint8_t>(c >> 8);
        // This grey overrides the hashed colour and runs from 240 to 255, on both sides of the
        // threshold: p = 2 gives 242, which is labelled, and p = 9 gives 249, which is white and
        // stays 0. The periods 7, 11 and 13 share no factor, so the three special cases also meet
        // in every combination.
        pixels[4 * p + 2] = static_cast<std::uint8_t>(c);
        // Every few pixels a near-white one, one at the alpha edge, one outside the mask.
        pixels[4 * p + 3] = p % 11 == 3 ? 48 : p % 11 == 4 ? 49 : 255;
        if (p % 7 == 2) pixels[4 * p] = pixels[4 * p + 1] = pixels[4 * p + 2] = static_cast<std::uint8_t>(240 + p % 16);
        if (p % 13 == 5) mask[p] = 0;
    }
    const auto settings = check_repair_settings(json{{"ignoreWhite", true}}, make_cancel_flag());
    ASSERT_TRUE(settings) << settings.error();
    const auto plane = label_repair_source_pixels(mask, pixels, groups, *settings);
    ASSERT_TRUE(plane) << plane.error();
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < count; ++p) {
        const std::uint8_t* px = &pixels[4 * p];
        const bool white = std::min({px[0], px[1], px[2]}) >= 245;
        // The conditional applies to the whole chain of ||, so any one of the three rules is
        // enough for 0.
        const std::uint8_t expected = mask[p] == 0 || px[3] < 49 || white ? 0 : exact_label(px[0], px[1], px[2], groups);
        if ((*plane)[p] != expected) ++wrong;
    }
    EXPECT_EQ(0u, wrong);
}

// Every labelling kernel this processor runs gives the exact labels on the same pixels, at the
// edges of its registers and blocks, at the image's last pixels and through every rule that keeps
// a pixel 0; the processor picks one of them, so each is checked here.
TEST(SmartRepairSourceModel, EveryLabellingKernelGivesTheExactLabels) {
    // One generated pixel. rgb is packed as 0xRRGGBB and is split by casts to bytes further down,
    // so bits above the lowest 24 are lost.
    struct Pixel {
        bool inside;
        std::uint32_t rgb;
        std::uint8_t alpha;
    };
    // The lambdas in the table capture this by reference, so it has to be declared before them and
    // live as long as the table.
    const auto hashed = [](std::size_t p) { return static_cast<std::uint32_t>(p * 2654435761u) & 0xFFFFFF; };
    const std::vector<std::uint32_t> eight = {0xe6194b, 0x3cb44b, 0xffe119, 0x4363d8,
                                              0xf58231, 0x911eb4, 0x46f0f0, 0xf032e6};
    // Each row gives image sizes, group colours, settings and a function from pixel index to
    // pixel. A new rule or edge case needs only a new row; the loop below derives the expected
    // labels from it.
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
        std::vector<std::uint32_t> groups;
        json options;
        std::function<Pixel(std::size_t)> pixel;
    } cases[] = {
        {"tails of 1 to 15 pixels, alone and past a block",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034,
          1035, 1036, 1037, 1038, 1039},
         eight, json::object(), [&](std::size_t p) { return Pixel{true, hashed(p), 255}; }},
        {"block edges", {1023, 1024, 2047, 2048, 3073}, eight, json::object(),
         [&](std::size_t p) { return Pixel{p % 1024 != 1023 && p % 1024 != 1, hashed(p), 255}; }},
        {"mask holes: single pixels, whole registers and runs across them", {4100}, eight, json::object(),
         [&](std::size_t p) {
             // With q the place in a run of 64: 0 to 15 is a long aligned hole, 28 to 36 one that
             // crosses 32, and every ninth pixel a single hole. Every fifth run is empty
             // altogether, the first being pixels 192 to 255.
             const std::size_t q = p % 64;
             const bool hole = p % 9 == 4 || q < 16 || (q >= 28 && q < 37) || (p / 64) % 5 == 3;
             return Pixel{!hole, hashed(p), 255};
         }},
        {"alpha 48 and 49", {2053}, eight, json::object(),
         [&](std::size_t p) {
             // 48 and 49 are the two sides of the limit. 128 and 255 are negative as signed bytes,
             // so a comparison with the wrong signedness would drop them. The period of nine moves
             // each alpha through all the positions of a register.
             constexpr std::uint8_t kAlphas[] = {48, 49, 0, 255, 47, 50, 49, 48, 128};
             return Pixel{true, hashed(p), kAlphas[p % 9]};
         }},
        {"the white threshold", {3001}, {0xff0000, 0x0000ff, 0xf8f8f8}, json{{"ignoreWhite", true}},
         [&](std::size_t p) {
             // What counts is the smallest of the three final channels. For p = 1 the colour is
             // 245, 244, 245 and is labelled; for p = 2 all three are 245 and the pixel is white.
             const std::uint32_t least = 243 + static_cast<std::uint32_t>(p % 5);  // 243 to 247
             const std::uint32_t high = 245 + static_cast<std::uint32_t>(p / 5 % 11);
             // The least channel in turn red, green and blue; the others at or above it.
             const std::uint32_t rgb = p % 3 == 0 ? least << 16 | high << 8 | high
                                     : p % 3 == 1 ? high << 16 | least << 8 | high
                                                  : high << 16 | high << 8 | least;
             return Pixel{true, p % 4 == 0 ? hashed(p) : std::min(rgb, 0xFFFFFFu), 255};
         }},
        {"a white threshold of 200", {1500}, {0xff0000, 0x00ff00, 0xe0e0e0}, json{{"ignoreWhite", true}, {"white", 200}},
         [&](std::size_t p) {
             // v runs from 196 to 204 and is always the smallest channel, in red for even p and in
             // green for odd p. p = 3 gives 199 and a label, p = 4 gives 200 and stays 0.
             const std::uint32_t v = 196 + static_cast<std::uint32_t>(p % 9);
             const std::uint32_t rgb = p % 2 == 0 ? v << 16 | 255u << 8 | 230 : 230u << 16 | v << 8 | 255;
             return Pixel{true, rgb, 255};
         }},
        {"colours the estimate cannot decide", {6 * 6 * 6 * 8}, {0x102030, 0x112030, 0x102130}, json::object(),
         [&](std::size_t p) {
             // 216 is 6 * 6 * 6: c is read as three base-6 digits, one per channel, covering a
             // small cube of colours around the three groups. The groups differ by one step in one
             // channel, so distances nearly tie. The image holds the cube eight times.
             const std::uint32_t c = static_cast<std::uint32_t>(p % 216);
             return Pixel{true, (0x0e + c % 6) << 16 | (0x1e + c / 6 % 6) << 8 | (0x2e + c / 36), 255};
         }},
        {"grey colours the estimate cannot decide", {2000}, {0x808080, 0x828282, 0x818080}, json::object(),
         [&](std::size_t p) {
             // The same idea with base-5 digits: 125 near-grey colours from 0x7f to 0x83 per
             // channel, repeated sixteen times in 2000 pixels.
             const std::uint32_t r = 0x7f + static_cast<std::uint32_t>(p % 5), g = 0x7f + static_cast<std::uint32_t>(p / 5 % 5),
                                 b = 0x7f + static_cast<std::uint32_t>(p / 25 % 5);
             return Pixel{true, r << 16 | g << 8 | b, 255};
         }},
        {"far more colours than the cache holds", {200'003}, eight, json{{"ignoreWhite", true}},
         [&](std::size_t p) { return Pixel{p % 13 != 5, hashed(p), p % 11 == 3 ? std::uint8_t{48} : std::uint8_t{255}}; }},
    };
    using repair_label_kernels::Kernel;
    const struct {
        const char* name;
        Kernel kernel;
    } kernels[] = {{"staged", Kernel::staged}, {"gathered", Kernel::gathered}, {"wide", Kernel::wide}};
    for (const auto& c : cases) {
        std::vector<Oklab> groups;
        for (const std::uint32_t g : c.groups) {
            groups.push_back(oklab_from_rgb_bytes(static_cast<std::uint8_t>(g >> 16), static_cast<std::uint8_t>(g >> 8),
                                                  static_cast<std::uint8_t>(g)));
        }
        const auto settings = check_repair_settings(c.options, make_cancel_flag());
        ASSERT_TRUE(settings) << settings.error();
        // value() returns the fallback for a missing key but throws if the JSON is not an object,
        // which is why rows without settings use json::object() and not a null. The fallbacks must
        // agree with the defaults that check_repair_settings applies.
        const double white = c.options.value("white", 245.0);
        const bool ignore_white = c.options.value("ignoreWhite", false);
        for (const std::size_t count : c.sizes) {
            std::vector<std::uint8_t> mask(count), pixels(4 * count), expected(count);
            for (std::size_t p = 0; p < count; ++p) {
                const Pixel px = c.pixel(p);
                const auto r = static_cast<std::uint8_t>(px.rgb >> 16), g = static_cast<std::uint8_t>(px.rgb >> 8),
                           b = static_cast<std::uint8_t>(px.rgb);
                mask[p] = px.inside ? 1 : 0;
                pixels[4 * p] = r;
                pixels[4 * p + 1] = g;
                pixels[4 * p + 2] = b;
                pixels[4 * p + 3] = px.alpha;
                const bool is_white = ignore_white && std::min({r, g, b}) >= white;
                expected[p] = !px.inside || px.alpha < 49 || is_white ? 0 : exact_label(r, g, b, groups);
            }
            for (const auto& k : kernels) {
                // An unsupported kernel is skipped without a failure, so a pass covers only the
                // kernels this processor can run.
                if (!repair_label_kernels::supported(k.kernel)) continue;
                const auto plane = repair_label_kernels::label_by_estimate_with(k.kernel, mask, pixels, groups, *settings);
                ASSERT_TRUE(plane) << plane.error();
                // in1 points at the first label that differs, which gives the failure message its
                // pixel index; reaching the end means no difference was found.
                const auto differs = std::ranges::mismatch(*plane, expected);
                EXPECT_TRUE(differs.in1 == plane->end())
                    << c.name << ", " << count << " pixels, " << k.name << " kernel: first wrong label at pixel "
                    << (differs.in1 - plane->begin());
            }
            // The public entry point must agree on the same input too, whichever way it labels the
            // pixels.
            const auto plane = label_repair_source_pixels(mask, pixels, groups, *settings);
            ASSERT_TRUE(plane) << plane.error();
            EXPECT_TRUE(*plane == expected) << c.name << ", " << count << " pixels, the ordinary road";
        }
    }
}

TEST(SmartRepairSourceModel, VoteRadiusAndLayerTables) {
    // The rows are 5, 20 and 1 pixels per mm, for radii of 2, 4 and 1. The radius is compared
    // exactly, not within a tolerance.
    const struct {
        std::uint64_t pixels;
        double frame;
        double vote;
    } votes[] = {{1000, 200, 2.0}, {2000, 100, 4.0}, {100, 100, 1.0}};
    for (const auto& v : votes) {
        // The same pixels per mm across and down, on a frame 10 mm high.
        Picture picture;
        picture.width = v.pixels;
        // Dividing first gives the pixels per mm, then 10 mm of them: 1000 / 200 = 5 makes a
        // height of 50. The cast cuts off any fraction, so new rows should divide evenly to keep
        // both directions at the same scale.
        picture.height = static_cast<std::uint64_t>(10 * (static_cast<double>(v.pixels) / v.frame));
        picture.mask.assign(picture.width * picture.height, 0);
        const auto source = build(picture, json(), kOneLayer, {{"width", v.frame}, {"height", 10}}, false);
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(v.vote, (*source->model)["voteRadius"].get<double>()) << v.pixels;
    }
    const json groups = json::array({{{"id", "r"}, {"sourceHex", "#ff0000"}, {"mappedHex", "#ff0000"}}});
    // The span only views the array inside groups, which must therefore outlive it.
    const std::span<const json> group_list = groups.get_ref<const json::array_t&>();
    // Both layers have the group's colour, but the hidden one is passed over, so the answer is
    // index 1 and not 0. The match also ignores the case of the hex digits.
    const json hidden_then_visible = json::array({{{"color", "#ff0000"}, {"hidden", true}}, {{"color", "#FF0000"}}});
    const json only_hidden = json::array({{{"color", "#ff0000"}, {"hidden", 1}}});
    EXPECT_EQ(std::vector<std::int64_t>{1}, map_clusters_to_layers(group_list, hidden_then_visible.get_ref<const json::array_t&>()));
    // A group with no visible layer of its colour maps to -1, so the result has to be a signed
    // type and must be checked before it is used as an index.
    EXPECT_EQ(std::vector<std::int64_t>{-1}, map_clusters_to_layers(group_list, only_hidden.get_ref<const json::array_t&>()));
    // hidden need not be a boolean: 1 and the string "x" count as hidden, 0 does not. An entry
    // that is not an object, here the number 3, counts as visible instead of causing an error.
    const json hidden = json::array({{{"hidden", 1}}, {{"hidden", 0}}, {{"hidden", "x"}}, json(3)});
    EXPECT_EQ((std::vector<std::uint64_t>{0, 2}), hidden_layer_indices(hidden.get_ref<const json::array_t&>()));
    // The length and the leading # are right and only the last digit is bad, so every digit has to
    // be checked.
    EXPECT_FALSE(parse_repair_hex_color(json("#12345g")));
    EXPECT_EQ((std::array<std::uint8_t, 3>{0x12, 0xab, 0xCD}), *parse_repair_hex_color(json("#12aBcD")));
}

TEST(SmartRepairPrepareTask, ThrowingBuilderCancelsAndClearsPreparing) {
    // Minimal session state: an identity and JSON values for the options, layers and colours. The
    // builder below throws before it would read any of them.
    SmartRepairSession session;
    session.identity = {"p", 1, 2, "n"};
    session.options = make_shared_json(json::object());
    session.layers = make_shared_json(json::array());
    session.color_settings = make_shared_json(json());
    // A fixed clock keeps the run independent of real time.
    const MonotonicClock clock = [] { return MonotonicInstant{}; };
    const auto answer = run_smart_repair_prepare(session, session.identity, clock,
                                                 [](const SmartRepairSession&, const SmartRepairUpload*)
                                                     -> std::expected<SmartRepairSource, std::string> {
                                                     // The body has no return statement, so without the
                                                     // written return type the lambda would be deduced as
                                                     // returning void and would not fit a builder that
                                                     // returns std::expected. The exception must come
                                                     // back as an error value holding its what() text,
                                                     // not leave the call.
                                                     throw std::runtime_error("out of memory");
                                                 });
    EXPECT_EQ("Smart Repair task ended abnormally: out of memory", reason(answer));
    // If this flag stayed set after a failure, the session would still look busy although no work
    // is running.
    EXPECT_FALSE(session.preparing);
    EXPECT_TRUE(is_cancelled(session.cancel));
    // This depends on the state the first call left behind: the failed session cannot be prepared
    // again, even under its own identity, and reports itself as stale.
    EXPECT_EQ(std::string(kStaleRepairSession), reason(run_smart_repair_prepare(session, session.identity, clock)));
}

}  // namespace
}  // namespace corv
