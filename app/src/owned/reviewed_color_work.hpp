#pragma once
// The work of a reviewed-colour job on a retained mixed project: the geometry gate that the job
// passes at begin, after generating and again before applying (the stones and palette are there,
// every hole passes the exact spacing check, the document as it would be saved passes the save
// check), and the in-process step of the image colour policy that recolours the free stones.
// Everything here works on the job's own copies with no lock held.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "document/activation_context.hpp"

namespace corv {

inline constexpr std::string_view kReviewedColorsCancelled = "Native reviewed colors cancelled";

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
std::expected<std::vector<double>, std::string> validate_owned_colors_layout(const ActivationContext& context,
                                                                             const nlohmann::json& document,
                                                                             const CancelFlag& cancel);

// One operation ("prepare" or "finish") of the image colour policy on `input`, with a token of
// the host's own that no marker in the input uses. The reply's `out` (null when it has none) or
// the policy's failure sentence; the flag is only read.
std::expected<nlohmann::json, std::string> run_color_policy_step(std::string_view operation, nlohmann::json input,
                                                                 const CancelFlag& cancel);

}  // namespace corv
