/*
 * Turns a colour byte field into bytes, either as a vector or as a pixel buffer. Both text
 * decoders first bound the text length, then size their output from it, decode in place through
 * one shared helper and trim to the count written. The field readers choose by JSON kind: text
 * goes to the matching decoder, an array is bounded and read element by element, and other kinds
 * are refused.
 */
#include "common/color_bytes.hpp"

#include "common/json.hpp"

#include "common/base64.hpp"

namespace corv {

namespace {

// Must run before any output is sized, since it is what bounds the allocation.
std::expected<void, std::string> check_color_base64_length(std::string_view text) {
    if (text.size() > kColorBase64TextLimit || text.size() % 4 != 0)
        return std::unexpected(std::string("Invalid bounded color base64 length"));
    return {};
}

// Decodes into `out`, which has room for base64_decoded_length(text) bytes, and answers how many
// bytes it wrote.
std::expected<std::size_t, std::string> decode_color_into(std::string_view text, std::uint8_t* out) {
    auto n = decode_base64_strict_into(text, out);
    if (!n) {
        // The strict codec checks the groups in the same order; only the sentences differ.
        const std::string& e = n.error();
        // Matched by the codec's exact wording: a sentence changed there would fall through to the
        // byte error below.
        if (e == "Invalid base64 padding") return std::unexpected(std::string("Invalid color base64 padding"));
        if (e == "Noncanonical base64") return std::unexpected(std::string("Noncanonical color base64"));
        if (e == "Invalid base64 length") return std::unexpected(std::string("Invalid bounded color base64 length"));
        return std::unexpected(std::string("Invalid color base64 byte"));
    }
    // The text limit alone is not enough: 21,333,336 characters are 5,333,334 groups, which
    // without padding decode to 16,000,002 bytes.
    if (*n > kColorByteLimit) return std::unexpected(std::string("Color source buffer exceeds16MB"));
    return *n;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_color_base64(std::string_view text) {
    if (auto checked = check_color_base64_length(text); !checked) return std::unexpected(std::move(checked.error()));
    std::vector<std::uint8_t> out(base64_decoded_length(text));
    auto n = decode_color_into(text, out.data());
    if (!n) return std::unexpected(std::move(n.error()));
    // Drops whatever room the decoder did not fill, so size() is the true byte count.
    out.resize(*n);
    return out;
}

std::expected<ByteBuffer, std::string> decode_color_pixels(std::string_view text) {
    if (auto checked = check_color_base64_length(text); !checked) return std::unexpected(std::move(checked.error()));
    ByteBuffer out;
    auto n = decode_color_into(text, out.grow_unwritten(base64_decoded_length(text)));
    if (!n) return std::unexpected(std::move(n.error()));
    out.resize(*n);
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> read_color_byte_field(const nlohmann::json& v, RepeatCursor at) {
    if (v.is_string()) return decode_color_base64(v.get_ref<const std::string&>());
    if (json_is_array(v)) {
        if (json_array_size(v) > kColorByteLimit) return std::unexpected(std::string("Color byte array exceeds bound"));
        return read_u8_sequence(v, at);
    }
    return std::unexpected(invalid_type(v, "canonical base64 or bounded byte array"));
}


std::expected<ByteBuffer, std::string> read_color_pixel_field(const nlohmann::json& v, RepeatCursor at) {
    // Text is decoded straight into the pixel buffer, without the intermediate vector that arrays
    // go through below.
    if (v.is_string()) return decode_color_pixels(v.get_ref<const std::string&>());
    auto bytes = read_color_byte_field(v, at);  // a byte array or a refusal; arrays are read slowly anyway
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return ByteBuffer(*bytes);
}

}  // namespace corv
