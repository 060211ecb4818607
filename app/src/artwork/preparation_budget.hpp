#pragma once
// The work meter of one source preparation: the job's cancel flag and a counter of work ticks that
// every stage of the preparation advances. Stages tick once per block of up to 1,024 pixel or queue
// operations (or once per row), so metering costs almost nothing.

#include <cstdint>
#include <expected>
#include <string>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kPreparationWorkLimit = 100'000'000;
inline constexpr std::size_t kPreparationTickBlock = 1024;

struct PreparationBudget {
    CancelFlag cancel;          // the job's flag; null is never raised
    std::uint64_t counter = 1;  // a preparation starts at 1
};

// "Native preparation cancelled" or "Native preparation work budget exceeded".
[[gnu::cold]] std::unexpected<std::string> preparation_budget_failure(const PreparationBudget& budget);

// Adds one tick; a raised flag is reported before an exceeded limit.
inline std::expected<void, std::string> tick_preparation_budget(PreparationBudget& budget) {
    ++budget.counter;
    if (is_cancelled(budget.cancel) || budget.counter > kPreparationWorkLimit) [[unlikely]] {
        return preparation_budget_failure(budget);
    }
    return {};
}

std::string preparation_cancelled_error();

}  // namespace corv
