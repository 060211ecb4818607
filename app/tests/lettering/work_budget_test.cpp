// Both lettering work guards on a hand-moved clock: the count limit, the time limit, cancellation
// winning over both, and a clock that reads earlier than the start.

#include "lettering/work_budget.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/manual_clock.hpp"
#include "common/reason.hpp"

namespace corv {
namespace {

using namespace std::chrono_literals;
using test::reason;

// The two guards by position, so that test names stay readable.
constexpr WorkBudgetKind kGuards[] = {kTypographyBudget, kFitWork};

class WorkBudgetTest : public ::testing::TestWithParam<int> {
protected:
    static WorkBudgetKind GetKind() { return kGuards[GetParam()]; }
};

TEST_P(WorkBudgetTest, CountLimit) {
    const WorkBudgetKind kind = GetKind();
    testing::ManualClock clock;
    WorkBudget budget(kind, make_cancel_flag(), clock.source());
    for (std::uint64_t i = 1; i < kind.limit; ++i) {
        if (!budget.check()) FAIL() << "check " << i;
    }
    EXPECT_EQ(reason(budget.check()), "");  // the limit-th check
    EXPECT_EQ(reason(budget.check()), kind.over_limit);
    EXPECT_EQ(budget.count(), kind.limit + 1);
}

TEST_P(WorkBudgetTest, TimeLimitInWholeSeconds) {
    const WorkBudgetKind kind = GetKind();
    testing::ManualClock clock;
    WorkBudget budget(kind, make_cancel_flag(), clock.source());
    clock.advance(120'900ms);
    EXPECT_EQ(reason(budget.check()), "");
    clock.advance(100ms);
    EXPECT_EQ(reason(budget.check()), kind.over_limit);
}

TEST_P(WorkBudgetTest, CancelWinsOverBothLimits) {
    const WorkBudgetKind kind = GetKind();
    testing::ManualClock clock;
    CancelFlag cancel = make_cancel_flag();
    WorkBudget budget(kind, cancel, clock.source());
    raise_cancel_flag(cancel);
    EXPECT_EQ(reason(budget.check()), kind.cancelled);  // the very first check
    clock.advance(130s);
    EXPECT_EQ(reason(budget.check()), kind.cancelled);
}

TEST_P(WorkBudgetTest, AClockReadingBeforeTheStartCountsAsNoTime) {
    const WorkBudgetKind kind = GetKind();
    testing::ManualClock clock;
    clock.advance(500s);
    WorkBudget budget(kind, make_cancel_flag(), clock.source());
    clock.advance(-400s);
    EXPECT_EQ(reason(budget.check()), "");
}

INSTANTIATE_TEST_SUITE_P(LetteringGuards, WorkBudgetTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "Typography" : "Fit");
                         });

}  // namespace
}  // namespace corv
