/*
 * Turns the six lettering requests into work on a registry entry found by owner and job number,
 * and runs the long computations between those accesses. Begin registers a prepared job with its
 * plan, metrics and chunk fill the entry, generate takes the upload out and puts a preview back,
 * and apply takes that preview out and commits it to the session. Metrics, chunk, generate and
 * apply first recheck that the project is still the one the job was begun on. Locked accesses are
 * kept short: the fill, the refinement, the merge and the final checks run on values already taken
 * out of the entry. A failure of metrics, chunk or generate releases the job, and so does apply
 * once it has its outcome.
 */
#include "owned/owned_glyph_job.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/ordered_json_writer.hpp"
#include "color/color_analysis_request.hpp"
#include "color/color_math_profile.hpp"
#include "color/color_math_selftest.hpp"
#include "document/mixed_export.hpp"
#include "document/save_validation.hpp"
#include "lettering/owned_glyph_stones.hpp"
#include "lettering/retained_text.hpp"
#include "lettering/text_conversions.hpp"
#include "owned/owned_generation_engines.hpp"
#include "project/owned_applies.hpp"
#include "project/source_settings.hpp"
#include "project/stone_edit_support.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace gq = glyph_request;
using StageClock = std::chrono::steady_clock;

// A name's position is the tag read_glyph_job_request switches on and follows the order of the
// alternatives in GlyphJobRequest: "metrics" is at 2, as is glyph_request::Metrics. A change of
// order has to be made in the list, the variant and the switch together.
constexpr std::array<std::string_view, 6> kGlyphOperations = {"begin",    "chunk", "metrics",
                                                              "generate", "apply", "cancel"};
// Only the number of names is compared, so two names that trade places still compile and would be
// sent to each other's reader.
static_assert(kGlyphOperations.size() == std::variant_size_v<GlyphJobRequest>);

constexpr RecordForm kGlyphVariant = RecordForm::StructVariant;

// Boxes and glyphs are taken here merely as sequences. Their contents are held against the planned
// lettering later, the boxes by the preflight and the glyphs by match_glyph_records.
const RecordDecl<gq::Metrics, 3> kGlyphMetricsDecl{"Request::Metrics",
                                              {field<&gq::Metrics::job, read_u64>("job"),
                                               field<&gq::Metrics::boxes, read_any_sequence>("boxes"),
                                               field<&gq::Metrics::glyphs, read_any_sequence>("glyphs")},
                                              3,
                                              kGlyphVariant};

// The readers return different request types. Lifting each one into the variant gives the cases of
// the switch one common return type and keeps the reader's error text.
template <class T>
std::expected<GlyphJobRequest, std::string> as_glyph_request(std::expected<T, std::string> read) {
    return as_owned_request<GlyphJobRequest>(std::move(read));
}

// The steady clock cannot be set back, so a stage never measures as negative. The double keeps
// fractions: 1500 microseconds give 1.5.
double glyph_stage_ms(StageClock::time_point since) {
    return std::chrono::duration<double, std::milli>(StageClock::now() - since).count();
}

// Runs `step` on the live job with the registry locked.
template <class Step>
auto with_glyph_job(const GlyphJobStates& states, std::string_view owner, std::uint64_t job,
                    std::string_view lock_text, MonotonicInstant now, Step&& step)
    -> std::invoke_result_t<Step&, GlyphEntry&> {
    // The step's own result type becomes the result of the whole call, so a failure found inside
    // the step reaches the caller in the same form as a failed lookup.
    return with_live_owned_job<GlyphKind>(states.registry, owner, job, now, lock_text, std::forward<Step>(step));
}

// Callers hand over a finished outcome, so the step's own use of the registry is over before the
// release starts on the same registry. The outcome is returned unchanged, and the page sees why
// the step failed, not that the job was released.
template <class T>
std::expected<T, std::string> ending_on_failure(const GlyphJobStates& states, std::string_view owner,
                                                std::uint64_t job, std::expected<T, std::string> outcome) {
    if (!outcome) release_glyph_job(states.registry, states.jobs, owner, job);
    return outcome;
}

