/*
 * Works out a colour, with the evidence behind it, for each stone centre. label_pixels_by_color
 * gives mask pixels a stage colour, find_detail_regions floods those labels and numbers the pieces
 * that pass its size and contrast tests, and vote_stone_colors reads both planes through
 * VoteInputs, running vote_one per centre with one shared stencil. Label -1 marks a pixel outside
 * the mask, which is left out of counts and votes. All planes are row-major with the same width
 * and height.
 */
#include "filled/field_fill_votes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corv {
namespace {

constexpr std::size_t kPollEvery = 32768;

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

std::int64_t clamp_coord(std::int64_t v, std::int64_t size) { return std::max<std::int64_t>(0, std::min(v, size - 1)); }

// The index of the largest value, the lowest one among equals (of probabilities and of counts).
template <class T>
std::size_t argmax_lowest(std::span<T> values) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < values.size(); ++j) {
        if (values[j] > values[best]) best = j;
    }
    return best;
}

// Stage colour b lies on the segment between two competitors, well inside it.
bool between_competitors(const Oklab& cb, const Oklab& a, const Oklab& b) {
    const Oklab ab{b.L - a.L, b.a - a.a, b.b - a.b};
    const double len_sq = ab.L * ab.L + ab.a * ab.a + ab.b * ab.b;
    // The competitors must be at least about 0.141 apart (the square root of 0.02); this also
    // keeps the division below away from zero.
    if (!(len_sq >= 0.02)) return false;
    // t is the position of cb's projection along the segment, 0 at a and 1 at b. With lightness
    // 0.2 and 0.8 at the ends and 0.5 for cb, all else equal, t is 0.5 and the distance to the
    // segment is 0, so the test holds.
    const double t = ((cb.L - a.L) * ab.L + (cb.a - a.a) * ab.a + (cb.b - a.b) * ab.b) / len_sq;
    if (!(t > 0.12 && t < 0.88)) return false;
    const Oklab on{a.L + t * ab.L, a.a + t * ab.a, a.b + t * ab.b};
    return std::sqrt(oklab_distance_squared(cb, on)) < 0.085;
}

// A view that owns nothing, so the planes and spans must outlive it. at() clamps both coordinates,
// which makes samples beyond the frame repeat the border pixel; width and height must be at least
// 1.
struct Raster {
    const PixelPlanes& planes;
    std::span<const std::int8_t> labels;
    std::span<const std::int32_t> regions;
    std::int64_t w;
    std::int64_t h;
    std::size_t at(std::int64_t x, std::int64_t y) const {
        return static_cast<std::size_t>(clamp_coord(y, h) * w + clamp_coord(x, w));
    }
};

// Samples a coarse square grid around the centre and compares the shares of flat and mid gradients
// among labelled pixels. For r = 10 the half-width l is 25 and the step 6, giving nine offsets per
// axis from -25 to 23. l is at least 4, so the step cannot be 0.
bool stone_is_flat(const Raster& ras, std::int64_t px, std::int64_t py, double r, bool global_flat) {
    const double reach = std::ceil(2.5 * finite_or_zero(r));
    const std::int64_t l = reach > 4.0 ? static_cast<std::int64_t>(std::min(reach, 1e15)) : 4;
    const std::int64_t step = l / 4;
    std::uint64_t count = 0;
    std::uint64_t flat = 0;
    std::uint64_t mid = 0;
    for (std::int64_t oy = -l; oy <= l; oy += step) {
        for (std::int64_t ox = -l; ox <= l; ox += step) {
            const std::size_t i = ras.at(px + ox, py + oy);
            if (ras.labels[i] < 0) continue;
            ++count;
            const float g = ras.planes.gradient[i];
            if (gradient_below(g, 0.012)) {
                ++flat;
            } else if (gradient_below(g, 0.085)) {
                ++mid;
            }
        }
    }
    const double c = static_cast<double>(std::max<std::uint64_t>(count, 1));
    // Too many mid gradients rule out flatness even when global_flat is set. With no labelled
    // sample both shares are 0 and global_flat alone decides.
    if (static_cast<double>(mid) / c >= 0.16) return false;
    return static_cast<double>(flat) / c >= 0.55 || global_flat;
}

