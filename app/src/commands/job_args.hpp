#pragma once
// The arguments of every command that names one job by its "jobId" and nothing more: the finish,
// abort and cancel commands of the uploads and jobs the page runs.

#include <cstdint>
#include <initializer_list>

#include "common/job_registry.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"

namespace corv {

struct JobArgs {
    std::uint64_t job_id = 0;
};

extern const std::initializer_list<ArgField<JobArgs>> kJobFields;

// An upload's abort command body: the job list and the kind's upload registry, then the kind's own
// abort of the job's upload, answered as it returns.
template <class Uploads, auto Abort>
void upload_abort_body(CommandContext& context, const JobArgs& args) {
    auto states = fetch_states<FilledJobs, Uploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply, Abort(*jobs, *uploads, args.job_id));
}

}  // namespace corv
