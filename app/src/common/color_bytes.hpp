#pragma once
// The colour byte field: pixels or a mask given either as canonical base64 text or as a JSON array
// of byte values, both bounded to 16,000,000 bytes. Shared by the prepared-source request and the
// colour uploads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/byte_buffer.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::size_t kColorByteLimit = 16'000'000;
inline constexpr std::size_t kColorBase64TextLimit = 21'333'336;

// Bounded canonical base64. Failures: "Invalid bounded color base64 length", "Invalid color base64
// padding", "Invalid color base64 byte", "Noncanonical color base64", "Color source buffer
// exceeds16MB" (more than 16,000,000 decoded bytes).
std::expected<std::vector<std::uint8_t>, std::string> decode_color_base64(std::string_view text);
// The same, for pixels: decoded into a buffer that is handed on whole.
std::expected<ByteBuffer, std::string> decode_color_pixels(std::string_view text);

// A JSON text is decoded as above (its failure is the reason); an array of more than 16,000,000
// elements fails with "Color byte array exceeds bound" before any element is read, otherwise each
// element must be a u8; any other kind fails as an invalid type with the expected-type text
// "canonical base64 or bounded byte array".
std::expected<std::vector<std::uint8_t>, std::string> read_color_byte_field(const nlohmann::json& v,
                                                                            RepeatCursor at = {});
// The same, for pixels.
std::expected<ByteBuffer, std::string> read_color_pixel_field(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
