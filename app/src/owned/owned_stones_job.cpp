/*
 * Carries one stone edit from request to commit as a job kept in a registry. A request is decoded
 * by its "operation" tag, and small registry steps do the work on the job while the operations at
 * the end take the locks and recheck the project around them. The job's state moves in one
 * direction: chunks fill the upload, starting a preview finishes it and sets running, the result
 * replaces running with a stored preview, and apply consumes that preview. The edit itself is
 * computed with no registry lock held, so job and project are both looked up again before the
 * result is stored.
 */
#include "owned/owned_stones_job.hpp"

#include <array>
#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/shared_arg_records.hpp"
#include "owned/owned_source_frame.hpp"
#include "project/owned_apply_support.hpp"

namespace corv {
namespace owned_stones_job_steps {
namespace {

using nlohmann::json;
namespace stones_ops = stones_request;

// The position of a name here is the case number in read_stones_request, so "apply" at index 3
// reaches case 3. The names also follow the order of the StonesRequest alternatives. The assertion
// below compares only the counts: swapping two names would still compile and send requests to the
// wrong reader.
constexpr std::array<std::string_view, 5> kStonesOperations = {"begin", "chunk", "preview", "apply", "cancel"};
static_assert(kStonesOperations.size() == std::variant_size_v<StonesRequest>);

constexpr RecordForm kStonesVariant = RecordForm::StructVariant;

// Only begin and apply have field tables of their own here; chunk, preview and cancel are read by
// the readers the owned jobs share. Each entry ties a struct member to its reader and its JSON
// key, so renaming a key changes what callers must send.
const RecordDecl<stones_ops::Begin, 3> kStonesBeginDecl{"Request::Begin",
                                          {field<&stones_ops::Begin::session, read_u64>("session"),
                                           field<&stones_ops::Begin::revision, read_u64>("revision"),
                                           field<&stones_ops::Begin::intent, read_stone_intent>("intent")},
                                          3,
                                          kStonesVariant};
const RecordDecl<stones_ops::Apply, 2> kStonesApplyDecl{"Request::Apply",
                                          {field<&stones_ops::Apply::job, read_u64>("job"),
                                           field<&stones_ops::Apply::allow_source_warning, read_bool>("allow_source_warning")},
                                          2,
                                          kStonesVariant};

// Decides whether begin declares an upload. With any type other than "image" or "sample" the job
// has no upload, the reply says needsSource false with width and height 0, and a preview can start
// without chunks.
bool needs_source_pixels(const RepairStonesPlan& context) {
    const json* type = member(shared_or_null(context.source), "type");
    return text_equals(type, "image") || text_equals(type, "sample");
}

// Steps 5 to 11 of begin, under all three locks: resident check, the starting layout, the
// identity, the source upload and the reply. A failure before the identity spends none.
std::expected<OwnedBeginStep<StoneEditJob>, std::string> prepare_stones_job(StoneEditRegistry& registry,
                                                                            RepairStonesPlan context, Intent intent,
                                                                            const CancelFlag& cancel,
                                                                            const OwnedStonesServices& services,
                                                                            MonotonicInstant now) {
    // Comes before the layout check, so a begin refused for the resident limit costs no geometry
    // work.
    if (auto resident = check_owned_resident<StonesKind>(registry, context.owner, context.session); !resident) {
        return std::unexpected(std::move(resident.error()));
    }
    const json& options = shared_or_null(context.options);
    // Two different refusals follow: an error means that the check could not be completed, while a
    // report that does not pass means that the captured stones already break the cutting rules, so
    // no edit is started from them.
    auto report = check_stone_layout(services, shared_or_null(context.stones), options, cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!stone_checks_pass(*report)) return fail("Starting native Repair Stones layout has invalid cutting geometry");
    // The upload below is declared under this identity, so the number has to be drawn first. A
    // failure after this point, such as a missing width, leaves a number that no job carries, and
    // identities may therefore have gaps.
    auto id = next_owned_identity(registry.counter, StonesKind::identity, StonesKind::texts.exhausted);
    if (!id) return std::unexpected(std::move(id.error()));

    OwnedSourceFrame frame{0, 0};
    std::optional<PendingUpload> upload;
    if (needs_source_pixels(context)) {
        const json width = member_or_null(options, "width");
        const json height = member_or_null(options, "height");
        // Both values must be known to be numbers before get<double>() is called, because
        // nlohmann::json throws on any other type. A missing key arrives here as null and is
        // refused in the same way.
        if (!width.is_number() || !height.is_number()) return fail("Unsupported native editing source settings");
        frame = owned_source_frame(width.get<double>(), height.get<double>());
        auto declared = begin_frame_upload(*id, frame, options, true, "Unsupported native editing source settings", now);
        if (!declared) return std::unexpected(std::move(declared.error()));
        upload = std::move(*declared);
    }
    // The reply reads session and revision from context, so it is put together before context is
    // moved into the job. The width and height are those of the computed frame, not the raw values
    // in options.
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedStonesAlgorithm},
        {"job", *id},
        {"session", context.session},
        {"revision", context.revision},
        {"needsSource", upload.has_value()},
        {"width", frame.width},
        {"height", frame.height},
        {"options", options},
    };
    auto job = std::make_shared<StoneEditJob>();
    job->intent = std::move(intent);
    job->context = std::move(context);
    job->upload = std::move(upload);
    return OwnedBeginStep<StoneEditJob>{*id, std::move(job), std::move(reply)};
}

// Passes the outcome through unchanged and takes the job out only when it is an error. Preview
// uses this; a chunk failure does not go through it, and apply ends its job on success as well.
template <class T>
std::expected<T, std::string> ending_stones_job_on_failure(const OwnedStonesStates& states, std::string_view owner,
                                                    std::uint64_t job, std::expected<T, std::string> outcome) {
    if (!outcome) lock_stones_jobs(states, owner, job);
    return outcome;
}

// Two missing values do not count as the same: without both pointers the answer is false, and
// apply then takes the ordinary path that builds a transaction.
bool same_records(const SharedJson& a, const SharedJson& b) { return a && b && json_equal_exact(*a, *b); }

// The edit's stones and layers are exactly the captured ones, in the same order.
bool layout_unchanged(const RepairStonesApplyJob& apply) {
    // Compares the result with the plan captured at begin, which apply_stones_checks has moved
    // into the same object. Both halves must match: equal stones with a changed layer still count
    // as a change.
    return same_records(apply.stones, apply.plan.stones) && same_records(apply.layers, apply.plan.layers);
}

}  // namespace
}  // namespace owned_stones_job_steps

