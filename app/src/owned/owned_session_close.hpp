#pragma once
// Closing a project session together with the owned jobs that work on it: the session goes (its
// document, histories and bytes, its move gestures), and every job of every owned kind registered
// for that session is cancelled and taken out of its registry and of FilledJobs at once, so that
// its resident place and its job slot are free for the next begin. Jobs of other sessions are
// untouched.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/job_registry.hpp"
#include "common/owned_job_kinds.hpp"
#include "document/document_sessions.hpp"

namespace corv {

// The job list and the registries of the owned kinds, as the host keeps them.
struct OwnedJobRegistries {
    FilledJobs& jobs;
    JobRegistry<ColorJob>& colors;
    JobRegistry<GlyphJob>& glyphs;
    JobRegistry<RetainedPortraitPreview>& portraits;
    JobRegistry<ImageGenerationJob, ImageGenerationSide>& images;
    JobRegistry<EnableEditJob>& enables;
    JobRegistry<SizeEditJob>& sizes;
    JobRegistry<StoneEditJob>& stones;
    JobRegistry<RepairJob>& repairs;
    JobRegistry<GenerationJob>& generations;
};

// Takes out every owned job registered for `session`: its flag raised (a step still running sees
// it, and a commit refuses it with "Native project transaction cancelled"), its entry removed with
// its side entry, and its FilledJobs listing dropped while it still holds that flag. A registry whose
// lock is poisoned is left as it is; its jobs' own steps report the lock.
void end_owned_jobs_of_session(const OwnedJobRegistries& registries, std::uint64_t session) noexcept;

// The close command's task: the session closed as the project authority closes it (its failures,
// after which the session is open and unchanged and no job is touched: "Native project lock
// unavailable", "Native document session unavailable", "Native document owner or revision
// mismatch"), then its owned jobs ended.
std::expected<void, std::string> close_project_and_owned_jobs(DocumentSessionsState& sessions,
                                                             const OwnedJobRegistries& registries,
                                                             std::string_view owner, std::uint64_t session,
                                                             std::uint64_t expected_revision);

}  // namespace corv
