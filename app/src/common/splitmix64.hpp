#pragma once
// SplitMix64: the 64-bit finaliser that hashes a key, and the seeded stream of draws built on it.
// Layouts drawn from one seed must come out the same on every machine and in every build, so the
// stream is pinned here once and every generator that promises a seeded layout uses it.

#include <cstdint>

namespace corv {

inline constexpr std::uint64_t kSplitMix64Increment = 0x9E3779B97F4A7C15ULL;

// The finaliser alone (shifts 30, 27, 31): a bijection of 64-bit words that spreads every input bit.
constexpr std::uint64_t splitmix64_finalize(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One step of the stream from state `z`: the finaliser of z plus the increment (wrapping). Also the
// usual one-call hash of a word.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) noexcept {
    return splitmix64_finalize(z + kSplitMix64Increment);
}

// The top 53 bits of a word as a double in [0, 1).
constexpr double splitmix64_unit(std::uint64_t word) noexcept {
    return static_cast<double>(word >> 11) * 0x1.0p-53;
}

// The stream: the state starts at the seed, each draw advances it by the increment and returns the
// finalised state. A draw changes everything after it, so callers draw only when a step is taken.
class SplitMix64 {
public:
    constexpr explicit SplitMix64(std::uint64_t seed) noexcept : state_(seed) {}

    // Always inline: generators draw several times an attempt, and out of line the call costs about
    // as much as the draw.
    [[gnu::always_inline]] constexpr std::uint64_t next() noexcept {
        state_ += kSplitMix64Increment;
        return splitmix64_finalize(state_);
    }
    // The next draw as a uniform double in [0, 1).
    [[gnu::always_inline]] constexpr double next_unit() noexcept { return splitmix64_unit(next()); }
    // Passes over n draws, as n calls of next() would: a draw depends on its place in the stream alone.
    constexpr void skip(std::uint64_t n) noexcept { state_ += n * kSplitMix64Increment; }

private:
    std::uint64_t state_;
};

}  // namespace corv
