/*
 * Evens out how much sampled area the selected stones own while their count stays the same. The
 * request is checked into a frame and the patch is sampled on a grid; a nudge pass and then a
 * relaxation loop move stones, and an admitted move goes to the working copy and the spatial index
 * together. Coverage and cell spread are measured on the same samples before and after, and the
 * outcome falls back to the input unless both improved. Validation runs the core again and
 * compares results, so rounding, stone order and the nudge formula are part of the result.
 */
#include "repair/redistribution_area_balance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Cells are at most a quarter pitch wide until the grid limit of 40 takes over, which happens at
// an extent of 10 pitches; wider patches get coarser cells.
constexpr double kGridCellPitches = 0.25;
constexpr double kNudgePitches = 0.5;
constexpr double kNudgeMain = 1.137;
constexpr double kNudgeCross = 0.713;
// Compared with differences of squared distances, so it is in squared length units. Stones tied
// within it share a sample.
constexpr double kOwnershipTolerance = 1e-8;
// Equal to one unit of the four-decimal rounding applied to positions; a centroid nearer than this
// counts as reached.
constexpr double kSmallestStep = 0.0001;
constexpr double kLongestStepPitches = 0.12;
constexpr double kLongestStepShare = 0.8;
constexpr double kAreaBalanceCapPitches = 1.25;
constexpr std::string_view kAreaBalanceImproved =
    "Selected stones redistributed with unchanged count; sampled area balance and spatial coverage improved. Review "
    "likeness before applying.";

// The negated comparison sends NaN as well as small extents to 3, and the upper limit is tested
// before the cast, which would be undefined for a value out of range. With pitch 2, an extent of 5
// gives 5 / 0.5 = 10 cells and an extent of 30 gives 60, cut to 40.
std::uint64_t grid_count(double extent, double pitch) {
    const double cells = std::ceil(extent / (kGridCellPitches * pitch));
    if (!(cells >= 3)) return 3;
    if (cells >= static_cast<double>(kAreaBalanceGridLimit)) return kAreaBalanceGridLimit;
    return static_cast<std::uint64_t>(cells);
}

// The median of every selected stone's distance to its nearest other selected stone (input
// centres), the upper middle one for an even count.
double median_neighbour_distance(const RedistributionFrame& frame) {
    // Needs a frame from check_redistribution_request, which has read these points successfully
    // and refused an empty selection; the dereference and the final index rely on that. The
    // pairwise scan is quadratic but bounded by the selection limit.
    std::vector<PlanePoint> centres;
    centres.reserve(frame.selection.size());
    for (const std::uint64_t id : frame.selection) centres.push_back(*read_repair_point(frame.stones[id]));
    std::vector<double> nearest;
    nearest.reserve(centres.size());
    for (std::size_t a = 0; a < centres.size(); ++a) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t b = 0; b < centres.size(); ++b) {
            if (a == b) continue;
            const double d = safe_hypot(centres[b].x - centres[a].x, centres[b].y - centres[a].y);
            if (d < best) best = d;
        }
        nearest.push_back(best);
    }
    std::sort(nearest.begin(), nearest.end());
    return nearest[nearest.size() / 2];
}

// Left squared so that it compares directly with nearest_neighbour_sq_distance.
double square_to(PlanePoint c, PlanePoint s) { return (c.x - s.x) * (c.x - s.x) + (c.y - s.y) * (c.y - s.y); }

// Running sums for one stone's cell centroid. A shared sample adds a fraction to all three fields,
// so x / weight and y / weight remain a proper average.
struct Accumulator {
    double x = 0;
    double y = 0;
    double weight = 0;
};

}  // namespace

// The clamp keeps crowded or scattered selections from shrinking or inflating the border around
// the box. With pitch 2, a median of 5 and a width of 6, the spacing is 4 and the columns are
// ceil(10 / 0.5) = 20.
AreaBalanceGrid area_balance_grid(double median_spacing, double width, double height, double pitch) {
    AreaBalanceGrid grid;
    grid.spacing = std::clamp(median_spacing, pitch, 2 * pitch);
    grid.columns = grid_count(width + grid.spacing, pitch);
    grid.rows = grid_count(height + grid.spacing, pitch);
    return grid;
}

