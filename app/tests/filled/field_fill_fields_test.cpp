// The exact distance field of the next-generation filled engine and its hole analysis.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/field_storage.hpp"
#include "common/refused_threads.hpp"
#include "common/scoped_workers.hpp"
#include "filled/field_fill_color_base.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/row_run_flood.hpp"

namespace corv {
namespace {

// The engine's flood taken one pixel at a time, the reference its eight-pixel form is held to: from
// the stacked pixels (each already claimed) over the pixels open(j) admits, claiming each with
// claim(j) and calling visit(j) for every pixel it starts from or claims.
template <class Open, class Claim, class Visit>
void flood_by_row_runs(std::uint64_t W, std::uint64_t n, std::vector<std::uint64_t>& stack, Open open, Claim claim,
                       Visit visit) {
    while (!stack.empty()) {
        const std::uint64_t i = stack.back();
        stack.pop_back();
        const std::uint64_t row = i - i % W;
        std::uint64_t left = i;
        while (left > row && open(left - 1)) claim(--left);
        std::uint64_t right = i;
        while (right + 1 < row + W && open(right + 1)) claim(++right);
        for (std::uint64_t j = left; j <= right; ++j) visit(j);
        const auto stack_stretches = [&](std::uint64_t from) {
            const std::uint64_t to = from + (right - left);
            for (std::uint64_t j = from; j <= to; ++j) {
                if (!open(j)) continue;
                claim(j);
                stack.push_back(j);
                while (j + 1 <= to && open(j + 1)) ++j;
            }
        };
        if (row > 0) stack_stretches(left - W);
        if (row + W < n) stack_stretches(left + W);
    }
}

using Mask = std::vector<std::uint8_t>;

// Our own mapping of a seeded generator to doubles, so results never depend on the library's.
struct Random {
    std::mt19937_64 gen;
    explicit Random(std::uint64_t seed) : gen(seed) {}
    double unit() { return static_cast<double>(gen() >> 11) * 0x1p-53; }
    std::uint64_t below(std::uint64_t n) { return gen() % n; }
};

Mask random_mask(std::uint64_t W, std::uint64_t H, double density, Random& random) {
    Mask m(W * H);
    for (auto& b : m) b = random.unit() < density ? 255 : 0;
    return m;
}

FieldF32 field(const Mask& m, std::uint64_t W, std::uint64_t H, double sx, double sy, std::size_t processors = 1) {
    auto f = distance_field_nextgen_v5(m, W, H, sx, sy, nullptr, processors);
    EXPECT_TRUE(f.has_value());
    return f ? *f : FieldF32{};
}

// Brute force: the nearest zero pixel centre, in long double.
std::vector<float> brute_force(const Mask& m, std::uint64_t W, std::uint64_t H, double sx, double sy) {
    std::vector<float> out(W * H, 0.0F);
    for (std::uint64_t y = 0; y < H; ++y)
        for (std::uint64_t x = 0; x < W; ++x) {
            if (m[y * W + x] == 0) continue;
            long double best = 1e18L;
            for (std::uint64_t v = 0; v < H; ++v)
                for (std::uint64_t u = 0; u < W; ++u) {
                    if (m[v * W + u] != 0) continue;
                    const long double dx = (static_cast<long double>(x) - u) * sx;
                    const long double dy = (static_cast<long double>(y) - v) * sy;
                    best = std::min(best, dx * dx + dy * dy);
                }
            out[y * W + x] = static_cast<float>(std::sqrt(best));
        }
    return out;
}

TEST(FieldFillDistanceField, AllZeroAndNoZero) {
    const FieldF32 zeros = field(Mask(12, 0), 4, 3, 0.5, 0.5);
    for (float v : zeros) EXPECT_EQ(v, 0.0F);
    for (const std::size_t processors : {std::size_t{1}, std::size_t{4}}) {
        const FieldF32 far = field(Mask(200 * 200, 1), 200, 200, 0.5, 0.5, processors);
        for (float v : far) ASSERT_EQ(v, 1e9F);
    }
}

TEST(FieldFillDistanceField, SingleZeroPixelWithRectangularPixels) {
    Mask m(5 * 3, 1);
    m[0] = 0;
    const FieldF32 f = field(m, 5, 3, 1.0, 2.0);
    EXPECT_EQ(f[0], 0.0F);
    EXPECT_EQ(f[3], 3.0F);
    EXPECT_EQ(f[5], 2.0F);
    EXPECT_EQ(f[6], static_cast<float>(std::sqrt(5.0)));
}

TEST(FieldFillDistanceField, MatchesBruteForce) {
    const struct {
        double sx, sy;
        bool exact;
    } sizes[] = {{1.0, 2.0, true}, {0.1, 0.13, false}};
    Random random(42);
    for (const auto& size : sizes) {
        for (int trial = 0; trial < 3; ++trial) {
            const Mask m = random_mask(64, 48, 0.9 + 0.03 * trial, random);
            const FieldF32 ours = field(m, 64, 48, size.sx, size.sy);
            const std::vector<float> ref = brute_force(m, 64, 48, size.sx, size.sy);
            for (std::size_t i = 0; i < ours.size(); ++i) {
                if (size.exact) {
                    ASSERT_EQ(ours[i], ref[i]) << i;
                } else {
                    const float ulp = std::nextafter(ref[i], std::numeric_limits<float>::infinity()) - ref[i];
                    ASSERT_LE(std::fabs(ours[i] - ref[i]), ulp) << i;
                }
            }
        }
    }
}

TEST(FieldFillDistanceField, SerialAndParallelAgreeBitForBit) {
    EXPECT_EQ(distance_field_workers(200, 200, 4), 4u);
    EXPECT_EQ(distance_field_workers(199, 201, 8), 1u);
    EXPECT_EQ(distance_field_workers(200, 200, 1), 1u);
    EXPECT_EQ(distance_field_workers(200, 200, 0), 1u);
    EXPECT_EQ(distance_field_workers(200, 200, 64), 8u);
    Random random(9);
    const double sizes[][2] = {{1.0, 1.0}, {0.1, 0.13}, {0.0517, 0.0923}, {0.7, 0.11}};
    const std::uint64_t dims[][2] = {{200, 200}, {237, 311}};
    for (const auto& d : dims)
        for (const auto& s : sizes)
            for (const double density : {0.6, 0.995}) {
                const Mask m = random_mask(d[0], d[1], density, random);
                const FieldF32 serial = field(m, d[0], d[1], s[0], s[1], 1);
                for (const std::size_t processors : {std::size_t{4}, std::size_t{8}}) {
                    const FieldF32 parallel = field(m, d[0], d[1], s[0], s[1], processors);
                    ASSERT_EQ(serial.size(), parallel.size());
                    for (std::size_t i = 0; i < serial.size(); ++i)
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(serial[i]), std::bit_cast<std::uint32_t>(parallel[i]))
                            << d[0] << "x" << d[1] << " " << s[0] << "/" << s[1] << " at " << i;
                }
            }
}

// The transform as two plain passes of the envelope: every column, then every row.
std::vector<float> two_pass_reference(const Mask& m, std::uint64_t W, std::uint64_t H, double sx, double sy) {
    std::vector<double> D(W * H);
    for (std::size_t i = 0; i < D.size(); ++i) D[i] = m[i] != 0 ? 1e18 : 0.0;
    DistanceLineScratch scratch;
    std::vector<double> in(H), out(H);
    for (std::uint64_t x = 0; x < W; ++x) {
        for (std::uint64_t y = 0; y < H; ++y) in[y] = D[y * W + x];
        squared_distance_1d(in, sy * sy, out, scratch);
        for (std::uint64_t y = 0; y < H; ++y) D[y * W + x] = out[y];
    }
    std::vector<float> result(W * H);
    std::vector<double> row(W);
    for (std::uint64_t y = 0; y < H; ++y) {
        squared_distance_1d(std::span<const double>(D.data() + y * W, W), sx * sx, row, scratch);
        for (std::uint64_t x = 0; x < W; ++x) result[y * W + x] = static_cast<float>(std::sqrt(std::max(row[x], 0.0)));
    }
    return result;
}

TEST(FieldFillDistanceField, MatchesThePlainTwoPassTransform) {
    // Sparse zeros leave whole rows and columns without one.
    Random random(5);
    const double sizes[][2] = {{0.1, 0.13}, {0.3, 0.3}, {0.0517, 0.0923}};
    for (const auto& s : sizes)
        for (const double density : {0.7, 0.9995}) {
            const Mask m = random_mask(230, 190, density, random);
            const std::vector<float> ref = two_pass_reference(m, 230, 190, s[0], s[1]);
            for (const std::size_t processors : {std::size_t{1}, std::size_t{4}}) {
                const FieldF32 ours = field(m, 230, 190, s[0], s[1], processors);
                for (std::size_t i = 0; i < ref.size(); ++i)
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(ref[i]))
                        << s[0] << " " << density << " " << processors << " at " << i;
            }
        }
}

