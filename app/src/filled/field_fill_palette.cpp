/*
 * Reduces the pixels of an image to a short list of stage colours in Oklab. Pixels are sampled at
 * a fixed stride and weighted by their gradient, farthest-point seeding and k-means turn the
 * samples into centres, and the centres that are large and distinct enough become colours, either
 * as they are or mapped to the nearest allowed colour. Sampling can be split over ranges and still
 * give the list of the single pass, provided the counts passed in are those of the gate. A
 * separate pass then counts flat pixels per colour and drops rare colours that look like blends of
 * larger ones.
 */
#include "filled/field_fill_palette.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "common/json.hpp"

#include "filled/byte_runs.hpp"
#include "filled/field_fill_orderings.hpp"
#include "filled/srgb_oklab.hpp"
#include "common/json_access.hpp"

namespace corv {
namespace {

// Room reserved up front, not a cap: the stride is a rounded-down quotient, so 31,999 eligible
// pixels still give stride 1 and 31,999 samples.
constexpr std::size_t kSampleRoom = 16000;
constexpr int kMaxKMeansRounds = 12;

// Falls from 1 at gradient 0 to 0.5 at 0.04 and 0.1 at 0.12, so pixels on colour edges pull little
// on the centres.
double sample_weight(float g) {
    const double q = static_cast<double>(g) / 0.04;
    return 1.0 / (q * q + 1.0);
}

double distance(const Oklab& p, const Oklab& q) { return std::sqrt(oklab_distance_squared(p, q)); }

Oklab weighted_mean(std::span<const ColorSample> samples) {
    double sw = 0.0;
    double sl = 0.0;
    double sa = 0.0;
    double sb = 0.0;
    for (const ColorSample& s : samples) {
        sw += s.weight;
        sl += s.weight * s.lab.L;
        sa += s.weight * s.lab.a;
        sb += s.weight * s.lab.b;
    }
    // Keeps the division defined when the weights sum to zero; the mean is then (0, 0, 0).
    const double d = std::max(sw, 1e-12);
    return Oklab{sl / d, sa / d, sb / d};
}

std::size_t nearest_sample(std::span<const ColorSample> samples, const Oklab& to) {
    return nearest_lab_row(samples, to, [](const ColorSample& s) -> const Oklab& { return s.lab; });
}

std::size_t nearest_centre(std::span<const Oklab> centres, const Oklab& lab) {
    return nearest_lab_row(centres, lab, [](const Oklab& c) -> const Oklab& { return c; });
}

// Weighted farthest-point seeding from the first centre up to the budget.
void seed_centres(std::span<const ColorSample> samples, std::size_t budget, std::vector<Oklab>& centres) {
    // Squared distance from each sample to its closest centre so far. A round compares the samples
    // with the newest centre alone, as the earlier ones are already in the minimum. The centre
    // list must not be empty on entry.
    std::vector<double> nearest(samples.size(), std::numeric_limits<double>::infinity());
    while (centres.size() < budget) {
        const Oklab& last = centres.back();
        // Below any real score, so that a sample scoring 0 can still be chosen; among equal scores
        // the lowest index stays.
        double best_score = -1.0;
        std::size_t best = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            nearest[i] = std::min(nearest[i], oklab_distance_squared(samples[i].lab, last));
            // A sample on a centre already taken (every sample of a flat colour once its centre
            // is) scores pow(0, 1.35), which is +0: it is given without the call.
            const double d = std::max(nearest[i], 0.0);
            // The weight counts against distance: a sample of weight 0.1 needs about 5.5 times the
            // squared distance of one of weight 1 to reach the same score.
            const double score = samples[i].weight * (d == 0.0 ? 0.0 : std::pow(d, 1.35));
            if (score > best_score) {
                best_score = score;
                best = i;
            }
        }
        // 0.0025 is a distance of 0.05 squared. Once the best-scoring sample is that close to a
        // centre, seeding ends with fewer centres than the budget.
        if (nearest[best] < 0.0025) return;
        centres.push_back(samples[best].lab);
    }
}

// Returns the assignment of the last round, made before that round's move.
std::expected<std::vector<std::uint32_t>, std::string> run_kmeans(std::span<const ColorSample> samples,
                                                                   std::vector<Oklab>& centres,
                                                                   const CancelFlag& cancel) {
    std::vector<std::uint32_t> assignment(samples.size(), 0);
    struct Sum {
        double w = 0, l = 0, a = 0, b = 0;
    };
    std::vector<Sum> sums(centres.size());
    for (int round = 0; round < kMaxKMeansRounds; ++round) {
        // Asked once per round, so a cancellation waits for the round in progress at most.
        if (is_cancelled(cancel)) return std::unexpected(std::string(kNextGenCancelled));
        std::fill(sums.begin(), sums.end(), Sum{});
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t c = nearest_centre(centres, samples[i].lab);
            assignment[i] = static_cast<std::uint32_t>(c);
            Sum& s = sums[c];
            s.w += samples[i].weight;
            s.l += samples[i].weight * samples[i].lab.L;
            s.a += samples[i].weight * samples[i].lab.a;
            s.b += samples[i].weight * samples[i].lab.b;
        }
        double largest_move = 0.0;
        for (std::size_t c = 0; c < centres.size(); ++c) {
            const Sum& s = sums[c];
            // A cluster that drew no weight keeps its old centre, which avoids a division by zero
            // and keeps cluster indices in step with the centres. The negated test also skips a
            // NaN weight.
            if (!(s.w > 1e-12)) continue;
            const Oklab moved{s.l / s.w, s.a / s.w, s.b / s.w};
            // Measured before the centre is overwritten; the largest move of the round decides
            // whether the centres have settled.
            largest_move = std::max(largest_move, distance(moved, centres[c]));
            centres[c] = moved;
        }
        if (largest_move < 1e-5) break;
    }
    return assignment;
}

