#include "outline/mask_distance.hpp"

#include <algorithm>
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
    const std::size_t fw = static_cast<std::size_t>(w);
    const std::size_t fh = static_cast<std::size_t>(h);
    const std::size_t pw = fw + 2;
    const std::size_t ph = fh + 2;
    const std::size_t longest = pw > ph ? pw : ph;
    std::vector<std::size_t> v(longest);
    std::vector<double> z(longest + 1);
    // The padded grid is never stored: its border rows are all zero (so is their row transform) and
    // its border columns are not needed by the column pass, so the row pass writes its interior
    // straight into the output, and the column pass adds the two zero ends itself.
    out.resize(fw * fh);
    std::vector<double> line(pw);
    std::vector<double> row(pw);
    line[0] = 0;
    line[pw - 1] = 0;
    for (std::size_t r = 0; r < fh; ++r) {
        const std::uint8_t* m = mask.data() + r * fw;
        for (std::size_t c = 0; c < fw; ++c) line[c + 1] = m[c] != 0 ? kFar : 0.0;
        envelope(line.data(), pw, row.data(), 1, v, z);
        std::copy(row.begin() + 1, row.begin() + 1 + static_cast<std::ptrdiff_t>(fw), out.begin() + static_cast<std::ptrdiff_t>(r * fw));
    }
    // Columns go through the transform a block at a time: the block is gathered row by row into
    // contiguous columns, so the field is read in whole cache lines rather than one value per line.
    constexpr std::size_t kBlock = 16;
    std::vector<double> columns(kBlock * ph);
    std::vector<double> d(kBlock * ph);
    for (std::size_t first = 0; first < fw; first += kBlock) {
        const std::size_t count = std::min(kBlock, fw - first);
        for (std::size_t k = 0; k < count; ++k) {
            columns[k * ph] = 0;
            columns[k * ph + ph - 1] = 0;
        }
        for (std::size_t r = 0; r < fh; ++r) {
            const double* src = out.data() + r * fw + first;
            for (std::size_t k = 0; k < count; ++k) columns[k * ph + r + 1] = src[k];
        }
        for (std::size_t k = 0; k < count; ++k) envelope(columns.data() + k * ph, ph, d.data() + k * ph, 1, v, z);
        for (std::size_t r = 0; r < fh; ++r) {
            const std::size_t base = r * fw + first;
            for (std::size_t k = 0; k < count; ++k) {
                const double value = d[k * ph + r + 1];
                out[base + k] = mask[base + k] != 0 ? std::sqrt(value > 0 ? value : 0.0) : 0.0;
            }
        }
    }
    return out;
}

}  // namespace corv