using namespace owned_stones_job_steps;

std::expected<StonesRequest, std::string> read_stones_request(const json& v, RepeatCursor at) {
    auto tag = read_variant_tag(v, "operation", "Request", kStonesOperations, at);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The tag is an index into kStonesOperations, and an unknown name has already been returned as
    // an error. The default branch therefore stands for index 4, "cancel"; a sixth operation would
    // need a case of its own or it would be read as a cancel.
    switch (*tag) {
        case 0: return as_owned_request<StonesRequest>(kStonesBeginDecl.read_variant(v, "operation", at));
        case 1: return as_owned_request<StonesRequest>(read_u64_chunk_variant(v, at));
        case 2: return as_owned_request<StonesRequest>(owned_request::read_preview(v, at));
        case 3: return as_owned_request<StonesRequest>(kStonesApplyDecl.read_variant(v, "operation", at));
        default: return as_owned_request<StonesRequest>(owned_request::read_cancel(v, at));
    }
}

std::expected<JobEntry<StoneEditJob>*, std::string> find_stones_job(StoneEditRegistry& registry, std::string_view owner,
                                                                    std::uint64_t job, MonotonicInstant now) {
    // The steps below start with this lookup because the lock is released between operations, and
    // the job may have been cancelled or have expired since. The pointer refers to the registered
    // entry, so use it only while the caller still holds the registry lock.
    return find_live_owned_job<StonesKind>(registry, owner, job, now);
}

