#include "contour/edt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "contour/component_labels.hpp"
#include "contour/contour_fixtures.hpp"

namespace corv {
namespace {

using test::blob_mask;
using test::empty_mask;
using test::noise_mask;
using test::TestMask;

// Whether node (i, j) of the mask's lattice is foreground: inside the border, with every pixel around
// it foreground.
bool lattice_foreground(const TestMask& m, std::int64_t i, std::int64_t j) {
    const std::int64_t W = 2 * static_cast<std::int64_t>(m.w) + 1, H = 2 * static_cast<std::int64_t>(m.h) + 1;
    if (i <= 0 || j <= 0 || i >= H - 1 || j >= W - 1) return false;
    const std::int64_t r2 = i / 2, r1 = i % 2 == 0 ? r2 - 1 : r2;
    const std::int64_t c2 = j / 2, c1 = j % 2 == 0 ? c2 - 1 : c2;
    return m.at(r1, c1) && m.at(r1, c2) && m.at(r2, c1) && m.at(r2, c2);
}

// The definition, node by node: the minimum squared distance to any background node.
std::vector<std::uint32_t> brute_force_field(const TestMask& m) {
    const std::int64_t W = 2 * static_cast<std::int64_t>(m.w) + 1, H = 2 * static_cast<std::int64_t>(m.h) + 1;
    auto foreground = [&](std::int64_t i, std::int64_t j) { return lattice_foreground(m, i, j); };
    std::vector<std::pair<std::int64_t, std::int64_t>> background;
    for (std::int64_t i = 0; i < H; ++i)
        for (std::int64_t j = 0; j < W; ++j)
            if (!foreground(i, j)) background.emplace_back(i, j);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(W * H), 0);
    for (std::int64_t i = 0; i < H; ++i)
        for (std::int64_t j = 0; j < W; ++j) {
            if (!foreground(i, j)) continue;
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (const auto& [bi, bj] : background) best = std::min(best, (bi - i) * (bi - i) + (bj - j) * (bj - j));
            out[static_cast<std::size_t>(i * W + j)] = static_cast<std::uint32_t>(best);
        }
    return out;
}

std::vector<std::uint32_t> values_of(const LatticeDistanceField& f) { return {f.values.begin(), f.values.end()}; }

std::vector<std::uint32_t> values_of(const std::optional<LatticeDistanceField>& f) {
    EXPECT_TRUE(f.has_value());
    return f ? values_of(*f) : std::vector<std::uint32_t>{};
}

// The lattice's pixel-centre nodes, (2r + 1, 2c + 1), row by row.
std::vector<std::uint32_t> centres_of(const std::vector<std::uint32_t>& lattice, std::uint64_t w, std::uint64_t h) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t r = 0; r < h; ++r)
        for (std::uint64_t c = 0; c < w; ++c) out.push_back(lattice[(2 * r + 1) * (2 * w + 1) + 2 * c + 1]);
    return out;
}

std::vector<std::uint32_t> values_of(const std::optional<FieldValues>& f) {
    EXPECT_TRUE(f.has_value());
    return f ? std::vector<std::uint32_t>(f->begin(), f->end()) : std::vector<std::uint32_t>{};
}

// The lattice's pixel-centre nodes inside a box, row by row.
std::vector<std::uint32_t> box_centres_of(const std::vector<std::uint32_t>& lattice, std::uint64_t w, const PixelBox& b) {
    std::vector<std::uint32_t> out;
    for (std::uint64_t r = b.min_y; r <= b.max_y; ++r)
        for (std::uint64_t c = b.min_x; c <= b.max_x; ++c) out.push_back(lattice[(2 * r + 1) * (2 * w + 1) + 2 * c + 1]);
    return out;
}

