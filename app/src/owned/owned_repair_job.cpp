/*
 * Carries one repair job from request to commit: request JSON becomes a typed variant, begin lists
 * a job, chunks fill its upload, and prepare, run and apply work on it in that order. The longer
 * steps share a pattern: copy what is needed under the registry lock, calculate with the lock
 * released, then check the session and revision again before using the result. The job's `busy`,
 * `prepared` and `stored` members decide which step may come next. A step that fails midway does
 * not restore them; run_owned_repair_task takes the whole job out instead.
 */
#include "owned/owned_repair_job.hpp"

#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/stone_sizes.hpp"
#include "owned/mixed_repair_apply.hpp"
#include "owned/owned_repair_steps.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/mixed_repair_preconditions.hpp"
#include "project/owned_applies.hpp"
#include "repair/smart_repair_source.hpp"

namespace corv {
namespace owned_repair_job_steps {
namespace {

using nlohmann::json;
namespace rr = repair_request;

constexpr RecordForm kRepairVariant = RecordForm::StructVariant;

// The quoted names are the keys read from the request, so changing one changes the request format,
// while renaming a member of rr::Begin does not. Session and revision are the pair
// begin_owned_repair checks its preconditions against.
const RecordDecl<rr::Begin, 4> kRepairBeginDecl{"Request::Begin",
                                                {field<&rr::Begin::session, read_u64>("session"),
                                                 field<&rr::Begin::revision, read_u64>("revision"),
                                                 field<&rr::Begin::mode, read_repair_preset>("mode"),
                                                 field<&rr::Begin::fill_gaps, read_bool>("fill_gaps")},
                                                4,
                                                kRepairVariant};
const RecordDecl<rr::Prepare, 1> kRepairPrepareDecl{
    "Request::Prepare", {field<&rr::Prepare::job, read_u64>("job")}, 1, kRepairVariant};

// Lets the deserializer's branches share one return type: an expected holding rr::Begin, for
// example, becomes an expected holding the request variant with Begin as its alternative, and an
// error text stays an error.
template <class T>
std::expected<OwnedRepairRequest, std::string> as_request(std::expected<T, std::string> read) {
    return as_owned_request<OwnedRepairRequest>(std::move(read));
}

constexpr std::string_view kRepairLock = kRepairLockUnavailable;

// {"mode", "protectManual": true, "protectedColors", "fillGaps"}: what every Smart Repair call of
// the job runs with. Every layer the stage draws as hidden is a protected colour, so the repair never
// moves stones the user cannot see.
json repair_run_settings(const rr::Begin& begin, const json& layers) {
    json hidden = json::array();
    // get_ref throws when the value is not an array, so absent or malformed layers must be sorted
    // out first; they give an empty protected list instead of an exception.
    if (layers.is_array()) {
        for (std::uint64_t index : hidden_layer_indices(layers.get_ref<const json::array_t&>())) hidden.push_back(index);
    }
    return {
        {"mode", preset_name_value(begin.mode)},
        {"protectManual", true},
        {"protectedColors", std::move(hidden)},
        {"fillGaps", begin.fill_gaps},
    };
}

// The engine payload of a job (the registry lock held).
RepairEnginePayload engine_payload(const JobEntry<RepairJob>& entry) {
    // Copies what the engine reads so that the calculation can go on after the lock is released,
    // even if the job is taken out meanwhile. Both callers refuse an unprepared job first, so
    // `prepared` is set here, and `identities` with it because prepare_step stores the two
    // together.
    const RepairJob& state = *entry.state;
    return {entry.cancel, state.context.stones, state.mixed_model, state.prepared, state.run_settings, state.identities};
}

// ---- prepare ----

// Runs `step` on the live job under the registry lock (one lock, held only for the step).
template <class Step>
auto with_repair_job(const OwnedRepairStates& states, std::string_view owner, std::uint64_t job,
                     MonotonicInstant now, Step&& step) -> std::invoke_result_t<Step&, JobEntry<RepairJob>&> {
    // The lookup's own refusal comes back in the step's return type, so a step has to return an
    // expected with a string error. The entry reference must not be kept after the step, since the
    // lock is gone by then.
    return with_live_owned_job<RepairKind>(states.registry, owner, job, now, kRepairLock, std::forward<Step>(step));
}

// Works in three parts: take the upload and copies under the lock, build the source without it,
// then store the results under the lock again. A refusal in any part ends the job through
// run_owned_repair_task, so a page cannot simply send prepare again after a failure.
std::expected<json, std::string> prepare_step(const OwnedRepairStates& states, std::string_view owner,
                                              std::uint64_t job, const OwnedRepairServices& services,
                                              const OwnedProjectRef& project) {
    const MonotonicInstant now = services.clock();
    // These two live outside the locked step because they are needed after it: the payload is
    // moved into the source builder, while the identities and retained facts are still to be
    // computed from the stones and the retained records.
    SharedJson stones;
    MixedRepairModel facts_of;
    auto payload = with_live_owned_job_unchanged_on_throw<RepairKind>(
        states.registry, owner, job, now, kRepairLock,
        [&](JobEntry<RepairJob>& entry) -> std::expected<RepairPreparePayload, std::string> {
        RepairJob& state = *entry.state;
        // A job is prepared once. `busy` covers the time while the source is being built and
        // `prepared` the time after it, so together they refuse a second prepare at either point.
        if (state.busy || state.prepared) return fail("Native repair source is already preparing or ready");
        auto source = finish_frame_upload(state.upload, "Missing native repair upload", now);
        if (!source) return std::unexpected(std::move(source.error()));
        RepairPreparePayload out;
        out.cancel = entry.cancel;
        out.options = state.context.options;
        out.color_settings = state.context.color_settings;
        out.layers = state.context.layers;
        out.source = std::move(*source);
        out.model = state.mixed_model;
        out.scatter_layers = state.context.scatter_layers;
        stones = state.context.stones;
        if (state.mixed_model) facts_of.retained = state.mixed_model->retained;
        // Busy only once every copy is made: a copy that fails leaves the job to be taken out.
        state.busy = true;
        return out;
    });
    if (!payload) return std::unexpected(std::move(payload.error()));

    // No lock is held from here until the results are stored, and `busy` stays true throughout. An
    // error return leaves it true as well, which is harmless because the failed step has the job
    // taken out.
    auto prepared = prepare_owned_repair_source(std::move(*payload));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // What every check of the job's proposals reads of the repair stones and the retained records,
    // read once here, on the job's worker: at begin it would hold the sessions lock for tens of
    // milliseconds on a large project. The job is busy meanwhile, so no check reads them before
    // they are stored.
    auto identities = write_repair_identities(stones);
    if (facts_of.retained) keep_retained_facts(facts_of);
    // The project may have been edited or closed while the source was being built. Checking before
    // the store keeps a source made for an older revision from becoming the job's prepared one.
    if (auto found = recheck_owned_session(states.sessions, owner, project.session, project.revision); !found) {
        return std::unexpected(std::move(found.error()));
    }
    // The clock is read afresh rather than reusing `now`, so the time spent preparing counts
    // towards the job's 120 s: a prepare started at 115 s that takes 10 s finds the job expired
    // here.
    return with_repair_job(states, owner, job, services.clock(),
                           [&](JobEntry<RepairJob>& entry) -> std::expected<json, std::string> {
                               RepairJob& state = *entry.state;
                               if (!state.busy || state.prepared) return fail("Unexpected native repair source result");
                               // Source, identities and retained facts are stored in one locked
                               // step, before `busy` falls. A run or apply that sees `prepared`
                               // can therefore rely on the other two being there.
                               state.prepared = std::move(*prepared);
                               state.identities = std::move(identities);
                               if (state.mixed_model) {
                                   state.mixed_model->retained_facts = std::move(facts_of.retained_facts);
                               }
                               state.busy = false;
                               return json{{"ready", true}};
                           });
}

// ---- run ----

// moved + added is not 0, each counted only as an unsigned integer.
bool summary_changes_something(const json& result) {
    const json* summary = member(result, "summary");
    // The counts are tested one by one rather than summed, so large values cannot wrap round to 0.
    // A missing count reads as 0: a summary with just "added": 2 changes something, one with
    // "moved": 0 and "added": 0 does not.
    return unsigned_value(member(summary, "moved")).value_or(0) != 0 ||
           unsigned_value(member(summary, "added")).value_or(0) != 0;
}

bool member_is_true(const json* object, std::string_view key) {
    return is_true_boolean(member(object, key));
}

// A rebuilt list with every stone's hole diameter in millimetres from the size model.
std::expected<json, std::string> sized_rebuild(const MixedRepairModel& model, json rebuilt) {
    // The size model may be absent, in which case the catalogue reading gets a JSON null. The
    // first stone whose size cannot be read fails the whole list, so no partly sized preview is
    // returned.
    const json& size_model = shared_or_null(model.size_model);
    for (json& stone : rebuilt) {
        auto size = read_stone_size_catalog(stone, size_model);
        if (!size) return std::unexpected(std::move(size.error()));
        // The catalogue counts the hole in ten-thousandths of a millimetre: 30,500 units become
        // 3.05.
        if (stone.is_object()) stone["holeDiameter"] = finite_or_null(static_cast<double>(size->cutting_hole_units) / 10'000.0);
    }
    return rebuilt;
}

// The preview reply of a proposal (the registry lock held, the job no longer busy).
std::expected<json, std::string> repair_preview_reply(const RepairJob& state, std::uint64_t job, const json& result) {
    // The number of stones the job captured, or 0 without a list. A proposal may move and add
    // stones but not drop any: with 200 captured, a result of 198 is refused and one of 205 passes
    // if it is within the upper limit.
    const std::size_t n = state.context.stones && state.context.stones->is_array() ? state.context.stones->size() : 0;
    const json* stones = member(result, "stones");
    if (stones == nullptr || !stones->is_array() || stones->size() < n || stones->size() > kMaxMixedRepairStones) {
        return fail("Invalid native retained repair result");
    }
    const bool mixed = state.mixed_model.has_value();
    const json* geometry = member(result, "mixedGeometry176");
    const json* validation = member(result, "applicationValidation");
    const bool geometry_passes = member_is_true(geometry, "pass");
    const bool valid = member_is_true(validation, "valid");
    // One entry per layer in layer order, with null for a layer that has no colour, so that a
    // position in the palette still matches the layer's index.
    json palette = json::array();
    const json& layers = shared_or_null(state.context.layers);
    if (layers.is_array()) {
        for (const json& layer : layers) palette.push_back(member_or_null(layer, "color"));
    }
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedRepairAlgorithm},
        {"job", job},
        {"session", state.context.session},
        {"revision", state.context.revision},
        {"stones", *stones},
        {"palette", std::move(palette)},
        {"warning", member_or_null(result, "reasons")},
        {"summary", member_or_null(result, "summary")},
        // Whether the search stopped at its bound (the most stones one proposal adds, or its
        // tests), so the preview can say more may be found once this one is applied.
        {"budget", member_or_null(result, "budget")},
        {"canApply", (!mixed || geometry_passes) && valid && summary_changes_something(result)},
    };
    // A project without a mixed model is finished here. Below, the engine's stones cover just the
    // image-owned part, so they are mapped back onto the whole project and the extra geometry
    // verdict is reported.
    if (!mixed) return reply;

