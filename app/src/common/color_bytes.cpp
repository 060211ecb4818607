#include "common/color_bytes.hpp"

#include "common/json.hpp"

#include "common/base64.hpp"

namespace corv {

std::expected<std::vector<std::uint8_t>, std::string> decode_color_base64(std::string_view text) {
    if (text.size() > kColorBase64TextLimit || text.size() % 4 != 0)
        return std::unexpected(std::string("Invalid bounded color base64 length"));
    std::vector<std::uint8_t> out(base64_decoded_length(text));
    auto n = decode_base64_strict_into(text, out.data());
    if (!n) {
        // The strict codec checks the groups in the same order; only the sentences differ.
        const std::string& e = n.error();
        if (e == "Invalid base64 padding") return std::unexpected(std::string("Invalid color base64 padding"));
        if (e == "Noncanonical base64") return std::unexpected(std::string("Noncanonical color base64"));
        if (e == "Invalid base64 length") return std::unexpected(std::string("Invalid bounded color base64 length"));
        return std::unexpected(std::string("Invalid color base64 byte"));
    }
    if (*n > kColorByteLimit) return std::unexpected(std::string("Color source buffer exceeds16MB"));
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

}  // namespace corv
