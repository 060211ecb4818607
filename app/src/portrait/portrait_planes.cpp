#include "portrait/portrait_planes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/exact_rounding.hpp"

namespace corv {
namespace {

// Truncation toward zero as a saturating integer conversion: NaN gives 0.
std::int64_t truncate_saturating(double v) { return saturating_to_i64(v); }

// One running-mean pass over `count` lines of 640 values; element i of line l is at
// data[l * line_step + i * item_step]. Each line keeps its own sum, so the arithmetic of every line
// is that of a single-line loop whatever order the lines are visited in.
void box_pass(float* data, int r, std::ptrdiff_t line_step, std::ptrdiff_t item_step, std::vector<float>& scratch) {
    constexpr int n = kPortraitSide;
    const float inv = 1.0f / static_cast<float>(2 * r + 1);
    scratch.resize(n);
    for (int line = 0; line < n; ++line) {
        float* v = data + line * line_step;
        for (int i = 0; i < n; ++i) scratch[i] = v[i * item_step];
        float sum = static_cast<float>(r + 1) * scratch[0];
        for (int i = 1; i <= r; ++i) sum += scratch[i];
        for (int k = 0; k < n; ++k) {
            v[k * item_step] = sum * inv;
            sum += scratch[std::min(k + r + 1, n - 1)];
            sum -= scratch[std::max(k - r, 0)];
        }
    }
}

// The vertical pass: the same per-column arithmetic as box_pass, with the columns advanced together
// row by row so that memory is read in rows.
void box_pass_columns(float* data, int r, std::vector<float>& source, std::vector<float>& sums) {
    constexpr int n = kPortraitSide;
    const float inv = 1.0f / static_cast<float>(2 * r + 1);
    source.assign(data, data + kPortraitPlaneSize);
    sums.resize(n);
    auto row = [&](int y) { return source.data() + static_cast<std::ptrdiff_t>(y) * n; };
    for (int x = 0; x < n; ++x) sums[x] = static_cast<float>(r + 1) * row(0)[x];
    for (int i = 1; i <= r; ++i) {
        const float* add = row(i);
        for (int x = 0; x < n; ++x) sums[x] += add[x];
    }
    for (int k = 0; k < n; ++k) {
        float* out = data + static_cast<std::ptrdiff_t>(k) * n;
        const float* gain = row(std::min(k + r + 1, n - 1));
        const float* lose = row(std::max(k - r, 0));
        for (int x = 0; x < n; ++x) {
            out[x] = sums[x] * inv;
            sums[x] += gain[x];
            sums[x] -= lose[x];
        }
    }
}

}  // namespace

FloatPlane zeroed_float_plane() { return FloatPlane(kPortraitPlaneSize, 0.0f); }

double disc_mask_coverage(double s, double r, double cx, double cy, std::span<const std::uint8_t> mask) {
    const double R = r * s;
    const double X = cx * s;
    const double Y = cy * s;
    const std::int64_t x0 = std::max<std::int64_t>(truncate_saturating(X - R - 1), 0);
    const std::int64_t x1 = std::min<std::int64_t>(truncate_saturating(X + R + 2), kPortraitSide);
    const std::int64_t y0 = std::max<std::int64_t>(truncate_saturating(Y - R - 1), 0);
    const std::int64_t y1 = std::min<std::int64_t>(truncate_saturating(Y + R + 2), kPortraitSide);
    const double R2 = R * R;
    std::uint64_t inside = 0;
    std::uint64_t set = 0;
    for (std::int64_t y = y0; y < y1; ++y) {
        const double dy = static_cast<double>(y) - Y;
        for (std::int64_t x = x0; x < x1; ++x) {
            const double dx = static_cast<double>(x) - X;
            if (!(R2 >= dx * dx + dy * dy)) continue;
            ++inside;
            const std::size_t at = static_cast<std::size_t>(y * kPortraitSide + x);
            if (at < mask.size() && mask[at] != 0) ++set;
        }
    }
    return inside == 0 ? 0.0 : static_cast<double>(set) / static_cast<double>(inside);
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
    std::vector<float> line;
    std::vector<float> source;
    std::vector<float> sums;
    for (int round = 0; round < 3; ++round) {
        box_pass(out.data(), r, kPortraitSide, 1, line);
        box_pass_columns(out.data(), r, source, sums);
    }
    return out;
}

}  // namespace corv
