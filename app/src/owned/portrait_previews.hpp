#pragma once
// The owned portrait jobs kept between the calls of the project portrait command: one entry per
// job from its begin until it is applied, cancelled, expired or dropped after a failure. An entry
// holds the captured project, the framed photo while it is uploaded, the portrait settings and at
// last the built preview that apply commits. Every entry belongs to one window: it is found only by
// its job id together with its owner text. Entries expire 600 seconds after they were made (the
// entry's instant is its creation; nothing refreshes it).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "common/typed_reader.hpp"
#include "document/activation_context.hpp"
#include "portrait/portrait_framing.hpp"

namespace corv {

inline constexpr std::string_view kOwnedPortraitAlgorithm = "owned-portrait-g258-v1";
inline constexpr std::size_t kPortraitFrameBytes = kFrameBytes640;  // 640 x 640 x 3
inline constexpr std::size_t kMaxPortraitChunkText = 90'000;
inline constexpr std::size_t kMaxPortraitChunkBytes = 65'536;

inline constexpr std::string_view kPortraitPreviewGone = "Portrait preview expired or belongs to another window";
inline constexpr std::string_view kPortraitPreviewCancelled = "Portrait preview cancelled; project retained";
inline constexpr std::string_view kPortraitChunkTooLong = "Portrait source chunk exceeds limit";
inline constexpr std::string_view kPortraitUploadOutOfOrder = "Portrait source upload is out of order or incomplete";
inline constexpr std::string_view kPortraitFrameNotReady = "Portrait frame is incomplete or generation is already running";
inline constexpr std::string_view kPortraitGenerateFirst = "Generate and review the portrait before applying";
inline constexpr std::string_view kPortraitUnexpectedResult = "Unexpected portrait result";

// What the apply of an owned job that makes a whole new document commits (the portrait's and the
// image regeneration's): the context captured at begin, the new document with its key order, and a
// handle on the job's cancel flag.
struct OwnedDocumentCommit {
    ActivationContext context;
    ProjectOrderTree order;
    SharedJson document;
    CancelFlag cancel;
};
using PortraitPreviewCommit = OwnedDocumentCommit;

// The built preview: the commit and the reply the page draws.
struct OwnedPortraitPreviewResult {
    PortraitPreviewCommit commit;
    nlohmann::json reply;
};

// An entry of `Portraits`. Its creation instant and cancel flag are the registry entry's own.
struct RetainedPortraitPreview {
    ActivationContext context;
    std::string interpretation;
    std::string subject_kind;
    std::vector<std::uint8_t> frame;  // reserved at its final size at begin; moved out by generation
    std::optional<OwnedPortraitPreviewResult> result;
    nlohmann::json options;             // prepared at begin
    std::optional<nlohmann::json> model;  // only in the owned envelope
    Framing framing;
    bool started = false;
    std::uint8_t shadow_lift = 0;
};

// What a generation receives from its entry: copies of the settings, the frame itself and a
// second handle on the cancel flag.
struct OwnedPortraitJob {
    ActivationContext context;
    nlohmann::json options;
    std::optional<nlohmann::json> model;
    std::string interpretation;
    std::string subject_kind;
    Framing framing;
    std::uint8_t shadow_lift = 0;
    std::vector<std::uint8_t> frame;
    CancelFlag cancel;
};

using PortraitRegistry = JobRegistry<RetainedPortraitPreview>;
using PortraitEntry = JobEntry<RetainedPortraitPreview>;

// Every operation below but cancel_portrait_preview expects the registry lock held by the caller.

// Removes entries 600 seconds old or older (raising their flags) and entries whose flag is raised.
void sweep_portrait_previews(PortraitRegistry& registry, MonotonicInstant now);

// Sweeps, then the entry of `job` when its owner text is exactly `owner`, else kPortraitPreviewGone.
std::expected<PortraitEntry*, std::string> find_portrait_preview(PortraitRegistry& registry, std::string_view owner,
                                                                 std::uint64_t job, MonotonicInstant now);

std::expected<CancelFlag, std::string> portrait_preview_cancel_flag(PortraitRegistry& registry,
                                                                    std::string_view owner, std::uint64_t job,
                                                                    MonotonicInstant now);

// Appends one base64 chunk at `offset`: kPortraitChunkTooLong before decoding, the decoder's
// sentence, the find sentence, kPortraitPreviewCancelled, kPortraitUploadOutOfOrder.
std::expected<void, std::string> append_portrait_frame_chunk(PortraitRegistry& registry, std::string_view owner,
                                                             std::uint64_t job, std::uint64_t offset,
                                                             std::string_view chunk, MonotonicInstant now);

// Marks the entry started and moves its complete frame out: kPortraitFrameNotReady,
// kPortraitPreviewCancelled.
std::expected<OwnedPortraitJob, std::string> start_portrait_generation(PortraitRegistry& registry,
                                                                       std::string_view owner, std::uint64_t job,
                                                                       MonotonicInstant now);

// Stores a built preview and answers its reply with "job" set: kPortraitPreviewCancelled,
// kPortraitUnexpectedResult (the result is dropped on every refusal).
std::expected<nlohmann::json, std::string> store_portrait_preview_result(PortraitRegistry& registry,
                                                                         std::string_view owner, std::uint64_t job,
                                                                         OwnedPortraitPreviewResult result,
                                                                         MonotonicInstant now);

// Takes the stored preview out for apply (the entry stays): kPortraitPreviewCancelled,
// kPortraitGenerateFirst.
std::expected<PortraitPreviewCommit, std::string> take_portrait_preview(PortraitRegistry& registry,
                                                                        std::string_view owner, std::uint64_t job,
                                                                        MonotonicInstant now);

// Takes the lock itself: removes the caller's own entry and raises its flag. An unknown or foreign
// job, or a poisoned lock, changes nothing.
void cancel_portrait_preview(PortraitRegistry& registry, std::string_view owner, std::uint64_t job);

}  // namespace corv
