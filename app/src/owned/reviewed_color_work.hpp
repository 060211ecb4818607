#pragma once
// The work of a reviewed-colour job on a retained mixed project: what begin prepares (the policy
// the job will write, the stones the image colour policy may recolour, the artwork frame the page
// must upload), what generate computes (source colours sampled at the free stones or the earlier
// colours restored, the recoloured document as a plain value and as the ordered tree it is saved
// with, proved to differ only in colour members), the geometry gate that the job passes at begin,
// after generating and again before applying (the stones and palette are there, every hole passes
// the exact spacing check, the document as it would be saved passes the save check), and the
// in-process step of the image colour policy. Everything here works on the job's own copies with
// no lock held.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "color/color_choice_records.hpp"
#include "color/image_color_policy.hpp"
#include "common/byte_buffer.hpp"
#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "document/activation_context.hpp"
#include "project/owned_applies.hpp"

namespace corv {

inline constexpr std::string_view kReviewedColorsCancelled = "Native reviewed colors cancelled";
inline constexpr std::string_view kOwnedColorsAlgorithm = "owned-colors-g169-v1";
inline constexpr std::uint64_t kOwnedColorsSnapshotLimit = 16'000'000;  // bytes of document text

// What begin keeps in the job for generate.
struct OwnedColorsBegin {
    ActivationContext context;  // as captured at begin
    nlohmann::json config;      // the whole-design policy the job writes
    nlohmann::json input;       // the policy's prepare input but its stones, lent from `context`
    nlohmann::json prepared;    // its prepare result: `free`, `availableCap`
    std::uint64_t width = 0;    // the artwork frame in pixels
    std::uint64_t height = 0;
    std::uint64_t expected = 0;  // RGBA bytes the page uploads (0 in mode "legacy")
};

// The very values a passed layout check of generate read, held as they were: the document, the
// root of its order (whose children are shared and copied on write, so the same children are the
// same tree), the merged options, the stones' written text and the context's path and identity.
// The check is a function of these alone.
struct CheckedColorLayout {
    SharedJson document;
    ProjectOrderTree order;
    std::shared_ptr<const nlohmann::json> options;
    SharedJsonArrayPtr stones_text;
    std::vector<std::string> body_path;
    std::string owner;
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

// What generate hands back for the job to keep until apply.
struct OwnedColorsResult {
    ActivationContext context;  // as captured at begin
    ProjectOrderTree order;     // the recoloured document's key order
    SharedJson document;        // the recoloured document
    nlohmann::json preview;     // the reply, before the job adds its identity
    CancelFlag cancel;
    // The recoloured stones written once with their templates in `order` (none when they cannot be
    // written): the layout checks measure the document around them, and the apply hands them to the
    // session for its document text.
    SharedJsonArrayPtr stones_text;
    // What generate's check read (set once it passed).
    std::shared_ptr<const CheckedColorLayout> checked;
};

// Whether `result` still holds, value for value (by identity, never by content), what generate's
// passed check read: then that check, run again, reads the same values and gives the same verdict.
bool color_layout_check_covers(const OwnedColorsResult& result);

// The colour footprint of a named stone size (mm): the earlier nominal table, where SS16 and SS20
// are 4.0 and 4.8 rather than the calibrated catalog's. Nothing for a name outside the twelve.
std::optional<double> color_footprint_diameter(std::string_view size_name);

// The begin work after the context is captured and before the job is registered: the envelope and
// cap, the snapshot bound, the gate on the project as it is, the policy config (and profile in mode
// "original"), the source-colour clusters, the prepare step and the frame. Its failures are the
// sentences of those steps.
std::expected<OwnedColorsBegin, std::string> prepare_owned_colors(ActivationContext context,
                                                                  const OwnedColorParams& params);

// The recolouring of a begun job from the uploaded pixels (empty in mode "legacy"); polls `cancel`
// before each free stone and inside every engine. Takes the begin data: its prepare input becomes
// the finish step's. What the finish step leaves of that input goes to `retired` when given (the
// caller releases it later), else it is released here.
std::expected<OwnedColorsResult, std::string> generate_owned_colors_g169(
    OwnedColorsBegin begin, ByteBuffer pixels, const CancelFlag& cancel,
    std::vector<std::shared_ptr<const void>>* retired = nullptr);

// The stored result checked by the gate once more and made into the project authority's record.
// With `session_unchanged` (the session still holds the very document the job began from) and a
// result that generate's check covers, that check's verdict stands: the gate would read the same
// values again. Otherwise, after any change, the gate runs in full.
std::expected<OwnedDocumentJob, std::string> revalidate_color_result(const OwnedColorsResult& result,
                                                                     bool session_unchanged = false);

// The colour member `name` of the new stone at `index` when it must be written into the order
// tree: nullptr when the new stone lacks it or the old stone holds an equal value.
const nlohmann::json* changed_color_field(const nlohmann::json* value, const nlohmann::json& old_stones,
                                          std::size_t index, std::string_view name);

// The colour job's cancel point: nothing, or kReviewedColorsCancelled once the flag is raised.
std::expected<void, std::string> check_colors_cancelled(const CancelFlag& cancel);

// The hole radius (mm) of every stone of the document's body, in stone order, once the layout
// passes. The context gives the body path, the merged project options and the key order the
// document is saved with; `document` is the whole document (the captured one or a recoloured
// copy). Failures, in check order: kReviewedColorsCancelled, "Missing retained color records",
// "Missing retained color layers", the radius computation's, "Invalid reviewed color geometry",
// the spacing check's (its cancel sentence included), "Reviewed colors require valid complete
// cutting geometry" (a failing, cut-short or incomplete report), the ordered encoding's and the
// save check's.
// With `stones_text`, the written form of the document's body stones, the save check measures the
// document around that text (the same length and verdict); with `within_save_limit`, the caller has
// already shown the text of this very document (which it can write) within the save limit.
std::expected<std::vector<double>, std::string> validate_owned_colors_layout(
    const ActivationContext& context, const nlohmann::json& document, const CancelFlag& cancel,
    const SharedJsonArray* stones_text = nullptr, bool within_save_limit = false);

// One operation ("prepare" or "finish") of the image colour policy on `input`, with a token of
// the host's own that no marker in the input uses. The reply's `out` (null when it has none) or
// the policy's failure sentence; the flag is only read. The input is not copied: "prepare" leaves
// it as it was, "finish" takes its list for the result. `lent` are members of the input that lie
// in a document the caller holds (the design's stones), read there instead of copied in; "finish"
// copies a lent `list` into the input before it rewrites it.
std::expected<nlohmann::json, std::string> run_color_policy_step(std::string_view operation, nlohmann::json& input,
                                                                 const CancelFlag& cancel,
                                                                 LentPolicyMembers lent = {});
std::expected<nlohmann::json, std::string> run_color_policy_step(std::string_view operation, nlohmann::json&& input,
                                                                 const CancelFlag& cancel);

}  // namespace corv
