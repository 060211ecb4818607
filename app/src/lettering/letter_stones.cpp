#include "lettering/letter_stones.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/plane_point.hpp"
#include "common/scoped_workers.hpp"
#include "contour/edt.hpp"
#include "contour/grid.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/thinning.hpp"
#include "lettering/lettering_placement.hpp"

namespace corv {
namespace letter_stones_detail {

constexpr double kUnitsPerMm = 10000.0;
// Two cells of background around the ink's box close every iso-line inside the grid.
constexpr std::uint64_t kFieldPadding = 2;
constexpr double kMaxFieldCells = 4.0e6;
constexpr double kClosedRowSlack = 1.02;

struct Crossing {
    double x;
    int winding;
};

class StoneAcceptor {
public:
    explicit StoneAcceptor(const StoneRules& rules) : rules_(rules) {
        radius_units_ = lettering_units_ceil(rules.hole_radius);
        const std::int64_t gap_units = lettering_units_ceil(rules.gap);
        const std::int64_t margin_units = lettering_units_ceil(rules.margin);
        width_units_ = lettering_units_floor(rules.frame_width);
        height_units_ = lettering_units_floor(rules.frame_height);
        low_ = radius_units_ + margin_units;
        pitch_units_ = 2 * radius_units_ + gap_units;
        grid_ = new_stone_grid(std::max<std::int64_t>(pitch_units_, 1), static_cast<std::uint64_t>(std::max<std::int64_t>(width_units_, 1)),
                               static_cast<std::uint64_t>(std::max<std::int64_t>(height_units_, 1)), 1024);
    }

    bool full() const { return centres_.xs.size() >= kLetteringMaxStones; }

    bool try_accept(double x_mm, double y_mm) {
        if (full() || !std::isfinite(x_mm) || !std::isfinite(y_mm)) return false;
        const std::int64_t x = std::llround(x_mm * kUnitsPerMm);
        const std::int64_t y = std::llround(y_mm * kUnitsPerMm);
        if (x < low_ || x > width_units_ - low_ || y < low_ || y > height_units_ - low_) return false;
        // The studio reads the centres back as doubles: the hole must keep the frame there too.
        const double xd = static_cast<double>(x) / kUnitsPerMm, yd = static_cast<double>(y) / kUnitsPerMm;
        const double r = rules_.hole_radius;
        if (xd - r < 0 || yd - r < 0 || xd + r > rules_.frame_width || yd + r > rules_.frame_height) return false;
        if (pitch_units_ > 0 && !stone_grid_is_clear(grid_, x, y, std::nullopt, std::nullopt)) return false;
        stone_grid_insert(grid_, x, y);
        centres_.xs.push_back(x);
        centres_.ys.push_back(y);
        return true;
    }

