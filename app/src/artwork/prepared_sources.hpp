#pragma once
// The prepared-source registry: finished source uploads kept as prepared sources under numeric
// handles (pixels, foreground mask, traced contours and the colour analysis, each kept once), the
// prepared-job records beside them, and the operations on both. At most four sources and
// 128,000,000 resident bytes; a source expires 120 s after its creation and is never renewed.
//
// Every operation named "..._locked" or taking a `PreparedSourceTable&` expects the caller to hold
// the registry mutex. The colour analysis and its dependency record come from the colour stages
// handed to the registry at start-up; without them a registration fails before any analysis.

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "artwork/source_preparation.hpp"
#include "artwork/source_request.hpp"
#include "common/job_registry.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/project_formats.hpp"
#include "common/upload_registry.hpp"
#include "jobs/prepared_identity.hpp"
#include "jobs/prepared_source_request.hpp"

namespace corv {

inline constexpr std::uint64_t kPreparedResidentBudget = 128'000'000;
inline constexpr std::chrono::seconds kPreparedExpiry{120};
inline constexpr std::chrono::seconds kPreparedJobIdleLimit{120};
inline constexpr std::size_t kMaxPreparedSources = 4;
inline constexpr std::string_view kPreparedSourceContract = "prepared-source-color70z-v1";
inline constexpr std::string_view kOutlineStrategy = "outline-generation70w-v1";
inline constexpr std::string_view kContourStrategy = "contour-generation70w-v1";

inline constexpr std::string_view kUnknownPreparedHandle = "Unknown, cancelled or expired prepared-source handle";
inline constexpr std::string_view kPreparedIdentityMismatch = "Prepared-source identity/revision mismatch";
inline constexpr std::string_view kPreparedJobLimit = "Prepared-source job limit or duplicate ID";

// Which colour step analyses a new source.
enum class PreparedColorStep {
    combined,  // non-editor jobs
    single,    // editor jobs of the contour strategy
    outline,   // other editor jobs (told whether the strategy is the outline one)
};

// What a colour step leaves with the source: the analysis result object (keys such as "mode" and
// "clusters"), the step's own data for the generation (label rasters, colour count), and the size
// estimate the registry charges for it.
struct PreparedColorAnalysis {
    nlohmann::json result;
    std::any detail;
    std::uint64_t resident_bytes = 0;
};

struct PreparedColorRecord;

// The colour pipeline as the registry uses it.
struct PreparedColorStages {
    // The colour analysis request record written from the typed request (no pixels, mask or result).
    std::function<nlohmann::json(const ColorAnalysisRequest&)> dependency_record;
    // The colour step. It may take the request's pixels and mask for the run, so that they are not
    // copied, and gives them back when it succeeds; after a failure they may be gone.
    std::function<std::expected<PreparedColorAnalysis, std::string>(ColorAnalysisRequest&, PreparedColorStep,
                                                                    bool outline_strategy, const CancelFlag&)>
        analyze;
    // The attribution of a layout's stones to the source's colours (with the source's flag).
    std::function<std::expected<nlohmann::json, std::string>(const PreparedColorRecord&, const nlohmann::json& result,
                                                             const CancelFlag&)>
        attribute;
    // A copy of the analysis label raster (one byte per pixel) that multi-colour contour rows follow.
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(const PreparedColorRecord&)> label_raster;
    // The checks of a single-colour source of two or more clusters before contour rows are laid: each
    // cluster's colour, the source's math profile, the pixels matched to the clusters (watching the
    // flag) and every cluster's "sourceHex".
    std::function<std::expected<void, std::string>(const PreparedColorRecord&, const CancelFlag&)> check_clusters;
    // The number of colours of the analysis, and the colour label it gives at a point of the design
    // (millimetres), for the label raster of a filled layout.
    std::function<std::size_t(const PreparedColorRecord&)> color_count;
    std::function<std::uint8_t(const PreparedColorRecord&, double x_mm, double y_mm)> label_at;
};

// The colour stages this program holds (the registry's default).
PreparedColorStages program_prepared_color_stages();

// What the contour-row engine is given: the source's buffers lent for the call (never copied), the
// prepared labels and contours, the label raster the rows follow, and the frame.
struct PreparedContourCall {
    std::span<const std::uint8_t> rgba;
    std::span<const std::uint8_t> mask;
    const std::optional<std::vector<float>>& labels;
    const std::vector<SourcePath>& contours;
    const std::vector<std::uint8_t>& label_raster;
    double detail = 0;
    std::string_view size;
    const PhysicalSettings& physical;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// What the outline engine is given: the foreground mask and the outline contract.
struct PreparedOutlineCall {
    std::span<const std::uint8_t> mask;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    const PhysicalSettings& physical;
};

// The layout engines of the contour and outline modes. An engine this program does not hold is
// left empty, and its mode answers "Approved generation engine is unavailable.".
struct PreparedLayoutEngines {
    std::function<std::expected<nlohmann::json, std::string>(const PreparedContourCall&, const CancelFlag&)> contour;
    std::function<std::expected<nlohmann::json, std::string>(const PreparedOutlineCall&, const CancelFlag&)> outline;
};

// The engines this program holds.
PreparedLayoutEngines program_prepared_layout_engines();

// The colour record of a source: the completed request (its rgba the source's pixels, its mask the
// prepared foreground mask), the analysis and the single-colour flag.
struct PreparedColorRecord {
    ColorAnalysisRequest request;
    PreparedColorAnalysis analysis;
    bool single_color = false;
};

// The prepared source data: the traced variant (its mask lives in the colour request), the mode and
// frame values of the upload request, and the raster size.
struct PreparedSourceData {
    PreparedVariant variant;
    std::string mode;
    PhysicalSettings physical;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct PreparedSource {
    Identity identity;
    PreparedColorRecord color;
    std::optional<PreparedSourceData> preparation;  // absent until the creation completes
    MonotonicInstant created{};
    CancelFlag cancel;
    std::uint64_t resident_bytes = 0;
};

// The prepared-source table and what the registry keeps beside it.
struct PreparedSourceTable {
    IdMap<PreparedSource> sources;
    std::uint64_t resident_budget = kPreparedResidentBudget;
    std::uint64_t source_preparations = 0;  // never decreased
    std::chrono::nanoseconds expiry = kPreparedExpiry;
    std::uint64_t next_handle = 1;          // 0 once taken means the counter wrapped
    MonotonicClock clock = steady_monotonic_clock();
    PreparedColorStages stages = program_prepared_color_stages();
    PreparedLayoutEngines engines = program_prepared_layout_engines();
};

struct PreparedSourceRegistry {
    PoisonableMutex mutex;
    PreparedSourceTable table;  // guarded by mutex
};

// The job record a finish leaves under its job id: the whole final-colour policy and the values a
// later generation reads.
struct PreparedJobRecord {
    MonotonicInstant started{};
    CancelFlag cancel;
    FinalPolicy policy;
    std::string math_profile;
    nlohmann::json options;   // the request's options with `gap`
    nlohmann::json settings;  // resolved settings for editor jobs (null when none)
};

struct PreparedJobRegistry {
    PoisonableMutex mutex;
    IdMap<PreparedJobRecord> jobs;  // guarded by mutex
    MonotonicClock clock = steady_monotonic_clock();
};

// The managed state of the prepared pipeline: two shared handles.
struct PreparedDesktop {
    std::shared_ptr<PreparedSourceRegistry> sources = std::make_shared<PreparedSourceRegistry>();
    std::shared_ptr<PreparedJobRegistry> jobs = std::make_shared<PreparedJobRegistry>();
};

// The JSON object that states how a source is prepared (non-finite numbers as null).
nlohmann::json build_source_preparation_json(const SourcePreparationRequest& source);

// 24 bytes a contour, 16 a contour point, 4 a label value, over the storage reserved for them.
std::uint64_t prepared_data_resident_bytes(const PreparedVariant& variant);

// Removes every source whose flag is raised or whose age reached the expiry, by the table's clock or
// at `now`, read by a caller before it took the lock.
void sweep_prepared_sources(PreparedSourceTable& table);
void sweep_prepared_sources(PreparedSourceTable& table, MonotonicInstant now);

// Sweeps, then the entry under `handle` whose stored identity is exactly `identity`.
std::expected<PreparedSource*, std::string> find_prepared_source(PreparedSourceTable& table, std::uint64_t handle,
                                                                 const Identity& identity);

// Finds the source and removes it; its cancel flag is left as it is.
std::expected<void, std::string> release_prepared_source(PreparedSourceTable& table, std::uint64_t handle,
                                                         const Identity& identity);

// The colour half of a creation: identity and dependency checks, the colour analysis, the handle
// and the insertion. `request` already holds the pixels and the mask.
std::expected<nlohmann::json, std::string> register_prepared_color_source(PreparedSourceTable& table,
                                                                          const Identity& identity,
                                                                          ColorAnalysisRequest request,
                                                                          const CancelFlag& cancel, bool editor);

// The whole creation from a finished upload request (its pixels are moved, never copied). The reply
// holds schema, contract, handle, residentBytes, sourcePreparations, nativeSourceMS and
// sourcePreparation. `received`: the reader the pixels' upload was read by, if any.
std::expected<nlohmann::json, std::string> create_prepared_source(PreparedSourceTable& table,
                                                                  const Identity& identity,
                                                                  SourcePreparationRequest source,
                                                                  ColorAnalysisRequest request,
                                                                  const CancelFlag& cancel, bool editor,
                                                                  UploadPieceReader* received = nullptr);

// Resolves the default colour mode of a source (when `resolve`) and returns a copy of its colour
// settings.
std::expected<nlohmann::json, std::string> resolve_default_color_mode(PreparedSourceTable& table,
                                                                      std::uint64_t handle, const Identity& identity,
                                                                      bool resolve,
                                                                      const std::optional<std::string>& default_mode);

// Finds the source, attributes `result` to its colours, and fails "Prepared source cancelled or
// expired during work" when the source was cancelled or reached its expiry meanwhile.
std::expected<nlohmann::json, std::string> check_prepared_source_alive(PreparedSourceTable& table,
                                                                       std::uint64_t handle,
                                                                       const Identity& identity,
                                                                       const nlohmann::json& result);

// The blocking body of the attribution command: under the registry lock, check_prepared_source_alive.
std::expected<nlohmann::json, std::string> run_prepared_attribution(PreparedSourceRegistry& registry,
                                                                    std::uint64_t handle, const Identity& identity,
                                                                    const nlohmann::json& result);

// {"liveJobs", "residentBytes", "sourcePreparations"} after a sweep.
nlohmann::json prepared_status_locked(PreparedSourceTable& table);

// The blocking body of the registry status: waits for the registry lock.
std::expected<nlohmann::json, std::string> run_prepared_status(PreparedSourceRegistry& registry);

// Removes the job record under `job_id`, raises its flag and unlists it from FilledJobs while the
// table still lists that very flag. `only` restricts the removal to the record holding that flag.
std::expected<void, std::string> release_prepared_job(PreparedJobRegistry& jobs, FilledJobs& filled,
                                                      std::uint64_t job_id, const CancelFlag& only = nullptr);

// A copy of the job record under `job_id` (the flag shared), taken under the job-table lock, or
// `missing` when there is none. A later finish under the same id leaves the copy as it was.
std::expected<PreparedJobRecord, std::string> copy_prepared_job(PreparedJobRegistry& jobs, std::uint64_t job_id,
                                                                std::string_view missing);

// The blocking body of a release: the source first, then the job record. Null on success.
std::expected<nlohmann::json, std::string> run_prepared_release(PreparedSourceRegistry& registry,
                                                                PreparedJobRegistry& jobs, FilledJobs& filled,
                                                                std::uint64_t handle, const Identity& identity);

// The job sweep. With `wait_for_sources` false (the maintenance thread) it returns at once while
// another thread holds the source registry; a poisoned lock ends it silently.
void sweep_prepared_jobs(PreparedSourceRegistry& sources, PreparedJobRegistry& jobs, FilledJobs& filled,
                         bool wait_for_sources);
void maintain_prepared_registry(PreparedSourceRegistry& sources, PreparedJobRegistry& jobs, FilledJobs& filled);

// The body of the maintenance thread: every `period`, one pass; returns when `stop` is requested. A
// pass that fails leaves the thread to the next one.
void run_prepared_maintenance(std::shared_ptr<PreparedSourceRegistry> sources,
                              std::shared_ptr<PreparedJobRegistry> jobs, std::shared_ptr<FilledJobs> filled,
                              std::chrono::nanoseconds period = kSweepPeriod, std::stop_token stop = {});

// ---------------------------------------------------------------------------------------------
// Finishing a source upload into a prepared source.

inline constexpr std::string_view kPreparedPolicyMismatch =
    "Unsupported prepared final-color policy or source guard mismatch";
inline constexpr std::string_view kEditorNeedsGeometry = "Native editor requires exact geometry validation";

// The blocking body: the upload's freshness and completeness, then under the registry lock the
// creation and, for editor jobs, the default colour mode (the new source is removed again when it
// cannot be resolved).
std::expected<nlohmann::json, std::string> run_prepared_source_finish(PreparedSourceRegistry& registry,
                                                                      const CancelFlag& cancel,
                                                                      const Identity& identity,
                                                                      ColorAnalysisRequest request,
                                                                      PendingUpload upload, bool editor,
                                                                      bool resolve_default,
                                                                      const std::optional<std::string>& default_mode,
                                                                      MonotonicInstant now);

// The checks made before any registry is touched (policy guard, editor geometry) and the job record
// they prepare (started is set when it is stored).
std::expected<PreparedJobRecord, std::string> prepare_finish_job_record(const ColorAnalysisRequest& request,
                                                                        FinalPolicy policy);

// Runs a blocking body on the caller's pool and returns its outcome.
using PreparedTaskRunner =
    std::function<std::expected<nlohmann::json, std::string>(std::function<std::expected<nlohmann::json, std::string>()>)>;

struct PreparedFinishStates {
    FilledJobs& filled;
    SourceUploads& uploads;
    PreparedDesktop& prepared;
    MonotonicClock clock;  // the upload's freshness and the record's start
};

// The whole finish after the arguments were read: guards, the taken upload, the blocking body
// (through `run_task`), then the job record on success or the unlisting on failure.
std::expected<nlohmann::json, std::string> finish_prepared_source(const PreparedFinishStates& states,
                                                                  const Identity& identity,
                                                                  ColorAnalysisRequest request, FinalPolicy policy,
                                                                  const PreparedTaskRunner& run_task);

}  // namespace corv
