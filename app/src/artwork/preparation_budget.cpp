/*
 * Words the error of a failed tick; the counter is not rechecked, so without a raised flag the
 * budget is reported as exceeded.
 */
#include "artwork/preparation_budget.hpp"

namespace corv {

std::unexpected<std::string> preparation_budget_failure(const PreparationBudget& budget) {
    if (is_cancelled(budget.cancel)) return std::unexpected(preparation_cancelled_error());
    return std::unexpected(std::string("Native preparation work budget exceeded"));
}

std::string preparation_cancelled_error() { return "Native preparation cancelled"; }

}  // namespace corv
