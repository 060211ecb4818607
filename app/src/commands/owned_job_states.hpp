#pragma once
// The states every step of an owned job takes: the document sessions, the job list and the job
// kind's own managed state. Each task of an owned command copies the maker, so the three stay
// alive while it runs, however long after the command's answer that is. The close of a session
// takes the job list with every kind's registry in the same way.

#include <memory>
#include <optional>
#include <tuple>

#include "owned/owned_session_close.hpp"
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

// The job list and every owned kind's registry, for the close of a session; kept alive by each copy
// of the maker as above.
struct OwnedRegistryStates {
    std::shared_ptr<FilledJobs> jobs;
    std::shared_ptr<ColorJobs> colors;
    std::shared_ptr<GlyphJobs> glyphs;
    std::shared_ptr<Portraits> portraits;
    std::shared_ptr<ImageGenerations> images;
    std::shared_ptr<EnableEdits> enables;
    std::shared_ptr<SizeEdits> sizes;
    std::shared_ptr<StoneEdits> stones;
    std::shared_ptr<Repairs> repairs;
    std::shared_ptr<Generations> generations;

    OwnedJobRegistries operator()() const {
        return OwnedJobRegistries{*jobs,
                                  *colors->registry,
                                  *glyphs->registry,
                                  *portraits->registry,
                                  *images->registry,
                                  *enables->registry,
                                  *sizes->registry,
                                  *stones->registry,
                                  *repairs->registry,
                                  *generations->registry};
    }
};

inline std::optional<OwnedRegistryStates> fetch_owned_registry_states(CommandContext& context) {
    auto states = fetch_states<FilledJobs, ColorJobs, GlyphJobs, Portraits, ImageGenerations, EnableEdits, SizeEdits,
                               StoneEdits, Repairs, Generations>(context);
    if (!states) return std::nullopt;
    return std::make_from_tuple<OwnedRegistryStates>(std::move(*states));
}

}  // namespace corv
