#pragma once
// The owned generation job: regenerates the whole stone layout of an open project from its
// artwork. The job begins against a session and revision and declares a source upload of the frame
// the host chose; the page uploads the rendered frame in chunks; "generate" runs the generation core
// with no lock held and stores its result as a preview that changes nothing; "apply" commits the
// preview as one undoable transaction under the revision the job began with; "cancel" ends it.
// The reference kind of the owned job frame: registry `Generations`, identities from
// 4,000,000,000,001, contract "owned-generation-g143-v1".

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/typed_reader.hpp"
#include "common/upload_registry.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_generation_core.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"

namespace corv {

inline constexpr std::string_view kOwnedGenerationAlgorithm = "owned-generation-g143-v1";
inline constexpr std::uint64_t kOwnedGenerationFirstId = 4'000'000'000'001ULL;

inline constexpr std::string_view kGenerationMismatch = "Owned generation owner/job mismatch";
inline constexpr std::string_view kGenerationGone = "Owned generation cancelled or expired";
inline constexpr std::string_view kGenerationBeginFailed = "Owned source begin task failed";

// An entry of `Generations`.
struct GenerationJob {
    OwnedGenerationContext context;
    std::string engine;                   // chosen at begin
    std::optional<PendingUpload> upload;  // declared at begin; taken when the computation starts
    SharedJson preview;                   // the stored generation result
    // The engine's final grid inspection of the preview's layout, when it kept one (for the apply).
    std::shared_ptr<const KnownGridInspection> final_inspection;
    bool running = false;
};

struct GenerationKind {
    using State = GenerationJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = kGenerationLockUnavailable,
        .lock = kGenerationLockUnavailable,
        .resident = "Owned generation resident limit or duplicate project",
        .mismatch = kGenerationMismatch,
        .cancelled = kGenerationGone,
        .expired = kGenerationGone,
        .exhausted = "Native generation identity exhausted",
        .duplicate = "Duplicate native job identity",
        .begin_task = kGenerationBeginFailed,
        .task = kGenerationTaskFailed,
    };
    static constexpr OwnedIdentityRule identity{kOwnedGenerationFirstId, OwnedExhaustion::safe_integer, 0,
                                                kSafeIdentityLimit};
    static const std::string& owner(const State& s) { return s.context.owner; }
    static std::uint64_t session(const State& s) { return s.context.session; }
    static std::uint64_t revision(const State& s) { return s.context.revision; }
};

using GenerationRegistry = JobRegistry<GenerationJob>;

// ---- the steps of a generation job that the image kind shares (its state derives from
// GenerationJob); each works on one entry with the registry lock held by the caller ----

// The engine of a begin, from the context's mode: "Corvenstead selects the engine for this mode."
// when the page names one, else the mode's contract or its refusal.
std::expected<std::string_view, std::string> choose_owned_generation_engine(const OwnedGenerationContext& context,
                                                                            const std::optional<std::string>& engine);

// Fills a new job `id`: its context, engine and the declared upload of the source frame its options
// call for; answers the begin reply. Failures: "Missing native width", "Missing native height",
// "Unsupported native source settings", the upload's.
std::expected<nlohmann::json, std::string> fill_owned_generation_job(GenerationJob& job,
                                                                     OwnedGenerationContext context,
                                                                     std::string_view engine, std::uint64_t id,
                                                                     MonotonicInstant now);

// The begin step of a generation job in the kind's registry: engine, resident rule, identity, the
// job itself.
template <class Kind>
std::expected<OwnedBeginStep<typename Kind::State>, std::string> begin_owned_generation_job(
    OwnedRegistry<Kind>& registry, OwnedGenerationContext context, const std::optional<std::string>& engine,
    MonotonicInstant now) {
    auto chosen = choose_owned_generation_engine(context, engine);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (auto resident = check_owned_resident<Kind>(registry, context.owner, context.session); !resident)
        return std::unexpected(std::move(resident.error()));
    auto id = next_owned_identity(registry.counter, Kind::identity, Kind::texts.exhausted);
    if (!id) return std::unexpected(std::move(id.error()));
    auto job = std::make_shared<typename Kind::State>();
    auto reply = fill_owned_generation_job(*job, std::move(context), *chosen, *id, now);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return OwnedBeginStep<typename Kind::State>{*id, std::move(job), std::move(*reply)};
}

// The run of a live job `id` whose flag and last activity are given: "Native generation already
// running or ready", "Missing native source upload", the upload completion's sentences. The upload
// is taken even when finishing it fails; the job is then running.
std::expected<GenerationRun, std::string> start_owned_generation_run(GenerationJob& job,
                                                                     MonotonicInstant last_activity,
                                                                     const CancelFlag& cancel, std::uint64_t id,
                                                                     MonotonicInstant now);

// Records a run's result as the job's preview: "Unexpected native generation result" unless the job
// is running with none stored, "No stones fit this source/frame; native project retained" unless
// "stones" holds 1 to 50,000 entries. Clears running and renews the last activity; answers the
// stored result.
std::expected<SharedJson, std::string> store_generation_preview(GenerationJob& job, nlohmann::json result,
                                                                MonotonicInstant& last_activity,
                                                                MonotonicInstant now);