// Counts samples as area: a sample is worth 1, split evenly among the selected stones tied for
// nearest. The nearest distance comes from the whole index, so a sample closer to an unselected
// stone adds to nobody. Areas of 2 and 4 have mean 3 and deviation 1, giving 1 / 3.
std::expected<double, std::string> sampled_cell_area_cv(const SmartRepairSettings& context,
                                                        std::span<const PlanePoint> samples, const RepairContext& index,
                                                        std::span<const std::uint64_t> selection, double pitch) {
    std::vector<double> area(selection.size(), 0.0);
    std::vector<std::size_t> owners;
    owners.reserve(selection.size());
    for (const PlanePoint& sample : samples) {
        if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
        const double f = nearest_neighbour_sq_distance(index, sample, pitch);
        owners.clear();
        for (std::size_t j = 0; j < selection.size(); ++j) {
            if (std::fabs(square_to(index.centre[selection[j]], sample) - f) < kOwnershipTolerance) owners.push_back(j);
        }
        for (const std::size_t j : owners) area[j] += 1.0 / static_cast<double>(owners.size());
    }
    const double n = static_cast<double>(selection.size());
    double sum = 0;
    for (const double a : area) sum += a;
    const double mean = sum / n;
    // Avoids dividing zero by zero; the infinite result ranks as worse than a finite spread.
    if (mean == 0) return std::numeric_limits<double>::infinity();
    double spread = 0;
    for (const double a : area) spread += (a - mean) * (a - mean);
    return std::sqrt(spread / n) / mean;
}

// Samples sit at cell centres of the box widened by half a spacing on each side, so stones on the
// edge also have area beyond their centres. With min_x 0, width 6, spacing 4 and 20 columns, x
// runs from -1.75 to 7.75 in steps of 0.5.
std::expected<std::vector<PlanePoint>, std::string> collect_area_balance_samples(const RedistributionFrame& frame) {
    const double pitch = frame.pitch;
    const double width = frame.max_x - frame.min_x;
    const double height = frame.max_y - frame.min_y;
    const AreaBalanceGrid grid = area_balance_grid(median_neighbour_distance(frame), width, height, pitch);
    const double s = grid.spacing;
    const double h = 0.5 * s;
    std::vector<PlanePoint> samples;
    for (std::uint64_t r = 0; r < grid.rows; ++r) {
        if (auto cancelled = check_repair_cancelled(*frame.context); !cancelled) return std::unexpected(cancelled.error());
        const double y = (static_cast<double>(r) + 0.5) * (height + s) / static_cast<double>(grid.rows) + (frame.min_y - h);
        for (std::uint64_t c = 0; c < grid.columns; ++c) {
            const double x =
                (static_cast<double>(c) + 0.5) * (width + s) / static_cast<double>(grid.columns) + (frame.min_x - h);
            auto keep = sample_qualifies(frame, x, y);
            if (!keep) return std::unexpected(std::move(keep.error()));
            if (*keep) samples.push_back({x, y});
        }
    }
    if (samples.size() < kMinRedistributionSamples) return std::unexpected(std::string(kRedistributionInsufficientSentence));
    return samples;
}

std::expected<json, std::string> redistribute_r16_core(std::span<const json> stones, const SmartRepairSettings& context,
                                                       const json& settings) {
    // Fixes the iteration limit and gives the signature that validate_redistribution calls through
    // its core argument.
    return redistribute_r16_with_limit(stones, context, settings, kAreaBalanceIterations);
}

