#include "contour/source_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <gmpxx.h>

#include "contour/contour_numbers.hpp"
#include "contour/offset_rings.hpp"
#include "common/scoped_workers.hpp"
#include "contour/skeleton_graph.hpp"
#include "contour/thinning.hpp"

namespace corv {
namespace {

class Span {
public:
    Span() : start_(std::chrono::steady_clock::now()) {}
    double elapsed_ms() const {
        const auto d = std::chrono::steady_clock::now() - start_;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        const auto seconds = ns / 1'000'000'000;
        const auto rest = ns % 1'000'000'000;
        return (static_cast<double>(seconds) + static_cast<double>(rest) / 1e9) * 1000.0;
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Pixel counts of the counter thresholds: round half away from zero, at least `least`.
std::int64_t pixel_threshold(double factor, double r, double pixel_area, std::int64_t least) {
    return std::max(least, round_to_units(factor * r * r / pixel_area));
}

std::optional<LatticeDistanceField> field_of(std::span<const std::uint8_t> mask, std::uint64_t w, std::uint64_t h,
                                             bool bounded, unsigned workers, CancelSignal cancel,
                                             const TeamRound* team) {
    return bounded ? compute_distance_field_bounded(mask, w, h, workers, cancel, team)
                   : compute_distance_field(mask, w, h, cancel);
}

// The thin-region test of a whole field. A region only grows less thin as its deepest value grows, so
// the scan ends at the first block of values that makes it deep enough: the answer is the one the
// deepest value of the whole field gives.
bool field_too_thin(std::span<const std::uint32_t> values, std::uint64_t w, std::int64_t frame_w,
                    std::int64_t cut_hole_radius) {
    constexpr std::size_t kBlock = 4096;
    std::uint32_t deepest = 0;
    for (std::size_t at = 0; at < values.size(); at += kBlock) {
        const std::size_t end = std::min(values.size(), at + kBlock);
        for (std::size_t k = at; k < end; ++k) deepest = std::max(deepest, values[k]);
        if (!region_too_thin(deepest, w, frame_w, cut_hole_radius)) return false;
    }
    return region_too_thin(deepest, w, frame_w, cut_hole_radius);
}

std::vector<std::vector<ContourPath>> trace_serially(const OffsetRingRequest& request, std::uint64_t n,
                                                     CancelSignal cancel, bool& stopped) {
    std::vector<std::vector<ContourPath>> rows;
    rows.reserve(n);
    for (std::uint64_t a = 0; a < n; ++a) {
        if (cancel_requested(cancel)) {
            stopped = true;
            return {};
        }
        rows.push_back(trace_offset_ring_contours(request, a));
    }
    return rows;
}

std::optional<FieldValues> protect_counter_field_on(const LabelPlane& plane, std::span<const std::uint32_t> distance,
                                                    std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                                                    std::int64_t frame_h, std::int64_t cut_hole_radius,
                                                    std::int64_t pitch, bool bounded, unsigned workers,
                                                    CancelSignal cancel, const TeamRound* team) {
    FieldValues field(distance.begin(), distance.end());
    const double px = static_cast<double>(frame_w) / static_cast<double>(w);
    const double py = static_cast<double>(frame_h) / static_cast<double>(h);
    const double s = static_cast<double>(frame_w) / static_cast<double>(2 * w);
    const auto r = static_cast<double>(cut_hole_radius);
    const std::int64_t t1 = pixel_threshold(3.9269908169872414, r, px * py, 12);
    const std::int64_t t2 = pixel_threshold(6.911503837897546, r, px * py, 24);
    auto at_least = [](std::uint64_t count, std::int64_t threshold) {
        return static_cast<i128>(count) >= static_cast<i128>(threshold);
    };
    const std::size_t counters = plane.counter_pixels.size();
    bool any = false;
    for (std::size_t k = 1; k < counters; ++k) any = any || at_least(plane.counter_pixels[k], t1);
    if (!any) return field;

    const std::optional<LatticeDistanceField> dc = field_of(plane.counter_mask, w, h, bounded, workers, cancel, team);
    if (!dc) return std::nullopt;
    // Big counters are protected outright, middle-sized ones only when they are at least 0.7 r deep.
    const double deep_counter = 0.7 * r / s;
    std::vector<std::uint8_t> protect(counters, 0);
    bool protected_any = false;
    for (std::uint64_t row = 0; row < h; ++row) {
        for (std::uint64_t column = 0; column < w; ++column) {
            const std::uint32_t k = plane.counter_labels[row * w + column];
            if (k == 0 || protect[k] != 0 || !at_least(plane.counter_pixels[k], t1)) continue;
            if (at_least(plane.counter_pixels[k], t2) ||
                static_cast<double>(dc->at(2 * row + 1, 2 * column + 1)) >= deep_counter * deep_counter) {
                protect[k] = 1;
                protected_any = true;
            }
        }
    }
    if (!protected_any) return field;

    std::vector<std::uint8_t> open(w * h, 1);
    for (std::uint64_t p = 0; p < w * h; ++p) {
        if (protect[plane.counter_labels[p]] != 0 && plane.counter_labels[p] != 0) open[p] = 0;
    }
    const std::optional<LatticeDistanceField> d2 = field_of(open, w, h, bounded, workers, cancel, team);
    if (!d2) return std::nullopt;
    const double deep_node = (r + 0.3 * static_cast<double>(pitch)) / s;
    const double deep_sq = deep_node * deep_node;
    const double shift = 0.065 * r / s;
    const double floor_depth = r / s;
    const double floor_sq = floor_depth * floor_depth;
    for (std::size_t n = 0; n < field.size(); ++n) {
        if (!(static_cast<double>(distance[n]) >= deep_sq)) continue;
        const double d = std::sqrt(static_cast<double>(d2->values[n]));
        if (!(d > shift)) continue;
        const std::int64_t lowered = round_to_units(std::floor((d - shift) * (d - shift)));
        const auto v = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(lowered, 0), 4294967295));
        if (static_cast<double>(v) >= floor_sq && v < field[n]) field[n] = v;
    }
    return field;
}

}  // namespace

bool region_too_thin(std::uint32_t deepest, std::uint64_t w, std::int64_t frame_w, std::int64_t cut_hole_radius) {
    // Exact: the products can pass 128 bits for frames near the 64-bit limit.
    const mpz_class x = mpz_class(2000) * mpz_class(static_cast<long>(cut_hole_radius)) *
                            mpz_class(static_cast<unsigned long>(w)) -
                        mpz_class(708) * mpz_class(static_cast<long>(frame_w));
    if (x <= 0) return false;
    const mpz_class scaled = mpz_class(1000) * mpz_class(static_cast<long>(frame_w));
    return mpz_class(static_cast<unsigned long>(deepest)) * scaled * scaled < x * x;
}

std::optional<FieldValues> protect_counter_field(const LabelPlane& plane, std::span<const std::uint32_t> distance,
                                                 std::uint64_t w, std::uint64_t h, std::int64_t frame_w,
                                                 std::int64_t frame_h, std::int64_t cut_hole_radius,
                                                 std::int64_t pitch, bool bounded, unsigned workers,
                                                 CancelSignal cancel) {
    return protect_counter_field_on(plane, distance, w, h, frame_w, frame_h, cut_hole_radius, pitch, bounded, workers,
                                    cancel, nullptr);
}

namespace {

// What the analysis keeps of its steps before the skeleton, besides the record itself.
struct AnalysedRows {
    std::optional<PixelBox> foreground;
    LabelPlane plane;
};

// Everything before the skeleton: the field, the thin test, the labels, the counter anchors, the protection and the
// rows, their threaded stages on `team` where given, the rows (the team's last stage) on
// `last_round`. False when cancelled; a region too thin for rows and kept for no recovery comes back
// excluded after the field.
bool analyse_to_rows(const std::vector<std::uint8_t>& mask, const ContourSourceRequest& q,
                     const SolverProfile& profile, CancelSignal cancel, ContourSolveStats& stats,
                     const TeamRound* team, const TeamRound* last_round, ContourAnalysis& result,
                     AnalysedRows& kept) {
    const std::uint64_t w = q.w, h = q.h;

    // 1. Distance field.
    {
        const Span span;
        std::optional<LatticeDistanceField> field;
        if (profile.parallel_distance_field && profile.bounded_analysis && team != nullptr) {
            // The box is found on the team, once for the field and the steps after it, where the
            // field alone would look for it on this thread.
            kept.foreground = foreground_box(mask, w, h, *team, q.workers);
            field = compute_distance_field_bounded(mask, w, h, kept.foreground, q.workers, cancel, team);
        } else if (profile.parallel_distance_field && profile.bounded_analysis) {
            field = compute_distance_field_bounded(mask, w, h, q.workers, cancel, team);
        } else if (profile.parallel_distance_field) {
            field = compute_distance_field(mask, w, h, cancel);
        } else {
            field = compute_distance_field_serial(mask, w, h);
        }
        if (!field) return false;
        result.distance = std::move(*field);
        stats.distance_ms += span.elapsed_ms();
    }

    // 2. Thin regions hold no row; they are analysed further only for the recovery passes.
    const bool thin = field_too_thin(result.distance.values, w, q.frame_w, q.cut_hole_radius);
    const bool recovery = profile.recovery_c1 || profile.recovery_c2;
    if (thin && !recovery) {
        result.excluded = true;
        return true;
    }

    // 3. Foreground box for the bounded row scan. The bounded labels and the thinning work in the same
    // box: it is found once for the three.
    if (team == nullptr) {
        kept.foreground = foreground_box(mask, w, h);
    } else if (!(profile.parallel_distance_field && profile.bounded_analysis)) {
        kept.foreground = foreground_box(mask, w, h, *team, q.workers);
    }
    std::optional<PixelBox> box;
    if (profile.bounded_ring_tracing) box = kept.foreground;

    // 4-7. Labels, counter anchors and the field the rows are traced on.
    const Span labels_span;
    if (!profile.bounded_analysis) {
        kept.plane = label_components_whole_raster(mask, w, h);
    } else if (team != nullptr) {
        kept.plane = label_components(mask, w, h, kept.foreground, *team, q.workers);
    } else {
        kept.plane = label_components(mask, w, h, kept.foreground);
    }
    const LabelPlane& plane = kept.plane;
    if (recovery) {
        std::optional<PlacedGroups> anchors =
            find_counter_anchors(plane, w, h, q.frame_w, q.frame_h, q.cut_hole_radius, profile.bounded_analysis,
                                 q.workers, cancel, team);
        if (!anchors) return false;
        result.counter_anchors = std::move(*anchors);
    }
    if (thin) {
        stats.labels_ms += labels_span.elapsed_ms();
        result.rows = new_empty_lists<ContourPath>(q.ring_count);
        return true;
    }
    std::optional<FieldValues> protected_field;
    if (profile.counter_protection) {
        protected_field = protect_counter_field_on(plane, result.distance.values, w, h, q.frame_w, q.frame_h,
                                                   q.cut_hole_radius, q.pitch, profile.bounded_analysis, q.workers,
                                                   cancel, team);
        if (!protected_field) return false;
    }
    stats.labels_ms += labels_span.elapsed_ms();

    // 8. Rows.
    const Span rings_span;
    OffsetRingRequest request;
    request.cut_hole_radius = q.cut_hole_radius;
    request.pitch = q.pitch;
    request.bilinear_saddles = profile.bilinear_saddles;
    request.bounded_ring_tracing = profile.bounded_ring_tracing;
    request.distance = protected_field ? std::span<const std::uint32_t>(*protected_field)
                                       : std::span<const std::uint32_t>(result.distance.values);
    request.raster_w = w;
    request.raster_h = h;
    request.frame_w = q.frame_w;
    request.frame_h = q.frame_h;
    request.foreground_box = box;
    request.labels = plane.labels;
    request.label_kind = plane.label_kind;
    const std::uint64_t n = q.ring_count;
    const bool serial = n < 2 || q.workers < 2 || !profile.parallel_ring_tracing || w * h < kParallelRingMinPixels;
    bool stopped = false;
    if (serial) {
        result.rows = trace_serially(request, n, cancel, stopped);
    } else {
        if (cancel_requested(cancel)) return false;
        // On the team, the rings' inside marks are made first by all its members, each a band of node
        // rows with every ring's marks: the field (16 MB for a million pixels) is read once, shared out,
        // where each ring's thread would read all of it alone. A round that fails leaves each ring to
        // mark its own rows.
        RingMarks marks;
        bool marked = false;
        if (team != nullptr && request.bounded_ring_tracing) {
            try {
                marks = ring_marks_for(request, n);
                const std::vector<ItemRange> bands = cut_into_ranges(ring_mark_rows(marks), q.workers);
                (*team)(bands.size(), [&](std::size_t k) {
                    mark_ring_rows(request, marks, bands[k].begin, bands[k].end);
                });
                marked = true;
            } catch (...) {
                marked = false;
            }
        }
        std::vector<std::vector<ContourPath>> slots = new_empty_lists<ContourPath>(n);
        const auto trace = [&](std::vector<ContourPath>& slot, const OffsetRingRequest& req, CancelSignal flag,
                               std::size_t a) {
            if (cancel_requested(flag)) return;
            slot = marked ? trace_offset_ring_contours(req, a, marks) : trace_offset_ring_contours(req, a);
        };
        bool ran = true;
        if (last_round != nullptr) {
            try {
                (*last_round)(n, [&](std::size_t a) { trace(slots[a], request, cancel, a); });
            } catch (...) {
                ran = false;
            }
        } else {
            ran = run_scoped_per_item(std::span(slots), request, cancel, trace).has_value();
        }
        if (cancel_requested(cancel)) return false;
        if (ran) {
            result.rows = std::move(slots);
        } else {
            // A worker that could not start or failed: the rows are traced here instead.
            result.rows = trace_serially(request, n, cancel, stopped);
        }
    }
    if (stopped) return false;
    stats.rings_ms += rings_span.elapsed_ms();
    return true;
}

}  // namespace

std::optional<ContourAnalysis> analyse_contour_source(std::vector<std::uint8_t> mask,
                                                      const ContourSourceRequest& q, const SolverProfile& profile,
                                                      CancelSignal cancel, ContourSolveStats& stats) {
    const std::uint64_t w = q.w, h = q.h;
    ContourAnalysis result;
    result.region = q.region;
    AnalysedRows kept;

    // The field, the anchors' centre field, the rows, the skeleton's thinning and its graph run as rounds
    // of one kept team, the serial steps between them on this thread: each threaded stage follows a serial
    // step of well under a millisecond, which the team's members span awake, where a stage of its own
    // would wake threads that went to sleep during that step. Without a thinning on the team the rows
    // are its last round: the members they leave out go at once instead of waiting awake through them.
    const bool on_team = q.workers >= 2 && w * h >= kParallelRingMinPixels && profile.parallel_distance_field &&
                         profile.bounded_analysis;
    const bool thin_on_team = on_team && q.want_skeleton && profile.table_thinning;
    bool analysed = false;
    bool skeleton_on_team = false;
    if (on_team) {
        run_scoped_team(q.workers, [&](const TeamRound& round, const TeamRound& last_round) {
            analysed = analyse_to_rows(mask, q, profile, cancel, stats, &round, thin_on_team ? &round : &last_round,
                                       result, kept);
            if (!analysed || result.excluded || !thin_on_team) return;
            // The graph is built on the team too, the thinned box's rows cut as the bands were.
            const Span span;
            const std::optional<ThinnedBits> thinned = thin_mask_bits(mask, w, kept.foreground, cancel, round, q.workers);
            if (thinned) {
                result.skeleton = trace_skeleton_graph_of_bits(*thinned, w, h, round, q.workers);
                skeleton_on_team = true;
                stats.skeleton_ms += span.elapsed_ms();
            }
        });
    } else {
        analysed = analyse_to_rows(mask, q, profile, cancel, stats, nullptr, nullptr, result, kept);
    }
    if (!analysed) return std::nullopt;
    if (result.excluded) {
        result.mask = std::move(mask);
        return result;
    }
    const std::optional<PixelBox>& foreground = kept.foreground;
    LabelPlane& plane = kept.plane;

    // 9. Skeleton.
    if (q.want_skeleton && !skeleton_on_team) {
        // Cancelled on the team: the thinning gave none.
        if (thin_on_team) return std::nullopt;
        const Span span;
        if (profile.table_thinning) {
            // The graph reads the thinned box's bits as they are: the skeleton's few pixels are found a
            // word at a time, with no raster written out and scanned again.
            const std::optional<ThinnedBits> thinned = thin_mask_bits(mask, w, foreground, cancel);
            if (!thinned) return std::nullopt;
            result.skeleton = trace_skeleton_graph_of_bits(*thinned, w, h);
        } else {
            const std::optional<std::vector<std::uint8_t>> thinned = thin_mask_whole_raster(mask, w, h, cancel);
            if (!thinned) return std::nullopt;
            result.skeleton = trace_skeleton_graph(*thinned, w, h);
        }
        stats.skeleton_ms += span.elapsed_ms();
    }

    result.mask = std::move(mask);
    result.labels = std::move(plane.labels);
    result.label_pixels = std::move(plane.label_pixels);
    result.label_kind = std::move(plane.label_kind);
    return result;
}

}  // namespace corv