// One chunk of the pending source upload: "Native source upload already consumed" once generate
// took it, else the bounded chunk rule's sentences.
std::expected<void, std::string> append_generation_chunk(GenerationJob& job, std::uint64_t offset,
                                                         std::string_view chunk, MonotonicInstant now);

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace generation_request {
struct Begin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    std::string color;
    std::optional<std::string> engine;
};
struct BeginConfigured {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    std::optional<std::string> engine;
};
using Chunk = ChunkRequest;
using owned_request::Generate;
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace generation_request

using GenerationRequest =
    std::variant<generation_request::Begin, generation_request::BeginConfigured, generation_request::Chunk,
                 generation_request::Generate, generation_request::Apply, generation_request::Cancel>;

// The operation must be a string naming one of the six; the other keys are exactly the variant's.
std::expected<GenerationRequest, std::string> read_owned_generation_request(const nlohmann::json& v,
                                                                            RepeatCursor at = {});

// The project authority's step that checks a stored preview against the session and builds the
// transaction that replaces the layout (sessions lock held by the caller).
// It may take `preview` and give back in it what it leaves for the caller to free; `final_inspection`
// is the job's (see GenerationJob).
using GenerationApplyStep = std::function<std::expected<ProjectTransaction, std::string>(
    DocumentSessions& sessions, const OwnedGenerationContext& context, SharedJson& preview, const CancelFlag& cancel,
    std::shared_ptr<const KnownGridInspection> final_inspection)>;

// What the job's steps call besides the frame.
struct OwnedGenerationServices {
    GenerationEngines engines;
    GenerationApplyStep apply;
    MonotonicClock clock = steady_monotonic_clock();
};

using OwnedGenerationStates = OwnedStepStates<GenerationRegistry>;

// Both begin forms: "begin" gives the colour, "begin_configured" none. Runs as one blocking task.
std::expected<nlohmann::json, std::string> begin_owned_generation(const OwnedGenerationStates& states,
                                                                  std::string_view owner, std::uint64_t session,
                                                                  std::uint64_t revision,
                                                                  std::optional<std::string_view> color,
                                                                  const std::optional<std::string>& engine,
                                                                  MonotonicInstant now);

// "chunk": the project re-check and the append; a failure ends the job. Runs in the command body.
std::expected<void, std::string> append_owned_generation_chunk(const OwnedGenerationStates& states,
                                                               std::string_view owner, std::uint64_t job,
                                                               std::uint64_t offset, std::string_view chunk,
                                                               MonotonicInstant now);

// "generate": start, the core with no lock held, the session re-check, the stored preview; a failure
// ends the job. Runs as one blocking task. Answers the reply's JSON text, as a command answers the
// reply value.
std::expected<std::string, std::string> generate_owned_generation(const OwnedGenerationStates& states,
                                                                  std::string_view owner, std::uint64_t job,
                                                                  const OwnedGenerationServices& services);

// What an apply leaves for its caller to free after answering: the ended job (with the project's
// stones it captured at begin), what is left of its stored preview once the apply took its stones,
// and the members the commit replaced in the document (its previous stones).
struct EndedGeneration {
    std::shared_ptr<GenerationJob> job;
    SharedJson preview;
    ReplacedValues replaced;
};

// "apply": the stored preview committed under the job's revision; answers the session snapshot's
// text. The job ends whatever the outcome. Runs as one blocking task. What it leaves to free goes to
// `ended`; without it, it is freed before the answer. The step takes `label`, the page's name for
// it (step_label.hpp; one that breaks the rule is refused with "Unsupported native step label").
std::expected<JsonText, std::string> apply_owned_generation(const OwnedGenerationStates& states,
                                                            std::string_view owner, std::uint64_t job,
                                                            const OwnedGenerationServices& services,
                                                            EndedGeneration& ended,
                                                            const std::optional<std::string>& label = {});
std::expected<JsonText, std::string> apply_owned_generation(const OwnedGenerationStates& states,
                                                            std::string_view owner, std::uint64_t job,
                                                            const OwnedGenerationServices& services);

// "cancel": takes the caller's job out (an unknown or foreign identity changes nothing).
void cancel_owned_generation_job(const OwnedGenerationStates& states, std::string_view owner, std::uint64_t job);

// The live-job lookup of the generation kind (registry lock held by the caller).
std::expected<JobEntry<GenerationJob>*, std::string> take_owned_generation_job(GenerationRegistry& registry,
                                                                               std::string_view owner,
                                                                               std::uint64_t job,
                                                                               MonotonicInstant now);
// Taking a generation job out of its registry and of FilledJobs; gives back its state.
std::shared_ptr<GenerationJob> find_owned_generation_job(GenerationRegistry& registry, FilledJobs& jobs,
                                                         std::string_view owner, std::uint64_t job);

// The chunk step proper (registry lock held by the caller): live lookup, the pending upload, the
// bounded append.
std::expected<void, std::string> append_generation_source_chunk(GenerationRegistry& registry, std::string_view owner,
                                                                std::uint64_t job, std::uint64_t offset,
                                                                std::string_view chunk, MonotonicInstant now);

}  // namespace corv