    // A rebuild that fails does not fail the preview: the reply keeps the engine's own stones. A
    // rebuilt list whose sizes cannot be read does fail it.
    auto rebuilt = rebuild_mixed_owners(state.mixed_model, n, *stones);
    if (rebuilt) {
        auto sized = sized_rebuild(*state.mixed_model, std::move(*rebuilt));
        if (!sized) return std::unexpected(std::move(sized.error()));
        reply["stones"] = std::move(*sized);
    }
    reply["mixedRepair176"] = true;
    reply["geometry"] = geometry != nullptr ? *geometry : json(nullptr);
    reply["sourceValidation176"] = validation != nullptr ? *validation : json(nullptr);
    // The single reason that blocks the apply replaces the engine's list of reasons. Geometry is
    // looked at first, so when both checks fail the page is told the geometry reason alone.
    if (!geometry_passes) {
        reply["warning"] = json::array({member_or_null(geometry != nullptr ? *geometry : null_json(), "reason")});
    } else if (!valid) {
        reply["warning"] = json::array({member_or_null(validation != nullptr ? *validation : null_json(), "reason")});
    }
    return reply;
}

// Serves both forms of "run": with `propose` false it returns an analysis and stores nothing, with
// `propose` true it returns a preview and keeps the proposal for apply.
std::expected<json, std::string> run_step(const OwnedRepairStates& states, std::string_view owner, std::uint64_t job,
                                          bool propose, const OwnedRepairServices& services,
                                          const OwnedProjectRef& project) {
    auto payload = with_repair_job(states, owner, job, services.clock(),
                                   [&](JobEntry<RepairJob>& entry) -> std::expected<RepairEnginePayload, std::string> {
                                       RepairJob& state = *entry.state;
                                       // Refused rather than queued, and tested before `prepared`,
                                       // so a run sent while prepare is still working gets this
                                       // sentence and not the one about a source that is not
                                       // ready.
                                       if (state.busy) {
                                           return fail("Native repair calculation already active; no queue was created");
                                       }
                                       if (!state.prepared) return fail("Native repair source not ready");
                                       // The old proposal goes before the new calculation starts,
                                       // for an analysis too. After propose and then analyze, an
                                       // apply is told "Preview native repair first".
                                       state.stored.reset();
                                       state.busy = true;
                                       return engine_payload(entry);
                                   });
    if (!payload) return std::unexpected(std::move(payload.error()));

    // The payload owns its copies, so the engine runs without the registry lock and other jobs are
    // not held up by a long calculation.
    auto result = dispatch_owned_repair(*payload, propose, services.calculation);
    if (!result) return std::unexpected(std::move(result.error()));
    if (auto found = recheck_owned_session(states.sessions, owner, project.session, project.revision); !found) {
        return std::unexpected(std::move(found.error()));
    }
    return with_repair_job(states, owner, job, services.clock(),
                           [&](JobEntry<RepairJob>& entry) -> std::expected<json, std::string> {
                               RepairJob& state = *entry.state;
                               // The store is accepted just from the run that marked the job busy.
                               // The flag is cleared next, ahead of the reply, since nothing is
                               // left to calculate.
                               if (!state.busy) return fail("Unexpected native repair result");
                               state.busy = false;
                               if (!propose) {
                                   return json{{"schema", 1}, {"algorithm", kOwnedRepairAlgorithm}, {"job", job},
                                               {"analysis", std::move(*result)}};
                               }
                               auto reply = repair_preview_reply(state, job, *result);
                               if (!reply) return std::unexpected(std::move(reply.error()));
                               // Stored after the reply is built, because the reply reads the
                               // result that is moved away here, and because a result the reply
                               // refuses must not become applicable. What is kept is the engine's
                               // raw result, not the rebuilt and sized stones shown to the page:
                               // the apply check works on the former.
                               state.stored = std::make_shared<const json>(std::move(*result));
                               return reply;
                           });
}

// ---- apply ----

struct ApplyInput {
    RepairEnginePayload payload;
    EditingSource context;
    SharedJson preview;
};

// Takes the stored proposal out of the job, has it validated again without the registry lock,
// builds a transaction from the validated stones and commits it under `name`.
std::expected<JsonText, std::string> apply_step(const OwnedRepairStates& states, std::string_view owner,
                                                std::uint64_t job, const OwnedRepairServices& services,
                                                const OwnedProjectRef& project, std::string name) {
    auto flag = with_repair_job(states, owner, job, services.clock(),
                                [](JobEntry<RepairJob>& entry) -> std::expected<CancelFlag, std::string> {
                                    return entry.cancel;
                                });
    if (!flag) return std::unexpected(std::move(flag.error()));
    // Kept as a value of its own because it is needed twice after the job's data has been taken:
    // in the validated job and again at the commit.
    const CancelFlag cancel = std::move(*flag);
    auto input = with_live_owned_job_unchanged_on_throw<RepairKind>(
        states.registry, owner, job, services.clock(), kRepairLock,
        [&](JobEntry<RepairJob>& entry) -> std::expected<ApplyInput, std::string> {
        RepairJob& state = *entry.state;
        // While a run is active `stored` is already empty, so this test has to come first to give
        // the true reason instead of asking for a preview that is being made.
        if (state.busy) return fail("Native repair is still running");
        if (!state.prepared) return fail("Native repair source unavailable");
        if (!state.stored) return fail("Preview native repair first");
        // The copies first: the stored preview is taken only once nothing is left that may fail.
        ApplyInput taken{engine_payload(entry), state.context, nullptr};
        // The job has no proposal from here on, so one preview can serve one apply: a second apply
        // arriving before this one ends finds nothing stored.
        taken.preview = std::move(state.stored);
        state.stored.reset();
        return taken;
    });
    if (!input) return std::unexpected(std::move(input.error()));

    // The transaction gets the stones this validation returns, not the ones held in the preview.
    auto stones = validate_owned_repair_apply(input->payload, *input->preview, services.calculation);
    if (!stones) return std::unexpected(std::move(stones.error()));
    // The transaction is built into values of its own from reads of the session, which it never
    // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
    auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
        // The session and revision are the ones the project check at the start of the task
        // returned, so the transaction is built against the state that was checked.
        OwnedRepairJob validated{std::move(input->context), project.session, project.revision, std::move(*stones),
                                 cancel};
        return apply_owned_repair_result_g153(data, std::move(validated), apply_mixed_repair_result_g153);
    });
    // The outcome of the build is passed on without being looked at here, so a refused build is
    // left to the commit step to report.
    return commit_owned_step(states.sessions, std::move(transaction), cancel, std::move(name));
}

}  // namespace
}  // namespace owned_repair_job_steps

