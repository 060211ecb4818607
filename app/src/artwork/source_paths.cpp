#include "artwork/source_paths.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/cpu_features.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/field_storage.hpp"
#include "common/int128.hpp"
#include "common/splitmix64.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corv {

namespace {


#define CORV_TICK(budget)                                                                    \
    do {                                                                                   \
        if (auto ticked_ = tick_preparation_budget(budget); !ticked_) [[unlikely]]         \
            return std::unexpected(std::move(ticked_.error()));                            \
    } while (false)

struct VertexKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    friend bool operator==(const VertexKey&, const VertexKey&) = default;
};

// Seeded per tracing, so placement in the table cannot be steered by the image; nothing reads the
// table's order.
struct VertexKeyHash {
    std::uint64_t seed;
    VertexKeyHash() : seed((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}
    std::size_t operator()(const VertexKey& k) const noexcept {
        const std::uint64_t column = splitmix64_mix(static_cast<std::uint64_t>(k.x) ^ seed);
        return static_cast<std::size_t>(splitmix64_mix(column ^ static_cast<std::uint64_t>(k.y)));
    }
};

struct Segment {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};

// The segments of each marching-squares case, as (first edge, second edge) pairs. Edges: 0 top
// (TL->TR), 1 right (TR->BR), 2 bottom (BL->BR), 3 left (TL->BL). Cases 5 and 10 are saddles: their
// second form applies when the cell mean reaches the level.
struct CaseSegments {
    std::uint8_t count;
    std::uint8_t edges[4];
};
constexpr CaseSegments kCases[16] = {
    {0, {}},           {1, {3, 0}},       {1, {0, 1}}, {1, {3, 1}}, {1, {1, 2}}, {2, {3, 0, 1, 2}},
    {1, {0, 2}},       {1, {3, 2}},       {1, {2, 3}}, {1, {0, 2}}, {2, {0, 1, 2, 3}}, {1, {1, 2}},
    {1, {1, 3}},       {1, {0, 1}},       {1, {3, 0}}, {0, {}},
};
constexpr CaseSegments kSaddle5High = {2, {0, 1, 2, 3}};
constexpr CaseSegments kSaddle10High = {2, {3, 0, 1, 2}};

struct Corner {
    double gx;
    double gy;
    double value;
};

// The vertex on one crossed edge, kept for the cell on the edge's other side, which crosses the same
// edge from the same corners and so would compute the same point. `tag` names the cell that wrote it
// (0: none).
struct EdgeVertex {
    std::size_t tag = 0;
    std::uint32_t index = 0;
    SourcePoint point;
};

struct EdgePoints {
    double right_y = 0;   // millimetres of the point on the right edge
    double bottom_x = 0;  // and on the bottom edge
    bool right_finite = false;
    bool bottom_finite = false;
};

class Tracer {
public:
    Tracer(std::size_t width, std::size_t height, double level, double frame_width, double frame_height)
        : width_(width), height_(height), level_(level), frame_width_(frame_width), frame_height_(frame_height) {
        // Apart from points near a grid corner, two points of different edges lie at least a margin
        // apart in one coordinate (see `vertex_on`), so their keys differ; that needs pixels wide
        // against the margin and coordinates far below the key's range.
        const double pixel_x = frame_width / static_cast<double>(width);
        const double pixel_y = frame_height / static_cast<double>(height);
        unique_off_corners_ = pixel_x >= 1e-4 && pixel_y >= 1e-4 && frame_width < 1e9 && frame_height < 1e9;
        // The millimetres of every grid line, columns and rows -1 to width and height: the fixed
        // coordinate of an edge's points and the ends of its moving one.
        column_mm_.resize(width + 2);
        row_mm_.resize(height + 2);
        for (std::size_t k = 0; k < width + 2; ++k) column_mm_[k] = mm_x(static_cast<double>(k) - 1);
        for (std::size_t k = 0; k < height + 2; ++k) row_mm_[k] = mm_y(static_cast<double>(k) - 1);
    }

