#include "owned/owned_generation_job.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/number_text.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/scoped_workers.hpp"
#include "common/stone_sizes.hpp"
#include "contour/research_adapter.hpp"
#include "document/editing_source.hpp"
#include "outline/precision_contract.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/generation_apply.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace gr = generation_request;

constexpr std::array<std::string_view, 6> kGenerationOperations = {"begin",    "begin_configured", "chunk",
                                                                   "generate", "apply",            "cancel"};
static_assert(kGenerationOperations.size() == std::variant_size_v<GenerationRequest>);

constexpr RecordForm kGenerationVariant = RecordForm::StructVariant;

const RecordDecl<gr::Begin, 4> kBeginDecl{"Request::Begin",
                                          {field<&gr::Begin::session, read_u64>("session"),
                                           field<&gr::Begin::revision, read_u64>("revision"),
                                           field<&gr::Begin::color, read_string>("color"),
                                           field<&gr::Begin::engine, read_optional_string>("engine", false)},
                                          3,
                                          kGenerationVariant};
const RecordDecl<gr::BeginConfigured, 3> kBeginConfiguredDecl{
    "Request::BeginConfigured",
    {field<&gr::BeginConfigured::session, read_u64>("session"),
     field<&gr::BeginConfigured::revision, read_u64>("revision"),
     field<&gr::BeginConfigured::engine, read_optional_string>("engine", false)},
    2,
    kGenerationVariant};

// A contour layout of a stone whose hole the contour engine does not cut would fail only once the
// source was uploaded and prepared, in the engine's own words: it is refused at the begin instead,
// saying which stones contour rows take. Options that are not numbers are left to the later steps.
std::expected<void, std::string> check_contour_stone(const json& options) {
    const json* diameter = member(options, "diameter");
    const json* extra = member(options, "holeExtra");
    if (diameter == nullptr || extra == nullptr || !diameter->is_number() || !extra->is_number()) return {};
    const json* size = member(options, "size");
    const std::string name = size != nullptr && size->is_string() ? size->get<std::string>() : std::string();
    if (contour_hole_supported(name, diameter->get<double>(), extra->get<double>())) return {};
    // A named stone at another diameter than the size's own (a mixed project's calibrated or
    // earlier catalogue) is refused for that diameter: naming the size alone would refuse what the
    // sentence goes on to offer.
    const std::optional<StoneSizeName> named = find_stone_size_name(name);
    const std::string across = ecmascript_number_text(diameter->get<double>()) + " mm stones";
    const std::string stones =
        !named ? across
        : std::fabs(diameter->get<double>() - nominal_stone_diameter(*named, true)) < 0.000000001
            ? name + " stones"
            : name + " stones of " + ecmascript_number_text(diameter->get<double>()) + " mm";
    return fail(stones + " with a " + ecmascript_number_text(extra->get<double>()) +
                " mm hole allowance are not available for contour rows: contour rows take SS3 to SS30 stones with "
                "a 0.2 mm hole allowance. Choose one of those, or another layout style.");
}

template <class T>
std::expected<T, std::string> ending_job_on_failure(const OwnedGenerationStates& states, std::string_view owner,
                                                    std::uint64_t job, std::expected<T, std::string> outcome) {
    if (!outcome) find_owned_generation_job(states.registry, states.jobs, owner, job);
    return outcome;
}

}  // namespace

std::expected<std::string_view, std::string> choose_owned_generation_engine(const OwnedGenerationContext& context,
                                                                            const std::optional<std::string>& engine) {
    const json& options = shared_or_null(context.options);
    std::optional<std::string_view> mode;
    if (options.is_object()) {
        const auto it = options.find("mode");
        if (it != options.end() && it->is_string()) mode = it->get_ref<const std::string&>();
    }
    if (engine) return fail("Corvenstead selects the engine for this mode.");
    auto contract = engine_contract_for_mode(mode);
    if (contract && mode == "contour") {
        if (auto stone = check_contour_stone(options); !stone) return std::unexpected(std::move(stone.error()));
    }
    return contract;
}

