#include "artwork/source_paths.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "artwork/mask_cleanup.hpp"
#include "artwork/source_fixtures.hpp"

namespace corv {
namespace {

using testing::text_mask;

PreparationBudget fresh_budget() { return PreparationBudget{make_cancel_flag(), 1}; }

// Frame of one millimetre per pixel: a grid position g lands at g + 0.5 mm.
std::vector<SourcePath> trace(const std::vector<float>& field, std::size_t w, std::size_t h, double level) {
    auto budget = fresh_budget();
    auto paths = trace_level_paths(field, w, h, level, static_cast<double>(w), static_cast<double>(h), budget);
    EXPECT_TRUE(paths) << (paths ? "" : paths.error());
    return paths ? std::move(*paths) : std::vector<SourcePath>{};
}

std::vector<SourcePath> trace_mask(const testing::TextMask& m, double level) {
    return trace(mask_chamfer_distance(m.bytes, m.width, m.height), m.width, m.height, level);
}

PhysicalSettings frame_settings(double width, double height) {
    PhysicalSettings p;
    p.width = width;
    p.height = height;
    p.diameter = 2.2;
    p.hole_extra = 0.4;  // hole radius 1.3
    p.gap = 0.4;
    p.density = 100;
    return p;
}

using testing::shoelace;

TEST(SourcePaths, VertexKeysAreRoundedFromTheExactProduct) {
    struct Case {
        double mm;
        std::int64_t key;
    };
    const Case cases[] = {
        {0.0, 0},
        {0.25, 2'500'000},
        {600.0, 6'000'000'000},
        {1.5e-7, 1},  // the double lies just below 1.5e-7; a floating multiply would round to 1.5 and give 2
        {2.5e-7, 2},
        {-1.5e-7, -1},
        {0x1p-24, 1},   // 0.596...
        {0x1p-25, 0},   // 0.298...
        {-0x1p-24, -1},
        {0x1p-200, 0},
        {1e300, INT64_MAX},
        {-1e300, -INT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(traced_vertex_key(c.mm), c.key) << c.mm;
}

TEST(SourcePaths, CumulativeLengthsCloseTheRing) {
    const SourcePath rect{{0, 0}, {3, 0}, {3, 4}, {0, 4}};
    EXPECT_EQ(source::cumulative_ring_lengths(rect), (std::vector<double>{0, 3, 7, 10, 14}));
    const SourcePath triangle{{0, 0}, {3, 4}, {0, 4}};
    EXPECT_EQ(source::cumulative_ring_lengths(triangle), (std::vector<double>{0, 5, 8, 12}));
    const SourcePath huge{{0, 0}, {1e300, 1e300}};
    EXPECT_TRUE(std::isfinite(source::cumulative_ring_lengths(huge)[1])) << "no overflow in the norm";
    EXPECT_EQ(source::cumulative_ring_lengths(SourcePath{{2, 2}}), (std::vector<double>{0, 0}));

    // A long ring of short steps, repeated points, steps along one axis and one point that is not a
    // number: every running length to the bit as the norm is defined, edge after edge in order.
    SourcePath ring;
    std::uint32_t seed = 11;
    double x = 50;
    double y = 50;
    for (std::size_t k = 0; k < 1003; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const double step = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
        if (k % 5 == 1) x += step;
        if (k % 5 == 2) y += step * 1e-9;
        if (k % 5 == 3) {
            x += step;
            y -= step / 3;
        }
        ring.push_back({x, y});
    }
    SourcePath broken = ring;
    broken[500].y = NAN;
    for (const SourcePath* points : {&ring, &broken}) {
        const std::size_t n = points->size();
        std::vector<double> expected(n + 1, 0.0);
        for (std::size_t i = 1; i <= n; ++i) {
            const SourcePoint& p = (*points)[i - 1];
            const SourcePoint& q = (*points)[i % n];
            const double dx = q.x - p.x;
            const double dy = q.y - p.y;
            const double m = std::max(std::fabs(dx), std::fabs(dy));
            expected[i] = expected[i - 1] + (m == 0 ? 0 : m * std::sqrt((dx / m) * (dx / m) + (dy / m) * (dy / m)));
        }
        const std::vector<double> lengths = source::cumulative_ring_lengths(*points);
        ASSERT_EQ(lengths.size(), n + 1);
        for (std::size_t i = 0; i <= n; ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(lengths[i]), std::bit_cast<std::uint64_t>(expected[i])) << i;
        }
    }
}

TEST(SourcePaths, SaddleCellFollowsItsMean) {
    // Cell values 2 (top left), 0 (top right), 2 (bottom right), 0 (bottom left).
    const std::vector<float> field{2, 0, 0, 2};
    auto joined = trace(field, 2, 2, 1);  // mean 1 >= 1: the high corners connect through the cell
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].size(), 8u);
    auto apart = trace(field, 2, 2, 1.5);  // mean below the level: two diamonds
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_EQ(apart[0].size(), 4u);
    EXPECT_EQ(apart[1].size(), 4u);
    // The first diamond, around the top-left sample, starts at the first point of the first
    // segment (the cell above and left of that sample): the crossing a quarter step above it.
    EXPECT_EQ(apart[0][0], (SourcePoint{0.5, 0.25}));
    EXPECT_EQ(apart[0][1], (SourcePoint{0.25, 0.5}));
}

TEST(SourcePaths, RectanglesRingsAndShapesAtTheEdge) {
    auto rect = text_mask({"........", ".#####..", ".#####..", ".#####..", "........"});
    auto paths = trace_mask(rect, 0.51);
    ASSERT_EQ(paths.size(), 1u);
    // The level lies just inside the pixel edge: the polygon hugs the 5 x 3 rectangle.
    EXPECT_NEAR(shoelace(paths[0]), 15.0, 1.5);

    auto ring = text_mask({"#######", "#######", "##...##", "##...##", "##...##", "#######", "#######"});
    paths = trace_mask(ring, 0.51);
    ASSERT_EQ(paths.size(), 2u) << "outer and inner outline";

    auto edge = text_mask({"###", "###"});
    paths = trace_mask(edge, 0.51);
    ASSERT_EQ(paths.size(), 1u) << "the zeros outside the image close the line";
    EXPECT_GT(shoelace(paths[0]), 4.0);

    EXPECT_TRUE(trace_mask(text_mask({"....", "...."}), 0.51).empty());
}

TEST(SourcePaths, TracingStopsAtItsLimitsAndOnCancel) {
    // 4097 separate specks: more paths than kept.
    const std::size_t w = 2 * 4097 + 1;
    std::vector<float> field(w * 3, 0.0f);
    for (std::size_t k = 0; k < 4097; ++k) field[w + 1 + 2 * k] = 1.0f;
    auto budget = fresh_budget();
    auto many = trace_level_paths(field, w, 3, 0.5, static_cast<double>(w), 3, budget);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error(), "Native contour vertex/path limit exceeded");

