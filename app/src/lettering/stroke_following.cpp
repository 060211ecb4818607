/*
 * Turns a 0/1 raster of lettering into stone centres laid along the middle of its strokes. A
 * checked source is thinned to a skeleton, the skeleton is traced into centreline paths, and the
 * paths are walked from several starting offsets whose stone sets are scored against each other.
 * The local algorithm answers with the best set, while the main one adds detached dots, the scored
 * alternatives and a diagnostic. The stages rely on the order of earlier results, above all on the
 * ascending skeleton list, whose positions name the pixels in links and degrees. One work budget
 * runs through them, and the final points must pass an exact clearance check before a reply is
 * built.
 */
#include "lettering/stroke_following.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

#include "common/json.hpp"

#include "common/elapsed_time.hpp"
#include "common/exact_rounding.hpp"
#include "common/json_access.hpp"
#include "common/failure.hpp"
#include "common/safe_hypot.hpp"
#include "common/stone_sizes.hpp"
#include "lettering/thinning_pass.hpp"
#include "lettering/detached_dots.hpp"
#include "lettering/exact_clearance.hpp"
#include "lettering/thin_line_diagnostic.hpp"
#include "outline/precision_contract.hpp"
#include "common/finite_range.hpp"

namespace corv {
namespace {

using nlohmann::json;

constexpr std::string_view kDetailRefused = "Unsupported native Stroke diagnostic detail";
// Also the answer to a wrong schema or algorithm, which validate_stroke_source tests in the same
// condition as the size.
constexpr std::string_view kSizeRefused = "Thin-line lab uses nominal supported SS6/SS10/SS16/SS20 diameters only.";
constexpr std::string_view kRasterRefused =
    "Thin-line lab requires <=1M source pixels,100% density and zero axis offsets.";
constexpr std::string_view kPhysicalRefused = "Unsupported native Stroke-Following physical settings";
constexpr std::string_view kNoForeground = "No foreground";
constexpr std::string_view kDenseArtwork = "Dense artwork: explicit thin-text experiment declined";
constexpr std::string_view kThinningLimit = "Centerline thinning limit reached; no candidate emitted.";
constexpr std::string_view kNodeBudget = "Centerline node budget exceeded.";
constexpr std::string_view kLocalRefused = "Native local centerline exact clearance refused";
constexpr std::string_view kMainRefused = "Native Stroke-Following exact clearance refused";

// The walk is tried from this many offsets, spread evenly over one clearance. With a clearance of
// 4 mm the first candidates lie 0, 1, 2 and 3 mm along each path.
constexpr std::uint32_t kPhases = 4;
// Divides the pitch for the coverage samples and the clearance for the walking step, so changing
// it alters both the measurement and the placement.
constexpr double kSamplesPerPitch = 8;
// Weight of the hole area outside the letters against centreline coverage. Coverage 0.8 with a
// tenth of the probes outside scores 0.8 - 0.15 * 0.1 = 0.785.
constexpr double kOutsidePenalty = 0.15;
constexpr double kMaxFrameMM = 600;
constexpr double kMaxGapMM = 10;
constexpr double kMaxHoleExtraMM = 2;

using SR = StrokeRequest;
// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<SR, 8> kStrokeRequestDecl{
    "Request",
    {field<&SR::schema, read_u32>("schema"), field<&SR::algorithm, read_string>("algorithm"),
     field<&SR::width, read_u64>("width"), field<&SR::height, read_u64>("height"),
     field<&SR::mask, read_u8_sequence>("mask"), field<&SR::physical, read_spaced_physical>("physical"),
     field<&SR::size, read_string>("size"), field<&SR::detail, read_optional_f64>("detail", false)},
    7};

// Moves the error out of the check, so the check must not be read again afterwards.
std::unexpected<std::string> budget_failure(std::expected<void, std::string>& check) {
    return std::unexpected(std::move(check.error()));
}

// ---- thinning ----

// ---- skeleton links ----

struct SkeletonGraph {
    // Only the first degree[i] entries of a row are links; the rest are zero, which is also a
    // valid index, so a row must never be read past its degree.
    std::vector<std::array<std::uint32_t, 8>> links;  // skeleton indices
    std::vector<std::uint32_t> degree;
};

// The smaller index goes in the high half, so a link has one key whichever end it is walked from:
// (3, 7) and (7, 3) both give 3 * 2^32 + 7.
std::uint64_t link_key(std::uint32_t a, std::uint32_t b) {
    const auto low = std::min(a, b);
    const auto high = std::max(a, b);
    return (static_cast<std::uint64_t>(low) << 32) | high;
}

// Links come out the same from both ends, because the diagonal rule looks at the same two
// in-between pixels from either side. The tracer depends on this when it steps back and forth
// between neighbours.
std::expected<SkeletonGraph, std::string> link_skeleton(std::span<const std::uint8_t> thinned,
                                                        std::span<const std::uint64_t> skeleton,
                                                        const StrokeGeometry& g, WorkBudget& budget) {
    const auto w = static_cast<std::int64_t>(g.width);
    const auto h = static_cast<std::int64_t>(g.height);
    // Coordinates are signed so that row -1 or column -1 can be asked for. Anything beyond the
    // raster reads as clear, which spares the border pixels a case of their own, and the bounds
    // are tested before the cast to unsigned.
    auto set = [&](std::int64_t row, std::int64_t col) {
        return row >= 0 && col >= 0 && row < h && col < w &&
               thinned[static_cast<std::uint64_t>(row) * g.width + static_cast<std::uint64_t>(col)] != 0;
    };
    // A binary search, so the skeleton must be in ascending order. It may be asked only for a set
    // pixel, which is in the list; for a clear one it would return the position of some later
    // pixel.
    auto index_of = [&](std::int64_t row, std::int64_t col) {
        const auto at = static_cast<std::uint64_t>(row) * g.width + static_cast<std::uint64_t>(col);
        return static_cast<std::uint32_t>(std::lower_bound(skeleton.begin(), skeleton.end(), at) - skeleton.begin());
    };
    // Row above (left, centre, right), same row (left, right), row below (left, centre, right).
    constexpr std::array<std::array<int, 2>, 8> kOrder = {
        {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};
    SkeletonGraph graph;
    graph.links.resize(skeleton.size());
    graph.degree.assign(skeleton.size(), 0);
    for (std::size_t i = 0; i < skeleton.size(); ++i) {
        if (auto ok = check_stroke_budget(budget); !ok) return budget_failure(ok);
        const auto row = static_cast<std::int64_t>(skeleton[i] / g.width);
        const auto col = static_cast<std::int64_t>(skeleton[i] % g.width);
        // For a corner of pixels (0,0), (0,1) and (1,1) the diagonal from (0,0) to (1,1) is
        // skipped, since (0,1) already joins them. The corner then has two ends and a middle of
        // degree 2; with the diagonal it would be a small closed triangle.
        for (const auto& [dy, dx] : kOrder) {
            if (!set(row + dy, col + dx)) continue;
            // A diagonal step is a link only when no orthogonal pair already joins the two pixels.
            if (dy != 0 && dx != 0 && (set(row, col + dx) || set(row + dy, col))) continue;
            graph.links[i][graph.degree[i]++] = index_of(row + dy, col + dx);
        }
    }
    return graph;
}

// ---- phases ----

PlanePoint rounded(PlanePoint p) { return {round_to_4_decimals(p.x), round_to_4_decimals(p.y)}; }

struct CenterlineSample {
    double x = 0;
    double y = 0;
    std::size_t path = 0;  // position in the walking order
};

// Measures one phase's stones in two ways: how much of the centrelines the holes cover, and how
// much of the holes lies outside the letters. Neither figure alters the stones. The divisors are
// at least 1, so no samples or no stones gives 0 instead of a division by zero.
json measure_phase_coverage(const StrokeGeometry& g, std::span<const std::uint8_t> mask,
                            std::span<const CenterlinePath> paths, std::span<const CenterlineSample> samples,
                            std::span<const PlanePoint> stones) {
    SpatialHash index(g.pitch);
    for (std::size_t i = 0; i < stones.size(); ++i) spatial_hash_insert(index, stones[i].x, stones[i].y, i);
    struct Run {
        std::uint64_t covered = 0;
        std::uint64_t total = 0;
        double current = 0;
        double longest = 0;
    };
    std::vector<Run> runs(paths.size());
    std::uint64_t covered = 0;
    const double step = g.pitch / kSamplesPerPitch;
    // Samples arrive path by path in arc order, so consecutive misses add up to a gap along the
    // stroke. At a pitch of 4 mm the step is 0.5 mm, and three misses in a row count as a run of
    // 1.5 mm. Each path has its own Run, so a gap never carries over to the next path.
    for (const CenterlineSample& s : samples) {
        Run& run = runs[s.path];
        ++run.total;
        if (centerline_sample_covered(g, index, stones, {s.x, s.y})) {
            ++run.covered;
            ++covered;
            run.current = 0;
        } else {
            run.current += step;
            run.longest = std::max(run.longest, run.current);
        }
    }
    std::uint64_t supported = 0;
    std::uint64_t probes = 0;
    std::uint64_t outside = 0;
    const double quarter = g.radius / 4;
    for (const PlanePoint& stone : stones) {
        if (full_hole_supported(g, mask, stone.x, stone.y)) ++supported;
        // Probes a grid of quarter radii cut to the disc, its rim included. That is 49 points for
        // each stone, so two stones with 7 probes outside have a share of 7 / 98.
        for (int i = -4; i <= 4; ++i) {
            for (int j = -4; j <= 4; ++j) {
                if (i * i + j * j > 16) continue;
                ++probes;
                if (!mask_contains_point(g, mask, stone.x + i * quarter, stone.y + j * quarter)) ++outside;
            }
        }
    }
    json path_list = json::array();
    for (std::size_t p = 0; p < paths.size(); ++p) {
        path_list.push_back({{"lengthMM", paths[p].length},
                             {"covered", runs[p].covered},
                             {"total", runs[p].total},
                             {"maximumMissingRunMM", runs[p].longest}});
    }
    const double coverage =
        static_cast<double>(covered) / static_cast<double>(std::max<std::uint64_t>(samples.size(), 1));
    const double outside_share = static_cast<double>(outside) / static_cast<double>(std::max<std::uint64_t>(probes, 1));
    json metrics = json::object();
    metrics["centerlineSamples"] = samples.size();
    metrics["centerlineCovered"] = covered;
    metrics["centerlineCoverage"] = finite_or_null(coverage);
    metrics["fullHoleSupportedCenters"] = supported;
    metrics["estimatedHoleSamplesOutsideOriginal"] = finite_or_null(outside_share);
    metrics["paths"] = std::move(path_list);
    return metrics;
}

// A metric stored as null comes back as NaN, which makes the score NaN, and choose_stroke_phase
// never prefers such a score.
double metric_number(const json& metrics, const char* key) {
    const json& v = metrics.at(key);
    return v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

// Stones from position dots_from on carry the detached-dot role. Passing the list's own size marks
// none.
json point_objects(std::span<const PlanePoint> stones, std::size_t dots_from) {
    json points = json::array();
    for (std::size_t i = 0; i < stones.size(); ++i) {
        json point = {{"x", stones[i].x}, {"y", stones[i].y}, {"color", 0}};
        if (i >= dots_from) point["placementRole"] = kDetachedDotRole;
        points.push_back(std::move(point));
    }
    return points;
}

}  // namespace

std::expected<StrokeRequest, std::string> read_stroke_request(const json& v, RepeatCursor at) {
    return kStrokeRequestDecl.read(v, at);
}

// Tests cheapest first: the whole hole inside the frame, the centre on ink, then the distance to
// stones already placed. Only the centre has to be on ink; a hole may reach past the stroke's
// edge, which the phase score penalises. index must hold positions in stones, or the distances are
// taken to the wrong stones.
bool stroke_candidate_clear(const StrokeGeometry& g, std::span<const std::uint8_t> mask, const SpatialHash& index,
                        std::span<const PlanePoint> stones, const PlanePoint& p) {
    // Written as a negated range so that a NaN coordinate is refused too.
    if (!(p.x >= g.radius && p.x <= g.frame_width - g.radius && p.y >= g.radius && p.y <= g.frame_height - g.radius))
        return false;
    if (!mask_contains_point(g, mask, p.x, p.y)) return false;
    const double clearance2 = g.clearance * g.clearance;
    bool clear = true;
    spatial_hash_visit(index, p.x, p.y, g.clearance, [&](const std::vector<std::uint64_t>& items) {
        for (std::uint64_t i : items) {
            const double dx = stones[i].x - p.x;
            const double dy = stones[i].y - p.y;
            // Squared distances avoid a root for each neighbour. The comparison is strict, so a
            // stone exactly one clearance away is accepted. Once one stone is too near, no other
            // can change the answer and the callback returns false.
            if (dx * dx + dy * dy < clearance2) {
                clear = false;
                return false;
            }
        }
        return true;
    });
    return clear;
}

// A sample counts as covered when it lies within one hole radius of a stone's centre, the rim
// included.
bool centerline_sample_covered(const StrokeGeometry& g, const SpatialHash& index, std::span<const PlanePoint> stones,
                               const PlanePoint& sample) {
    bool hit = false;
    spatial_hash_visit(index, sample.x, sample.y, g.radius, [&](const std::vector<std::uint64_t>& items) {
        for (std::uint64_t i : items) {
            if (safe_hypot(stones[i].x - sample.x, stones[i].y - sample.y) <= g.radius) {
                hit = true;
                return false;
            }
        }
        return true;
    });
    return hit;
}

// Checks the points in the form the reply carries them, using the frame and effective gap from the
// geometry and not the caller's own gap. An error of the inspection itself passes through
// unchanged; only a completed check that fails gives the refused text.
std::expected<void, std::string> prove_stroke_clearance(const json& points, const StrokeGeometry& g,
                                                 const PhysicalSettings& physical, const CancelFlag& cancel,
                                                 std::string_view refused) {
    PhysicalSettings options;
    options.width = g.frame_width;
    options.height = g.frame_height;
    options.diameter = physical.diameter;
    options.hole_extra = physical.hole_extra;
    options.gap = g.effective_gap;
    options.density = 100;
    auto pass = inspect_lettering_clearance(points, options, cancel);
    if (!pass) return std::unexpected(std::move(pass.error()));
    if (!*pass) return fail(refused);
    return {};
}

// The order of the checks decides which refusal a source with several problems gets. Later checks
// also lean on earlier ones: the ink count needs a mask of only 0 and 1, and the ink share needs a
// mask that is not empty.
std::expected<void, std::string> validate_stroke_source(const StrokeSource& s) {
    const double detail = s.detail.value_or(kDefaultStrokeDetail);
    if (!finite_within(detail, 0, 100)) return fail(kDetailRefused);

    const PhysicalSettings& p = s.physical;
    const auto size = find_stone_size_name(s.size);
    // The diameter must equal one of the two nominal values of the named size exactly, with no
    // tolerance.
    const bool nominal = size && (p.diameter == nominal_stone_diameter(*size, true) ||
                                  p.diameter == nominal_stone_diameter(*size, false));
    if (s.schema != 1 || (s.algorithm != kStrokeMainAlgorithm && s.algorithm != kLocalCenterAlgorithm) || !nominal)
        return fail(kSizeRefused);

    // The width is compared with the limit divided by the height, so width * height is multiplied
    // only once it is known to be within the limit and cannot overflow. The height test comes
    // first and keeps the divisor from being zero.
    if (s.width < 2 || s.height < 2 || s.height > kStrokeSourcePixelLimit ||
        s.width > kStrokeSourcePixelLimit / s.height || s.mask.size() != s.width * s.height ||
        std::any_of(s.mask.begin(), s.mask.end(), [](std::uint8_t b) { return b > 1; }) || p.density != 100 ||
        p.space_x != 0 || p.space_y != 0)
        return fail(kRasterRefused);

    if (!std::isfinite(p.diameter) || !(std::isfinite(p.width) && p.width > 0 && p.width <= kMaxFrameMM) ||
        !(std::isfinite(p.height) && p.height > 0 && p.height <= kMaxFrameMM) || !finite_within(p.gap, 0, kMaxGapMM) ||
        !finite_within(p.hole_extra, 0, kMaxHoleExtraMM))
        return fail(kPhysicalRefused);

    const auto ink = static_cast<std::uint64_t>(std::count(s.mask.begin(), s.mask.end(), std::uint8_t{1}));
    if (ink == 0) return fail(kNoForeground);
    // Strictly greater, so a share exactly at the limit is still accepted.
    if (static_cast<double>(ink) / static_cast<double>(s.mask.size()) > kStrokeInkLimit) return fail(kDenseArtwork);
    return {};
}

// Works on a copy, since the original mask is needed later for the ink tests. It repeats passes
// until one clears nothing and counts that last one too: if passes 1 and 2 clear pixels and pass 3
// does not, passes is 3. A raster at most two pixels wide or high comes back unchanged with a
// count of 1.
std::expected<ThinnedMask, std::string> thin_stroke_mask(std::span<const std::uint8_t> mask, std::uint64_t w,
                                                         std::uint64_t h, WorkBudget& budget,
                                                         std::uint32_t pass_limit) {
    ThinnedMask out{std::vector<std::uint8_t>(mask.begin(), mask.end()), 1};
    if (w <= 2 || h <= 2) return out;
    std::vector<std::uint64_t> marked;
    for (std::uint32_t pass = 1; pass <= pass_limit; ++pass) {
        auto cleared = run_thinning_pass(out.pixels, w, h, marked, [&] { return check_stroke_budget(budget); });
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        if (!*cleared) {
            out.passes = pass;
            return out;
        }
    }
    // Reached when no pass within the limit was quiet. The half-thinned mask is dropped, because
    // its strokes could still be several pixels thick.
    return fail(kThinningLimit);
}

// The scan runs upwards, which gives the ascending order that link_skeleton searches in. Exactly
// kSkeletonPixelLimit pixels are accepted, and the next one fails.
std::expected<std::vector<std::uint64_t>, std::string> list_skeleton_pixels(std::span<const std::uint8_t> thinned) {
    std::vector<std::uint64_t> skeleton;
    for (std::uint64_t i = 0; i < thinned.size(); ++i) {
        if (thinned[i] == 0) continue;
        if (skeleton.size() == kSkeletonPixelLimit) return fail(kNodeBudget);
        skeleton.push_back(i);
    }
    return skeleton;
}

// Cuts the skeleton into chains between ends and junctions, plus closed loops, using each link
// once. Chains shorter than one pitch are counted but not kept. The degrees are handed on because
// walk_stroke_phases needs them to find single pixels.
std::expected<CenterlineTrace, std::string> trace_centerlines(std::span<const std::uint8_t> thinned,
                                                              std::span<const std::uint64_t> skeleton,
                                                              const StrokeGeometry& g, WorkBudget& budget) {
    auto graph = link_skeleton(thinned, skeleton, g, budget);
    if (!graph) return std::unexpected(std::move(graph.error()));
    const auto& links = graph->links;
    const auto& degree = graph->degree;
    CenterlineTrace trace;
    std::unordered_set<std::uint64_t> visited;
    // Adding 0.5 takes the middle of the pixel, and sx and sy scale it to the frame. Column 3 at
    // an sx of 0.1 lies at 0.35.
    auto centre = [&](std::uint32_t i) {
        return PlanePoint{(static_cast<double>(skeleton[i] % g.width) + 0.5) * g.sx,
                          (static_cast<double>(skeleton[i] / g.width) + 0.5) * g.sy};
    };
    std::uint64_t kept = 0;
    auto walk_from = [&](std::uint32_t start) {
        for (std::uint32_t k = 0; k < degree[start]; ++k) {
            std::uint32_t current = links[start][k];
            // The link is marked before it is followed, so a chain walked from one end is not
            // walked again from the other.
            if (!visited.insert(link_key(start, current)).second) continue;
            std::vector<std::uint32_t> chain{start};
            std::uint32_t previous = start;
            while (true) {
                chain.push_back(current);
                if (degree[current] != 2) break;
                // A pixel of degree 2 has exactly two links, so whichever is not the one just come
                // from leads onward.
                const std::uint32_t next = links[current][0] != previous ? links[current][0] : links[current][1];
                // Stops a closed loop. By then the chain has returned to its starting pixel and
                // added it a second time, so the length includes the closing step.
                if (!visited.insert(link_key(current, next)).second) break;
                previous = current;
                current = next;
            }
            CenterlinePath path;
            path.points.reserve(chain.size());
            path.cumulative.reserve(chain.size());
            for (std::uint32_t node : chain) {
                const PlanePoint p = centre(node);
                // The distance is taken before the new point is added, while back() is still the
                // previous one. cumulative therefore starts at 0 and keeps one entry for each
                // point, as point_at_arc_length needs.
                path.cumulative.push_back(
                    path.points.empty() ? 0.0
                                        : path.cumulative.back() + safe_hypot(p.x - path.points.back().x,
                                                                              p.y - path.points.back().y));
                path.points.push_back(p);
            }
            path.length = path.cumulative.back();
            if (path.length >= g.pitch) {
                // Records the order in which kept paths were found, which the sort below would
                // otherwise lose.
                path.order = kept++;
                trace.paths.push_back(std::move(path));
            } else {
                ++trace.omitted_short_chains;
            }
        }
    };
    // Open chains first, from their ends and junctions; then what is left: closed loops.
    for (std::uint32_t i = 0; i < skeleton.size(); ++i) {
        // Starting at a pixel of degree 2 here would split an open stroke in the middle: a chain
        // of 1.5 pitches could become two of 0.75, and both would be dropped as too short.
        if (degree[i] != 0 && degree[i] != 2) walk_from(i);
    }
    for (std::uint32_t i = 0; i < skeleton.size(); ++i) {
        if (degree[i] >= 1) walk_from(i);
    }
    // Longest first, and this decides the placement: stones are offered path by path, and an
    // earlier stone can block a later one near a junction. Equal lengths keep the order in which
    // they were found.
    std::stable_sort(trace.paths.begin(), trace.paths.end(), [](const CenterlinePath& a, const CenterlinePath& b) {
        return std::strong_order(a.length, b.length) > 0;
    });
    // Moved only after the last walk, because degree above is a reference to this same vector.
    trace.degree = std::move(graph->degree);
    return trace;
}

// For cumulative lengths 0, 1, 3 and s = 2, the last entry not above s is 1, so i = 1, t = (2 - 1)
// / 2 = 0.5 and the point lies halfway along the second segment. The path needs at least one point
// and a first entry of 0, or the index would fall below zero.
PlanePoint point_at_arc_length(const CenterlinePath& path, double s) {
    const auto& cum = path.cumulative;
    s = std::clamp(s, 0.0, path.length);
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(cum.begin(), cum.end(), s) - cum.begin()) - 1;
    // At the full length i is already the last point, so j is held to the same one; the span is
    // then 0 and t is set to 0 to avoid dividing by it.
    const std::size_t j = std::min(i + 1, cum.size() - 1);
    const double span = cum[j] - cum[i];
    const double t = span == 0 ? 0.0 : (s - cum[i]) / span;
    const PlanePoint& a = path.points[i];
    const PlanePoint& b = path.points[j];
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
}

// Best score first, with the lower phase ahead on a tie. strong_order ranks NaN as well, whereas a
// plain comparison would break the ordering that the sort requires.
void score_stroke_phase(std::vector<PhaseAlternative>& alternatives) {
    std::stable_sort(alternatives.begin(), alternatives.end(), [](const PhaseAlternative& a, const PhaseAlternative& b) {
        const auto by_score = std::strong_order(a.score, b.score);
        if (by_score != 0) return by_score > 0;
        return a.phase < b.phase;
    });
}

// The strict comparison gives ties to the lowest phase and passes over NaN. If no score beats
// minus infinity, phase 0 is the answer.
std::uint32_t choose_stroke_phase(std::span<const double> scores) {
    std::uint32_t chosen = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (std::uint32_t k = 0; k < scores.size(); ++k) {
        if (scores[k] > best) {
            best = scores[k];
            chosen = k;
        }
    }
    return chosen;
}

// Places stones greedily once for each phase and keeps the best set, with the metrics of them all.
// Each phase starts with no stones and an empty index, so the phases do not influence each other.
std::expected<StrokePhases, std::string> walk_stroke_phases(std::span<const std::uint8_t> mask,
                                                            const StrokeGeometry& g, const CenterlineTrace& trace,
                                                            std::span<const std::uint64_t> skeleton,
                                                            WorkBudget& budget) {
    const std::vector<CenterlinePath>& paths = trace.paths;
    std::vector<CenterlineSample> samples;
    const double sample_step = g.pitch / kSamplesPerPitch;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        for (std::uint64_t k = 0;; ++k) {
            // Each position is computed from k instead of being added up, so rounding does not
            // build up along a long path. With a step of 0.5 mm a path of 9.8 mm gets 20 samples,
            // from 0 to 9.5. The samples are made once, so all phases are measured against the
            // same ones.
            const double s = static_cast<double>(k) * sample_step;
            if (!(s <= paths[p].length)) break;
            if (auto ok = check_stroke_budget(budget); !ok) return budget_failure(ok);
            const PlanePoint at = point_at_arc_length(paths[p], s);
            samples.push_back({at.x, at.y, p});
        }
    }