StoneColorEvidence vote_one(const Raster& ras, std::span<const StencilEntry> stencil, const VoteInputs& in,
                            std::size_t px, std::size_t py) {
    const std::size_t k = in.colors.size();
    StoneColorEvidence e;
    e.px = px;
    e.py = py;
    const auto cx = static_cast<std::int64_t>(px);
    const auto cy = static_cast<std::int64_t>(py);
    e.flat = stone_is_flat(ras, cx, cy, in.r, in.global_flat);

    const std::size_t centre = ras.at(cx, cy);
    const bool centre_interior = ras.planes.interior[centre] != 0;
    const float centre_g = ras.planes.gradient[centre];
    const bool centre_flat = centre_interior && gradient_below(centre_g, 0.022);

    // The representative colour: the cheapest labelled pixel near the centre.
    Oklab representative = ras.planes.lab[centre];
    double best_cost = std::numeric_limits<double>::infinity();
    // Becomes true at the first interior pixel and stays so. From then on outer border pixels are
    // no longer candidates, which makes this loop depend on the stencil's raster order; the vote
    // below uses the final value.
    bool running = centre_interior;
    for (const StencilEntry& s : stencil) {
        const std::size_t i = ras.at(cx + s.dx, cy + s.dy);
        if (ras.labels[i] < 0) continue;
        double penalty = 0.0;
        if (ras.planes.interior[i] != 0) {
            running = true;
            // With a flat centre neither branch lets a candidate through, so the representative
            // stays the centre pixel's own colour.
            if (!s.inner || centre_flat) continue;
        } else {
            if (centre_flat) continue;
            if (s.inner) {
                penalty = 0.5;
            } else {
                if (running) continue;
                penalty = 0.75;
            }
        }
        // Gradient outweighs closeness: an inner interior pixel of weight 1 and gradient 0.02
        // costs 0.12, while one of weight 0.5 and gradient 0 costs 0.075 and wins. On equal cost
        // the earlier stencil entry is kept.
        const double cost = (1.0 - s.weight) * 0.15 + 6.0 * static_cast<double>(ras.planes.gradient[i]) + penalty;
        if (cost < best_cost) {
            best_cost = cost;
            representative = ras.planes.lab[i];
        }
    }

    // A flat stone judges similarity more strictly. A pixel 0.105 away from the representative
    // keeps about 0.61 of its vote on a textured stone, but about 0.32 on a flat one.
    const double tau = e.flat ? 0.07 : 0.105;
    const double two_tau_sq = 2.0 * tau * tau;
    std::array<double, kMaxStageColors> votes{};
    std::array<std::uint64_t, kMaxStageColors> inner_counts{};
    std::array<std::uint64_t, kMaxStageColors> region_counts{};
    double total = 0.0;
    std::uint64_t inner_total = 0;
    std::uint64_t region_total = 0;
    for (const StencilEntry& s : stencil) {
        const std::size_t i = ras.at(cx + s.dx, cy + s.dy);
        const std::int8_t label = ras.labels[i];
        if (label < 0) continue;
        const auto l = static_cast<std::size_t>(label);
        const bool interior = ras.planes.interior[i] != 0;
        const double similarity = std::exp(-oklab_distance_squared(ras.planes.lab[i], representative) / two_tau_sq);
        // Border pixels are cut to 0.15 only if the stone also has interior pixels; a stone made
        // of border pixels alone would gain nothing from the cut.
        const double border = running && !interior ? 0.15 : 1.0;
        // Border pixels get a fixed 0.5. Interior ones fall from 1 at gradient 0 to 0.5 at 0.04
        // and 0.2 at 0.08.
        double flatness = 0.5;
        if (interior) {
            const double q = static_cast<double>(ras.planes.gradient[i]) / 0.04;
            flatness = 1.0 / (q * q + 1.0);
        }
        const double v = (0.75 * s.weight + 0.25) * similarity * border * flatness;
        votes[l] += v;
        total += v;
        if (s.inner) {
            ++inner_counts[l];
            ++inner_total;
            if (ras.regions[i] > 0) {
                ++region_counts[l];
                ++region_total;
            }
        }
    }

    if (total > 1e-12) {
        for (std::size_t j = 0; j < k; ++j) e.probabilities[j] = votes[j] / total;
    } else {
        // With practically no votes the centre pixel's label takes the whole probability, or
        // colour 0 when the centre is outside the mask.
        const std::int8_t label = ras.labels[centre];
        e.probabilities[label < 0 ? 0 : static_cast<std::size_t>(label)] = 1.0;
    }
    const std::span<double> probs(e.probabilities.data(), k);

    // A colour that only lies between two competing colours is the blend of their border.
    if ((in.flat_fraction >= 0.45 || e.flat) && k != 2 && !gradient_below(centre_g, 0.04)) {
        const std::size_t b = argmax_lowest(probs);
        if (probs[b] > 1e-9) {
            std::array<std::size_t, kMaxStageColors> competitors{};
            std::size_t n = 0;
            for (std::size_t j = 0; j < k; ++j) {
                if (j != b && probs[j] >= 0.14) competitors[n++] = j;
            }
            bool demoted = false;
            for (std::size_t p = 0; p < n && !demoted; ++p) {
                for (std::size_t q = p + 1; q < n && !demoted; ++q) {
                    if (between_competitors(in.colors[b].lab, in.colors[competitors[p]].lab,
                                            in.colors[competitors[q]].lab)) {
                        // The probabilities are not scaled back to a sum of 1, and smoothing
                        // starts from the lowered value. Shares of 0.5, 0.3 and 0.2 leave the
                        // leader at 0.125, so the 0.3 colour wins; a leader at 0.72 against two at
                        // 0.14 drops to 0.18 and still wins.
                        probs[b] *= 0.25;
                        demoted = true;
                    }
                }
            }
        }
    }

    e.color = static_cast<std::uint32_t>(argmax_lowest(probs));
    if (inner_total > 0) {
        // Confidence comes from plain counts of inner pixels, not from the weighted votes, so the
        // counted majority need not be the colour in e.color.
        const std::uint64_t most = *std::max_element(inner_counts.begin(), inner_counts.begin() + k);
        e.confidence = static_cast<double>(most) / static_cast<double>(inner_total);
        // Five inner pixels need 2 in detail regions, six need 3 and thirteen need 6. When
        // reached, the commonest colour among the region pixels replaces the voted one, which lets
        // small details survive the vote and the smoothing.
        const std::uint64_t needed = inner_total < 6 ? 2 : inner_total / 2;
        if (region_total >= needed) {
            e.region_stone = true;
            e.color = static_cast<std::uint32_t>(
                argmax_lowest(std::span<const std::uint64_t>(region_counts.data(), k)));
        }
    } else {
        e.confidence = probs[e.color];
    }
    return e;
}

}  // namespace

