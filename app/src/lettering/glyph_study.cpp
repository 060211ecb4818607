/*
 * Runs a study that places round stones over a lettering raster and compares several placements by
 * how well they cover it. The alpha raster is resampled to a small binary grid, from which come a
 * thinned skeleton, distance fields for ink and background, and the enclosed background regions.
 * Four lattice layouts and four skeleton-led layouts are then built by the same greedy placement,
 * scored against the skeleton and ink, and the best is picked; the caller's own baseline points
 * are scored the same way. A single context carries grid, sizes, mask and skeleton between the
 * steps, so it must be filled in that order. One work budget runs through all loops, and its error
 * ends the study at once. The last functions turn the result into JSON.
 */
#include "lettering/glyph_study.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>

#include "common/json.hpp"

#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/finite_range.hpp"
#include "common/physical_settings.hpp"
#include "common/safe_hypot.hpp"
#include "lettering/thinning_pass.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

constexpr std::string_view kStudyContractRefused = "Unsupported native glyph study contract";
constexpr std::string_view kGridRefused = "Unsupported glyph resampling dimensions";
constexpr std::string_view kStoneLimit = "Native glyph candidate stone limit";
// Limits the incoming raster, while the next two limits apply to the resampled grid; 900 by 900
// gives exactly 810,000 grid pixels.
constexpr std::uint64_t kMaxRasterPixels = 3'000'000;
constexpr std::uint64_t kMaxGridPixels = 810'000;
constexpr double kMaxGridSide = 900;
constexpr double kMaxGridScale = 3;
constexpr std::size_t kMaxBaselinePoints = 50'000;
constexpr std::size_t kMaxCandidateStones = 50'000;
// Caps the uncovered skeleton points listed per candidate; the full number is still reported as
// missing_samples.
constexpr std::size_t kMissingListed = 80;
// Stands for "not reached yet" in the distance field. It must exceed any real distance on the
// grid, whose sides are at most 900 pixels, or relaxation would stop short of the true value.
constexpr float kFieldStart = 10'000.0F;
// A later candidate must beat the current best by more than this, so floating-point noise cannot
// decide between equal scores.
constexpr double kScoreTieMargin = 1e-9;

// Pixels a point falls on; false when outside the grid.
bool grid_pixel(const GlyphStudyContext& c, double x, double y, std::uint64_t& col, std::uint64_t& row) {
    // Adding 0.5 before the floor rounds to the nearest grid index, which matches the rest of the
    // code, where column col sits at col * pixel_x. With 300 columns over 100 mm, x = 10.1 gives
    // 30.3 and so column 30.
    const double fc = std::floor(static_cast<double>(c.grid_w) * x / c.frame_width + 0.5);
    const double fr = std::floor(static_cast<double>(c.grid_h) * y / c.frame_height + 0.5);
    // The negated comparisons also turn away NaN, and the test has to come before the casts,
    // because converting a negative or oversized double to an unsigned integer is undefined.
    if (!(fc >= 0) || !(fr >= 0) || fc >= static_cast<double>(c.grid_w) || fr >= static_cast<double>(c.grid_h))
        return false;
    col = static_cast<std::uint64_t>(fc);
    row = static_cast<std::uint64_t>(fr);
    return true;
}

// The nearest point of `points` filed in `index` within `radius` of (x, y); infinity when none.
double nearest_within(const SpatialHash& index, std::span<const PlanePoint> points, double x, double y,
                      double radius) {
    double best = std::numeric_limits<double>::infinity();
    spatial_hash_visit(index, x, y, radius, [&](const std::vector<std::uint64_t>& items) {
        for (std::uint64_t i : items) {
            const double d = safe_hypot(points[i].x - x, points[i].y - y);
            // The visit may hand over points beyond the radius, so the distance is tested here.
            // Callers compare the result with <=, which an infinite result fails, so an empty
            // index simply counts as not covered.
            if (d <= radius && d < best) best = d;
        }
        return true;
    });
    return best;
}

// Sort rank for centerline placement: stroke ends and isolated points come first, then junctions,
// then the ordinary points along a stroke with exactly two neighbours.
std::uint32_t node_class(const SkeletonPoint& p) {
    if (p.degree < 2) return 0;
    return p.degree >= 3 ? 1 : 2;
}