std::expected<void, std::string> append_stones_chunk(StoneEditRegistry& registry, std::string_view owner,
                                                     std::uint64_t job, std::uint64_t offset, std::string_view chunk,
                                                     MonotonicInstant now) {
    auto entry = find_stones_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    StoneEditJob& state = *(*entry)->state;
    // There is no upload when begin found no pixel source, nor once a preview has started, since
    // finishing the upload takes it out of the job. Late chunks are refused here and cannot alter
    // the source of a run.
    if (!state.upload) return fail("Native editing upload is unavailable");
    return append_upload_chunk(*state.upload, offset, chunk, now);
}

std::expected<StonesRun, std::string> start_stones_preview(StoneEditRegistry& registry, std::string_view owner,
                                                           std::uint64_t job, MonotonicInstant now) {
    auto entry = find_stones_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    StoneEditJob& state = *(*entry)->state;
    // A job yields one preview at most: a second request is refused both during the run and after
    // its result is stored. Through preview_owned_stones this refusal counts as a failure and ends
    // the job.
    if (state.running || state.preview) return fail("Native editing preview already active or ready; no queue created");
    StonesRun run;
    // Finishing comes before the copies, so an incomplete source stops the run before running is
    // set. Without an upload, run.source keeps its default value.
    if (state.upload) {
        auto source = finish_frame_upload(state.upload, "Native editing upload is unavailable", now);
        if (!source) return std::unexpected(std::move(source.error()));
        run.source = std::move(*source);
    }
    // These are copied, not moved, because the job still needs its context while the run is under
    // way: the project rechecks and the reply of encode_stones_result read session and revision
    // from it.
    run.intent = state.intent;
    run.context = state.context;
    run.cancel = (*entry)->cancel;
    // Running only once every copy is made: a copy that fails leaves the job to be taken out.
    state.running = true;
    return run;
}

std::expected<json, std::string> encode_stones_result(StoneEditRegistry& registry, std::string_view owner,
                                                      std::uint64_t job, StoneEditPreview preview,
                                                      MonotonicInstant now) {
    auto entry = find_stones_job(registry, owner, job, now);
    if (!entry) return std::unexpected(std::move(entry.error()));
    StoneEditJob& state = *(*entry)->state;
    // A result is accepted only from a run that start_stones_preview marked, and only once.
    // Storing it clears running and sets preview, so a second result for the same job fails this
    // test.
    if (!state.running || state.preview) return fail("Unexpected native editing preview");
    json palette = json::array();
    // The page gets just the colour of each layer, in palette order, with null for a layer that
    // has none. The full layers stay in the stored preview, where apply takes them for the new
    // layout.
    for (const json& layer : preview.palette) palette.push_back(member_or_null(layer, "color"));
    // A warning blocks only a strict preview. With passing checks, strict plus a warning gives
    // false, while a warning without strict gives true, although apply will then also demand
    // allow_source_warning.
    const bool can_apply = stone_checks_pass(preview.checks) && !(preview.strict && !preview.warning.is_null());
    json reply = {
        {"schema", 1},
        {"algorithm", kOwnedStonesAlgorithm},
        {"job", job},
        {"session", state.context.session},
        {"revision", state.context.revision},
        {"stones", preview.stones},
        {"palette", std::move(palette)},
        {"warning", preview.warning},
        {"checks", preview.checks},
        {"strictSource", preview.strict},
        {"canApply", can_apply},
    };
    // The preview is moved away here, so everything the reply needs from it has to be copied out
    // above.
    state.preview = std::make_shared<StoneEditPreview>(std::move(preview));
    state.running = false;
    return reply;
}