    // Cell of column c = i - 1 in row `row`. `above[i]` holds the vertex of the bottom edge of the
    // cell above, `left` that of the right edge of the cell to the left; the cell leaves its own
    // bottom and right ones in `below[i]` and `left`.
    std::expected<void, std::string> add_cell(const double (&values)[4], unsigned index, std::size_t i,
                                              std::ptrdiff_t row, const EdgeVertex* above, EdgeVertex* below,
                                              EdgeVertex& left, const EdgePoints& own) {
        CaseSegments segments = kCases[index];
        if (index == 5 || index == 10) {
            const double mean = (values[0] + values[1] + values[2] + values[3]) * 0.25;
            if (mean >= level_) segments = index == 5 ? kSaddle5High : kSaddle10High;
        }
        const auto cell_tag = static_cast<std::size_t>(row + 1) * (width_ + 1) + i + 1;
        const std::size_t above_tag = cell_tag - (width_ + 1);
        const EdgeVertex from_left = left;  // the cell's own right edge replaces it
        auto edge_vertex = [&](unsigned edge) __attribute__((always_inline)) -> std::uint32_t {
            const EdgeVertex* shared = nullptr;
            if (edge == 0 && above != nullptr && above[i].tag == above_tag) shared = &above[i];
            if (edge == 3 && from_left.tag != 0 && from_left.tag + 1 == cell_tag) shared = &from_left;
            if (shared != nullptr) {
                // What the vertex table does when it meets the key again.
                points_[shared->index] = shared->point;
                return shared->index;
            }
            SourcePoint point;
            if (edge == 1 && own.right_finite) {
                point = {column_mm_[i + 1], own.right_y};
            } else if (edge == 2 && own.bottom_finite) {
                point = {own.bottom_x, row_mm_[static_cast<std::size_t>(row + 2)]};
            } else {
                point = edge_point(values, i, row, edge);
            }
            const std::uint32_t v = vertex_on(i, row, edge, point);
            if (edge == 2) below[i] = {cell_tag, v, point};
            if (edge == 1) left = {cell_tag, v, point};
            return v;
        };
        for (unsigned s = 0; s < segments.count; ++s) {
            const std::uint32_t a = edge_vertex(segments.edges[2 * s]);
            const std::uint32_t b = edge_vertex(segments.edges[2 * s + 1]);
            if (a == b) continue;
            if (segments_.size() >= kMaxContourSegments) return fail("Native contour segment limit exceeded");
            const auto segment = static_cast<std::uint32_t>(segments_.size());
            segments_.push_back({a, b});
            touch(a, segment, b);
            touch(b, segment, a);
        }
        return {};
    }

    // The moving coordinates of the points on the right and bottom edges of a row pair's cells, the
    // edges whose vertices the cells make themselves, as edge_point forms them: all the cells' at
    // once, so that their divisions need not wait on each other.
    void own_edge_points(std::span<const LevelCell> cells, std::ptrdiff_t row, std::vector<EdgePoints>& out) const {
        out.resize(cells.size());
        const double top = static_cast<double>(row);
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const LevelCell& cell = cells[k];
            const double c = static_cast<double>(cell.i) - 1;
            const double tr = cell.value[1];
            const double br = cell.value[2];
            const double bl = cell.value[3];
            const double right_span = br - tr == 0 ? 1 : br - tr;
            const double bottom_span = br - bl == 0 ? 1 : br - bl;
            const double right_t = (level_ - tr) / right_span;
            const double bottom_t = (level_ - bl) / bottom_span;
            EdgePoints& points = out[k];
            points.right_y = mm_y(top + right_t * ((top + 1) - top));
            points.bottom_x = mm_x(c + bottom_t * ((c + 1) - c));
            points.right_finite = std::isfinite(right_t);
            points.bottom_finite = std::isfinite(bottom_t);
        }
    }

    // Room for the vertices and segments of `cells` crossed cells, which make about one of each, and
    // at least a huge page for each table: written densely from its start, a table then takes one
    // fault a 2 MiB where a block of the heap took one a 4 KiB page the first time, and later
    // tracings find its block kept, already mapped.
    void reserve(std::size_t cells) {
        const auto room = [cells](auto& table) {
            using Entry = typename std::remove_reference_t<decltype(table)>::value_type;
            table.reserve(std::max(cells + 64, kTableBytes / sizeof(Entry)));
        };
        room(vertices_);
        room(points_);
        room(segments_);
    }