    PlacedCentres take() { return std::move(centres_); }

private:
    StoneRules rules_;
    std::int64_t radius_units_ = 0, width_units_ = 0, height_units_ = 0, low_ = 0, pitch_units_ = 0;
    StoneGrid grid_;
    PlacedCentres centres_;
};


// Walks a path placing candidates `spacing` apart along its length; a refused candidate moves on
// by `step` and the next spacing counts from the last accepted one. `accept` answers whether the
// candidate was taken.
template <class Accept>
void walk_path(const std::vector<PlanePoint>& path, bool closed, double spacing, double step, Accept&& accept) {
    if (path.empty()) return;
    std::vector<PlanePoint> pts = path;
    if (closed) pts.push_back(path.front());
    std::vector<double> along(pts.size(), 0.0);
    for (std::size_t i = 1; i < pts.size(); ++i) {
        along[i] = along[i - 1] + std::hypot(pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y);
    }
    const double length = along.back();
    if (!(length > 0)) {
        accept(pts.front().x, pts.front().y);
        return;
    }
    // A closed row shares its length out evenly, so its last stone does not crowd its first; the
    // share keeps a little slack because chords on a bend are shorter than the arc.
    if (closed) spacing = length / std::max(1.0, std::floor(length / (spacing * kClosedRowSlack)));
    const double end = closed ? length - step * 0.5 : length + 1e-9;
    std::size_t seg = 1;
    for (double pos = 0; pos <= end;) {
        while (seg + 1 < pts.size() && along[seg] < pos) ++seg;
        const double span = along[seg] - along[seg - 1];
        const double t = span > 0 ? std::clamp((pos - along[seg - 1]) / span, 0.0, 1.0) : 0.0;
        const double x = pts[seg - 1].x + t * (pts[seg].x - pts[seg - 1].x);
        const double y = pts[seg - 1].y + t * (pts[seg].y - pts[seg - 1].y);
        pos += accept(x, y) ? spacing : step;
    }
}

// Closed iso-lines of the depth at `level` (marching squares over the cell centres; the padding of
// background around the ink closes every one), in scan order of their first square.
std::vector<std::vector<PlanePoint>> trace_depth_iso_lines(const LetterField& field, double level) {
    const std::uint64_t w = field.columns, h = field.rows;
    auto inside = [&](std::uint64_t i, std::uint64_t j) { return field.depth[i * w + j] >= level; };
    // Edge keys: 2 * (cell index) for the edge to the right neighbour, + 1 for the one below.
    std::unordered_map<std::uint64_t, PlanePoint> points;
    std::unordered_map<std::uint64_t, std::array<std::int64_t, 2>> ends;
    std::vector<std::array<std::uint64_t, 2>> segments;
    auto crossing = [&](std::uint64_t i0, std::uint64_t j0, std::uint64_t i1, std::uint64_t j1) {
        const std::uint64_t key = 2 * (i0 * w + j0) + (i1 != i0 ? 1 : 0);
        if (!points.contains(key)) {
            const double a = field.depth[i0 * w + j0], b = field.depth[i1 * w + j1];
            const double t = a == b ? 0.5 : std::clamp((level - a) / (b - a), 0.0, 1.0);
            const double x = static_cast<double>(j0) + t * static_cast<double>(j1 - j0);
            const double y = static_cast<double>(i0) + t * static_cast<double>(i1 - i0);
            points.emplace(key, PlanePoint{field.origin_x + (x + 0.5) * field.cell, field.origin_y + (y + 0.5) * field.cell});
        }
        return key;
    };
    auto add = [&](std::uint64_t a, std::uint64_t b) {
        const auto id = static_cast<std::int64_t>(segments.size());
        segments.push_back({a, b});
        for (const std::uint64_t key : {a, b}) {
            auto [it, added] = ends.try_emplace(key, std::array<std::int64_t, 2>{id, -1});
            if (!added) it->second[1] = id;
        }
    };
    for (std::uint64_t i = 0; i + 1 < h; ++i) {
        for (std::uint64_t j = 0; j + 1 < w; ++j) {
            const bool a = inside(i, j), b = inside(i, j + 1), c = inside(i + 1, j + 1), d = inside(i + 1, j);
            if (a == b && b == c && c == d) continue;
            std::uint64_t top = 0, right = 0, bottom = 0, left = 0;
            if (a != b) top = crossing(i, j, i, j + 1);
            if (b != c) right = crossing(i, j + 1, i + 1, j + 1);
            if (d != c) bottom = crossing(i + 1, j, i + 1, j + 1);
            if (a != d) left = crossing(i, j, i + 1, j);
            if (a == c && b == d) {
                // Saddle: cut off the corners whose side differs from the square's centre.
                const double centre = (field.depth[i * w + j] + field.depth[i * w + j + 1] +
                                       field.depth[(i + 1) * w + j] + field.depth[(i + 1) * w + j + 1]) / 4;
                if ((centre >= level) != a) {
                    add(top, left);
                    add(right, bottom);
                } else {
                    add(top, right);
                    add(bottom, left);
                }
                continue;
            }
            std::vector<std::uint64_t> keys;
            if (a != b) keys.push_back(top);
            if (b != c) keys.push_back(right);
            if (d != c) keys.push_back(bottom);
            if (a != d) keys.push_back(left);
            add(keys[0], keys[1]);
        }
    }
    std::vector<std::vector<PlanePoint>> lines;
    std::vector<std::uint8_t> used(segments.size(), 0);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (used[s] != 0) continue;
        std::vector<PlanePoint> line;
        std::size_t cur = s;
        std::uint64_t at = segments[s][0];
        while (used[cur] == 0) {
            used[cur] = 1;
            line.push_back(points.at(at));
            at = segments[cur][0] == at ? segments[cur][1] : segments[cur][0];
            const auto& pair = ends.at(at);
            const std::int64_t next = pair[0] == static_cast<std::int64_t>(cur) ? pair[1] : pair[0];
            if (next < 0) break;
            cur = static_cast<std::size_t>(next);
        }
        if (line.size() < 2) continue;
        // Rows start at their top, so equal letters get their stones in the same places.
        const auto top = std::ranges::min_element(line, [](const PlanePoint& a, const PlanePoint& b) {
            return a.y != b.y ? a.y < b.y : a.x < b.x;
        });
        std::ranges::rotate(line, top);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::uint32_t skeleton_neighbours(const std::vector<std::uint8_t>& skeleton, std::uint64_t w, std::uint64_t h,
                                  std::uint64_t index) {
    const std::int64_t x = static_cast<std::int64_t>(index % w), y = static_cast<std::int64_t>(index / w);
    std::uint32_t count = 0;
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
            const std::int64_t nx = x + dx, ny = y + dy;
            if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= static_cast<std::int64_t>(w) ||
                ny >= static_cast<std::int64_t>(h)) {
                continue;
            }
            count += skeleton[static_cast<std::uint64_t>(ny) * w + static_cast<std::uint64_t>(nx)] != 0 ? 1 : 0;
        }
    }
    return count;
}

