#include "editing/edit_contexts.hpp"

#include <utility>

namespace corv {

namespace {

bool expired(const EditContext& context, MonotonicInstant now) {
    return elapsed_since(context.created, now) >= kEditContextLifetime;
}

}  // namespace

void prune_edit_contexts(EditContextMap& contexts, MonotonicInstant now) {
    std::erase_if(contexts, [now](const auto& entry) {
        const auto& context = entry.second;
        if (!context) return true;
        if (!expired(*context, now) && !is_cancelled(context->cancel)) return false;
        raise_cancel_flag(context->cancel);
        return true;
    });
}

std::expected<std::shared_ptr<EditContext>, std::string> find_edit_context(EditContextMap& contexts,
                                                                           std::uint64_t handle,
                                                                           const EditIdentity& identity,
                                                                           MonotonicInstant now) {
    prune_edit_contexts(contexts, now);
    auto it = contexts.find(handle);
    if (it == contexts.end()) return std::unexpected(std::string(kUnknownEditContextText));
    if (!(it->second->identity == identity)) return std::unexpected(std::string(kEditIdentityMismatchText));
    return it->second;
}

std::expected<void, std::string> check_edit_changes(const EditContext& context, const EditIdentity& identity,
                                                    std::span<const EditChange> changes, MonotonicInstant now) {
    if (!(context.identity == identity) || expired(context, now) || is_cancelled(context.cancel)) {
        return std::unexpected(std::string(kStaleEditContextText));
    }
    const std::size_t limit = context.inspect ? kMaxInspectEditChanges : kMaxEditChanges;
    if (changes.size() > limit) return std::unexpected(std::string(kEditSelectionLimitText));

    std::unordered_set<std::uint64_t> named;
    for (const EditChange& change : changes) {
        if (change.i == -1) continue;
        if (change.i < -1) return std::unexpected(std::string(kNewStoneIdentityText));
        const auto index = static_cast<std::uint64_t>(change.i);
        // Radii compare exactly: a moved stone keeps the very cutting radius it was opened with.
        const bool allowed = context.selection.contains(index) && index < context.point_radii.size() &&
                             change.stone.radius == context.point_radii[static_cast<std::size_t>(index)] &&
                             named.insert(index).second;
        if (!allowed) return std::unexpected(std::string(kUnselectedEditText));
    }
    return {};
}

std::expected<std::shared_ptr<EditContext>, std::string> lookup_edit_context(Editing& registry, std::uint64_t handle,
                                                                             const EditIdentity& identity,
                                                                             MonotonicInstant now) {
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return find_edit_context(registry.sessions, handle, identity, now);
}

}  // namespace corv
