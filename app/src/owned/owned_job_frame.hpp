#pragma once
// The frame every owned job kind shares: a registry of job entries over JobRegistry (so the
// registry sweeper reads id, instant and flag), the identities each kind numbers from its own base,
// the live-job lookup, the re-check of the project, taking a job out, and the begin that nests the
// three locks. Each kind describes itself once with a traits type:
//
//   struct SomeKind {
//       using State = ...;                                  // the kind's job state
//       static constexpr OwnedKindTexts texts{...};         // its sentences, step by step
//       static constexpr OwnedIdentityRule identity{...};   // base and exhaustion rule
//       static const std::string& owner(const State&);
//       static std::uint64_t session(const State&);
//       static std::uint64_t revision(const State&);
//   };
//
// where most kinds take the three accessors from OwnedJobIdentity. A kind may also name `Side` (a
// second table under the same keys, removed with the job) and `listed_offset` (added to the
// registry key to form the id it is listed under in FilledJobs and shown to the page).
//
// Lock order is sessions, then jobs, then the kind's registry; only begin nests them, every other
// step holds one at a time and no lock is held while an engine runs. Code under these locks either
// does not throw (lookups, moves, counters) or, where it may (a kind's preparation, the copies a
// step answers), has changed nothing the lock guards when it does, or puts back what it changed,
// and gives the lock back by hand; a poisoned lock is reported with the step's own sentence.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/json_reply_text.hpp"
#include "common/poisonable_mutex.hpp"
#include "document/document_sessions.hpp"
#include "document/step_label.hpp"
#include "project/project_requests.hpp"

