#include "common/splitmix64.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(SplitMix64, PinnedStream) {
    SplitMix64 zero(0);
    EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
    SplitMix64 again(0);
    EXPECT_EQ(again.next_unit(), 0.8833108082136426);
    // The hash of a word is the stream's first draw from that word.
    SplitMix64 seeded(12345);
    EXPECT_EQ(seeded.next(), splitmix64_mix(12345));
    EXPECT_EQ(splitmix64_mix(0), splitmix64_finalize(kSplitMix64Increment));
    // Draws lie in [0, 1): the largest word gives the largest double below 1.
    EXPECT_EQ(splitmix64_unit(~std::uint64_t{0}), 1.0 - 0x1.0p-53);
    EXPECT_EQ(splitmix64_unit(0), 0.0);
}

TEST(SplitMix64, DrawWindowBetweenMonotoneTests) {
    constexpr std::uint64_t kLast = kDrawValues - 1;
    struct Case {
        const char* name;
        std::uint64_t first;  // the first m inside the window
        std::uint64_t last;   // the last m inside; last < first: none
    };
    const Case cases[] = {
        {"inside", 1'000, 2'000},
        {"one draw", 77, 77},
        {"from the first draw", 0, 5},
        {"to the last draw", kLast - 5, kLast},
        {"every draw", 0, kLast},
        {"none, the tests meeting between two draws", 500, 499},
        {"none, everything before it", kDrawValues, kLast},
        {"none, everything after it", 0, ~std::uint64_t{0}},  // last of -1: every m is after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DrawWindow w = draw_window_between([&](std::uint64_t m) { return m < c.first; },
                                                 [&](std::uint64_t m) { return m + 1 > c.last + 1; });
        const auto inside = [&](std::uint64_t m) {
            // Every word whose top 53 bits are m, the lowest and the highest.
            const bool low = w.contains(m << 11);
            EXPECT_EQ(low, w.contains(m << 11 | 0x7ff)) << m;
            return low;
        };
        const bool empty = c.last + 1 <= c.first;
        for (const std::uint64_t m : {c.first - 1, c.first, c.first + 1, c.last - 1, c.last, c.last + 1}) {
            if (m > kLast) continue;
            EXPECT_EQ(inside(m), !empty && m >= c.first && m <= c.last) << m;
        }
        EXPECT_EQ(inside(0), !empty && c.first == 0);
        EXPECT_EQ(inside(kLast), !empty && c.last == kLast);
    }
}

struct LookaheadCase {
    const char* name;
    DrawWindow first;
    DrawWindow second;
    std::uint64_t stride;
    std::uint64_t attempts;
    std::uint64_t block;  // attempts between the loop's own stops (its cancel checks)
};

// `inside` says, one attempt at a time, whether an attempt's first two draws take it further.
template <unsigned Attempts, class Inside, class Plain>
void expect_plain_loop_attempts(AttemptLookahead<Attempts, Inside> ahead, const Plain& inside, std::uint64_t stride,
                                std::uint64_t attempts, std::uint64_t block) {
    // An attempt taken further draws one or two more than the stride when its second draw says so.
    const auto extra = [](std::uint64_t second) { return (second >> 60) < 6 ? 0 : 1 + (second >> 63); };
    std::vector<std::uint64_t> plain_taken;
    SplitMix64 plain(99);
    for (std::uint64_t i = 0; i < attempts; ++i) {
        const std::uint64_t first = plain.next();
        const std::uint64_t second = plain.next();
        if (!inside(first, second)) {
            plain.skip(stride - 2);
            continue;
        }
        plain_taken.push_back(i);
        plain.skip(stride - 2 + extra(second));
    }
    std::vector<std::uint64_t> taken;
    SplitMix64 draws(99);
    for (std::uint64_t i = 0; i < attempts; ++i) {
        const std::uint64_t end = std::min(attempts, i - i % block + block);
        const std::uint64_t next = ahead.next(draws, i, end);
        if (next == end) {
            i = end - 1;
            continue;
        }
        i = next;
        taken.push_back(i);
        const std::uint64_t first = draws.next();
        const std::uint64_t second = draws.next();
        EXPECT_TRUE(inside(first, second));
        draws.skip(stride - 2 + extra(second));
        if (extra(second) != 0) ahead.realign();
    }
    EXPECT_EQ(taken, plain_taken);
    EXPECT_EQ(draws.next(), plain.next()) << "the streams end in different places";
}

template <unsigned Attempts>
void expect_plain_loop_attempts(const LookaheadCase& c) {
    const auto inside = [&](std::uint64_t first, std::uint64_t second) {
        return c.first.contains(first) && c.second.contains(second);
    };
    expect_plain_loop_attempts(AttemptLookahead<Attempts>(c.first, c.second, c.stride), inside, c.stride, c.attempts,
                               c.block);
}