// The workers' transform as its two passes: each row by its nearest zero (a row without one takes
// the envelope of a line of 1e18), then every column through the envelope.
std::vector<float> rows_then_columns(const Mask& m, std::uint64_t W, std::uint64_t H, double sx, double sy) {
    const double wx = sx * sx;
    const double wy = sy * sy;
    DistanceLineScratch scratch;
    std::vector<double> D(W * H);
    std::vector<double> far(W);
    squared_distance_1d(std::vector<double>(W, 1e18), wx, far, scratch);
    for (std::uint64_t y = 0; y < H; ++y) {
        const std::uint8_t* row = m.data() + y * W;
        if (std::find(row, row + W, std::uint8_t{0}) == row + W) {
            std::copy(far.begin(), far.end(), D.begin() + static_cast<std::ptrdiff_t>(y * W));
            continue;
        }
        for (std::uint64_t x = 0; x < W; ++x) {
            double nearest = std::numeric_limits<double>::infinity();
            for (std::uint64_t u = 0; u < W; ++u)
                if (row[u] == 0) nearest = std::min(nearest, std::fabs(static_cast<double>(x) - static_cast<double>(u)));
            D[y * W + x] = wx * (nearest * nearest);
        }
    }
    std::vector<float> result(W * H);
    std::vector<double> in(H), out(H);
    for (std::uint64_t x = 0; x < W; ++x) {
        for (std::uint64_t y = 0; y < H; ++y) in[y] = D[y * W + x];
        squared_distance_1d(in, wy, out, scratch);
        for (std::uint64_t y = 0; y < H; ++y) result[y * W + x] = static_cast<float>(std::sqrt(std::max(out[y], 0.0)));
    }
    return result;
}