    std::expected<std::vector<SourcePath>, std::string> link(PreparationBudget& budget) {
        std::vector<std::uint8_t> used(segments_.size(), 0);
        // The first segment of a vertex's list, in creation order, that is not yet used, with the
        // vertex it leads to; false when none is left.
        auto first_unused = [&](std::uint32_t v, std::uint32_t& segment, std::uint32_t& to) {
            const LinkVertex& vertex = vertices_[v];
            for (unsigned k = 0; k < 2; ++k) {
                if (vertex.segment[k] == kNone) return false;
                if (used[vertex.segment[k]] == 0) {
                    segment = vertex.segment[k];
                    to = vertex.other[k] & ~kMore;
                    return true;
                }
            }
            if ((vertex.other[1] & kMore) == 0) return false;
            for (const Incidence& more : more_.at(v)) {
                if (used[more.segment] == 0) {
                    segment = more.segment;
                    to = more.other;
                    return true;
                }
            }
            return false;
        };

        std::vector<SourcePath> paths;
        std::size_t total_points = 0;
        // Each walk is gathered in one buffer that keeps its memory; a kept path is copied out at
        // its size.
        SourcePath path;
        for (std::uint32_t first = 0; first < segments_.size(); ++first) {
            if (used[first] != 0) continue;
            CORV_TICK(budget);
            CORV_TICK(budget);
            const std::uint32_t origin = segments_[first].a;
            path.assign(1, points_[origin]);
            std::uint32_t current = first;
            std::uint32_t next = segments_[first].b;
            bool closed = false;
            while (true) {
                used[current] = 1;
                if (next == origin) {
                    closed = true;
                    break;
                }
                path.push_back(points_[next]);
                CORV_TICK(budget);
                std::uint32_t to = 0;
                if (!first_unused(next, current, to)) break;  // an open chain
                next = to;
            }
            if (!closed || path.size() <= 2) continue;
            if (paths.size() >= kMaxTracedPaths || total_points + path.size() > kMaxTracedPoints) {
                return fail("Native contour vertex/path limit exceeded");
            }
            total_points += path.size();
            paths.emplace_back(path.begin(), path.end());
        }
        return paths;
    }

private:
    static constexpr unsigned kFrom[4] = {0, 1, 3, 0};
    static constexpr unsigned kTo[4] = {1, 2, 2, 3};

    double mm_x(double gx) const { return (gx + 0.5) * frame_width_ / static_cast<double>(width_); }
    double mm_y(double gy) const { return (gy + 0.5) * frame_height_ / static_cast<double>(height_); }

    // Corner k (top left, top right, bottom right, bottom left) of the cell of column i - 1 in `row`,
    // with the cell's sample `values`.
    static Corner corner(const double (&values)[4], std::size_t i, std::ptrdiff_t row, unsigned k) {
        const double c = static_cast<double>(i) - 1;
        const double top = static_cast<double>(row);
        return {k == 1 || k == 2 ? c + 1 : c, k >= 2 ? top + 1 : top, values[k]};
    }

    // The point where the level crosses the edge from corner p to corner q; a shared edge is always
    // computed from the same corners in the same order, so both cells produce the same point.
    SourcePoint edge_point(const double (&values)[4], std::size_t i, std::ptrdiff_t row, unsigned edge) const {
        const Corner p = corner(values, i, row, kFrom[edge]);
        const Corner q = corner(values, i, row, kTo[edge]);
        double denominator = q.value - p.value;
        if (denominator == 0) denominator = 1;
        const double t = (level_ - p.value) / denominator;
        const double gx = p.gx + t * (q.gx - p.gx);
        const double gy = p.gy + t * (q.gy - p.gy);
        // With t finite the fixed coordinate is the grid line itself (t times 0 adds nothing).
        if (std::isfinite(t)) {
            if (edge == 0 || edge == 2) return {mm_x(gx), row_mm_[grid_index(p.gy)]};
            return {column_mm_[grid_index(p.gx)], mm_y(gy)};
        }
        return {mm_x(gx), mm_y(gy)};
    }