// The colour settings of the one-colour fill: the lettering's own colour.
json glyph_color_settings(const json& spec) {
    // Single mode with one allowed identifier keeps the fill to one colour, whatever the lettering
    // looks like. The real colour travels apart from that identifier, in singleColor.
    return {
        {"mode", "single"},       {"maxColors", 8},
        {"onlySelected", false},  {"allowedIds", json::array({"black"})},
        {"singleColor", member_or_null(spec, "color")}, {"outlineColor", "single"},
        {"clusters", json::array()},
    };
}

// The private fill: the lettering's ink filled with a baseline of stones in a prepared-source
// pipeline of its own, created, finalised and released within the call. Answers the baseline
// centres.
std::expected<std::vector<PlanePoint>, std::string> fill_glyph_baseline(const PreparedGlyphJob& prepared,
                                                                        ByteBuffer raster,
                                                                        const GlyphJobServices& services,
                                                                        const CancelFlag& cancel) {
    const json& options = prepared.options;
    // The physical values are read before a pipeline is asked for, so options that break the
    // contract fail without creating one.
    auto physical = read_spaced_physical(glyph_physical_record(options));
    if (!physical) return fail("Native text physical contract");
    // Brightness, contrast, inversion and the smallest feature are neutral, and white is not
    // ignored, so the raster is taken as it was rendered. Only the white and detail values follow
    // the project's options.
    const json settings_record = {
        {"threshold", 255},        {"brightness", 0},
        {"contrast", 0},           {"white", member_or_null(options, "white")},
        {"ignoreWhite", false},    {"invert", false},
        {"minFeature", 0},         {"detail", member_or_null(options, "detail")},
    };
    auto settings = read_source_settings(settings_record);
    if (!settings) return fail("Native text source settings");

    // The schema and job number are fixed because the pipeline serves this one call. The identity
    // built further down carries the same two values, and they have to stay alike.
    SourcePreparationRequest source;
    source.schema = 1;
    source.job_id = 1;
    source.preparation = std::string(kSourcePreparation);
    source.width = prepared.raster_width;
    source.height = prepared.raster_height;
    // The raster is moved, not copied. The caller has already drawn the alpha plane from it, which
    // the refinement still needs.
    source.rgba = std::move(raster);
    source.physical = std::move(*physical);
    source.settings = *settings;
    source.mode = "fill";
    source.trace = false;

    // No profile is asked for by name, so the resolver picks one. Its name goes into both the
    // analysis record and the finalization, which must agree on the colour arithmetic.
    auto profile = resolve_color_math_profile(std::nullopt);
    if (!profile) return std::unexpected(std::move(profile.error()));
    const std::string profile_name(color_math_profile_name(*profile));
    // Kept as a value of its own because it is used twice: the analysis record gets a copy, and
    // the finalization later takes the original by move.
    json color_settings = glyph_color_settings(prepared.spec);
    // The pixel, mask and stone lists stay empty here, since the pixels travel in `source`. The
    // record only describes the size, the physical options and the colour settings.
    const json analysis = {
        {"schema", 1},
        {"algorithm", "source-color-assignment70z-v1"},
        {"mathProfile", profile_name},
        {"width", prepared.raster_width},
        {"height", prepared.raster_height},
        {"rgba", json::array()},
        {"mask", json::array()},
        {"options",
         {{"width", member_or_null(options, "width")},
          {"height", member_or_null(options, "height")},
          {"diameter", member_or_null(options, "diameter")},
          {"holeExtra", member_or_null(options, "holeExtra")},
          {"ignoreWhite", false},
          {"white", member_or_null(options, "white")}}},
        {"gap", member_or_null(options, "gap")},
        {"limit", 8},
        {"detail59", true},
        {"attributionMethod", "hybrid"},
        {"manualGuard", true},
        {"settings", color_settings},
        {"result", {{"stones", json::array()}}},
    };
    auto typed = read_color_analysis_request(analysis);
    if (!typed) return fail("Native text color contract");

    // A service that was never set and one that returns no pipeline end in the same failure, so
    // callers see a single text for a missing engine.
    if (!services.pipeline) return fail(kPreparedEngineUnavailable);
    std::unique_ptr<PreparedGenerationPipeline> pipeline = services.pipeline();
    if (!pipeline) return fail(kPreparedEngineUnavailable);
    // One identity is built and passed unchanged to create, map_colors, finalize and release.
    // Changing a field between those calls would make them speak of different sources.
    Identity identity;
    identity.schema = 1;
    identity.job_id = 1;
    identity.project_id = "retained-native-glyph";
    identity.project_revision = prepared.context.revision;
    identity.source_revision = prepared.context.revision;
    // get<std::string> throws when the value is no string. generate_owned_glyphs has checked the
    // id before it calls this function, and any new caller must do the same.
    identity.source_identity = member_or_null(prepared.spec, "id").get<std::string>();
    identity.framing = make_shared_json(json::object());
    // The policy is derived from `source`, so it has to be computed before create takes `source`
    // by move.
    identity.source_policy = make_shared_json(pipeline->source_preparation(source));
    identity.strategy = "integrated-packed70w-v1";
    identity.dependencies = make_shared_json(pipeline->color_analysis_request(*typed));

    // Read before the creation, so the start instant given to finalize also lies before the time
    // spent on creating and on mapping colours.
    const MonotonicInstant started = steady_monotonic_clock()();
    auto created = pipeline->create(identity, std::move(source), *typed, cancel);
    if (!created) return std::unexpected(std::move(created.error()));
    // Once a handle is known, every way out has to release it: the mapping failure does so itself,
    // and the path through finalize does so right after that call.
    const auto handle = unsigned_value(member(*created, "handle"));
    if (!handle) return fail("Missing native text source handle");
    auto mapped = pipeline->map_colors(*handle, identity, false, std::nullopt);
    if (!mapped) {
        // This return does not reach the release that follows finalize, so the handle is given
        // back here, before the error is passed on.
        pipeline->release(*handle, identity);
        return std::unexpected(std::move(mapped.error()));
    }
    // The colour settings can be moved now, because the analysis record holds its own copy. The
    // options are copied, since they belong to the prepared job and the merge still works from
    // that job.
    PreparedFinalization finalization{profile_name, make_shared_json(options), make_shared_json(std::move(color_settings)),
                                      true, true, false};
    auto finalized = pipeline->finalize(*handle, identity, finalization, cancel, started);
    pipeline->release(*handle, identity);  // whatever the finalisation answered
    if (!finalized) return std::unexpected(std::move(finalized.error()));
    // The stones are read from the finalized reply, a value owned by this function, so they can be
    // used after the handle has been released.
    const json* stones = member(*finalized, "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing native text baseline");
    // The span looks into the reply's array without copying it. The points are therefore built
    // here, while the reply is still alive, and returned by value.
    return read_glyph_points(std::span<const json>(stones->get_ref<const json::array_t&>()));
}