// Every form and worker count on one mask, and the pixel-centre form against the lattice's centres.
void expect_all_forms_equal(const TestMask& m, const std::vector<std::uint32_t>& expected) {
    EXPECT_EQ(values_of(compute_pixel_centre_distances(m.bytes, m.w, m.h, nullptr)), centres_of(expected, m.w, m.h));
    const auto serial = compute_distance_field_serial(m.bytes, m.w, m.h);
    ASSERT_EQ(values_of(serial), expected);
    EXPECT_EQ(serial.width_px, m.w);
    EXPECT_EQ(serial.height_px, m.h);
    EXPECT_EQ(values_of(compute_distance_field(m.bytes, m.w, m.h, nullptr)), expected);
    for (unsigned workers : {1u, 2u, 3u, 8u}) {
        EXPECT_EQ(values_of(compute_distance_field_using(m.bytes, m.w, m.h, workers, nullptr)), expected) << workers;
        EXPECT_EQ(values_of(compute_distance_field_bounded(m.bytes, m.w, m.h, workers, nullptr)), expected) << workers;
    }
    // On a caller's team of three: its rounds cut as the transform's own team (8 workers: rounds wider
    // than the team, on threads of their own), one field after another on the same members.
    run_scoped_team(3, [&](const TeamRound& round, const TeamRound&) {
        for (unsigned workers : {2u, 3u, 8u}) {
            EXPECT_EQ(values_of(compute_distance_field_bounded(m.bytes, m.w, m.h, workers, nullptr, &round)), expected)
                << workers << " workers on a team";
            // The foreground's box found by the caller, on the team too (none for an empty mask).
            const std::optional<PixelBox> box = foreground_box(m.bytes, m.w, m.h, round, workers);
            EXPECT_EQ(values_of(compute_distance_field_bounded(m.bytes, m.w, m.h, box, workers, nullptr, &round)),
                      expected)
                << workers << " workers on a team, the box given";
        }
    });
    // The centres of a box alone: the foreground's own box and the whole raster around it.
    if (const std::optional<PixelBox> box = foreground_box(m.bytes, m.w, m.h)) {
        for (const PixelBox& b : {*box, PixelBox{0, m.w - 1, 0, m.h - 1}}) {
            for (unsigned workers : {1u, 3u}) {
                EXPECT_EQ(values_of(compute_box_centre_distances(m.bytes, m.w, b, workers, nullptr)),
                          box_centres_of(expected, m.w, b))
                    << workers << " workers, box " << b.min_x << ".." << b.max_x << " x " << b.min_y << ".." << b.max_y;
            }
            run_scoped_team(3, [&](const TeamRound& round, const TeamRound&) {
                EXPECT_EQ(values_of(compute_box_centre_distances(m.bytes, m.w, b, 3, nullptr, &round)),
                          box_centres_of(expected, m.w, b))
                    << "on a team, box " << b.min_x << ".." << b.max_x << " x " << b.min_y << ".." << b.max_y;
            });
        }
    }
}

