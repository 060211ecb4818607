#pragma once
// The owned image job: regenerates the image stones of a retained mixed project at a new stone
// size and hole allowance ("begin"), or at the ones the image already has ("begin_current"), while
// its lettering stays. Begin asks the owner policy how the image may be regenerated, projects the
// project's source into the frame the page renders, and registers an owned generation job in
// `ImageGenerations`; the page uploads the frame in chunks; "generate" runs the image generation
// step with no lock held and stores its preview; "apply" re-checks the preview and commits it as
// one undoable transaction under the revision the job began with; "cancel" ends the job.
//
// Image jobs are generation jobs of their own registry: the generation kind's begin, start, chunk
// and store steps serve both. The page sees registry key + kImageJobIdOffset, and the job is listed
// in FilledJobs under that same id. Every failure of chunk, generate or apply ends the job.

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
#include "common/stone_sizes.hpp"
#include "common/typed_reader.hpp"
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "owned/portrait_previews.hpp"
#include "owned/owned_generation_job.hpp"
#include "owned/owned_image_projection.hpp"
#include "owned/owned_job_frame.hpp"
#include "project/project_requests.hpp"

namespace corv {

inline constexpr std::uint64_t kMinImagePageId = 10'000'000'000'000ULL;
// The first registry key refused: every page id (key + offset) stays below 2^53.
inline constexpr std::uint64_t kImageKeyLimit = kSafeIdentityLimit - kImageJobIdOffset;
inline constexpr std::size_t kMaxImageSnapshotBytes = 16'000'000;
inline constexpr std::size_t kMaxRegeneratedDocumentBytes = 60'000'000;

inline constexpr std::string_view kImageBeginLockUnavailable = "Native image generation lock unavailable";
inline constexpr std::string_view kImageBeginFailed = "Native image begin task failed";
inline constexpr std::string_view kInvalidImageJob = "Invalid native image job identity";
inline constexpr std::string_view kMissingImagePreparation = "Missing image preparation";

// An entry of `ImageGenerations`: a generation job.
struct ImageGenerationJob : GenerationJob {};

// The image job's own part, beside its generation entry under the same key.
struct ImageGenerationSide {
    std::uint64_t key = 0;
    ActivationContext context;
    std::optional<ImagePreview> preview;  // from generate until apply takes it
    // The completed owner-policy result: "options", "model", "preserveCurrent181" for begin_current.
    nlohmann::json policy;
    bool applying = false;
};

struct ImageKind : OwnedJobIdentity<ImageGenerationJob, &ImageGenerationJob::context> {
    using State = ImageGenerationJob;
    using Side = ImageGenerationSide;
    static constexpr std::uint64_t listed_offset = kImageJobIdOffset;
    static constexpr OwnedKindTexts texts{
        .begin_lock = kImageBeginLockUnavailable,
        .lock = kGenerationLockUnavailable,
        .resident = GenerationKind::texts.resident,
        .mismatch = kGenerationMismatch,
        .cancelled = kGenerationGone,
        .expired = kGenerationGone,
        .exhausted = "Native image identities exhausted",
        .duplicate = "Duplicate native image job identity",
        .begin_task = kImageBeginFailed,
        .task = kGenerationTaskFailed,
    };
    static constexpr OwnedIdentityRule identity{kOwnedGenerationFirstId, OwnedExhaustion::safe_integer, 0,
                                                kImageKeyLimit};
};

using ImageRegistry = OwnedRegistry<ImageKind>;

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace image_request {
struct Begin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    StoneSizeName target = StoneSizeName::SS10;
    double extra = 0;
};
using BeginCurrent = SessionBegin;
// The operations on a job read as the generation kind's.
using generation_request::Apply;
using generation_request::Cancel;
using generation_request::Chunk;
using generation_request::Generate;
}  // namespace image_request

using ImageRequest = std::variant<image_request::Begin, image_request::BeginCurrent, image_request::Chunk,
                                  image_request::Generate, image_request::Apply, image_request::Cancel>;
using OwnedImageBegin = std::variant<image_request::Begin, image_request::BeginCurrent>;

std::expected<ImageRequest, std::string> read_owned_image_request(const nlohmann::json& v, RepeatCursor at = {});

// The image generation step: the generation, the colours, the new stones' identities, the merge
// with the retained lettering, and the projection of the new document.
using ImageRegenerationStep =
    std::function<std::expected<ImageRegenerationResult, std::string>(ImageRegenerationInput input)>;

struct OwnedImageServices {
    ImageRegenerationStep regenerate;  // empty: generate answers "Owned generation task failed"
    MonotonicClock clock = steady_monotonic_clock();
};