    static std::size_t grid_index(double g) { return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(g) + 1); }

    // The vertex of a point first computed on `edge`. Along an edge only the one coordinate moves,
    // monotonically, and every other edge lies on the far side of one of its two corners in that
    // coordinate, or a whole pixel away in the other one. A point at least the margin away from both
    // corners therefore shares its key with no point of another edge and is a vertex of its own; a
    // point near a corner (or not finite) goes through the table of keys.
    // The edge's corners lie on grid columns i - 1 and i (edges 0 and 2, across) or on grid rows
    // `row` and row + 1 (edges 1 and 3), whose millimetres are kept one index on.
    __attribute__((always_inline)) std::uint32_t vertex_on(std::size_t i, std::ptrdiff_t row, unsigned edge,
                                                           const SourcePoint& point) {
        constexpr double kMargin = 1e-6;  // ten key units
        if (unique_off_corners_) {
            const bool across = edge == 0 || edge == 2;
            const auto first_row = static_cast<std::size_t>(row + 1);
            const double v = across ? point.x : point.y;
            const double lo = across ? column_mm_[i] : row_mm_[first_row];
            const double hi = across ? column_mm_[i + 1] : row_mm_[first_row + 1];
            if (v - lo >= kMargin && hi - v >= kMargin) return add_vertex(point);
        }
        return vertex(point);
    }

    std::uint32_t vertex(const SourcePoint& point) {
        const VertexKey key{traced_vertex_key(point.x), traced_vertex_key(point.y)};
        if (2 * (keyed_ + 1) > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash_(key) & mask;; slot = (slot + 1) & mask) {
            Slot& s = slots_[slot];
            if (s.index == kFree) {
                s.key = key;
                s.index = add_vertex(point);
                ++keyed_;
                return s.index;
            }
            if (s.key == key) {
                points_[s.index] = point;
                return s.index;
            }
        }
    }

    // Open addressing with linear probing, kept at most half full.
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 4096 : 2 * old.size(), Slot{});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.index == kFree) continue;
            std::size_t slot = hash_(s.key) & mask;
            while (slots_[slot].index != kFree) slot = (slot + 1) & mask;
            slots_[slot] = s;
        }
    }

    std::size_t width_;
    std::size_t height_;
    double level_;
    double frame_width_;
    double frame_height_;
    bool unique_off_corners_ = false;
    std::vector<double> column_mm_;
    std::vector<double> row_mm_;
    static constexpr std::uint32_t kFree = 0xFFFFFFFF;
    struct Slot {
        VertexKey key;
        std::uint32_t index = kFree;
    };
    VertexKeyHash hash_;
    std::vector<Slot> slots_;
    std::size_t keyed_ = 0;
    // The segments that touch a vertex, in creation order, and for each the vertex at its other end:
    // what the link reads a step, one chain of loads from vertex to vertex, so kept apart from the
    // points (16 bytes a vertex against 32). A vertex of one crossed edge has at most two segments
    // (its two cells'); vertices that several edges share through the key table keep the rest in
    // `more_`, `kMore` marking them.
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    static constexpr std::uint32_t kMore = 0x80000000;  // above every vertex number the limits allow
    struct LinkVertex {
        std::uint32_t segment[2] = {kNone, kNone};
        std::uint32_t other[2] = {0, 0};
    };
    struct Incidence {
        std::uint32_t segment;
        std::uint32_t other;
    };

    __attribute__((always_inline)) std::uint32_t add_vertex(const SourcePoint& point) {
        vertices_.push_back(LinkVertex{});
        points_.push_back(point);
        return static_cast<std::uint32_t>(vertices_.size() - 1);
    }

    __attribute__((always_inline)) void touch(std::uint32_t v, std::uint32_t segment, std::uint32_t other) {
        LinkVertex& vertex = vertices_[v];
        for (unsigned k = 0; k < 2; ++k) {
            if (vertex.segment[k] == kNone) {
                vertex.segment[k] = segment;
                vertex.other[k] = other;
                return;
            }
        }
        vertex.other[1] |= kMore;
        more_[v].push_back({segment, other});
    }

    static constexpr std::size_t kTableBytes = std::size_t{2} << 20;
    template <class Entry>
    using Table = std::vector<Entry, HugePagedAllocator<Entry>>;
    Table<LinkVertex> vertices_;
    Table<SourcePoint> points_;
    Table<Segment> segments_;
    std::unordered_map<std::uint32_t, std::vector<Incidence>> more_;
};

double edge_length(double dx, double dy) {
    const double m = std::max(std::fabs(dx), std::fabs(dy));
    if (m == 0) return 0;
    const double ux = dx / m;
    const double uy = dy / m;
    return m * std::sqrt(ux * ux + uy * uy);
}

