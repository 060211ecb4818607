#pragma once
// The owned glyph job: typed lettering turned into owned stones of an open mixed project in six
// steps the page drives one call at a time. "begin" prepares the text object and answers the plan
// the page renders from; "metrics" checks the page's measured line boxes against the plan and keeps
// them; "chunk" uploads the rendered raster; "generate" fills the lettering's ink with stones in a
// private run of the prepared-source pipeline, refines them glyph by glyph, merges them with the
// project's other stones and answers a preview that changes nothing; "apply" commits the preview as
// one undoable change; "cancel" drops the job. A failed metrics, chunk or generate step, and every
// apply, end the job.
//
// Locks: only the begin task nests them (sessions, FilledJobs, glyph registry); metrics runs the
// frame check and chunk decodes under the glyph registry lock; generate and apply compute with no
// lock held.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "owned/glyph_jobs.hpp"
#include "owned/owned_generation_core.hpp"
#include "owned/owned_job_frame.hpp"
#include "owned/owned_job_requests.hpp"
#include "project/project_requests.hpp"

namespace corv {

inline constexpr std::string_view kGlyphBeginActive = "Native glyph preparation already active";
inline constexpr std::string_view kGlyphBeginFailed = "Native glyph begin task failed";

// ---- the request ("operation": begin, chunk, metrics, generate, apply, cancel) ----
namespace glyph_request {
struct Metrics {
    std::uint64_t job = 0;
    SharedJson boxes;   // a list, read by the frame check
    SharedJson glyphs;  // a list, read by the generation
};
using owned_request::Generate;
using owned_request::Apply;
using owned_request::Cancel;
}  // namespace glyph_request

using GlyphJobRequest = std::variant<GlyphBegin, ChunkRequest, glyph_request::Metrics, glyph_request::Generate,
                                     glyph_request::Apply, glyph_request::Cancel>;

std::expected<GlyphJobRequest, std::string> read_glyph_job_request(const nlohmann::json& v, RepeatCursor at = {});

// What the steps call besides the registries.
struct GlyphJobServices {
    // A fresh private prepared-source pipeline per generation. Empty: "Approved generation engine is
    // unavailable.".
    std::function<std::unique_ptr<PreparedGenerationPipeline>()> pipeline;
    // The begin preparation (prepare_glyph_begin unless a test stands in).
    std::function<std::expected<PreparedGlyphJob, std::string>(ActivationContext, const Params&,
                                                                const std::optional<std::string>&)>
        prepare;
    MonotonicClock clock = steady_monotonic_clock();
};

// The program's pipeline and preparation with the given clock.
GlyphJobServices program_glyph_job_services(MonotonicClock clock);

using GlyphJobStates = OwnedStepStates<GlyphRegistry>;

// The one begin of the process: set by exchange before the begin task is spawned, cleared when the
// task ends however it ends, or when the task is dropped unrun (the last copy of the holder goes).
class GlyphBeginHold {
public:
    // Nothing when another begin holds the flag.
    static std::optional<std::shared_ptr<GlyphBeginHold>> take(std::shared_ptr<std::atomic<bool>> flag);
    explicit GlyphBeginHold(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    GlyphBeginHold(const GlyphBeginHold&) = delete;
    GlyphBeginHold& operator=(const GlyphBeginHold&) = delete;
    ~GlyphBeginHold() { release(); }
    void release() noexcept {
        if (flag_ && !released_.exchange(true)) flag_->store(false, std::memory_order_release);
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
    std::atomic<bool> released_{false};
};

// The begin task: capture, preparation (no lock held), then the registration under the three locks;
// answers the plan.
std::expected<nlohmann::json, std::string> begin_owned_glyph(const GlyphJobStates& states, std::string_view owner,
                                                             const GlyphBegin& begin, const GlyphJobServices& services);

// "metrics" and "chunk" (in the command body); a failure ends the job.
std::expected<void, std::string> record_owned_glyph_metrics(const GlyphJobStates& states, std::string_view owner,
                                                            const glyph_request::Metrics& metrics,
                                                            MonotonicInstant now);
std::expected<void, std::string> append_owned_glyph_chunk(const GlyphJobStates& states, std::string_view owner,
                                                          const ChunkRequest& chunk, MonotonicInstant now);

// "generate" (a blocking task): the preview reply as JSON text; a failure ends the job.
std::expected<std::string, std::string> generate_owned_glyph_preview(const GlyphJobStates& states,
                                                                     std::string_view owner, std::uint64_t job,
                                                                     const GlyphJobServices& services);

// "apply" (a blocking task): the text of the session snapshot of the committed revision. The job
// ends whatever the outcome. The step takes `label`, the page's name for it (step_label.hpp; one
// that breaks the rule is refused with "Unsupported native step label").
std::expected<JsonText, std::string> apply_owned_glyph_preview(const GlyphJobStates& states,
                                                               std::string_view owner, std::uint64_t job,
                                                               const GlyphJobServices& services,
                                                               const std::optional<std::string>& label = {});

// "cancel": an unknown job is no failure.
void cancel_owned_glyph_job(const GlyphJobStates& states, std::string_view owner, std::uint64_t job);

// Milliseconds of each stage of one generation, for measuring it.
struct GlyphGenerationTimings {
    double preflight_ms = 0;
    double fill_ms = 0;
    double refinement_ms = 0;  // the glyph study is part of it
    double merge_ms = 0;       // the mixed-size validation is part of it
};

// The generation from the job's input: raster and measurements checked, the private fill, the
// refinement, the new stones and the merge. Takes no lock.
std::expected<GlyphPreview, std::string> generate_owned_glyphs(GlyphGenerationInput input,
                                                               const GlyphJobServices& services,
                                                               GlyphGenerationTimings* timings = nullptr);

// The last checks before a preview is committed: cancellation, the combined geometry of the
// previewed document once more, its saved form. Failures: kGlyphCancelled, the geometry check's,
// "Text overlaps artwork or lies outside the frame; native project retained", the writer's, the save
// validation's.
std::expected<void, std::string> check_glyph_apply(const GlyphPreview& preview);

}  // namespace corv