namespace corv {

inline constexpr std::size_t kMaxResidentOwnedJobs = 2;  // entries of one kind's registry
inline constexpr std::uint64_t kSafeIdentityLimit = 1ULL << 53;

inline constexpr std::string_view kOwnedJobsUnavailable = "Native jobs unavailable";
// Sentences the generation, image, glyph and reviewed-colour kinds word the same.
inline constexpr std::string_view kGenerationLockUnavailable = "Native generation lock unavailable";
inline constexpr std::string_view kGenerationTaskFailed = "Owned generation task failed";
// Sentences the repair kind shares with Repair Stones, whose begin and chunk word them the same.
inline constexpr std::string_view kRepairLockUnavailable = "Native repair lock unavailable";
inline constexpr std::string_view kRepairBeginFailed = "Native repair begin failed";

// The sentences of one kind. Where a kind uses one sentence for several steps the same text stands
// in several places.
struct OwnedKindTexts {
    std::string_view begin_lock;   // registry lock poisoned during begin
    std::string_view lock;         // registry lock poisoned in every other step
    std::string_view chunk_lock{};  // registry lock poisoned in chunk, where a kind words it apart
    std::string_view resident;     // resident limit or a second job for the same project
    std::string_view mismatch;     // unknown or foreign job
    std::string_view cancelled;    // flag raised
    std::string_view expired;      // 120 s or more since the kind's clock
    std::string_view exhausted;    // identity range used up
    std::string_view duplicate;    // identity already listed in FilledJobs
    std::string_view begin_task;   // a begin task that did not complete
    std::string_view task;         // any other task that did not complete
};

enum class OwnedExhaustion : std::uint8_t {
    // Fails when the counter is at its maximum, or when base + counter reaches `limit` (the counter
    // then stays incremented, so the identity is spent).
    safe_integer,
    // Fails when the counter has reached `cap`; the counter is left unchanged.
    counter_cap,
};

struct OwnedIdentityRule {
    std::uint64_t base = 0;  // the first identity
    OwnedExhaustion exhaustion = OwnedExhaustion::safe_integer;
    std::uint64_t cap = 0;   // counter_cap only
    // safe_integer only: the first identity that is refused. 2^53 keeps every identity a safe
    // integer for the page; a kind that shows the page another number (the registry key plus an
    // offset) sets the bound of that number.
    std::uint64_t limit = kSafeIdentityLimit;
};

// The next identity of a kind from its registry's counter (the registry lock held).
std::expected<std::uint64_t, std::string> next_owned_identity(std::uint64_t& counter, const OwnedIdentityRule& rule,
                                                              std::string_view exhausted);

// 120 whole seconds or more since `since` (119.999 s is still live).
inline bool owned_job_expired(MonotonicInstant since, MonotonicInstant now) noexcept {
    return elapsed_since(since, now) >= kJobIdleLimit;
}

// The owner, session and revision of a kind's job, kept in the record at `Where` of its State (its
// context or owner model) or, with no `Where`, in the State's own members.
template <class State, auto Where = nullptr>
struct OwnedJobIdentity {
    static const auto& record(const State& s) {
        if constexpr (std::is_null_pointer_v<decltype(Where)>) {
            return s;
        } else {
            return s.*Where;
        }
    }
    static const std::string& owner(const State& s) { return record(s).owner; }
    static std::uint64_t session(const State& s) { return record(s).session; }
    static std::uint64_t revision(const State& s) { return record(s).revision; }
};

template <class Kind>
struct OwnedSideOf {
    using type = NoSideEntry;
};
template <class Kind>
    requires requires { typename Kind::Side; }
struct OwnedSideOf<Kind> {
    using type = typename Kind::Side;
};

template <class Kind>
using OwnedRegistry = JobRegistry<typename Kind::State, typename OwnedSideOf<Kind>::type>;

// What a kind's steps work on: the document sessions, the job list and the kind's own registry,
// taken in that order when begin nests their locks.
template <class Registry>
struct OwnedStepStates {
    DocumentSessionsState& sessions;
    FilledJobs& jobs;
    Registry& registry;
};

// The id a job of the kind is listed under in FilledJobs: its registry key, shifted by the kind's
// offset when it has one.
template <class Kind>
constexpr std::uint64_t owned_listed_id(std::uint64_t key) {
    if constexpr (requires { Kind::listed_offset; }) {
        return key + Kind::listed_offset;
    } else {
        return key;
    }
}
template <class Kind>
using OwnedEntry = JobEntry<typename Kind::State>;

// The live-job lookup, under the registry lock: the entry of `id` when it exists, belongs to
// `owner`, is not cancelled and not expired. Does not refresh the clock. It allocates nothing: a
// caller words the refusal after the lock, so that a lack of memory for it cannot poison the registry.
template <class Kind>
std::expected<OwnedEntry<Kind>*, std::string_view> look_up_live_owned_job(OwnedRegistry<Kind>& registry,
                                                                          std::string_view owner, std::uint64_t id,
                                                                          MonotonicInstant now) {
    auto it = registry.jobs.find(id);
    if (it == registry.jobs.end() || !it->second.state || Kind::owner(*it->second.state) != owner) {
        return std::unexpected(Kind::texts.mismatch);
    }
    if (is_cancelled(it->second.cancel)) return std::unexpected(Kind::texts.cancelled);
    if (owned_job_expired(it->second.last_activity, now)) return std::unexpected(Kind::texts.expired);
    return &it->second;
}

// The same lookup with its refusal worded.
template <class Kind>
std::expected<OwnedEntry<Kind>*, std::string> find_live_owned_job(OwnedRegistry<Kind>& registry, std::string_view owner,
                                                                  std::uint64_t id, MonotonicInstant now) {
    auto entry = look_up_live_owned_job<Kind>(registry, owner, id, now);
    if (!entry) return std::unexpected(std::string(entry.error()));
    return *entry;
}

// Runs `step` on the entry of the live job `id` with the registry locked (a broken lock gives the
// `unlocked` sentence, a job that is not live the lookup's refusal). With `kUnchangedOnThrow`, for a
// step that changes the job only after the last thing it may fail on (the copies it answers): a step
// that leaves by an exception has changed nothing, so the lock is given back by hand instead of
// being poisoned (the job can still be taken out), and the exception passes on to the task's
// boundary.
template <class Kind, bool kUnchangedOnThrow = false, class Step>
auto with_live_owned_job(OwnedRegistry<Kind>& registry, std::string_view owner, std::uint64_t id,
                         MonotonicInstant now, std::string_view unlocked, Step&& step)
    -> std::invoke_result_t<Step&, OwnedEntry<Kind>&> {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::string(unlocked));
    auto entry = look_up_live_owned_job<Kind>(registry, owner, id, now);
    if (!entry) {
        guard->unlock();  // the refusal is worded after the lock
        return std::unexpected(std::string(entry.error()));
    }
    if constexpr (!kUnchangedOnThrow) {
        return step(**entry);
    } else {
        return release_on_throw(*guard, [&] { return step(**entry); });
    }
}

template <class Kind, class Step>
auto with_live_owned_job_unchanged_on_throw(OwnedRegistry<Kind>& registry, std::string_view owner, std::uint64_t id,
                                            MonotonicInstant now, std::string_view unlocked, Step&& step)
    -> std::invoke_result_t<Step&, OwnedEntry<Kind>&> {
    return with_live_owned_job<Kind, true>(registry, owner, id, now, unlocked, std::forward<Step>(step));
}

