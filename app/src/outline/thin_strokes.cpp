#include "outline/thin_strokes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/simd_intrinsics.hpp"

namespace corv {

namespace {

struct NeckSeed {
    std::int64_t x = 0;
    std::int64_t y = 0;
    int nx = 0;
    int ny = 0;
};

struct PathEntry {
    std::int64_t x = 0;
    std::int64_t y = 0;
    int dx = 0;
    int dy = 0;
};

int sign_of(int v) { return (v > 0) - (v < 0); }
int halved(int v) { return v == 2 ? 1 : v == -2 ? -1 : v; }

// One neck direction with what its test needs worked out once for the level: the unit step across
// (u), the walk length along it on each side, and the two body offsets at right angles (near and
// far) that must reach the floor on both sides.
struct NeckTest {
    int dx = 0;
    int dy = 0;
    int ux = 0;
    int uy = 0;
    std::int64_t steps = 0;
    std::size_t across = 0;  // which of the distinct unit steps across
    int nx = 0;
    int ny = 0;
    int fx = 0;
    int fy = 0;
};

NeckTest neck_test(const NeckDirection& d, double level) {
    NeckTest t;
    t.dx = d.dx;
    t.dy = d.dy;
    t.ux = sign_of(d.dx);
    t.uy = sign_of(d.dy);
    const double needed = std::ceil((1.0 + level) / d.length);
    t.steps = needed > 2.0 ? static_cast<std::int64_t>(needed) : 2;
    const int qx = d.dy, qy = -d.dx;
    if (d.length <= 1.5) {
        t.nx = qx, t.ny = qy, t.fx = 2 * qx, t.fy = 2 * qy;
    } else {
        t.nx = halved(qx), t.ny = halved(qy), t.fx = qx, t.fy = qy;
    }
    return t;
}

class Reinforcer {
public:
    Reinforcer(std::span<const std::uint8_t> mask, std::span<const double> field, std::uint64_t w, std::uint64_t h,
               double level, double pixels_per_mm)
        : mask_(mask),
          field_(field),
          w_(static_cast<std::int64_t>(w)),
          h_(static_cast<std::int64_t>(h)),
          level_(level),
          floor_(thin_floor(pixels_per_mm)),
          min_pixels_(min_component_pixels(pixels_per_mm)),
          out_(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(w * h)) {
        for (std::size_t k = 0; k < std::size(NECK_DIRECTIONS); ++k) {
            NeckTest& t = neck_tests_[k];
            t = neck_test(NECK_DIRECTIONS[k], level);
            std::size_t a = 0;
            while (a < across_count_ && !(across_[a][0] == t.ux && across_[a][1] == t.uy)) ++a;
            if (a == across_count_) across_[across_count_++] = {t.ux, t.uy};
            t.across = a;
        }
    }

    std::vector<double> run() {
        if (w_ == 0 || h_ == 0) return std::move(out_);
        scale_thin_components();
        raise_necks();
        if (!seeds_.empty()) extend_necks();
        if (w_ >= 3 && h_ >= 3) join_corner_contacts();
        return std::move(out_);
    }

private:
    bool inside(std::int64_t x, std::int64_t y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }
    std::size_t at(std::int64_t x, std::int64_t y) const { return static_cast<std::size_t>(y * w_ + x); }
    void raise(std::size_t i) {
        const double v = level_ + RAISED_OFFSET;
        if (out_[i] < v) {
            out_[i] = v;
            raised_.push_back(i);
        }
    }