TEST(LatticeDistanceField, SmallExamples) {
    const TestMask one{1, 1, {1}};
    EXPECT_EQ(values_of(compute_distance_field_serial(one.bytes, 1, 1)),
              (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
    expect_all_forms_equal(one, brute_force_field(one));

    // Two pixels side by side: the shared edge node is foreground.
    const TestMask pair{2, 1, {1, 7}};
    std::vector<std::uint32_t> expected(5 * 3, 0);
    expected[5 + 1] = expected[5 + 2] = expected[5 + 3] = 1;
    EXPECT_EQ(values_of(compute_distance_field_serial(pair.bytes, 2, 1)), expected);
    expect_all_forms_equal(pair, expected);

    // Diagonal pixels leave their shared corner as background.
    const TestMask diagonal{2, 2, {1, 0, 0, 1}};
    const auto field = compute_distance_field_serial(diagonal.bytes, 2, 2);
    EXPECT_EQ(field.at(2, 2), 0u);
    EXPECT_EQ(field.at(1, 1), 1u);
    EXPECT_EQ(field.at(3, 3), 1u);
    expect_all_forms_equal(diagonal, brute_force_field(diagonal));
}

TEST(LatticeDistanceField, EmptyAndDegenerateMasks) {
    struct Case {
        std::uint64_t w, h;
    };
    for (const Case c : {Case{0, 0}, Case{0, 5}, Case{7, 0}, Case{3, 4}}) {
        const TestMask empty{c.w, c.h, std::vector<std::uint8_t>(c.w * c.h, 0)};
        const std::vector<std::uint32_t> zeros((2 * c.w + 1) * (2 * c.h + 1), 0);
        expect_all_forms_equal(empty, zeros);
    }
    // A lattice of 0 x 30001 nodes is above the threaded threshold and still all zero.
    EXPECT_EQ(values_of(compute_distance_field_using({}, 0, 30'000, 4, nullptr)),
              std::vector<std::uint32_t>(60'001, 0));
}

TEST(LatticeDistanceField, MatchesBruteForceOnRandomMasks) {
    std::mt19937 rng(14);
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const std::uint64_t w = 1 + rng() % 24, h = 1 + rng() % 24;
        const TestMask m = seed % 3 == 0 ? noise_mask(w, h, seed, 0.8) : blob_mask(w, h, seed);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " " << w << "x" << h);
        expect_all_forms_equal(m, brute_force_field(m));
    }
    for (std::uint32_t seed = 100; seed < 104; ++seed) {
        const TestMask m = seed == 103 ? noise_mask(64, 64, seed, 0.9) : blob_mask(64, 64 - seed % 2, seed, 9);
        SCOPED_TRACE(seed);
        expect_all_forms_equal(m, brute_force_field(m));
    }
}

TEST(LatticeDistanceField, ThreadedPathsMatchSerial) {
    // 122 x 122 pixels make 60,025 nodes (threaded with two processors), 121 x 122 make 59,535 (not).
    for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{122, 122}, {121, 122}, {300, 211}}) {
        const TestMask m = blob_mask(w, h, static_cast<std::uint32_t>(w * h), 12);
        const auto serial = values_of(compute_distance_field_serial(m.bytes, w, h));
        expect_all_forms_equal(m, serial);
    }
}

// The definition on masks too large for the brute force: the lower envelope of every lattice row's
// foreground nodes (held far away, background 0), then of every column of the result.
std::vector<std::uint32_t> separable_field(const TestMask& m) {
    const std::int64_t W = 2 * static_cast<std::int64_t>(m.w) + 1, H = 2 * static_cast<std::int64_t>(m.h) + 1;
    auto foreground = [&](std::int64_t i, std::int64_t j) { return lattice_foreground(m, i, j); };
    std::vector<std::int64_t> rows(static_cast<std::size_t>(W * H));
    std::vector<std::int64_t> f(static_cast<std::size_t>(std::max(W, H))), v(f.size()), z(f.size()), out(f.size());
    for (std::int64_t i = 0; i < H; ++i) {
        for (std::int64_t j = 0; j < W; ++j) f[j] = foreground(i, j) ? std::int64_t{1} << 40 : 0;
        edt_lower_envelope(std::span(f).first(W), v, z, out);
        std::copy_n(out.begin(), W, rows.begin() + i * W);
    }
    std::vector<std::uint32_t> field(rows.size());
    for (std::int64_t j = 0; j < W; ++j) {
        for (std::int64_t i = 0; i < H; ++i) f[i] = rows[i * W + j];
        edt_lower_envelope(std::span(f).first(H), v, z, out);
        for (std::int64_t i = 0; i < H; ++i) field[i * W + j] = static_cast<std::uint32_t>(out[i]);
    }
    return field;
}

TEST(LatticeDistanceField, MatchesTheSeparableDefinitionOnLargeMasks) {
    // Long rows of foreground whose envelopes keep hundreds of parabolas, with boundaries far from the
    // origin: a large disc with holes and strokes, a full raster but for one pixel, and a lattice row
    // of wide runs and single pixels.
    TestMask disc = empty_mask(420, 310);
    test::paint_disc(disc, 210, 155, 150);
    test::paint_disc(disc, 150, 120, 30, 0);
    test::paint_disc(disc, 280, 200, 12, 0);
    test::paint_rect(disc, 0, 150, 419, 151);
    test::paint_rect(disc, 100, 0, 101, 309, 0);
    TestMask full{380, 260, std::vector<std::uint8_t>(380 * 260, 1)};
    full.bytes[97 * 380 + 243] = 0;
    TestMask runs = noise_mask(500, 40, 7, 0.97);
    // A skyline of columns of random heights and a staircase of wide steps: rows whose envelopes mix
    // parabolas lowest on one position, on none and on dozens.
    TestMask skyline = empty_mask(300, 120);
    std::mt19937 rng(5);
    for (std::uint64_t c = 0; c < skyline.w; ++c) {
        const std::uint64_t top = rng() % 60, bottom = 60 + rng() % 60;
        for (std::uint64_t r = top; r < bottom; ++r) skyline.bytes[r * skyline.w + c] = 1;
    }
    TestMask stairs = empty_mask(400, 100);
    for (std::uint64_t c = 1; c + 1 < stairs.w; ++c)
        for (std::uint64_t r = 1 + (c / 37) * 9 % 90; r + 1 < stairs.h; ++r) stairs.bytes[r * stairs.w + c] = 1;
    for (const TestMask* m : {&disc, &full, &runs, &skyline, &stairs}) {
        SCOPED_TRACE(testing::Message() << m->w << "x" << m->h);
        expect_all_forms_equal(*m, separable_field(*m));
    }
}

TEST(LatticeDistanceField, RowsTooLongForSixtyFourBitProductsMatchTheDefinition) {
    // A run of foreground more than about 630,000 pixels long takes the rows' 128-bit envelope: two
    // rows of 660,000 solid pixels in a raster wider still, the first row's run nearly whole and the
    // second's cut in two.
    TestMask m = empty_mask(700001, 2);
    test::paint_rect(m, 0, 0, 660000, 2);
    m.bytes[659998] = 0;
    m.bytes[700001 + 431017] = 0;
    expect_all_forms_equal(m, separable_field(m));
}

TEST(LatticeDistanceField, CentreRowSinkSeesEveryRowOnceWithItsFinalValues) {
    // 20 x 15 runs on the calling thread, 300 x 211 on workers.
    for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{20, 15}, {300, 211}}) {
        const TestMask m = blob_mask(w, h, static_cast<std::uint32_t>(w + h), 7);
        std::mutex mutex;
        std::vector<int> calls(h, 0);
        std::vector<std::uint32_t> seen(w * h, 0);
        const auto values = compute_pixel_centre_distances(
            m.bytes, w, h, nullptr, [&](std::uint64_t row, std::span<const std::uint32_t> finished) {
                std::lock_guard lock(mutex);
                ASSERT_LT(row, h);
                ASSERT_EQ(finished.size(), w);
                ++calls[row];
                std::copy(finished.begin(), finished.end(), seen.begin() + static_cast<std::ptrdiff_t>(row * w));
            });
        EXPECT_EQ(calls, std::vector<int>(h, 1)) << w << "x" << h;
        EXPECT_EQ(seen, values_of(values)) << w << "x" << h;
        EXPECT_EQ(seen, centres_of(values_of(compute_distance_field_serial(m.bytes, w, h)), w, h)) << w << "x" << h;
    }
}

