#include "outline/mask_distance.hpp"

#include <cmath>
#include <cstddef>

namespace corv {

namespace {

// Stands for an infinite squared distance; larger than any real one in a 4,000,000-pixel image and
// small enough that sums with squared positions stay exact.
constexpr double kFar = 1e18;

// The lower envelope of the parabolas (x - p)^2 + f[p], written into d; v and z are work lists of
// at least n and n + 1 entries, reused between calls.
void envelope(const double* f, std::size_t n, double* d, std::size_t stride, std::vector<std::size_t>& v,
              std::vector<double>& z) {
    if (n == 0) return;
    std::size_t k = 0;
    v[0] = 0;
    z[0] = -INFINITY;
    z[1] = INFINITY;
    for (std::size_t q = 1; q < n; ++q) {
        const double fq = f[q] + static_cast<double>(q) * static_cast<double>(q);
        double s = 0;
        for (;;) {
            const double vk = static_cast<double>(v[k]);
            s = (fq - (f[v[k]] + vk * vk)) / (2.0 * (static_cast<double>(q) - vk));
            if (z[k] >= s && k > 0) {
                --k;
                continue;
            }
            break;
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = INFINITY;
    }
    k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        while (z[k + 1] < static_cast<double>(q)) ++k;
        const double dq = static_cast<double>(q) - static_cast<double>(v[k]);
        d[q * stride] = dq * dq + f[v[k]];
    }
}

}  // namespace

std::vector<double> distance_transform_1d(std::span<const double> f) {
    const std::size_t n = f.size();
    std::vector<double> d(n);
    if (n == 0) return d;
    std::vector<std::size_t> v(n);
    std::vector<double> z(n + 1);
    envelope(f.data(), n, d.data(), 1, v, z);
    return d;
}

std::vector<double> distance_transform_mask(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h) {
    std::vector<double> out;
    if (w == 0 || h == 0) return out;
    const std::size_t pw = static_cast<std::size_t>(w) + 2;
    const std::size_t ph = static_cast<std::size_t>(h) + 2;
    // Only the padded rows 1 .. h and columns 1 .. w are read by the column pass; rows 0 and h + 1
    // stay 0 (their transform of an all-zero row is all zero).
    std::vector<double> grid(pw * ph, 0.0);
    const std::size_t longest = pw > ph ? pw : ph;
    std::vector<std::size_t> v(longest);
    std::vector<double> z(longest + 1);
    std::vector<double> line(longest);
    for (std::size_t n = 1; n + 1 < ph; ++n) {
        const std::uint8_t* m = mask.data() + (n - 1) * static_cast<std::size_t>(w);
        line[0] = 0;
        for (std::size_t c = 0; c < w; ++c) line[c + 1] = m[c] != 0 ? kFar : 0.0;
        line[pw - 1] = 0;
        envelope(line.data(), pw, grid.data() + n * pw, 1, v, z);
    }
    out.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0.0);
    std::vector<double> column(ph);
    std::vector<double> d(ph);
    for (std::size_t i = 1; i + 1 < pw; ++i) {
        for (std::size_t n = 0; n < ph; ++n) column[n] = grid[n * pw + i];
        envelope(column.data(), ph, d.data(), 1, v, z);
        for (std::size_t r = 0; r < h; ++r) {
            const std::size_t at = r * static_cast<std::size_t>(w) + (i - 1);
            if (mask[at] != 0) out[at] = std::sqrt(d[r + 1] > 0 ? d[r + 1] : 0.0);
        }
    }
    return out;
}

}  // namespace corv