    // A component's pixels are found as runs along its rows: a run is grown both ways over unseen
    // foreground pixels, and the rows above and below it are searched over its columns for the runs
    // it touches. What a component gets depends only on its set of pixels (its peak, the share at
    // the level, and a gain applied to each of them), not on the order they were found in.
    void scale_thin_components() {
        const std::size_t count = out_.size();
        const std::size_t w = static_cast<std::size_t>(w_);
        const std::size_t h = static_cast<std::size_t>(h_);
        std::vector<std::uint8_t> seen(count, 0);
        struct Run {
            std::size_t row;
            std::size_t begin;  // index of the first pixel
            std::size_t end;    // one past the last
        };
        std::vector<Run> runs;
        auto open = [&](std::size_t i) { return seen[i] == 0 && mask_[i] != 0; };
        auto grow = [&](std::size_t row, std::size_t i) {
            const std::size_t first = row * w;
            const std::size_t last = first + w;
            std::size_t b = i, e = i + 1;
            while (b > first && open(b - 1)) --b;
            while (e < last && open(e)) ++e;
            std::fill(seen.begin() + static_cast<std::ptrdiff_t>(b), seen.begin() + static_cast<std::ptrdiff_t>(e), 1);
            runs.push_back({row, b, e});
            return e - b;
        };
        // Eight pixels none of which is open: all background, or all found already.
        auto none_open = [&](std::size_t i) {
            std::uint64_t ink, found;
            std::memcpy(&ink, mask_.data() + i, sizeof ink);
            std::memcpy(&found, seen.data() + i, sizeof found);
            return ink == 0 || found == 0x0101010101010101ull;
        };
        for (std::size_t start = 0; start < count; ++start) {
            if (start + 8 <= count && none_open(start)) {
                start += 7;
                continue;
            }
            if (!open(start)) continue;
            runs.clear();
            std::size_t pixels = grow(start / w, start);
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const Run r = runs[k];
                const std::size_t x0 = r.begin - r.row * w, x1 = r.end - r.row * w;
                for (const std::size_t row : {r.row - 1, r.row + 1}) {
                    if (row >= h) continue;  // above the first row wraps round
                    const std::size_t base = row * w;
                    for (std::size_t x = x0; x < x1; ++x) {
                        if (x + 8 <= x1 && none_open(base + x)) {
                            x += 7;
                            continue;
                        }
                        if (!open(base + x)) continue;
                        pixels += grow(row, base + x);
                        x = runs.back().end - base;
                    }
                }
            }
            if (pixels < min_pixels_) continue;
            double peak = -INFINITY;
            std::size_t above = 0;
            for (const Run& r : runs) {
                for (std::size_t p = r.begin; p < r.end; ++p) {
                    if (field_[p] > peak) peak = field_[p];
                    if (field_[p] >= level_) ++above;
                }
            }
            const double share = static_cast<double>(above) / static_cast<double>(pixels);
            const bool thin = peak >= floor_ && (peak < 1.18 * level_ || (peak < 1.75 * level_ && share < 0.25));
            if (!thin) continue;
            const double base = 0.58 * peak;
            double gain = level_ / (base > 0.5 ? base : 0.5);
            if (gain < 1.0) gain = 1.0;
            if (gain > 4.5) gain = 4.5;
            if (!(gain > 1.05)) continue;
            for (const Run& r : runs) {
                for (std::size_t p = r.begin; p < r.end; ++p) out_[p] = field_[p] * gain;
                scaled_.emplace_back(r.begin, r.end);
            }
        }
    }

    // Field value for the across-neck test: outside the image counts as -1e-6.
    double across(std::int64_t x, std::int64_t y) const { return inside(x, y) ? field_[at(x, y)] : -1e-6; }

    // True when the walk from (x, y) by (dx, dy) reaches the outside or the background first.
    bool side_open(std::int64_t x, std::int64_t y, int dx, int dy, std::int64_t steps) const {
        if (inside(x, y) && inside(x + steps * dx, y + steps * dy)) {
            // The whole walk lies in the image (a rectangle holds the segment between two of its
            // points): one index step a pixel.
            const double* f = field_.data() + at(x, y);
            const std::ptrdiff_t step = dy * w_ + dx;
            for (std::int64_t k = 1; k <= steps; ++k) {
                const double v = f[k * step];
                if (v == 0.0) return true;
                if (v >= level_) return false;
            }
            return false;
        }
        for (std::int64_t k = 1; k <= steps; ++k) {
            const std::int64_t px = x + k * dx, py = y + k * dy;
            if (!inside(px, py)) return true;
            const double f = field_[at(px, py)];
            if (f == 0.0) return true;
            if (f >= level_) return false;
        }
        return false;
    }

    bool body_at(std::int64_t x, std::int64_t y) const { return inside(x, y) && field_[at(x, y)] >= floor_; }

