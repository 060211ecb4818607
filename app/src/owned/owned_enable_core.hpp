#pragma once
// The computation behind the activation preview: checks that an open project can switch from
// uniform to owned (mixed) editing, gives every stone a stable identity and an owner (the image or
// a retained text object), builds the mixed model of stone sizes and hole geometry, runs the exact
// mixed-size inspection, computes the hole radii the page draws and builds the activated document
// with its key order. It reads the captured document only; nothing reaches the session until apply.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "common/typed_reader.hpp"
#include "document/activation_context.hpp"

namespace corv {

inline constexpr std::size_t kMaxActivationStones = 50'000;
inline constexpr std::size_t kMaxActivationLayers = 8;
// The highest identity number a retained stone may carry: two more stay safe integers for the page.
inline constexpr std::uint64_t kMaxRetainedStoneIdentity = 9'007'199'254'740'989ULL;
inline constexpr std::uint64_t kMaxAssignedStoneIdentity = 9'007'199'254'740'991ULL;

inline constexpr std::string_view kActivationCancelled = "Native mixed activation cancelled";

// The stored result of one activation run.
struct EnablePreview {
    ActivationContext context;
    SharedJson stones;            // the prepared stones, in order (an array)
    std::vector<double> radii;    // hole radius of every prepared stone, mm
    ProjectOrderTree order;       // the activated document's key order
    SharedJson document;          // the activated document
    SharedJson model;             // the mixed model
    SharedJson check;             // the inspection report
    CancelFlag cancel;
};

// Nothing, or kActivationCancelled when the flag is raised.
std::expected<void, std::string> check_activation_cancelled(const CancelFlag& cancel);

// The exact mixed-size inspection ("radius70a-v1", "inspect") of `stones` under `options` and the
// mixed `model`. "Invalid native activation geometry" when the request is refused; the
// inspection's own sentences pass through.
std::expected<nlohmann::json, std::string> preview_owned_enable(const nlohmann::json& options,
                                                                const nlohmann::json& stones,
                                                                const nlohmann::json& model,
                                                                const CancelFlag& cancel);

// Whether a report lets the preview be applied: "pass" true, "checked" equal to the stone count and
// "truncated" not true (absent counts as not truncated), as every passed and complete spacing
// inspection (mixed_report_passes_all).
bool activation_report_complete(const nlohmann::json& report, std::size_t stones);

// The whole activation run on the job's own copy of the context.
std::expected<EnablePreview, std::string> run_owned_enable(const ActivationContext& context,
                                                           const CancelFlag& cancel);

}  // namespace corv
