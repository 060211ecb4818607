#pragma once
// The owned portrait job: turns the photograph of an open project into a portrait layout and
// commits it as one undoable change. The page begins a job on the session and revision it shows,
// uploads the framed 640 x 640 photo in base64 chunks, asks for a preview (the portrait generated,
// built into a complete replacement document and stored in the job), then applies the preview as
// one transaction or cancels it. Nothing in the project changes before apply.
//
// Locks are taken one at a time, each around one registry or session step, except generate's
// running-slot then cancellation-table pair. A poisoned lock answers that state's own sentence.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "owned/owned_portrait_begin.hpp"
#include "owned/owned_portrait_preview.hpp"
#include "owned/portrait_previews.hpp"
#include "portrait/package_settings.hpp"
#include "portrait/portrait_engine.hpp"
#include "portrait/portrait_jobs.hpp"
#include "portrait/portrait_request.hpp"

namespace corv {

inline constexpr std::string_view kPortraitSessionsUnavailable = "Native project unavailable";
inline constexpr std::string_view kPortraitPreviewUnavailable = "Portrait preview unavailable";
inline constexpr std::string_view kPortraitResultUnavailable = "Portrait result unavailable";
inline constexpr std::string_view kPortraitRuntimeUnavailable = "Portrait runtime unavailable";
inline constexpr std::string_view kPortraitOperationActive = "Wait for the active portrait/resource operation to finish";
inline constexpr std::string_view kPortraitGenerationBusy = "Native generation is busy";
inline constexpr std::string_view kPortraitGenerationUnfinished =
    "Portrait generation did not finish; existing project retained";
inline constexpr std::string_view kPortraitApplyUnfinished = "Portrait Apply did not finish";

// ---- the request (tag "operation") ----
namespace portrait_request {
struct Begin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    PortraitStoneSize size = PortraitStoneSize::SS10;
    std::string interpretation;
    std::string subject_kind;
    std::uint8_t shadow_lift = 0;
    Framing framing;
};
using Chunk = ChunkRequest;
using owned_request::Generate;
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace portrait_request

using OwnedPortraitRequest = ChunkedJobRequest<portrait_request::Begin>;

// Every member required; unknown tags, missing, duplicate or mistyped members are refused with the
// reader's own message.
std::expected<OwnedPortraitRequest, std::string> read_owned_portrait_request(const nlohmann::json& v,
                                                                             RepeatCursor at = {});

// What the preview task calls besides the states: the runtime check of generate, the asset folder
// of the installed package, the checked portrait, the builder's identity source, and the clock.
struct OwnedPortraitServices {
    std::function<std::expected<void, std::string>()> runtime_check;
    std::function<std::expected<std::filesystem::path, std::string>()> resolve_assets;
    std::function<std::expected<nlohmann::json, std::string>(const std::filesystem::path& assets,
                                                             PortraitRequest request, const CancelFlag& cancel,
                                                             const Framing& framing)>
        run_portrait;
    PortraitBuildHooks build;
    MonotonicClock clock = steady_monotonic_clock();
};

// The program's services: the runtime check, the package installed under the settings' root for
// the application `identifier`, and the checked portrait with the given engine setup.
OwnedPortraitServices program_portrait_services(std::string identifier,
                                                std::shared_ptr<const PortraitPackageSettings> settings,
                                                const PortraitEngineSetup& setup = default_engine_setup());

struct OwnedPortraitStates {
    DocumentSessionsState& sessions;
    PortraitRegistry& portraits;
    PortraitJobs& resources;
    FilledJobs& jobs;
};

// "begin": the job context captured from the session, then the begin under the registry lock.
std::expected<nlohmann::json, std::string> begin_owned_portrait_job(const OwnedPortraitStates& states,
                                                                    std::string_view owner,
                                                                    const portrait_request::Begin& begin,
                                                                    MonotonicInstant now);

// The begin's second half, for a context captured with the sessions lock given back since: the entry
// is stored under the registry lock, then the session is looked for once more. A session closed (or
// changed) in between ends the new job again with the look's sentence, so a close that ran between
// the two halves, and found no entry to end, leaves none behind.
std::expected<nlohmann::json, std::string> store_owned_portrait_begin(const OwnedPortraitStates& states,
                                                                      std::string_view owner,
                                                                      const portrait_request::Begin& begin,
                                                                      ActivationContext context,
                                                                      MonotonicInstant now);

// "chunk": the job, its session at the job's revision, the append; any failure ends the job.
std::expected<void, std::string> append_owned_portrait_chunk(const OwnedPortraitStates& states,
                                                             std::string_view owner, std::uint64_t job,
                                                             std::uint64_t offset, std::string_view chunk,
                                                             MonotonicInstant now);

// The preview task: the generation from the frame, the built preview, the session re-check and the
// stored result; answers the preview reply with "job" set. No lock is held while it generates.
std::expected<nlohmann::json, std::string> run_owned_portrait_preview(std::expected<OwnedPortraitJob, std::string> job,
                                                                      const OwnedPortraitStates& states,
                                                                      std::string_view owner, std::uint64_t session,
                                                                      std::uint64_t revision, std::uint64_t job_id,
                                                                      const OwnedPortraitServices& services);

// "generate": the checks that leave the job as it was, the registration in the running slot and the
// cancellation table, the preview task, the clean-up of both, and the end of the job on a failure of
// the task. Runs as one blocking task.
std::expected<nlohmann::json, std::string> generate_owned_portrait(const OwnedPortraitStates& states,
                                                                   std::string_view owner, std::uint64_t job,
                                                                   const OwnedPortraitServices& services);

// Called once the stored preview has been taken and before it is committed; tests use it to end
// the task abnormally at that point.
using PortraitApplyHook = std::function<void()>;

// The apply task: the stored preview committed as one transaction of the session at the job's
// revision; answers the session snapshot's text. The step takes `label`, the page's name for it
// (step_label.hpp; one that breaks the rule is refused with "Unsupported native step label").
std::expected<JsonText, std::string> apply_owned_portrait(const OwnedPortraitStates& states,
                                                          std::string_view owner, std::uint64_t job,
                                                          MonotonicInstant now,
                                                          const PortraitApplyHook& taken = {},
                                                          const std::optional<std::string>& label = {});

// "apply": the apply task, then the job ends whatever the outcome. Runs as one blocking task.
std::expected<JsonText, std::string> apply_owned_portrait_job(const OwnedPortraitStates& states,
                                                              std::string_view owner, std::uint64_t job,
                                                              MonotonicInstant now,
                                                              const PortraitApplyHook& taken = {},
                                                              const std::optional<std::string>& label = {});

}  // namespace corv