SourcePath resample(const SourcePath& points, const std::vector<double>& lengths, std::uint64_t count) {
    const std::size_t n = points.size();
    const double perimeter = lengths[n];
    SourcePath out;
    out.reserve(count);
    // The last i with lengths[i] <= s. The samples grow with k and the lengths with i, so the search
    // goes on from the sample before; a sample below it is searched for from the start.
    std::size_t i = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        double s = static_cast<double>(k) * perimeter / static_cast<double>(count);
        s = std::fmod(s, perimeter);
        if (s < 0) s += perimeter;
        if (s >= lengths[i]) {
            while (i + 1 < lengths.size() && lengths[i + 1] <= s) ++i;
        } else {
            i = static_cast<std::size_t>(std::upper_bound(lengths.begin(), lengths.end(), s) - lengths.begin()) - 1;
        }
        double span = lengths[i + 1] - lengths[i];
        if (span == 0) span = 1;
        const double u = (s - lengths[i]) / span;
        const SourcePoint& p = points[i];
        const SourcePoint& q = points[(i + 1) % n];
        out.push_back({p.x + u * (q.x - p.x), p.y + u * (q.y - p.y)});
    }
    return out;
}

// Three passes of the circular filter 1 2 3 4 5 4 3 2 1 (over 25); every output point polls the
// flag through the path's own counter.
std::expected<void, std::string> smooth_ring(SourcePath& ring, const CancelFlag& cancel) {
    PreparationBudget own{cancel, 0};
    static constexpr double kWeights[9] = {1, 2, 3, 4, 5, 4, 3, 2, 1};
    const std::size_t n = ring.size();
    SourcePath next(n);
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t j = 0; j < n; ++j) {
            CORV_TICK(own);
            double x = 0;
            double y = 0;
            if (j >= 4 && j + 4 < n) {
                // Away from the ends of the list the taps need no wrapping (nor a division each).
                const SourcePoint* q = ring.data() + (j - 4);
                for (std::size_t k = 0; k < 9; ++k) {
                    x += kWeights[k] * q[k].x;
                    y += kWeights[k] * q[k].y;
                }
            } else {
                for (std::size_t k = 0; k < 9; ++k) {
                    const SourcePoint& q = ring[(j + n * 4 + k - 4) % n];
                    x += kWeights[k] * q.x;
                    y += kWeights[k] * q.y;
                }
            }
            next[j] = {x / 25, y / 25};
        }
        ring.swap(next);
    }
    return {};
}

// [lo, hi] when the frame leaves room for the hole on that axis.
double clamp_axis(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

std::int64_t traced_vertex_key(double mm) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(mm);
    const unsigned biased = static_cast<unsigned>((bits >> 52) & 0x7FF);
    if (biased == 0x7FF) return 0;  // not finite
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int shift = -1074;  // |mm| = mantissa * 2^shift
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        shift = static_cast<int>(biased) - 1075;
    }
    if (mantissa == 0) return 0;
    const u128 product = static_cast<u128>(mantissa) * 10'000'000u;  // below 2^77
    constexpr u128 kMax = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    u128 magnitude = 0;
    if (shift >= 0) {
        magnitude = shift > 50 ? kMax + 1 : product << shift;
    } else if (-shift < 128) {
        const int down = -shift;
        magnitude = product >> down;
        const u128 rest = product - (magnitude << down);
        if (rest >= (static_cast<u128>(1) << (down - 1))) ++magnitude;
    }
    const auto bounded = static_cast<std::int64_t>(magnitude > kMax ? kMax : magnitude);
    return (bits >> 63) != 0 ? -bounded : bounded;
}