// Thinning leaves short spurs into the corners of every stroke end; taking the end pixels away
// `rounds` times removes them (and shortens the real ends, which the extension gives back). A
// line never vanishes: its last pixel stays.
void prune_centre_spurs(std::vector<std::uint8_t>& skeleton, std::uint64_t w, std::uint64_t h, int rounds) {
    std::vector<std::uint64_t> ends;
    for (int round = 0; round < rounds; ++round) {
        ends.clear();
        for (std::uint64_t k = 0; k < skeleton.size(); ++k) {
            if (skeleton[k] != 0 && skeleton_neighbours(skeleton, w, h, k) == 1) ends.push_back(k);
        }
        if (ends.empty()) break;
        bool removed = false;
        for (const std::uint64_t k : ends) {
            // Two ends of a two-pixel line see each other: the second one finds itself isolated.
            if (skeleton_neighbours(skeleton, w, h, k) != 1) continue;
            skeleton[k] = 0;
            removed = true;
        }
        if (!removed) break;
    }
}

// A branch as points in the frame; each of its ends that is a line end goes on along the line's
// last direction while the ink there is still at least min(r, depth at the end) deep.
std::vector<CentrePoint> extended_centre_line(const LetterField& field, const std::vector<std::uint8_t>& skeleton,
                                              const SkeletonBranch& branch, double hole_radius, int pruned) {
    std::vector<CentrePoint> line;
    line.reserve(branch.size());
    for (const std::uint64_t k : branch) line.push_back({field.cell_x(k), field.cell_y(k), field.depth[k]});
    if (branch.size() < 2) return line;
    auto extension = [&](std::size_t end, std::size_t back) {
        std::vector<CentrePoint> more;
        if (skeleton_neighbours(skeleton, field.columns, field.rows, branch[end]) != 1) return more;
        const CentrePoint tip = line[end], from = line[back];
        const double dx = tip.x - from.x, dy = tip.y - from.y, len = std::hypot(dx, dy);
        if (!(len > 0)) return more;
        const double floor_depth = std::min(hole_radius, tip.depth);
        const int steps = 4 * (pruned + 2) + static_cast<int>(std::ceil(hole_radius / field.cell));
        for (int i = 1; i <= steps; ++i) {
            const double x = tip.x + dx / len * field.cell * i, y = tip.y + dy / len * field.cell * i;
            const auto cell = field.cell_at(x, y);
            if (!cell || field.ink[*cell] == 0 || field.depth[*cell] < floor_depth) break;
            more.push_back({x, y, field.depth[*cell]});
        }
        return more;
    };
    const std::size_t reach = std::min<std::size_t>(branch.size() - 1, static_cast<std::size_t>(std::max(2, pruned)));
    std::vector<CentrePoint> head = extension(0, reach);
    const std::vector<CentrePoint> tail = extension(branch.size() - 1, branch.size() - 1 - reach);
    std::ranges::reverse(head);
    head.insert(head.end(), line.begin(), line.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

#if defined(__x86_64__)
// depth_row's steps eight cells at a time, for processors with AVX; returns the cells done.
__attribute__((target("avx"))) std::uint64_t depth_row_avx(const std::uint32_t* values, float* row, std::uint64_t n,
                                                           double cell) {
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d size = _mm256_set1_pd(cell);
    const bool in_place = static_cast<const void*>(values) == static_cast<const void*>(row);
    std::uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + j));
        if (_mm256_testz_si256(v, v) != 0) {
            if (!in_place) _mm256_storeu_ps(row + j, _mm256_setzero_ps());
            continue;
        }
        const __m256d low = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        const __m256d high = _mm256_cvtepi32_pd(_mm256_extractf128_si256(v, 1));
        const __m128 a = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(_mm256_sqrt_pd(low), half), size));
        const __m128 b = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_mul_pd(_mm256_sqrt_pd(high), half), size));
        _mm256_storeu_ps(row + j, _mm256_set_m128(b, a));
    }
    return j;
}
#endif

