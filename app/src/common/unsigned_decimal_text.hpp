#pragma once
// Reading an unsigned decimal number from text, as order-tree index segments and the library's
// catalog revisions are written, and in the one written form of release versions and signed sizes.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corv {

// An optional single "+" and one or more ASCII digits whose value fits 64 bits; nothing for any
// other text (signs, spaces, other bytes, overflow).
std::optional<std::uint64_t> read_unsigned_decimal(std::string_view text) noexcept;

// One or more ASCII digits without a sign or a leading zero ("0" itself is one) whose value fits 64
// bits; nothing for any other text.
std::optional<std::uint64_t> read_canonical_unsigned_decimal(std::string_view text) noexcept;

}  // namespace corv