// Columns without ink are given their zeros directly on workers, and the columns' bands are cut by
// their work: every value is still the two passes' own, bit for bit, for margins, a lone column
// without ink, stretches of them that fill and that split the workers' blocks of columns, and pixel
// sizes at which the envelope of such a column is not zeros (not a number, infinite, zero, tiny and
// huge weights).
TEST(FieldFillDistanceField, ColumnsWithoutInkOnWorkers) {
    const std::uint64_t W = 211;
    const std::uint64_t H = 197;
    Random random(23);
    Mask m = random_mask(W, H, 0.8, random);
    const auto clear_columns = [&](std::uint64_t x0, std::uint64_t x1) {
        for (std::uint64_t y = 0; y < H; ++y)
            for (std::uint64_t x = x0; x < x1; ++x) m[y * W + x] = 0;
    };
    clear_columns(0, 21);     // a margin
    clear_columns(40, 41);    // one column
    clear_columns(60, 150);   // whole blocks and parts of two
    clear_columns(209, 211);  // the far margin
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double sizes[][2] = {{0.1, 0.13}, {1.0, 2.0}, {kNaN, 0.1}, {0.1, kNaN}, {kInf, 0.1}, {0.1, kInf},
                               {0.0, 0.1},  {0.1, 0.0}, {1e-60, 0.1}, {0.1, 1e-60}, {1e60, 0.1}, {0.1, 1e60}};
    for (const auto& s : sizes) {
        const std::vector<float> ref = rows_then_columns(m, W, H, s[0], s[1]);
        for (const std::size_t processors : {std::size_t{3}, std::size_t{8}}) {
            const FieldF32 ours = field(m, W, H, s[0], s[1], processors);
            ASSERT_EQ(ours.size(), ref.size());
            for (std::size_t i = 0; i < ref.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(ref[i]))
                    << s[0] << "/" << s[1] << " on " << processors << " at " << i;
        }
    }
    // Ink in one column alone: the bands around it are long stretches without ink.
    Mask one(W * H, 0);
    for (std::uint64_t y = 10; y < 190; ++y) one[y * W + 100] = 255;
    const std::vector<float> ref = rows_then_columns(one, W, H, 0.1, 0.13);
    const FieldF32 ours = field(one, W, H, 0.1, 0.13, 8);
    for (std::size_t i = 0; i < ref.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(ours[i]), std::bit_cast<std::uint32_t>(ref[i])) << "at " << i;
}

TEST(FieldFillDistanceField, CancelledBeforeTheCall) {
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    for (const std::size_t processors : {std::size_t{1}, std::size_t{8}}) {
        auto f = distance_field_nextgen_v5(Mask(300 * 300, 1), 300, 300, 1.0, 1.0, cancel, processors);
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error(), kNextGenCancelled);
    }
}

