// Framing: the subject window from the foreground's 4-connected components, the resampling of a
// window with white beyond the photo, the frame digest, and the user's framing as read, written and
// turned into a window.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "common/reason.hpp"
#include "portrait/portrait_framing.hpp"
#include "portrait/test_planes.hpp"

namespace corv {
namespace {

using nlohmann::json;
using test::fill_block;
using test::reason;

// Checks how a subject mask or a user's choice becomes a square window on the 640 x 640 photo, and
// how that window is enlarged back to a full frame. A window comes either from a byte mask through
// subject_crop_from_mask or from a Framing, read from JSON, through framing_crop_window. Both give
// a CropWindow in the order side, left, top, the form reframe_rgb640 takes. The tests share no
// state: rectangles painted from Block make the masks, and synthetic frames make the sampled
// position or the share of white readable from a colour.
struct Block {
    int x, y, w, h;
};

// The window keeps the centre of the box and adds a margin: a 300 px box gets side 341 and a 430
// px one side 489, about 1.137 times as much. The box from 100 to 400 has its centre at 250, and
// 250 - 170.5 rounds down to 79.
TEST(PortraitSubjectCrop, WindowFromTheLargeComponents) {
    struct Case {
        const char* name;
        std::vector<Block> blocks;
        CropWindow expected;
    };
    // The 100 px box at 270, 200 has its centre at 320, 250, so side 160 starts at 240, 170. A
    // window is not pushed back into the photo: a box at column 0 gives 50 - 80 = -30, and one at
    // 540 gives 510, which ends at 670.
    const std::vector<Case> cases = {
        {"empty foreground", {}, kWholeFrame},
        {"largest component of 63 px", {{10, 10, 7, 9}}, kWholeFrame},
        // Each block alone is 63 px: touching at a corner does not join them.
        {"diagonal contact joins nothing", {{10, 10, 7, 9}, {17, 19, 7, 9}}, kWholeFrame},
        {"100 x 100 subject, raised to 160", {{270, 200, 100, 100}}, {160, 240, 170}},
        {"a 49 px fleck does not widen the box", {{270, 200, 100, 100}, {600, 600, 7, 7}}, {160, 240, 170}},
        {"600 px wide box needs more than 639", {{20, 300, 600, 10}}, kWholeFrame},
        // 300 x 300 sets the threshold at 900 px: a 29 x 30 fleck stays out, a 30 x 30 one widens.
        {"below one hundredth of the largest", {{100, 100, 300, 300}, {500, 500, 29, 30}}, {341, 79, 79}},
        {"at one hundredth of the largest", {{100, 100, 300, 300}, {500, 500, 30, 30}}, {489, 70, 70}},
        {"subject at the left edge", {{0, 200, 100, 100}}, {160, -30, 170}},
        {"subject at the lower right corner", {{540, 540, 100, 100}}, {160, 510, 510}},
    };
    for (const Case& c : cases) {
        BytePlane mask(kPortraitPlaneSize, 0);
        for (const Block& b : c.blocks) fill_block(mask, b.x, b.y, b.w, b.h, std::uint8_t{1});
        const auto crop = subject_crop_from_mask(mask);
        // Finding no usable subject is a success that yields the whole frame, so even the empty
        // mask must return a value.
        ASSERT_TRUE(crop.has_value()) << c.name;
        EXPECT_EQ(crop->side, c.expected.side) << c.name;
        EXPECT_EQ(crop->left, c.expected.left) << c.name;
        EXPECT_EQ(crop->top, c.expected.top) << c.name;
    }
    EXPECT_EQ(reason(subject_crop_from_mask(BytePlane(kPortraitPlaneSize - 1, 0))), "Invalid portrait mask dimensions");
    EXPECT_EQ(reason(subject_crop_from_mask(BytePlane(kPortraitPlaneSize + 1, 0))), "Invalid portrait mask dimensions");
}

// The same matte and empty mask are given for both kinds. For People the empty mask stands; for
// Other the matte replaces it, and its 0.9 block counts 100 * 100 = 10000 pixels.
TEST(PortraitSubjectCrop, ForegroundIsTheSubjectMaskUnlessAnOtherSubjectCameOutEmpty) {
    FloatPlane matte = zeroed_float_plane();
    fill_block(matte, 100, 100, 100, 100, 0.9f);
    const BytePlane empty(kPortraitPlaneSize, 0);
    EXPECT_EQ(test::count_set(select_authoritative_foreground(matte, empty, SubjectKind::People)), 0u);
    EXPECT_EQ(test::count_set(select_authoritative_foreground(matte, empty, SubjectKind::Other)), 10000u);
}

std::vector<std::uint8_t> gradient_frame() {
    // Red follows the column and green the row (up to 255), so a bilinear sample inside the photo
    // reads back its own position.
    std::vector<std::uint8_t> frame(kFrameBytes640, 0);
    for (int y = 0; y < 640; ++y) {
        for (int x = 0; x < 640; ++x) {
            std::uint8_t* p = frame.data() + pixel_index(x, y) * 3;
            p[0] = static_cast<std::uint8_t>(std::min(x, 255));
            p[1] = static_cast<std::uint8_t>(std::min(y, 255));
            // Blue wraps at 256 and so still varies where red and green have levelled off at 255,
            // which lets the whole-frame comparison notice a shifted pixel there.
            p[2] = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xff);
        }
    }
    return frame;
}

const std::uint8_t* pixel_at(const std::vector<std::uint8_t>& frame, int x, int y) {
    return frame.data() + pixel_index(x, y) * 3;
}

TEST(PortraitReframe, CopiesTheWholeFrameAndEnlargesAWindow) {
    const std::vector<std::uint8_t> frame = gradient_frame();
    const auto same = reframe_rgb640(frame, kWholeFrame);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, frame);