// Depths in mm of one row from the squared half-step distances, sqrt(v) / 2 cells; sqrt(0) gives the
// 0 outside the ink. Eight cells at a time with AVX, else four in SSE2, with the same correctly
// rounded steps in the same order as the plain line; the grid's cell limit keeps every distance far
// below 2^31, which the signed conversion needs. Written over the distances themselves (`row` the
// same bytes as `values`): each group is read before its depths are stored, and every access goes
// through the vector types or a byte copy, which may alias. Written in place, a group of background
// cells is left as it is: the bits of a distance 0 are those of the depth 0.0f.
void depth_row(const std::uint32_t* values, float* row, std::uint64_t n, double cell) {
    std::uint64_t j = 0;
#if defined(__x86_64__)
    static const bool avx = __builtin_cpu_supports("avx");
    if (avx) j = depth_row_avx(values, row, n, cell);
#endif
#if defined(__SSE2__)
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d size = _mm_set1_pd(cell);
    const bool in_place = static_cast<const void*>(values) == static_cast<const void*>(row);
    for (; j + 4 <= n; j += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + j));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) == 0xFFFF) {
            if (!in_place) _mm_storeu_ps(row + j, _mm_setzero_ps());
            continue;
        }
        const __m128d low = _mm_cvtepi32_pd(v);
        const __m128d high = _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0x0E));
        const __m128 a = _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(_mm_sqrt_pd(low), half), size));
        const __m128 b = _mm_cvtpd_ps(_mm_mul_pd(_mm_mul_pd(_mm_sqrt_pd(high), half), size));
        _mm_storeu_ps(row + j, _mm_movelh_ps(a, b));
    }
#endif
    for (; j < n; ++j) {
        std::uint32_t v = 0;
        std::memcpy(&v, values + j, sizeof v);
        const auto depth = static_cast<float>(std::sqrt(static_cast<double>(v)) * 0.5 * cell);
        std::memcpy(row + j, &depth, sizeof depth);
    }
}

}  // namespace letter_stones_detail

std::int64_t lettering_units_floor(double mm) { return static_cast<std::int64_t>(std::floor(mm * 10000.0 + 1e-6)); }
std::int64_t lettering_units_ceil(double mm) { return static_cast<std::int64_t>(std::ceil(mm * 10000.0 - 1e-6)); }