    // Skeleton pixels with no neighbour: a stroke too short to thin to a line, if it holds a hole.
    std::vector<PlanePoint> isolated;
    for (std::size_t i = 0; i < skeleton.size(); ++i) {
        if (trace.degree[i] != 0) continue;
        const PlanePoint c{(static_cast<double>(skeleton[i] % g.width) + 0.5) * g.sx,
                           (static_cast<double>(skeleton[i] / g.width) + 0.5) * g.sy};
        // Such a pixel has no path and would get no stone from the walk. It is offered only when
        // the whole hole fits on ink there, which is stricter than the test for path candidates.
        if (full_hole_supported(g, mask, c.x, c.y)) isolated.push_back(c);
    }

    std::vector<PhaseAlternative> alternatives;
    std::vector<std::vector<PlanePoint>> phase_stones;
    std::vector<double> scores;
    const double walk_step = g.clearance / kSamplesPerPitch;
    for (std::uint32_t k = 0; k < kPhases; ++k) {
        std::vector<PlanePoint> stones;
        SpatialHash index(g.pitch);
        auto offer = [&](const PlanePoint& p) {
            if (!stroke_candidate_clear(g, mask, index, stones, p)) return;
            // The index entry takes the current size, which is the position the stone gets from
            // the push_back that follows. Swapping the two lines would make the entries point one
            // too far.
            spatial_hash_insert(index, p.x, p.y, stones.size());
            stones.push_back(p);
        };
        for (const CenterlinePath& path : paths) {
            // Steps of an eighth of a clearance let the walk take the next free place soon after a
            // bend or a gap in the ink, instead of waiting a whole clearance.
            for (double s = g.clearance * k / kPhases; s <= path.length; s += walk_step) {
                if (auto ok = check_stroke_budget(budget); !ok) return budget_failure(ok);
                // Rounding comes before the test, so the distances are checked on the coordinates
                // that are kept.
                offer(rounded(point_at_arc_length(path, s)));
            }
        }
        // Offered after the paths, so single pixels only fill places the strokes have left free.
        for (const PlanePoint& point : isolated) offer(rounded(point));
        json metrics = measure_phase_coverage(g, mask, paths, samples, stones);
        const double score = metric_number(metrics, "centerlineCoverage") -
                             kOutsidePenalty * metric_number(metrics, "estimatedHoleSamplesOutsideOriginal");
        alternatives.push_back({k, stones.size(), score, std::move(metrics)});
        phase_stones.push_back(std::move(stones));
        scores.push_back(score);
    }
    StrokePhases out;
    out.chosen = choose_stroke_phase(scores);
    // Both lookups use the phase as a position, which holds only until score_stroke_phase reorders
    // the list. The metrics are copied because the alternatives keep their own.
    out.metrics = alternatives[out.chosen].metrics;
    out.stones = std::move(phase_stones[out.chosen]);
    score_stroke_phase(alternatives);
    out.alternatives = std::move(alternatives);
    return out;
}

