#pragma once
// Exclusive listed jobs: commands that run one action at a time in the whole process (a busy flag)
// and list each run in FilledJobs under the page's job id, so that the page's general cancel
// reaches it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::uint64_t kPageJobIdLimit = (1ULL << 53) - 1;  // the page's largest safe integer

// The sentences of one such command.
struct ExclusiveJobTexts {
    const char* identity;   // job id 0 or above kPageJobIdLimit
    const char* busy;       // another run holds the busy flag
    const char* lock;       // the FilledJobs lock is unusable (before or after the run)
    const char* cancelled;  // the run's flag was raised by the time it was unlisted
    const char* failure;    // the run's task ended abnormally
};

// The sentences of the editor's one-at-a-time commands: its stone actions and the manual recolour
// tell the page the same things.
inline constexpr ExclusiveJobTexts kEditorJobTexts{
    .identity = "Unsupported editor job identity",
    .busy = "A native editor action is still finishing",
    .lock = "Editor jobs unavailable",
    .cancelled = "Cancelled editor result discarded",
    .failure = "Native editor task failed",
};

// Checks the id, takes `busy` by test-and-set and lists a new flag under `job_id` while fewer than
// four jobs are listed and the id is free. On every refusal after the flag was taken, and on an
// exception (no memory for the run's flag or its listing), the flag is cleared again; a held flag is
// left to its holder.
std::expected<CancelFlag, std::string> begin_exclusive_job(std::atomic<bool>& busy, FilledJobs& jobs,
                                                           std::uint64_t job_id, const ExclusiveJobTexts& texts);
// Unlists the run while the listing still holds its own flag; fails with texts.lock when the table
// lock is unusable (nothing is removed then).
std::expected<void, std::string> unlist_exclusive_job(FilledJobs& jobs, std::uint64_t job_id, const CancelFlag& flag,
                                                      const ExclusiveJobTexts& texts);

}  // namespace corv
