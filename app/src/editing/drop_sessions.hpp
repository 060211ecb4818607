#pragma once
// The retained drop contexts of the process (managed state `DropEditing`): what is kept per context,
// handle numbering, the binding to the page's editing identity, expiry and pruning, lookup, release,
// clearing and the statistics. A context lives 120 seconds from its creation whatever its use and is
// pruned lazily by the next opening, lookup, release or statistics call; no sweeper serves it.
//
// Other names: `RetainedDropContext` is also called "DropContext"; `check_drop_context_fresh` is
// also called `check_drop_context_current`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/session_table.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"
#include "editing/drop_context.hpp"
#include "editing/retained_contexts.hpp"

namespace corv {

inline constexpr std::uint64_t kExhaustedDropHandle = kExhaustedRetainedHandle;

inline constexpr std::string_view kUnknownDropContextText = "Unknown native drop context";
inline constexpr std::string_view kStaleDropContextText = "Native drop context is stale, cancelled or expired";
inline constexpr std::string_view kDropResidentLimitText = "Native drop context resident limit exceeded";
inline constexpr std::string_view kDuplicateDropIdentityText = "Duplicate native drop identity";
inline constexpr std::string_view kDropHandleExhaustedText = "Native drop handle exhausted";

// Immutable once registered and shared by reference between the registry and the queries running
// on it; only the cancel flag (the same flag the ordinary context polls) changes.
struct RetainedDropContext {
    EditIdentity identity;
    MonotonicInstant created{};
    OrdinaryDropContext context;
    SharedJson add_template;  // the stone an index of -1 places; null for a context with a selection
    CancelFlag cancel;
    // Each selected point as sent when the context was opened.
    std::unordered_map<std::uint64_t, SharedJson> selected_originals;
    std::uint64_t point_count = 0;  // the context's resident points
};

inline std::uint64_t resident_point_count(const RetainedDropContext& record) { return record.point_count; }

using DropContextMap = IdMap<std::shared_ptr<RetainedDropContext>>;

// The managed registry: one lock over the contexts, the next handle and (further[0]) the number of
// contexts opened since start-up, which clearing never resets.
struct DropEditing : RetainedRegistry<RetainedDropContext> {};

// Removes every context 120 or more whole seconds old or cancelled, raising its flag first. A
// clock earlier than a creation instant does not expire that context.
void prune_drop_contexts(DropContextMap& contexts, MonotonicInstant now);

// The identity matches in all five members, the flag is clear and fewer than 120 s have passed;
// else "Native drop context is stale, cancelled or expired". Takes no lock.
std::expected<void, std::string> check_drop_context_fresh(const RetainedDropContext& record,
                                                          const EditIdentity& identity, MonotonicInstant now);

// Prunes, then the live context under `handle` when it is fresh for `identity` (a wrong identity
// leaves the context in place). The caller holds the registry's lock.
std::expected<std::shared_ptr<RetainedDropContext>, std::string> find_drop_context(DropContextMap& contexts,
                                                                                   std::uint64_t handle,
                                                                                   const EditIdentity& identity,
                                                                                   MonotonicInstant now);
// find_drop_context under the registry's lock.
std::expected<std::shared_ptr<RetainedDropContext>, std::string> lookup_drop_context(DropEditing& registry,
                                                                                     std::uint64_t handle,
                                                                                     const EditIdentity& identity,
                                                                                     MonotonicInstant now);

// A copy of every selected point, keyed by its index (each index below points.size()).
std::unordered_map<std::uint64_t, SharedJson> collect_selected_originals(
    const std::unordered_set<std::uint64_t>& selected, StoneSpan points);

// What an opening builds under the registry lock.
struct DropContextParts {
    OrdinaryDropContext context;
    SharedJson add_template;
    std::unordered_map<std::uint64_t, SharedJson> selected_originals;
};

using DropOpened = RetainedOpened;

// Opens a context with the registry locked from pruning to storing: prune; `check_contract`; the
// limits (at most four live contexts, 200,000 resident points with this one); a live equal identity
// is refused; `build` makes the context on a new cancel flag; then the next handle, the record
// (created now) and the preparations counter. A failure leaves the registry as it was, pruning
// aside.
std::expected<DropOpened, std::string> open_drop_context(
    DropEditing& registry, const EditIdentity& identity, std::uint64_t point_count, const MonotonicClock& clock,
    const std::function<std::expected<void, std::string>()>& check_contract,
    const std::function<std::expected<DropContextParts, std::string>(const CancelFlag&)>& build);

// Finds the context (as find_drop_context), raises its flag and removes it.
std::expected<void, std::string> release_drop_context(DropEditing& registry, std::uint64_t handle,
                                                      const EditIdentity& identity, MonotonicInstant now);
// Raises every context's flag and removes them all; handles and preparations go on.
std::expected<void, std::string> clear_drop_contexts(DropEditing& registry);

struct DropStats {
    std::uint64_t live_contexts = 0;
    std::uint64_t math_cache_entries = 0;
    std::uint64_t math_cache_hits = 0;
    std::uint64_t math_cache_misses = 0;
    std::uint64_t preparations = 0;
    std::uint64_t resident_points = 0;
};
// After pruning; a context whose trigonometry cache lock is poisoned adds nothing to the math figures.
std::expected<DropStats, std::string> drop_context_stats(DropEditing& registry, MonotonicInstant now);
// {"liveContexts", "mathCacheEntries", "mathCacheHits", "mathCacheMisses", "preparations",
// "residentPoints"}.
nlohmann::json write_drop_stats(const DropStats& stats);

}  // namespace corv