using namespace owned_repair_job_steps;

std::expected<OwnedRepairRequest, std::string> deserialize_owned_repair_request(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "operation", "Request", kOwnedRepairOperationNames, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The tag is used as the enumerator's value, so kOwnedRepairOperationNames has to list the
    // names in the order of OwnedRepairOperation; a swap would read one operation's fields as
    // another's.
    switch (static_cast<OwnedRepairOperation>(*tag)) {
        case OwnedRepairOperation::Begin: return as_request(kRepairBeginDecl.read_variant(v, "operation", at));
        case OwnedRepairOperation::Chunk: return as_request(read_chunk_variant(v, at));
        case OwnedRepairOperation::Prepare: return as_request(kRepairPrepareDecl.read_variant(v, "operation", at));
        case OwnedRepairOperation::Run: return as_request(read_run_variant(v, at));
        case OwnedRepairOperation::Apply: return as_request(owned_request::read_apply(v, at));
        // Cancel leaves the switch so that the function ends in a return. An enumerator added
        // without a case of its own would land there too and be read as a cancel.
        case OwnedRepairOperation::Cancel: break;
    }
    return as_request(owned_request::read_cancel(v, at));
}

std::expected<OwnedBeginStep<RepairJob>, std::string> prepare_repair_job(RepairRegistry& registry,
                                                                         EditingSource context,
                                                                         const repair_request::Begin& begin,
                                                                         MonotonicInstant now) {
    if (auto resident = check_owned_resident<RepairKind>(registry, context.owner, context.session); !resident) {
        return std::unexpected(std::move(resident.error()));
    }
    // A refusal further down does not give the number back: if the first begin lacks a width,
    // 6,000,000,000,001 is spent and the next begin gets 6,000,000,000,002.
    auto id = next_owned_identity(registry.counter, RepairKind::identity, RepairKind::texts.exhausted);
    if (!id) return std::unexpected(std::move(id.error()));
    const json& options = shared_or_null(context.options);
    const json& width = member_or_null(options, "width");
    // Width and height have to be JSON numbers, whole or fractional; a text such as "100" is
    // refused. The tests also protect the get<double>() calls below, which throw on any other
    // type.
    if (!width.is_number()) return fail("Missing native repair width");
    const json& height = member_or_null(options, "height");
    if (!height.is_number()) return fail("Missing native repair height");
    const OwnedSourceFrame frame = owned_source_frame(width.get<double>(), height.get<double>());

    auto upload = begin_frame_upload(*id, frame, options, false, "Unsupported native repair source contract", now);
    if (!upload) return std::unexpected(std::move(upload.error()));

    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedRepairAlgorithm},
        {"job", *id},
        {"session", context.session},
        {"revision", context.revision},
        {"width", frame.width},
        {"height", frame.height},
        {"options", options},
    };
    auto job = std::make_shared<RepairJob>();
    // The mixed model and the run settings are read from `context`, so both must be made before it
    // is moved into the job.
    job->mixed_model = mixed_repair_model_of(context);
    job->run_settings = std::make_shared<const json>(repair_run_settings(begin, shared_or_null(context.layers)));
    job->context = std::move(context);
    job->upload = std::move(*upload);
    return OwnedBeginStep<RepairJob>{*id, std::move(job), std::move(reply)};
}