std::expected<json, std::string> fill_owned_generation_job(GenerationJob& job, OwnedGenerationContext context,
                                                           std::string_view engine, std::uint64_t id,
                                                           MonotonicInstant now) {
    const json& options = shared_or_null(context.options);
    const json width = member_or_null(options, "width");
    if (!width.is_number()) return fail("Missing native width");
    const json height = member_or_null(options, "height");
    if (!height.is_number()) return fail("Missing native height");
    const OwnedSourceFrame frame = owned_source_frame(width.get<double>(), height.get<double>());

    auto upload = begin_frame_upload(id, frame, options, false, "Unsupported native source settings", now);
    if (!upload) return std::unexpected(std::move(upload.error()));

    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedGenerationAlgorithm},
        {"job", id},
        {"session", context.session},
        {"revision", context.revision},
        {"color", context.single_color},
        {"width", frame.width},
        {"height", frame.height},
        {"options", options},
        {"settings", shared_or_null(context.color_settings)},
        {"sourceKind", member_or_null(shared_or_null(context.source), "type")},
    };
    job.context = std::move(context);
    job.engine = std::string(engine);
    job.upload = std::move(*upload);
    return reply;
}

std::expected<GenerationRun, std::string> start_owned_generation_run(GenerationJob& job,
                                                                     MonotonicInstant last_activity,
                                                                     const CancelFlag& cancel, std::uint64_t id,
                                                                     MonotonicInstant now) {
    if (job.running || job.preview) return fail("Native generation already running or ready");
    // The copies come first, so that one that fails (no memory) leaves the job as it was. The
    // upload is taken before it is finished, and finishing may throw: that leaves the job without
    // its upload but not running, which is harmless, since a generate that fails ends the job.
    GenerationRun run;
    run.context = job.context;
    run.engine = job.engine;
    auto source = finish_frame_upload(job.upload, "Missing native source upload", now);
    if (!source) return std::unexpected(std::move(source.error()));
    job.running = true;
    run.source = std::move(*source);
    run.started = last_activity;
    run.cancel = cancel;
    run.job = id;
    return run;
}

std::expected<SharedJson, std::string> store_generation_preview(GenerationJob& job, json result,
                                                                MonotonicInstant& last_activity,
                                                                MonotonicInstant now) {
    if (!job.running || job.preview) return fail("Unexpected native generation result");
    const json* stones = member(result, "stones");
    if (stones == nullptr || !stones->is_array() || stones->empty() || stones->size() > kMaxGeneratedStones) {
        return fail("No stones fit this source/frame; native project retained");
    }
    // Not const itself: the apply, its last user, may take its stones (GenerationApplyJob).
    job.preview = std::make_shared<json>(std::move(result));
    job.running = false;
    last_activity = now;
    return job.preview;
}

std::expected<void, std::string> append_generation_chunk(GenerationJob& job, std::uint64_t offset,
                                                         std::string_view chunk, MonotonicInstant now) {
    if (!job.upload) return fail("Native source upload already consumed");
    return append_bounded_preview_chunk(*job.upload, offset, chunk, now);
}

namespace {

// What generate takes out of the entry for the run.
struct StartedRun {
    GenerationRun run;
    OwnedProjectRef project;
};

std::expected<StartedRun, std::string> start_generation_kind_run(GenerationRegistry& registry, std::string_view owner,
                                                                 std::uint64_t job, MonotonicInstant now) {
    return with_live_owned_job_unchanged_on_throw<GenerationKind>(
        registry, owner, job, now, kGenerationLockUnavailable,
        [&](OwnedEntry<GenerationKind>& entry) -> std::expected<StartedRun, std::string> {
            GenerationJob& state = *entry.state;
            auto run = start_owned_generation_run(state, entry.last_activity, entry.cancel, job, now);
            if (!run) return std::unexpected(std::move(run.error()));
            return StartedRun{std::move(*run), {state.context.session, state.context.revision}};
        });
}

std::expected<std::string, std::string> store_generation_kind_preview(
    GenerationRegistry& registry, std::string_view owner, std::uint64_t job, json result,
    std::shared_ptr<const KnownGridInspection> final_inspection, MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return fail(std::string(kGenerationLockUnavailable));
    // Anything under the lock may throw (no memory for a refusal, the kept preview or the reply's
    // text): the lock is then given back by hand, so that the job can be taken out. Once the preview
    // is kept, the job is ended as well: the preview goes again, so that no apply takes what the
    // page never saw.
    struct DroppedOnThrow {
        PoisonableMutex::Guard& lock;
        GenerationJob* stored = nullptr;  // the job whose preview this step kept
        int exceptions = std::uncaught_exceptions();
        ~DroppedOnThrow() {
            if (std::uncaught_exceptions() <= exceptions) return;
            if (stored != nullptr) {
                stored->preview.reset();
                stored->final_inspection.reset();
                stored->running = true;
            }
            lock.unlock();
        }
    } dropped_on_throw{*guard};
    auto entry = take_owned_generation_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    GenerationJob& state = *(*entry)->state;
    auto stored = store_generation_preview(state, std::move(result), (*entry)->last_activity, now);
    if (!stored) return std::unexpected(std::move(stored.error()));
    dropped_on_throw.stored = &state;
    state.final_inspection = std::move(final_inspection);
    const json& preview = **stored;
    json warning = member_or_null(preview, "outlineWarning");
    const json* metrics = member(preview, "geometryMetrics");
    const auto removed = unsigned_value(metrics != nullptr ? member(*metrics, "removedIsolated") : nullptr);
    if (removed && *removed > 0) warning = "Some small source details cannot fit. Inspect the preview before applying.";
    json reply{
        {"schema", 1},
        {"algorithm", kOwnedGenerationAlgorithm},
        {"job", job},
        {"session", state.context.session},
        {"revision", state.context.revision},
        {"stones", nullptr},
        {"palette", member_or_null(preview, "palette")},
        {"warning", std::move(warning)},
    };
    // The preview keeps its stones for the apply: the reply's text writes them where they lie
    // instead of a copy that would be written again. Should the writer refuse any part, the reply
    // holds their copy and is answered as a command answers a value.
    const json& stones = *member(preview, "stones");  // an array: the store checked it
    json& slot = reply["stones"];
    if (auto text = encode_with_array_in_ranges(reply, &slot, stones)) return std::move(*text);
    slot = copied_in_ranges(stones);
    return reply_json_text(reply);
}

}  // namespace

