#pragma once
// The Repair Stones job: one stone edit of an open project (move, position, add, delete, even
// spacing, reset, restore original) as an owned job. Begin proves the starting layout clear and
// declares the upload of the rendered source when the project has an image or sample source;
// chunks fill that upload; "preview" computes the edit with no lock held and stores it; "apply"
// re-checks the whole resulting layout and commits it as one undoable transaction under the
// revision the job began with; "cancel" ends it. Registry `StoneEdits`, identities from
// 7,000,000,000,001, contract "owned-stones-g154-v1". Unlike the generation kind, a job lives at
// most 120 s from its begin (nothing renews its clock) and a failed chunk keeps it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/typed_reader.hpp"
#include "common/upload_registry.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "owned/owned_stones_core.hpp"
#include "owned/stone_edit_intent.hpp"
#include "project/repair_stones_apply.hpp"
#include "project/repair_stones_plan.hpp"

namespace corv {

inline constexpr std::string_view kOwnedStonesAlgorithm = "owned-stones-g154-v1";
inline constexpr std::uint64_t kOwnedStonesFirstId = 7'000'000'000'001ULL;

inline constexpr std::string_view kEditingLockUnavailable = "Native editing lock unavailable";
inline constexpr std::string_view kEditingTaskFailed = "Native editing task failed";

// An entry of `StoneEdits`.
struct StoneEditJob {
    Intent intent;
    RepairStonesPlan context;
    std::optional<PendingUpload> upload;  // declared at begin when the source has pixels
    bool running = false;
    std::shared_ptr<StoneEditPreview> preview;
};

struct StonesKind : OwnedJobIdentity<StoneEditJob, &StoneEditJob::context> {
    using State = StoneEditJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = kRepairLockUnavailable,
        .lock = kEditingLockUnavailable,
        .chunk_lock = kRepairLockUnavailable,
        .resident = "Native Repair Stones resident/duplicate limit",
        .mismatch = "Native Repair Stones owner/job mismatch",
        .cancelled = kStonesCancelled,
        .expired = "Native Repair Stones preview expired",
        .exhausted = "Native editing identity exhausted",
        .duplicate = "Duplicate native repair job identity",
        .begin_task = kRepairBeginFailed,
        .task = kEditingTaskFailed,
    };
    static constexpr OwnedIdentityRule identity{kOwnedStonesFirstId, OwnedExhaustion::safe_integer, 0,
                                                kSafeIdentityLimit};
};

using StoneEditRegistry = JobRegistry<StoneEditJob>;

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace stones_request {
struct Begin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    Intent intent;
};
using Chunk = ChunkRequest;
using owned_request::Preview;
struct Apply {
    std::uint64_t job = 0;
    bool allow_source_warning = false;
};
using owned_request::Cancel;
}  // namespace stones_request

using StonesRequest = std::variant<stones_request::Begin, stones_request::Chunk, stones_request::Preview,
                                   stones_request::Apply, stones_request::Cancel>;

std::expected<StonesRequest, std::string> read_stones_request(const nlohmann::json& v, RepeatCursor at = {});

using OwnedStonesStates = OwnedStepStates<StoneEditRegistry>;

// ---- the registry steps (the registry lock held by the caller) ----

// The live job: owner, flag and 120 s since begin.
std::expected<JobEntry<StoneEditJob>*, std::string> find_stones_job(StoneEditRegistry& registry, std::string_view owner,
                                                                    std::uint64_t job, MonotonicInstant now);
std::expected<void, std::string> append_stones_chunk(StoneEditRegistry& registry, std::string_view owner,
                                                     std::uint64_t job, std::uint64_t offset, std::string_view chunk,
                                                     MonotonicInstant now);
// The job's copy for one run; the pending upload is taken out and finished first.
std::expected<StonesRun, std::string> start_stones_preview(StoneEditRegistry& registry, std::string_view owner,
                                                           std::uint64_t job, MonotonicInstant now);
// Stores the preview and answers the page's reply.
std::expected<nlohmann::json, std::string> encode_stones_result(StoneEditRegistry& registry, std::string_view owner,
                                                                std::uint64_t job, StoneEditPreview preview,
                                                                MonotonicInstant now);
// The preview taken out and checked for apply: the gate, then the final whole-layout check.
std::expected<RepairStonesApplyJob, std::string> apply_stones_checks(StoneEditRegistry& registry,
                                                                     std::string_view owner, std::uint64_t job,
                                                                     bool allow_source_warning,
                                                                     const OwnedStonesServices& services);
// Takes the caller's job out of `StoneEdits` and of FilledJobs (cancel, and the end of a job).
void lock_stones_jobs(const OwnedStonesStates& states, std::string_view owner, std::uint64_t job);

// ---- the operations ----

// "begin", as one blocking task.
std::expected<nlohmann::json, std::string> begin_owned_stones(const OwnedStonesStates& states, std::string_view owner,
                                                              std::uint64_t session, std::uint64_t revision,
                                                              Intent intent, const OwnedStonesServices& services);
// "chunk", in the command body; a failure keeps the job.
std::expected<void, std::string> append_owned_stones_chunk(const OwnedStonesStates& states, std::string_view owner,
                                                           std::uint64_t job, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now);
// "preview", as one blocking task; a failure ends the job.
std::expected<nlohmann::json, std::string> preview_owned_stones(const OwnedStonesStates& states,
                                                                std::string_view owner, std::uint64_t job,
                                                                const OwnedStonesServices& services);
// "apply", as one blocking task; the job ends whatever the outcome. The step takes `label`, the
// page's name for it (step_label.hpp; one that breaks the rule is refused with "Unsupported native
// step label").
std::expected<JsonText, std::string> apply_owned_stones(const OwnedStonesStates& states, std::string_view owner,
                                                        std::uint64_t job, bool allow_source_warning,
                                                        const OwnedStonesServices& services,
                                                        const std::optional<std::string>& label = {});

}  // namespace corv
