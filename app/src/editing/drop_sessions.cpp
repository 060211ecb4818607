#include "editing/drop_sessions.hpp"

#include <utility>

#include "common/json.hpp"

namespace corv {

using nlohmann::json;

namespace {

bool drop_context_expired(const RetainedDropContext& record, MonotonicInstant now) {
    return elapsed_since(record.created, now) >= kDropContextLifetime;
}

std::string fail_text(std::string_view text) { return std::string(text); }

}  // namespace

void prune_drop_contexts(DropContextMap& contexts, MonotonicInstant now) {
    std::erase_if(contexts, [now](const auto& entry) {
        const auto& record = entry.second;
        if (!record) return true;
        if (!drop_context_expired(*record, now) && !is_cancelled(record->cancel)) return false;
        raise_cancel_flag(record->cancel);
        return true;
    });
}

std::expected<void, std::string> check_drop_context_fresh(const RetainedDropContext& record,
                                                          const EditIdentity& identity, MonotonicInstant now) {
    if (!(record.identity == identity) || is_cancelled(record.cancel) || drop_context_expired(record, now)) {
        return std::unexpected(fail_text(kStaleDropContextText));
    }
    return {};
}

std::expected<std::shared_ptr<RetainedDropContext>, std::string> find_drop_context(DropContextMap& contexts,
                                                                                   std::uint64_t handle,
                                                                                   const EditIdentity& identity,
                                                                                   MonotonicInstant now) {
    prune_drop_contexts(contexts, now);
    const auto it = contexts.find(handle);
    if (it == contexts.end()) return std::unexpected(fail_text(kUnknownDropContextText));
    if (auto fresh = check_drop_context_fresh(*it->second, identity, now); !fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    return it->second;
}

std::expected<std::shared_ptr<RetainedDropContext>, std::string> lookup_drop_context(DropEditing& registry,
                                                                                     std::uint64_t handle,
                                                                                     const EditIdentity& identity,
                                                                                     MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return find_drop_context(registry.sessions, handle, identity, now);
}

std::unordered_map<std::uint64_t, SharedJson> collect_selected_originals(
    const std::unordered_set<std::uint64_t>& selected, StoneSpan points) {
    std::unordered_map<std::uint64_t, SharedJson> out;
    out.reserve(selected.size());
    for (const std::uint64_t i : selected) {
        if (i < points.size()) out.emplace(i, std::make_shared<const json>(points[i]));
    }
    return out;
}

std::expected<DropOpened, std::string> open_drop_context(
    DropEditing& registry, const EditIdentity& identity, std::uint64_t point_count, const MonotonicClock& clock,
    const std::function<std::expected<void, std::string>()>& check_contract,
    const std::function<std::expected<DropContextParts, std::string>(const CancelFlag&)>& build) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    prune_drop_contexts(registry.sessions, clock());
    if (auto contract = check_contract(); !contract) return std::unexpected(std::move(contract.error()));

    std::uint64_t resident = point_count;
    for (const auto& [handle, record] : registry.sessions) resident += record->point_count;
    if (registry.sessions.size() >= kMaxLiveDropContexts || resident > kMaxResidentDropPoints ||
        resident < point_count) {
        return std::unexpected(fail_text(kDropResidentLimitText));
    }
    for (const auto& [handle, record] : registry.sessions) {
        if (record->identity == identity) return std::unexpected(fail_text(kDuplicateDropIdentityText));
    }

    CancelFlag cancel = make_cancel_flag();
    auto parts = build(cancel);
    if (!parts) return std::unexpected(std::move(parts.error()));

    const std::uint64_t handle = registry.next_session;
    if (handle == kExhaustedDropHandle) return std::unexpected(fail_text(kDropHandleExhaustedText));
    auto record = std::make_shared<RetainedDropContext>();
    record->identity = identity;
    record->created = clock();
    record->context = std::move(parts->context);
    record->add_template = std::move(parts->add_template);
    record->cancel = std::move(cancel);
    record->selected_originals = std::move(parts->selected_originals);
    record->point_count = point_count;
    registry.next_session = handle + 1;
    registry.sessions.insert_or_assign(handle, std::move(record));
    const std::uint64_t preparations = ++registry.further[0];
    return DropOpened{handle, preparations};
}

std::expected<void, std::string> release_drop_context(DropEditing& registry, std::uint64_t handle,
                                                      const EditIdentity& identity, MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto found = find_drop_context(registry.sessions, handle, identity, now);
    if (!found) return std::unexpected(std::move(found.error()));
    raise_cancel_flag((*found)->cancel);
    registry.sessions.erase(handle);
    return {};
}

std::expected<void, std::string> clear_drop_contexts(DropEditing& registry) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    for (const auto& [handle, record] : registry.sessions) {
        if (record) raise_cancel_flag(record->cancel);
    }
    registry.sessions.clear();
    return {};
}

std::expected<DropStats, std::string> drop_context_stats(DropEditing& registry, MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    prune_drop_contexts(registry.sessions, now);
    DropStats stats;
    stats.live_contexts = registry.sessions.size();
    stats.preparations = registry.further[0];
    for (const auto& [handle, record] : registry.sessions) {
        stats.resident_points += record->point_count;
        if (!record->context.trig) continue;
        auto trig = read_drop_trig_stats(*record->context.trig);
        if (!trig) continue;  // a poisoned cache adds nothing
        stats.math_cache_entries += trig->entries;
        stats.math_cache_hits += trig->hits;
        stats.math_cache_misses += trig->misses;
    }
    return stats;
}

json write_drop_stats(const DropStats& s) {
    return json{{"liveContexts", s.live_contexts},     {"mathCacheEntries", s.math_cache_entries},
                {"mathCacheHits", s.math_cache_hits},   {"mathCacheMisses", s.math_cache_misses},
                {"preparations", s.preparations},       {"residentPoints", s.resident_points}};
}

}  // namespace corv