// The merged preview of a stored job, owner, session, revision and flag checked.
std::expected<std::string, std::string> store_glyph_preview(const GlyphJobStates& states, std::string_view owner,
                                                            std::uint64_t job, GlyphPreview preview,
                                                            MonotonicInstant now) {
    // The encoding may fail (no memory for the text); the job changes only after it.
    return with_live_owned_job_unchanged_on_throw<GlyphKind>(
        states.registry, owner, job, now, kGenerationLockUnavailable,
        [&](GlyphEntry& entry) { return encode_glyph_preview(entry, job, std::move(preview)); });
}

}  // namespace

// The tag is settled first, and only then is the whole record given to the reader of that one
// operation, so a bad tag is reported before any field is looked at.
std::expected<GlyphJobRequest, std::string> read_glyph_job_request(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "operation", "Request", kGlyphOperations, at, NameIndex::names_or_index);
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return as_glyph_request(read_glyph_begin(v, at));
        case 1: return as_glyph_request(read_chunk_variant(v, at));
        case 2: return as_glyph_request(kGlyphMetricsDecl.read_variant(v, "operation", at));
        case 3: return as_glyph_request(owned_request::read_generate(v, at));
        case 4: return as_glyph_request(owned_request::read_apply(v, at));
        // Stands for cancel, at position 5. A seventh operation needs a case above this line, or
        // its records would be read as cancellations.
        default: return as_glyph_request(owned_request::read_cancel(v, at));
    }
}

