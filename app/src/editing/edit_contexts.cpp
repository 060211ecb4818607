/*
 * Keeps opened layouts in a registry so that many change lists can be checked against one
 * preparation. Opening hands its rules and its build step to the shared retained-context helper; a
 * lookup then turns a handle and identity into a shared pointer, and the check works on that
 * pointer without the lock. The context may leave the registry while a check runs, so the check
 * tests identity, age and the cancel flag before the clearance pass, and age and flag again after
 * it.
 */
#include "editing/edit_contexts.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "editing/drop_records.hpp"
#include "editing/retained_opened_reply.hpp"

namespace corv {

using nlohmann::json;

namespace edit_context_steps {
namespace {

constexpr RetainedRefusals kEditRefusals{kEditResidentLimitText, kDuplicateEditIdentityText,
                                         kEditHandleExhaustedText};

const RecordDecl<EditBegin, 4> kEditBegin{
    "Begin",
    {field<&EditBegin::identity, read_edit_identity>("identity"),
     field<&EditBegin::request, read_edit_check_request>("request"),
     field<&EditBegin::protected_points, read_protected_flags>("protected"),
     field<&EditBegin::inspect, read_bool>("inspect")}};

bool edit_context_expired(const EditContext& context, MonotonicInstant now) {
    return retained_context_expired(context.created, now);
}

// The identity a page may open with, no changes yet, one flag per point and a selection inside the
// layout; the check request's own contract is the preparation's.
std::expected<void, std::string> check_edit_begin_contract(const EditBegin& begin) {
    const EditCheckRequest& request = begin.request;
    const std::size_t points = request.points.size();
    // Changes arrive later with each check, so an opening that carries some is refused. The flag
    // count and the index range together are what allow the build step to look up protection flags
    // by index without a test.
    const bool ok = retained_identity_accepted(begin.identity) && request.changes.empty() &&
                    begin.protected_points.size() == points &&
                    std::all_of(request.ignore.begin(), request.ignore.end(),
                                [points](std::uint64_t i) { return i < points; });
    if (!ok) return fail(kRetainedEditContractText);
    return {};
}

}  // namespace
}  // namespace edit_context_steps

using namespace edit_context_steps;

void prune_edit_contexts(EditContextMap& contexts, MonotonicInstant now) { prune_retained_contexts(contexts, now); }

std::expected<std::shared_ptr<EditContext>, std::string> find_edit_context(EditContextMap& contexts,
                                                                           std::uint64_t handle,
                                                                           const EditIdentity& identity,
                                                                           MonotonicInstant now) {
    // Pruning first means an expired or cancelled handle is reported as unknown. A wrong identity
    // is refused and leaves the context in the map.
    prune_edit_contexts(contexts, now);
    auto it = contexts.find(handle);
    if (it == contexts.end()) return std::unexpected(std::string(kUnknownEditContextText));
    if (!(it->second->identity == identity)) return std::unexpected(std::string(kEditIdentityMismatchText));
    return it->second;
}

std::expected<void, std::string> check_edit_changes(const EditContext& context, const EditIdentity& identity,
                                                    std::span<const EditChange> changes, MonotonicInstant now) {
    // Tested here as well as at lookup, because the caller's pointer stays valid after the context
    // has been released or has expired.
    if (!(context.identity == identity) || edit_context_expired(context, now) || is_cancelled(context.cancel)) {
        return std::unexpected(std::string(kStaleEditContextText));
    }
    const std::size_t limit = context.inspect ? kMaxInspectEditChanges : kMaxEditChanges;
    if (changes.size() > limit) return std::unexpected(std::string(kEditSelectionLimitText));

    // Existing stones named so far. The insert is the last condition below and fails for a repeat,
    // while the size test before it guards the radius lookup. With 4 and 7 selected and radii
    // kept, the list 4, -1, 7 passes and 4, 4 fails at its second entry.
    std::unordered_set<std::uint64_t> named;
    for (const EditChange& change : changes) {
        // New stones have no index, so -1 may occur many times and skips the radius rule. Lower
        // values must be refused before the cast, which would turn -2 into a huge index.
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
    // The lock covers only the lookup; the shared pointer keeps the context alive once the guard
    // is gone.
    auto guard = registry.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return find_edit_context(registry.sessions, handle, identity, now);
}

std::expected<EditBegin, std::string> read_edit_begin(const json& v, RepeatCursor at) { return kEditBegin.read(v, at); }

std::unordered_map<std::uint64_t, EditStone> collect_selected_footprints(std::span<const std::uint64_t> ignore,
                                                                         std::span<const EditStone> points) {
    std::unordered_map<std::uint64_t, EditStone> out;
    // The limit counts entries, repeats included, and gives all or nothing: 129 entries yield an
    // empty map, not the first 128.
    if (ignore.size() > kMaxSelectedEditOriginals) return out;
    for (const std::uint64_t i : ignore) {
        if (i < points.size()) out.emplace(i, points[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::expected<json, std::string> begin_edit_context(Editing& registry, const EditBegin& begin,
                                                    const MonotonicClock& clock) {
    const EditCheckRequest& request = begin.request;
    const std::uint64_t point_count = request.points.size();
    auto opened = open_retained_context(
        registry, begin.identity, point_count, clock, kEditRefusals, [&] { return check_edit_begin_contract(begin); },
        [&](const CancelFlag& cancel) -> std::expected<std::shared_ptr<EditContext>, std::string> {
            // An inspection may select protected stones; an edit stops at the first one, before
            // any preparation work.
            if (!begin.inspect) {
                for (const std::uint64_t i : request.ignore) {
                    if (begin.protected_points[static_cast<std::size_t>(i)]) return fail(kProtectedEditStonesText);
                }
            }
            auto prepared = prepare_edit_checks(request, cancel);
            if (!prepared) return std::unexpected(std::move(prepared.error()));
            auto context = std::make_shared<EditContext>();
            context->point_radii.reserve(request.points.size());
            // Every radius is kept, not just the selected ones: the list is looked up by layout
            // index, and its length is the context's resident point count.
            for (const EditStone& stone : request.points) context->point_radii.push_back(stone.radius);
            context->selected_originals = collect_selected_footprints(request.ignore, request.points);
            context->selection.insert(request.ignore.begin(), request.ignore.end());
            context->frame_width = request.options.width;
            context->frame_height = request.options.height;
            context->inspect = begin.inspect;
            // The clearance pass only reads the preparation, so several checks can share it at
            // once without the lock.
            context->prepared = std::make_shared<const EditCheckPreparation>(std::move(*prepared));
            return context;
        });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return retained_opened_reply(kRetainedEditContractName, *opened, point_count);
}

std::expected<json, std::string> run_edit_check_task(const EditContext& context, const EditIdentity& identity,
                                                     std::span<const EditChange> changes, const MonotonicClock& clock) {
    if (auto rules = check_edit_changes(context, identity, changes, clock()); !rules) {
        return std::unexpected(std::move(rules.error()));
    }
    // A context without a preparation has nothing to check against and is answered like a stale
    // one.
    if (!context.prepared) return fail(kStaleEditContextText);
    auto result = run_edit_clearance(*context.prepared, changes, context.cancel);
    if (!result) return result;
    // The clock is read afresh because the pass takes time and polls the flag only at intervals; a
    // flag raised after its last poll is caught here and the result is dropped.
    const MonotonicInstant finished = clock();
    if (is_cancelled(context.cancel) || edit_context_expired(context, finished)) {
        return fail(kEditExpiredDuringCheckText);
    }
    return result;
}

std::expected<void, std::string> release_edit_context(Editing& registry, std::uint64_t handle,
                                                      const EditIdentity& identity, MonotonicInstant now) {
    // The finder applies the lookup's own rules, so an expired handle or a different identity is
    // refused with the same texts as there.
    return release_retained_context(registry, handle, [&](EditContextMap& contexts) {
        return find_edit_context(contexts, handle, identity, now);
    });
}

std::expected<void, std::string> clear_edit_contexts(Editing& registry) { return clear_retained_contexts(registry); }

std::expected<json, std::string> edit_context_stats(Editing& registry, MonotonicInstant now) {
    // The empty visitor adds no tallies of its own, as the reply needs only the shared counts.
    auto counts = count_retained_contexts(registry, now, [](const EditContext&) {});
    if (!counts) return std::unexpected(std::move(counts.error()));
    return json{{"liveContexts", counts->live_contexts},
                {"preparations", counts->preparations},
                {"residentPoints", counts->resident_points}};
}

}  // namespace corv