std::size_t nearest_allowed(std::span<const AllowedColor> allowed, const Oklab& lab) {
    return nearest_lab_row(allowed, lab, [](const AllowedColor& a) -> const Oklab& { return a.lab; });
}

bool has_text(std::span<const StageColor> colors, std::string_view text) {
    return std::any_of(colors.begin(), colors.end(), [&](const StageColor& c) { return c.text == text; });
}

double round_half_away(double v) { return std::round(v); }

// C lies near the segment A-B, strictly between its ends by the given margin.
bool near_segment(const Oklab& c, const Oklab& a, const Oklab& b, double min_length_sq, double t_low,
                  double t_high, double max_offset) {
    // Projects C onto the line through A and B, with t = 0 at A and t = 1 at B. For A at L = 0, B
    // at L = 1 and limits 0.08 and 0.92, a C at L = 0.5 and a = 0.05 has t = 0.5 and offset 0.05,
    // which passes a maximum of 0.085; a C at L = 0.95 fails on t.
    const Oklab ab{b.L - a.L, b.a - a.a, b.b - a.b};
    const double len_sq = ab.L * ab.L + ab.a * ab.a + ab.b * ab.b;
    // Ends too close together give no usable direction, and the division by len_sq below relies on
    // this test.
    if (!(len_sq >= min_length_sq)) return false;
    const double t = ((c.L - a.L) * ab.L + (c.a - a.a) * ab.a + (c.b - a.b) * ab.b) / len_sq;
    if (!(t > t_low && t < t_high)) return false;
    const Oklab on{a.L + t * ab.L, a.a + t * ab.a, a.b + t * ab.b};
    return distance(c, on) < max_offset;
}

}  // namespace

nlohmann::json cluster_record(const ClusterReport& cluster) {
    nlohmann::json record = nlohmann::json::object();
    // The id leaves out the first character of the text; the minimum keeps substr from throwing
    // when the text is empty.
    record["id"] = "src-" + cluster.source_hex.substr(std::min<std::size_t>(1, cluster.source_hex.size()));
    record["sourceHex"] = cluster.source_hex;
    record["mappedHex"] = cluster.mapped_hex;
    if (cluster.mapped_id) record["mappedId"] = std::string(*cluster.mapped_id);
    record["weight"] = finite_or_null(cluster.weight);
    record["manual"] = false;
    return record;
}