// Samples one source pixel per grid pixel without averaging. On a budget error it returns an empty
// mask and puts the message in stopped, which the caller must check before using the mask.
std::vector<std::uint8_t> resample_mask(const GlyphStudyRequest& request, const GlyphStudyContext& c,
                                        WorkBudget& budget, std::string& stopped) {
    std::vector<std::uint8_t> mask(c.grid_w * c.grid_h, 0);
    const auto width = static_cast<double>(request.width);
    const auto height = static_cast<double>(request.height);
    // The outermost rows and columns stay 0 even where the source has ink. The distance field
    // never relaxes border pixels, so a set border pixel would keep its start value and spoil the
    // widths measured near it.
    for (std::uint64_t row = 1; row + 1 < c.grid_h; ++row) {
        if (auto ok = charge_glyph_study_work(budget); !ok) {
            stopped = std::move(ok.error());
            return {};
        }
        // Scales the grid row to a source row and clamps it to the last one: with 300 grid rows
        // over 100 source rows, row 10 reads source row 3.
        const auto source_row = std::min(
            static_cast<std::uint64_t>(std::floor(static_cast<double>(row) / static_cast<double>(c.grid_h) * height)),
            request.height - 1);
        for (std::uint64_t col = 1; col + 1 < c.grid_w; ++col) {
            const auto source_col = std::min(static_cast<std::uint64_t>(std::floor(
                                                 static_cast<double>(col) / static_cast<double>(c.grid_w) * width)),
                                             request.width - 1);
            // The shift by 7 is the ink threshold: alpha 127 gives 0 and 128 gives 1.
            mask[row * c.grid_w + col] =
                static_cast<std::uint8_t>(request.alpha[source_row * request.width + source_col] >> 7);
        }
    }
    return mask;
}

// Flood-fills each connected background region and keeps those enclosed by ink, such as the inside
// of an O. Regions grow through the four side neighbours only, so two ink pixels touching at a
// corner already close a gap.
std::expected<std::vector<GlyphCounter>, std::string> find_counters(const GlyphStudyContext& c,
                                                                    std::span<const float> background,
                                                                    WorkBudget& budget) {
    const std::uint64_t w = c.grid_w;
    const std::uint64_t h = c.grid_h;
    const double m = std::min(c.pixel_x, c.pixel_y);
    std::vector<std::uint8_t> visited(w * h, 0);
    std::vector<GlyphCounter> counters;
    std::deque<std::uint64_t> queue;
    for (std::uint64_t seed = 0; seed < w * h; ++seed) {
        if (c.mask[seed] != 0 || visited[seed] != 0) continue;
        visited[seed] = 1;
        queue.assign(1, seed);
        std::uint64_t pixels = 0;
        std::uint64_t farthest = seed;
        bool touches_edge = false;
        while (!queue.empty()) {
            if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
            const std::uint64_t at = queue.front();
            queue.pop_front();
            ++pixels;
            // Tracks the pixel deepest inside the region, which becomes the counter's position; on
            // equal depth the first one reached stays.
            if (background[at] > background[farthest]) farthest = at;
            const std::uint64_t row = at / w;
            const std::uint64_t col = at % w;
            if (row == 0 || col == 0 || row + 1 == h || col + 1 == w) touches_edge = true;
            auto visit = [&](std::uint64_t next) {
                if (c.mask[next] == 0 && visited[next] == 0) {
                    // Marked when queued rather than when taken out, so a pixel reachable from
                    // several neighbours enters the queue once and is counted once.
                    visited[next] = 1;
                    queue.push_back(next);
                }
            };
            if (col > 0) visit(at - 1);
            if (col + 1 < w) visit(at + 1);
            if (row > 0) visit(at - w);
            if (row + 1 < h) visit(at + w);
        }
        // Background that reaches the grid edge is outside the letters. Its border pixels also
        // still hold the start value of the distance field, so its depth would mean nothing.
        // Regions of one or two pixels are dropped too.
        if (touches_edge || pixels < 3) continue;
        // Area is the region's share of the grid times the frame area: 90 pixels of a 300 by 150
        // grid over 100 by 50 mm are 10 mm2. The depth is in pixels and is converted with the
        // smaller pixel side.
        counters.push_back({static_cast<double>(farthest % w) * c.pixel_x, static_cast<double>(farthest / w) * c.pixel_y,
                            static_cast<double>(pixels) / static_cast<double>(w * h) * c.frame_width * c.frame_height,
                            static_cast<double>(background[farthest]) * m});
    }
    return counters;
}

