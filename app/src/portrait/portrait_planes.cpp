#include "portrait/portrait_planes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/exact_rounding.hpp"

namespace corv {
namespace {

// Truncation toward zero as a saturating integer conversion: NaN gives 0.
std::int64_t truncate_saturating(double v) { return saturating_to_i64(v); }

// Four floats as one value (SSE2 on every x86-64): each lane is the same product and sum as the
// scalar arithmetic.
typedef float Float4 __attribute__((vector_size(16)));

Float4 load_float4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store_float4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// Rows of the horizontal pass run together, one lane each.
constexpr int kRowGroup = 16;
constexpr int kRowVectors = kRowGroup / 4;
static_assert(kPortraitSide % kRowGroup == 0);

// Four rows of four values turned into four columns: out + m * out_step receives element m of
// each row.
void transpose4(const float* in, std::ptrdiff_t in_step, float* out, std::ptrdiff_t out_step) {
    const Float4 a = load_float4(in);
    const Float4 b = load_float4(in + in_step);
    const Float4 c = load_float4(in + 2 * in_step);
    const Float4 d = load_float4(in + 3 * in_step);
    const Float4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Float4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Float4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const Float4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    store_float4(out, __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5));
    store_float4(out + out_step, __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7));
    store_float4(out + 2 * out_step, __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5));
    store_float4(out + 3 * out_step, __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7));
}

// The horizontal running-mean pass. Each row keeps its own sum, updated as a single-row loop would:
// sum = (r + 1) v[0] + v[1] + ... + v[r], then per pixel k the mean sum / (2r + 1) is written and
// v[min(k + r + 1, n - 1)] added and v[max(k - r, 0)] taken away. A row's sum depends on its last
// step, so sixteen rows are advanced side by side (their values laid out pixel by pixel in
// `scratch`) rather than one after another. Only the groups of sixteen rows that meet rows
// first ... last are passed; each row's means depend on that row alone.
void box_pass_rows(float* data, int r, std::vector<float>& scratch, int first, int last) {
    constexpr int n = kPortraitSide;
    constexpr int g = kRowGroup;
    const float inv = 1.0f / static_cast<float>(2 * r + 1);
    const float start = static_cast<float>(r + 1);
    // The rows' values pixel by pixel, and their means the same way before they go back.
    scratch.resize(static_cast<std::size_t>(2 * n) * g);
    float* s = scratch.data();
    float* means = s + n * g;
    for (int line = first / g * g; line <= last; line += g) {
        float* rows = data + static_cast<std::ptrdiff_t>(line) * n;
        for (int j = 0; j < g; j += 4) {
            for (int i = 0; i < n; i += 4) transpose4(rows + j * n + i, n, s + i * g + j, g);
        }
        Float4 sum[kRowVectors];
        for (int c = 0; c < kRowVectors; ++c) sum[c] = start * load_float4(s + 4 * c);
        for (int i = 1; i <= r; ++i) {
            for (int c = 0; c < kRowVectors; ++c) sum[c] += load_float4(s + i * g + 4 * c);
        }
        for (int k = 0; k < n; ++k) {
            const float* gain = s + std::min(k + r + 1, n - 1) * g;
            const float* lose = s + std::max(k - r, 0) * g;
            for (int c = 0; c < kRowVectors; ++c) {
                store_float4(means + k * g + 4 * c, sum[c] * inv);
                sum[c] += load_float4(gain + 4 * c);
                sum[c] -= load_float4(lose + 4 * c);
            }
        }
        for (int j = 0; j < g; j += 4) {
            for (int i = 0; i < n; i += 4) transpose4(means + i * g + j, g, rows + j * n + i, n);
        }
    }
}

// The vertical pass: the same per-column arithmetic, with the columns advanced together row by row
// so that memory is read in rows. A row is overwritten by its means once its sums are taken, so
// the last r + 1 rows as they were are kept in a ring for the values the sums let go of.
// Only rows first ... last receive their means. Rows above `first` must be +0 throughout, and so
// must every row up to first + r: there the sums of the full pass are +0 (adding and taking away
// +0 keeps +0 exactly) and its means +0, as they are left; the ring starts as +0 rows.
void box_pass_columns(float* data, int r, std::vector<float>& ring, std::vector<float>& sums, int first, int last) {
    constexpr int n = kPortraitSide;
    static_assert(n % 4 == 0);
    const float inv = 1.0f / static_cast<float>(2 * r + 1);
    const float start = static_cast<float>(r + 1);
    const int slots = r + 1;
    ring.resize(static_cast<std::size_t>(slots) * n);
    sums.resize(n);
    float* sum = sums.data();
    auto row = [&](int y) { return data + static_cast<std::ptrdiff_t>(y) * n; };
    auto kept = [&](int y) { return ring.data() + static_cast<std::ptrdiff_t>(y % slots) * n; };
    if (first > 0) {
        std::fill(ring.begin(), ring.end(), 0.0f);
        std::fill(sums.begin(), sums.end(), 0.0f);
    } else {
        for (int x = 0; x < n; x += 4) store_float4(sum + x, start * load_float4(row(0) + x));
        for (int i = 1; i <= r; ++i) {
            const float* add = row(i);
            for (int x = 0; x < n; x += 4) store_float4(sum + x, load_float4(sum + x) + load_float4(add + x));
        }
    }
    for (int k = first; k <= last; ++k) {
        float* out = row(k);
        float* keep = kept(k);
        // Row k + r + 1 (the last row at the bottom) is still as it was when read: row k itself is
        // read before it is written. Row max(k - r, 0) is in the ring (row k put there first).
        const float* gain = row(std::min(k + r + 1, n - 1));
        const float* lose = kept(std::max(k - r, 0));
        for (int x = 0; x < n; x += 4) {
            const Float4 original = load_float4(out + x);
            store_float4(keep + x, original);
            Float4 v = load_float4(sum + x);
            const Float4 added = load_float4(gain + x);
            store_float4(out + x, v * inv);
            v += added;
            v -= load_float4(lose + x);
            store_float4(sum + x, v);
        }
    }
}

}  // namespace