namespace {

// Every stride-th pixel the gate takes among [begin, end), the first when `until_sample` is 0, handed
// to emit in index order.
template <class Emit>
void pick_color_samples(const PixelPlanes& planes, const std::uint8_t* gate, bool strict, std::uint64_t stride,
                        std::size_t begin, std::size_t end, std::uint64_t until_sample, Emit emit) {
    // Only pixels of the mask (strict: of the interior, itself inside the mask) are taken, so
    // background is passed eight pixels at a time; every stride-th taken pixel is sampled.
    for (std::size_t i = begin; i < end; ++i) {
        // The eight bytes tested are those after i, hence the bound of i + 9. When they are zero,
        // i moves onto the last of them, itself background, and the loop's own increment steps
        // past it.
        if (gate[i] == 0) {
            while (i + 9 <= end && eight_bytes_at(gate + i + 1) == 0) i += 8;
            continue;
        }
#if defined(__SSE2__)
        // Four taken pixels at a time while none of them is sampled: the count-down passes them.
        if (i + 4 <= end && no_zero_byte_of_four(four_bytes_at(gate + i))) {
            // How many of the four pixels count as taken: in strict mode those with a gradient
            // below 0.045, otherwise all four, since the gate has already passed them.
            const unsigned taken =
                strict ? lanes_set(_mm_movemask_ps(
                             _mm_cmplt_ps(_mm_loadu_ps(planes.gradient.data() + i), _mm_set1_ps(static_cast<float>(0.045)))))
                       : 4U;
            // Equality may skip too: with 4 left and 4 taken the count-down reaches 0, and the
            // sample falls on the next taken pixel. With fewer left, this pixel goes through the
            // single steps below.
            if (until_sample >= taken) {
                until_sample -= taken;
                i += 3;
                continue;
            }
        }
#endif
        if (strict && !gradient_below(planes.gradient[i], 0.045)) continue;
        // The reset is followed by the decrement below, so stride 3 samples the taken pixels of
        // rank 0, 3, 6 and so on. A stride of 0 would wrap the count-down around.
        if (until_sample == 0) {
            emit(ColorSample{planes.lab[i], sample_weight(planes.gradient[i])});
            until_sample = stride;
        }
        --until_sample;
    }
}

std::uint64_t sample_stride(const ImageStatistics& stats) {
    // The count must match the gate in use, or the number of samples drifts from the target:
    // 40,000 eligible pixels give stride 2 and 20,000 samples.
    const std::uint64_t eligible = strict_color_sampling(stats) ? stats.low : stats.mask_pixels;
    return std::max<std::uint64_t>(1, eligible / 16000);
}

}  // namespace

bool strict_color_sampling(const ImageStatistics& stats) {
    // Strict sampling needs at least 80 pixels and about 4 % of the mask: 80 for a mask of 1,000
    // pixels, 400 for one of 10,000. Below that, the whole mask is sampled.
    const std::uint64_t t0 = std::max<std::uint64_t>(80, stats.mask_pixels / 25);
    return stats.low >= t0;
}

std::vector<ColorSample> collect_color_samples(const PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                               const ImageStatistics& stats) {
    const bool strict = strict_color_sampling(stats);
    std::vector<ColorSample> samples;
    samples.reserve(kSampleRoom);
    const std::uint8_t* const gate = strict ? planes.interior.data() : mask.data();
    pick_color_samples(planes, gate, strict, sample_stride(stats), 0, planes.width * planes.height, 0,
                       [&](const ColorSample& sample) { samples.push_back(sample); });
    return samples;
}

