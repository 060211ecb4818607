#include "owned/owned_session_close.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "owned/glyph_jobs.hpp"
#include "owned/owned_colors_job.hpp"
#include "owned/owned_enable_job.hpp"
#include "owned/owned_generation_job.hpp"
#include "owned/owned_image_job.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_repair_job.hpp"
#include "owned/owned_sizes_job.hpp"
#include "owned/owned_stones_job.hpp"
#include "owned/portrait_previews.hpp"
#include "project/project_close.hpp"

namespace corv {

namespace {

// Portraits keep their project in the entry's context; one is listed in FilledJobs, under its own
// key and flag, only while it generates.
struct PortraitSessionKind {
    using State = RetainedPortraitPreview;
    static std::uint64_t session(const State& s) { return s.context.session; }
};

// One kind's jobs of `session`, taken out a few at a time into room made before the lock, so that
// nothing is allocated while it is held; their states are freed, and their listings dropped, only
// after it is given back (the FilledJobs lock is never taken inside a registry's).
template <class Kind, class Side>
void end_session_jobs_of_kind(JobRegistry<typename Kind::State, Side>& registry, FilledJobs& jobs,
                              std::uint64_t session) noexcept {
    struct Taken {
        std::uint64_t id = 0;
        CancelFlag cancel;
        std::shared_ptr<typename Kind::State> state;
        std::shared_ptr<Side> side;
    };
    for (bool more = true; more;) {
        more = false;
        std::array<Taken, kMaxResidentOwnedJobs> taken{};
        std::size_t count = 0;
        {
            auto guard = registry.mutex.lock_unless_poisoned();
            if (!guard) return;
            for (auto it = registry.jobs.begin(); it != registry.jobs.end();) {
                if (!it->second.state || Kind::session(*it->second.state) != session) {
                    ++it;
                    continue;
                }
                if (count == taken.size()) {
                    more = true;
                    break;
                }
                Taken& job = taken[count++];
                job.id = it->first;
                job.cancel = std::move(it->second.cancel);
                job.state = std::move(it->second.state);
                if (auto s = registry.side.find(job.id); s != registry.side.end()) {
                    job.side = std::move(s->second);
                    registry.side.erase(s);
                }
                raise_cancel_flag(job.cancel);
                it = registry.jobs.erase(it);
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            remove_job_if_current(jobs, owned_listed_id<Kind>(taken[i].id), std::move(taken[i].cancel));
        }
    }
}

}  // namespace

void end_owned_jobs_of_session(const OwnedJobRegistries& registries, std::uint64_t session) noexcept {
    FilledJobs& jobs = registries.jobs;
    end_session_jobs_of_kind<ColorKind>(registries.colors, jobs, session);
    end_session_jobs_of_kind<GlyphKind>(registries.glyphs, jobs, session);
    end_session_jobs_of_kind<PortraitSessionKind>(registries.portraits, jobs, session);
    end_session_jobs_of_kind<ImageKind>(registries.images, jobs, session);
    end_session_jobs_of_kind<EnableKind>(registries.enables, jobs, session);
    end_session_jobs_of_kind<SizeKind>(registries.sizes, jobs, session);
    end_session_jobs_of_kind<StonesKind>(registries.stones, jobs, session);
    end_session_jobs_of_kind<RepairKind>(registries.repairs, jobs, session);
    end_session_jobs_of_kind<GenerationKind>(registries.generations, jobs, session);
}

std::expected<void, std::string> close_project_and_owned_jobs(DocumentSessionsState& sessions,
                                                             const OwnedJobRegistries& registries,
                                                             std::string_view owner, std::uint64_t session,
                                                             std::uint64_t expected_revision) {
    // A begin of the job frame registers its job while it holds the sessions lock and has found its
    // session there, so once the close has removed the session no such job of it can be registered
    // any more: ending them after the sessions lock is given back leaves none behind, and no registry
    // lock is taken inside the sessions one. (A portrait stores its entry after its capture and then
    // looks for its session again: one begun while the session closes ends itself there.)
    auto closed = close_native_project(sessions, owner, session, expected_revision);
    if (!closed) return closed;
    end_owned_jobs_of_session(registries, session);
    return {};
}

}  // namespace corv