namespace {

// Grids from this many cells are filled by bands of rows on the contour engine's workers.
constexpr std::uint64_t kThreadedFillMinCells = 250'000;

// Rows [r0, r1) of the non-zero fill, each row from its own crossings alone and written whole. The
// band's crossings are placed straight into one array grouped by row: a first walk over the edges
// counts each row's crossings, a second computes them into their row's place (every edge visited
// both times, those outside the band skipped). A list per row would cost an allocation and its
// regrowth for each of thousands of rows, and one list grouped afterwards twice the memory, fresh
// pages on a worker's first field. A row's crossings keep the order the edges give them, whatever
// the band.
void fill_nonzero_rows(const std::vector<std::vector<PlanePoint>>& contours, double origin_x, double origin_y,
                       double cell_w, double cell_h, std::uint64_t w, std::uint64_t h, std::uint64_t r0,
                       std::uint64_t r1, std::uint8_t* mask) {
    using letter_stones_detail::Crossing;
    const auto band_first = static_cast<std::int64_t>(r0), band_last = static_cast<std::int64_t>(r1) - 1;
    // The centres of the band's first and last rows, as the rows' own are computed below.
    const double band_top = origin_y + (static_cast<double>(band_first) + 0.5) * cell_h;
    const double band_bottom = origin_y + (static_cast<double>(band_last) + 0.5) * cell_h;
    // Calls crossing(row in the band, p, q, yc) for every edge p -> q and every row whose centre yc
    // satisfies min(p.y, q.y) <= yc < max(p.y, q.y), edge after edge.
    const auto each_crossing = [&](auto&& crossing) {
        for (const auto& contour : contours) {
            const std::size_t n = contour.size();
            for (std::size_t k = 0; k < n; ++k) {
                const PlanePoint p = contour[k], q = contour[(k + 1) % n];
                if (p.y == q.y) continue;
                const double y_lo = std::min(p.y, q.y), y_hi = std::max(p.y, q.y);
                // Row centres rise with the row: an edge beyond the band's centres crosses none of its rows.
                if (y_hi <= band_top || y_lo > band_bottom) continue;
                const double first = std::ceil((y_lo - origin_y) / cell_h - 0.5);
                const double last = std::ceil((y_hi - origin_y) / cell_h - 0.5) - 1;
                const auto i0 = std::max(band_first, static_cast<std::int64_t>(std::max(0.0, first)));
                const auto i1 =
                    std::min(band_last, static_cast<std::int64_t>(std::min(static_cast<double>(h) - 1, last)));
                for (std::int64_t i = i0; i <= i1; ++i) {
                    const double yc = origin_y + (static_cast<double>(i) + 0.5) * cell_h;
                    if (yc < y_lo || yc >= y_hi) continue;
                    crossing(static_cast<std::uint64_t>(i - band_first), p, q, yc);
                }
            }
        }
    };
    const std::uint64_t rows = r1 - r0;
    std::vector<std::uint32_t> row_start(rows + 1, 0);
    each_crossing([&](std::uint64_t row, const PlanePoint&, const PlanePoint&, double) { ++row_start[row + 1]; });
    for (std::uint64_t i = 0; i < rows; ++i) row_start[i + 1] += row_start[i];
    std::vector<Crossing> crossings(row_start[rows]);
    {
        std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
        each_crossing([&](std::uint64_t row, const PlanePoint& p, const PlanePoint& q, double yc) {
            const double x = p.x + (yc - p.y) * (q.x - p.x) / (q.y - p.y);
            crossings[next[row]++] = {x, q.y > p.y ? 1 : -1};
        });
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::span<Crossing> row(crossings.data() + row_start[i], row_start[i + 1] - row_start[i]);
        std::ranges::sort(row, {}, &Crossing::x);
        std::uint8_t* cells = mask + (r0 + i) * w;
        std::fill(cells, cells + w, 0);
        int winding = 0;
        for (std::size_t k = 0; k + 1 < row.size(); ++k) {
            winding += row[k].winding;
            if (winding == 0) continue;
            // Columns whose centre x satisfies row[k].x <= x < row[k + 1].x.
            const double from = std::max(0.0, std::ceil((row[k].x - origin_x) / cell_w - 0.5));
            const double to = std::min(static_cast<double>(w), std::ceil((row[k + 1].x - origin_x) / cell_w - 0.5));
            // Both ends are whole numbers, `from` at least 0: the columns from .. to-1, in one fill.
            if (to > from) std::fill(cells + static_cast<std::uint64_t>(from), cells + static_cast<std::uint64_t>(to), 1);
        }
    }
}

}  // namespace

PixelBytes fill_lettering_nonzero(const std::vector<std::vector<PlanePoint>>& contours,
                                                 double origin_x, double origin_y, double cell_w, double cell_h,
                                                 std::uint64_t w, std::uint64_t h) {
    PixelBytes mask(w * h);
    fill_lettering_nonzero_into(contours, origin_x, origin_y, cell_w, cell_h, w, h, mask);
    return mask;
}