ColorSamplePicks::ColorSamplePicks(const PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                   const ImageStatistics& stats, std::span<const ItemRange> ranges,
                                   std::span<const std::uint64_t> taken_before)
    : planes_(planes),
      gate_(strict_color_sampling(stats) ? planes.interior.data() : mask.data()),
      strict_(strict_color_sampling(stats)),
      stride_(sample_stride(stats)),
      ranges_(ranges),
      taken_before_(taken_before) {
    // The taken pixel of rank n is sampled when n is a multiple of the stride: a range whose first
    // taken pixel has rank b starts its count-down at (stride - b mod stride) mod stride, and its
    // samples are those of the multiples in [b, the next range's b). Each range writes its own into
    // its place in the list, where joining the ranges' lists on one thread would copy them all.
    const std::uint64_t whole_taken = strict_ ? stats.low : stats.mask_pixels;
    // The multiples of the stride in [0, rank), which is the quotient rounded up: with stride 3,
    // rank 7 gives 3 (0, 3 and 6) and rank 6 gives 2.
    const auto multiples_below = [&](std::uint64_t rank) {
        return static_cast<std::size_t>(rank / stride_ + (rank % stride_ != 0 ? 1 : 0));
    };
    const std::size_t count = multiples_below(whole_taken);
    // Counts that are not the gate's can never make a range write outside its own share.
    first_.assign(ranges.size() + 1, count);
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        // The lower bound keeps the starts from decreasing, so no range has negative room, and the
        // last entry, count, closes the final range.
        first_[k] = std::clamp(multiples_below(taken_before[k]), k == 0 ? std::size_t{0} : first_[k - 1], count);
    }
    // Sized before any pick, so that threads write to separate places without the list moving
    // under them.
    samples_.resize(count);
    claimed_ = std::make_unique<std::atomic<bool>[]>(ranges.size());
    for (std::size_t k = 0; k < ranges.size(); ++k) claimed_[k].store(false, std::memory_order_relaxed);
}

void ColorSamplePicks::pick(std::size_t k) noexcept {
    // The exchange gives a range to the first caller alone. A later caller returns at once,
    // possibly while the first is still working, so completion is read from picked_ and not from
    // the return of this call.
    if (k >= ranges_.size() || claimed_[k].exchange(true, std::memory_order_acq_rel)) return;
    // With stride 5 and 7 pixels taken before, the phase is 2 and the count-down starts at 3:
    // ranks 7, 8 and 9 pass and rank 10 is sampled, into place 2 after ranks 0 and 5.
    const std::uint64_t phase = taken_before_[k] % stride_;
    ColorSample* const out = samples_.data() + first_[k];
    const std::size_t room = first_[k + 1] - first_[k];
    std::size_t n = 0;
    pick_color_samples(planes_, gate_, strict_, stride_, ranges_[k].begin, ranges_[k].end,
                       phase == 0 ? 0 : stride_ - phase, [&](const ColorSample& sample) {
                           if (n < room) out[n++] = sample;
                       });
    // Counted after the samples are written; the release here pairs with the acquire in
    // wait_for_all, which makes them visible to the waiting thread.
    picked_.fetch_add(1, std::memory_order_acq_rel);
    picked_.notify_all();
}

std::vector<ColorSample> ColorSamplePicks::wait_for_all() noexcept {
    // The calling thread picks whatever nobody has claimed, so the wait below concerns only ranges
    // already being worked on and ends even if no other thread ever picks.
    for (std::size_t k = 0; k < ranges_.size(); ++k) pick(k);
    for (std::size_t seen = picked_.load(std::memory_order_acquire); seen != ranges_.size();
         seen = picked_.load(std::memory_order_acquire)) {
        picked_.wait(seen, std::memory_order_acquire);
    }
    // Gives the list away, so the result can be fetched once.
    return std::move(samples_);
}

std::vector<ColorSample> collect_color_samples(const PixelPlanes& planes, std::span<const std::uint8_t> mask,
                                               const ImageStatistics& stats, std::span<const ItemRange> ranges,
                                               std::span<const std::uint64_t> taken_before) {
    ColorSamplePicks picks(planes, mask, stats, ranges, taken_before);
    // A single range starts no thread: wait_for_all picks it on the calling thread.
    if (ranges.size() > 1) run_scoped_workers(ranges.size(), [&](std::size_t k) { picks.pick(k); });
    return picks.wait_for_all();
}