// Lists the thinned pixels row by row with position, stroke width and degree. The width is twice
// the distance from the pixel to the background, so a depth of 4.5 pixels at 1/3 mm per pixel
// gives 3 mm.
std::expected<std::vector<SkeletonPoint>, std::string> list_skeleton(const GlyphStudyContext& c,
                                                                     std::span<const std::uint8_t> thinned,
                                                                     std::span<const float> ink, WorkBudget& budget) {
    const std::uint64_t w = c.grid_w;
    const double m = std::min(c.pixel_x, c.pixel_y);
    std::vector<SkeletonPoint> skeleton;
    for (std::uint64_t row = 1; row + 1 < c.grid_h; ++row) {
        if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = 1; col + 1 < w; ++col) {
            const std::uint64_t at = row * w + col;
            if (thinned[at] == 0) continue;
            std::uint32_t degree = 0;
            // Counts set pixels among all eight neighbours. Starting at row 1 and column 1 keeps
            // the unsigned row - 1 and col - 1 from wrapping.
            for (std::uint64_t r = row - 1; r <= row + 1; ++r)
                for (std::uint64_t k = col - 1; k <= col + 1; ++k)
                    if ((r != row || k != col) && thinned[r * w + k] != 0) ++degree;
            skeleton.push_back({static_cast<double>(col) * c.pixel_x, static_cast<double>(row) * c.pixel_y,
                                2 * static_cast<double>(ink[at]) * m, degree});
        }
    }
    return skeleton;
}

// Offers a triangular lattice with neighbours s apart, without looking at the ink; placement
// filters it later. Bit 0 of the phase shifts the rows by half a step sideways, and phases 2 and 3
// start half a step lower.
std::expected<std::vector<PlanePoint>, std::string> grid_phase_points(const GlyphStudyContext& c, std::uint32_t phase,
                                                                      WorkBudget& budget) {
    std::vector<PlanePoint> points;
    const double row_step = std::sqrt(3.0) * c.s / 2;
    std::uint64_t n = 0;
    for (double y = static_cast<double>(phase / 2) * c.s / 2 + c.r; y < c.frame_height - c.r; y += row_step, ++n) {
        // Odd rows move by another half step. With s = 4 and r = 1.5, phase 0 starts its rows at x
        // = 1.5 and 3.5 in turn, phase 1 at 3.5 and 5.5.
        const double x0 = (static_cast<double>(n % 2) * 0.5 + static_cast<double>(phase % 2) * 0.5) * c.s + c.r;
        for (double x = x0; x < c.frame_width - c.r; x += c.s) {
            if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
            points.push_back({x, y});
        }
    }
    return points;
}

std::string method_name(std::string_view head, std::uint32_t phase) {
    return std::string(head) + std::to_string(phase);
}

}  // namespace

// Single point through which the loops here are charged; the budget's own message is passed up
// unchanged and becomes the error of the whole study.
std::expected<void, std::string> charge_glyph_study_work(WorkBudget& budget) { return budget.check(); }

// Checks everything the later steps rely on without testing again, above all that the raster is
// not empty and that alpha holds exactly width times height entries, since resampling indexes it
// directly.
bool glyph_study_request_in_contract(const GlyphStudyRequest& q) {
    if (q.schema != 1 || q.algorithm != kGlyphStudyAlgorithm) return false;
    // Dividing instead of multiplying keeps huge sizes from overflowing. It also bounds the
    // product that the next line computes, so the order of the two lines matters.
    if (q.width < 2 || q.height < 2 || kMaxRasterPixels / q.height < q.width) return false;
    if (q.alpha.size() != q.width * q.height || q.baseline.size() > kMaxBaselinePoints) return false;
    const PhysicalSettings& p = q.physical;
    if (!std::isfinite(p.space_x) || !std::isfinite(p.space_y)) return false;
    if (!frame_physical_in_range(p)) return false;
    return std::ranges::all_of(q.baseline, [](const PlanePoint& b) {
        return finite_within(b.x, -1200, 1200) && finite_within(b.y, -1200, 1200);
    });
}