std::expected<RepairStonesApplyJob, std::string> apply_stones_checks(StoneEditRegistry& registry,
                                                                     std::string_view owner, std::uint64_t job,
                                                                     bool allow_source_warning,
                                                                     const OwnedStonesServices& services) {
    auto entry = find_stones_job(registry, owner, job, services.clock());
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Taking the preview before any check means that each one can be used for a single attempt: a
    // second call finds null and asks for a new preview.
    std::shared_ptr<StoneEditPreview> preview = std::move((*entry)->state->preview);
    (*entry)->state->preview.reset();  // consumed, whatever follows
    if (!preview) return fail("Preview native Repair Stones first");
    const CancelFlag& cancel = (*entry)->cancel;
    if (auto ok = check_stones_cancelled(cancel); !ok) return std::unexpected(std::move(ok.error()));
    // With no warning, no consent is needed. With a warning, the user's flag helps only if the
    // preview is not strict: allow_source_warning true and strict true is still refused.
    const bool consented = preview->warning.is_null() || (allow_source_warning && !preview->strict);
    if (!stone_checks_pass(preview->checks) || !consented) {
        return fail("Native edit is blocked by physical/source checks or requires explicit edge confirmation");
    }
    // Measures the previewed stones again with the options captured at begin instead of relying on
    // the checks stored in the preview. It has to run before the stones are moved into the apply
    // job below.
    auto report = check_stone_layout(services, preview->stones, shared_or_null(preview->context.options), cancel);
    if (!report) return std::unexpected(std::move(report.error()));
    if (!stone_checks_pass(*report)) return fail("Final exact native editing check failed");

    RepairStonesApplyJob apply;
    // Owner, session and revision are copied while the context is still whole; the context itself
    // moves into apply.plan at the end, where layout_unchanged reads the captured stones and
    // layers.
    apply.owner = preview->context.owner;
    apply.session = preview->context.session;
    apply.revision = preview->context.revision;
    apply.stones = std::make_shared<const json>(std::move(preview->stones));
    apply.layers = std::make_shared<const json>(std::move(preview->palette));
    apply.kept = std::move(preview->kept);
    apply.cancel = cancel;
    apply.restore = preview->restore;
    apply.plan = std::move(preview->context);
    return apply;
}

void lock_stones_jobs(const OwnedStonesStates& states, std::string_view owner, std::uint64_t job) {
    // Despite its name, this removes the job and hands no lock back to the caller. Preview and
    // apply call it after their own registry guards have gone out of scope.
    take_out_owned_job<StonesKind>(states.registry, states.jobs, owner, job);
}

std::expected<json, std::string> begin_owned_stones(const OwnedStonesStates& states, std::string_view owner,
                                                    std::uint64_t session, std::uint64_t revision, Intent intent,
                                                    const OwnedStonesServices& services) {
    // One clock reading serves the whole begin, so the job and its upload are dated from the same
    // instant.
    const MonotonicInstant now = services.clock();
    return begin_owned_job<StonesKind>(
        states.sessions, states.jobs, states.registry, owner, session, revision, now,
        [&](DocumentSessions& sessions) { return plan_repair_stones_g154(sessions, owner, session, revision); },
        [&](StoneEditRegistry& registry, RepairStonesPlan context, const CancelFlag& cancel) {
            // The intent is moved out of the captured parameter, so this callback can be run only
            // once; a second run would see a moved-from edit.
            return prepare_stones_job(registry, std::move(context), std::move(intent), cancel, services, now);
        });
}

std::expected<void, std::string> append_owned_stones_chunk(const OwnedStonesStates& states, std::string_view owner,
                                                           std::uint64_t job, std::uint64_t offset,
                                                           std::string_view chunk, MonotonicInstant now) {
    // The project is rechecked before the registry guard below is taken, and append_stones_chunk
    // then finds the job again under that guard, as it may have gone in between.
    auto project =
        recheck_owned_project<StonesKind>(states.registry, states.sessions, owner, job, now, OwnedStep::chunk);
    if (!project) return std::unexpected(std::move(project.error()));
    auto guard = states.registry.mutex.lock();
    if (!guard) return fail(kRepairLockUnavailable);
    return append_stones_chunk(states.registry, owner, job, offset, chunk, now);
}

