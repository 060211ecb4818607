/*
 * Measures how much of a ring lies near stones, and labels the connected foreground areas of a
 * mask. For coverage, one function chooses the sample count and the other walks the samples and
 * counts those within reach. Labelling scans for an unlabelled foreground pixel and floods its
 * component breadth first through a queue. The returned labels keep a view of the caller's mask,
 * which must outlive them.
 */
#include "outline/ring_coverage.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "outline/ring_arc.hpp"

namespace corv {

double ring_coverage_share_within(RingView ring, std::span<const OutlinePoint> stones, double radius) {
    if (ring.size() < 2 || stones.empty() || !(radius > 0)) return 0;
    const std::vector<double> cumulative = cumulative_ring_lengths(ring);
    const double length = cumulative.back();
    if (length <= 1e-6) return 0;
    // Samples lie about a quarter radius apart: length 100 and radius 2 give 200, while length 10
    // gives 20, raised to 32 below.
    const double raw = std::ceil(length / (0.25 * radius));
    std::uint64_t n = 0;
    // Converting a double of 2^64 or more would be undefined, so it is saturated first. NaN fails
    // both tests and leaves 0, which the clamp raises to 32.
    if (raw >= 0x1p64) {
        n = UINT64_MAX;
    } else if (raw > 0) {
        n = static_cast<std::uint64_t>(raw);
    }
    n = std::clamp<std::uint64_t>(n, 32, 1024);
    return sampled_ring_coverage(ring, cumulative, length, n, stones, radius);
}

double sampled_ring_coverage(RingView ring, std::span<const double> cumulative, double length, std::size_t n,
                             std::span<const OutlinePoint> stones, double reach) {
    std::size_t covered = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // For a length of 8 and n = 4 the samples sit at 1, 3, 5 and 7. n must not be 0, or the
        // share becomes 0/0.
        const OutlinePoint s =
            point_at_ring_length(ring, cumulative, (static_cast<double>(i) + 0.5) * length / static_cast<double>(n));
        for (const OutlinePoint& p : stones) {
            if (safe_hypot(s.x - p.x, s.y - p.y) <= reach) {
                ++covered;
                // One stone is enough; stopping here counts a sample once and keeps the share at
                // most 1.
                break;
            }
        }
    }
    return static_cast<double>(covered) / static_cast<double>(n);
}

MaskComponentLabels label_mask_components(std::span<const std::uint8_t> mask, std::uint64_t width,
                                          std::uint64_t height, double frame_width_mm, double frame_height_mm) {
    MaskComponentLabels out;
    out.labels.assign(width * height, 0);
    out.mask = mask;
    out.width = width;
    out.height = height;
    // A zero width or height divides by 1 instead, and the flood below then has no pixels to
    // visit.
    out.pixelWidthMm = frame_width_mm / (width == 0 ? 1.0 : static_cast<double>(width));
    out.pixelHeightMm = frame_height_mm / (height == 0 ? 1.0 : static_cast<double>(height));
    std::uint32_t next = 0;
    std::deque<std::uint64_t> queue;
    // A mask shorter than width x height is read as background where it ends.
    auto set = [&mask](std::uint64_t i) { return i < mask.size() && mask[i] != 0; };
    for (std::uint64_t start = 0; start < width * height; ++start) {
        if (!set(start) || out.labels[start] != 0) continue;
        ++next;
        // Pixels are labelled when queued, not when taken out, so none enters the queue twice.
        out.labels[start] = next;
        queue.push_back(start);
        while (!queue.empty()) {
            const std::uint64_t p = queue.front();
            queue.pop_front();
            const std::uint64_t m = p % width;
            const std::uint64_t o = p / width;
            for (int dr = -1; dr <= 1; ++dr) {
                if ((dr < 0 && o == 0) || (dr > 0 && o + 1 >= height)) continue;
                // Casting -1 to unsigned wraps, and the addition wraps back to o - 1. The check
                // above has already excluded row 0.
                const std::uint64_t row = o + static_cast<std::uint64_t>(static_cast<std::int64_t>(dr));
                for (int dc = -1; dc <= 1; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    // Without this check a neighbour beyond the left or right border would land in
                    // an adjacent row.
                    if ((dc < 0 && m == 0) || (dc > 0 && m + 1 >= width)) continue;
                    const std::uint64_t col = m + static_cast<std::uint64_t>(static_cast<std::int64_t>(dc));
                    const std::uint64_t q = row * width + col;
                    if (set(q) && out.labels[q] == 0) {
                        out.labels[q] = next;
                        queue.push_back(q);
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace corv