// Chooses up to 3 grid pixels per mm, or fewer so that the longer side stays within 900. A 100 by
// 50 mm frame gives 300 by 150; a 600 by 300 mm frame is scaled by 1.5 to 900 by 450.
std::expected<GlyphGrid, std::string> glyph_study_grid(double frame_width, double frame_height) {
    const double k = std::min(kMaxGridSide / std::max(frame_width, frame_height), kMaxGridScale);
    // Rounding in the scale can put the product a hair above 900, which ceil would lift to 901;
    // the outer min takes that back.
    const double gw = std::min(std::ceil(frame_width * k), kMaxGridSide);
    const double gh = std::min(std::ceil(frame_height * k), kMaxGridSide);
    // At least 3 pixels a side are needed for one interior pixel, since the border is never
    // processed. The negated form refuses NaN as well.
    if (!(gw >= 3) || !(gh >= 3)) return fail(kGridRefused);
    const GlyphGrid grid{static_cast<std::uint64_t>(gw), static_cast<std::uint64_t>(gh)};
    if (grid.width * grid.height > kMaxGridPixels) return fail(kGridRefused);
    return grid;
}

// Repeats thinning passes on a copy of the mask until a pass clears nothing. That last idle pass
// is not counted in iterations. Reaching the pass limit is not an error: the pixels so far are
// returned with limit_reached set, and a grid under 3 pixels a side comes back unchanged.
std::expected<GlyphThinning, std::string> thin_glyph_mask(std::span<const std::uint8_t> mask, std::uint64_t grid_w,
                                                          std::uint64_t grid_h, WorkBudget& budget) {
    GlyphThinning out{std::vector<std::uint8_t>(mask.begin(), mask.end()), 0, false};
    if (grid_w < 3 || grid_h < 3) return out;
    std::vector<std::uint64_t> marked;
    while (true) {
        auto cleared =
            run_thinning_pass(out.pixels, grid_w, grid_h, marked, [&] { return charge_glyph_study_work(budget); });
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        if (!*cleared) return out;
        if (++out.iterations >= kGlyphThinningPassLimit) {
            out.limit_reached = true;
            return out;
        }
    }
}

// Approximates each set pixel's distance to the nearest clear pixel, in pixels, in two sweeps. A
// straight step costs 1 and a diagonal one the square root of 2. Clear pixels start at 0 and stay
// there; border pixels are read but never updated.
std::expected<std::vector<float>, std::string> chamfer_distance_field(std::span<const std::uint8_t> mask,
                                                                      std::uint64_t w, std::uint64_t h,
                                                                      WorkBudget& budget) {
    std::vector<float> f(w * h);
    for (std::uint64_t i = 0; i < f.size(); ++i) f[i] = mask[i] != 0 ? kFieldStart : 0.0F;
    const double diagonal = std::sqrt(2.0);
    // The first two neighbours, a and b, must be side neighbours and the last two, c and d,
    // diagonal ones, because their step costs differ.
    auto relax = [&](std::uint64_t at, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
        double v = f[at];
        v = std::min(v, static_cast<double>(f[a]) + 1);
        v = std::min(v, static_cast<double>(f[b]) + 1);
        v = std::min(v, static_cast<double>(f[c]) + diagonal);
        v = std::min(v, static_cast<double>(f[d]) + diagonal);
        f[at] = static_cast<float>(v);
    };
    if (w < 3 || h < 3) return f;
    // Carries distances down and to the right, reading only neighbours this sweep has already
    // settled; the second sweep mirrors it from the bottom right. One sweep alone would miss clear
    // pixels lying on the other side.
    for (std::uint64_t row = 1; row + 1 < h; ++row) {
        if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = 1; col + 1 < w; ++col) {
            const std::uint64_t at = row * w + col;
            relax(at, at - 1, at - w, at - w - 1, at - w + 1);
        }
    }
    // The counters are unsigned: starting at h - 2 needs the size check above, and stopping at 1
    // avoids wrapping below zero.
    for (std::uint64_t row = h - 2; row >= 1; --row) {
        if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = w - 2; col >= 1; --col) {
            const std::uint64_t at = row * w + col;
            relax(at, at + 1, at + w, at + w - 1, at + w + 1);
        }
    }
    return f;
}