// The given clock replaces the struct's default steady clock, so the steps that use these services
// share one source of time. The preparation set here is the same function begin_owned_glyph falls
// back on when `prepare` is empty.
GlyphJobServices program_glyph_job_services(MonotonicClock clock) {
    GlyphJobServices services;
    services.pipeline = program_generation_engines().prepared;
    services.prepare = [](ActivationContext context, const Params& params, const std::optional<std::string>& id) {
        return prepare_glyph_begin(std::move(context), params, id);
    };
    services.clock = std::move(clock);
    return services;
}

std::optional<std::shared_ptr<GlyphBeginHold>> GlyphBeginHold::take(std::shared_ptr<std::atomic<bool>> flag) {
    // The exchange answers the previous value. False means the flag was free and is now held by
    // this caller; true means another begin has it, and writing true again changes nothing. Its
    // acquire side pairs with the release store in release(), so a new holder sees what the last
    // one wrote before letting go.
    if (!flag || flag->exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    return std::make_shared<GlyphBeginHold>(std::move(flag));
}

// The session and revision serve twice: once to capture the context, and again for the
// registration, because the project may have changed while the preparation ran without a lock.
std::expected<json, std::string> begin_owned_glyph(const GlyphJobStates& states, std::string_view owner,
                                                   const GlyphBegin& begin, const GlyphJobServices& services) {
    // 1. The session context, captured under the sessions lock.
    auto context = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
        return capture_activation_context(data, owner, begin.session, begin.revision);
    });
    if (!context) return std::unexpected(std::move(context.error()));
    // 2. The preparation, with no lock held.
    auto prepared = services.prepare ? services.prepare(std::move(*context), begin.params, begin.id)
                                     : prepare_glyph_begin(std::move(*context), begin.params, begin.id);
    if (!prepared) return std::unexpected(std::move(prepared.error()));

    // 3.-9. The registration under the three locks.
    const MonotonicInstant now = services.clock();
    return begin_owned_job<GlyphKind>(
        states.sessions, states.jobs, states.registry, owner, begin.session, begin.revision, now,
        [&](DocumentSessions&) -> std::expected<PreparedGlyphJob, std::string> { return std::move(*prepared); },
        [&](GlyphRegistry& registry, PreparedGlyphJob job,
            const CancelFlag&) -> std::expected<OwnedBeginStep<GlyphJob>, std::string> {
            // Asked before a number is drawn, so a begin refused because of a job already resident
            // leaves the counter alone.
            if (auto resident = check_owned_resident<GlyphKind>(registry, owner, begin.session); !resident)
                return std::unexpected(std::move(resident.error()));
            auto id = next_owned_identity(registry.counter, GlyphKind::identity, GlyphKind::texts.exhausted);
            if (!id) return std::unexpected(std::move(id.error()));
            std::uint64_t pixels = 0;
            std::uint64_t bytes = 0;
            // The raster has four bytes to a pixel: 1000 by 500 gives 500000 pixels and 2000000
            // bytes. Both products are checked for overflow before the limit is compared, because
            // a wrapped product could come out small and pass.
            if (__builtin_mul_overflow(job.raster_width, job.raster_height, &pixels) ||
                __builtin_mul_overflow(pixels, std::uint64_t{4}, &bytes) || bytes > kMaxGlyphUploadBytes) {
                return fail("Native glyph upload limit");
            }
            // The plan is read from `job`, so it has to be built before `job` is moved into the
            // state.
            json plan = glyph_plan_reply(job, *id);
            plan["session"] = begin.session;
            plan["revision"] = begin.revision;
            auto state = std::make_shared<GlyphJob>();
            // The byte count worked out above becomes the declared length of the upload, which the
            // chunk steps then fill.
            begin_declared_upload(*state, owner, begin.session, begin.revision, bytes);
            state->prepared = std::move(job);
            return OwnedBeginStep<GlyphJob>{*id, std::move(state), std::move(plan)};
        });
}