    field.resize(w * 3 - 2);  // a field that does not match the raster
    auto mismatch = trace_level_paths(field, w, 3, 0.5, static_cast<double>(w), 3, budget);
    EXPECT_FALSE(mismatch);

    auto cancelled = fresh_budget();
    raise_cancel_flag(cancelled.cancel);
    auto stopped = trace_level_paths(std::vector<float>(4, 1.0f), 2, 2, 0.5, 2, 2, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Native preparation cancelled");
}

// The tracing as the stage defines it, step by step: every point of every cell looked up in a table
// of keys, segments linked through each vertex's list in creation order.
std::vector<SourcePath> defined_trace(const std::vector<float>& field, std::size_t w, std::size_t h, double level,
                                      double frame_width, double frame_height) {
    auto s = [&](long c, long r) -> double {
        return c >= 0 && r >= 0 && c < static_cast<long>(w) && r < static_cast<long>(h) ? field[r * w + c] : 0.0;
    };
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> keys;
    std::vector<SourcePoint> points;
    std::vector<std::vector<std::size_t>> touching;
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    auto vertex = [&](SourcePoint p) {
        auto [it, fresh] = keys.emplace(std::pair{traced_vertex_key(p.x), traced_vertex_key(p.y)}, points.size());
        if (fresh) {
            points.push_back(p);
            touching.emplace_back();
        } else {
            points[it->second] = p;
        }
        return it->second;
    };
    static const std::vector<std::vector<int>> kTable = {
        {}, {3, 0}, {0, 1}, {3, 1}, {1, 2}, {3, 0, 1, 2}, {0, 2}, {3, 2},
        {2, 3}, {0, 2}, {0, 1, 2, 3}, {1, 2}, {1, 3}, {0, 1}, {3, 0}, {}};
    for (long r = -1; r < static_cast<long>(h); ++r) {
        for (long c = -1; c < static_cast<long>(w); ++c) {
            const double cx[4] = {double(c), double(c + 1), double(c + 1), double(c)};
            const double cy[4] = {double(r), double(r), double(r + 1), double(r + 1)};
            const double v[4] = {s(c, r), s(c + 1, r), s(c + 1, r + 1), s(c, r + 1)};
            const int index = (v[0] >= level) + 2 * (v[1] >= level) + 4 * (v[2] >= level) + 8 * (v[3] >= level);
            std::vector<int> edges = kTable[index];
            if ((index == 5 || index == 10) && (v[0] + v[1] + v[2] + v[3]) * 0.25 >= level) {
                edges = index == 5 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{3, 0, 1, 2};
            }
            auto point = [&](int edge) {
                const int from[4] = {0, 1, 3, 0};
                const int to[4] = {1, 2, 2, 3};
                const int p = from[edge], q = to[edge];
                const double d = v[q] - v[p] == 0 ? 1 : v[q] - v[p];
                const double t = (level - v[p]) / d;
                return SourcePoint{(cx[p] + t * (cx[q] - cx[p]) + 0.5) * frame_width / double(w),
                                   (cy[p] + t * (cy[q] - cy[p]) + 0.5) * frame_height / double(h)};
            };
            for (std::size_t k = 0; k < edges.size(); k += 2) {
                const std::size_t a = vertex(point(edges[k]));
                const std::size_t b = vertex(point(edges[k + 1]));
                if (a == b) continue;
                touching[a].push_back(segments.size());
                touching[b].push_back(segments.size());
                segments.push_back({a, b});
            }
        }
    }
    std::vector<bool> used(segments.size(), false);
    std::vector<SourcePath> paths;
    for (std::size_t first = 0; first < segments.size(); ++first) {
        if (used[first]) continue;
        const std::size_t origin = segments[first].first;
        SourcePath path{points[origin]};
        std::size_t current = first, at = origin;
        bool closed = false;
        for (;;) {
            used[current] = true;
            const std::size_t next = segments[current].first == at ? segments[current].second : segments[current].first;
            if (next == origin) {
                closed = true;
                break;
            }
            path.push_back(points[next]);
            auto free = std::find_if(touching[next].begin(), touching[next].end(), [&](std::size_t i) { return !used[i]; });
            if (free == touching[next].end()) break;
            current = *free;
            at = next;
        }
        if (closed && path.size() > 2) paths.push_back(std::move(path));
    }
    return paths;
}

TEST(SourcePaths, TracingAgreesWithTheDefinitionWhereCrossingsMeet) {
    // Samples at exactly the level put crossings on grid corners, where the points of up to four
    // edges share a key; samples a hair below it put them within a key unit of the corner.
    const double level = 1.0;
    const float hair = std::nextafter(1.0f, 0.0f);
    const float values[] = {0.0f, 0.5f, 1.0f, 1.0f, hair, 1.4142f, 2.0f, 2.4142f, 3.0f};
    std::mt19937 random(20261228);
    struct Frame {
        double per_pixel;  // millimetres
    };
    for (const Frame frame : {Frame{1.0}, Frame{0.1}, Frame{1e-5}, Frame{3.7}}) {
        for (int trial = 0; trial < 40; ++trial) {
            const std::size_t w = 3 + random() % 14;
            const std::size_t h = 3 + random() % 14;
            std::vector<float> field(w * h);
            for (float& f : field) f = values[random() % std::size(values)];
            if (trial % 4 == 3) {
                for (float& f : field) f = static_cast<float>(random() % 1000) / 300.0f;  // crossings anywhere
            }
            auto budget = fresh_budget();
            const double fw = frame.per_pixel * static_cast<double>(w);
            const double fh = frame.per_pixel * static_cast<double>(h);
            auto traced = trace_level_paths(field, w, h, level, fw, fh, budget);
            ASSERT_TRUE(traced) << traced.error();
            EXPECT_EQ(*traced, defined_trace(field, w, h, level, fw, fh))
                << "frame " << frame.per_pixel << " mm a pixel, trial " << trial;
        }
    }
}

TEST(SourcePaths, CrossingsFoundWithTheFieldTraceAsTheFieldDoes) {
    // Rows around the 64-column words of the level bits, masks from sparse to nearly full, levels
    // at and between the field's values; a level that is not above 0 gives no record.
    std::mt19937 random(1228);
    const std::size_t widths[] = {1, 2, 5, 62, 63, 64, 65, 66, 127, 128, 129, 200};
    const double levels[] = {0.51, 1.0, 1.5, 2.4142, 3.9, 0.0};
    for (const std::size_t w : widths) {
        for (int trial = 0; trial < 6; ++trial) {
            const std::size_t h = 1 + random() % 40;
            const unsigned density = 10 + 18 * static_cast<unsigned>(trial);
            std::vector<std::uint8_t> mask(w * h);
            for (auto& b : mask) b = random() % 100 < density ? 1 : 0;
            const std::vector<float> field = mask_chamfer_distance(mask, w, h);
            for (const double level : levels) {
                auto budget = fresh_budget();
                LevelCrossings crossings;
                crossings.level = level;
                auto recorded = mask_chamfer_distance(mask, w, h, budget, {}, &crossings);
                ASSERT_TRUE(recorded);
                ASSERT_EQ(*recorded, field);
                EXPECT_EQ(crossings.complete, level > 0);
                const double fw = 0.37 * static_cast<double>(w);
                const double fh = 0.37 * static_cast<double>(h);
                auto from_record = trace_level_paths(*recorded, crossings, w, h, level, fw, fh, budget);
                auto from_field = trace_level_paths(field, w, h, level, fw, fh, budget);
                ASSERT_TRUE(from_record && from_field);
                EXPECT_EQ(*from_record, *from_field) << w << " x " << h << ", level " << level;
                EXPECT_EQ(*from_field, defined_trace(field, w, h, level, fw, fh)) << w << " x " << h;

                // Computed in a buffer of stale values, the field is not written whole; a record
                // cut short leaves it whole for the tracer instead.
                for (const std::size_t limit : {kMaxRecordedLevelCells, std::size_t{3}}) {
                    std::vector<float> scratch(w * h, std::nanf(""));
                    for (std::size_t p = 0; p < scratch.size(); p += 3) scratch[p] = 7.5f;
                    LevelCrossings only;
                    only.level = level;
                    only.limit = limit;
                    ASSERT_TRUE(mask_chamfer_crossings(mask, w, h, budget, scratch, only));
                    auto traced = trace_level_paths(scratch, only, w, h, level, fw, fh, budget);
                    ASSERT_TRUE(traced);
                    EXPECT_EQ(*traced, *from_field) << w << " x " << h << ", level " << level << ", limit " << limit;
                    if (!only.complete) {
                        EXPECT_TRUE(std::equal(scratch.begin(), scratch.end(), field.begin())) << w << " x " << h;
                    }
                }
            }
        }
    }
}

TEST(SourcePaths, TablesPastAHugePageTraceAsTheDefinition) {
    // 1,600 squares of 22 pixels cross the level on 140,800 edges: more vertices than the tracer's
    // tables hold in their first huge page, grown there from empty without a record and reserved
    // whole from the record's cells with one.
    constexpr std::size_t kSide = 22, kStep = 26, kSquares = 40, w = kSquares * kStep, h = w;
    std::vector<std::uint8_t> mask(w * h, 0);
    for (std::size_t r = 0; r < h; ++r) {
        for (std::size_t c = 0; c < w; ++c) mask[r * w + c] = r % kStep >= 2 && r % kStep < 2 + kSide &&
                                                              c % kStep >= 2 && c % kStep < 2 + kSide;
    }
    const double level = 0.5, fw = 0.1 * static_cast<double>(w), fh = 0.1 * static_cast<double>(h);
    auto budget = fresh_budget();
    LevelCrossings crossings;
    crossings.level = level;
    auto field = mask_chamfer_distance(mask, w, h, budget, {}, &crossings);
    ASSERT_TRUE(field && crossings.complete);
    const std::vector<SourcePath> defined = defined_trace(*field, w, h, level, fw, fh);
    ASSERT_EQ(defined.size(), kSquares * kSquares);
    auto from_field = trace_level_paths(*field, w, h, level, fw, fh, budget);
    ASSERT_TRUE(from_field) << from_field.error();
    EXPECT_EQ(*from_field, defined);
    auto from_record = trace_level_paths(*field, crossings, w, h, level, fw, fh, budget);
    ASSERT_TRUE(from_record) << from_record.error();
    EXPECT_EQ(*from_record, defined);
}

TEST(SourcePaths, SmoothingResamplesAtAQuarterPitch) {
    auto budget = fresh_budget();
    // Perimeter 250.3 mm with a 4 mm pitch (step 1 mm): 251 samples.
    const SourcePath long_rect{{10, 10}, {110, 10}, {110, 35.15}, {10, 35.15}};
    // Perimeter 8 mm: fewer than 12 steps, still 12 samples.
    const SourcePath small{{50, 50}, {52, 50}, {52, 52}, {50, 52}};
    auto out = smooth_source_paths({small, long_rect}, frame_settings(600, 600), 4, budget);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].size(), 251u) << "longest first";
    EXPECT_EQ((*out)[1].size(), 12u);
    EXPECT_EQ(budget.counter, 3u) << "one tick per path on the preparation's counter";