// Placement is greedy, so this order decides which nodes win a stone. Phases 0 and 1 sweep by y, 2
// and 3 by x, with odd phases running backwards; the rank from node_class goes before the sweep,
// so ends are served first in every phase.
std::vector<SkeletonPoint> order_centerline_nodes(std::span<const SkeletonPoint> skeleton, std::uint32_t phase) {
    std::vector<SkeletonPoint> nodes(skeleton.begin(), skeleton.end());
    const bool by_y = phase < 2;
    const bool descending = phase % 2 == 1;
    std::ranges::stable_sort(nodes, [&](const SkeletonPoint& a, const SkeletonPoint& b) {
        const auto ca = node_class(a);
        const auto cb = node_class(b);
        if (ca != cb) return ca < cb;
        const double swept = by_y ? a.y - b.y : a.x - b.x;
        if (swept != 0) return descending ? swept > 0 : swept < 0;
        // Ties along the sweep axis are always broken upwards on the other axis, also in the
        // descending phases.
        const double other = by_y ? a.x - b.x : a.y - b.y;
        return other < 0;
    });
    return nodes;
}

// Accepts a point only if the whole stone fits in the frame, its centre is on ink and no accepted
// centre is nearer than s. On success it updates both the list and the index; on refusal it
// changes neither.
bool try_place_candidate(const GlyphStudyContext& c, double x, double y, std::vector<PlanePoint>& accepted,
                         SpatialHash& index) {
    // Rounding comes first so that the frame, ink and spacing tests all apply to the very
    // coordinates that are stored.
    x = round_to_4_decimals(x);
    y = round_to_4_decimals(y);
    if (!(x >= c.r && x <= c.frame_width - c.r && y >= c.r && y <= c.frame_height - c.r)) return false;
    std::uint64_t col = 0;
    std::uint64_t row = 0;
    if (!grid_pixel(c, x, y, col, row) || c.mask[row * c.grid_w + col] == 0) return false;
    const double s2 = c.s * c.s;
    bool clear = true;
    spatial_hash_visit(index, x, y, c.s, [&](const std::vector<std::uint64_t>& items) {
        for (std::uint64_t i : items) {
            const double dx = accepted[i].x - x;
            const double dy = accepted[i].y - y;
            // Compares squares, which avoids a root; a distance of exactly s is allowed.
            if (s2 > dx * dx + dy * dy) {
                clear = false;
                return false;
            }
        }
        return true;
    });
    if (!clear) return false;
    // The index files the point under its future position in accepted, so the size must be read
    // before the push. Swapping the two lines would make every entry point one too far.
    spatial_hash_insert(index, x, y, accepted.size());
    accepted.push_back({x, y});
    return true;
}