    // The rest of the neck test once the pixel is no lower than its two neighbours across.
    bool neck_through(std::int64_t x, std::int64_t y, const NeckTest& t) const {
        if (!side_open(x, y, -t.dx, -t.dy, t.steps)) return false;
        if (!side_open(x, y, t.dx, t.dy, t.steps)) return false;
        return body_at(x + t.nx, y + t.ny) && body_at(x - t.nx, y - t.ny) && body_at(x + t.fx, y + t.fy) &&
               body_at(x - t.fx, y - t.fy);
    }

    // Whether any of the four values from p on lies in [floor, level): the values outside it (the
    // background, the body beyond the level) are most of the image, passed four at a time.
    bool any_in_band(const double* p) const {
#if defined(__SSE2__)
        const __m128d lo = _mm_set1_pd(floor_), hi = _mm_set1_pd(level_);
        const __m128d a = _mm_loadu_pd(p), b = _mm_loadu_pd(p + 2);
        const __m128d in_a = _mm_and_pd(_mm_cmpge_pd(a, lo), _mm_cmplt_pd(a, hi));
        const __m128d in_b = _mm_and_pd(_mm_cmpge_pd(b, lo), _mm_cmplt_pd(b, hi));
        return _mm_movemask_pd(_mm_or_pd(in_a, in_b)) != 0;
#else
        for (int k = 0; k < 4; ++k)
            if (p[k] >= floor_ && p[k] < level_) return true;
        return false;
#endif
    }

    void raise_necks() {
        for (std::int64_t y = 0; y < h_; ++y) {
            const double* row = out_.data() + at(0, y);
            for (std::int64_t x = 0; x < w_; ++x) {
                if (x + 4 <= w_ && !any_in_band(row + x)) {
                    x += 3;
                    continue;
                }
                const std::size_t i = at(x, y);
                const double v = out_[i];
                if (!(v >= floor_ && v < level_)) continue;
                // Directions with the same unit step across share that half of the test.
                // Away from the border both neighbours are in the image, one index step apart.
                bool ridge_across[std::size(NECK_DIRECTIONS)];
                if (x > 0 && y > 0 && x + 1 < w_ && y + 1 < h_) {
                    const double* f = field_.data() + i;
                    for (std::size_t k = 0; k < across_count_; ++k) {
                        const std::ptrdiff_t step = across_[k][1] * w_ + across_[k][0];
                        ridge_across[k] = f[-step] - 1e-6 <= v && f[step] - 1e-6 <= v;
                    }
                } else {
                    for (std::size_t k = 0; k < across_count_; ++k) {
                        const int ux = across_[k][0], uy = across_[k][1];
                        ridge_across[k] = across(x - ux, y - uy) - 1e-6 <= v && across(x + ux, y + uy) - 1e-6 <= v;
                    }
                }
                for (const NeckTest& t : neck_tests_) {
                    if (!ridge_across[t.across] || !neck_through(x, y, t)) continue;
                    raise(i);
                    seeds_.push_back({x, y, -t.dy, t.dx});
                    break;
                }
            }
        }
    }

    void march(const NeckSeed& seed, int a, int b, std::int64_t moves, std::vector<PathEntry>& path) {
        path.clear();
        int sub[2][2];
        int subs = 1;
        if (a == 2 || a == -2) {
            sub[0][0] = a / 2, sub[0][1] = 0, sub[1][0] = a / 2, sub[1][1] = b, subs = 2;
        } else if (b == 2 || b == -2) {
            sub[0][0] = 0, sub[0][1] = b / 2, sub[1][0] = a, sub[1][1] = b / 2, subs = 2;
        } else {
            sub[0][0] = a, sub[0][1] = b;
        }
        std::int64_t x = seed.x, y = seed.y;
        for (std::int64_t m = 0; m < moves; ++m) {
            for (int s = 0; s < subs; ++s) {
                x += sub[s][0];
                y += sub[s][1];
                if (!inside(x, y) || mask_[at(x, y)] == 0) return;
                if (field_[at(x, y)] >= level_) {
                    commit(path);
                    return;
                }
                path.push_back({x, y, sub[s][0], sub[s][1]});
            }
        }
    }