std::expected<GenerationRequest, std::string> read_owned_generation_request(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "operation", "Request", kGenerationOperations, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return as_owned_request<GenerationRequest>(kBeginDecl.read_variant(v, "operation", at));
        case 1: return as_owned_request<GenerationRequest>(kBeginConfiguredDecl.read_variant(v, "operation", at));
        case 2: return as_owned_request<GenerationRequest>(read_u64_chunk_variant(v, at));
        case 3: return as_owned_request<GenerationRequest>(owned_request::read_generate(v, at));
        case 4: return as_owned_request<GenerationRequest>(owned_request::read_apply(v, at));
        default: return as_owned_request<GenerationRequest>(owned_request::read_cancel(v, at));
    }
}

std::expected<JobEntry<GenerationJob>*, std::string> take_owned_generation_job(GenerationRegistry& registry,
                                                                               std::string_view owner,
                                                                               std::uint64_t job,
                                                                               MonotonicInstant now) {
    return find_live_owned_job<GenerationKind>(registry, owner, job, now);
}

std::shared_ptr<GenerationJob> find_owned_generation_job(GenerationRegistry& registry, FilledJobs& jobs,
                                                         std::string_view owner, std::uint64_t job) {
    return take_out_owned_job<GenerationKind>(registry, jobs, owner, job);
}

std::expected<json, std::string> begin_owned_generation(const OwnedGenerationStates& states, std::string_view owner,
                                                        std::uint64_t session, std::uint64_t revision,
                                                        std::optional<std::string_view> color,
                                                        const std::optional<std::string>& engine,
                                                        MonotonicInstant now) {
    return begin_owned_job<GenerationKind>(
        states.sessions, states.jobs, states.registry, owner, session, revision, now,
        // The job reads the layout where the session holds it: a commit while the job runs copies
        // the document instead of writing the one the job reads.
        [&](DocumentSessions& sessions) {
            return read_editing_source_in_place(sessions, owner, session, revision, color);
        },
        [&](GenerationRegistry& registry, OwnedGenerationContext context, const CancelFlag&) {
            return begin_owned_generation_job<GenerationKind>(registry, std::move(context), engine, now);
        });
}

std::expected<void, std::string> append_generation_source_chunk(GenerationRegistry& registry, std::string_view owner,
                                                                std::uint64_t job, std::uint64_t offset,
                                                                std::string_view chunk, MonotonicInstant now) {
    auto entry = take_owned_generation_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return append_generation_chunk(*(*entry)->state, offset, chunk, now);
}

std::expected<void, std::string> append_owned_generation_chunk(const OwnedGenerationStates& states,
                                                               std::string_view owner, std::uint64_t job,
                                                               std::uint64_t offset, std::string_view chunk,
                                                               MonotonicInstant now) {
    auto appended = [&]() -> std::expected<void, std::string> {
        auto project = recheck_owned_project<GenerationKind>(states.registry, states.sessions, owner, job, now);
        if (!project) return std::unexpected(std::move(project.error()));
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(std::string(kGenerationLockUnavailable));
        return append_generation_source_chunk(states.registry, owner, job, offset, chunk, now);
    }();
    return ending_job_on_failure(states, owner, job, std::move(appended));
}