    // Side 320: output column j samples source column j / 2 - 0.25, between two source pixels.
    const auto quarter = reframe_rgb640(frame, {320, 0, 0});
    ASSERT_TRUE(quarter.has_value());
    struct Sample {
        int j;
        int red;
    };
    // Column 0 mixes a quarter of the white beyond the edge: 255 * 0.25 = 63.75.
    for (const Sample s : {Sample{0, 64}, Sample{1, 0}, Sample{9, 4}, Sample{10, 5}, Sample{201, 100}, Sample{639, 255}}) {
        // Output row 300 samples source row 149.75, inside the photo, so white can enter only
        // through the column. Column 9 reads 4.25 and rounds to 4, column 10 reads 4.75 and rounds
        // to 5.
        EXPECT_EQ(pixel_at(*quarter, s.j, 300)[0], s.red) << "column " << s.j;
        EXPECT_EQ(pixel_at(*quarter, 300, s.j)[1], s.red) << "row " << s.j;
    }
}

// At side 160 output column j samples source column -30 + (j + 0.5) / 4 - 0.5 = j / 4 - 30.375. On
// a black photo the brightness is then the share of white mixed in.
TEST(PortraitReframe, FillsWhiteBeyondThePhoto) {
    const std::vector<std::uint8_t> black(kFrameBytes640, 0);
    // The window of a subject at the left edge starts 30 px left of the photo.
    const auto framed = reframe_rgb640(black, {160, -30, 170});
    ASSERT_TRUE(framed.has_value());
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(pixel_at(*framed, 0, 320)[c], 255);
        // Column 117 samples -1.125, more than a pixel outside, so both neighbours are white.
        EXPECT_EQ(pixel_at(*framed, 117, 320)[c], 255);
        EXPECT_EQ(pixel_at(*framed, 639, 320)[c], 0);
    }
    // Column 121 samples source column -0.125: an eighth of white remains.
    EXPECT_EQ(pixel_at(*framed, 121, 320)[0], 32);
    EXPECT_EQ(pixel_at(*framed, 125, 320)[0], 0);
}

// The limits are inclusive: side 160 to 640, left and top -640 to 640. A window wholly beside the
// photo is accepted. The wrong lengths come with a window inside the limits, so the length alone
// causes their refusal.
TEST(PortraitReframe, RefusesWindowsOutsideTheLimits) {
    struct Case {
        std::size_t length;
        CropWindow crop;
        bool ok;
    };
    const Case cases[] = {
        {kFrameBytes640, {160, 0, 0}, true},        {kFrameBytes640, {640, 640, -640}, true},
        {kFrameBytes640, {159, 0, 0}, false},       {kFrameBytes640, {641, 0, 0}, false},
        {kFrameBytes640, {320, 641, 0}, false},     {kFrameBytes640, {320, -641, 0}, false},
        {kFrameBytes640, {320, 0, 641}, false},     {kFrameBytes640, {320, 0, -641}, false},
        {kFrameBytes640 - 1, {640, 0, 0}, false},   {kFrameBytes640 + 3, {320, 0, 0}, false},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> frame(c.length, 7);
        const auto r = reframe_rgb640(frame, c.crop);
        EXPECT_EQ(r.has_value(), c.ok) << c.length << ": " << c.crop.side << " " << c.crop.left << " " << c.crop.top;
        if (!c.ok) {
            EXPECT_EQ(reason(r), "Invalid portrait frame");
        }
    }
}

