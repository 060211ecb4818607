/*
 * Accumulates digits left to right in 64 bits; the canonical reader screens the spelling first,
 * then delegates.
 */
#include "common/unsigned_decimal_text.hpp"

#include <limits>

namespace corv {

std::optional<std::uint64_t> read_unsigned_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 gives exactly the maximum, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> read_canonical_unsigned_decimal(std::string_view text) noexcept {
    if (text.empty() || text.front() == '+' || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    return read_unsigned_decimal(text);
}

}  // namespace corv
