#pragma once
// The states every step of an owned job takes: the document sessions, the job list and the job
// kind's own managed state. Each task of an owned command copies the maker, so the three stay
// alive while it runs, however long after the command's answer that is.

#include <memory>
#include <optional>

#include "shell/command_jobs.hpp"
#include "shell/managed_states.hpp"

namespace corv {

template <class Steps, class Kind>
struct OwnedJobStates {
    std::shared_ptr<DocumentSessionsState> sessions;
    std::shared_ptr<FilledJobs> jobs;
    std::shared_ptr<Kind> kind;

    Steps operator()() const { return Steps{*sessions, *jobs, *kind->registry}; }
};

// The maker, or nothing once the command has been answered that a state is not registered.
template <class Steps, class Kind>
std::optional<OwnedJobStates<Steps, Kind>> fetch_owned_job_states(CommandContext& context) {
    auto states = fetch_states<DocumentSessionsState, Kind, FilledJobs>(context);
    if (!states) return std::nullopt;
    auto& [sessions, kind, jobs] = *states;
    return OwnedJobStates<Steps, Kind>{std::move(sessions), std::move(jobs), std::move(kind)};
}

}  // namespace corv