std::expected<std::string, std::string> generate_owned_generation(const OwnedGenerationStates& states,
                                                                  std::string_view owner, std::uint64_t job,
                                                                  const OwnedGenerationServices& services) {
    // The engine's stages follow one another with short serial steps between them.
    const KeptThreadsAwake kept_awake;
    auto generated = outcome_of<GenerationKind>([&]() -> std::expected<std::string, std::string> {
        auto project =
            recheck_owned_project<GenerationKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto started = start_generation_kind_run(states.registry, owner, job, services.clock());
        if (!started) return std::unexpected(std::move(started.error()));
        const OwnedProjectRef ref = started->project;
        // Filled in by the engine's finalisation when its last inspection is one of the grid's.
        auto final_inspection = std::make_shared<KnownGridInspection>();
        started->run.final_inspection = final_inspection;
        auto result = run_owned_generation(std::move(started->run), services.engines);
        if (!result) return std::unexpected(std::move(result.error()));
        if (auto found = recheck_owned_session(states.sessions, owner, ref.session, ref.revision); !found) {
            return std::unexpected(std::move(found.error()));
        }
        std::shared_ptr<const KnownGridInspection> kept;
        if (final_inspection->report) kept = std::move(final_inspection);
        return store_generation_kind_preview(states.registry, owner, job, std::move(*result), std::move(kept),
                                             services.clock());
    });
    return ending_job_on_failure(states, owner, job, std::move(generated));
}

std::expected<JsonText, std::string> apply_owned_generation(const OwnedGenerationStates& states,
                                                            std::string_view owner, std::uint64_t job,
                                                            const OwnedGenerationServices& services,
                                                            EndedGeneration& ended,
                                                            const std::optional<std::string>& label) {
    // The stamping round, the checks and the snapshot's text follow one another likewise.
    const KeptThreadsAwake kept_awake;
    auto applied = outcome_of<GenerationKind>(label, [&](std::string name) -> std::expected<JsonText, std::string> {
        auto project =
            recheck_owned_project<GenerationKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto cancel = with_live_owned_job<GenerationKind>(
            states.registry, owner, job, services.clock(), kGenerationLockUnavailable,
            [](OwnedEntry<GenerationKind>& entry) -> std::expected<CancelFlag, std::string> { return entry.cancel; });
        if (!cancel) return std::unexpected(std::move(cancel.error()));
        SharedJson preview;
        std::shared_ptr<const KnownGridInspection> final_inspection;
        OwnedGenerationContext context;
        auto taken = with_live_owned_job<GenerationKind>(
            states.registry, owner, job, services.clock(), kGenerationLockUnavailable,
            [&](OwnedEntry<GenerationKind>& entry) -> std::expected<void, std::string> {
                GenerationJob& state = *entry.state;
                if (!state.preview) return fail("Native generation preview not ready");
                preview = std::move(state.preview);
                state.preview.reset();
                final_inspection = std::move(state.final_inspection);
                context = state.context;
                // The ended job keeps no view of the session's document, which the commit would
                // otherwise copy.
                state.context.stones.reset();
                state.context.layers.reset();
                state.context.source.reset();
                return {};
            });
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (!services.apply) return fail(std::string(kGenerationTaskFailed));
        // The transaction is built into values of its own from reads of the session, which it never
        // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
        auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& sessions) {
            return services.apply(sessions, context, preview, *cancel, std::move(final_inspection));
        });
        ended.preview = std::move(preview);  // freed after the answer
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        context = {};  // the captured views go before the commit
        // The snapshot is made before the commit counts, so that a failure leaves the project as it was.
        return commit_owned_step(states.sessions, std::move(transaction), *cancel, std::move(name), &ended.replaced);
    });
    // Every apply ends the job, committed or not.
    ended.job = find_owned_generation_job(states.registry, states.jobs, owner, job);
    return applied;
}

std::expected<JsonText, std::string> apply_owned_generation(const OwnedGenerationStates& states,
                                                            std::string_view owner, std::uint64_t job,
                                                            const OwnedGenerationServices& services) {
    EndedGeneration ended;
    return apply_owned_generation(states, owner, job, services, ended);
}

void cancel_owned_generation_job(const OwnedGenerationStates& states, std::string_view owner, std::uint64_t job) {
    find_owned_generation_job(states.registry, states.jobs, owner, job);
}

}  // namespace corv