std::vector<StencilEntry> build_stone_stencil(double r) {
    r = finite_or_zero(r);
    const double reach = std::ceil(r);
    const std::int64_t big_r = reach > 2.0 ? static_cast<std::int64_t>(std::min(reach, 1e9)) : 2;
    // The extra 0.35 takes in pixels just past the radius. r = 1 keeps the centre and its four
    // direct neighbours, all inner, with weights 1 and about 0.61; r = 0 keeps the centre alone.
    // The centre has to be present for any radius that is not negative.
    const double limit = r + 0.35;
    const double sigma = std::max(0.65 * r, 1.0);
    const double inner = std::max(0.45 * r, 1.0);
    std::vector<StencilEntry> out;
    for (std::int64_t dy = -big_r; dy <= big_r; ++dy) {
        for (std::int64_t dx = -big_r; dx <= big_r; ++dx) {
            const double fx = static_cast<double>(dx);
            const double fy = static_cast<double>(dy);
            const double d = std::sqrt(fx * fx + fy * fy);
            if (!(d <= limit)) continue;
            const double q = d / sigma;
            out.push_back(StencilEntry{dx, dy, std::exp(-0.5 * (q * q)), d <= inner});
        }
    }
    return out;
}

std::expected<ColorLabelPlane, std::string> label_pixels_by_color(const PixelPlanes& planes,
                                                                           std::span<const std::uint8_t> mask,
                                                                           std::span<const StageColor> colors,
                                                                           const CancelFlag& cancel) {
    const std::size_t total = planes.width * planes.height;
    ColorLabelPlane labels(total);
    // Flat artwork repeats one colour over long runs; an equal colour has the same nearest colour.
    Oklab last{std::nan(""), 0.0, 0.0};
    std::int8_t last_label = -1;
    for (std::size_t i = 0; i < total; ++i) {
        // The first check falls on pixel 0, so a cancel that is already set returns before any
        // labelling.
        if (i % kPollEvery == 0 && is_cancelled(cancel)) return std::unexpected(std::string(kNextGenCancelled));
        if (mask[i] == 0) {
            labels[i] = -1;
            continue;
        }
        const Oklab& lab = planes.lab[i];
        // last starts with NaN, which equals nothing, so the first mask pixel takes the lookup and
        // last_label is set before it is stored.
        if (!(lab.L == last.L && lab.a == last.a && lab.b == last.b)) {
            last = lab;
            last_label = static_cast<std::int8_t>(nearest_stage_color(colors, lab));
        }
        labels[i] = last_label;
    }
    return labels;
}