TEST(LatticeDistanceField, FullForegroundDistanceIsTheNearestBorder) {
    // Long narrow masks: horizontal distances far beyond 2^16 half-steps must not wrap.
    struct Case {
        std::uint64_t w, h;
    };
    for (const Case c : {Case{40'000, 30}, Case{100, 3'000}, Case{650'000, 1}}) {
        const std::vector<std::uint8_t> mask(c.w * c.h, 1);
        const auto field = compute_distance_field_serial(mask, c.w, c.h);
        const std::uint64_t W = 2 * c.w + 1, H = 2 * c.h + 1;
        std::uint64_t wrong = 0;
        for (std::uint64_t i = 0; i < H; ++i)
            for (std::uint64_t j = 0; j < W; ++j) {
                const std::uint64_t d = std::min({i, H - 1 - i, j, W - 1 - j});
                wrong += field.values[i * W + j] != d * d;
            }
        EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h;
        EXPECT_EQ(values_of(compute_pixel_centre_distances(mask, c.w, c.h, nullptr)),
                  centres_of(values_of(field), c.w, c.h));
        for (unsigned workers : {2u, 8u}) {
            EXPECT_EQ(values_of(compute_distance_field_using(mask, c.w, c.h, workers, nullptr)), values_of(field));
            EXPECT_EQ(values_of(compute_distance_field_bounded(mask, c.w, c.h, workers, nullptr)), values_of(field));
        }
    }
}

TEST(LatticeDistanceField, CancelFlagAlreadySet) {
    std::atomic<bool> cancel{true};
    const TestMask small = blob_mask(20, 20, 5);
    const TestMask large = blob_mask(200, 150, 6);
    const TestMask empty{50, 50, std::vector<std::uint8_t>(2500, 0)};
    for (const TestMask* m : {&small, &large, &empty}) {
        EXPECT_FALSE(compute_distance_field(m->bytes, m->w, m->h, &cancel));
        EXPECT_FALSE(compute_pixel_centre_distances(m->bytes, m->w, m->h, &cancel));
        if (m->w * m->h > 0) {
            EXPECT_FALSE(compute_box_centre_distances(m->bytes, m->w, PixelBox{0, m->w - 1, 0, m->h - 1}, 4, &cancel));
        }
        for (unsigned workers : {1u, 2u, 8u}) {
            EXPECT_FALSE(compute_distance_field_using(m->bytes, m->w, m->h, workers, &cancel));
            EXPECT_FALSE(compute_distance_field_bounded(m->bytes, m->w, m->h, workers, &cancel));
            run_scoped_team(2, [&](const TeamRound& team, const TeamRound&) {
                EXPECT_FALSE(compute_distance_field_bounded(m->bytes, m->w, m->h, workers, &cancel, &team));
            });
        }
        EXPECT_EQ(compute_distance_field_serial(m->bytes, m->w, m->h).values.size(), (2 * m->w + 1) * (2 * m->h + 1));
    }
    std::atomic<bool> clear{false};
    EXPECT_TRUE(compute_distance_field_bounded(large.bytes, large.w, large.h, 4, &clear));
}

TEST(LatticeDistanceField, CancelDuringTheComputationNeverYieldsAWrongField) {
    const TestMask m = blob_mask(700, 500, 21, 14);
    const auto reference = values_of(compute_distance_field_serial(m.bytes, m.w, m.h));
    int cancelled = 0;
    for (int round = 0; round < 6; ++round) {
        std::atomic<bool> cancel{false};
        std::jthread canceller([&cancel, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
            cancel.store(true);
        });
        const auto threaded = round % 2 == 0 ? compute_distance_field_using(m.bytes, m.w, m.h, 4, &cancel)
                                             : compute_distance_field_bounded(m.bytes, m.w, m.h, round % 3 == 0 ? 1 : 3, &cancel);
        const auto centres = compute_pixel_centre_distances(m.bytes, m.w, m.h, &cancel);
        std::optional<LatticeDistanceField> teamed;
        run_scoped_team(3, [&](const TeamRound& team, const TeamRound&) {
            teamed = compute_distance_field_bounded(m.bytes, m.w, m.h, 3, &cancel, &team);
        });
        canceller.join();
        if (teamed) {
            EXPECT_EQ(values_of(*teamed), reference) << round << " on a team";
        }
        if (threaded) {
            EXPECT_EQ(values_of(*threaded), reference) << round;
        } else {
            ++cancelled;
        }
        if (centres) {
            EXPECT_EQ(values_of(centres), centres_of(reference, m.w, m.h)) << round;
        }
    }
    RecordProperty("cancelled_rounds", cancelled);  // timing decides how many; none may be wrong
}

TEST(LatticeDistanceField, ProcessorCountIsCachedAndCapped) {
    const unsigned c = processor_count();
    EXPECT_GE(c, 1u);
    EXPECT_LE(c, 8u);
    EXPECT_EQ(processor_count(), c);
}

// The window form by its definition: the smaller of far^2 and the squared distance to the nearest node
// touching a background pixel, the mask going on as foreground beyond the window (its border is not
// background).
std::vector<std::uint32_t> brute_force_window_field(const TestMask& m, std::uint32_t far) {
    const std::int64_t W = 2 * static_cast<std::int64_t>(m.w) + 1, H = 2 * static_cast<std::int64_t>(m.h) + 1;
    auto background = [&](std::int64_t i, std::int64_t j) {
        for (const std::int64_t r : {(i - 1) / 2, i / 2})
            for (const std::int64_t c : {(j - 1) / 2, j / 2}) {
                const bool inside = i > 0 || r == 0;  // (i - 1) / 2 rounds -1/2 to 0: only a real neighbour
                if (r >= 0 && c >= 0 && r < static_cast<std::int64_t>(m.h) && c < static_cast<std::int64_t>(m.w) &&
                    inside && m.at(static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(c)) == 0) {
                    return true;
                }
            }
        return false;
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> nodes;
    for (std::int64_t i = 0; i < H; ++i)
        for (std::int64_t j = 0; j < W; ++j)
            if (background(i, j)) nodes.emplace_back(i, j);
    const std::int64_t cap = static_cast<std::int64_t>(far) * far;
    std::vector<std::uint32_t> out(static_cast<std::size_t>(W * H));
    for (std::int64_t i = 0; i < H; ++i)
        for (std::int64_t j = 0; j < W; ++j) {
            std::int64_t best = cap;
            for (const auto& [bi, bj] : nodes) best = std::min(best, (bi - i) * (bi - i) + (bj - j) * (bj - j));
            out[static_cast<std::size_t>(i * W + j)] = static_cast<std::uint32_t>(best);
        }
    return out;
}

// The same from the bordered transform: the window set inside `pad` more foreground pixels on every
// side, whose border then lies at least 2 * pad half-steps from every node of the window.
std::vector<std::uint32_t> padded_window_field(const TestMask& m, std::uint32_t far, std::uint64_t pad) {
    const std::uint64_t pw = m.w + 2 * pad, ph = m.h + 2 * pad;
    std::vector<std::uint8_t> padded(pw * ph, 1);
    for (std::uint64_t r = 0; r < m.h; ++r)
        for (std::uint64_t c = 0; c < m.w; ++c) padded[(r + pad) * pw + c + pad] = m.at(r, c);
    const auto field = compute_distance_field_serial(padded, pw, ph);
    const std::uint64_t cap = static_cast<std::uint64_t>(far) * far;
    std::vector<std::uint32_t> out;
    for (std::uint64_t i = 0; i < 2 * m.h + 1; ++i)
        for (std::uint64_t j = 0; j < 2 * m.w + 1; ++j)
            out.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(field.at(i + 2 * pad, j + 2 * pad), cap)));
    return out;
}

TEST(WindowDistanceField, MatchesItsDefinition) {
    // A foreground pixel alone in its window: no background node, so every node is far.
    const TestMask one{1, 1, {1}};
    EXPECT_EQ(values_of(compute_window_distance_field(one.bytes, 1, 1, 3, nullptr)),
              std::vector<std::uint32_t>(9, 9));
    // A background pixel in the corner of a foreground window: its nodes hold 0, the far corner
    // (two half-steps across and two down from its nearest node) holds 8.
    const TestMask corner{2, 2, {0, 1, 1, 1}};
    const auto field = compute_window_distance_field(corner.bytes, 2, 2, 10, nullptr);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->at(0, 0), 0u);
    EXPECT_EQ(field->at(2, 2), 0u);
    EXPECT_EQ(field->at(4, 4), 8u);
    EXPECT_EQ(values_of(field), brute_force_window_field(corner, 10));

    std::mt19937 rng(31);
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        const std::uint64_t w = 1 + rng() % 20, h = 1 + rng() % 20;
        const TestMask m = seed % 3 == 0 ? noise_mask(w, h, seed, 0.85) : blob_mask(w, h, seed);
        for (const std::uint32_t far : {1u, 4u, 9u, 200u}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " " << w << "x" << h << " far " << far);
            EXPECT_EQ(values_of(compute_window_distance_field(m.bytes, w, h, far, nullptr)),
                      brute_force_window_field(m, far));
        }
    }
}