#if defined(__x86_64__)
namespace {

// edge_length of the edges points[i] -> points[i + 1], i from 0 to count - 1, four a step where the
// processor has 256-bit registers: each lane forms the same operations in the same order.
__attribute__((target("avx2"))) void edge_lengths_wide(const SourcePoint* points, std::size_t count, double* out) {
    static_assert(sizeof(SourcePoint) == 2 * sizeof(double));
    const double* xy = &points[0].x;
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d from_low = _mm256_loadu_pd(xy + 2 * i);  // x, y of points i and i + 1
        const __m256d from_high = _mm256_loadu_pd(xy + 2 * i + 4);
        const __m256d to_low = _mm256_loadu_pd(xy + 2 * i + 2);
        const __m256d to_high = _mm256_loadu_pd(xy + 2 * i + 6);
        const __m256d d_low = _mm256_sub_pd(to_low, from_low);
        const __m256d d_high = _mm256_sub_pd(to_high, from_high);
        const __m256d dx = _mm256_permute4x64_pd(_mm256_unpacklo_pd(d_low, d_high), 0xD8);
        const __m256d dy = _mm256_permute4x64_pd(_mm256_unpackhi_pd(d_low, d_high), 0xD8);
        const __m256d ax = _mm256_andnot_pd(sign, dx);
        const __m256d ay = _mm256_andnot_pd(sign, dy);
        const __m256d m = _mm256_blendv_pd(ax, ay, _mm256_cmp_pd(ax, ay, _CMP_LT_OQ));  // std::max(ax, ay)
        const __m256d ux = _mm256_div_pd(dx, m);
        const __m256d uy = _mm256_div_pd(dy, m);
        const __m256d length =
            _mm256_mul_pd(m, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(ux, ux), _mm256_mul_pd(uy, uy))));
        _mm256_storeu_pd(out + i, _mm256_blendv_pd(length, zero, _mm256_cmp_pd(m, zero, _CMP_EQ_OQ)));
    }
    for (; i < count; ++i) out[i] = edge_length(points[i + 1].x - points[i].x, points[i + 1].y - points[i].y);
}

const bool kWideLengths = cpu_has_avx2();

}  // namespace
#endif

std::vector<double> source::cumulative_ring_lengths(std::span<const SourcePoint> points) {
    const std::size_t n = points.size();
    std::vector<double> lengths(n + 1, 0.0);
    if (n == 0) return lengths;
#if defined(__x86_64__)
    if (kWideLengths && n >= 2) {
        // The edges first, in place, then their running sum in order.
        edge_lengths_wide(points.data(), n - 1, lengths.data() + 1);
        for (std::size_t i = 1; i < n; ++i) lengths[i] = lengths[i - 1] + lengths[i];
        lengths[n] = lengths[n - 1] + edge_length(points[0].x - points[n - 1].x, points[0].y - points[n - 1].y);
        return lengths;
    }
#endif
    for (std::size_t i = 1; i < n; ++i) {
        lengths[i] = lengths[i - 1] + edge_length(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
    }
    lengths[n] = lengths[n - 1] + edge_length(points[0].x - points[n - 1].x, points[0].y - points[n - 1].y);
    return lengths;
}

namespace {

std::expected<std::vector<SourcePath>, std::string> trace_paths(std::span<const float> distance,
                                                                const LevelCrossings* crossings, std::size_t width,
                                                                std::size_t height, double level, double frame_width,
                                                                double frame_height, PreparationBudget& budget) {
    std::size_t pixels = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || distance.size() != pixels) {
        return fail("Distance field does not match the raster size");
    }
    Tracer tracer(width, height, level, frame_width, frame_height);
    const bool recorded = crossings != nullptr && crossings->complete && crossings->level == level &&
                          crossings->begin.size() == height + 1 && crossings->end.size() == height + 1;
    if (recorded) tracer.reserve(crossings->cells.size());
    // Without a record, the crossed cells of each row pair are found here from the level bits of
    // its two rows.
    const std::size_t words = level_row_words(width);
    std::vector<std::uint64_t> upper_bits(recorded ? 0 : words);
    std::vector<std::uint64_t> lower_bits(recorded ? 0 : words);
    LevelCells found;
    if (!recorded) level_row_bits(nullptr, width, level, lower_bits.data());
    auto row_of = [&](std::ptrdiff_t r) -> const float* {
        return r >= 0 && static_cast<std::size_t>(r) < height ? distance.data() + static_cast<std::size_t>(r) * width
                                                               : nullptr;
    };
    // Vertices of the crossed bottom edges of the row of cells above and of the current row.
    std::vector<EdgeVertex> above(width + 1);
    std::vector<EdgeVertex> below(width + 1);
    std::vector<EdgePoints> own;
    for (std::ptrdiff_t r = -1; r < static_cast<std::ptrdiff_t>(height); ++r) {
        CORV_TICK(budget);
        above.swap(below);
        std::span<const LevelCell> cells;
        const auto pair = static_cast<std::size_t>(r + 1);
        if (recorded) {
            cells = std::span<const LevelCell>(crossings->cells.data() + crossings->begin[pair],
                                               crossings->end[pair] - crossings->begin[pair]);
        } else {
            upper_bits.swap(lower_bits);
            const float* lower = row_of(r + 1);
            level_row_bits(lower, width, level, lower_bits.data());
            found.clear();
            append_level_cells(row_of(r), upper_bits.data(), lower, lower_bits.data(), width, found);
            cells = found;
        }
        EdgeVertex left;
        tracer.own_edge_points(cells, r, own);
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const LevelCell& cell = cells[k];
            const double values[4] = {static_cast<double>(cell.value[0]), static_cast<double>(cell.value[1]),
                                      static_cast<double>(cell.value[2]), static_cast<double>(cell.value[3])};
            if (auto added = tracer.add_cell(values, cell.index, cell.i, r, r >= 0 ? above.data() : nullptr,
                                             below.data(), left, own[k]);
                !added) {
                return std::unexpected(std::move(added.error()));
            }
        }
    }
    return tracer.link(budget);
}

}  // namespace