std::expected<json, std::string> preview_owned_stones(const OwnedStonesStates& states, std::string_view owner,
                                                      std::uint64_t job, const OwnedStonesServices& services) {
    auto previewed = outcome_of<StonesKind>([&]() -> std::expected<json, std::string> {
        auto project = recheck_owned_project<StonesKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        // The guard lives only inside this lambda. It is released on return, so other jobs can use
        // the registry during the long computation that follows.
        auto run = [&]() -> std::expected<StonesRun, std::string> {
            auto guard = states.registry.mutex.lock();
            if (!guard) return fail(kEditingLockUnavailable);
            // Not marked running on a throw: no poison, so that the job can be taken out.
            return release_on_throw(*guard, [&] { return start_stones_preview(states.registry, owner, job, services.clock()); });
        }();
        if (!run) return std::unexpected(std::move(run.error()));
        auto result = run_owned_stones(std::move(*run), services);
        if (!result) return std::unexpected(std::move(result.error()));
        // The project may have been edited or closed during the unlocked run. The session and
        // revision noted before the run must still hold, otherwise the result is dropped and the
        // job ends.
        if (auto ok = recheck_owned_session(states.sessions, owner, project->session, project->revision); !ok) {
            return std::unexpected(std::move(ok.error()));
        }
        auto guard = states.registry.mutex.lock();
        if (!guard) return fail(kEditingLockUnavailable);
        // The reply is made before the job changes: no poison on a throw.
        return release_on_throw(*guard, [&] {
            return encode_stones_result(states.registry, owner, job, std::move(*result), services.clock());
        });
    });
    return ending_stones_job_on_failure(states, owner, job, std::move(previewed));
}

std::expected<JsonText, std::string> apply_owned_stones(const OwnedStonesStates& states, std::string_view owner,
                                                        std::uint64_t job, bool allow_source_warning,
                                                        const OwnedStonesServices& services,
                                                        const std::optional<std::string>& label) {
    auto applied = outcome_of<StonesKind>(label, [&](std::string name) -> std::expected<JsonText, std::string> {
        auto project = recheck_owned_project<StonesKind>(states.registry, states.sessions, owner, job, services.clock());
        if (!project) return std::unexpected(std::move(project.error()));
        // The flag is fetched in a block of its own, so that the guard is gone before the next
        // lambda locks the same mutex. Both commit paths need the flag after the checked result
        // has been moved from.
        CancelFlag cancel;
        {
            auto guard = states.registry.mutex.lock();
            if (!guard) return fail(kEditingLockUnavailable);
            auto entry = find_stones_job(states.registry, owner, job, services.clock());
            if (!entry) return std::unexpected(std::move(entry.error()));
            cancel = (*entry)->cancel;
        }
        auto checked = [&]() -> std::expected<RepairStonesApplyJob, std::string> {
            // The final whole-layout check runs with the registry held.
            auto guard = states.registry.mutex.lock();
            if (!guard) return fail(kEditingLockUnavailable);
            // The checks change the job only by taking its preview, which any failed apply takes
            // too: checks that fail by an exception (no memory for their report or a sentence) give
            // the lock back by hand instead of poisoning it, and the job is still ended.
            return release_on_throw(*guard, [&] {
                return apply_stones_checks(states.registry, owner, job, allow_source_warning, services);
            });
        }();
        if (!checked) return std::unexpected(std::move(checked.error()));
        // Writing a layout the project already has would still wrap a plain project into the repair
        // form (or unwrap a repaired one), a change with an undo step the user never asked for. The
        // commit still refuses a project that moved on since the preview.
        if (layout_unchanged(*checked)) {
            return commit_and_snapshot(
                states.sessions, no_change_transaction(std::move(checked->owner), checked->session, checked->revision),
                cancel);
        }
        // The transaction is built into values of its own from reads of the session, which it never
        // changes: a build that fails by an exception (no memory for it) gives the lock back unpoisoned.
        auto transaction = read_document_sessions(states.sessions, [&](DocumentSessions& data) {
            return apply_owned_stones_result_g154(data, std::move(*checked));
        });
        return commit_owned_step(states.sessions, std::move(transaction), cancel, std::move(name));
    });
    // Every apply ends the job, committed or not.
    lock_stones_jobs(states, owner, job);
    return applied;
}

}  // namespace corv