TEST(FieldFillDistanceField, OneDimensionalEnvelope) {
    DistanceLineScratch scratch;
    const std::vector<double> f = {1e18, 0.0, 1e18, 1e18, 5.0, 1e18};
    std::vector<double> d(f.size());
    squared_distance_1d(f, 4.0, d, scratch);
    const std::vector<double> expected = {4.0, 0.0, 4.0, 9.0, 5.0, 9.0};
    EXPECT_EQ(d, expected);
    squared_distance_1d(std::span<const double>(), 1.0, std::span<double>(), scratch);
}

// The envelope against the minimum taken over every position, each term the envelope's own
// expression w (q - p)^2 + f[p]: lines whose parabolas tie (plateaus of one value, runs of zeros),
// whose parabolas are all hidden but one, and lines of random values of 1 to 200 positions, so that
// a parabola over a single position, one over many and the last one's open boundary are all met.
TEST(FieldFillDistanceField, EnvelopeIsTheMinimumOverEveryPosition) {
    const auto brute = [](const std::vector<double>& f, double w) {
        std::vector<double> d(f.size(), std::numeric_limits<double>::infinity());
        for (std::size_t q = 0; q < f.size(); ++q)
            for (std::size_t p = 0; p < f.size(); ++p) {
                const double dq = static_cast<double>(q) - static_cast<double>(p);
                d[q] = std::min(d[q], w * (dq * dq) + f[p]);
            }
        return d;
    };
    std::vector<std::vector<double>> lines = {
        {7.0},
        {0.0, 0.0},
        {1e18, 1e18, 1e18},
        {0.0, 0.0, 0.0, 3.0, 3.0, 3.0, 3.0, 3.0, 0.0, 0.0},  // a column of a square's edge
        {2.5, 2.5, 2.5, 2.5, 2.5, 2.5},
        {100.0, 81.0, 64.0, 49.0, 0.0, 49.0, 64.0, 81.0, 100.0},
        {0.0, 1e18, 1e18, 1e18, 1e18, 1e18, 1e18, 0.0},
        {1e18, 1e18, 1e18, 1e18, 0.0},
    };
    Random random(31);
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{17}, std::size_t{200}}) {
        std::vector<double> line(n);
        for (auto& v : line) v = static_cast<double>(random.below(40));
        lines.push_back(line);
        for (auto& v : line) v = random.unit() < 0.3 ? 0.0 : 1e18;
        lines.push_back(line);
    }
    DistanceLineScratch scratch;
    for (const double w : {1.0, 0.01, 0.0923 * 0.0923, 4.0})
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::vector<double> d(lines[i].size());
            squared_distance_1d(lines[i], w, d, scratch);
            const std::vector<double> expected = brute(lines[i], w);
            for (std::size_t q = 0; q < d.size(); ++q)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(d[q]), std::bit_cast<std::uint64_t>(expected[q]))
                    << "line " << i << " w " << w << " at " << q;
        }
}

// --- Hole analysis ---

struct Canvas {
    std::uint64_t W, H;
    Mask m;
    Canvas(std::uint64_t w, std::uint64_t h) : W(w), H(h), m(w * h, 0) {}
    void disc(double cx, double cy, double radius, std::uint8_t v) {
        for (std::uint64_t y = 0; y < H; ++y)
            for (std::uint64_t x = 0; x < W; ++x) {
                const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
                if (dx * dx + dy * dy <= radius * radius) m[y * W + x] = v;
            }
    }
    void rect(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, std::uint8_t v) {
        for (std::uint64_t y = y0; y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; ++x) m[y * W + x] = v;
    }
    std::uint64_t count_zero_in(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) const {
        std::uint64_t n = 0;
        for (std::uint64_t y = y0; y < y1; ++y)
            for (std::uint64_t x = x0; x < x1; ++x) n += m[y * W + x] == 0 ? 1 : 0;
        return n;
    }
};

NextGenFields fields_of(const Canvas& c, double s, double r, double t) {
    auto f = compute_nextgen_v5_fields(c.m, c.W, c.H, s, s, r, t, nullptr, 1);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : NextGenFields{};
}