// Offers the points in the given order and keeps each one that still fits, so earlier points block
// later ones. With fill set, a lattice like that of phase 0 is then offered to put stones into ink
// the first points left free.
std::expected<std::vector<PlanePoint>, std::string> place_candidate_stones(const GlyphStudyContext& c,
                                                                           std::span<const PlanePoint> points,
                                                                           bool fill, WorkBudget& budget) {
    std::vector<PlanePoint> accepted;
    SpatialHash index(c.s);
    auto offer = [&](double x, double y) -> std::expected<void, std::string> {
        if (auto ok = charge_glyph_study_work(budget); !ok) return ok;
        // Exactly 50,000 stones are still accepted; the next one fails the whole call rather than
        // cutting the list short.
        if (try_place_candidate(c, x, y, accepted, index) && accepted.size() > kMaxCandidateStones)
            return fail(kStoneLimit);
        return {};
    };
    for (const PlanePoint& p : points)
        if (auto ok = offer(p.x, p.y); !ok) return std::unexpected(std::move(ok.error()));
    if (fill && c.r < c.frame_height - c.r) {
        const double row_step = std::sqrt(3.0) * c.s / 2;
        std::uint64_t n = 0;
        for (double y = c.r; y < c.frame_height - c.r; y += row_step, ++n) {
            for (double x = static_cast<double>(n % 2) * c.s / 2 + c.r; x < c.frame_width - c.r; x += c.s)
                if (auto ok = offer(x, y); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    return accepted;
}

// Returns the index of the best score, with the earlier candidate winning a near tie. An empty
// list also gives 0, so callers that index with the result need at least one candidate.
std::size_t choose_glyph_candidate(std::span<const GlyphCandidate> candidates) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (candidates[i].metrics.score > candidates[best].metrics.score + kScoreTieMargin) best = i;
    return best;
}

// Picks evenly stepped indices, at most 80: 170 uncovered points give step 2 and the indices 0, 2,
// up to 158.
std::vector<std::size_t> sample_missing_points(std::size_t uncovered) {
    // The lower bound of 1 matters below 80 points, where the division gives 0 and the loop would
    // list index 0 over and over.
    const std::size_t step = std::max<std::size_t>(1, uncovered / kMissingListed);
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < uncovered && picked.size() < kMissingListed; i += step) picked.push_back(i);
    return picked;
}

// Measures how much of the skeleton, its ends and the ink the points cover. It only reads the
// points and checks neither spacing nor frame, so the baseline can be scored as it came.
std::expected<CandidateMetrics, std::string> score_candidate(const GlyphStudyContext& c,
                                                             std::span<const PlanePoint> points, WorkBudget& budget) {
    SpatialHash index(c.s);
    for (std::size_t i = 0; i < points.size(); ++i) spatial_hash_insert(index, points[i].x, points[i].y, i);
    // Largest distance from a skeleton point to a stone centre that still counts as covered: with
    // p = 4 and r = 1.5 it is 2.62, well inside the search radius of 6.4 used below.
    const double covered_within = 0.28 * c.p + c.r;
    std::uint64_t covered = 0;
    std::uint64_t terminals = 0;
    std::uint64_t covered_terminals = 0;
    // Holds pointers into c.skeleton, so the skeleton must not change or move before the missing
    // points are copied out.
    std::vector<const SkeletonPoint*> uncovered;
    for (const SkeletonPoint& sp : c.skeleton) {
        if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
        const bool hit = nearest_within(index, points, sp.x, sp.y, 1.6 * c.p) <= covered_within;
        const bool terminal = sp.degree < 2;
        terminals += terminal ? 1 : 0;
        if (hit) {
            ++covered;
            covered_terminals += terminal ? 1 : 0;
        } else {
            uncovered.push_back(&sp);
        }
    }
    std::uint64_t samples = 0;
    std::uint64_t covered_samples = 0;
    // Looks at every second row and column, about a quarter of the pixels, to save time. Ink
    // counts as covered only when it lies under a stone, within r of its centre.
    for (std::uint64_t row = 0; row < c.grid_h; row += 2) {
        if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
        for (std::uint64_t col = 0; col < c.grid_w; col += 2) {
            if (c.mask[row * c.grid_w + col] == 0) continue;
            ++samples;
            const double x = static_cast<double>(col) * c.pixel_x;
            const double y = static_cast<double>(row) * c.pixel_y;
            if (nearest_within(index, points, x, y, c.p) <= c.r) ++covered_samples;
        }
    }
    CandidateMetrics m;
    const auto ratio = [](std::uint64_t part, std::uint64_t whole) {
        // With nothing to cover the share is 1, not a division by zero; a closed ring without ends
        // thus loses no score for its terminals.
        return whole == 0 ? 1.0 : static_cast<double>(part) / static_cast<double>(whole);
    };
    m.skeleton_coverage = ratio(covered, c.skeleton.size());
    m.terminal_coverage = ratio(covered_terminals, terminals);
    m.ink_coverage = ratio(covered_samples, samples);
    m.skeleton_samples = c.skeleton.size();
    m.missing_samples = uncovered.size();
    for (std::size_t i : sample_missing_points(uncovered.size())) m.missing.push_back(*uncovered[i]);
    // The weights add up to 1, so the score stays between 0 and 1. Coverages of 0.9, 0.5 and 0.8
    // give 0.63 + 0.1 + 0.08 = 0.81.
    m.score = 0.7 * m.skeleton_coverage + 0.2 * m.terminal_coverage + 0.1 * m.ink_coverage;
    return m;
}

// Runs all steps on one budget and returns either a complete study or the first error, never a
// partial result. Cancellation is checked before the request is validated, and no size from the
// request is used until validation has passed.
std::expected<GlyphStudy, std::string> run_glyph_study(const GlyphStudyRequest& request, const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    WorkBudget budget(kGlyphStudyBudget, cancel, steady_monotonic_clock());
    if (auto ok = charge_glyph_study_work(budget); !ok) return std::unexpected(std::move(ok.error()));
    if (!glyph_study_request_in_contract(request)) return fail(kStudyContractRefused);
    const PhysicalSettings& physical = request.physical;
    auto grid = glyph_study_grid(physical.width, physical.height);
    if (!grid) return std::unexpected(std::move(grid.error()));

    GlyphStudyContext c;
    c.grid_w = grid->width;
    c.grid_h = grid->height;
    c.frame_width = physical.width;
    c.frame_height = physical.height;
    c.pixel_x = physical.width / static_cast<double>(c.grid_w);
    c.pixel_y = physical.height / static_cast<double>(c.grid_h);
    c.r = (physical.diameter + physical.hole_extra) / 2;
    // Centre distance of the stones, widened as density drops. Diameter 2.8, hole extra 0.2 and
    // gap 0.6 add up to 3.6; density 100 keeps that, while density 81 divides it by 0.9 and gives
    // 4.
    c.p = (physical.diameter + physical.hole_extra + physical.gap) / std::sqrt(physical.density / 100);
    c.s = c.p + 0.0003;

    std::string stopped;
    c.mask = resample_mask(request, c, budget, stopped);
    if (!stopped.empty()) return std::unexpected(std::move(stopped));
    auto thinned = thin_glyph_mask(c.mask, c.grid_w, c.grid_h, budget);
    if (!thinned) return std::unexpected(std::move(thinned.error()));
    auto ink = chamfer_distance_field(c.mask, c.grid_w, c.grid_h, budget);
    if (!ink) return std::unexpected(std::move(ink.error()));
    // Swapping ink and background lets the same distance function measure how far a background
    // pixel lies from the nearest ink, which find_counters needs for its depths.
    std::vector<std::uint8_t> inverted(c.mask.size());
    for (std::size_t i = 0; i < inverted.size(); ++i) inverted[i] = c.mask[i] != 0 ? 0 : 1;
    auto background = chamfer_distance_field(inverted, c.grid_w, c.grid_h, budget);
    if (!background) return std::unexpected(std::move(background.error()));
    auto counters = find_counters(c, *background, budget);
    if (!counters) return std::unexpected(std::move(counters.error()));
    auto skeleton = list_skeleton(c, thinned->pixels, *ink, budget);
    if (!skeleton) return std::unexpected(std::move(skeleton.error()));
    // Has to be in the context before the centerline layouts are ordered and before anything is
    // scored, since both read it from there.
    c.skeleton = std::move(*skeleton);

    GlyphStudy study;
    // The lattice layouts are added first, so on a near tie they win over the centerline ones.
    // They get no fill, which keeps each one a pure sample of its phase.
    for (std::uint32_t phase = 0; phase < 4; ++phase) {
        auto offered = grid_phase_points(c, phase, budget);
        if (!offered) return std::unexpected(std::move(offered.error()));
        auto placed = place_candidate_stones(c, *offered, false, budget);
        if (!placed) return std::unexpected(std::move(placed.error()));
        study.alternatives.push_back({method_name("grid-phase-", phase), std::move(*placed), {}});
    }
    for (std::uint32_t phase = 0; phase < 4; ++phase) {
        std::vector<PlanePoint> offered;
        for (const SkeletonPoint& node : order_centerline_nodes(c.skeleton, phase)) offered.push_back({node.x, node.y});
        auto placed = place_candidate_stones(c, offered, true, budget);
        if (!placed) return std::unexpected(std::move(placed.error()));
        study.alternatives.push_back({method_name("centerline-", phase), std::move(*placed), {}});
    }
    for (std::size_t i = 0; i < study.alternatives.size(); ++i) {
        auto metrics = score_candidate(c, study.alternatives[i].points, budget);
        if (!metrics) return std::unexpected(std::move(metrics.error()));
        study.alternatives[i].metrics = std::move(*metrics);
    }
    study.best = choose_glyph_candidate(study.alternatives);
    auto baseline_metrics = score_candidate(c, request.baseline, budget);
    if (!baseline_metrics) return std::unexpected(std::move(baseline_metrics.error()));
    study.baseline = std::move(*baseline_metrics);
    // Moved out only now because the baseline scoring just above still reads the skeleton from the
    // context.
    study.skeleton = std::move(c.skeleton);
    study.counters = std::move(*counters);
    study.grid_w = c.grid_w;
    study.grid_h = c.grid_h;
    study.pixel_x = c.pixel_x;
    study.pixel_y = c.pixel_y;
    study.iterations = thinned->iterations;
    study.iteration_limit_reached = thinned->limit_reached;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    study.elapsed_ms = static_cast<double>(elapsed.count()) / 1e6;
    return study;
}

std::expected<json, std::string> study_glyphs(const GlyphStudyRequest& request, const CancelFlag& cancel) {
    auto study = run_glyph_study(request, cancel);
    if (!study) return std::unexpected(std::move(study.error()));
    return write_glyph_study(*study);
}

// Writes one skeleton point as JSON, both for the full skeleton and for the missing points of a
// candidate.
json read_fit_candidates(const SkeletonPoint& point) {
    return json{{"x", point.x}, {"y", point.y}, {"degree", point.degree}, {"strokeWidthMM", point.stroke_width_mm}};
}

json write_plane_points(std::span<const PlanePoint> points) {
    json out = json::array();
    for (const PlanePoint& p : points) out.push_back(json{{"x", p.x}, {"y", p.y}});
    return out;
}

// The list of missing points is added only on request; the missingSamples count is written either
// way and may be larger than that list.
json write_candidate_metrics(const CandidateMetrics& m, bool with_missing) {
    json out{{"skeletonCoverage", m.skeleton_coverage},
             {"terminalCoverage", m.terminal_coverage},
             {"inkCoverage", m.ink_coverage},
             {"skeletonSamples", m.skeleton_samples},
             {"missingSamples", m.missing_samples},
             {"score", m.score}};
    if (with_missing) {
        json missing = json::array();
        for (const SkeletonPoint& p : m.missing) missing.push_back(read_fit_candidates(p));
        out["missing"] = std::move(missing);
    }
    return out;
}

// Short form of the alternatives: a stone count instead of the coordinates, and metrics without
// the missing points.
json summarize_candidates(std::span<const GlyphCandidate> candidates) {
    json out = json::array();
    for (const GlyphCandidate& c : candidates)
        out.push_back(json{{"method", c.method}, {"count", c.points.size()},
                           {"metrics", write_candidate_metrics(c.metrics, false)}});
    return out;
}

json write_glyph_counters(std::span<const GlyphCounter> counters) {
    json out = json::array();
    for (const GlyphCounter& c : counters)
        out.push_back(json{{"x", c.x}, {"y", c.y}, {"areaMM2", c.area_mm2}, {"inradiusMM", c.inradius_mm}});
    return out;
}

// The pixel sizes let a reader turn grid indices back into millimetres. A true
// iterationLimitReached means thinning stopped at its limit, so strokes may still be wider than
// one pixel.
json write_mask_info(const GlyphStudy& study) {
    return json{{"width", study.grid_w},
                {"height", study.grid_h},
                {"pixelXMM", study.pixel_x},
                {"pixelYMM", study.pixel_y},
                {"iterations", study.iterations},
                {"iterationLimitReached", study.iteration_limit_reached}};
}

// Needs at least one alternative and a valid best index, which run_glyph_study provides. The
// chosen layout is written at the top level and appears again among the alternatives.
json write_glyph_study(const GlyphStudy& study) {
    const GlyphCandidate& best = study.alternatives[study.best];
    json alternatives = json::array();
    for (const GlyphCandidate& c : study.alternatives)
        alternatives.push_back(
            json{{"method", c.method}, {"points", write_plane_points(c.points)}, {"metrics", write_candidate_metrics(c.metrics)}});
    json skeleton = json::array();
    for (const SkeletonPoint& p : study.skeleton) skeleton.push_back(read_fit_candidates(p));
    return json{{"points", write_plane_points(best.points)},
                {"method", best.method},
                {"metrics", write_candidate_metrics(best.metrics)},
                {"alternatives", std::move(alternatives)},
                {"candidates", summarize_candidates(study.alternatives)},
                {"baseline", write_candidate_metrics(study.baseline)},
                {"skeleton", std::move(skeleton)},
                {"counters", write_glyph_counters(study.counters)},
                {"maskInfo", write_mask_info(study)},
                {"elapsedMS", study.elapsed_ms}};
}

}  // namespace corv
