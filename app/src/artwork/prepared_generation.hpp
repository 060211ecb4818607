#pragma once
// Generation on a prepared source: the layout engine chosen by mode (the next-generation filled
// engine for fill and silhouette; contour rows or outline rings through the prepared finaliser),
// the attribution of the stones to the source's colours, the final colour policies and the exact
// finalisation on the 0.0001 mm grid. Every step here runs with the prepared-source registry lock
// held by the caller, so two generations never run at once; the source's pixels and mask are lent
// to the engines for the call and stay with the source.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "artwork/prepared_sources.hpp"
#include "common/typed_reader.hpp"
#include "filled/field_fill_engine.hpp"
#include "filled/lattice_fill.hpp"
#include "studio/studio_records.hpp"

namespace corv {

inline constexpr std::string_view kEngineOutline = "outline_v265";
inline constexpr std::string_view kEngineContour = "gm06-v5-final-native-rect-v1";
inline constexpr std::string_view kEngineFilled = "nextgen_v5";
inline constexpr std::string_view kPreparedEngineUnavailable = "Approved generation engine is unavailable.";
inline constexpr std::string_view kGenerationModeUnavailable = "This generation mode is unavailable for this source.";
inline constexpr std::string_view kEffectsNeedPreview = "Effect recipes require a detached lettering preview.";
inline constexpr std::string_view kDetachedPreviewPrefix = "text-preview-";
inline constexpr std::string_view kOutlineEditorContract = "prepared-native-outline-editor70z-v1";
inline constexpr std::string_view kContourEditorContract = "prepared-native-contour-editor70z-v1";
inline constexpr std::string_view kContourResearchAlgorithm = kEngineContour;
inline constexpr double kDefaultFilledDetail = 65.0;

// The engine of the mode ("outline" -> outline, "contour" -> contour, "fill" and "silhouette" ->
// filled), or "This generation mode is unavailable for this source.". The texts are constants.
std::expected<std::string_view, std::string> engine_contract_for_mode(std::optional<std::string_view> mode);

// The job values a finalisation works with (copied from the job record).
struct PreparedJobParams {
    std::string math_profile;
    nlohmann::json physical;   // the job's options
    nlohmann::json settings;   // the job's source colour settings
    bool enabled57b = false;
    bool enabled60 = false;
    bool isolation = false;
};

PreparedJobParams prepared_job_params(const PreparedJobRecord& job);

// The layout of the source's mode before its colours are settled: contour rows or outline rings
// (finalised exactly), or, for any other mode, the filled layout. The source keeps its buffers
// whatever the outcome.
std::expected<nlohmann::json, std::string> generate_prepared_layout(PreparedSourceTable& table, std::uint64_t handle,
                                                                    const Identity& identity, bool isolation);

// The checks of a precision "finalize" reply: its final pass, and for frozen contour geometry every
// position kept exactly (an integer never equals a float).
std::expected<void, std::string> check_finalized_geometry(const nlohmann::json& reply, const nlohmann::json& checked);

// The exact precision pass over a generated reply's stones; refuses a result that does not validate,
// or whose frozen contour geometry the pass would move.
std::expected<nlohmann::json, std::string> finalize_prepared_generation(PreparedSourceTable& table,
                                                                        std::uint64_t handle,
                                                                        const Identity& identity,
                                                                        nlohmann::json reply);

// The whole prepared job: profile check, layout, attribution, final colour policies, finalisation,
// the job's expiry, and the editor stamp.
std::expected<nlohmann::json, std::string> finalize_prepared_job_r21(PreparedSourceTable& table, std::uint64_t handle,
                                                                     const Identity& identity,
                                                                     const PreparedJobParams& job,
                                                                     const CancelFlag& cancel,
                                                                     MonotonicInstant started);

// The blocking body of a generation: takes the registry lock for the whole engine run, then, when
// effects were given (an empty list included), composes them around the result with the source
// policy's `physical` record as geometry and sets the result's "effectLayers"; a composition failure
// drops the layout.
std::expected<nlohmann::json, std::string> run_prepared_generation(
    PreparedSourceRegistry& registry, std::uint64_t handle, const Identity& identity, const PreparedJobRecord& job,
    const std::optional<std::vector<EffectLayer>>& effects = std::nullopt);

// The checks the command makes before its task: the job record (copied under the job-table lock),
// its editor contract and the effects' detached-preview owner. Returns the copied record.
std::expected<PreparedJobRecord, std::string> check_prepared_generation(
    PreparedJobRegistry& jobs, const Identity& identity, const std::optional<std::vector<EffectLayer>>& effects);

}  // namespace corv