RegionSizeBounds detail_region_bounds(std::uint64_t mask_pixels) {
    const auto m = static_cast<double>(mask_pixels);
    // 100000 mask pixels allow 40 to 4500 pixels. With 200 the upper bound is 9, below the minimum
    // of 12, so no piece can qualify.
    return RegionSizeBounds{std::max(std::round(0.0004 * m), 12.0), std::round(0.045 * m)};
}

std::expected<DetailRegionPlane, std::string> find_detail_regions(std::span<const std::int8_t> labels,
                                                                          const PixelPlanes& planes,
                                                                          std::uint64_t mask_pixels,
                                                                          const CancelFlag& cancel) {
    const std::size_t w = planes.width;
    const std::size_t h = planes.height;
    const std::size_t total = w * h;
    const auto [smallest, largest] = detail_region_bounds(mask_pixels);

    DetailRegionPlane regions(total);
    std::vector<std::uint8_t, ZeroedAllocator<std::uint8_t>> held(total);
    // The flood's queue, which ends as the component's pixels (the caller keeps W and H below 2^32).
    struct Px {
        std::uint32_t x;
        std::uint32_t y;
    };
    std::vector<Px> component;
    std::int32_t next_id = 1;
    for (std::size_t start = 0; start < total; ++start) {
        if (start % kPollEvery == 0 && is_cancelled(cancel)) {
            return std::unexpected(std::string(kNextGenCancelled));
        }
        const std::int8_t label = labels[start];
        // held covers rejected pieces too, so each piece is flooded once, from its first pixel in
        // raster order.
        if (label < 0 || held[start] != 0) continue;
        component.clear();
        component.push_back(Px{static_cast<std::uint32_t>(start % w), static_cast<std::uint32_t>(start / w)});
        held[start] = 1;
        for (std::size_t head = 0; head < component.size(); ++head) {
            // A copy, not a reference: visit appends to component, and a reallocation would leave
            // a reference dangling.
            const Px p = component[head];
            const std::size_t i = std::size_t{p.y} * w + p.x;
            const auto visit = [&](std::size_t j, std::uint32_t x, std::uint32_t y) {
                if (held[j] == 0 && labels[j] == label) {
                    // Marked when queued rather than when taken out, so a pixel reached from two
                    // sides enters the component once.
                    held[j] = 1;
                    component.push_back(Px{x, y});
                }
            };
            // The edge tests stop i - 1 and i + 1 from running into the neighbouring row.
            if (p.x > 0) visit(i - 1, p.x - 1, p.y);
            if (p.x + 1 < w) visit(i + 1, p.x + 1, p.y);
            if (p.y > 0) visit(i - w, p.x, p.y - 1);
            if (p.y + 1 < h) visit(i + w, p.x, p.y + 1);
        }
        const auto size = static_cast<double>(component.size());
        if (size < smallest || size > largest) continue;

        double il = 0.0, ia = 0.0, ib = 0.0;
        double ol = 0.0, oa = 0.0, ob = 0.0;
        std::uint64_t outside = 0;
        std::uint64_t low = 0;
        for (const Px p : component) {
            const std::size_t i = std::size_t{p.y} * w + p.x;
            const Oklab& c = planes.lab[i];
            il += c.L;
            ia += c.a;
            ib += c.b;
            if (planes.interior[i] != 0 && gradient_below(planes.gradient[i], 0.045)) ++low;
            const auto look = [&](std::size_t j) {
                // Looks two pixels away, past the pixel directly at the edge. An outside pixel
                // reached from several component pixels counts each time, so the mean leans
                // towards what the piece touches most.
                if (labels[j] >= 0 && labels[j] != label) {
                    const Oklab& o = planes.lab[j];
                    ol += o.L;
                    oa += o.a;
                    ob += o.b;
                    ++outside;
                }
            };
            if (p.x >= 2) look(i - 2);
            if (p.x + 2 < w) look(i + 2);
            if (p.y >= 2) look(i - 2 * w);
            if (p.y + 2 < h) look(i + 2 * w);
        }
        // At least six outside samples are needed, which also keeps the division by n below away
        // from zero.
        if (outside <= 5) continue;
        // Six calm interior pixels are enough, or a quarter of the piece if that is fewer: a piece
        // of 12 pixels needs 3.
        if (!(low > 5 || 4 * low >= component.size())) continue;
        const Oklab inside{il / size, ia / size, ib / size};
        const auto n = static_cast<double>(outside);
        const Oklab around{ol / n, oa / n, ob / n};
        if (std::sqrt(oklab_distance_squared(inside, around)) < 0.14) continue;
        // Ids are given only to accepted pieces, so they run without gaps; pixels of rejected
        // pieces keep 0.
        for (const Px p : component) regions[std::size_t{p.y} * w + p.x] = next_id;
        ++next_id;
    }
    return regions;
}

