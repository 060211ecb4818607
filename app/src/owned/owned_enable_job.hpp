#pragma once
// The activation job: switches an open project from uniform to owned (mixed) editing. "begin"
// captures the project context against a session and revision; "preview" runs the activation with
// no lock held and stores its result; "apply" checks the stored result once more and commits the
// activated document as one undoable transaction under the revision the job began with; "cancel"
// ends the job. Registry `EnableEdits`, identities from 9,000,000,000,001, contract
// "owned-enable-g158-v1". A job lives 120 s from its begin, serves one preview and one apply, and
// ends after every apply and every failed preview.

#include <cstddef>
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
#include "document/activation_context.hpp"
#include "document/document_sessions.hpp"
#include "owned/owned_enable_core.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "project/project_requests.hpp"

namespace corv {

inline constexpr std::string_view kOwnedEnableAlgorithm = "owned-enable-g158-v1";
inline constexpr std::uint64_t kOwnedEnableFirstId = 9'000'000'000'001ULL;
inline constexpr std::uint64_t kOwnedEnableCounterCap = 999'999'999'999ULL;
inline constexpr std::size_t kMaxActivationSnapshotBytes = 16'000'000;
inline constexpr std::size_t kMaxActivatedProjectBytes = 60'000'000;

inline constexpr std::string_view kEnableLockUnavailable = "Native activation lock unavailable";
inline constexpr std::string_view kEnableBeginFailed = "Native activation begin failed";
inline constexpr std::string_view kEnableTaskFailed = "Native activation task failed";

// An entry of `EnableEdits`.
struct EnableEditJob {
    ActivationContext context;
    bool busy = false;                     // a preview or an apply holds the job's work
    std::optional<EnablePreview> preview;  // stored by a successful preview, taken by apply
};

struct EnableKind : OwnedJobIdentity<EnableEditJob, &EnableEditJob::context> {
    using State = EnableEditJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = kEnableLockUnavailable,
        .lock = kEnableLockUnavailable,
        .resident = "Native mixed activation resident/duplicate limit",
        .mismatch = "Native mixed activation owner/job mismatch",
        .cancelled = kActivationCancelled,
        .expired = "Native mixed activation preview expired",
        .exhausted = "Native mixed activation identities exhausted",
        .duplicate = "Duplicate native activation job identity",
        .begin_task = kEnableBeginFailed,
        .task = kEnableTaskFailed,
    };
    static constexpr OwnedPreviewTexts preview_texts{
        .queued = "Native mixed activation preview active or ready; no queue created",
        .unexpected = "Unexpected native mixed activation result",
        .active = "Native mixed activation work already active",
        .missing = "Preview native mixed activations first",
    };
    static constexpr OwnedIdentityRule identity{kOwnedEnableFirstId, OwnedExhaustion::counter_cap,
                                                kOwnedEnableCounterCap};
};

using EnableRegistry = JobRegistry<EnableEditJob>;

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace enable_request {
using Begin = SessionBegin;
using owned_request::Preview;
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace enable_request

using EnableRequest = PreviewJobRequest<enable_request::Begin>;

std::expected<EnableRequest, std::string> read_owned_enable_request(const nlohmann::json& v, RepeatCursor at = {});

// The activation run the preview calls (tests hold it to change the project meanwhile).
using EnableRun = std::function<std::expected<EnablePreview, std::string>(const ActivationContext&, const CancelFlag&)>;

struct OwnedEnableServices {
    MonotonicClock clock = steady_monotonic_clock();
    EnableRun run = run_owned_enable;
};

using OwnedEnableStates = OwnedStepStates<EnableRegistry>;

// Begin: capture, the three nested locks, the snapshot size, the identity. One blocking task.
std::expected<nlohmann::json, std::string> begin_owned_enable(const OwnedEnableStates& states, std::string_view owner,
                                                              std::uint64_t session, std::uint64_t revision,
                                                              MonotonicInstant now);

// Preview: the activation run with no lock held, then the stored result and its reply. A failure
// ends the job. One blocking task.
std::expected<nlohmann::json, std::string> preview_owned_enable_job(const OwnedEnableStates& states,
                                                                    std::string_view owner, std::uint64_t job,
                                                                    const OwnedEnableServices& services);

// Apply: the stored result checked again and committed; answers the session snapshot's text. The
// job ends whatever the outcome. One blocking task. The step takes `label`, the page's name for it
// (step_label.hpp; one that breaks the rule is refused with "Unsupported native step label").
std::expected<JsonText, std::string> apply_owned_enable(const OwnedEnableStates& states, std::string_view owner,
                                                        std::uint64_t job, const MonotonicClock& clock,
                                                        const std::optional<std::string>& label = {});

// Cancel: takes the caller's job out; an unknown or foreign identity changes nothing.
void lock_enable_jobs(const OwnedEnableStates& states, std::string_view owner, std::uint64_t job);

// The final checks of apply, with no lock held: the stored and a fresh inspection, the encoded size
// and the save validation of the activated document. Yields its encoded length.
std::expected<std::size_t, std::string> finish_enable_apply(const EnablePreview& preview);

// "Native activated project exceeds 60MB" above kMaxActivatedProjectBytes.
std::expected<void, std::string> check_activated_project_size(std::size_t bytes);

}  // namespace corv
