#pragma once
// The reviewed-colour job of a retained mixed project: "begin" fixes the whole-design colour policy
// and the artwork frame; in mode "original" the page uploads the rendered frame in chunks;
// "generate" recolours the free stones with no lock held and keeps the result; "apply" checks it
// once more and commits it as one undoable transaction under the revision the job began with;
// "cancel" ends it. A kind of the owned job frame: registry `ColorJobs`, identities from
// 13,000,000,000,001, contract "owned-colors-g169-v1". Every step after begin but cancel finds the
// job live (its own window, flag clear, less than 120 s since begin; nothing renews it).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "color/color_choice_records.hpp"
#include "common/byte_buffer.hpp"
#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "owned/declared_upload_job.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "owned/reviewed_color_work.hpp"

namespace corv {

inline constexpr std::uint64_t kOwnedColorsFirstId = 13'000'000'000'001ULL;
inline constexpr std::uint64_t kOwnedColorsUploadLimit = 4'000'000;  // bytes: 1000 x 1000 RGBA
inline constexpr std::size_t kOwnedColorsChunkBytes = 65'536;
inline constexpr std::uint64_t kOwnedColorsPreviewLimit = 16'000'000;  // bytes of preview JSON

inline constexpr std::string_view kColorJobMismatch = "Native reviewed color owner/job mismatch";
inline constexpr std::string_view kColorJobGone = "Native reviewed color job cancelled or expired";
inline constexpr std::string_view kColorBeginFailed = "Native reviewed color begin task failed";
inline constexpr std::string_view kColorPreparationActive = "Native reviewed color preparation already active";

// Whether the compact text the JSON library writes of `value` (its dump()) is at most `limit`
// bytes, found without writing it. Throws where that writer throws.
bool owned_colors_preview_fits(const nlohmann::json& value, std::size_t limit);

// An entry of `ColorJobs`. The entry's instant is when the job began; it is never renewed. The
// upload is the rendered preview frame.
struct ColorJob : DeclaredUploadJob {
    std::optional<OwnedColorsBegin> begun;      // until generate takes it
    std::shared_ptr<OwnedColorsResult> result;  // between a stored generate and apply
};

struct ColorKind : OwnedJobIdentity<ColorJob> {
    using State = ColorJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = "Native reviewed color generation lock unavailable",
        .lock = kGenerationLockUnavailable,
        .resident = "Native reviewed color resident/duplicate job limit",
        .mismatch = kColorJobMismatch,
        .cancelled = kColorJobGone,
        .expired = kColorJobGone,
        .exhausted = "Native reviewed color job identities exhausted",
        .duplicate = "Duplicate native reviewed color job identity",
        .begin_task = kColorBeginFailed,
        .task = kGenerationTaskFailed,
    };
    // Identities 13,000,000,000,001 to 13,999,999,999,999.
    static constexpr OwnedIdentityRule identity{.base = kOwnedColorsFirstId,
                                                .exhaustion = OwnedExhaustion::safe_integer,
                                                .limit = 14'000'000'000'000ULL};
};