    // The smoothed small square keeps its centre.
    double cx = 0, cy = 0;
    for (const auto& p : (*out)[1]) {
        cx += p.x;
        cy += p.y;
    }
    EXPECT_NEAR(cx / 12, 51, 1e-9);
    EXPECT_NEAR(cy / 12, 51, 1e-9);
}

TEST(SourcePaths, SmoothingKeepsHolesInsideTheFrame) {
    auto budget = fresh_budget();
    // Entirely within the hole radius of the top-left corner: one point, no perimeter.
    const SourcePath corner{{0.1, 0.1}, {1.0, 0.2}, {0.5, 1.2}};
    auto degenerate = smooth_source_paths({corner}, frame_settings(100, 100), 4, budget);
    ASSERT_FALSE(degenerate);
    EXPECT_EQ(degenerate.error(), "Degenerate native contour; original layout retained");

    // Within the hole radius of the top edge only: flattened onto y = 1.3 and kept.
    const SourcePath strip{{10, 0.2}, {30, 0.2}, {30, 1.0}, {10, 1.0}};
    auto flat = smooth_source_paths({strip}, frame_settings(100, 100), 4, budget);
    ASSERT_TRUE(flat) << flat.error();
    ASSERT_EQ(flat->size(), 1u);
    for (const auto& p : (*flat)[0]) EXPECT_NEAR(p.y, 1.3, 1e-12);

    // A frame narrower than one hole has no room for any path.
    auto narrow = smooth_source_paths({strip}, frame_settings(2, 100), 4, budget);
    ASSERT_FALSE(narrow);
    EXPECT_EQ(narrow.error(), "Degenerate native contour; original layout retained");

    // No paths: nothing to do, whatever the frame.
    auto none = smooth_source_paths({}, frame_settings(2, 100), 4, budget);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(SourcePaths, SmoothedVertexLimits) {
    auto budget = fresh_budget();
    // 0.004 mm pitch: a 100 mm square needs 400 / 0.001 = 400,000 samples.
    const SourcePath square{{10, 10}, {110, 10}, {110, 110}, {10, 110}};
    auto over = smooth_source_paths({square}, frame_settings(600, 600), 0.004, budget);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Native smoothed vertex limit exceeded");
    // Each of two paths fits (160,000 samples), their total does not.
    auto total = smooth_source_paths({square, square}, frame_settings(600, 600), 0.01, budget);
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error(), "Native smoothed vertex limit exceeded");

    auto cancelled = fresh_budget();
    auto ok = smooth_source_paths({square}, frame_settings(600, 600), 0.01, cancelled);
    ASSERT_TRUE(ok);
    raise_cancel_flag(cancelled.cancel);
    auto stopped = smooth_source_paths({square}, frame_settings(600, 600), 0.01, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Native preparation cancelled");
}

}  // namespace
}  // namespace corv