std::size_t centre_pixel(double mm, double pixels_per_mm, std::size_t size) {
    // Pixel i has its centre at i + 0.5, hence the shift before rounding: 1.27 mm at 10 pixels per
    // mm gives 12.2 and so pixel 12.
    const double v = std::round(mm * pixels_per_mm - 0.5);
    if (!(v > 0.0) || size == 0) return 0;  // NaN as well
    const auto last = static_cast<double>(size - 1);
    return v >= last ? size - 1 : static_cast<std::size_t>(v);
}

StoneVotes vote_stone_colors(std::span<const SeedPoint> centres, const PixelPlanes& planes, const VoteInputs& in) {
    const std::vector<StencilEntry> stencil = build_stone_stencil(in.r);
    const Raster ras{planes, in.labels, in.regions, static_cast<std::int64_t>(planes.width),
                     static_cast<std::int64_t>(planes.height)};
    StoneVotes out;
    out.evidence.reserve(centres.size());
    for (const SeedPoint& c : centres) {
        const std::size_t px = centre_pixel(c.x, in.ux, planes.width);
        const std::size_t py = centre_pixel(c.y, in.uy, planes.height);
        out.evidence.push_back(vote_one(ras, stencil, in, px, py));
        // smooth_stone_colors uses this count to return early when it is 0.
        if (!out.evidence.back().flat) ++out.non_flat;
    }
    return out;
}

}  // namespace corv
