#pragma once
// Exact portrait lengths: millimetres as integer millionths, and the exact clearance test of a
// finished stone set.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corv {

// The two sentences of the six-decimal rule: a value that is not a usable length, and one that is
// not on the grid of millionths.
struct ExactLengthSentences {
    std::string_view invalid;
    std::string_view imprecise;
};

// The engine's sentences.
inline constexpr ExactLengthSentences kExactCoordinateSentences{
    "Invalid physical coordinate", "Physical parameters require exact six-decimal precision"};
// The request reader's sentences.
inline constexpr ExactLengthSentences kExactPhysicalValueSentences{
    "Invalid physical value", "Unsupported physical precision; nothing rounded"};

// A finite length of at most 1,000 mm that is exactly n / 1,000,000 for n = length * 1,000,000
// rounded half away from zero: n. Values with more decimals are refused, never rounded.
std::expected<std::int64_t, std::string> to_exact_micro(double millimetres,
                                                        const ExactLengthSentences& sentences = kExactCoordinateSentences);

struct ExactCentre {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// Succeeds when every two centres lie at least hole + gap apart (exactly), checking each centre
// against the earlier ones of the neighbouring buckets only. Fails with "Final exact clearance
// failure; no result released" for a closer pair, a centre outside 0 ... side, or a hole, gap or
// side that is not positive.
std::expected<void, std::string> check_exact_clearance(std::span<const ExactCentre> centres, std::int64_t side,
                                                       std::int64_t hole, std::int64_t gap);

}  // namespace corv