// The pointer leads into the registry, so it is good only while the caller holds the registry
// lock.
std::expected<JobEntry<RepairJob>*, std::string> lookup_repair_job(RepairRegistry& registry, std::string_view owner,
                                                                   std::uint64_t job, MonotonicInstant now) {
    return find_live_owned_job<RepairKind>(registry, owner, job, now);
}

// Despite its name this leaves nothing locked: it removes the job, and with it the upload, source
// and proposal the entry holds.
void lock_repair_jobs(const OwnedRepairStates& states, std::string_view owner, std::uint64_t job) {
    take_out_owned_job<RepairKind>(states.registry, states.jobs, owner, job);
}

std::expected<json, std::string> begin_owned_repair(const OwnedRepairStates& states, std::string_view owner,
                                                    const rr::Begin& begin, const OwnedRepairServices& services) {
    // One reading of the clock serves both the job's start and its upload's, so the two do not
    // begin at different instants.
    const MonotonicInstant now = services.clock();
    return begin_owned_job<RepairKind>(
        states.sessions, states.jobs, states.registry, owner, begin.session, begin.revision, now,
        [&](DocumentSessions& sessions) {
            return check_mixed_repair_preconditions(sessions, owner, begin.session, begin.revision);
        },
        [&](RepairRegistry& registry, EditingSource context, const CancelFlag&) {
            return prepare_repair_job(registry, std::move(context), begin, now);
        });
}