// The byte form of the row-run flood claims the same pixels and visits them in the same order as
// the general flood does, on rows whose widths are and are not multiples of eight, with states
// already set in places and floods started anywhere; and so does the byte flood left off after any
// number of pixels taken from the stack (none, one, some, all) and then gone on with.
TEST(FieldFillFields, ByteFloodMatchesTheGeneralFlood) {
    Random random(17);
    for (int trial = 0; trial < 400; ++trial) {
        const std::uint64_t W = 1 + random.below(90);
        const std::uint64_t H = 1 + random.below(30);
        const std::uint64_t n = W * H;
        const Mask mask = random_mask(W, H, random.unit() * 0.6, random);
        std::vector<std::uint8_t> general(n, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (mask[i] == 0 && random.below(40) == 0) general[i] = 3;
        }
        std::vector<std::uint8_t> bytes = general;
        std::vector<std::uint8_t> resumed = general;
        std::vector<std::uint64_t> general_visits;
        std::vector<std::uint64_t> byte_visits;
        std::vector<std::uint64_t> resumed_visits;
        std::vector<std::uint64_t> stack;
        for (std::uint8_t mark = 1; mark <= 2; ++mark) {
            const std::uint64_t start = random.below(n);
            if (mask[start] != 0 || general[start] != 0) continue;
            general[start] = mark;
            bytes[start] = mark;
            resumed[start] = mark;
            stack.assign(1, start);
            flood_by_row_runs(
                W, n, stack, [&](std::uint64_t j) { return mask[j] == 0 && general[j] == 0; },
                [&](std::uint64_t j) { general[j] = mark; }, [&](std::uint64_t j) { general_visits.push_back(j); });
            stack.assign(1, start);
            flood_zero_bytes_by_row_runs(mask.data(), bytes.data(), W, n, stack, mark,
                                         [&](std::uint64_t j) { byte_visits.push_back(j); });
            const std::uint64_t taken_first = trial % 4 == 0 ? 0 : trial % 4 == 1 ? 1 : random.below(2 * H + 2);
            std::uint64_t taken = 0;
            const auto visit = [&](std::uint64_t j) { resumed_visits.push_back(j); };
            stack.assign(1, start);
            flood_zero_bytes_by_row_runs_until(mask.data(), resumed.data(), W, n, stack, mark, visit,
                                               [&] { return taken++ == taken_first; });
            flood_zero_bytes_by_row_runs(mask.data(), resumed.data(), W, n, stack, mark, visit);
        }
        ASSERT_EQ(bytes, general) << "trial " << trial << ", W " << W;
        ASSERT_EQ(byte_visits, general_visits) << "trial " << trial << ", W " << W;
        ASSERT_EQ(resumed, general) << "trial " << trial << ", W " << W;
        ASSERT_EQ(resumed_visits, general_visits) << "trial " << trial << ", W " << W;
    }
}

TEST(FieldFillFields, AreaThresholds) {
    const HoleAreaThresholds a = hole_area_thresholds(0.1, 0.1, 1.0);
    EXPECT_EQ(a.minimum, 393u);
    EXPECT_EQ(a.wide, 691u);
    const HoleAreaThresholds tiny = hole_area_thresholds(1.0, 1.0, 0.5);
    EXPECT_EQ(tiny.minimum, 12u);
    EXPECT_EQ(tiny.wide, 24u);
    const HoleAreaThresholds nan = hole_area_thresholds(0.0, 0.0, 0.0);
    EXPECT_EQ(nan.minimum, 12u);
    EXPECT_EQ(nan.wide, 24u);
}

TEST(FieldFillFields, OpenRingHasNoHole) {
    Canvas c(80, 80);
    c.disc(40, 40, 35, 255);
    c.disc(40, 40, 20, 0);
    c.rect(38, 0, 42, 40, 0);  // a C: the counter opens to the border
    const NextGenFields f = fields_of(c, 0.1, 1.0, 0.7);
    EXPECT_EQ(f.fill(), f.edge);
    EXPECT_FALSE(f.hole.has_value());
    EXPECT_FALSE(f.wide.has_value());
}

TEST(FieldFillFields, SmallHoleIsIgnored) {
    // 392 pixels enclosed (r = 1 mm at 0.1 mm pixels needs 393): ignored whatever its shape.
    Canvas c(100, 60);
    c.rect(0, 0, 100, 60, 255);
    c.rect(10, 10, 59, 18, 0);  // 49 x 8 = 392
    ASSERT_EQ(c.count_zero_in(0, 0, 100, 60), 392u);
    const NextGenFields f = fields_of(c, 0.1, 1.0, 0.7);
    EXPECT_FALSE(f.hole.has_value());
    EXPECT_EQ(f.fill(), f.edge);
    // One more pixel: a wide enough hole of 393 pixels with inscribed radius 0.4 mm < 0.55 r is still ignored.
    c.m[18 * 100 + 10] = 0;
    const NextGenFields g = fields_of(c, 0.1, 1.0, 0.7);
    EXPECT_FALSE(g.hole.has_value());
}