    void commit(const std::vector<PathEntry>& path) {
        for (const PathEntry& e : path) {
            raise(at(e.x, e.y));
            if (e.dx != 0 && e.dy != 0) {
                const std::int64_t cx = e.x - e.dx;
                if (inside(cx, e.y) && mask_[at(cx, e.y)] != 0) raise(at(cx, e.y));
            }
        }
    }

    void extend_necks() {
        const double limit = std::ceil(level_) + 4.0;
        const std::int64_t moves = limit > 0 ? static_cast<std::int64_t>(limit) : 0;
        std::vector<PathEntry> path;
        for (const NeckSeed& seed : seeds_) {
            march(seed, -seed.nx, -seed.ny, moves, path);
            march(seed, seed.nx, seed.ny, moves, path);
        }
    }

    void join_one(std::int64_t c, std::int64_t r, std::int64_t cy) {
        // Joins (c, r) and its diagonal neighbour (c + 1, cy) through (c + 1, r) or else (c, cy).
        const std::size_t side = at(c + 1, r);
        const std::size_t other = at(c, cy);
        if (!(out_[side] < level_ && out_[other] < level_)) return;
        if (mask_[side] != 0 && field_[side] >= floor_) {
            raise(side);
        } else if (mask_[other] != 0 && field_[other] >= floor_) {
            raise(other);
        }
    }

    void join_corner_contacts() {
        // A ridge pixel reaches the level only in the reinforced copy, so it is one the scaling or a
        // raise wrote; every other pixel holds its field value, which cannot both reach the level
        // and lie below it.
        std::vector<std::uint8_t> ridge(out_.size(), 0);
        auto mark = [&](std::size_t i) { ridge[i] = static_cast<std::uint8_t>((out_[i] >= level_) & (field_[i] < level_)); };
        for (const auto& [begin, end] : scaled_)
            for (std::size_t i = begin; i < end; ++i) mark(i);
        for (const std::size_t i : raised_) mark(i);
        // Ridge pixels are few: eight columns without one are passed with one read.
        for (std::int64_t r = 1; r + 1 < h_; ++r) {
            const std::uint8_t* row = ridge.data() + at(0, r);
            for (std::int64_t c = 1; c + 1 < w_; ++c) {
                if (c + 9 <= w_) {
                    std::uint64_t word;
                    std::memcpy(&word, row + c, sizeof word);
                    if (word == 0) {
                        c += 7;
                        continue;
                    }
                }
                if (!row[c]) continue;
                if (ridge[at(c + 1, r + 1)]) join_one(c, r, r + 1);
                if (ridge[at(c + 1, r - 1)]) join_one(c, r, r - 1);
            }
        }
    }

    std::span<const std::uint8_t> mask_;
    std::span<const double> field_;
    std::int64_t w_;
    std::int64_t h_;
    double level_;
    double floor_;
    std::uint64_t min_pixels_;
    std::vector<double> out_;
    std::vector<NeckSeed> seeds_;
    NeckTest neck_tests_[std::size(NECK_DIRECTIONS)];
    std::array<int, 2> across_[std::size(NECK_DIRECTIONS)] = {};
    std::size_t across_count_ = 0;
    // Where out_ may differ from the field: the scaled components' runs and every raised pixel.
    std::vector<std::pair<std::size_t, std::size_t>> scaled_;
    std::vector<std::size_t> raised_;
};

}  // namespace

double thin_floor(double pixels_per_mm) {
    double v = 0.28 * pixels_per_mm;
    if (v < 0.5) v = 0.5;
    if (v > 0.9) v = 0.9;
    return v;
}

std::uint64_t min_component_pixels(double pixels_per_mm) {
    double v = std::round(0.15 * (pixels_per_mm * pixels_per_mm));
    if (!(v >= 3.0)) v = 3.0;
    if (v > 64.0) v = 64.0;
    return static_cast<std::uint64_t>(v);
}

std::vector<double> reinforce_thin_strokes(std::span<const std::uint8_t> mask, std::span<const double> field,
                                           std::uint64_t w, std::uint64_t h, double inner_level,
                                           double pixels_per_mm) {
    return Reinforcer(mask, field, w, h, inner_level, pixels_per_mm).run();
}

}  // namespace corv