using OwnedImageStates = OwnedStepStates<ImageRegistry>;

// ---- the begin preparation (no lock held) ----

// What a begin registers: the generation context read back from the projected source, the job's
// context and the completed policy result.
struct ProjectedImageSource {
    OwnedGenerationContext generation;
    ActivationContext context;
    nlohmann::json policy;
};

// "Native image snapshot exceeds16MB" above 16,000,000 encoded bytes.
std::expected<void, std::string> check_image_snapshot_size(std::size_t bytes);

// The preparation of either begin form on a captured context (Failures: kStudioLayersDropped for a
// project holding a Text and Effects layer, the snapshot limit, the owner policy's, the
// retained-image checks of begin_current, those of project_image_source).
std::expected<ProjectedImageSource, std::string> prepare_owned_image(ActivationContext context,
                                                                     const OwnedImageBegin& request);

// The base document the generation sees (the policy's options, no stones) opened in a private
// session, and its generation context read back. `document_text` is the captured document as
// written with its key order.
std::expected<ProjectedImageSource, std::string> project_image_source(ActivationContext context,
                                                                      nlohmann::json policy,
                                                                      std::string_view document_text);

// ---- the steps of the command ----

// The registry key of a page id, or kInvalidImageJob below kMinImagePageId.
std::expected<std::uint64_t, std::string> image_registry_key(std::uint64_t page_id);

// Both begin forms, as one blocking task: capture, preparation, then the frame's begin.
std::expected<nlohmann::json, std::string> begin_owned_image(const OwnedImageStates& states, std::string_view owner,
                                                             const OwnedImageBegin& request, MonotonicInstant now);

// The live job's session and revision (registry lock held by the caller).
std::expected<OwnedProjectRef, std::string> image_job_session(ImageRegistry& registry, std::string_view owner,
                                                              std::uint64_t page_id, MonotonicInstant now);

// "chunk": the project re-check and the append; a failure ends the job.
std::expected<void, std::string> append_image_chunk(const OwnedImageStates& states, std::string_view owner,
                                                    std::uint64_t page_id, std::uint64_t offset,
                                                    std::string_view chunk, MonotonicInstant now);

// The work record of a generate (registry lock held by the caller): "Missing image preparation",
// "Native image preview ready/applying; no queue created", then the generation start's sentences.
std::expected<ImageRegenerationInput, std::string> start_image_generation(ImageRegistry& registry,
                                                                          std::string_view owner,
                                                                          std::uint64_t page_id,
                                                                          MonotonicInstant now);

// Records a generate's result and answers its reply (registry lock held by the caller).
std::expected<nlohmann::json, std::string> store_image_preview(ImageRegistry& registry, std::string_view owner,
                                                               std::uint64_t page_id, ImageRegenerationResult result,
                                                               MonotonicInstant now);

// Moves the preview out for apply and marks the job applying (registry lock held by the caller):
// "Missing image preparation", "Native image application already active", "Preview native image
// regeneration first".
std::expected<ImagePreview, std::string> take_image_preview(ImageRegistry& registry, std::string_view owner,
                                                            std::uint64_t page_id, MonotonicInstant now);

// "Native regenerated document exceeds60MB" above 60,000,000 encoded bytes.
std::expected<void, std::string> check_regenerated_document_size(std::size_t bytes);

// What apply commits: the record the portrait's apply commits too (portrait_previews.hpp).
using ImageCommit = OwnedDocumentCommit;

// The checks of a stored preview before it is committed, no lock held: the flag, a fresh
// projection that passes completely ("Final native mixed image geometry refused"), the encoded
// size, the save check, the flag again.
std::expected<ImageCommit, std::string> check_image_apply(ImagePreview preview);

enum class ImageStep : std::uint8_t { generate, apply };

// "generate" and "apply", each as one blocking task, answering the reply's text (apply's is the
// session snapshot's, written before the commit counts). apply ends the job whatever the outcome;
// its step takes `label`, the page's name for it (step_label.hpp; one that breaks the rule is
// refused with "Unsupported native step label"), which generate does not read.
std::expected<JsonText, std::string> run_owned_image_step(const OwnedImageStates& states,
                                                          std::string_view owner, ImageStep step,
                                                          std::uint64_t page_id,
                                                          const OwnedImageServices& services,
                                                          const std::optional<std::string>& label = {});

// "cancel", and the end of a job after a failed step or an apply: removes the caller's job (its
// generation entry, its own part and its FilledJobs listing). Anything unknown changes nothing.
void take_out_image_job(const OwnedImageStates& states, std::string_view owner, std::uint64_t page_id);

}  // namespace corv
