#pragma once
// The sizing job: writes one stone size (or none: the owner's default) into the selected stones of
// an owned (mixed) project. "begin" checks the selection, protection and palette against the
// session's owner model; "preview" writes the size into a copy of the stones and inspects the whole
// layout for cutting-hole clearance; "apply" inspects the stored copy once more and commits it as
// one undoable transaction under the revision the job began with; "cancel" ends the job. Centres,
// counts and colours never change. Registry `SizeEdits`, identities from 8,000,000,000,001,
// contract "owned-sizes-g157-v1".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/stone_sizes.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "document/owner_model.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "project/project_requests.hpp"

namespace corv {

inline constexpr std::string_view kOwnedSizesAlgorithm = "owned-sizes-g157-v1";
inline constexpr std::uint64_t kOwnedSizesFirstId = 8'000'000'000'001ULL;
inline constexpr std::uint64_t kOwnedSizesCounterCap = 999'999'999'999ULL;
inline constexpr std::size_t kMaxSizingStones = 50'000;
inline constexpr std::size_t kMaxSizingLayers = 8;
inline constexpr std::size_t kMaxSizingMetadataBytes = 16'000'000;

inline constexpr std::string_view kSizingLockUnavailable = "Native sizing lock unavailable";
inline constexpr std::string_view kSizingCancelled = "Native mixed sizing cancelled";
inline constexpr std::string_view kSizingBeginFailed = "Native sizing begin failed";
inline constexpr std::string_view kSizingTaskFailed = "Native sizing task failed";

// The stored result of the one preview.
struct SizePreview {
    DocumentOwnerModel model;  // as captured at begin
    SharedJson stones;         // the edited stone list
    std::vector<std::uint64_t> selected;
    std::vector<double> radii;
    SharedJson checks;         // the inspection report
    CancelFlag cancel;
};

// An entry of `SizeEdits`.
struct SizeEditJob {
    DocumentOwnerModel model;
    std::vector<std::uint64_t> selected;  // distinct, in request order
    std::optional<StoneSizeName> target;  // none: the stones take their owner's size
    bool busy = false;
    std::optional<SizePreview> preview;
};

struct SizeKind : OwnedJobIdentity<SizeEditJob, &SizeEditJob::model> {
    using State = SizeEditJob;
    static constexpr OwnedKindTexts texts{
        .begin_lock = kSizingLockUnavailable,
        .lock = kSizingLockUnavailable,
        .resident = "Native mixed sizing resident/duplicate limit",
        .mismatch = "Native mixed size owner/job mismatch",
        .cancelled = kSizingCancelled,
        .expired = "Native mixed size preview expired",
        .exhausted = "Native mixed sizing identities exhausted",
        .duplicate = "Duplicate native sizing job identity",
        .begin_task = kSizingBeginFailed,
        .task = kSizingTaskFailed,
    };
    static constexpr OwnedPreviewTexts preview_texts{
        .queued = "Native mixed size preview active or ready; no queue created",
        .unexpected = "Unexpected native mixed size result",
        .active = "Native mixed size work already active",
        .missing = "Preview native mixed sizes first",
    };
    static constexpr OwnedIdentityRule identity{kOwnedSizesFirstId, OwnedExhaustion::counter_cap,
                                                kOwnedSizesCounterCap};
};

using SizeRegistry = JobRegistry<SizeEditJob>;

// ---- the request ("internally tagged enum Request", tag "operation") ----
namespace sizes_request {
using Begin = SizesBegin;
using owned_request::Preview;
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace sizes_request

using SizesRequest = PreviewJobRequest<sizes_request::Begin>;

std::expected<SizesRequest, std::string> read_owned_sizes_request(const nlohmann::json& v, RepeatCursor at = {});

using OwnedSizesStates = OwnedStepStates<SizeRegistry>;

// Begin: the owner model, the three nested locks, the selection, protection, palette, radii and
// size checks, the identity. One blocking task.
std::expected<nlohmann::json, std::string> begin_owned_sizes(const OwnedSizesStates& states, std::string_view owner,
                                                             const SizesBegin& begin, MonotonicInstant now);

// Preview: the size written into a copy and the layout inspected, with no lock held. A failure ends
// the job. One blocking task.
std::expected<nlohmann::json, std::string> preview_owned_sizes(const OwnedSizesStates& states, std::string_view owner,
                                                               std::uint64_t job, const MonotonicClock& clock);

// Apply: the stored copy inspected again and committed; answers the session snapshot's text. The
// job ends whatever the outcome. One blocking task. The step takes `label`, the page's name for it
// (step_label.hpp; one that breaks the rule is refused with "Unsupported native step label").
std::expected<JsonText, std::string> apply_owned_sizes(const OwnedSizesStates& states, std::string_view owner,
                                                       std::uint64_t job, const MonotonicClock& clock,
                                                       const std::optional<std::string>& label = {});

// Cancel, a failed preview and every apply release the job: it leaves the registry with its flag
// raised and is unlisted from FilledJobs while the listing still holds that flag.
void release_owned_sizes_job(const OwnedSizesStates& states, std::string_view owner, std::uint64_t job);

}  // namespace corv