std::expected<void, std::string> record_owned_glyph_metrics(const GlyphJobStates& states, std::string_view owner,
                                                            const gq::Metrics& metrics, MonotonicInstant now) {
    // The work sits in a lambda called on the spot, so each early return inside it still passes
    // through ending_on_failure below.
    auto recorded = [&]() -> std::expected<void, std::string> {
        // The recheck comes first, so measurements for a project that has moved on are refused
        // without being examined.
        auto project = recheck_owned_project<GlyphKind>(states.registry, states.sessions, owner, metrics.job, now,
                                                        kGlyphLockUnavailable);
        if (!project) return std::unexpected(std::move(project.error()));
        // The copies, the measure and the preflight may fail; the job changes only after them.
        return with_live_owned_job_unchanged_on_throw<GlyphKind>(
            states.registry, owner, metrics.job, now, kGlyphLockUnavailable, [&](GlyphEntry& entry) {
                // The entry's cancel flag goes along, because the check runs over lists supplied
                // by the page and should be able to stop when the job is cancelled.
                return record_glyph_metrics(*entry.state, shared_or_null(metrics.boxes),
                                            shared_or_null(metrics.glyphs), entry.cancel);
            });
    }();
    return ending_on_failure(states, owner, metrics.job, std::move(recorded));
}

std::expected<void, std::string> append_owned_glyph_chunk(const GlyphJobStates& states, std::string_view owner,
                                                          const ChunkRequest& chunk, MonotonicInstant now) {
    auto appended = [&]() -> std::expected<void, std::string> {
        auto project = recheck_owned_project<GlyphKind>(states.registry, states.sessions, owner, chunk.job, now);
        if (!project) return std::unexpected(std::move(project.error()));
        // The offset and data are applied to the upload under the registry lock, so two chunks of
        // one job cannot write at the same time.
        return with_glyph_job(states, owner, chunk.job, kGenerationLockUnavailable, now,
                              [&](GlyphEntry& entry) { return append_glyph_chunk(*entry.state, chunk.offset, chunk.chunk); });
    }();
    return ending_on_failure(states, owner, chunk.job, std::move(appended));
}

