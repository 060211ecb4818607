#include "common/base64.hpp"

#include <array>

namespace cv {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::string_view kInvalidLength = "Invalid base64 length";
constexpr std::string_view kInvalidPadding = "Invalid base64 padding";
constexpr std::string_view kInvalidByte = "Invalid base64 byte";
constexpr std::string_view kNoncanonical = "Noncanonical base64";

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNotInAlphabet;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// One table per position of a group, each holding the 6-bit value already shifted into its
// place of the 24-bit group, so a whole group is four lookups ORed together. A character
// outside the alphabet ("=" included) sets a bit above the 24 data bits.
constexpr std::uint32_t kBadBit = 0x01000000u;

constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (std::size_t c = 0; c < 256; ++c)
        t[c] = kValues[c] == kNotInAlphabet ? kBadBit : static_cast<std::uint32_t>(kValues[c]) << shift;
    return t;
}
constexpr std::array<std::uint32_t, 256> kShift18 = make_shifted(18);
constexpr std::array<std::uint32_t, 256> kShift12 = make_shifted(12);
constexpr std::array<std::uint32_t, 256> kShift6 = make_shifted(6);
constexpr std::array<std::uint32_t, 256> kShift0 = make_shifted(0);

inline std::uint32_t group_word(const unsigned char* p) {
    return kShift18[p[0]] | kShift12[p[1]] | kShift6[p[2]] | kShift0[p[3]];
}

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Decodes (Write) or only checks a text. Writes at most base64_decoded_length(text) bytes, and
// the last group only once it has passed every check.
template <bool Write>
std::expected<std::size_t, std::string> decode(std::string_view text, std::uint8_t* out) {
    if (text.size() % 4 != 0) return fail(kInvalidLength);
    if (text.empty()) return 0;

    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    std::uint8_t* o = out;

    // Every group but the last: no padding allowed at all.
    for (std::size_t g = 0; g + 1 < groups; ++g, p += 4) {
        const std::uint32_t w = group_word(p);
        if (w & kBadBit) [[unlikely]] {
            // Padding is checked before the characters: "=" in the third or fourth place of a
            // group that is not the last is a padding fault, anywhere else an alphabet fault.
            if (p[2] == '=' || p[3] == '=') return fail(kInvalidPadding);
            return fail(kInvalidByte);
        }
        if constexpr (Write) {
            o[0] = static_cast<std::uint8_t>(w >> 16);
            o[1] = static_cast<std::uint8_t>(w >> 8);
            o[2] = static_cast<std::uint8_t>(w);
            o += 3;
        }
    }

    // The last group may end in "=" or "==".
    int pads = 0;
    if (p[2] == '=') {
        if (p[3] != '=') return fail(kInvalidPadding);
        pads = 2;
    } else if (p[3] == '=') {
        pads = 1;
    }
    const std::uint8_t v0 = kValues[p[0]];
    const std::uint8_t v1 = kValues[p[1]];
    const std::uint8_t v2 = pads < 2 ? kValues[p[2]] : 0;
    const std::uint8_t v3 = pads < 1 ? kValues[p[3]] : 0;
    if (v0 == kNotInAlphabet || v1 == kNotInAlphabet || v2 == kNotInAlphabet || v3 == kNotInAlphabet)
        return fail(kInvalidByte);
    if ((pads == 2 && (v1 & 0x0F) != 0) || (pads == 1 && (v2 & 0x03) != 0)) return fail(kNoncanonical);

    const std::uint32_t w = (std::uint32_t{v0} << 18) | (std::uint32_t{v1} << 12) | (std::uint32_t{v2} << 6) | v3;
    if constexpr (Write) {
        o[0] = static_cast<std::uint8_t>(w >> 16);
        if (pads < 2) o[1] = static_cast<std::uint8_t>(w >> 8);
        if (pads < 1) o[2] = static_cast<std::uint8_t>(w);
    }
    return groups * 3 - static_cast<std::size_t>(pads);
}

}  // namespace

std::size_t base64_decoded_length(std::string_view text) noexcept {
    const std::size_t full = text.size() / 4 * 3;
    if (text.size() % 4 != 0 || text.empty()) return full;
    std::size_t pads = 0;
    if (text.back() == '=') {
        pads = 1;
        if (text[text.size() - 2] == '=') pads = 2;
    }
    return full - pads;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    auto decoded = decode_base64_strict_append(text, bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return bytes;
}

std::expected<std::size_t, std::string> decode_base64_strict_into(std::string_view text, std::uint8_t* out) {
    return decode<true>(text, out);
}

std::expected<std::size_t, std::string> decode_base64_strict_append(std::string_view text,
                                                                    std::vector<std::uint8_t>& out) {
    // A text of the wrong length never grows the buffer.
    if (text.size() % 4 != 0) return fail(kInvalidLength);
    const std::size_t old_size = out.size();
    out.resize(old_size + base64_decoded_length(text));
    auto decoded = decode<true>(text, out.data() + old_size);
    out.resize(decoded ? old_size + *decoded : old_size);
    return decoded;
}

std::expected<std::size_t, std::string> check_base64_strict(std::string_view text) {
    return decode<false>(text, nullptr);
}

std::size_t base64_encoded_length(std::size_t byte_count) noexcept { return (byte_count + 2) / 3 * 4; }

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    const std::size_t old_size = out.size();
    out.resize(old_size + base64_encoded_length(bytes.size()));
    char* o = out.data() + old_size;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3, o += 4) {
        const std::uint32_t w = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        o[0] = kAlphabet[w >> 18];
        o[1] = kAlphabet[(w >> 12) & 0x3F];
        o[2] = kAlphabet[(w >> 6) & 0x3F];
        o[3] = kAlphabet[w & 0x3F];
    }
    if (n == 1) {
        const std::uint32_t w = std::uint32_t{p[0]} << 16;
        o[0] = kAlphabet[w >> 18];
        o[1] = kAlphabet[(w >> 12) & 0x3F];
        o[2] = '=';
        o[3] = '=';
    } else if (n == 2) {
        const std::uint32_t w = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
        o[0] = kAlphabet[w >> 18];
        o[1] = kAlphabet[(w >> 12) & 0x3F];
        o[2] = kAlphabet[(w >> 6) & 0x3F];
        o[3] = '=';
    }
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text;
    append_base64(text, bytes);
    return text;
}

std::string encode_base64_string(std::span<const std::uint8_t> bytes) { return encode_base64(bytes); }

}  // namespace cv