// The resident rule of begin, under the registry lock: two resident jobs, or one of the same owner
// and session, refuse a new one.
template <class Kind>
std::expected<void, std::string> check_owned_resident(const OwnedRegistry<Kind>& registry, std::string_view owner,
                                                      std::uint64_t session) {
    if (registry.jobs.size() >= kMaxResidentOwnedJobs) return std::unexpected(std::string(Kind::texts.resident));
    for (const auto& [id, entry] : registry.jobs) {
        if (entry.state && Kind::owner(*entry.state) == owner && Kind::session(*entry.state) == session) {
            return std::unexpected(std::string(Kind::texts.resident));
        }
    }
    return {};
}

// Takes a job out (cancel, and the end of a job after a failed step or an apply): removes the
// caller's own entry (and its side entry) and raises its flag, then unlists it from FilledJobs while
// the listing still holds that flag. An unknown or foreign identity, or a poisoned registry,
// changes nothing. Gives back the job's state, which a caller may keep to free it after answering.
template <class Kind>
std::shared_ptr<typename Kind::State> take_out_owned_job(OwnedRegistry<Kind>& registry, FilledJobs& jobs,
                                                         std::string_view owner, std::uint64_t id,
                                                         std::uint64_t listed_id) {
    CancelFlag flag;
    std::shared_ptr<typename Kind::State> state;  // released after the lock
    std::shared_ptr<typename OwnedSideOf<Kind>::type> side;
    {
        auto guard = registry.mutex.lock();
        if (!guard) return nullptr;
        auto it = registry.jobs.find(id);
        if (it == registry.jobs.end() || !it->second.state || Kind::owner(*it->second.state) != owner) return nullptr;
        flag = std::move(it->second.cancel);
        state = std::move(it->second.state);
        registry.jobs.erase(it);
        if (auto s = registry.side.find(id); s != registry.side.end()) {
            side = std::move(s->second);
            registry.side.erase(s);
        }
        raise_cancel_flag(flag);
    }
    remove_job_if_current(jobs, listed_id, std::move(flag));
    return state;
}
template <class Kind>
std::shared_ptr<typename Kind::State> take_out_owned_job(OwnedRegistry<Kind>& registry, FilledJobs& jobs,
                                                         std::string_view owner, std::uint64_t id) {
    return take_out_owned_job<Kind>(registry, jobs, owner, id, owned_listed_id<Kind>(id));
}

// The steps after begin, where a kind may word its poisoned lock per step.
enum class OwnedStep : std::uint8_t { chunk, other };

template <class Kind>
std::string_view owned_lock_text(OwnedStep step) {
    if (step == OwnedStep::chunk && !Kind::texts.chunk_lock.empty()) return Kind::texts.chunk_lock;
    return Kind::texts.lock;
}

// The open project a job works on and the revision it was begun at.
using OwnedProjectRef = SessionBegin;

// The session still exists for the owner at the job's revision (sessions lock only): the check a
// step repeats after work done with no lock held. A kind that words a poisoned sessions lock as
// its own passes that sentence.
std::expected<void, std::string> recheck_owned_session(DocumentSessionsState& sessions, std::string_view owner,
                                                       std::uint64_t session, std::uint64_t revision,
                                                       std::string_view lock_text = kSessionsLockUnavailable);

// The re-check that chunk, compute and apply begin with: the job is live (registry lock, poisoned:
// `lock_text`), then its session still exists for the owner at the job's revision (sessions lock).
template <class Kind>
std::expected<OwnedProjectRef, std::string> recheck_owned_project(OwnedRegistry<Kind>& registry,
                                                                   DocumentSessionsState& sessions,
                                                                   std::string_view owner, std::uint64_t id,
                                                                   MonotonicInstant now, std::string_view lock_text) {
    OwnedProjectRef ref;
    {
        auto guard = registry.mutex.lock();
        if (!guard) return std::unexpected(std::string(lock_text));
        auto entry = look_up_live_owned_job<Kind>(registry, owner, id, now);
        if (!entry) {
            guard->unlock();  // the refusal is worded after the lock
            return std::unexpected(std::string(entry.error()));
        }
        ref.session = Kind::session(*(*entry)->state);
        ref.revision = Kind::revision(*(*entry)->state);
    }
    if (auto found = recheck_owned_session(sessions, owner, ref.session, ref.revision); !found) {
        return std::unexpected(std::move(found.error()));
    }
    return ref;
}
// The same with the kind's own sentence for the step.
template <class Kind>
std::expected<OwnedProjectRef, std::string> recheck_owned_project(OwnedRegistry<Kind>& registry,
                                                                   DocumentSessionsState& sessions,
                                                                   std::string_view owner, std::uint64_t id,
                                                                   MonotonicInstant now,
                                                                   OwnedStep step = OwnedStep::other) {
    return recheck_owned_project<Kind>(registry, sessions, owner, id, now, owned_lock_text<Kind>(step));
}