// The budget starts before validation and covers the stages up to the diagnostic, which is given
// only the cancel flag. Each stage returns its own refusal unchanged, so the first one to fail
// decides the text the caller sees.
std::expected<json, std::string> generate_stroke_centers(const StrokeSource& source, const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    WorkBudget budget(kStrokeBudget, cancel, steady_monotonic_clock());
    if (auto ok = check_stroke_budget(budget); !ok) return budget_failure(ok);
    if (auto valid = validate_stroke_source(source); !valid) return std::unexpected(std::move(valid.error()));
    const bool main = source.algorithm == kStrokeMainAlgorithm;
    const double detail = source.detail.value_or(kDefaultStrokeDetail);
    const StrokeGeometry g = derive_stroke_geometry(source.physical, source.width, source.height);
    const std::span<const std::uint8_t> mask = source.mask;

    auto thinned = thin_stroke_mask(mask, source.width, source.height, budget);
    if (!thinned) return std::unexpected(std::move(thinned.error()));
    auto skeleton = list_skeleton_pixels(thinned->pixels);
    if (!skeleton) return std::unexpected(std::move(skeleton.error()));
    auto trace = trace_centerlines(thinned->pixels, *skeleton, g, budget);
    if (!trace) return std::unexpected(std::move(trace.error()));
    auto phases = walk_stroke_phases(mask, g, *trace, *skeleton, budget);
    if (!phases) return std::unexpected(std::move(phases.error()));
    std::vector<PlanePoint>& centre_stones = phases->stones;
    const std::uint32_t chosen = phases->chosen;
    const json& chosen_metrics = phases->metrics;

    // Validation lets only two algorithm names through, so anything that is not main here is the
    // local one. It returns before the dots and the diagnostic are worked out.
    if (!main) {
        json points = point_objects(centre_stones, centre_stones.size());
        if (auto proved = prove_stroke_clearance(points, g, source.physical, cancel, kLocalRefused); !proved)
            return std::unexpected(std::move(proved.error()));
        json reply = json::object();
        reply["schema"] = 1;
        reply["algorithm"] = kLocalCenterAlgorithm;
        reply["points"] = std::move(points);
        reply["metrics"] = chosen_metrics;
        reply["phase"] = chosen;
        reply["nativeMs"] = finite_or_null(elapsed_ms(start));
        return reply;
    }

    // The count and the centre points are taken now because the next call moves the stones away.
    const std::size_t centre_count = centre_stones.size();
    json center_points = point_objects(centre_stones, centre_count);
    auto dots = place_detached_dots(mask, g, std::move(centre_stones), budget);
    if (!dots) return std::unexpected(std::move(dots.error()));
    // Marking roles from centre_count on relies on the result listing the centre stones first and
    // the dots after them. The clearance check then covers both kinds together, since a dot may
    // lie close to a centre stone.
    json points = point_objects(dots->stones, centre_count);
    if (auto proved = prove_stroke_clearance(points, g, source.physical, cancel, kMainRefused); !proved)
        return std::unexpected(std::move(proved.error()));
    if (auto ok = check_stroke_budget(budget); !ok) return budget_failure(ok);
    auto diagnostic = build_thin_line_diagnostic(
        {mask, source.width, source.height, source.physical, detail, *skeleton, thinned->passes, trace->paths.size(),
         trace->omitted_short_chains},
        cancel);
    if (!diagnostic) return std::unexpected(std::move(diagnostic.error()));

    json alternative_list = json::array();
    // Moving the metrics out of each alternative leaves chosen_metrics intact, as that refers to
    // the separate copy in phases.
    for (PhaseAlternative& a : phases->alternatives) {
        alternative_list.push_back(
            {{"phase", a.phase}, {"count", a.count}, {"score", finite_or_null(a.score)}, {"metrics", std::move(a.metrics)}});
    }
    json reply = json::object();
    reply["schema"] = 1;
    reply["algorithm"] = kStrokeMainAlgorithm;
    reply["points"] = std::move(points);
    reply["centerPoints"] = std::move(center_points);
    reply["phase"] = chosen;
    reply["metrics"] = chosen_metrics;
    reply["alternatives"] = std::move(alternative_list);
    reply["dots"] = std::move(dots->candidates);
    reply["components"] = dots->components;
    reply["diagnostic"] = std::move(*diagnostic);
    reply["nativeMs"] = finite_or_null(elapsed_ms(start));
    return reply;
}

std::expected<json, std::string> generate_stroke_centers(const StrokeRequest& request, const CancelFlag& cancel) {
    return generate_stroke_centers(StrokeSource{request.schema, request.algorithm, request.width, request.height,
                                                request.mask, request.physical, request.size, request.detail},
                                   cancel);
}

std::expected<json, std::string> generate_local_stroke_centers(const StrokeCenterRequest& request,
                                                               const CancelFlag& cancel) {
    // Only the part shared with FramePhysical is copied; the other settings keep the defaults of
    // PhysicalSettings and go through the same validation as a full request.
    PhysicalSettings physical;
    static_cast<FramePhysical&>(physical) = request.physical;
    return generate_stroke_centers(StrokeSource{request.schema, request.algorithm, request.width, request.height,
                                                request.mask, physical, request.size, request.detail},
                                   cancel);
}

}  // namespace corv