TEST(FieldFillFields, NarrowHoleKeepsFillClearByOnePointZeroTwoR) {
    // An O whose counter has an inscribed radius of 0.6 r and fewer pixels than the wide area.
    const double s = 0.1, r = 1.0, t = 0.755;
    Canvas c(120, 120);
    c.disc(60, 60, 55, 255);
    c.rect(54, 40, 66, 80, 0);  // 12 x 40 = 480 pixels (393 needed, 691 wide), inscribed 0.6 mm
    const NextGenFields f = fields_of(c, s, r, t);
    ASSERT_TRUE(f.hole.has_value());
    EXPECT_FALSE(f.wide.has_value());
    EXPECT_EQ(f.narrow_holes, 1u);
    const float c1 = static_cast<float>(1.02 * r - t);
    for (std::size_t i = 0; i < f.fill().size(); ++i) {
        const float hole_term = (*f.hole)[i] - c1;
        ASSERT_EQ(f.fill()[i], std::fmin(f.edge[i], hole_term)) << i;
    }
}

// The search for enclosed background passes stretches of ink many pixels at a time: a counter is
// found wherever it starts along the rows, here in rows of a width the stretches divide, with ink
// everywhere else.
TEST(FieldFillFields, HoleIsFoundWhereverItLiesAlongTheRows) {
    for (const std::uint64_t offset : {0, 5, 8, 13, 20, 31, 37}) {
        Canvas c(256, 64);
        c.rect(0, 0, 256, 64, 255);
        c.rect(128 + offset, 12, 140 + offset, 52, 0);  // 12 x 40 pixels, inscribed 0.6 r
        const NextGenFields f = fields_of(c, 0.1, 1.0, 0.755);
        EXPECT_TRUE(f.hole.has_value()) << offset;
        EXPECT_EQ(f.narrow_holes, 1u) << offset;
    }
}

TEST(FieldFillFields, InscribedExactlyAtTheNarrowLimitIsSignificant) {
    // A 12 x 60 slot at 0.1 mm: inscribed radius m = 0.6 mm (f32). An r whose 0.55 r (f32) is exactly
    // m keeps the hole; an r whose 0.55 r rounds to the next f32 drops it.
    Canvas c(100, 100);
    c.rect(0, 0, 100, 100, 255);
    c.rect(44, 20, 56, 80, 0);
    Mask enclosed(100 * 100, 0);
    for (std::uint64_t y = 20; y < 80; ++y)
        for (std::uint64_t x = 44; x < 56; ++x) enclosed[y * 100 + x] = 1;
    const FieldF32 inscribed = field(enclosed, 100, 100, 0.1, 0.1);
    float m = 0.0F;
    for (float v : inscribed) m = std::max(m, v);
    const double r = static_cast<double>(m) / 0.55;
    ASSERT_EQ(static_cast<float>(0.55 * r), m);
    const double above = static_cast<double>(std::nextafter(m, 10.0F)) / 0.55;
    ASSERT_GT(static_cast<float>(0.55 * above), m);
    const HoleAreaThresholds areas = hole_area_thresholds(0.1, 0.1, r);
    ASSERT_LE(areas.minimum, 720u);
    ASSERT_GT(areas.wide, 720u);
    const NextGenFields kept = fields_of(c, 0.1, r, 0.755 * r);
    EXPECT_TRUE(kept.hole.has_value());
    EXPECT_EQ(kept.narrow_holes, 1u);
    const NextGenFields dropped = fields_of(c, 0.1, above, 0.755 * r);
    EXPECT_FALSE(dropped.hole.has_value());
}

TEST(FieldFillFields, NarrowAndWideHolesEachMeasureTheirOwnClass) {
    const double s = 0.1, r = 1.0, t = 0.755;
    Canvas c(200, 100);
    c.rect(0, 0, 200, 100, 255);
    c.rect(44, 30, 56, 70, 0);   // narrow: 12 x 40 = 480 pixels, inscribed 0.6 r
    c.disc(150, 50, 15.0, 0);  // wide: inscribed 1.5 r
    const NextGenFields f = fields_of(c, s, r, t);
    ASSERT_TRUE(f.hole.has_value());
    ASSERT_TRUE(f.wide.has_value());
    EXPECT_EQ(f.narrow_holes, 1u);
    EXPECT_EQ(f.wide_holes, 1u);
    // The wide field is 0 only in the wide hole; the hole field is 0 in both.
    EXPECT_EQ((*f.wide)[50 * 200 + 150], 0.0F);
    EXPECT_GT((*f.wide)[50 * 200 + 50], 5.0F);
    EXPECT_EQ((*f.hole)[50 * 200 + 50], 0.0F);
    EXPECT_EQ((*f.hole)[50 * 200 + 150], 0.0F);
    const float c1 = static_cast<float>(1.02 * r - t);
    const float c2 = static_cast<float>(1.065 * r - t);
    for (std::size_t i = 0; i < f.fill().size(); ++i) {
        const float expected = std::fmin(std::fmin(f.edge[i], (*f.wide)[i] - c2), (*f.hole)[i] - c1);
        ASSERT_EQ(f.fill()[i], expected) << i;
    }
}

