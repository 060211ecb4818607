/*
 * Tests the readers that turn base64 text or JSON values into bounded byte buffers, down to the
 * exact error sentences. Two pairs of functions run side by side: decode_color_base64 with
 * decode_color_pixels, and read_color_byte_field with read_color_pixel_field, and both members of
 * a pair must give the same bytes or the same error. The size bound is probed at the last accepted
 * length and just past it, for text, for arrays and for binary JSON values.
 */
#include "common/color_bytes.hpp"

#include <random>
#include <span>

#include <gtest/gtest.h>

#include "common/json.hpp"

#include "common/base64.hpp"
#include "common/json_reader.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using test::reason;
using json = nlohmann::json;

TEST(ColorBase64, SentencesOfTheBoundedDecoder) {
    // A null sentence marks a text that must decode. "QQ==" holds the sextets 16 and 16: eight
    // bits give 0x41 and the four left over are zero. In "QR==" the second sextet is 17, so a
    // leftover bit is set and the text is refused as noncanonical. The text of limit + 4
    // characters is still a multiple of four, so only its length can be at fault.
    const std::pair<std::string, const char*> cases[] = {
        {"QQ==", nullptr},
        {"", nullptr},
        {"QR==", "Noncanonical color base64"},
        {"QQ=A", "Invalid color base64 padding"},
        {"QQ==QQ==", "Invalid color base64 padding"},
        {"Q===", "Invalid color base64 byte"},
        {"QQ-_", "Invalid color base64 byte"},
        {"abcde", "Invalid bounded color base64 length"},
        {std::string(kColorBase64TextLimit + 4, 'A'), "Invalid bounded color base64 length"},
        // 21,333,336 characters decode to 16,000,002 bytes.
        {std::string(kColorBase64TextLimit, 'A'), "Color source buffer exceeds16MB"},
    };
    for (const auto& [text, error] : cases) {
        auto r = decode_color_base64(text);
        if (error) EXPECT_EQ(reason(r), error) << text.substr(0, 16);
        else EXPECT_TRUE(r.has_value()) << text.substr(0, 16);
        // The pixels' decoder, which grows its buffer unwritten, answers alike.
        auto pixels = decode_color_pixels(text);
        // Stops here on a mismatch, since the lines below read the value or the error of both
        // results according to r alone.
        ASSERT_EQ(pixels.has_value(), r.has_value()) << text.substr(0, 16);
        if (r) EXPECT_EQ(*pixels, *r) << text.substr(0, 16);
        else EXPECT_EQ(pixels.error(), r.error()) << text.substr(0, 16);
    }
    EXPECT_EQ(*decode_color_base64("QQ=="), std::vector<std::uint8_t>{0x41});
    // 16,000,000 bytes exactly are accepted (the text then ends without padding... 21,333,336 chars
    // minus the last group's two surplus bytes needs "==").
    std::string at_limit(kColorBase64TextLimit - 4, 'A');
    // The 21,333,332 characters before this give 15,999,999 bytes, and "AQ==" adds the single byte
    // 1, which makes 16,000,000.
    at_limit += "AQ==";
    auto ok = decode_color_base64(at_limit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), kColorByteLimit);
}

