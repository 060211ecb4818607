#pragma once
// Comparing and checking the short texts of stone records (member names, identities, owners) in a
// few word reads rather than a call or a loop over their bytes: the repair's checks read them for
// every one of up to 50,000 records.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corv {

[[gnu::always_inline]] inline std::uint64_t load_word64(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

[[gnu::always_inline]] inline std::uint32_t load_word32(const char* at) {
    std::uint32_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// Equal texts: the sizes, then two overlapping reads that together cover the text where it fits.
[[gnu::always_inline]] inline bool same_short_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    if (n >= 8) {
        if (n > 16) return std::memcmp(x, y, n) == 0;
        return load_word64(x) == load_word64(y) && load_word64(x + n - 8) == load_word64(y + n - 8);
    }
    if (n >= 4) return load_word32(x) == load_word32(y) && load_word32(x + n - 4) == load_word32(y + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// Whether none of the eight bytes of `w` is a control byte, a byte of 0x80 or above, '"' or '\\'.
// The zero-byte tests below may misplace a hit, but never invent one or miss one.
[[gnu::always_inline]] inline bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    const std::uint64_t q = w ^ (kOnes * 0x22);
    const std::uint64_t quote = (q - kOnes) & ~q & kHighs;
    const std::uint64_t s = w ^ (kOnes * 0x5C);
    const std::uint64_t slash = (s - kOnes) & ~s & kHighs;
    return ((w & kHighs) | control | quote | slash) == 0;
}

// Whether a text is printable ASCII without quote or backslash: the JSON writer copies such a text
// as it is between its quotes.
[[gnu::always_inline]] inline bool is_plain_json_text(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n >= 8) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (!plain_word(load_word64(p + i))) return false;
        }
        return i == n || plain_word(load_word64(p + n - 8));
    }
    if (n >= 4) return plain_word(load_word32(p) | std::uint64_t{load_word32(p + n - 4)} << 32);
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<unsigned char>(p[i]);
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') return false;
    }
    return true;
}

}  // namespace corv