TEST(FieldFillFields, OnlyWideHoleCopiesTheHoleField) {
    Canvas c(100, 100);
    c.rect(0, 0, 100, 100, 255);
    c.disc(50, 50, 15.0, 0);
    const NextGenFields f = fields_of(c, 0.1, 1.0, 0.755);
    ASSERT_TRUE(f.hole.has_value());
    ASSERT_TRUE(f.wide.has_value());
    EXPECT_EQ(*f.hole, *f.wide);
    const float c2 = static_cast<float>(1.065 * 1.0 - 0.755);
    for (std::size_t i = 0; i < f.fill().size(); ++i) ASSERT_EQ(f.fill()[i], std::fmin(f.edge[i], (*f.hole)[i] - c2));
}

// On workers the hole analysis runs beside the edge field's column pass: every field and count is
// that of the calling thread alone, for each class of hole (rasters wide enough for workers).
TEST(FieldFillFields, FieldsOnWorkersAreThoseOfOneThread) {
    struct Layout {
        const char* name;
        void (*paint)(Canvas&);
    };
    const Layout layouts[] = {
        {"no hole", [](Canvas& c) { c.rect(20, 20, 280, 180, 255); }},
        {"small hole only",
         [](Canvas& c) {
             c.rect(20, 20, 280, 180, 255);
             c.rect(100, 100, 110, 110, 0);
         }},
        {"narrow and wide",
         [](Canvas& c) {
             c.rect(0, 0, 300, 200, 255);
             c.rect(44, 30, 56, 70, 0);
             c.disc(150, 100, 15.0, 0);
             c.rect(250, 150, 254, 154, 0);
         }},
        {"narrow only",
         [](Canvas& c) {
             c.rect(10, 10, 290, 190, 255);
             c.rect(144, 80, 156, 120, 0);
         }},
        {"wide only, touching the border",
         [](Canvas& c) {
             c.rect(0, 0, 300, 200, 255);
             c.disc(100, 100, 20.0, 0);
             c.rect(0, 0, 300, 3, 0);
         }},
    };
    for (const Layout& layout : layouts) {
        Canvas c(300, 200);
        layout.paint(c);
        const auto one = compute_nextgen_v5_fields(c.m, c.W, c.H, 0.1, 0.1, 1.0, 0.755, nullptr, 1);
        const auto eight = compute_nextgen_v5_fields(c.m, c.W, c.H, 0.1, 0.1, 1.0, 0.755, nullptr, 8);
        ASSERT_TRUE(one.has_value() && eight.has_value()) << layout.name;
        EXPECT_EQ(one->edge, eight->edge) << layout.name;
        EXPECT_EQ(one->fill(), eight->fill()) << layout.name;
        EXPECT_EQ(one->hole, eight->hole) << layout.name;
        EXPECT_EQ(one->wide, eight->wide) << layout.name;
        EXPECT_EQ(one->narrow_holes, eight->narrow_holes) << layout.name;
        EXPECT_EQ(one->wide_holes, eight->wide_holes) << layout.name;
    }
}