using ColorJobRegistry = JobRegistry<ColorJob>;

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace colors_request {
struct Begin {
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    OwnedColorParams params;
};
using Chunk = ChunkRequest;
using owned_request::Generate;
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace colors_request

using OwnedColorsRequest = ChunkedJobRequest<colors_request::Begin>;

// The operation must name one of the five; the other keys are exactly the variant's.
std::expected<OwnedColorsRequest, std::string> read_owned_colors_request(const nlohmann::json& v,
                                                                         RepeatCursor at = {});

// Points where a test holds a step to change the world in between; empty in the program.
struct OwnedColorsHooks {
    std::function<void()> in_begin;      // inside the begin body, before the context is read
    std::function<void()> before_commit;  // after apply prepared its transaction, before the commit
};

struct OwnedColorsStates {
    DocumentSessionsState& sessions;
    FilledJobs& jobs;
    ColorJobRegistry& registry;
    std::atomic<bool>& preparing;  // one begin body at a time in the process
};

struct OwnedColorsServices {
    MonotonicClock clock = steady_monotonic_clock();
    OwnedColorsHooks hooks;
};

// Values a step is done with but has not released: the task that ran the step drops them after the
// answer, so that freeing a project's worth of JSON (the captured stones, the policy's copy of them)
// does not hold up the reply. Without a holder the step releases them itself.
struct OwnedColorsLeftovers {
    std::vector<std::shared_ptr<const void>> values;
};

// "begin": one body at a time (the preparation flag), the work of prepare_owned_colors with no lock
// held, then the registration under sessions, FilledJobs and ColorJobs. Runs as one blocking task.
std::expected<nlohmann::json, std::string> begin_owned_colors(const OwnedColorsStates& states, std::string_view owner,
                                                              std::uint64_t session, std::uint64_t revision,
                                                              const OwnedColorParams& params,
                                                              const OwnedColorsServices& services);

// "chunk": the project re-check and the bounded append; any failure ends the job. Runs in the
// command body.
std::expected<void, std::string> append_owned_colors_chunk(const OwnedColorsStates& states, std::string_view owner,
                                                           std::uint64_t job, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now);

// "generate": the recolouring with no lock held, the session re-check, the stored result; a failure
// ends the job. Runs as one blocking task.
std::expected<nlohmann::json, std::string> generate_owned_colors(const OwnedColorsStates& states,
                                                                 std::string_view owner, std::uint64_t job,
                                                                 const OwnedColorsServices& services,
                                                                 OwnedColorsLeftovers* leftovers = nullptr);

// "apply": the stored result checked again and committed; answers the session snapshot's text. The
// job ends whatever the outcome. Runs as one blocking task.
// The step takes `label`, the page's name for it (step_label.hpp; one that breaks the rule is
// refused with "Unsupported native step label").
std::expected<JsonText, std::string> apply_owned_colors(const OwnedColorsStates& states, std::string_view owner,
                                                        std::uint64_t job, const OwnedColorsServices& services,
                                                        OwnedColorsLeftovers* leftovers = nullptr,
                                                        const std::optional<std::string>& label = {});

// "cancel": takes the caller's job out (an unknown or foreign identity changes nothing).
void cancel_owned_colors(const OwnedColorsStates& states, std::string_view owner, std::uint64_t job);

// ---- the registry steps, each under the ColorJobs lock held by the caller ----

// The live job of `owner`: the mismatch or gone sentence otherwise. Never renews the job.
std::expected<JobEntry<ColorJob>*, std::string> find_color_job(ColorJobRegistry& registry, std::string_view owner,
                                                               std::uint64_t job, MonotonicInstant now);

// The bounded append: the job live and uploading, the offset the bytes so far, the chunk at most
// 87,384 characters of strict base64 of 1 to 65,536 bytes that fit the declared total.
std::expected<void, std::string> append_color_job_chunk(ColorJobRegistry& registry, std::string_view owner,
                                                        std::uint64_t job, std::uint64_t offset,
                                                        std::string_view chunk, MonotonicInstant now);

// What generate takes out of a ready job: the begin data, the pixels and the job's flag.
struct ColorUpload {
    OwnedColorsBegin begun;
    ByteBuffer pixels;
    CancelFlag cancel;
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};
std::expected<ColorUpload, std::string> take_color_upload(ColorJobRegistry& registry, std::string_view owner,
                                                          std::uint64_t job, MonotonicInstant now);

// Keeps a generated result in its working job and answers its preview with the job's identity.
std::expected<nlohmann::json, std::string> store_color_result(ColorJobRegistry& registry, std::string_view owner,
                                                              std::uint64_t job, OwnedColorsResult result,
                                                              MonotonicInstant now);

// Takes the stored result out for apply and marks the job working.
std::expected<std::shared_ptr<OwnedColorsResult>, std::string> take_color_result(ColorJobRegistry& registry,
                                                                                 std::string_view owner,
                                                                                 std::uint64_t job,
                                                                                 MonotonicInstant now);

// Under the sessions lock: whether the session still holds the very document value the result's
// job began from. A job's view holds that value, so a commit since (an edit, an undo) wrote a copy.
bool color_job_session_unchanged(DocumentSessions& sessions, const OwnedColorsResult& result);

// Takes a job out of ColorJobs and FilledJobs (its flag raised); takes its own locks, one at a time.
void with_color_jobs_locked(ColorJobRegistry& registry, FilledJobs& jobs, std::string_view owner, std::uint64_t job);

}  // namespace corv
