#pragma once
// The arguments of every command that names one job by its "jobId" and nothing more: the finish,
// abort and cancel commands of the uploads and jobs the page runs; the bodies of the upload aborts,
// the arguments and body of the uploads that begin by a byte count, and the road of an upload's
// finish.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/job_registry.hpp"
#include "shell/command_declaration.hpp"
#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {

struct JobArgs {
    std::uint64_t job_id = 0;
};

extern const std::initializer_list<ArgField<JobArgs>> kJobFields;

// The arguments of the uploads that begin by their job and declared byte count; each command
// declares how it reads them.
struct UploadBeginArgs {
    std::uint64_t job_id = 0;
    std::uint64_t bytes = 0;
};

// Such an upload's begin command body: the job list and the kind's upload registry, then the
// kind's own begin (which sweeps the stale uploads first), answered as it returns.
template <class Uploads, auto Begin>
void upload_begin_body(CommandContext& context, const UploadBeginArgs& args) {
    auto states = fetch_states<FilledJobs, Uploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply,
           Begin(*jobs, *uploads, stale_upload_sweep_set(*context.states), args.job_id, args.bytes, context.now()));
}

// An upload's abort command body: the job list and the kind's upload registry, then the kind's own
// abort of the job's upload, answered as it returns.
template <class Uploads, auto Abort>
void upload_abort_body(CommandContext& context, const JobArgs& args) {
    auto states = fetch_states<FilledJobs, Uploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    answer(context.reply, Abort(*jobs, *uploads, args.job_id));
}

// An upload's finish: `take(jobs, uploads)` takes the job's upload out of the kind's registry (a
// refusal is answered at once), then `work(taken, clock, cancel)` runs as the listed job, which is
// unlisted only while the listing still holds the flag taken with the upload.
template <class Uploads, class Take, class Work>
void finish_listed_upload(CommandContext& context, std::uint64_t job_id, std::string failure, Take take, Work work) {
    auto states = fetch_states<FilledJobs, Uploads>(context);
    if (!states) return;
    auto [jobs, uploads] = *states;
    auto taken = take(*jobs, *uploads);
    if (!taken) return context.reply.fail(std::move(taken.error()));
    ListedJob job{jobs, job_id, taken->cancel};
    auto shared = std::make_shared<typename decltype(taken)::value_type>(std::move(*taken));
    run_listed_job(context, std::move(job), std::move(failure),
                   [shared, work = std::move(work), clock = context.clock_or_steady()](const CancelFlag& cancel) {
                       return work(std::move(*shared), clock, cancel);
                   });
}

}  // namespace corv