// Joins neighbouring counted ranges into at most `parts` ranges of similar cost without splitting
// any. The counted ranges must be consecutive, with one taken count each. Four ranges of 100
// pixels with 0, 100, 0 and 100 taken cost 100, 900, 100 and 900; for two parts the cut falls
// after the second, where half of 2,000 is reached, and taken_before is 0 and 100.
SampleRanges cut_sample_ranges(std::span<const ItemRange> counted, std::span<const std::uint64_t> taken,
                               std::size_t parts) {
    // A taken pixel costs the pick about eight times a passed one.
    constexpr std::uint64_t kTakenCost = 8;
    const auto cost = [&](std::size_t j) {
        return kTakenCost * taken[j] + static_cast<std::uint64_t>(counted[j].end - counted[j].begin);
    };
    std::uint64_t whole = 0;
    for (std::size_t j = 0; j < counted.size(); ++j) whole += cost(j);
    parts = std::max<std::size_t>(parts, 1);
    SampleRanges out;
    std::uint64_t done = 0;
    std::uint64_t taken_so_far = 0;
    for (std::size_t j = 0; j < counted.size(); ++j) {
        // A new range opens once the cost so far reaches the share of the ranges already open,
        // compared by multiplication to avoid rounding. The first counted range opens one
        // unconditionally, so back() below has an element.
        if (out.ranges.empty() ||
            (out.ranges.size() < parts && done * parts >= whole * static_cast<std::uint64_t>(out.ranges.size()))) {
            out.ranges.push_back(counted[j]);
            out.taken_before.push_back(taken_so_far);
        } else {
            out.ranges.back().end = counted[j].end;
        }
        done += cost(j);
        taken_so_far += taken[j];
    }
    return out;
}

std::expected<std::vector<StageColor>, std::string> extract_palette(const PixelPlanes& planes,
                                                                    std::span<const std::uint8_t> mask,
                                                                    const ImageStatistics& stats, std::size_t budget,
                                                                    bool original,
                                                                    std::span<const AllowedColor> allowed,
                                                                    const CancelFlag& cancel) {
    return extract_palette(collect_color_samples(planes, mask, stats), budget, original, allowed, cancel);
}

std::expected<std::vector<StageColor>, std::string> extract_palette(std::span<const ColorSample> samples,
                                                                    std::size_t budget, bool original,
                                                                    std::span<const AllowedColor> allowed,
                                                                    const CancelFlag& cancel) {
    std::vector<StageColor> colors;
    if (samples.empty()) return colors;

    std::vector<Oklab> centres;
    centres.reserve(kMaxStageColors);
    // Starts from the real sample nearest the mean, as the mean of several colours may be a colour
    // that occurs nowhere in the image.
    centres.push_back(samples[nearest_sample(samples, weighted_mean(samples))].lab);
    if (budget >= 2) seed_centres(samples, budget, centres);

    auto assignment = run_kmeans(samples, centres, cancel);
    if (!assignment) return std::unexpected(std::move(assignment.error()));

    std::vector<std::uint64_t> counts(centres.size(), 0);
    // Counts samples, not their weights, so a cluster's reported share is its part of the sampled
    // pixels.
    for (const std::uint32_t c : *assignment) ++counts[c];
    const double sample_count = static_cast<double>(samples.size());
    for (const std::size_t c : accept_cluster_centres(centres, counts, samples.size())) {
        const double f = static_cast<double>(counts[c]) / sample_count;
        const std::string h = oklab_color_text(centres[c]);
        if (original) {
            // Different centres can end in the same text. The clusters come most counted first, so
            // the larger one stays; the share of the skipped one is not added to it, and the
            // reported weights may sum to less than 1.
            if (has_text(colors, h)) continue;
            colors.push_back(StageColor{centres[c], h, ClusterReport{h, h, std::nullopt, f}});
        } else {
            if (allowed.empty()) continue;
            const AllowedColor& a = allowed[nearest_allowed(allowed, centres[c])];
            if (has_text(colors, a.hex)) continue;
            // The stage works with the allowed colour, while the report keeps the centre's own
            // text as its source.
            colors.push_back(StageColor{a.lab, std::string(a.hex), ClusterReport{h, std::string(a.hex), a.name, f}});
        }
    }
    return colors;
}

