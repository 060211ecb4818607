#pragma once
// SplitMix64: the 64-bit finaliser that hashes a key, and the seeded stream of draws built on it.
// Layouts drawn from one seed must come out the same on every machine and in every build, so the
// stream is pinned here once and every generator that promises a seeded layout uses it.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// The draws whose top 53 bits m (the part a uniform value is made of) lie in [low, low + span]. A
// window with low of 2^53 or more holds no draw.
struct DrawWindow {
    std::uint64_t low = 0;
    std::uint64_t span = 0;

    constexpr bool contains(std::uint64_t word) const noexcept { return (word >> 11) - low <= span; }
};

inline constexpr std::uint64_t kDrawValues = std::uint64_t{1} << 53;

// The window between two monotone tests of m: `before(m)` holds for every m below the window and
// `after(m)` for every m above it, and neither inside. Found by bisection, so a caller can give the
// very steps its loop rounds a draw with and the window keeps exactly the draws that pass them.
template <class Before, class After>
constexpr DrawWindow draw_window_between(Before&& before, After&& after) {
    // The first m not before the window, then the first m after it (both in [0, 2^53]).
    std::uint64_t low = 0;
    std::uint64_t high = kDrawValues;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (before(mid)) low = mid + 1; else high = mid;
    }
    const std::uint64_t first = low;
    high = kDrawValues;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (after(mid)) high = mid; else low = mid + 1;
    }
    if (first >= low) return DrawWindow{kDrawValues, 0};
    return DrawWindow{first, low - 1 - first};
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
    // The draw n places ahead (n >= 1), without moving the stream.
    [[gnu::always_inline]] constexpr std::uint64_t ahead(std::uint64_t n) const noexcept {
        return splitmix64_finalize(state_ + n * kSplitMix64Increment);
    }

private:
    std::uint64_t state_;
};

// An attempt's first draw inside one window and its second inside another, tested without a branch.
struct DrawWindowPair {
    DrawWindow first;
    DrawWindow second;

    constexpr bool operator()(std::uint64_t a, std::uint64_t b) const noexcept {
        return first.contains(a) & second.contains(b);
    }
};

// An attempt's first draw inside the window of its second draw's band: the second draws whose top
// `Bits` bits are k make band k, and `windows` holds one window for each band. A loop whose reach is
// round, or follows a shape's rows, keeps the first draws of each band to that band's part of the
// reach, where one window across the whole reach takes in its corners; and the one test of the two
// draws costs what two windows do.
template <unsigned Bits>
struct DrawWindowBands {
    static_assert(Bits >= 1 && Bits <= 16);
    static constexpr std::size_t kBands = std::size_t{1} << Bits;
    // The top 53 bits m of band k's second draws are [first_of(k), last_of(k)].
    static constexpr std::uint64_t first_of(std::size_t k) noexcept { return std::uint64_t{k} << (53 - Bits); }
    static constexpr std::uint64_t last_of(std::size_t k) noexcept { return first_of(k + 1) - 1; }

    const DrawWindow* windows;  // kBands of them

    constexpr bool operator()(std::uint64_t a, std::uint64_t b) const noexcept {
        return windows[b >> (64 - Bits)].contains(a);
    }
};

// A seeded attempt loop whose attempts mostly end on their first two draws: each attempt whose first
// draw falls outside one window, or its second outside another, ends there, after taking `stride`
// draws in all (at least two). Which attempts those are is found `Attempts` at a time, without a branch
// for each: whether a draw falls inside is a coin the branch predictor cannot learn, and a loop that
// branches on every attempt pays a pipeline refill for about every fourth one. What was found stays
// good while every attempt taken further also ends after `stride` draws; one that draws more calls
// realign(), and the rest of its block is found again. Four by default: that rest is then shorter,
// and the effect composition, whose attempts in reach all draw more, took 7 % less time than with
// eight. A loop that hands on many attempts that end on their stride (the Scatter run's, around a
// shape) gains from eight: fewer blocks, and fewer of them empty, to branch on.
//
// Whether an attempt's first two draws let it go further is `Inside`'s answer, taken for every attempt
// of a block: by default the two windows, or any test of the two draws that takes no branch.
template <unsigned Attempts = 4, class Inside = DrawWindowPair>
class AttemptLookahead {
public:
    static constexpr unsigned kAttempts = Attempts;
    static_assert(Attempts >= 1 && Attempts <= 16);

    constexpr AttemptLookahead(DrawWindow first, DrawWindow second, std::uint64_t stride) noexcept
        requires std::is_same_v<Inside, DrawWindowPair>
        : inside_test_{first, second}, stride_(stride) {}
    constexpr AttemptLookahead(Inside inside, std::uint64_t stride) noexcept
        : inside_test_(inside), stride_(stride) {}

    // With the stream at attempt `attempt`'s first draw: the first attempt in [attempt, end) whose
    // first two draws fall inside their windows, the stream moved to its first draw; or `end`, the
    // stream moved past every attempt before it.
    [[gnu::always_inline]] std::uint64_t next(SplitMix64& draws, std::uint64_t attempt, std::uint64_t end) noexcept {
        for (;;) {
            if (attempt >= known_end_) {
                if (attempt >= end) return end;
                known_from_ = attempt;
                known_end_ = std::min<std::uint64_t>(end, attempt + kAttempts);
                inside_ = 0;
#pragma GCC unroll 16
                for (unsigned j = 0; j < kAttempts; ++j) {
                    const std::uint64_t at = 1 + j * stride_;
                    inside_ |= static_cast<unsigned>(inside_test_(draws.ahead(at), draws.ahead(at + 1))) << j;
                }
                inside_ &= (1u << (known_end_ - attempt)) - 1;
            }
            const unsigned later = inside_ >> (attempt - known_from_);
            if (later != 0) {
                const auto passed = static_cast<unsigned>(std::countr_zero(later));
                draws.skip(passed * stride_);
                return attempt + passed;
            }
            draws.skip((known_end_ - attempt) * stride_);
            attempt = known_end_;
        }
    }
    // The attempt taken last drew other than `stride` draws.
    constexpr void realign() noexcept { known_end_ = 0; }

private:
    Inside inside_test_;
    std::uint64_t stride_;
    std::uint64_t known_from_ = 0;
    std::uint64_t known_end_ = 0;
    unsigned inside_ = 0;  // bit j: attempt known_from_ + j
};

}  // namespace corv