std::expected<GlyphPreview, std::string> generate_owned_glyphs(GlyphGenerationInput input,
                                                               const GlyphJobServices& services,
                                                               GlyphGenerationTimings* timings) {
    // These four names refer into `input`, which lives until the return. Only input.raster is
    // moved away later, so they remain valid through all the stages.
    const PreparedGlyphJob& prepared = input.prepared;
    const CancelFlag& cancel = input.cancel;
    const json& boxes = input.metrics.boxes;
    const json& glyphs = input.metrics.glyphs;
    // The prepared part's own guarantees (begin built it so).
    const json* id = member(prepared.spec, "id");
    const json* text = member(prepared.spec, "text");
    if (id == nullptr || !id->is_string() || text == nullptr || !text->is_string() || !prepared.context.document ||
        !std::isfinite(spec_rotation_axes(prepared.spec).first))
        return fail("Native glyph job preparation is inconsistent");

    // 1.-5. The raster and the measurements belong to the planned lettering.
    auto stage = StageClock::now();
    if (auto live = check_glyph_generation_cancelled(cancel); !live) return std::unexpected(std::move(live.error()));
    // Given the raster's length, this check has to come before the code below reads the raster by
    // its planned width and height.
    if (auto shape = check_glyph_generation_shape(prepared, input.raster.size(), boxes, glyphs); !shape)
        return std::unexpected(std::move(shape.error()));
    auto edge = raster_edge_alpha(input.raster, prepared.raster_width, prepared.raster_height);
    if (auto checked = preflight_owned_glyphs(prepared, boxes, std::move(edge), "full", cancel); !checked)
        return std::unexpected(std::move(checked.error()));
    // The page's glyph records must belong to this lettering before the refinement uses them to
    // work glyph by glyph.
    if (auto matched = match_glyph_records(prepared.spec, glyphs); !matched)
        return std::unexpected(std::move(matched.error()));
    // Taken now because the fill consumes the raster and the refinement needs the alpha
    // afterwards. Moving this line below the fill would read from an emptied buffer.
    std::vector<std::uint8_t> alpha = raster_alpha_plane(input.raster);
    // A timing is written once its stage has succeeded, so after a failure here or in the next two
    // stages the later fields keep their old values.
    if (timings != nullptr) timings->preflight_ms = glyph_stage_ms(stage);

    // 6.-12. The private fill; the raster moves into it.
    stage = StageClock::now();
    auto baseline = fill_glyph_baseline(prepared, std::move(input.raster), services, cancel);
    if (!baseline) return std::unexpected(std::move(baseline.error()));
    if (timings != nullptr) timings->fill_ms = glyph_stage_ms(stage);

    // 13.-17. The refinement.
    stage = StageClock::now();
    auto refined = refine_glyph_baseline(prepared, std::move(alpha), *baseline, glyphs, cancel);
    if (!refined) return std::unexpected(std::move(refined.error()));
    if (timings != nullptr) timings->refinement_ms = glyph_stage_ms(stage);

    // 18.-21. The new stones, numbered on from every identity of the project, and the merge.
    stage = StageClock::now();
    auto signature = retained_text_physical_signature(prepared.context, prepared.spec);
    if (!signature) return std::unexpected(std::move(signature.error()));
    // One test covers a document without a base and a base without a stone list. An empty list
    // passes, and numbering then has no earlier stone to follow.
    const json* stones = member(member(*prepared.context.document, "base"), "stones");
    if (stones == nullptr || !stones->is_array()) return fail("Missing native old records");
    // Looks through all the stones of the project, not only those of this lettering. If the
    // highest number is 40, the new stones are numbered from above 40 and cannot share a number
    // with an old one.
    auto largest = highest_stable_identity(*stones, nullptr, "Unsafe native text identity");
    if (!largest) return std::unexpected(std::move(largest.error()));
    auto new_stones = build_new_text_stones(prepared.spec, *refined, *signature, *largest, cancel);
    if (!new_stones) return std::unexpected(std::move(new_stones.error()));
    // The audit is moved out of `refined` only now, after build_new_text_stones has read it. The
    // merge result is returned as it is, failure included, so merge_ms is written in both cases.
    auto merged = merge_owned_glyphs(prepared, std::move(*new_stones), std::move(refined->audit), cancel);
    if (timings != nullptr) timings->merge_ms = glyph_stage_ms(stage);
    return merged;
}

// The registry is entered twice, to take the upload and to store the preview, with the long
// generation between. The clock is read anew for each access, so a late store is not judged by the
// instant the step started.
std::expected<std::string, std::string> generate_owned_glyph_preview(const GlyphJobStates& states,
                                                                     std::string_view owner, std::uint64_t job,
                                                                     const GlyphJobServices& services) {
    auto generated = outcome_of<GlyphKind>([&]() -> std::expected<std::string, std::string> {
        auto project = recheck_owned_project<GlyphKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto input = with_glyph_job(states, owner, job, kGenerationLockUnavailable, services.clock(),
                                    [](GlyphEntry& entry) { return take_glyph_upload(entry); });
        if (!input) return std::unexpected(std::move(input.error()));
        // Copied out before `input` is moved into the generation, because the recheck afterwards
        // needs them.
        const std::uint64_t session = input->prepared.context.session;
        const std::uint64_t revision = input->prepared.context.revision;
        auto preview = generate_owned_glyphs(std::move(*input), services);
        if (!preview) return std::unexpected(std::move(preview.error()));
        // A project changed meanwhile refuses the result.
        if (auto found = recheck_owned_session(states.sessions, owner, session, revision); !found)
            return std::unexpected(std::move(found.error()));
        // The job is looked up again, since it may have been cancelled or have run out during the
        // computation. In that case the preview is dropped and the step fails.
        return store_glyph_preview(states, owner, job, std::move(*preview), services.clock());
    });
    return ending_on_failure(states, owner, job, std::move(generated));
}