std::vector<std::size_t> accept_cluster_centres(std::span<const Oklab> centres, std::span<const std::uint64_t> counts,
                                                std::uint64_t sample_count) {
    std::vector<std::uint64_t> order(centres.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
    sort_color_clusters_by_count(order, counts);
    const auto samples = static_cast<double>(sample_count);
    std::vector<std::size_t> accepted;
    for (const std::uint64_t c : order) {
        // The most counted cluster is accepted without a test. Later ones are measured against
        // accepted centres alone, so the order of the walk affects the result.
        if (!accepted.empty()) {
            const double f = static_cast<double>(counts[c]) / samples;
            double d = std::numeric_limits<double>::infinity();
            for (const std::size_t other : accepted) d = std::min(d, distance(centres[c], centres[other]));
            // A small cluster must be far from the others, a larger one may be closer: of 16,000
            // samples, 20 are enough at a distance of 0.12, while 240 are needed at 0.055.
            if (!((f >= 0.0012 && d >= 0.12) || (f >= 0.015 && d >= 0.055))) continue;
        }
        accepted.push_back(static_cast<std::size_t>(c));
    }
    return accepted;
}

std::vector<StageColor> prune_blended_colors(std::vector<StageColor> colors, const PixelPlanes& planes,
                                             double flat_fraction, double mid_fraction, double r) {
    const std::size_t k = colors.size();
    std::vector<double> counts(k, 0.0);
    double total_flat = 0.0;
    const std::size_t total = planes.width * planes.height;
    for (std::size_t i = 0; i < total; ++i) {
        // Only flat interior pixels vote, so the blended pixels along colour edges do not make a
        // blend look common.
        if (planes.interior[i] == 0 || !gradient_below(planes.gradient[i], 0.025)) continue;
        counts[nearest_stage_color(colors, planes.lab[i])] += 1.0;
        total_flat += 1.0;
    }
    // The floor of 10 keeps the limits below meaningful for a small r: r = 5 gives 27, while r = 2
    // would give 4 and is raised to 10.
    const double min_area = std::max(round_half_away(1.0995574287564276 * (r * r)), 10.0);
    // Too few flat pixels to judge by, so the colours stay as they are. This also keeps total_flat
    // above zero for the division below.
    if (total_flat < 100.0) return colors;
    const bool blend_flag = flat_fraction >= 0.55 || mid_fraction < 0.12;
    const Oklab white = palette_rgb_to_oklab(255, 255, 255);

    std::vector<bool> removed(k, false);
    std::vector<Oklab> parents;
    // Starts at 1, so the first colour is kept whatever its count.
    for (std::size_t c = 1; c < k; ++c) {
        const double count = counts[c];
        const bool rare = count < 3.0 * min_area && count / total_flat < 0.015;
        if (!rare) continue;
        parents.clear();
        // A parent must clearly outweigh the colour it might explain: with min_area 27, a count of
        // 20 asks for 80 pixels and a count of 10 for 54.
        const double parent_floor = std::max(4.0 * count, 2.0 * min_area);
        for (std::size_t p = 0; p < k; ++p) {
            if (p != c && counts[p] >= parent_floor) parents.push_back(colors[p].lab);
        }
        // White stands in as a parent even when it is not among the colours, so a tint between one
        // large colour and white can be recognised as a blend.
        parents.push_back(white);
        bool blend = false;
        for (std::size_t a = 0; a < parents.size() && !blend; ++a) {
            for (std::size_t b = a + 1; b < parents.size() && !blend; ++b) {
                blend = near_segment(colors[c].lab, parents[a], parents[b], 1e-6, 0.08, 0.92, 0.085);
            }
        }
        // A rare colour with fewer than 4 flat pixels goes whether or not it is a blend. Removal
        // is only marked here: colours and counts must keep their indices, and marked colours can
        // still serve as parents, so the order of the loop does not matter.
        if ((blend && blend_flag) || count < 4.0) removed[c] = true;
    }
    std::vector<StageColor> kept;
    kept.reserve(k);
    for (std::size_t c = 0; c < k; ++c) {
        if (!removed[c]) kept.push_back(std::move(colors[c]));
    }
    return kept;
}

}  // namespace corv