FloatPlane zeroed_float_plane() { return FloatPlane(kPortraitPlaneSize, 0.0f); }

BytePlane zeroed_byte_plane() { return BytePlane(kPortraitPlaneSize, 0); }

BytePlane copy_byte_plane(std::span<const std::uint8_t> bytes) {
    BytePlane out(bytes.size());
    if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

namespace {

// The pixels a disc's coverage looks at: columns x0 ... x1 - 1 of rows y0 ... y1 - 1.
struct DiscBox {
    double R, X, Y;
    std::int64_t x0, x1, y0, y1;
};

DiscBox disc_box(double s, double r, double cx, double cy) {
    DiscBox b;
    b.R = r * s;
    b.X = cx * s;
    b.Y = cy * s;
    b.x0 = std::max<std::int64_t>(truncate_saturating(b.X - b.R - 1), 0);
    b.x1 = std::min<std::int64_t>(truncate_saturating(b.X + b.R + 2), kPortraitSide);
    b.y0 = std::max<std::int64_t>(truncate_saturating(b.Y - b.R - 1), 0);
    b.y1 = std::min<std::int64_t>(truncate_saturating(b.Y + b.R + 2), kPortraitSide);
    return b;
}

double box_coverage(const DiscBox& b, std::span<const std::uint8_t> mask) {
    const double R2 = b.R * b.R;
    std::uint64_t inside = 0;
    std::uint64_t set = 0;
    for (std::int64_t y = b.y0; y < b.y1; ++y) {
        const double dy = static_cast<double>(y) - b.Y;
        for (std::int64_t x = b.x0; x < b.x1; ++x) {
            const double dx = static_cast<double>(x) - b.X;
            if (!(R2 >= dx * dx + dy * dy)) continue;
            ++inside;
            const std::size_t at = static_cast<std::size_t>(y * kPortraitSide + x);
            if (at < mask.size() && mask[at] != 0) ++set;
        }
    }
    return inside == 0 ? 0.0 : static_cast<double>(set) / static_cast<double>(inside);
}

}  // namespace

double disc_mask_coverage(double s, double r, double cx, double cy, std::span<const std::uint8_t> mask) {
    return box_coverage(disc_box(s, r, cx, cy), mask);
}

std::array<MaskRowExtent, kPortraitSide> mask_row_extents(std::span<const std::uint8_t> mask) {
    std::array<MaskRowExtent, kPortraitSide> rows;
    // Clear runs are passed over eight bytes at a time, from each end of the row.
    const auto clear8 = [](const std::uint8_t* p) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word == 0;
    };
    for (int y = 0; y < kPortraitSide; ++y) {
        const std::size_t start = pixel_index(0, y);
        if (start >= mask.size()) break;
        const std::uint8_t* p = mask.data() + start;
        const std::size_t n = std::min<std::size_t>(kPortraitSide, mask.size() - start);
        std::size_t first = 0;
        while (first + 8 <= n && clear8(p + first)) first += 8;
        while (first < n && p[first] == 0) ++first;
        if (first == n) continue;
        std::size_t end = n;
        while (end >= first + 8 && clear8(p + end - 8)) end -= 8;
        while (p[end - 1] == 0) --end;
        rows[static_cast<std::size_t>(y)] = {static_cast<std::int16_t>(first), static_cast<std::int16_t>(end - 1)};
    }
    return rows;
}

MaskRowSpans::MaskRowSpans(std::span<const std::uint8_t> mask) : mask_(mask), rows_(mask_row_extents(mask)) {}

double MaskRowSpans::disc_coverage(double s, double r, double cx, double cy) const {
    const DiscBox b = disc_box(s, r, cx, cy);
    // With no set pixel in the box the share is 0 whether or not a pixel lies inside the disc.
    bool meets = false;
    for (std::int64_t y = b.y0; y < b.y1 && !meets; ++y) {
        const MaskRowExtent& row = rows_[static_cast<std::size_t>(y)];
        meets = row.first <= row.last && row.first < b.x1 && row.last >= b.x0;
    }
    return meets ? box_coverage(b, mask_) : 0.0;
}