void fill_lettering_nonzero_into(const std::vector<std::vector<PlanePoint>>& contours, double origin_x,
                                 double origin_y, double cell_w, double cell_h, std::uint64_t w, std::uint64_t h,
                                 std::span<std::uint8_t> mask) {
    if (w == 0 || h == 0) return;
    // Rows are independent: a large grid is filled by bands, one per worker, each writing its own rows.
    const std::uint64_t bands = w * h < kThreadedFillMinCells ? 1 : std::min<std::uint64_t>(contour_worker_count(), h);
    const std::uint64_t band_rows = (h + bands - 1) / bands;
    const auto fill_band = [&](std::size_t k) {
        const std::uint64_t r0 = k * band_rows;
        fill_nonzero_rows(contours, origin_x, origin_y, cell_w, cell_h, w, h, r0, std::min(h, r0 + band_rows),
                          mask.data());
    };
    const std::uint64_t parts = (h + band_rows - 1) / band_rows;
    if (parts == 1) {
        fill_band(0);
    } else {
        // The calling thread fills the first band itself rather than wait for the workers idle.
        run_scoped_workers(parts - 1, [&](std::size_t k) { fill_band(k + 1); }, [&] { fill_band(0); });
    }
}

std::optional<std::uint64_t> LetterField::cell_at(double x, double y) const {
    const double j = std::floor((x - origin_x) / cell), i = std::floor((y - origin_y) / cell);
    if (!(j >= 0) || !(i >= 0) || j >= static_cast<double>(columns) || i >= static_cast<double>(rows)) return std::nullopt;
    return static_cast<std::uint64_t>(i) * columns + static_cast<std::uint64_t>(j);
}

LetterField build_letter_field(const LaidOutLettering& lettering, double pitch, double hole_radius) {
    LetterField field = letter_field_depth(lettering, pitch);
    trace_letter_centre_lines(field, hole_radius);
    return field;
}

LetterField letter_field_depth(const LaidOutLettering& lettering, double pitch) {
    namespace d = letter_stones_detail;
    LetterField field;
    if (!lettering.has_ink) return field;
    double cell = std::min(0.25, pitch / 4);
    if (!(cell > 0)) cell = 0.25;
    const double ink_w = lettering.max_x - lettering.min_x, ink_h = lettering.max_y - lettering.min_y;
    const double pad = 2.0 * d::kFieldPadding;
    const double cells = (ink_w / cell + pad + 1) * (ink_h / cell + pad + 1);
    if (cells > d::kMaxFieldCells) cell *= std::sqrt(cells / d::kMaxFieldCells);
    field.cell = cell;
    field.columns = static_cast<std::uint64_t>(std::ceil(ink_w / cell)) + 2 * d::kFieldPadding + 1;
    field.rows = static_cast<std::uint64_t>(std::ceil(ink_h / cell)) + 2 * d::kFieldPadding + 1;
    field.origin_x = lettering.min_x - static_cast<double>(d::kFieldPadding) * cell;
    field.origin_y = lettering.min_y - static_cast<double>(d::kFieldPadding) * cell;
    // The ink's storage is kept between fields as the depth's is; every cell is written by the fill.
    field.ink = std::vector<std::uint8_t, KeptFieldAllocator<std::uint8_t>>(field.columns * field.rows);
    fill_lettering_nonzero_into(lettering.contours, field.origin_x, field.origin_y, cell, cell, field.columns,
                                field.rows, field.ink);

    // The depth is read at cell centres only: the lattice's edge and corner nodes are never computed.
    // The distances are computed in the depth's own storage (a float and a distance take the same four
    // bytes), and each row is converted in place by the worker that finished it, so the field takes
    // no second buffer of fresh pages. Every cell is written (0 outside the ink, where the distance is
    // 0), so the buffer is never cleared beforehand.
    static_assert(sizeof(float) == sizeof(std::uint32_t));
    field.depth = std::vector<float, KeptFieldAllocator<float>>(field.columns * field.rows);
    const std::uint64_t columns = field.columns;
    float* depth = field.depth.data();
    const std::span<std::uint32_t> distances(reinterpret_cast<std::uint32_t*>(depth), field.depth.size());
    (void)compute_pixel_centre_distances_into(
        field.ink, field.columns, field.rows, distances, nullptr,
        [depth, columns, cell](std::uint64_t i, std::span<const std::uint32_t> values) {
            d::depth_row(values.data(), depth + i * columns, columns, cell);
        });
    return field;
}

