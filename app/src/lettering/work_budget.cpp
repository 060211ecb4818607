/*
 * Counts each poll first, then tests the cancel flag, the count and the elapsed time, reading the
 * clock only when the first two pass.
 */
#include "lettering/work_budget.hpp"

#include <utility>

namespace corv {

// start_ calls clock_, so clock_ must stay declared before it.
WorkBudget::WorkBudget(const WorkBudgetKind& kind, CancelFlag cancel, MonotonicClock clock)
    : kind_(kind), cancel_(std::move(cancel)), clock_(std::move(clock)), start_(clock_()) {}

std::expected<void, std::string> WorkBudget::check() {
    ++count_;
    if (is_cancelled(cancel_)) return std::unexpected(std::string(kind_.cancelled));
    if (count_ > kind_.limit) return std::unexpected(std::string(kind_.over_limit));
    // Fractions are dropped: 120.9 seconds counts as 120 and passes.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(start_, clock_()));
    if (elapsed >= kLetteringWorkTimeLimit) return std::unexpected(std::string(kind_.over_limit));
    return {};
}

}  // namespace corv
