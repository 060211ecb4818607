#include "common/base64.hpp"

#include <array>

#include "common/bulk_base64.hpp"
#include "common/cpu_features.hpp"
#include "common/failure.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORV_BASE64_X86 1
#endif

namespace corv {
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

// A bulk kernel decodes whole blocks from the start of `chars` characters that hold no padding
// and no last group, stopping before the first block with a character outside the alphabet, and
// returns how many characters it decoded; the scalar loop then finishes the text and, on a fault,
// finds the group and the sentence exactly as if it had run alone. With out == nullptr it only
// checks. Each block stores a few bytes past its own output, so kernels keep a margin of unread
// characters in front of them: the bytes they overwrite then belong to later groups.
using BulkKernel = std::size_t (*)(const unsigned char* p, std::size_t chars, std::uint8_t* out);

#ifdef CORV_BASE64_X86

// Validation by nibble classes: a character's low and high nibbles each pick a class mask, and a
// character is outside the alphabet exactly when the two masks share a bit. The value is then
// the character plus an offset picked by the high nibble ('/' shares its nibble with '+', so it
// borrows the row below).
constexpr std::array<std::int8_t, 16> kLowClass = {0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                   0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A};
constexpr std::array<std::int8_t, 16> kHighClass = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                                    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
constexpr std::array<std::int8_t, 16> kOffset = {0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((target("ssse3"))) std::size_t bulk_ssse3(const unsigned char* p, std::size_t chars,
                                                         std::uint8_t* out) {
    const __m128i low_class = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowClass.data()));
    const __m128i high_class = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighClass.data()));
    const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOffset.data()));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i slash = _mm_set1_epi8('/');
    const __m128i pair_weights = _mm_set1_epi32(0x01400140);
    const __m128i quad_weights = _mm_set1_epi32(0x00011000);
    const __m128i to_bytes = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);

    constexpr std::size_t kBlock = 16;
    std::size_t done = 0;
    for (; chars - done >= 2 * kBlock; done += kBlock) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + done));
        const __m128i hi = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
        const __m128i lo = _mm_and_si128(v, nibble);
        const __m128i bad = _mm_and_si128(_mm_shuffle_epi8(low_class, lo), _mm_shuffle_epi8(high_class, hi));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xFFFF) break;
        if (out == nullptr) continue;
        const __m128i roll = _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(v, slash), hi));
        const __m128i values = _mm_add_epi8(v, roll);
        const __m128i words = _mm_madd_epi16(_mm_maddubs_epi16(values, pair_weights), quad_weights);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done / 4 * 3), _mm_shuffle_epi8(words, to_bytes));
    }
    return done;
}

__attribute__((target("avx2"))) std::size_t bulk_avx2(const unsigned char* p, std::size_t chars,
                                                       std::uint8_t* out) {
    const __m256i low_class =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowClass.data())));
    const __m256i high_class =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighClass.data())));
    const __m256i offsets =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kOffset.data())));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i pair_weights = _mm256_set1_epi32(0x01400140);
    const __m256i quad_weights = _mm256_set1_epi32(0x00011000);
    const __m256i to_bytes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i pack_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

    constexpr std::size_t kBlock = 32;
    std::size_t done = 0;
    for (; chars - done >= 2 * kBlock; done += kBlock) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
        const __m256i lo = _mm256_and_si256(v, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_class, lo), _mm256_shuffle_epi8(high_class, hi))) break;
        if (out == nullptr) continue;
        const __m256i roll = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hi));
        const __m256i values = _mm256_add_epi8(v, roll);
        const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pair_weights), quad_weights);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, to_bytes), pack_lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done / 4 * 3), packed);
    }
    return done;
}

#endif

BulkKernel kernel_for(base64_kernels::Kernel kernel) noexcept {
#ifdef CORV_BASE64_X86
    switch (kernel) {
        case base64_kernels::Kernel::avx2: return &bulk_avx2;
        case base64_kernels::Kernel::ssse3: return &bulk_ssse3;
        case base64_kernels::Kernel::scalar: break;
    }
#else
    (void)kernel;
#endif
    return nullptr;
}

BulkKernel best_kernel() noexcept {
    static const BulkKernel best = [] {
        if (base64_kernels::supported(base64_kernels::Kernel::avx2)) return kernel_for(base64_kernels::Kernel::avx2);
        if (base64_kernels::supported(base64_kernels::Kernel::ssse3)) return kernel_for(base64_kernels::Kernel::ssse3);
        return BulkKernel{nullptr};
    }();
    return best;
}

// Decodes (Write) or only checks a text. Writes at most base64_decoded_length(text) bytes, and
// the last group only once it has passed every check.
template <bool Write>
std::expected<std::size_t, std::string> decode(std::string_view text, std::uint8_t* out, BulkKernel bulk) {
    if (text.size() % 4 != 0) return fail(kInvalidLength);
    if (text.empty()) return 0;

    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    std::uint8_t* o = out;

    // The kernel never sees the last group, the only one that may hold padding.
    std::size_t g = 0;
    if (bulk != nullptr) {
        const std::size_t done = bulk(p, text.size() - 4, Write ? out : nullptr);
        g = done / 4;
        p += done;
        if constexpr (Write) o += g * 3;
    }

    // Every group but the last: no padding allowed at all.
    for (; g + 1 < groups; ++g, p += 4) {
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
    return decode<true>(text, out, best_kernel());
}

std::expected<std::size_t, std::string> decode_base64_strict_append(std::string_view text,
                                                                    std::vector<std::uint8_t>& out) {
    // A text of the wrong length never grows the buffer.
    if (text.size() % 4 != 0) return fail(kInvalidLength);
    const std::size_t old_size = out.size();
    out.resize(old_size + base64_decoded_length(text));
    auto decoded = decode<true>(text, out.data() + old_size, best_kernel());
    out.resize(decoded ? old_size + *decoded : old_size);
    return decoded;
}

std::expected<std::size_t, std::string> decode_base64_strict_append(std::string_view text, ByteBuffer& out) {
    if (text.size() % 4 != 0) return fail(kInvalidLength);
    const std::size_t old_size = out.size();
    auto decoded = decode<true>(text, out.grow_unwritten(base64_decoded_length(text)), best_kernel());
    out.resize(decoded ? old_size + *decoded : old_size);
    return decoded;
}

std::expected<std::size_t, std::string> check_base64_strict(std::string_view text) {
    return decode<false>(text, nullptr, best_kernel());
}

namespace base64_kernels {

bool supported(Kernel kernel) noexcept {
#ifdef CORV_BASE64_X86
    __builtin_cpu_init();
    switch (kernel) {
        case Kernel::scalar: return true;
        case Kernel::ssse3: return __builtin_cpu_supports("ssse3");
        case Kernel::avx2: return cpu_has_avx2();
    }
    return false;
#else
    return kernel == Kernel::scalar;
#endif
}

std::expected<std::size_t, std::string> decode_into_with(Kernel kernel, std::string_view text, std::uint8_t* out) {
    return decode<true>(text, out, kernel_for(kernel));
}

std::expected<std::size_t, std::string> check_with(Kernel kernel, std::string_view text) {
    return decode<false>(text, nullptr, kernel_for(kernel));
}

}  // namespace base64_kernels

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

}  // namespace corv