// Where no thread can be started the stage answers the worker failure, whose passes every thread of
// them takes part in: refused from the first pass on (the whole stage), or only from the pass along
// the columns (a frame of four rows, whose pass along the rows takes four threads started before the
// refusal, where the pass along the columns asks for eight). Once threads start again the fields are
// those of one thread.
TEST(FieldFillFields, FieldsWhereThreadsAreRefused) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer stops a child of a threaded process as soon as it starts a thread";
#endif
    Canvas c(300, 200);
    c.rect(20, 20, 280, 180, 255);
    c.disc(150, 100, 15.0, 0);
    const auto one = compute_nextgen_v5_fields(c.m, c.W, c.H, 0.1, 0.1, 1.0, 0.755, nullptr, 1);
    ASSERT_TRUE(one.has_value());
    const int code = exit_code_where_threads_are_refused([&] {
        const auto refused = compute_nextgen_v5_fields(c.m, c.W, c.H, 0.1, 0.1, 1.0, 0.755, nullptr, 8);
        if (refused || !refused.error().starts_with("Native NextGen V4 worker failed: ")) return 6;
        if (!let_threads_start_again()) return 7;
        const auto eight = compute_nextgen_v5_fields(c.m, c.W, c.H, 0.1, 0.1, 1.0, 0.755, nullptr, 8);
        if (!eight) return 8;
        if (eight->edge != one->edge || eight->fill() != one->fill() || eight->hole != one->hole) return 9;
        return 0;
    });
    EXPECT_EQ(code, 0) << "2: a failure thrown, 3: no limit set, 4: a thread started, 6: not the worker failure, "
                          "7: the room not given back, 8: another failure, 9: other fields";

    constexpr std::uint64_t kRows = 4;
    constexpr std::uint64_t kColumns = 12'000;  // above the frames the field makes on one thread
    static_assert(kRows * kColumns > kDistanceFieldSerialPixels);
    Canvas flat(kColumns, kRows);
    flat.rect(10, 0, kColumns - 10, kRows, 255);
    flat.rect(5000, 1, 5003, 3, 0);
    const auto flat_one = distance_field_nextgen_v5(flat.m, flat.W, flat.H, 0.1, 0.1, nullptr, 1);
    ASSERT_TRUE(flat_one.has_value());
    const auto keep_row_threads = [] { run_scoped_workers(kRows, [](std::size_t) {}); };
    const int columns_code = exit_code_where_threads_are_refused(
        [&] {
            const auto refused = distance_field_nextgen_v5(flat.m, flat.W, flat.H, 0.1, 0.1, nullptr, 8);
            if (refused) return 5;  // the pass along the columns ran without its threads
            if (!refused.error().starts_with("Native NextGen V4 worker failed: ")) return 6;
            if (!let_threads_start_again()) return 7;
            const auto eight = distance_field_nextgen_v5(flat.m, flat.W, flat.H, 0.1, 0.1, nullptr, 8);
            if (!eight) return 8;
            if (*eight != *flat_one) return 9;
            return 0;
        },
        keep_row_threads);
    EXPECT_EQ(columns_code, 0) << "2: a failure thrown, 3: no limit set, 4: a thread started, 5: an answer, "
                                  "6: not the worker failure, 7: the room not given back, 8: another failure, "
                                  "9: another field";
}

// The stage's working array ends in a kept block of the frame's Oklab plane, which the colour stage's
// plane takes next instead of a fresh block; where no block of the plane's size is kept, the array
// keeps a block of its own size where that is kept. Frames of sizes no other test uses, so that no
// block of theirs is kept before.
TEST(FieldFillFields, WorkingArrayLeavesTheFramesOklabPlaneBlock) {
    struct Frame {
        const char* name;
        std::uint64_t W;
        std::uint64_t H;
        bool plane_kept;
        bool array_kept;
    };
    const Frame frames[] = {
        {"plane kept", 301, 211, true, false},
        {"plane too small to keep", 97, 89, false, false},
        {"plane too large to keep, array kept", 2011, 1409, false, true},
    };
    // Whether a plane's storage finds a kept block of `bytes` (it goes back at once).
    const auto kept_block_of = [](std::size_t bytes) {
        const std::size_t kept = kept_field_bytes();
        std::vector<std::uint8_t, KeptFieldAllocator<std::uint8_t>> plane(bytes);
        return kept - kept_field_bytes() == bytes;
    };
    for (const Frame& frame : frames) {
        Canvas c(frame.W, frame.H);
        c.rect(frame.W / 5, frame.H / 5, frame.W - frame.W / 5, frame.H - frame.H / 5, 255);
        const std::size_t pixels = frame.W * frame.H;
        const auto fields = compute_nextgen_v5_fields(c.m, c.W, c.H, 0.1, 0.1, 1.0, 0.755, nullptr, 4);
        ASSERT_TRUE(fields.has_value()) << frame.name;
        EXPECT_EQ(kept_block_of(pixels * sizeof(Oklab)), frame.plane_kept) << frame.name;
        EXPECT_EQ(kept_block_of(pixels * sizeof(double)), frame.array_kept) << frame.name;
    }
}

TEST(FieldFillFields, CancelledStageReturnsTheSentence) {
    Canvas c(50, 50);
    c.rect(5, 5, 45, 45, 255);
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    auto f = compute_nextgen_v5_fields(c.m, 50, 50, 0.1, 0.1, 1.0, 0.7, cancel, 1);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error(), kNextGenCancelled);
}

}  // namespace
}  // namespace corv