std::expected<std::vector<SourcePath>, std::string> trace_level_paths(std::span<const float> distance,
                                                                      std::size_t width, std::size_t height,
                                                                      double level, double frame_width,
                                                                      double frame_height, PreparationBudget& budget) {
    return trace_paths(distance, nullptr, width, height, level, frame_width, frame_height, budget);
}

std::expected<std::vector<SourcePath>, std::string> trace_level_paths(std::span<const float> distance,
                                                                      const LevelCrossings& crossings,
                                                                      std::size_t width, std::size_t height,
                                                                      double level, double frame_width,
                                                                      double frame_height, PreparationBudget& budget) {
    return trace_paths(distance, &crossings, width, height, level, frame_width, frame_height, budget);
}

std::expected<std::vector<SourcePath>, std::string> smooth_source_paths(const std::vector<SourcePath>& paths,
                                                                        const PhysicalSettings& physical, double pitch,
                                                                        PreparationBudget& budget) {
    const double hole = (physical.diameter + physical.hole_extra) / 2;
    const double step = pitch / 4;
    std::vector<SourcePath> smoothed;
    std::vector<double> perimeters;
    smoothed.reserve(paths.size());
    std::size_t total = 0;
    for (const SourcePath& raw : paths) {
        CORV_TICK(budget);
        // A frame narrower than one hole leaves no position on that axis: nothing can be kept.
        if (!(physical.width - hole >= hole) || !(physical.height - hole >= hole)) {
            return fail("Degenerate native contour; original layout retained");
        }
        SourcePath clamped(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            clamped[i] = {clamp_axis(raw[i].x, hole, physical.width - hole),
                          clamp_axis(raw[i].y, hole, physical.height - hole)};
        }
        const std::vector<double> lengths = source::cumulative_ring_lengths(clamped);
        const double perimeter = lengths.back();
        const std::uint64_t steps = saturating_u64(std::ceil(perimeter / step));
        if (steps > kMaxSmoothedPoints) return fail("Native smoothed vertex limit exceeded");
        if (!(std::isfinite(perimeter) && perimeter > 0)) {
            return fail("Degenerate native contour; original layout retained");
        }
        const std::uint64_t count = steps > 12 ? steps : 12;
        SourcePath ring = resample(clamped, lengths, count);
        if (auto done = smooth_ring(ring, budget.cancel); !done) return std::unexpected(std::move(done.error()));
        total += ring.size();
        if (total > kMaxSmoothedPoints) return fail("Native smoothed vertex limit exceeded");
        smoothed.push_back(std::move(ring));
    }
    perimeters.reserve(smoothed.size());
    for (const SourcePath& ring : smoothed) perimeters.push_back(source::cumulative_ring_lengths(ring).back());
    std::vector<std::size_t> order(smoothed.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return perimeters[a] > perimeters[b]; });
    std::vector<SourcePath> sorted;
    sorted.reserve(smoothed.size());
    for (std::size_t i : order) sorted.push_back(std::move(smoothed[i]));
    return sorted;
}

}  // namespace corv