// What a kind's begin step hands back to the frame (built under the registry lock).
template <class State, class Side = NoSideEntry>
struct OwnedBeginStep {
    std::uint64_t id = 0;  // the registry key; also the FilledJobs id
    std::shared_ptr<State> state;
    nlohmann::json reply;
    std::shared_ptr<Side> side{};  // the entry of a kind's second table under the same key, if any
};

// The frame's begin. `read_context(DocumentSessions&)` reads the kind's context under the sessions
// lock (its sentences pass through) and changes nothing there; `prepare(OwnedRegistry&, Context&&,
// const CancelFlag&)` runs under all three locks in the kind's own order (resident check, identity,
// its own preparation) and yields an OwnedBeginStep. What the kind needs from the locked tables is
// only this: the session's existence and the job table's room are the frame's checks, and prepare
// reads the registry's entries and draws from its counter, nothing more. The frame stores the entry
// (and its side entry) with the fresh flag and lists it.
//
// So a begin that leaves by an exception (no memory for a copy or the reply, a request value of
// another JSON kind) has changed only the counter and what the frame itself stored: the frame puts
// the counter back and removes what it stored, the tables are as they were, and the locks are given
// back by hand instead of being poisoned. The exception passes on to the task's boundary.
template <class Kind, class ReadContext, class Prepare>
std::expected<nlohmann::json, std::string> begin_owned_job(DocumentSessionsState& sessions, FilledJobs& jobs,
                                                           OwnedRegistry<Kind>& registry, std::string_view owner,
                                                           std::uint64_t session, std::uint64_t revision,
                                                           MonotonicInstant now, ReadContext&& read_context,
                                                           Prepare&& prepare) {
    // The kind's context, read under the sessions lock.
    auto context = read_document_sessions(sessions, read_context);
    if (!context) return std::unexpected(std::move(context.error()));
    const CancelFlag cancel = make_cancel_flag();

    // An entry removed again is freed after the locks.
    std::shared_ptr<typename Kind::State> dropped;
    std::shared_ptr<typename OwnedSideOf<Kind>::type> dropped_side;
    // The session must still be there; this lock is held to the end, and so are the next two.
    auto sessions_guard = lock_document_sessions(sessions);
    if (!sessions_guard) return std::unexpected(std::move(sessions_guard.error()));
    PoisonableMutex::Guard jobs_guard;
    PoisonableMutex::Guard registry_guard;
    std::uint64_t counter = 0;             // the registry's counter before prepare drew from it
    std::optional<std::uint64_t> stored;   // the key of the entry this begin stored
    auto drop_stored = [&]() noexcept {
        auto it = registry.jobs.find(*stored);
        dropped = std::move(it->second.state);
        registry.jobs.erase(it);
        if (auto s = registry.side.find(*stored); s != registry.side.end()) {
            dropped_side = std::move(s->second);
            registry.side.erase(s);
        }
        raise_cancel_flag(cancel);
    };
    try {
        if (auto found = find_document_session(sessions.data, owner, session, revision); !found) {
            return std::unexpected(std::move(found.error()));
        }
        // The job table must have room for one more job.
        auto jobs_lock = jobs.mutex.lock();
        if (!jobs_lock) return std::unexpected(std::string(kOwnedJobsUnavailable));
        jobs_guard = std::move(*jobs_lock);
        if (jobs.jobs.size() >= kFilledJobLimit) return std::unexpected(std::string(kFilledJobLimitText));
        // The kind's own preparation (resident check, identity, its state and reply), then the entry
        // stored with the fresh flag.
        auto registry_lock = registry.mutex.lock();
        if (!registry_lock) return std::unexpected(std::string(Kind::texts.begin_lock));
        registry_guard = std::move(*registry_lock);
        counter = registry.counter;
        auto step = prepare(registry, std::move(*context), cancel);
        if (!step) return std::unexpected(std::move(step.error()));
        const std::uint64_t id = step->id;
        registry.jobs.insert_or_assign(id, OwnedEntry<Kind>{std::move(step->state), now, cancel});
        stored = id;
        if (step->side) registry.side.insert_or_assign(id, std::move(step->side));
        // The job is listed for cancellation; one that cannot be listed is not kept.
        const std::uint64_t listed = owned_listed_id<Kind>(id);
        if (jobs.jobs.contains(listed)) {
            drop_stored();
            return std::unexpected(std::string(Kind::texts.duplicate));
        }
        jobs.jobs.emplace(listed, cancel);
        return std::move(step->reply);
    } catch (...) {
        if (registry_guard) {
            registry.counter = counter;
            if (stored && registry.jobs.contains(*stored)) drop_stored();
        }
        registry_guard.unlock();
        jobs_guard.unlock();
        sessions_guard->unlock();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Kinds whose job serves one preview and then one apply. Their State has `bool busy` (a preview
// or an apply holds the job's work) and `std::optional<...> preview` (stored by a preview, taken
// by apply), and the kind names its `static constexpr OwnedPreviewTexts preview_texts`; each step
// below runs under the registry lock.

// The sentences of those steps.
struct OwnedPreviewTexts {
    std::string_view queued;      // a preview while work runs or a preview is kept
    std::string_view unexpected;  // a result that no running preview awaits
    std::string_view active;      // an apply while work runs
    std::string_view missing;     // an apply before any preview
};

template <class Kind>
using OwnedPreviewOf = typename decltype(std::declval<typename Kind::State&>().preview)::value_type;

// Answers `start(entry)`, what the work reads, copied under the lock, and marks the job busy. A copy
// that fails (no memory for it) leaves the job as it was and answers the kind's task failure; the
// lock is given back by hand, so that it is not poisoned and the job can still be taken out.
template <class Kind, class Start>
auto start_owned_preview(OwnedRegistry<Kind>& registry, std::string_view owner, std::uint64_t job,
                         MonotonicInstant now, Start&& start)
    -> std::expected<std::invoke_result_t<Start&, OwnedEntry<Kind>&>, std::string> {
    using Result = std::expected<std::invoke_result_t<Start&, OwnedEntry<Kind>&>, std::string>;
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::string(Kind::texts.lock));
    // Refusals are worded after the lock.
    auto entry = look_up_live_owned_job<Kind>(registry, owner, job, now);
    if (!entry) {
        guard->unlock();
        return std::unexpected(std::string(entry.error()));
    }
    auto& state = *(*entry)->state;
    if (state.busy || state.preview) {
        guard->unlock();
        return std::unexpected(std::string(Kind::preview_texts.queued));
    }
    try {
        Result started(start(**entry));
        state.busy = true;
        return started;
    } catch (...) {
        guard->unlock();
    }
    return std::unexpected(std::string(Kind::texts.task));
}

// Keeps the finished preview and answers `reply(preview)`. The answer is made before the lock is
// taken: under it the step only checks and moves, so a failure to make it leaves the lock usable.
template <class Kind, class Reply>
std::expected<nlohmann::json, std::string> store_owned_preview(OwnedRegistry<Kind>& registry, std::string_view owner,
                                                               std::uint64_t job, MonotonicInstant now,
                                                               OwnedPreviewOf<Kind> preview, Reply&& reply) {
    using Result = std::expected<nlohmann::json, std::string>;
    nlohmann::json answer = reply(preview);
    return with_live_owned_job<Kind>(registry, owner, job, now, Kind::texts.lock,
                                     [&](OwnedEntry<Kind>& entry) -> Result {
        auto& state = *entry.state;
        if (!state.busy || state.preview) return std::unexpected(std::string(Kind::preview_texts.unexpected));
        state.preview = std::move(preview);
        state.busy = false;
        return std::move(answer);
    });
}

// Takes the kept preview for apply; the job stays busy until it is taken out.
template <class Kind>
std::expected<OwnedPreviewOf<Kind>, std::string> take_owned_preview(OwnedRegistry<Kind>& registry,
                                                                    std::string_view owner, std::uint64_t job,
                                                                    MonotonicInstant now) {
    using Result = std::expected<OwnedPreviewOf<Kind>, std::string>;
    return with_live_owned_job<Kind>(registry, owner, job, now, Kind::texts.lock,
                                     [&](OwnedEntry<Kind>& entry) -> Result {
        auto& state = *entry.state;
        if (state.busy) return std::unexpected(std::string(Kind::preview_texts.active));
        if (!state.preview) return std::unexpected(std::string(Kind::preview_texts.missing));
        OwnedPreviewOf<Kind> preview = std::move(*state.preview);
        state.preview.reset();
        state.busy = true;
        return preview;
    });
}

// What a step of the kind answers; one that left by an exception (memory it could not have, a JSON
// value of another kind, a thread the system would not start) answers the kind's task failure, the
// sentence the task's boundary would give, so that the job still ends as it does on any other
// failure instead of staying listed and busy until the sweeper takes it.
template <class Kind, class Step>
auto outcome_of(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        return std::unexpected(std::string(Kind::texts.task));
    }
}

// The same for an apply that names its step: `step(name)` runs once the page's name for the step
// (missing for none) passed the rule of step_label.hpp. A name that breaks it refuses the apply
// before any work, and the apply then ends its job as any failed apply does.
template <class Kind, class Step>
auto outcome_of(const std::optional<std::string>& label, Step&& step) -> decltype(step(std::string())) {
    return outcome_of<Kind>([&]() -> decltype(step(std::string())) {
        auto name = read_step_label(label);
        if (!name) return std::unexpected(std::move(name.error()));
        return step(std::move(*name));
    });
}

// An apply's commit: the transaction (or the failure of its build) committed as the step named
// `name`, answering the session snapshot's text.
inline std::expected<JsonText, std::string> commit_owned_step(
    DocumentSessionsState& sessions, std::expected<ProjectTransaction, std::string> transaction,
    const CancelFlag& cancel, std::string name, ReplacedValues* replaced = nullptr) {
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    transaction->entry.label = std::move(name);
    return commit_and_snapshot(sessions, std::move(*transaction), cancel, replaced);
}

// The preview as one blocking task: the re-check, the start, `compute(started)` with no lock held,
// the session checked again, then the preview kept and `reply(preview)` answered. A failure, an
// exception too, takes the job out.
template <class Kind, class Start, class Compute, class Reply>
std::expected<nlohmann::json, std::string> preview_owned_job(OwnedRegistry<Kind>& registry,
                                                             DocumentSessionsState& sessions, FilledJobs& jobs,
                                                             std::string_view owner, std::uint64_t job,
                                                             const MonotonicClock& clock, Start&& start,
                                                             Compute&& compute, Reply&& reply) {
    auto previewed = outcome_of<Kind>([&]() -> std::expected<nlohmann::json, std::string> {
        auto project = recheck_owned_project<Kind>(registry, sessions, owner, job, clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto started = start_owned_preview<Kind>(registry, owner, job, clock(), start);
        if (!started) return std::unexpected(std::move(started.error()));
        auto preview = compute(std::move(*started));
        if (!preview) return std::unexpected(std::move(preview.error()));
        if (auto found = recheck_owned_session(sessions, owner, project->session, project->revision); !found) {
            return std::unexpected(std::move(found.error()));
        }
        return store_owned_preview<Kind>(registry, owner, job, clock(), std::move(*preview), reply);
    });
    if (!previewed) take_out_owned_job<Kind>(registry, jobs, owner, job);
    return previewed;
}

// The apply as one blocking task: the step's name read, the re-check, the kept preview taken, then
// `commit(preview, name)` (the kind's final checks, its transaction and the commit of the step
// named `name`, answering the session snapshot's text). Every apply takes the job out, committed or
// not.
template <class Kind, class Commit>
std::expected<JsonText, std::string> apply_owned_preview(OwnedRegistry<Kind>& registry,
                                                         DocumentSessionsState& sessions, FilledJobs& jobs,
                                                         std::string_view owner, std::uint64_t job,
                                                         const MonotonicClock& clock,
                                                         const std::optional<std::string>& label, Commit&& commit) {
    auto applied = outcome_of<Kind>(label, [&](std::string name) -> std::expected<JsonText, std::string> {
        auto project = recheck_owned_project<Kind>(registry, sessions, owner, job, clock());
        if (!project) return std::unexpected(std::move(project.error()));
        auto preview = take_owned_preview<Kind>(registry, owner, job, clock());
        if (!preview) return std::unexpected(std::move(preview.error()));
        return commit(std::move(*preview), std::move(name));
    });
    take_out_owned_job<Kind>(registry, jobs, owner, job);
    return applied;
}

}  // namespace corv
