#pragma once
// The owned generation core: one run turns an uploaded source frame into a finished editor result
// with the engine chosen when the job began, then carries the project's manual and reviewed colours
// over onto the new stones. Two routes: the filled route (filled and silhouette modes on the
// next-generation filled engine) runs the source stage and the filled engine directly; the prepared
// route (outline and contour layouts, and the outline engine in any mode) drives the prepared-source
// pipeline inside a private registry that lives for the one call. The core never touches a project
// or a registry; the calling command stores and applies its result.
//
// The engines it calls are handed in as one GenerationEngines record, so the program wires the real
// ones once (owned_generation_engines.hpp) and tests can hold or replace a stage.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "artwork/prepared_generation.hpp"
#include "artwork/source_request.hpp"
#include "common/job_registry.hpp"
#include "common/written_stones.hpp"
#include "document/editing_source.hpp"
#include "document/rounded_profile.hpp"
#include "jobs/prepared_identity.hpp"
#include "jobs/prepared_source_request.hpp"

namespace corv {

// What an owned generation generates from, captured at begin (the project's editing source;
// `saved_colors` tells a run begun without a colour of its own, which then honours the saved
// settings' pending automatic colour choice).
using OwnedGenerationContext = EditingSource;


inline constexpr std::string_view kModeUnavailable = kGenerationModeUnavailable;
inline constexpr std::string_view kEngineUnavailable = kPreparedEngineUnavailable;

// One run of the core, consumed by the call.
struct KnownGridInspection;  // outline/precision_contract.hpp

struct GenerationRun {
    OwnedGenerationContext context;
    SourcePreparationRequest source;  // the finished upload: its declaration with the pixels attached
    std::string engine;
    MonotonicInstant started{};       // the job's last activity when the run starts
    CancelFlag cancel;
    std::uint64_t job = 0;
    // Where the filled engine's finalisation leaves its final grid inspection, when the caller
    // wants it kept for the apply.
    std::shared_ptr<KnownGridInspection> final_inspection;
    // The colour mode pending automatic colours resolve to on the prepared route; none: the mode
    // the source's colour analysis finds.
    std::optional<std::string> automatic_color_mode;
};


// The filled engine's inputs: the finished source (pixels, frame, physical settings, detail), the
// foreground mask of the source stage, the engine's colour settings, the job and its flag, and the
// time the source stage took.
struct FilledEngineCall {
    const SourcePreparationRequest& source;
    std::span<const std::uint8_t> mask;
    const nlohmann::json& color_settings;
    std::uint64_t job = 0;
    const CancelFlag& cancel;
    double source_ms = 0;
    std::shared_ptr<KnownGridInspection> final_inspection;  // see GenerationRun
    // Where the engine may leave what it wrote into its result's stones, for the manual workflow.
    WrittenStones* written = nullptr;
};

// What the prepared route hands to the finalisation of its prepared source.
struct PreparedFinalization {
    std::string math_profile;
    SharedJson options;
    SharedJson color_settings;
    bool precision = true;
    bool color = true;
    bool geometry = true;
};

// The prepared-source pipeline of one call: its private registry lives as long as this object.
class PreparedGenerationPipeline {
public:
    virtual ~PreparedGenerationPipeline() = default;
    // The source preparation record of the finished source (does not fail).
    virtual nlohmann::json source_preparation(const SourcePreparationRequest& source) = 0;
    // The colour analysis request of the typed assignment request (does not fail).
    virtual nlohmann::json color_analysis_request(const ColorAnalysisRequest& request) = 0;
    // Prepares the source under a new handle; the reply holds `handle` and `nativeSourceMS`.
    // The source's pixels move into the prepared source.
    virtual std::expected<nlohmann::json, std::string> create(const Identity& identity, SourcePreparationRequest source,
                                                              const ColorAnalysisRequest& request,
                                                              const CancelFlag& cancel) = 0;
    // The colour settings to generate with; pending automatic colours resolve to `automatic_mode`
    // when given, else to the mode the source's colour analysis finds.
    virtual std::expected<nlohmann::json, std::string> map_colors(
        std::uint64_t handle, const Identity& identity, bool pending_automatic,
        const std::optional<std::string>& automatic_mode) = 0;
    // Generates with the engine of the identity's strategy and finalises the layout.
    virtual std::expected<nlohmann::json, std::string> finalize(std::uint64_t handle, const Identity& identity,
                                                                const PreparedFinalization& input,
                                                                const CancelFlag& cancel,
                                                                MonotonicInstant started) = 0;
    // Finds the prepared source and removes it from the private registry; the outcome is ignored.
    virtual void release(std::uint64_t handle, const Identity& identity) = 0;
};

struct PreviousStonesAhead;  // editing/manual_workflow.hpp

struct GenerationEngines {
    // generate_filled_nextgen_v5. Empty: the filled route answers "Approved generation engine is
    // unavailable.".
    std::function<std::expected<nlohmann::json, std::string>(const FilledEngineCall&)> filled;
    // A fresh private pipeline per call. Empty: the prepared route answers "Approved generation
    // engine is unavailable." once its own checks have passed.
    std::function<std::unique_ptr<PreparedGenerationPipeline>()> prepared;
    // Reads the manual workflow request (handed over, so that its layouts can move rather than be
    // copied) and carries the manual work over (the result object); a request it cannot read
    // answers "Unsupported native retained preservation contract". `old_points`, when set, are the
    // project's stones lent for the request's `core.oldPoints`, which is then an empty array;
    // `read_ahead`, when set, what previous_stones_ahead read of them; `written`, when set, what the
    // filled engine wrote into the stones of the request's `core.result`.
    std::function<std::expected<nlohmann::json, std::string>(nlohmann::json workflow, SharedJson old_points,
                                                             std::shared_ptr<PreviousStonesAhead> read_ahead,
                                                             std::shared_ptr<const WrittenStones> written,
                                                             const CancelFlag& cancel)>
        manual_workflow;
    // Reads the project's stones for manual_workflow while the filled route's source stage and
    // engine run (read_previous_stones_ahead), which raise `stop` when they return: it then gives
    // what it has read, and the workflow reads the rest. Empty: the workflow reads them itself.
    std::function<std::shared_ptr<PreviousStonesAhead>(SharedJson stones, const std::atomic<bool>& stop)>
        previous_stones_ahead;
};

// The finished editor result with `colorMathProfile70z`, `qaEngine` and `qaEngineTimings` set, or
// the sentence of the stage that failed.
std::expected<nlohmann::json, std::string> run_owned_generation(GenerationRun run, const GenerationEngines& engines);

// ---------------------------------------------------------------------------------------------
// Generation from a lettering raster: the studio's lettering, rendered by the page into the frame
// of the project, regenerated with the same core and no project, session or registry entry.

inline constexpr std::uint64_t kLetteringRasterJob = 4'200'000'000'001ULL;
inline constexpr std::string_view kLetteringRasterOwner = "studio-text-raster";

struct LetteringRaster {
    double width_mm = 0;
    double height_mm = 0;
    double gap_mm = 0;
    std::string mode;
    std::string stone_size;
    std::uint64_t width = 0;   // pixels
    std::uint64_t height = 0;  // pixels
    ByteBuffer rgba;
};

std::expected<nlohmann::json, std::string> begin_owned_generation_from_settings(LetteringRaster raster,
                                                                                CancelFlag cancel,
                                                                                const GenerationEngines& engines);

// The settings a lettering run generates with: the new-project template with the raster's frame,
// stone, gap and mode laid over it (also the options of its run), or "Invalid lettering defaults".
std::expected<nlohmann::json, std::string> lettering_generation_settings(const LetteringRaster& raster,
                                                                         double diameter);

}  // namespace corv
