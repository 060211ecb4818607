#pragma once
// The three computations of an owned repair job, each run with no lock held on copies the job
// hands out: the repair source built from the uploaded frame (for a retained mixed project from
// the image layer only, so Smart Repair never treats lettering as repairable), the analysis or
// proposal (a mixed proposal gets hole sizes for its added stones and the verdict of the geometry
// check), and the gate an apply passes before the project authority writes the proposal.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/source_request.hpp"
#include "common/job_registry.hpp"
#include "common/text_list.hpp"
#include "common/typed_reader.hpp"
#include "owned/mixed_repair_model.hpp"
#include "repair/smart_repair_sessions.hpp"
#include "repair/smart_repair_settings.hpp"

namespace corv {

inline constexpr std::string_view kOwnedRepairCancelled = "Native owned repair cancelled";

// What "prepare" hands the source step: the job's settings (options) and colour settings, the
// layers, the finished upload (its pixels in `rgba`) and, for a mixed project, the model.
struct RepairPreparePayload {
    CancelFlag cancel;
    SharedJson options;
    SharedJson color_settings;
    SharedJson layers;
    SourcePreparationRequest source;
    std::optional<MixedRepairModel> model;
    std::vector<std::string> scatter_layers;  // the project's Scatter layers (EditingSource)
};

// The Smart Repair settings record of the job (it carries the hole radius given to added stones),
// or the first refusal: "Native owned repair cancelled", "Invalid native repair preview policy",
// "Missing mixed source color", and the sentences of the source preparation and Smart Repair.
std::expected<std::shared_ptr<const SmartRepairSettings>, std::string> prepare_owned_repair_source(
    RepairPreparePayload payload);

// What "run" and "apply" hand the engine steps: the repair stones (N of them), the model of a
// mixed project, the prepared settings record, the run settings of the job and, when the job
// wrote them as it began, the stones' identities (collect_repair_identities on `stones`).
struct RepairEnginePayload {
    CancelFlag cancel;
    SharedJson stones;
    std::optional<MixedRepairModel> model;
    std::shared_ptr<const SmartRepairSettings> settings;
    SharedJson run_settings;
    std::shared_ptr<const std::expected<TextList, std::string>> identities = nullptr;
};

// The identities of a job's repair stones (collect_repair_identities on them, a failure
// included), for RepairEnginePayload::identities.
std::shared_ptr<const std::expected<TextList, std::string>> write_repair_identities(const SharedJson& stones);

// Smart Repair's analysis ("analyze") or proposal ("propose"). A mixed proposal's added stones get
// "holeDiameter" (twice the settings' hole radius) and the result "mixedGeometry176": {"pass":
// true} or {"pass": false, "reason"}; a failed geometry check is an answer, not a failure.
std::expected<nlohmann::json, std::string> dispatch_owned_repair(const RepairEnginePayload& payload, bool propose,
                                                                 const RepairCalculation& calculation);

// The stored proposal checked once more before apply: it changes something, keeps the job's stones
// first, Smart Repair validates it against the job's identities, and the exact geometry holds
// (precision inspection for a uniform project, the mixed geometry check otherwise). Answers the
// proposal's stones for the project authority.
std::expected<SharedJson, std::string> validate_owned_repair_apply(const RepairEnginePayload& payload,
                                                                   const nlohmann::json& preview,
                                                                   const RepairCalculation& calculation);

}  // namespace corv