TEST(ColorByteField, ArraysTextsAndOtherKinds) {
    EXPECT_EQ(*read_color_byte_field(json::parse("[0, 255, 7]")), (std::vector<std::uint8_t>{0, 255, 7}));
    EXPECT_TRUE(read_color_byte_field(json::array())->empty());
    EXPECT_TRUE(read_color_byte_field(json(""))->empty());
    // An integer outside 0 to 255 is an invalid value, whereas 1.0 is an invalid type although it
    // equals a whole number.
    EXPECT_EQ(read_color_byte_field(json::parse("[256]")).error(), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read_color_byte_field(json::parse("[-1]")).error(), "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(read_color_byte_field(json::parse("[1.0]")).error(), "invalid type: floating point `1.0`, expected u8");
    EXPECT_EQ(read_color_byte_field(json(nullptr)).error(),
              "invalid type: null, expected canonical base64 or bounded byte array");
    EXPECT_EQ(read_color_byte_field(json::object()).error(),
              "invalid type: map, expected canonical base64 or bounded byte array");
    EXPECT_EQ(read_color_byte_field(json("abcde")).error(), "Invalid bounded color base64 length");
    // "AAEC/w==" is the text form of the bytes 0, 1, 2, 255. The list mixes arrays, texts and
    // refused values so that the two field readers are compared on success and on failure.
    for (const char* text : {"[0, 255, 7]", "\"AAEC/w==\"", "\"\"", "[256]", "null", "\"QR==\""}) {
        const auto bytes = read_color_byte_field(json::parse(text));
        const auto pixels = read_color_pixel_field(json::parse(text));
        ASSERT_EQ(pixels.has_value(), bytes.has_value()) << text;
        if (bytes) EXPECT_EQ(*pixels, *bytes) << text;
        else EXPECT_EQ(pixels.error(), bytes.error()) << text;
    }
}

TEST(ColorByteField, ArrayBoundBeforeAnyElement) {
    json big = json::array();
    // Resizing the underlying array makes 16,000,001 elements in one step. Were the elements
    // checked before the count, the first null would give a different error.
    big.get_ref<json::array_t&>().resize(kColorByteLimit + 1);  // nulls: never looked at
    EXPECT_EQ(reason(read_color_byte_field(big)), "Color byte array exceeds bound");
}

// Command arguments keep long byte arrays compact; the field reads them as it reads the arrays.
TEST(ColorByteField, CompactByteArrays) {
    JsonReadOptions options;
    options.compact_byte_arrays = true;
    options.byte_array_min_elements = 2;
    const char* const texts[] = {"[0, 255, 7]", "[9, 9]", "[1]", "[1, 256, 3]", "[1, 2, -1]", "[1, 2, 1.0]",
                                 "[1, 2, null]", "[]"};
    for (const char* text : texts) {
        const json packed = *read_json(text, options);
        // The same text read without the options is the reference, so packing must not change the
        // outcome, including which error an element such as 256 or null gives.
        EXPECT_EQ(reason(read_color_byte_field(packed)), reason(read_color_byte_field(*read_json(text)))) << text;
        // Not every text ends up packed: "[1]" and "[]" have fewer than the two elements asked
        // for, and null is no byte.
        if (packed.is_binary()) {
            // The JSON library's binary type derives from the byte vector and adds a subtype; the
            // cast leaves that out of the comparison.
            const auto& bytes = static_cast<const std::vector<std::uint8_t>&>(packed.get_binary());
            EXPECT_EQ(*read_color_byte_field(packed), bytes);
        }
    }
    EXPECT_EQ(*read_color_byte_field(*read_json("[0, 255, 7]", options)), (std::vector<std::uint8_t>{0, 255, 7}));
    // The bound holds for the compact form too: 16,000,001 bytes are refused, 16,000,000 read.
    std::vector<std::uint8_t> bytes(kColorByteLimit + 1, 0);
    EXPECT_EQ(reason(read_color_byte_field(json::binary(bytes))), "Color byte array exceeds bound");
    bytes.pop_back();
    EXPECT_EQ(read_color_byte_field(json::binary(std::move(bytes)))->size(), kColorByteLimit);
}

TEST(ColorBase64, RoundTripsTheEncoder) {
    // The fixed seed gives the same 300 inputs on every run, so a failure can be repeated.
    std::mt19937 rng(45);
    for (int n = 0; n < 300; ++n) {
        // Lengths run from 0 to 199, which takes in the empty buffer and each remainder by three,
        // hence texts with no, one and two padding characters.
        std::vector<std::uint8_t> bytes(rng() % 200);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const std::string text = encode_base64(std::span(bytes));
        auto back = decode_color_base64(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
    }
}

}  // namespace
}  // namespace corv