std::vector<float> gather_masked_values(std::span<const float> plane, std::span<const std::uint8_t> mask) {
    std::vector<float> out;
    const std::size_t n = std::min(plane.size(), mask.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] != 0) out.push_back(plane[i]);
    }
    return out;
}

std::vector<float> gather_values(std::span<const float> plane, std::span<const std::uint32_t> indices) {
    std::vector<float> out;
    out.reserve(indices.size());
    for (const std::uint32_t i : indices) out.push_back(plane[i]);
    return out;
}

std::vector<float> gather_region_values(std::span<const float> plane, const PixelRegion& region) {
    return gather_values(plane, region.indices);
}

std::vector<float> bytes_to_floats(std::span<const std::uint8_t> bytes) {
    return std::vector<float>(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> threshold_half(std::span<const float> values) {
    std::vector<std::uint8_t> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] >= 0.5f ? 1 : 0;
    return out;
}

std::vector<PixelIndices> mask_components640(std::span<const std::uint8_t> mask) {
    constexpr int n = kPortraitSide;
    const std::size_t size = std::min(mask.size(), kPortraitPlaneSize);
    auto is_set = [&](std::size_t i) { return i < size && mask[i] != 0; };
    std::vector<std::uint8_t> visited(kPortraitPlaneSize, 0);
    std::vector<PixelIndices> components;
    std::vector<std::uint32_t> stack;
    static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    for (std::size_t seed = 0; seed < size; ++seed) {
        // Masks are mostly clear: eight clear pixels at a time are passed over in one test.
        if (size - seed >= 8) {
            std::uint64_t word;
            std::memcpy(&word, mask.data() + seed, sizeof word);
            if (word == 0) {
                seed += 7;
                continue;
            }
        }
        if (!is_set(seed) || visited[seed]) continue;
        PixelIndices component;
        visited[seed] = 1;
        stack.push_back(static_cast<std::uint32_t>(seed));
        while (!stack.empty()) {
            const std::uint32_t p = stack.back();
            stack.pop_back();
            component.push_back(p);
            const int x = static_cast<int>(p % n);
            const int y = static_cast<int>(p / n);
            for (const auto& o : kOffsets) {
                const int nx = x + o[0];
                const int ny = y + o[1];
                if (nx < 0 || nx >= n || ny < 0 || ny >= n) continue;
                const std::size_t q = static_cast<std::size_t>(ny) * n + static_cast<std::size_t>(nx);
                if (!is_set(q) || visited[q]) continue;
                visited[q] = 1;
                stack.push_back(static_cast<std::uint32_t>(q));
            }
        }
        components.push_back(std::move(component));
    }
    return components;
}

FloatPlane box_blur3_640(std::span<const float> plane, int r) {
    FloatPlane out(plane.begin(), plane.end());
    // A window of one value is the value: the running sum's rounding must not drift it.
    if (plane.size() != kPortraitPlaneSize || r <= 0 || r >= kPortraitSide) return out;
    std::vector<float> lines;
    std::vector<float> ring;
    std::vector<float> sums;
    for (int round = 0; round < 3; ++round) {
        box_pass_rows(out.data(), r, lines, 0, kPortraitLast);
        box_pass_columns(out.data(), r, ring, sums, 0, kPortraitLast);
    }
    return out;
}

FloatPlane box_blur3_640_rows(std::span<const float> plane, int r, int last) {
    FloatPlane out(plane.begin(), plane.end());
    if (plane.size() != kPortraitPlaneSize || r <= 0 || r >= kPortraitSide) return out;
    last = std::clamp(last, 0, kPortraitLast);
    // Leading rows of +0 stay +0 through a row pass, and through a column pass all but their last
    // r rows do; those rows need no pass. Below `last`, a round needs r more rows than the next.
    int zero_rows = 0;
    while (zero_rows < kPortraitSide &&
           std::all_of(out.begin() + static_cast<std::ptrdiff_t>(pixel_index(0, zero_rows)),
                       out.begin() + static_cast<std::ptrdiff_t>(pixel_index(0, zero_rows + 1)),
                       [](float v) { return std::bit_cast<std::uint32_t>(v) == 0; })) {
        ++zero_rows;
    }
    std::vector<float> lines;
    std::vector<float> ring;
    std::vector<float> sums;
    for (int round = 0; round < 3; ++round) {
        const int zero = std::max(zero_rows - round * r, 0);
        const int rows_last = std::min(last + (3 - round) * r, kPortraitLast);
        const int columns_last = std::min(last + (2 - round) * r, kPortraitLast);
        if (zero <= rows_last) box_pass_rows(out.data(), r, lines, zero, rows_last);
        box_pass_columns(out.data(), r, ring, sums, std::max(zero - r - 1, 0), columns_last);
    }
    if (last < kPortraitLast) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(pixel_index(0, last + 1)), out.end(), 0.0f);
    }
    return out;
}

}  // namespace corv
