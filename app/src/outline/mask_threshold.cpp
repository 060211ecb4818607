#include "outline/mask_threshold.hpp"

#include <algorithm>
#include <cstddef>

namespace corv {

namespace {

constexpr std::uint8_t kTransparentAlpha = 48;

}  // namespace

std::vector<std::uint8_t> binarize_outline_mask(std::span<const std::uint8_t> rgba, std::uint64_t w, std::uint64_t h,
                                                double threshold, bool colour_aware) {
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<std::uint8_t> mask(count, 0);
    if (count == 0) return mask;

    std::uint64_t transparent = 0;
    std::uint64_t transparent_border = 0;
    for (std::uint64_t r = 0; r < h; ++r) {
        const std::uint8_t* row = rgba.data() + static_cast<std::size_t>(r * w) * 4;
        const bool edge_row = r == 0 || r + 1 == h;
        for (std::uint64_t c = 0; c < w; ++c) {
            if (row[c * 4 + 3] > kTransparentAlpha) continue;
            ++transparent;
            if (edge_row || c == 0 || c + 1 == w) ++transparent_border;
        }
    }
    const double total = static_cast<double>(std::max<std::uint64_t>(1, count));
    const std::uint64_t border_raw = h >= 2 ? 2 * (w + h - 2) : 2 * w;
    const double border = static_cast<double>(std::max<std::uint64_t>(1, border_raw));
    const double t = static_cast<double>(transparent);
    const bool opaque_background =
        t < 0.05 * total || (static_cast<double>(transparent_border) < 0.1 * border && t < 0.15 * total);

    const bool near_white_rule = opaque_background;
    const double base = opaque_background ? threshold : 255.0;
    const double limit = colour_aware ? std::min(base + 35.0, 255.0) : base;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = rgba.data() + i * 4;
        if (p[3] <= kTransparentAlpha) continue;
        const std::uint8_t lo = std::min({p[0], p[1], p[2]});
        const int chroma = static_cast<int>(std::max({p[0], p[1], p[2]})) - lo;
        if (near_white_rule && lo >= 250 && chroma < 18) continue;
        if (colour_aware && chroma >= 32) {
            mask[i] = 1;
            continue;
        }
        const double y = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
        if (std::min(y, 255.0) <= limit) mask[i] = 1;
    }
    return mask;
}

}  // namespace corv
