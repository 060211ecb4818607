#pragma once
// The owned repair job: Smart Repair run on an open project's stones. Begin captures the project's
// repair context (for a retained mixed project only its image-owned stones, and the mixed model
// the result is mapped back onto), picks the pixel frame and declares the upload of the rendered
// artwork; chunks fill the upload; "prepare" turns it into the repair source; "run" analyses the
// layout or proposes moved and added stones as a preview; "apply" validates the proposal again and
// commits it as one undoable transaction under the revision the job began with; "cancel" ends it.
// Registry `Repairs`, identities from 6,000,000,000,001, contract "owned-repair-g153-v1". A job
// lives at most 120 s from its begin (nothing renews its clock); a failed chunk keeps it, any
// other failed step ends it, and every apply ends it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/shared_arg_records.hpp"
#include "common/text_list.hpp"
#include "common/typed_reader.hpp"
#include "common/upload_registry.hpp"
#include "document/document_sessions.hpp"
#include "document/editing_source.hpp"
#include "owned/mixed_repair_model.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "repair/smart_repair_entry.hpp"
#include "repair/smart_repair_sessions.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kOwnedRepairAlgorithm = "owned-repair-g153-v1";
inline constexpr std::uint64_t kOwnedRepairFirstId = 6'000'000'000'001ULL;
inline constexpr std::string_view kRepairTaskFailed = "Native repair task failed";

// An entry of `Repairs`. Its clock is the entry's instant, set at begin and never refreshed.
struct RepairJob {
    EditingSource context;                         // the repair preconditions' record at begin
    std::optional<MixedRepairModel> mixed_model;   // present exactly for a retained mixed project
    // The repair stones' identities, written once when the source is prepared (the apply's proof
    // reads them).
    std::shared_ptr<const std::expected<TextList, std::string>> identities;
    std::optional<PendingUpload> upload;           // the rendered frame; taken by "prepare"
    SharedJson run_settings;                       // mode, protectManual, protectedColors, fillGaps
    SharedJson stored;                             // the last proposal; dropped when a run starts
    std::shared_ptr<const SmartRepairSettings> prepared;  // set by "prepare"
    bool busy = false;                             // while "prepare" or "run" computes
};

struct RepairKind : OwnedJobIdentity<RepairJob, &RepairJob::context> {
    using State = RepairJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = kRepairLockUnavailable,
        .lock = kRepairLockUnavailable,
        .resident = "Native repair resident limit or duplicate project",
        .mismatch = "Native repair owner/job mismatch",
        .cancelled = "Native owned repair cancelled",
        .expired = "Native repair preview expired",
        .exhausted = "Native repair identity exhausted",
        .duplicate = "Duplicate native repair job identity",
        .begin_task = kRepairBeginFailed,
        .task = kRepairTaskFailed,
    };
    static constexpr OwnedIdentityRule identity{kOwnedRepairFirstId, OwnedExhaustion::safe_integer, 0,
                                                kSafeIdentityLimit};
};

using RepairRegistry = JobRegistry<RepairJob>;

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace repair_request {
struct Begin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    RepairPreset mode = RepairPreset::Balanced;
    bool fill_gaps = false;
};
struct Prepare { std::uint64_t job = 0; };
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace repair_request

using OwnedRepairRequest = std::variant<repair_request::Begin, ChunkRequest, repair_request::Prepare, RunRequest,
                                        repair_request::Apply, repair_request::Cancel>;

std::expected<OwnedRepairRequest, std::string> deserialize_owned_repair_request(const nlohmann::json& v,
                                                                                RepeatCursor at = {});

// The engine and the clock; tests replace either.
struct OwnedRepairServices {
    RepairCalculation calculation = build_smart_repair_proposal;
    MonotonicClock clock = steady_monotonic_clock();
};

using OwnedRepairStates = OwnedStepStates<RepairRegistry>;

// The live job (the registry lock held): owner, flag, then 120 s since begin. Changes nothing.
std::expected<JobEntry<RepairJob>*, std::string> lookup_repair_job(RepairRegistry& registry, std::string_view owner,
                                                                   std::uint64_t job, MonotonicInstant now);
// Takes the caller's job out of `Repairs` and of FilledJobs (cancel, every apply, every failed
// step); an unknown or foreign job, or a poisoned registry, changes nothing.
void lock_repair_jobs(const OwnedRepairStates& states, std::string_view owner, std::uint64_t job);

// Begin's steps once the project's repair context is captured, under the registry lock: resident
// rule, the job's identity (spent before the frame is read, so a refusal below still advances the
// counter: "Missing native repair width", "Missing native repair height"), the frame, the upload
// declaration, the run settings and the reply. Nothing is listed; the caller registers the job.
std::expected<OwnedBeginStep<RepairJob>, std::string> prepare_repair_job(RepairRegistry& registry,
                                                                         EditingSource context,
                                                                         const repair_request::Begin& begin,
                                                                         MonotonicInstant now);

// The frame the page renders into, its upload declared, and the run settings; as one blocking task.
std::expected<nlohmann::json, std::string> begin_owned_repair(const OwnedRepairStates& states, std::string_view owner,
                                                              const repair_request::Begin& begin,
                                                              const OwnedRepairServices& services);
// "chunk", in the command body; a failure keeps the job.
std::expected<void, std::string> append_owned_repair_chunk(const OwnedRepairStates& states, std::string_view owner,
                                                           const ChunkRequest& chunk, MonotonicInstant now);

enum class RepairMode : std::uint8_t { prepare, analyze, propose, apply };

// "prepare", "run" and "apply", as one blocking task: the text of {"ready": true}, of the analysis
// or preview reply, or of the session snapshot after the commit (written before it counts). The
// step an apply commits takes `label`, the page's name for it (step_label.hpp; one that breaks the
// rule is refused with "Unsupported native step label"); the other modes do not read it.
std::expected<JsonText, std::string> run_owned_repair_task(const OwnedRepairStates& states,
                                                           std::string_view owner, std::uint64_t job,
                                                           RepairMode mode, const OwnedRepairServices& services,
                                                           const std::optional<std::string>& label = {});

}  // namespace corv
