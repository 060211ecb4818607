#include "owned/owned_portrait_job.hpp"

#include <array>
#include <exception>
#include <utility>

#include "common/failure.hpp"
#include "common/poisonable_mutex.hpp"
#include "common/sha256.hpp"
#include "common/shared_arg_records.hpp"
#include "document/activation_context.hpp"
#include "document/step_label.hpp"
#include "portrait/checked_portrait.hpp"
#include "portrait/package_folder.hpp"
#include "portrait/runtime_prerequisites.hpp"
#include "project/owned_applies.hpp"

namespace corv {
namespace {

using nlohmann::json;
namespace pr = portrait_request;

const RecordDecl<pr::Begin, 7> kPortraitBeginDecl{
    "Request::Begin",
    {field<&pr::Begin::session, read_u64>("session"), field<&pr::Begin::revision, read_u64>("revision"),
     field<&pr::Begin::size, read_portrait_stone_size>("size"),
     field<&pr::Begin::interpretation, read_string>("interpretation"),
     field<&pr::Begin::subject_kind, read_string>("subject_kind"),
     field<&pr::Begin::shadow_lift, read_u8>("shadow_lift"), field<&pr::Begin::framing, read_framing>("framing")},
    7,
    RecordForm::StructVariant};

// The sessions lock, whose poisoned state this command words as its own.
std::expected<PoisonableMutex::Guard, std::string> lock_portrait_sessions(DocumentSessionsState& sessions) {
    auto guard = sessions.mutex.lock();
    if (!guard) return fail(kPortraitSessionsUnavailable);
    return guard;
}

// The job's session and revision (registry lock), then that session still at that revision for the
// owner (sessions lock).
std::expected<OwnedProjectRef, std::string> recheck_portrait_project(const OwnedPortraitStates& states,
                                                                     std::string_view owner, std::uint64_t job,
                                                                     MonotonicInstant now) {
    OwnedProjectRef project;
    {
        auto guard = states.portraits.mutex.lock();
        if (!guard) return fail(kPortraitPreviewUnavailable);
        auto entry = find_portrait_preview(states.portraits, owner, job, now);
        if (!entry) return std::unexpected(std::move(entry.error()));
        project.session = (*entry)->state->context.session;
        project.revision = (*entry)->state->context.revision;
    }
    auto found = recheck_owned_session(states.sessions, owner, project.session, project.revision,
                                       kPortraitSessionsUnavailable);
    if (!found) return std::unexpected(std::move(found.error()));
    return project;
}

// Generate's registration: this job in the running slot and in the cancellation table, under the
// one allowed pair of locks.
std::expected<void, std::string> register_portrait_generation(const OwnedPortraitStates& states, std::uint64_t job,
                                                              const CancelFlag& cancel) {
    // Refusals are worded after the locks, so that a lack of memory for a sentence cannot poison them.
    std::string_view refused;
    {
        auto slot = states.resources.mutex.lock();
        if (!slot) return fail(kPortraitRuntimeUnavailable);
        if (states.resources.running || is_cancelled(states.resources.package_operation)) {
            refused = kPortraitOperationActive;
        } else if (auto table = states.jobs.mutex.lock_unless_poisoned(); !table) {
            refused = kOwnedJobsUnavailable;
        } else if (states.jobs.jobs.size() >= kFilledJobLimit || states.jobs.jobs.contains(job)) {
            refused = kPortraitGenerationBusy;
        } else {
            // A listing that fails by an exception (no memory for it) has changed nothing: both locks
            // are given back by hand instead of being poisoned.
            release_on_throw(*slot,
                             [&] { release_on_throw(table, [&] { states.jobs.jobs.insert_or_assign(job, cancel); }); });
            states.resources.running = RunningPortraitJob{job, cancel};
        }
    }
    if (!refused.empty()) return fail(refused);
    return {};
}

// Clears what still belongs to this generation; a poisoned lock skips its part.
void release_portrait_generation(const OwnedPortraitStates& states, std::uint64_t job, const CancelFlag& cancel) {
    if (auto slot = states.resources.mutex.lock()) {
        if (states.resources.running && states.resources.running->job_id == job &&
            states.resources.running->cancel == cancel) {
            states.resources.running.reset();
        }
    }
    if (auto table = states.jobs.mutex.lock()) remove_job_if_current_locked(states.jobs.jobs, job, cancel);
}

}  // namespace

std::expected<OwnedPortraitRequest, std::string> read_owned_portrait_request(const json& v, RepeatCursor at) {
    return read_chunked_job_request<portrait_request::Begin>(v, at, [](const json& value, RepeatCursor cursor) {
        return kPortraitBeginDecl.read_variant(value, "operation", cursor);
    });
}

OwnedPortraitServices program_portrait_services(std::string identifier,
                                                std::shared_ptr<const PortraitPackageSettings> settings,
                                                const PortraitEngineSetup& setup) {
    OwnedPortraitServices services;
    services.runtime_check = check_visual_cpp_runtime;
    services.resolve_assets = [identifier = std::move(identifier),
                               settings]() -> std::expected<std::filesystem::path, std::string> {
        auto root = package_settings_root(*settings, identifier);
        if (!root) return fail("Resource location unavailable");
        auto pins = package_settings_pins(*settings);
        if (!pins) return std::unexpected(std::move(pins.error()));
        return resolve_portrait_assets(*root, *pins);
    };
    services.run_portrait = [setup](const std::filesystem::path& assets, PortraitRequest request,
                                    const CancelFlag& cancel, const Framing& framing) {
        return run_native_portrait(assets, std::move(request), cancel, framing, setup);
    };
    return services;
}

std::expected<json, std::string> begin_owned_portrait_job(const OwnedPortraitStates& states, std::string_view owner,
                                                          const pr::Begin& begin, MonotonicInstant now) {
    auto context = [&]() -> std::expected<ActivationContext, std::string> {
        auto guard = lock_portrait_sessions(states.sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // The capture changes nothing in the sessions: one that fails (no memory for its copies)
        // gives the lock back by hand instead of poisoning it for every project command.
        return release_on_throw(*guard, [&] {
            return capture_activation_context(states.sessions.data, owner, begin.session, begin.revision);
        });
    }();
    if (!context) return std::unexpected(std::move(context.error()));
    return store_owned_portrait_begin(states, owner, begin, std::move(*context), now);
}

std::expected<json, std::string> store_owned_portrait_begin(const OwnedPortraitStates& states, std::string_view owner,
                                                            const pr::Begin& begin, ActivationContext context,
                                                            MonotonicInstant now) {
    const PortraitBeginSettings settings{begin.size, begin.interpretation, begin.subject_kind, begin.shadow_lift,
                                         begin.framing};
    std::uint64_t job = 0;
    auto stored = [&]() -> std::expected<json, std::string> {
        auto guard = states.portraits.mutex.lock();
        if (!guard) return fail(kPortraitPreviewUnavailable);
        // The begin sweeps, draws an identity and stores its entry last. One that fails by an
        // exception (no memory for what it measures, copies or reserves) has changed nothing but the
        // counter beside the sweep, which stands on its own: the identity goes back, and the lock is
        // given back by hand instead of refusing every later portrait preview.
        const std::uint64_t counter = states.portraits.counter;
        return release_on_throw(
            *guard,
            [&]() -> std::expected<json, std::string> {
                auto begun = begin_owned_portrait(states.portraits, std::move(context), settings, now);
                if (!begun) return std::unexpected(std::move(begun.error()));
                job = begun->reply.at("job").get<std::uint64_t>();
                // A begun job is not listed for cancellation until it generates: its flag handle goes here.
                return std::move(begun->reply);
            },
            [&]() noexcept { states.portraits.counter = counter; });
    }();
    if (!stored) return stored;
    // The session's close ends the entries it finds; one stored after it is ended here.
    if (auto found = recheck_owned_session(states.sessions, owner, begin.session, begin.revision,
                                           kPortraitSessionsUnavailable);
        !found) {
        cancel_portrait_preview(states.portraits, owner, job);
        return std::unexpected(std::move(found.error()));
    }
    return stored;
}

std::expected<void, std::string> append_owned_portrait_chunk(const OwnedPortraitStates& states,
                                                             std::string_view owner, std::uint64_t job,
                                                             std::uint64_t offset, std::string_view chunk,
                                                             MonotonicInstant now) {
    auto appended = [&]() -> std::expected<void, std::string> {
        if (auto project = recheck_portrait_project(states, owner, job, now); !project)
            return std::unexpected(std::move(project.error()));
        auto guard = states.portraits.mutex.lock();
        if (!guard) return fail(kPortraitPreviewUnavailable);
        return append_portrait_frame_chunk(states.portraits, owner, job, offset, chunk, now);
    }();
    if (!appended) cancel_portrait_preview(states.portraits, owner, job);
    return appended;
}

std::expected<json, std::string> run_owned_portrait_preview(std::expected<OwnedPortraitJob, std::string> job,
                                                            const OwnedPortraitStates& states, std::string_view owner,
                                                            std::uint64_t session, std::uint64_t revision,
                                                            std::uint64_t job_id,
                                                            const OwnedPortraitServices& services) {
    if (!job) return std::unexpected(std::move(job.error()));
    if (!services.resolve_assets || !services.run_portrait) return fail("Resource location unavailable");
    auto assets = services.resolve_assets();
    if (!assets) return std::unexpected(std::move(assets.error()));
    if (auto live = check_preview_cancelled(job->cancel); !live) return std::unexpected(std::move(live.error()));

    const std::string digest = sha256_hex(job->frame);
    auto physical = read_owned_portrait_physical(job->options);
    if (!physical) return std::unexpected(std::move(physical.error()));
    PortraitRequest request;
    request.schema = kPortraitSchema;
    request.algorithm = std::string(kPortraitAlgorithm);
    request.interpretation = job->interpretation;
    request.subject_kind = job->subject_kind;
    request.rgb = job->frame;  // the job keeps its frame for the source record
    request.source_sha256 = digest;
    request.physical = std::move(*physical);
    request.revision = job->context.revision;
    request.shadow_lift = job->shadow_lift;

    auto generation = services.run_portrait(*assets, std::move(request), job->cancel, job->framing);
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto result = build_owned_portrait_preview(std::move(*job), *generation, digest, services.build);
    if (!result) return std::unexpected(std::move(result.error()));
    if (auto found = recheck_owned_session(states.sessions, owner, session, revision, kPortraitSessionsUnavailable);
        !found) {
        return std::unexpected(std::move(found.error()));
    }
    auto guard = states.portraits.mutex.lock();
    if (!guard) return fail(kPortraitResultUnavailable);
    return store_portrait_preview_result(states.portraits, owner, job_id, std::move(*result), services.clock());
}

std::expected<json, std::string> generate_owned_portrait(const OwnedPortraitStates& states, std::string_view owner,
                                                         std::uint64_t job, const OwnedPortraitServices& services) {
    // Steps that leave the job as it was: the page may cancel it, or generate again once the busy
    // condition has passed.
    if (services.runtime_check) {
        if (auto runtime = services.runtime_check(); !runtime) return std::unexpected(std::move(runtime.error()));
    }
    auto project = recheck_portrait_project(states, owner, job, services.clock());
    if (!project) return std::unexpected(std::move(project.error()));
    auto cancel = [&]() -> std::expected<CancelFlag, std::string> {
        auto guard = states.portraits.mutex.lock();
        if (!guard) return fail(kPortraitPreviewUnavailable);
        return portrait_preview_cancel_flag(states.portraits, owner, job, services.clock());
    }();
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    if (auto registered = register_portrait_generation(states, job, *cancel); !registered)
        return std::unexpected(std::move(registered.error()));

    auto answer = [&]() -> std::expected<json, std::string> {
        try {
            auto started = [&]() -> std::expected<OwnedPortraitJob, std::string> {
                auto guard = states.portraits.mutex.lock();
                if (!guard) return fail(kPortraitPreviewUnavailable);
                return start_portrait_generation(states.portraits, owner, job, services.clock());
            }();
            return run_owned_portrait_preview(std::move(started), states, owner, project->session,
                                              project->revision, job, services);
        } catch (...) {
            return fail(kPortraitGenerationUnfinished);
        }
    }();
    release_portrait_generation(states, job, *cancel);
    if (!answer) cancel_portrait_preview(states.portraits, owner, job);
    return answer;
}

std::expected<JsonText, std::string> apply_owned_portrait(const OwnedPortraitStates& states, std::string_view owner,
                                                          std::uint64_t job, MonotonicInstant now,
                                                          const PortraitApplyHook& taken,
                                                          const std::optional<std::string>& label) {
    auto name = read_step_label(label);
    if (!name) return std::unexpected(std::move(name.error()));
    auto project = recheck_portrait_project(states, owner, job, now);
    if (!project) return std::unexpected(std::move(project.error()));
    auto commit = [&]() -> std::expected<PortraitPreviewCommit, std::string> {
        auto guard = states.portraits.mutex.lock();
        if (!guard) return fail(kPortraitPreviewUnavailable);
        return take_portrait_preview(states.portraits, owner, job, now);
    }();
    if (!commit) return std::unexpected(std::move(commit.error()));
    if (taken) taken();
    const CancelFlag cancel = commit->cancel;
    auto transaction = [&]() -> std::expected<ProjectTransaction, std::string> {
        OwnedDocumentJob taken =
            owned_document_job(commit->context, std::move(commit->order), std::move(commit->document), commit->cancel);
        auto guard = lock_portrait_sessions(states.sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // Built into values of its own from reads of the session, which it never changes: a build
        // that fails by an exception (no memory for it) gives the lock back unpoisoned.
        return release_on_throw(*guard,
                                [&] { return apply_owned_image_result_g160(states.sessions.data, std::move(taken)); });
    }();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    transaction->entry.label = std::move(*name);
    auto guard = lock_portrait_sessions(states.sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The snapshot is made before the commit counts, so that a failure leaves the project as it was.
    return commit_and_snapshot_guarded(*guard, states.sessions.data, std::move(*transaction), cancel);
}

std::expected<JsonText, std::string> apply_owned_portrait_job(const OwnedPortraitStates& states, std::string_view owner,
                                                              std::uint64_t job, MonotonicInstant now,
                                                              const PortraitApplyHook& taken,
                                                              const std::optional<std::string>& label) {
    auto applied = [&]() -> std::expected<JsonText, std::string> {
        try {
            return apply_owned_portrait(states, owner, job, now, taken, label);
        } catch (...) {
            return fail(kPortraitApplyUnfinished);
        }
    }();
    // Every apply ends the job, committed or not.
    cancel_portrait_preview(states.portraits, owner, job);
    return applied;
}

}  // namespace corv
