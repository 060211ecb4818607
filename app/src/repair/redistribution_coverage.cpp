/*
 * Lowers the summed squared distance from the samples to their nearest stone by a greedy search
 * over small steps. Stones are visited in ascending id order for up to three passes, and the best
 * admitted position of one stone is applied before the next is searched, so later choices depend
 * on earlier ones. A pass without a move or a spent budget ends the search, after which coverage
 * is measured again and the input is restored unless it improved. Since validation compares a
 * rerun with the stored proposal, the sampling arithmetic, the order of candidates and the
 * rounding must not change.
 */
#include "repair/redistribution_coverage.hpp"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/safe_hypot.hpp"
#include "repair/repair_rules.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

// Measured from the input centre. Three passes of at most 0.12 pitch add up to about 0.36, so
// raising kPasses or kSteps can make this cap start to bind.
constexpr double kCoverageCapPitches = 0.4;
constexpr int kPasses = 3;
// A candidate must beat the best cost by more than this, so near ties keep the earlier candidate
// and the order of kSteps and kDirections matters.
constexpr double kCandidateGain = 1e-9;
constexpr std::array<double, 3> kSteps = {0.12, 0.06, 0.03};
// One unit in the last place below the correctly rounded square root of one half, as the stored
// proposals were made with.
constexpr double kDiagonal = 0.7071067811865475;
// The diagonals have length one like the axis directions, so a step size means the same distance
// in all eight. Eight directions at three sizes make 24 candidates per stone.
constexpr std::array<std::pair<double, double>, 8> kDirections = {{{1, 0},
                                                                   {-1, 0},
                                                                   {0, 1},
                                                                   {0, -1},
                                                                   {kDiagonal, kDiagonal},
                                                                   {-kDiagonal, kDiagonal},
                                                                   {kDiagonal, -kDiagonal},
                                                                   {-kDiagonal, -kDiagonal}}};
constexpr std::string_view kCoverageImproved =
    "Selected stones redistributed with unchanged count; sampled interior coverage and largest empty radius "
    "improved. Review likeness before applying.";

// Here nearest holds the distances with the moving stone left out, so taking the minimum with its
// trial position gives the total without touching the index. For nearest values 4 and 1 and trial
// distances 2.25 and 9, the cost is 2.25 + 1 = 3.25.
double cost_at(std::span<const PlanePoint> samples, std::span<const double> nearest, double x, double y) {
    double cost = 0;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const double d = (samples[k].x - x) * (samples[k].x - x) + (samples[k].y - y) * (samples[k].y - y);
        cost += std::min(nearest[k], d);
    }
    return cost;
}

}  // namespace

bool coverage_candidate_in_window(const RedistributionFrame& frame, PlanePoint input, double x, double y) {
    if (x < frame.min_x || x > frame.max_x || y < frame.min_y || y > frame.max_y) return false;
    return !(safe_hypot(x - input.x, y - input.y) > kCoverageCapPitches * frame.pitch);
}