std::expected<json, std::string> redistribute_r16_with_limit(std::span<const json> stones,
                                                             const SmartRepairSettings& context, const json& settings,
                                                             std::uint64_t iteration_limit) {
    auto checked = check_redistribution_request(stones, context, settings);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const RedistributionFrame& frame = *checked;
    const double pitch = frame.pitch;
    const std::size_t n = frame.selection.size();

    auto sampled = collect_area_balance_samples(frame);
    if (!sampled) return std::unexpected(std::move(sampled.error()));
    const std::vector<PlanePoint>& samples = *sampled;

    RedistributionOutcome outcome = open_redistribution_outcome(kRedistributeR16, kAreaBalanceImproved, samples.size(),
                                                                kAreaBalanceCapPitches * pitch, stones);
    // The index describes outcome.working, so later position changes must go through
    // apply_redistribution_move to keep the two in agreement.
    auto built = index_repair_stones(outcome.working, context);
    if (!built) return std::unexpected(std::move(built.error()));
    RepairContext& index = *built;

    // The baseline has to be taken before the nudge, or the final comparison would not be against
    // the input.
    auto before = measure_sample_coverage(context, index, samples, pitch);
    if (!before) return std::unexpected(std::move(before.error()));
    auto before_cv = sampled_cell_area_cv(context, samples, index, frame.selection, pitch);
    if (!before_cv) return std::unexpected(std::move(before_cv.error()));
    auto classes = collect_stone_classes(frame);
    if (!classes) return std::unexpected(std::move(classes.error()));

    // Input centres are kept because the movement cap is measured from them; many short steps
    // therefore cannot add up to a drift beyond 1.25 pitch.
    std::vector<PlanePoint> input(n);
    for (std::size_t j = 0; j < n; ++j) input[j] = *read_repair_point(stones[frame.selection[j]]);

    // One deterministic sideways nudge per movable stone, kept whenever it is admissible.
    for (std::size_t j = 0; j < n; ++j) {
        if (!(*classes)[j]) continue;
        const std::uint64_t id = frame.selection[j];
        const PlanePoint p = input[j];
        // A stone already at its cell's centroid would get no step from the relaxation, so it is
        // shifted first. The offset depends on the coordinates and pitch alone and is at most half
        // a pitch per axis, about 0.71 pitch in total, which stays inside the cap.
        const double x = round_to_4_decimals(
            std::clamp(p.x + kNudgePitches * pitch * std::sin(kNudgeMain * p.x + kNudgeCross * p.y), frame.min_x, frame.max_x));
        const double y = round_to_4_decimals(
            std::clamp(p.y + kNudgePitches * pitch * std::sin(kNudgeMain * p.y - kNudgeCross * p.x), frame.min_y, frame.max_y));
        const json candidate = candidate_stone(outcome.working[id], x, y);
        auto admitted = admit_redistribution_candidate(frame, index, id, candidate, index.centre[id]);
        if (!admitted) return std::unexpected(std::move(admitted.error()));
        // A refused nudge leaves the stone at its input position; an accepted one is applied at
        // once, so the next stone is tested against it.
        if (!*admitted) continue;
        if (auto applied = apply_redistribution_move(outcome.working, index, id, candidate); !applied)
            return std::unexpected(std::move(applied.error()));
    }

    // The relaxation: each movable stone steps toward the centroid of the samples it owns.
    std::vector<Accumulator> sums(n);
    std::vector<double> d(n);
    std::vector<std::size_t> owners;
    owners.reserve(n);
    std::uint64_t iterations = 0;
    for (std::uint64_t i = 0; i < iteration_limit; ++i) {
        if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
        bool moved = false;
        std::fill(sums.begin(), sums.end(), Accumulator{});
        for (const PlanePoint& sample : samples) {
            if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
            outcome.sample_visits += n;
            // First pass over the selection: cache the squared distances and find the smallest,
            // which the tie test below reuses.
            double m = std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < n; ++j) {
                d[j] = square_to(index.centre[frame.selection[j]], sample);
                if (d[j] < m) m = d[j];
            }
            const double nearest = nearest_neighbour_sq_distance(index, sample, pitch);
            // Skips samples that an unselected stone is nearer to, and those beyond the search
            // reach, where the index reports the capped distance.
            if (m - kOwnershipTolerance > nearest) continue;
            owners.clear();
            for (std::size_t j = 0; j < n; ++j) {
                if (std::fabs(d[j] - m) < kOwnershipTolerance) owners.push_back(j);
            }
            const double g = static_cast<double>(owners.size());
            for (const std::size_t j : owners) {
                sums[j].x += sample.x / g;
                sums[j].y += sample.y / g;
                sums[j].weight += 1.0 / g;
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            // Zero weight means the stone owned no sample, and dividing by it would give no usable
            // centroid.
            if (!(*classes)[j] || sums[j].weight == 0) continue;
            if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
            const std::uint64_t id = frame.selection[j];
            const PlanePoint p = index.centre[id];
            // Samples reach outside the selection box, so a centroid can too; the clamp keeps
            // stones within the box.
            const double cx = std::clamp(sums[j].x / sums[j].weight, frame.min_x, frame.max_x);
            const double cy = std::clamp(sums[j].y / sums[j].weight, frame.min_y, frame.max_y);
            const double dx = cx - p.x;
            const double dy = cy - p.y;
            const double length = safe_hypot(dx, dy);
            if (length < kSmallestStep) continue;
            // The step is the shorter of 0.12 pitch and 80 percent of the way. With pitch 3 and
            // length 1, alpha is 0.36; with length 0.3 the first term is 1.2, so alpha is 0.8 and
            // the step 0.24.
            const double alpha = std::min(kLongestStepPitches * pitch / length, kLongestStepShare);
            const double vx = alpha * dx;
            const double vy = alpha * dy;
            // Tries the full step, then half, then a quarter, and takes the first admitted one.
            for (const double t : {1.0, 0.5, 0.25}) {
                ++outcome.candidate_tests;
                const double x = round_to_4_decimals(p.x + t * vx);
                const double y = round_to_4_decimals(p.y + t * vy);
                if (safe_hypot(x - input[j].x, y - input[j].y) > kAreaBalanceCapPitches * pitch) continue;
                const json candidate = candidate_stone(outcome.working[id], x, y);
                auto admitted = admit_redistribution_candidate(frame, index, id, candidate, p);
                if (!admitted) return std::unexpected(std::move(admitted.error()));
                // A step that rounds back to the current position is not a move; counting it would
                // keep the loop running without progress.
                if (!*admitted || (x == p.x && y == p.y)) continue;
                if (auto applied = apply_redistribution_move(outcome.working, index, id, candidate); !applied)
                    return std::unexpected(std::move(applied.error()));
                moved = true;
                break;
            }
        }
        iterations = i + 1;
        if (!moved) break;
        // Reached only when the last allowed iteration still moved something. Settling in exactly
        // that iteration leaves the flag unset.
        if (i + 1 == iteration_limit) outcome.limited = true;
    }
    outcome.iterations = iterations;

    auto after = measure_sample_coverage(context, index, samples, pitch);
    if (!after) return std::unexpected(std::move(after.error()));
    auto after_cv = sampled_cell_area_cv(context, samples, index, frame.selection, pitch);
    if (!after_cv) return std::unexpected(std::move(after_cv.error()));
    // The cell spread must fall as well as both coverage measures, so a gain in one cannot pay for
    // a loss in another.
    const bool improved = *after_cv < *before_cv - 1e-6 && sample_coverage_improved(*before, *after);
    settle_redistribution(outcome, stones, improved, *before, *after);
    outcome.before_cv = *before_cv;
    // Follows the rollback in settle_redistribution: restored stones have the input's spread.
    outcome.after_cv = improved ? *after_cv : *before_cv;
    return assemble_redistribution(frame, std::move(outcome));
}

std::expected<RedistributionValidation, std::string> validate_redistribution_r16(
    std::span<const json> stones, const SmartRepairSettings& context, const json& settings, const json& proposal,
    const json& identities) {
    return validate_redistribution(kRedistributeR16, &redistribute_r16_core, stones, context, settings, proposal,
                                   identities);
}

}  // namespace corv
