/*
 * Checks how artwork bytes become a library entry: a MIME type, dimensions, a transparency flag
 * and a PNG thumbnail held within a bounded box. Test images are built in memory and passed to
 * describe_artwork_for_library with a cancel flag, and the resulting thumbnail is decoded again so
 * that its size and pixels can be compared. The sizing and type helpers are also called directly,
 * and refusals are compared by their exact text.
 */
#include "library/artwork_summary.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "library/intake_fixture.hpp"

namespace corv::library_test {
namespace {

// The sizes follow the smallest of 380 / width, 260 / height and 1, so 100 x 50 is not enlarged.
// 4000 x 2000 takes 380 / 4000 = 0.095 and gives 380 x 190. For 1 x 3000 the height decides, and a
// width of about 0.09 is raised to 1.
TEST(ArtworkSummary, ThumbnailSizes) {
    const struct {
        std::uint32_t width, height, thumb_width, thumb_height;
    } cases[] = {{4000, 2000, 380, 190}, {100, 50, 100, 50}, {1, 3000, 1, 260}, {3000, 1, 380, 1}, {0, 0, 1, 1}};
    for (const auto& c : cases) {
        const ThumbnailSize size = artwork_thumbnail_size(c.width, c.height);
        EXPECT_EQ(size.width, c.thumb_width) << c.width << " x " << c.height;
        EXPECT_EQ(size.height, c.thumb_height) << c.width << " x " << c.height;
    }
}

TEST(ArtworkSummary, DescribesEachFormat) {
    const struct {
        std::uint32_t width, height, thumb_width, thumb_height;
    } sizes[] = {{4000, 2000, 380, 190}, {100, 50, 100, 50}, {1, 3000, 1, 260}};
    // JPEG is lossy, so a channel may drift by up to 6 levels; the PNG and WebP cases must give
    // the colour back exactly.
    const struct {
        const char* format;
        const char* mime;
        int tolerance;
    } formats[] = {{"png", "image/png", 0}, {"jpeg", "image/jpeg", 6}, {"webp", "image/webp", 0}};
    for (const auto& f : formats) {
        for (const auto& s : sizes) {
            const std::string bytes = solid_image(f.format, s.width, s.height);
            const auto summary = describe_artwork_for_library(bytes, make_cancel_flag());
            ASSERT_TRUE(summary) << f.format << " " << s.width << ": " << summary.error();
            EXPECT_EQ(summary->meta.width, s.width);
            EXPECT_EQ(summary->meta.height, s.height);
            EXPECT_EQ(summary->meta.mime, f.mime);
            EXPECT_FALSE(summary->meta.has_transparency);
            const auto image = decode_png(summary->thumbnail_png);
            // A wrong size has to stop the test here, because the pixel read below takes its
            // position from these dimensions.
            ASSERT_EQ(image.width, s.thumb_width) << f.format << " " << s.width;
            ASSERT_EQ(image.height, s.thumb_height) << f.format << " " << s.width;
            // Averaging one colour keeps it.
            const std::uint8_t* middle = image.at(image.width / 2, image.height / 2);
            EXPECT_LE(std::abs(middle[0] - 200), f.tolerance) << f.format;
            EXPECT_LE(std::abs(middle[1] - 40), f.tolerance) << f.format;
            EXPECT_LE(std::abs(middle[2] - 90), f.tolerance) << f.format;
            EXPECT_EQ(middle[3], 255);
        }
    }
}

TEST(ArtworkSummary, AveragesByArea) {
    // 760 x 2 halves to 380 x 1: each target pixel averages two opaque red and two transparent
    // blue pixels, and colour is weighed by alpha.
    test::Bytes rgba(760 * 2 * 4);
    for (std::size_t x = 0; x < 760; ++x) {
        for (std::size_t y = 0; y < 2; ++y) {
            std::uint8_t* p = rgba.data() + (y * 760 + x) * 4;
            if (x % 2 == 0) {
                p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
            } else {
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 0;  // transparent blue lends no colour
            }
        }
    }
    const auto summary = describe_artwork_for_library(as_text(test::encode_rgba_png(760, 2, rgba)), make_cancel_flag());
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->meta.has_transparency);
    const auto image = decode_png(summary->thumbnail_png);
    ASSERT_EQ(image.width, 380u);
    ASSERT_EQ(image.height, 1u);
    // Target pixel 17 covers source columns 34 and 35 in both rows. Its alpha is (255 + 0 + 255 +
    // 0) / 4 = 127.5, rounded to 128. Red stays 255 because the blue pixels weigh nothing; an
    // unweighted average would mix both colours at about half strength.
    const std::uint8_t* p = image.at(17, 0);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 128);
}

TEST(ArtworkSummary, SniffsTheType) {
    const std::string png_signature("\x89PNG\r\n\x1A\n", 8);
    EXPECT_EQ(sniff_artwork_mime(png_signature), "image/png");
    // WebP is the answer for bytes that match neither PNG nor JPEG, so a signature one byte short
    // lands there instead of failing.
    EXPECT_EQ(sniff_artwork_mime(png_signature.substr(0, 7)), "image/webp");
    EXPECT_EQ(sniff_artwork_mime("\xFF\xD8\xFF"), "image/jpeg");
    EXPECT_EQ(sniff_artwork_mime("\xFF\xD8"), "image/webp");
    EXPECT_EQ(sniff_artwork_mime("RIFF\0\0\0\0WEBP"), "image/webp");
    EXPECT_EQ(artwork_extension_for_mime("image/jpeg"), "jpg");
    EXPECT_EQ(artwork_extension_for_mime("image/webp"), "webp");
    // The extension falls back to png for a type it does not know, unlike the sniffing fallback
    // above.
    EXPECT_EQ(artwork_extension_for_mime("image/gif"), "png");
}

TEST(ArtworkSummary, ImporterRefusalsPassUnchanged) {
    const std::string source = solid_image("png", 4, 4);
    test::Bytes png(source.begin(), source.end());
    const test::Bytes actl = test::png_chunk("acTL", test::Bytes(8, 0));
    // Offset 33 is the 8-byte signature plus the 25-byte IHDR chunk: length 4, type 4, data 13 and
    // CRC 4. An acTL chunk must stand before the image data to mark a PNG as animated.
    png.insert(png.begin() + 33, actl.begin(), actl.end());  // after the signature and IHDR
    const auto animated = describe_artwork_for_library(as_text(png), make_cancel_flag());
    ASSERT_FALSE(animated);
    EXPECT_EQ(animated.error(), "Choose static artwork before native import");

    const auto text = describe_artwork_for_library("not an image", make_cancel_flag());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "Choose PNG, JPEG or WebP artwork");

    // The image itself is acceptable, so the raised flag is the sole reason for this refusal.
    const CancelFlag raised = make_cancel_flag();
    raise_cancel_flag(raised);
    const auto cancelled = describe_artwork_for_library(solid_image("png", 4, 4), raised);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Native artwork import cancelled");
}

}  // namespace
}  // namespace corv::library_test