TEST(PortraitFrameDigest, IsTheLowerCaseSha256OfTheFrame) {
    const std::vector<std::uint8_t> zero(kFrameBytes640, 0);
    const auto digest = digest_rgb640_frame(zero);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, "3630e065eb7b4540fbab11dbfd2619e8500f211b9c404380a1867fdc44b77c0c");
    EXPECT_EQ(reason(digest_rgb640_frame(std::span(zero.data(), zero.size() - 1))), "Expected fixed RGB frame");
    EXPECT_EQ(reason(digest_rgb640_frame({})), "Expected fixed RGB frame");
}

// Reading checks the fields and their integer widths, not the useful range: zoom 65535 and x 255
// are read here, though framing_crop_window refuses a zoom of 401 and a position of 101.
TEST(PortraitFraming, ReadsTheThreeModes) {
    struct Case {
        const char* text;
        std::string expected;  // the framing written back, or the reason's start
        bool ok;
    };
    // Written keys come out alphabetically whatever order was read, because nlohmann::json keeps
    // its objects sorted by key.
    const Case cases[] = {
        {R"({"mode":"original"})", R"({"mode":"original"})", true},
        {R"({"mode":"subject"})", R"({"mode":"subject"})", true},
        {R"({"mode":"manual","zoom":150,"x":50,"y":100})", R"({"mode":"manual","x":50,"y":100,"zoom":150})", true},
        {R"({"mode":"manual","zoom":65535,"x":255,"y":0})", R"({"mode":"manual","x":255,"y":0,"zoom":65535})", true},
        {R"({"mode":"auto"})", "unknown variant `auto`, expected one of `original`, `subject`, `manual`", false},
        {R"({"mode":"manual","zoom":150,"x":50,"y":100,"w":1})", "unknown field `w`", false},
        {R"({"mode":"manual","zoom":150,"x":50})", "missing field `y`", false},
        {R"({"mode":"manual","zoom":65536,"x":50,"y":1})", "invalid value: integer `65536`, expected u16", false},
        {R"({"mode":"manual","zoom":150,"x":256,"y":1})", "invalid value: integer `256`, expected u8", false},
        {R"({"zoom":150})", "missing field `mode`", false},
    };
    for (const Case& c : cases) {
        const auto framing = read_framing(json::parse(c.text));
        ASSERT_EQ(framing.has_value(), c.ok) << c.text << ": " << reason(framing);
        if (c.ok) {
            const json written = write_framing(*framing);
            EXPECT_EQ(written.dump(), c.expected) << c.text;
            // dump() prints signed and unsigned 150 alike, so the number type needs its own check.
            for (const char* key : {"zoom", "x", "y"}) {
                if (written.contains(key)) {
                    EXPECT_TRUE(written[key].is_number_unsigned()) << key;
                }
            }
        } else {
            EXPECT_EQ(reason(framing).substr(0, c.expected.size()), c.expected) << c.text;
        }
    }
}

// Zoom is a percentage and x, y are percentages of the room left over. Zoom 150 gives 640 / 1.5 =
// 426.67, rounded to side 427 with 213 px of room; x 50 gives 106.5, cut to 106, and y 100 gives
// 213. Zoom 400 gives 160, the smallest side reframe_rgb640 accepts.
TEST(PortraitFraming, CropWindowOfEachFraming) {
    struct Case {
        Framing framing;
        CropWindow expected;
        bool ok;
    };
    // A Subject framing carries no mask, so by itself it gives the whole frame. At zoom 100 no
    // room is left and x and y have no effect.
    const Case cases[] = {
        {framing::Original{}, kWholeFrame, true},
        {framing::Subject{}, kWholeFrame, true},
        {framing::Manual{100, 0, 0}, kWholeFrame, true},
        {framing::Manual{100, 100, 100}, kWholeFrame, true},
        {framing::Manual{150, 50, 100}, {427, 106, 213}, true},
        {framing::Manual{400, 100, 100}, {160, 480, 480}, true},
        {framing::Manual{400, 0, 0}, {160, 0, 0}, true},
        {framing::Manual{99, 0, 0}, {}, false},
        {framing::Manual{401, 0, 0}, {}, false},
        {framing::Manual{150, 101, 0}, {}, false},
        {framing::Manual{150, 0, 101}, {}, false},
    };
    for (const Case& c : cases) {
        const auto crop = framing_crop_window(c.framing);
        ASSERT_EQ(crop.has_value(), c.ok) << write_framing(c.framing).dump();
        if (c.ok) {
            EXPECT_EQ(*crop, c.expected) << write_framing(c.framing).dump();
        } else {
            EXPECT_EQ(reason(crop), "Invalid manual portrait framing");
        }
    }
}

}  // namespace
}  // namespace corv