std::expected<json, std::string> redistribute_r15_core(std::span<const json> stones, const SmartRepairSettings& context,
                                                       const json& settings) {
    auto checked = check_redistribution_request(stones, context, settings);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const RedistributionFrame& frame = *checked;
    const double pitch = frame.pitch;

    // Accumulated by repeated addition, never rounded: stored proposals were sampled this way.
    const double step = pitch / 3;
    std::vector<PlanePoint> samples;
    // Starts on the box edge and includes the far edge when the accumulated value does not
    // overshoot it. A box 6 wide with pitch 3 gives step 1 and seven columns, 0 to 6.
    for (double y = frame.min_y; y <= frame.max_y; y += step) {
        if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
        for (double x = frame.min_x; x <= frame.max_x; x += step) {
            auto keep = sample_qualifies(frame, x, y);
            if (!keep) return std::unexpected(std::move(keep.error()));
            if (*keep) samples.push_back({x, y});
        }
    }
    // The upper bound matters because a single candidate costs one visit per sample.
    if (samples.size() < kMinRedistributionSamples || samples.size() > kMaxCoverageSamples)
        return std::unexpected(std::string(kRedistributionInsufficientSentence));

    RedistributionOutcome outcome = open_redistribution_outcome(kRedistributeR15, kCoverageImproved, samples.size(),
                                                                kCoverageCapPitches * pitch, stones);
    auto built = index_repair_stones(outcome.working, context);
    if (!built) return std::unexpected(std::move(built.error()));
    RepairContext& index = *built;
    auto before = measure_sample_coverage(context, index, samples, pitch);
    if (!before) return std::unexpected(std::move(before.error()));

    std::vector<double> nearest(samples.size());
    bool stopped = false;
    for (int pass = 0; pass < kPasses && !stopped; ++pass) {
        bool moved = false;
        for (const std::uint64_t id : frame.selection) {
            if (auto cancelled = check_repair_cancelled(context); !cancelled) return std::unexpected(cancelled.error());
            // Reads the input stone from the frame, so moves made in earlier passes do not change
            // the answer.
            auto movable = classify_redistribution_stone(frame, id);
            if (!movable) return std::unexpected(std::move(movable.error()));
            if (!*movable) continue;
            const PlanePoint p = index.centre[id];
            const PlanePoint input = *read_repair_point(stones[id]);
            // Must be refreshed for the stone at hand, since moves applied before it have changed
            // the index.
            for (std::size_t k = 0; k < samples.size(); ++k)
                nearest[k] = nearest_neighbour_sq_distance(index, samples[k], pitch, id);
            // Starting from the current position's cost means a stone stays put unless a candidate
            // lowers the total.
            double best_cost = cost_at(samples, nearest, p.x, p.y);
            json best = outcome.working[id];
            bool found = false;
            for (const double size : kSteps) {
                for (const auto& [dx, dy] : kDirections) {
                    ++outcome.candidate_tests;
                    outcome.sample_visits += samples.size();
                    if (auto cancelled = check_repair_cancelled(context); !cancelled)
                        return std::unexpected(cancelled.error());
                    // The counters rise before this test, so the candidate that breaks the budget
                    // is counted but not tried. With 500 samples the candidate limit of 2048 comes
                    // first; with 1600 the sample limit does, after 1250 candidates.
                    if (outcome.candidate_tests > kCoverageCandidateBudget ||
                        outcome.sample_visits > kCoverageSampleBudget) {
                        outcome.limited = true;
                        stopped = true;
                        break;
                    }
                    // The grouping of the multiplication affects the last bits of the result and
                    // belongs to what a rerun must reproduce.
                    const double x = round_to_4_decimals((dx * size) * pitch + p.x);
                    const double y = round_to_4_decimals((dy * size) * pitch + p.y);
                    if (!coverage_candidate_in_window(frame, input, x, y)) continue;
                    json candidate = candidate_stone(outcome.working[id], x, y);
                    auto admitted = admit_redistribution_candidate(frame, index, id, candidate, p);
                    if (!admitted) return std::unexpected(std::move(admitted.error()));
                    if (!*admitted) continue;
                    const double g = cost_at(samples, nearest, x, y);
                    if (g < best_cost - kCandidateGain) {
                        best_cost = g;
                        best = std::move(candidate);
                        found = true;
                    }
                }
                if (stopped) break;
            }
            // Leaves before the move is applied, so a better position already found for this stone
            // is dropped when the budget runs out.
            if (stopped) break;
            if (found) {
                const auto at = read_repair_point(best);
                if (at->x != p.x || at->y != p.y) {
                    if (auto applied = apply_redistribution_move(outcome.working, index, id, best); !applied)
                        return std::unexpected(std::move(applied.error()));
                    moved = true;
                }
            }
        }
        // With no stone moved, another pass would search the same positions again.
        if (!moved) break;
    }

    auto after = measure_sample_coverage(context, index, samples, pitch);
    if (!after) return std::unexpected(std::move(after.error()));
    // A lower cost alone is not enough: the largest empty radius must shrink too, or the moves are
    // rolled back.
    settle_redistribution(outcome, stones, sample_coverage_improved(*before, *after), *before, *after);
    return assemble_redistribution(frame, std::move(outcome));
}

std::expected<RedistributionValidation, std::string> validate_redistribution_r15(
    std::span<const json> stones, const SmartRepairSettings& context, const json& settings, const json& proposal,
    const json& identities) {
    return validate_redistribution(kRedistributeR15, &redistribute_r15_core, stones, context, settings, proposal,
                                   identities);
}

}  // namespace corv