// Unlike the other steps this one does not take the job out on failure, so a refused chunk leaves
// the upload in place and the page can send it again.
std::expected<void, std::string> append_owned_repair_chunk(const OwnedRepairStates& states, std::string_view owner,
                                                           const ChunkRequest& chunk, MonotonicInstant now) {
    auto project = recheck_owned_project<RepairKind>(states.registry, states.sessions, owner, chunk.job, now,
                                                     OwnedStep::chunk);
    if (!project) return std::unexpected(std::move(project.error()));
    return with_repair_job(states, owner, chunk.job, now,
                           [&](JobEntry<RepairJob>& entry) -> std::expected<void, std::string> {
                               RepairJob& state = *entry.state;
                               // Prepare takes the upload out of the job, so a chunk that arrives
                               // late is refused here instead of changing a frame already in use.
                               if (!state.upload) return fail("Native repair upload already consumed");
                               return append_upload_chunk(*state.upload, chunk.offset, chunk.chunk, now);
                           });
}

// The single way into prepare, run and apply, and the place where their failures are cleaned up.
// The step functions count on this, since they return errors with `busy` still set; calling one
// directly would leave a job that refuses further work.
std::expected<JsonText, std::string> run_owned_repair_task(const OwnedRepairStates& states, std::string_view owner,
                                                           std::uint64_t job, RepairMode mode,
                                                           const OwnedRepairServices& services,
                                                           const std::optional<std::string>& label) {
    // The label is dropped for the other modes, so an unsuitable one sent along with a prepare or
    // run cannot make it fail.
    const std::optional<std::string> applied_label = mode == RepairMode::apply ? label : std::nullopt;
    auto answered = outcome_of<RepairKind>(applied_label,
                                           [&](std::string name) -> std::expected<JsonText, std::string> {
        // Done before any mode starts. The session and revision found here are what the steps
        // compare with again after their long calculations.
        auto project = recheck_owned_project<RepairKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        switch (mode) {
            case RepairMode::prepare: return json_value_reply(prepare_step(states, owner, job, services, *project));
            case RepairMode::analyze: return json_value_reply(run_step(states, owner, job, false, services, *project));
            case RepairMode::propose: return json_value_reply(run_step(states, owner, job, true, services, *project));
            case RepairMode::apply: break;
        }
        return apply_step(states, owner, job, services, *project, std::move(name));
    });
    // Every apply ends the job, committed or not; so does any failed step of the other modes.
    if (mode == RepairMode::apply || !answered) lock_repair_jobs(states, owner, job);
    return answered;
}

}  // namespace corv