TEST(WindowDistanceField, DegenerateWindowsAndFarValues) {
    // No pixel at all, and the far value taken into [1, kWindowFieldMaxFar].
    EXPECT_EQ(values_of(compute_window_distance_field({}, 0, 3, 5, nullptr)), std::vector<std::uint32_t>(7, 25));
    const TestMask all{3, 2, std::vector<std::uint8_t>(6, 1)};
    EXPECT_EQ(values_of(compute_window_distance_field(all.bytes, 3, 2, 0, nullptr)), std::vector<std::uint32_t>(35, 1));
    const TestMask none{3, 2, std::vector<std::uint8_t>(6, 0)};
    EXPECT_EQ(values_of(compute_window_distance_field(none.bytes, 3, 2, 7, nullptr)), std::vector<std::uint32_t>(35, 0));
    // A long foreground line with one background pixel: distances along it pass 2^16 half-steps and
    // stop at the largest far value instead of wrapping.
    std::vector<std::uint8_t> line(70'000, 1);
    line[0] = 0;
    const auto field = compute_window_distance_field(line, 70'000, 1, 100'000, nullptr);
    ASSERT_TRUE(field);
    const std::uint64_t cap = static_cast<std::uint64_t>(kWindowFieldMaxFar) * kWindowFieldMaxFar;
    EXPECT_EQ(field->at(1, 3), 1u);
    EXPECT_EQ(field->at(1, 40'000), std::min<std::uint64_t>(cap, (40'000 - 2) * (40'000 - 2)));
    EXPECT_EQ(field->at(1, 140'000), cap);
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(compute_window_distance_field(all.bytes, 3, 2, 4, &cancel));
}

TEST(WindowDistanceField, BesideRunsOnceWhateverTheOutcome) {
    std::atomic<bool> set{true};
    std::atomic<bool> clear{false};
    const TestMask small = blob_mask(20, 20, 5);
    const TestMask large = blob_mask(200, 150, 6);  // on the workers
    struct Case {
        const TestMask* mask;
        std::uint64_t h;
        const std::atomic<bool>* cancel;
        bool done;
    };
    for (const Case& c : {Case{&small, 20, &clear, true}, Case{&large, 150, &clear, true},
                          Case{&large, 150, &set, false}, Case{&small, 0, nullptr, true}}) {
        int ran = 0;
        const auto field = compute_window_distance_field(c.mask->bytes, c.mask->w, c.h, 12, c.cancel, [&] { ++ran; });
        EXPECT_EQ(field.has_value(), c.done) << c.mask->w << "x" << c.h;
        EXPECT_EQ(ran, 1) << c.mask->w << "x" << c.h;
        if (field && c.h > 0) {
            EXPECT_EQ(values_of(field), padded_window_field(*c.mask, 12, 7));
        }
    }
}

TEST(WindowDistanceField, ThreadedWindowsMatchTheBorderedTransformInsideAPad) {
    // Above the threaded threshold the rows go to the workers in stripes; the bordered transform of the
    // window set in a pad of far / 2 + 1 foreground pixels agrees below far^2.
    for (const auto& [w, h, far] : {std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>{130, 125, 30},
                                    {300, 211, 64}, {257, 140, 9}}) {
        const TestMask m = blob_mask(w, h, static_cast<std::uint32_t>(w + h), 5);
        SCOPED_TRACE(testing::Message() << w << "x" << h << " far " << far);
        EXPECT_EQ(values_of(compute_window_distance_field(m.bytes, w, h, far, nullptr)),
                  padded_window_field(m, far, far / 2 + 1));
    }
}

TEST(LowerEnvelope, MatchesTheMinimumOverParabolas) {
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + rng() % 40;
        std::vector<std::int64_t> f(n), v(n), z(n), out(n);
        for (auto& x : f) x = rng() % 3 == 0 ? 0 : static_cast<std::int64_t>(rng() % (round < 150 ? 50 : 5000));
        edt_lower_envelope(f, v, z, out);
        for (std::size_t p = 0; p < n; ++p) {
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (std::size_t q = 0; q < n; ++q) {
                const auto d = static_cast<std::int64_t>(p) - static_cast<std::int64_t>(q);
                best = std::min(best, f[q] + d * d);
            }
            ASSERT_EQ(out[p], best) << "round " << round << " p " << p;
        }
    }
    std::vector<std::int64_t> one{42}, v(1), z(1), out(1);
    edt_lower_envelope(one, v, z, out);
    EXPECT_EQ(out[0], 42);
}

}  // namespace
}  // namespace corv