std::expected<void, std::string> check_glyph_apply(const GlyphPreview& preview) {
    if (auto live = check_glyph_generation_cancelled(preview.cancel); !live) return live;
    // The geometry is computed afresh from the previewed document, so the commit does not rest on
    // the report made when the preview was generated.
    auto report = validate_combined_glyph_geometry(preview.context, preview.document, preview.cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    const json* stones = member(member(preview.document, "base"), "stones");
    // A missing list counts as zero stones. The report is judged against the number of stones
    // really in the document, so one that covers fewer cannot pass by leaving some out.
    const std::size_t count = stones != nullptr && stones->is_array() ? stones->size() : 0;
    if (!mixed_report_passes_all(*report, count)) {
        return fail("Text overlaps artwork or lies outside the frame; native project retained");
    }
    // The text exists only to be checked here. What gets committed is the document itself,
    // together with the key order used for this encoding.
    auto text = encode_ordered_project_json(preview.document, &preview.order);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto saved = validate_project_save_g139(*text); !saved) return std::unexpected(std::move(saved.error()));
    // Asked a second time because the geometry and the encoding take a while. A cancellation that
    // arrives during them still stops the commit.
    return check_glyph_generation_cancelled(preview.cancel);
}

std::expected<JsonText, std::string> apply_owned_glyph_preview(const GlyphJobStates& states, std::string_view owner,
                                                               std::uint64_t job, const GlyphJobServices& services,
                                                               const std::optional<std::string>& label) {
    auto applied = outcome_of<GlyphKind>(label, [&](std::string name) -> std::expected<JsonText, std::string> {
        auto project = recheck_owned_project<GlyphKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        // The preview leaves the entry under the lock, and everything after works on that value,
        // so the final checks do not hold up other jobs.
        auto preview = with_glyph_job(states, owner, job, kGenerationLockUnavailable, services.clock(),
                                      [](GlyphEntry& entry) { return take_glyph_preview(*entry.state); });
        if (!preview) return std::unexpected(std::move(preview.error()));
        if (auto gate = check_glyph_apply(*preview); !gate) return std::unexpected(std::move(gate.error()));
        // A reference into `preview`. It stays valid because only the order and the document are
        // moved out below, never the context.
        const ActivationContext& context = preview->context;
        // The cancel flag is copied, since the commit needs it again once the transaction has been
        // built.
        OwnedDocumentJob result{context.owner,
                                context.document,
                                context.session,
                                context.revision,
                                std::move(preview->order),
                                std::make_shared<const json>(std::move(preview->document)),
                                preview->cancel};
        // The transaction is built into values of its own from reads of the session, which it never
        // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
        auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
            return apply_owned_glyph_result_g165(data, std::move(result));
        });
        // The session lock was given back between building and committing. The commit receives the
        // cancel flag as well, so a cancellation in that gap can still be noticed.
        return commit_owned_step(states.sessions, std::move(transaction), preview->cancel, std::move(name));
    });
    // A job is applied at most once.
    release_glyph_job(states.registry, states.jobs, owner, job);
    // The outcome was settled before the release, so letting the job go does not alter the answer.
    return applied;
}

// Uses the same release as a failed step and an apply, so a job leaves the registry in one way
// whichever path ends it.
void cancel_owned_glyph_job(const GlyphJobStates& states, std::string_view owner, std::uint64_t job) {
    release_glyph_job(states.registry, states.jobs, owner, job);
}

}  // namespace corv
