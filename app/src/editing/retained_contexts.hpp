#pragma once
// What the drop and the edit context registries share. A retained context lives 120 seconds from
// its creation whatever its use and is pruned lazily by the next call on its registry; at most four
// are live, holding at most 200,000 points between them; an identity is live at most once; handles
// count up from 1 and are never reused; the number of contexts opened since start-up survives
// clearing. A context type keeps `identity`, `created` and `cancel`, and `resident_point_count`
// answers the points it holds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/job_registry.hpp"
#include "common/session_table.hpp"
#include "common/shared_arg_records.hpp"

namespace corv {

inline constexpr std::chrono::seconds kRetainedContextLifetime{120};
inline constexpr std::size_t kMaxLiveRetainedContexts = 4;
inline constexpr std::uint64_t kMaxResidentRetainedPoints = 200'000;
// Handles run from 1 to 2^64 - 2; once the next handle would be 2^64 - 1 every opening fails.
inline constexpr std::uint64_t kExhaustedRetainedHandle = ~std::uint64_t{0};

inline constexpr std::size_t kMaxRetainedProjectIdBytes = 128;

// An identity a context may be opened under: schema 1, a project id of 1 to 128 bytes and a session
// other than 0.
inline bool retained_identity_accepted(const EditIdentity& identity) {
    return identity.schema == 1 && !identity.project_id.empty() &&
           identity.project_id.size() <= kMaxRetainedProjectIdBytes && identity.session != 0;
}

// One lock over the contexts, the next handle and (further[0]) the preparations counter.
template <class Context>
using RetainedRegistry = SessionTable<Context, 1>;

// The sentences of one registry's openings.
struct RetainedRefusals {
    std::string_view resident_limit;
    std::string_view duplicate_identity;
    std::string_view handle_exhausted;
};

struct RetainedOpened {
    std::uint64_t handle = 0;
    std::uint64_t preparations = 0;  // after counting this context
};

struct RetainedCounts {
    std::uint64_t live_contexts = 0;
    std::uint64_t preparations = 0;
    std::uint64_t resident_points = 0;
};

// A clock that reads earlier than the creation instant does not expire the context.
inline bool retained_context_expired(MonotonicInstant created, MonotonicInstant now) {
    return elapsed_since(created, now) >= kRetainedContextLifetime;
}

// Removes every context that is 120 s old or cancelled, raising its flag first so running work
// stops.
template <class Context>
void prune_retained_contexts(IdMap<std::shared_ptr<Context>>& contexts, MonotonicInstant now) {
    std::erase_if(contexts, [now](const auto& entry) {
        const auto& context = entry.second;
        if (!context) return true;
        if (!retained_context_expired(context->created, now) && !is_cancelled(context->cancel)) return false;
        raise_cancel_flag(context->cancel);
        return true;
    });
}

// The opening below, under the registry lock.
template <class Context, class CheckContract, class Build>
std::expected<RetainedOpened, std::string> open_retained_context_locked(RetainedRegistry<Context>& registry,
                                                                        const EditIdentity& identity,
                                                                        std::uint64_t point_count,
                                                                        const MonotonicClock& clock,
                                                                        const RetainedRefusals& refusals,
                                                                        CheckContract&& check_contract, Build&& build) {
    prune_retained_contexts(registry.sessions, clock());
    if (auto contract = check_contract(); !contract) return std::unexpected(std::move(contract.error()));

    std::uint64_t resident = point_count;
    for (const auto& [handle, context] : registry.sessions) resident += resident_point_count(*context);
    if (registry.sessions.size() >= kMaxLiveRetainedContexts || resident > kMaxResidentRetainedPoints ||
        resident < point_count) {
        return std::unexpected(std::string(refusals.resident_limit));
    }
    for (const auto& [handle, context] : registry.sessions) {
        if (context->identity == identity) return std::unexpected(std::string(refusals.duplicate_identity));
    }

    CancelFlag cancel = make_cancel_flag();
    std::expected<std::shared_ptr<Context>, std::string> built = build(cancel);
    if (!built) return std::unexpected(std::move(built.error()));

    const std::uint64_t handle = registry.next_session;
    if (handle == kExhaustedRetainedHandle) return std::unexpected(std::string(refusals.handle_exhausted));
    std::shared_ptr<Context> context = std::move(*built);
    context->identity = identity;
    context->created = clock();
    context->cancel = std::move(cancel);
    registry.sessions.insert_or_assign(handle, std::move(context));
    registry.next_session = handle + 1;
    const std::uint64_t preparations = ++registry.further[0];
    return RetainedOpened{handle, preparations};
}

// Opens a context with the registry locked from pruning to storing, the build included: prune;
// `check_contract()`; the limits; a live equal identity is refused; `build(cancel)` makes the
// context on a new cancel flag; then the next handle, the identity, the creation instant (now) and
// the preparations counter. A failure leaves the registry as it was, pruning aside.
template <class Context, class CheckContract, class Build>
std::expected<RetainedOpened, std::string> open_retained_context(RetainedRegistry<Context>& registry,
                                                                 const EditIdentity& identity,
                                                                 std::uint64_t point_count,
                                                                 const MonotonicClock& clock,
                                                                 const RetainedRefusals& refusals,
                                                                 CheckContract&& check_contract, Build&& build) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Nothing changes the registry but the pruning, which is whole, before the context is stored as
    // the last step that may fail: an opening that fails by an exception (no memory for the build,
    // the table's node) has left it as it was, so the lock is given back instead of being poisoned
    // for every later context.
    return release_on_throw(*guard, [&] {
        return open_retained_context_locked(registry, identity, point_count, clock, refusals, check_contract, build);
    });
}

// `find(contexts)` looks the context up (it prunes first); the context's flag is raised and it is
// removed.
template <class Context, class Find>
std::expected<void, std::string> release_retained_context(RetainedRegistry<Context>& registry, std::uint64_t handle,
                                                          Find&& find) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto found = find(registry.sessions);
    if (!found) return std::unexpected(std::move(found.error()));
    raise_cancel_flag((*found)->cancel);
    registry.sessions.erase(handle);
    return {};
}

// Raises every context's flag and removes them all; handles and preparations go on.
template <class Context>
std::expected<void, std::string> clear_retained_contexts(RetainedRegistry<Context>& registry) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    for (const auto& [handle, context] : registry.sessions) {
        if (context) raise_cancel_flag(context->cancel);
    }
    registry.sessions.clear();
    return {};
}

// After pruning; `visit(context)` sees every live context under the lock.
template <class Context, class Visit>
std::expected<RetainedCounts, std::string> count_retained_contexts(RetainedRegistry<Context>& registry,
                                                                   MonotonicInstant now, Visit&& visit) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    prune_retained_contexts(registry.sessions, now);
    RetainedCounts counts;
    counts.live_contexts = registry.sessions.size();
    counts.preparations = registry.further[0];
    for (const auto& [handle, context] : registry.sessions) {
        counts.resident_points += resident_point_count(*context);
        visit(*context);
    }
    return counts;
}

}  // namespace corv