void trace_letter_centre_lines(LetterField& field, double hole_radius) {
    namespace d = letter_stones_detail;
    if (field.ink.empty()) return;
    const double cell = field.cell;

    std::vector<std::uint8_t> skeleton = *thin_mask(field.ink, field.columns, field.rows, nullptr);
    float deepest = 0;
    for (std::uint64_t k = 0; k < skeleton.size(); ++k) {
        if (skeleton[k] != 0) deepest = std::max(deepest, field.depth[k]);
    }
    const auto prune = static_cast<int>(std::min(64.0, std::ceil(deepest / cell)));
    d::prune_centre_spurs(skeleton, field.columns, field.rows, prune);
    for (const SkeletonBranch& branch : trace_skeleton_graph(skeleton, field.columns, field.rows)) {
        field.centre_lines.push_back(d::extended_centre_line(field, skeleton, branch, hole_radius, prune));
    }
    for (std::uint64_t k = 0; k < skeleton.size(); ++k) {
        if (skeleton[k] != 0) field.centre_line_widths.push_back(2.0 * field.depth[k]);
    }
    std::ranges::sort(field.centre_line_widths);
    field.labels = label_components(field.ink, field.columns, field.rows);
}

double median_stroke_width(const LetterField& field) {
    const auto& widths = field.centre_line_widths;
    if (widths.empty()) return 0;
    return widths[(widths.size() - 1) / 2];
}

LetteringMode automatic_lettering_mode(const LetterField& field, double hole_radius, double pitch) {
    return median_stroke_width(field) < 2 * hole_radius + pitch ? LetteringMode::single_row : LetteringMode::multi_row;
}

PlacedCentres place_letter_stones(const LetterField& field, const StoneRules& rules, LetteringMode mode) {
    namespace d = letter_stones_detail;
    d::StoneAcceptor acceptor(rules);
    if (field.ink.empty()) return acceptor.take();
    const double r = rules.hole_radius;
    const double pitch = 2 * r + rules.gap;
    const double step = field.cell;

    auto accept_any = [&](double x, double y) { return acceptor.try_accept(x, y); };
    auto rows_from = [&](int max_rows) {
        for (int k = 0; max_rows < 0 || k < max_rows; ++k) {
            const double level = r + k * pitch;
            const auto lines = d::trace_depth_iso_lines(field, level);
            if (lines.empty() || acceptor.full()) break;
            for (const auto& line : lines) d::walk_path(line, true, pitch, step, accept_any);
        }
    };
    // The centre line, limited to where its depth passes `keep`.
    auto centre_line = [&](auto keep) {
        for (const auto& branch : field.centre_lines) {
            std::vector<PlanePoint> run;
            auto flush = [&] {
                if (!run.empty()) d::walk_path(run, false, pitch, step, accept_any);
                run.clear();
            };
            for (const CentrePoint& point : branch) {
                if (keep(point.depth)) {
                    run.push_back({point.x, point.y});
                } else {
                    flush();
                }
            }
            flush();
            if (acceptor.full()) break;
        }
    };
    // Where a stroke is narrower than a hole, its row runs along the centre line instead.
    auto thin_parts = [&] { centre_line([&](double depth) { return depth < r; }); };

    switch (mode) {
    case LetteringMode::single_row:
    case LetteringMode::automatic:
        centre_line([](double) { return true; });
        break;
    case LetteringMode::outline:
        rows_from(1);
        thin_parts();
        break;
    case LetteringMode::multi_row:
        rows_from(rules.row_cap.value_or(3));
        thin_parts();
        break;
    case LetteringMode::filled:
        rows_from(-1);
        centre_line([](double) { return true; });
        break;
    }
    return acceptor.take();
}

}  // namespace corv