// The attempts a lookahead hands on are those a loop testing every attempt's first two draws takes,
// and the stream ends where that loop leaves it, whichever attempts draw more than the stride, for
// blocks of four attempts (the composition's) and of eight (the Scatter run's).
TEST(SplitMix64, AttemptLookaheadTakesTheAttemptsOfThePlainLoop) {
    const std::uint64_t quarter = kDrawValues / 4;
    const DrawWindow every{0, kDrawValues - 1};
    const LookaheadCase cases[] = {
        {"a quarter inside, three draws", {quarter, quarter}, every, 3, 5'000, 128},
        {"most inside, two draws", {quarter / 8, 3 * quarter}, every, 2, 5'000, 128},
        {"both draws tested", {quarter, 2 * quarter}, {0, quarter}, 3, 5'000, 128},
        {"few inside, blocks not a multiple of the lookahead", {0, quarter / 16}, every, 3, 2'000, 5},
        {"few inside, blocks shorter than the lookahead", {0, quarter / 16}, every, 3, 2'000, 3},
        {"few inside, blocks between four and eight", {0, quarter / 16}, every, 3, 2'000, 6},
        {"none inside", {kDrawValues, 0}, every, 2, 1'000, 128},
        {"no second draw inside", every, {kDrawValues, 0}, 3, 1'000, 128},
        {"every one inside", every, every, 3, 1'000, 7},
    };
    for (const LookaheadCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("four at a time");
            expect_plain_loop_attempts<4>(c);
        }
        {
            SCOPED_TRACE("eight at a time");
            expect_plain_loop_attempts<8>(c);
        }
    }
}

// With a window of first draws for each band of second draws, the lookahead hands on the attempts a
// loop testing each attempt's band takes: bands of every width and none, a lone band open among
// closed ones (the first and the last, where the second draw's top bits are all 0 or all 1), every
// band open, and two bands only.
TEST(SplitMix64, AttemptLookaheadByBandsTakesTheAttemptsOfThePlainLoop) {
    using Bands = DrawWindowBands<8>;
    const DrawWindow none{kDrawValues, 0};
    const DrawWindow every{0, kDrawValues - 1};
    struct BandCase {
        const char* name;
        std::vector<DrawWindow> windows;
    };
    std::vector<DrawWindow> varied(Bands::kBands);
    for (std::size_t k = 0; k < varied.size(); ++k) {
        const std::uint64_t word = splitmix64_mix(k);
        // A fifth of the bands closed, the others of any place and width.
        varied[k] = word % 5 == 0 ? none : DrawWindow{(word >> 11) / 2, (splitmix64_mix(word) >> 11) / 4};
    }
    std::vector<DrawWindow> first_only(Bands::kBands, none);
    first_only.front() = every;
    std::vector<DrawWindow> last_only(Bands::kBands, none);
    last_only.back() = DrawWindow{kDrawValues / 3, kDrawValues / 3};
    const BandCase cases[] = {
        {"bands of every width", varied},
        {"the first band alone", first_only},
        {"the last band alone", last_only},
        {"every band open", std::vector<DrawWindow>(Bands::kBands, every)},
    };
    for (const BandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bands bands{c.windows.data()};
        // The band of a second draw is its top eight bits, and holds the draws from its first to its last.
        const auto inside = [&](std::uint64_t first, std::uint64_t second) {
            return c.windows[second >> 56].contains(first);
        };
        for (const std::uint64_t block : {128, 5}) {
            expect_plain_loop_attempts(AttemptLookahead<4, Bands>(bands, 3), inside, 3, 20'000, block);
            expect_plain_loop_attempts(AttemptLookahead<8, Bands>(bands, 2), inside, 2, 20'000, block);
        }
    }
    SCOPED_TRACE("two bands");
    const std::vector<DrawWindow> two = {DrawWindow{0, kDrawValues / 2}, DrawWindow{kDrawValues / 2, kDrawValues / 4}};
    const DrawWindowBands<1> halves{two.data()};
    expect_plain_loop_attempts(AttemptLookahead<4, DrawWindowBands<1>>(halves, 3),
                               [&](std::uint64_t first, std::uint64_t second) { return two[second >> 63].contains(first); },
                               3, 5'000, 128);
    for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{128}, std::size_t{255}}) {
        EXPECT_EQ((Bands::first_of(k) << 11) >> 56, k);
        EXPECT_EQ((Bands::last_of(k) << 11 | 0x7FF) >> 56, k);
        EXPECT_EQ(Bands::last_of(k) + 1, Bands::first_of(k + 1));
    }
    EXPECT_EQ(Bands::last_of(255), kDrawValues - 1);
}

}  // namespace
}  // namespace corv
