/*
 * Computes the lattice pitch, extracts stone positions and charges work against the generation's
 * budget and cancel flag.
 */
#include "filled/fill_context.hpp"

#include <cmath>

namespace corv {

double filled_pitch(double diameter, double hole_extra, double gap, double density) {
    // Density is a percentage of stones per area: 100 leaves the plain sum, 25 doubles the pitch.
    return (diameter + hole_extra + gap) / std::sqrt(density / 100.0);
}

bool filled_cancel_requested(const FillContext& context) {
    return context.cancel != nullptr && context.cancel->load(std::memory_order_relaxed);
}

std::expected<void, std::string> count_filled_work(FillContext& context) {
    ++context.work;
    if (filled_cancel_requested(context)) return std::unexpected(std::string(kFilledCancelled));
    // The unit that reaches the budget exactly still passes.
    if (context.work > kFilledWorkBudget) return std::unexpected(std::string(kFilledBudgetExceeded));
    return {};
}

std::vector<PlanePoint> stone_positions(const std::vector<Stone>& stones) {
    return project_points_xy(stones);
}

}  // namespace corv
