/*
 * Opens, looks up, releases and counts the retained drop contexts, leaving the shared bookkeeping
 * to the generic retained-context functions and adding the drop texts, record contents and
 * trigonometry figures. A context is reached by its handle and must also match the caller's
 * editing identity. Lookup and release both go through find_drop_context, which prunes before it
 * searches. Callers receive shared pointers, so a record can outlive its place in the registry.
 */
#include "editing/drop_sessions.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {

using nlohmann::json;

namespace {

// std::string has no implicit conversion from std::string_view, so the error texts are converted
// explicitly.
std::string fail_text(std::string_view text) { return std::string(text); }

// Matched by position: resident limit, duplicate identity, exhausted handle. All three are string
// views, so a swapped pair would still compile and report the wrong refusal.
constexpr RetainedRefusals kDropRefusals{kDropResidentLimitText, kDuplicateDropIdentityText,
                                         kDropHandleExhaustedText};

}  // namespace

void prune_drop_contexts(DropContextMap& contexts, MonotonicInstant now) { prune_retained_contexts(contexts, now); }

std::expected<void, std::string> check_drop_context_fresh(const RetainedDropContext& record,
                                                          const EditIdentity& identity, MonotonicInstant now) {
    // All three failures give the same text, so a caller cannot tell a foreign identity from a
    // cancelled or expired context.
    if (!(record.identity == identity) || is_cancelled(record.cancel) ||
        retained_context_expired(record.created, now)) {
        return std::unexpected(fail_text(kStaleDropContextText));
    }
    return {};
}

std::expected<std::shared_ptr<RetainedDropContext>, std::string> find_drop_context(DropContextMap& contexts,
                                                                                   std::uint64_t handle,
                                                                                   const EditIdentity& identity,
                                                                                   MonotonicInstant now) {
    // Pruning first decides which error is seen: a context 130 seconds old is removed here and
    // reported as unknown, while a live one asked for under another identity is reported as stale.
    prune_drop_contexts(contexts, now);
    const auto it = contexts.find(handle);
    if (it == contexts.end()) return std::unexpected(fail_text(kUnknownDropContextText));
    if (auto fresh = check_drop_context_fresh(*it->second, identity, now); !fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    // The caller shares ownership, so a query keeps its record even if a release removes it from
    // the map meanwhile; the raised flag is how that query learns of it.
    return it->second;
}

std::expected<std::shared_ptr<RetainedDropContext>, std::string> lookup_drop_context(DropEditing& registry,
                                                                                     std::uint64_t handle,
                                                                                     const EditIdentity& identity,
                                                                                     MonotonicInstant now) {
    // The guard lives until the return, covering the pruning, the search and the copying of the
    // shared pointer.
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return find_drop_context(registry.sessions, handle, identity, now);
}

std::unordered_map<std::uint64_t, SharedJson> collect_selected_originals(
    const std::unordered_set<std::uint64_t>& selected, StoneSpan points) {
    std::unordered_map<std::uint64_t, SharedJson> out;
    out.reserve(selected.size());
    for (const std::uint64_t i : selected) {
        // An index past the end is skipped without an error: with 5 points, a selection of 2 and 7
        // yields one entry, under key 2.
        if (i < points.size()) out.emplace(i, std::make_shared<const json>(points[i]));
    }
    return out;
}

std::expected<DropOpened, std::string> open_drop_context(
    DropEditing& registry, const EditIdentity& identity, std::uint64_t point_count, const MonotonicClock& clock,
    const std::function<std::expected<void, std::string>()>& check_contract,
    const std::function<std::expected<DropContextParts, std::string>(const CancelFlag&)>& build) {
    return open_retained_context(
        registry, identity, point_count, clock, kDropRefusals, check_contract,
        [&](const CancelFlag& cancel) -> std::expected<std::shared_ptr<RetainedDropContext>, std::string> {
            auto parts = build(cancel);
            if (!parts) return std::unexpected(std::move(parts.error()));
            auto record = std::make_shared<RetainedDropContext>();
            // Identity, creation time and cancel flag are not filled in here, yet the freshness
            // check reads them, so they must be set before the record can be looked up.
            record->context = std::move(parts->context);
            record->add_template = std::move(parts->add_template);
            record->selected_originals = std::move(parts->selected_originals);
            // Taken from the caller's argument, not counted from the built parts; this is the
            // figure resident_point_count reports.
            record->point_count = point_count;
            return record;
        });
}

std::expected<void, std::string> release_drop_context(DropEditing& registry, std::uint64_t handle,
                                                      const EditIdentity& identity, MonotonicInstant now) {
    // The callback uses find_drop_context, not lookup_drop_context, because the latter would lock
    // the registry's mutex again.
    return release_retained_context(registry, handle, [&](DropContextMap& contexts) {
        return find_drop_context(contexts, handle, identity, now);
    });
}

std::expected<void, std::string> clear_drop_contexts(DropEditing& registry) { return clear_retained_contexts(registry); }

std::expected<DropStats, std::string> drop_context_stats(DropEditing& registry, MonotonicInstant now) {
    DropStats stats;
    // The cache figures are sums over the contexts still held, not running totals: hits of 10 and
    // 5 give 15, and once the first context is released, 5.
    auto counts = count_retained_contexts(registry, now, [&](const RetainedDropContext& record) {
        if (!record.context.trig) return;
        auto trig = read_drop_trig_stats(*record.context.trig);
        if (!trig) return;  // a poisoned cache adds nothing
        stats.math_cache_entries += trig->entries;
        stats.math_cache_hits += trig->hits;
        stats.math_cache_misses += trig->misses;
    });
    if (!counts) return std::unexpected(std::move(counts.error()));
    stats.live_contexts = counts->live_contexts;
    stats.preparations = counts->preparations;
    stats.resident_points = counts->resident_points;
    return stats;
}

json write_drop_stats(const DropStats& s) {
    return json{{"liveContexts", s.live_contexts},     {"mathCacheEntries", s.math_cache_entries},
                {"mathCacheHits", s.math_cache_hits},   {"mathCacheMisses", s.math_cache_misses},
                {"preparations", s.preparations},       {"residentPoints", s.resident_points}};
}

}  // namespace corv
