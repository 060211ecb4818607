#pragma once
// native_filled_cancel: raises the cancel flag listed under a job id in `FilledJobs`.

#include <cstdint>
#include <expected>
#include <string>

#include "common/command_table.hpp"
#include "common/job_registry.hpp"

namespace corv {

// True when a job was listed under the id and is now flagged; the listing stays (the job or a
// sweeper removes it).
std::expected<bool, std::string> cancel_filled_job(FilledJobs& jobs, std::uint64_t job_id);

std::expected<void, std::string> register_filled_cancel_command(CommandTable& table);

}  // namespace corv
