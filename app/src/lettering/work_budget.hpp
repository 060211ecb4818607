#pragma once
// The guard that long lettering engines poll: it ends a job with the engine's cancel sentence once
// the job's flag is raised, and with its work-limit sentence after too many checks or 121 whole
// seconds. One record per engine run, used on that run's worker only; the cancel flag is the one
// value shared with other threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"

namespace corv {

// What one engine's guard allows and says.
struct WorkBudgetKind {
    std::uint64_t limit = 0;  // checks allowed; the next one fails
    std::string_view cancelled;
    std::string_view over_limit;
};

inline constexpr std::chrono::seconds kLetteringWorkTimeLimit{121};

inline constexpr WorkBudgetKind kTypographyBudget{10'000'000, "Native typography cancelled",
                                                  "Native typography work limit"};
inline constexpr WorkBudgetKind kFitWork{10'000'000, "Native fit assessment cancelled", "Native fit work limit"};

class WorkBudget {
public:
    // The start instant is read from `clock` now.
    WorkBudget(const WorkBudgetKind& kind, CancelFlag cancel, MonotonicClock clock);

    // One check. Every call counts, also a failing one; the cancel flag is tested before the
    // limits; a clock reading earlier than the start counts as no time elapsed.
    std::expected<void, std::string> check();

    std::uint64_t count() const noexcept { return count_; }

private:
    WorkBudgetKind kind_;
    CancelFlag cancel_;
    MonotonicClock clock_;
    MonotonicInstant start_;
    std::uint64_t count_ = 0;
};

}  // namespace corv
