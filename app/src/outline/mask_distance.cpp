#include "outline/mask_distance.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/field_storage.hpp"
#include "common/int128.hpp"

namespace corv {

namespace {

// The lower envelope of the parabolas (x - p)^2 + f[p], written into d; v and z are work lists of
// at least n and n + 1 entries.
void envelope(const double* f, std::size_t n, double* d, std::vector<std::size_t>& v, std::vector<double>& z) {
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
        d[q] = dq * dq + f[v[k]];
    }
}

// The mask's field is worked out in integers. Every squared distance of a binary mask is a whole
// number, and the float transform of the padded grid (rows, then columns, far value 1e18) finds the
// exact minimum: so the same integers, taken through the same square root, give the same doubles,
// whichever axis goes first. Columns go first here: the transform of a binary line is just the
// squared distance to its nearest background pixel, which one sweep down and one sweep up give for
// a whole row of columns at a time. The envelope pass then runs along rows, in memory order, and
// only over foreground pixels.

using Lanes16 = std::uint16_t __attribute__((vector_size(16)));
using Bytes8 = std::uint8_t __attribute__((vector_size(8)));

// up[c] = (mask[c] != 0) ? previous[c] + 1 : 0 for a row of n columns (the row above the image,
// all background, has previous = 0).
template <class Dist>
void step_down(const std::uint8_t* mask, const Dist* previous, Dist* up, std::size_t n) {
    std::size_t c = 0;
    if constexpr (std::is_same_v<Dist, std::uint16_t>) {
        for (; c + 8 <= n; c += 8) {
            Bytes8 bytes;
            std::memcpy(&bytes, mask + c, 8);
            Lanes16 prev;
            std::memcpy(&prev, previous + c, 16);
            const Lanes16 foreground = __builtin_convertvector(bytes, Lanes16);
            const auto keep = reinterpret_cast<Lanes16>(foreground != Lanes16{});
            const Lanes16 next = (prev + 1) & keep;
            std::memcpy(up + c, &next, 16);
        }
    }
    for (; c < n; ++c) up[c] = mask[c] != 0 ? static_cast<Dist>(previous[c] + 1) : Dist{0};
}

// The first index from c on (or n) whose mask byte is non-zero, or with want_zero, zero; eight
// bytes at a time: a word's lowest marked byte is its first match (the borrows of the zero test only
// mark bytes above a true zero).
template <bool want_zero>
std::size_t next_byte(const std::uint8_t* m, std::size_t c, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        for (; c + 8 <= n; c += 8) {
            std::uint64_t word;
            std::memcpy(&word, m + c, 8);
            const std::uint64_t marked = want_zero ? (word - kOnes) & ~word & kHigh : word;
            if (marked != 0) return c + static_cast<std::size_t>(std::countr_zero(marked)) / 8;
        }
    }
    while (c < n && (m[c] == 0) != want_zero) ++c;
    return c;
}

// The exact lower envelope of (x - p)^2 + f(p) over one run of foreground pixels of a row, bounded
// by a background pixel (or the border just outside the image) at each end. No parabola beyond
// those two can win: it lies farther than the background pixel on its side, whose f is 0. f is the
// squared column distance, min(up, down)^2; local positions are 0 for the left bound, 1 .. n for
// the run and n + 1 for the right bound. The boundaries between parabolas are kept as fractions and
// compared by cross products, so no step rounds.
template <class Dist, class Product>
void envelope_run(const Dist* up, const Dist* down, std::size_t n, double* out, std::int64_t* v, std::int64_t* fv,
                  Product* zn, Product* zd) {
    std::size_t k = 0;
    v[0] = 0;
    fv[0] = 0;
    const auto last = static_cast<std::int64_t>(n + 1);
    for (std::int64_t x = 1; x <= last; ++x) {
        std::int64_t fx = 0;
        if (x < last) {
            const auto g = static_cast<std::int64_t>(std::min(up[x - 1], down[x - 1]));
            fx = g * g;
        }
        const std::int64_t hx = fx + x * x;
        Product num = 0;
        Product den = 0;
        for (;;) {
            const std::int64_t p = v[k];
            num = static_cast<Product>(hx - (fv[k] + p * p));
            den = static_cast<Product>(2 * (x - p));
            // The newest parabola hides v[k] where their meeting point lies left of v[k]'s own.
            if (k > 0 && zn[k] * den >= num * zd[k]) {
                --k;
                continue;
            }
            break;
        }
        ++k;
        v[k] = x;
        fv[k] = fx;
        zn[k] = num;
        zd[k] = den;
    }
    const std::size_t top = k;
    k = 0;
    for (std::int64_t x = 1; x < last; ++x) {
        while (k < top && zn[k + 1] < static_cast<Product>(x) * zd[k + 1]) ++k;
        const std::int64_t dx = x - v[k];
        out[x - 1] = std::sqrt(static_cast<double>(dx * dx + fv[k]));
    }
}

// Writes the distance of every foreground pixel into out (background stays as it is, 0).
template <class Dist, class Product>
void exact_squared_field(const std::uint8_t* mask, std::size_t w, std::size_t h, double* out) {
    // up: rows from each pixel to the nearest background above it in its column, the row above the
    // image counting as background; down, for the row at hand, the same below.
    std::vector<Dist, FieldAllocator<Dist>> up(w * h);
    const std::vector<Dist> border(w, Dist{0});
    for (std::size_t r = 0; r < h; ++r) {
        step_down(mask + r * w, r == 0 ? border.data() : up.data() + (r - 1) * w, up.data() + r * w, w);
    }
    std::vector<Dist> down(w, Dist{0});
    std::vector<std::int64_t> v(w + 2);
    std::vector<std::int64_t> fv(w + 2);
    std::vector<Product> zn(w + 2);
    std::vector<Product> zd(w + 2);
    for (std::size_t r = h; r-- > 0;) {
        const std::uint8_t* m = mask + r * w;
        const Dist* u = up.data() + r * w;
        step_down(m, down.data(), down.data(), w);
        double* row = out + r * w;
        for (std::size_t c = next_byte<false>(m, 0, w); c < w; c = next_byte<false>(m, c, w)) {
            const std::size_t end = next_byte<true>(m, c + 1, w);
            envelope_run(u + c, down.data() + c, end - c, row + c, v.data(), fv.data(), zn.data(), zd.data());
            c = end;
        }
    }
}

}  // namespace

std::vector<double> distance_transform_1d(std::span<const double> f) {
    const std::size_t n = f.size();
    std::vector<double> d(n);
    if (n == 0) return d;
    std::vector<std::size_t> v(n);
    std::vector<double> z(n + 1);
    envelope(f.data(), n, d.data(), v, z);
    return d;
}

std::vector<double> distance_transform_mask(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h) {
    std::vector<double> out;
    if (w == 0 || h == 0) return out;
    const std::size_t fw = static_cast<std::size_t>(w);
    const std::size_t fh = static_cast<std::size_t>(h);
    out.resize(fw * fh);
    // Up to 65,535 pixels a side the envelope's cross products stay far inside 64 bits.
    constexpr std::uint64_t kNarrow = 65535;
    if (w <= kNarrow && h <= kNarrow) {
        exact_squared_field<std::uint16_t, std::int64_t>(mask.data(), fw, fh, out.data());
    } else if (h <= kNarrow) {
        exact_squared_field<std::uint16_t, i128>(mask.data(), fw, fh, out.data());
    } else {
        exact_squared_field<std::uint32_t, i128>(mask.data(), fw, fh, out.data());
    }
    return out;
}

}  // namespace corv
