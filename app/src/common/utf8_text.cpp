#include "common/utf8_text.hpp"

#include <cstdint>
#include <cstring>

namespace corv {

namespace {

bool continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// Width a lead byte announces; 0 for a byte that cannot start a sequence.
std::size_t lead_width(unsigned char byte) noexcept {
    if (byte < 0x80) return 1;
    if (byte >= 0xC2 && byte <= 0xDF) return 2;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xF0 && byte <= 0xF4) return 4;
    return 0;
}

// The second byte's range depends on the lead: it rules out overlong forms, surrogates and code
// points past U+10FFFF.
bool second_byte_fits(unsigned char lead, unsigned char second) noexcept {
    switch (lead) {
        case 0xE0: return second >= 0xA0 && second <= 0xBF;
        case 0xED: return second >= 0x80 && second <= 0x9F;
        case 0xF0: return second >= 0x90 && second <= 0xBF;
        case 0xF4: return second >= 0x80 && second <= 0x8F;
        default: return continuation(second);
    }
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Long texts (cutting sheets, documents) are plain ASCII: skip them eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i == n) break;
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t width = lead_width(lead);
        if (width == 1) {
            ++i;
            continue;
        }
        if (width == 0) return Utf8Fault{i, 1};
        // Check the continuation bytes one by one; the fault's length is how far the sequence got.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= n) return Utf8Fault{i, std::nullopt};
            const auto byte = static_cast<unsigned char>(bytes[i + k]);
            const bool fits = k == 1 ? second_byte_fits(lead, byte) : continuation(byte);
            if (!fits) return Utf8Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
    if (fault.error_length) {
        return "invalid utf-8 sequence of " + std::to_string(*fault.error_length) + " bytes from index " +
               std::to_string(fault.valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto fault = find_utf8_fault(bytes);
        if (!fault) {
            out.append(bytes);
            break;
        }
        out.append(bytes.substr(0, fault->valid_up_to));
        out.append(kReplacement);
        if (!fault->error_length) break;  // the rest is one unfinished sequence
        bytes.remove_prefix(fault->valid_up_to + *fault->error_length);
    }
    return out;
}

std::size_t utf8_scalar_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::size_t utf16_length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace corv
