#pragma once
// Retained edit contexts of the stone editor: the page sends a layout once with the stones being
// edited, and then asks many times whether proposed changes keep exact clearance. Here: what a
// context keeps about the layout it was opened on (its unselected stones prepared for the exact
// checks), opening, lifetime, lookup by handle and identity, the rules a proposed change list must
// meet, the check itself, release, clearing and the statistics. The registry is the managed state
// `Editing`; every function here that takes the context map expects the caller to hold that
// registry's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/shared_arg_records.hpp"
#include "common/typed_reader.hpp"
#include "editing/edit_checks.hpp"
#include "editing/retained_contexts.hpp"

namespace corv {

inline constexpr std::chrono::seconds kEditContextLifetime = kRetainedContextLifetime;
inline constexpr std::size_t kMaxEditChanges = 128;
// A selection of more stones keeps no originals.
inline constexpr std::size_t kMaxSelectedEditOriginals = 128;
inline constexpr std::string_view kRetainedEditContractName = "retained-edit70z-v1";
inline constexpr std::size_t kMaxInspectEditChanges = 100'000;

inline constexpr std::string_view kUnknownEditContextText = "Unknown native edit context";
inline constexpr std::string_view kEditIdentityMismatchText = "Native edit identity/revision mismatch";
inline constexpr std::string_view kStaleEditContextText = "Native edit context is stale, cancelled or expired";
inline constexpr std::string_view kEditSelectionLimitText = "Native edit selection limit exceeded";
inline constexpr std::string_view kUnselectedEditText = "Native edit changed an unselected identity or cutting radius";
inline constexpr std::string_view kNewStoneIdentityText = "Unsupported new-stone identity";
inline constexpr std::string_view kRetainedEditContractText = "Unsupported retained edit-context contract";
inline constexpr std::string_view kEditResidentLimitText = "Native edit context resident limit exceeded";
inline constexpr std::string_view kDuplicateEditIdentityText = "Duplicate native edit identity";
inline constexpr std::string_view kProtectedEditStonesText = "Protected stones cannot be moved or removed";
inline constexpr std::string_view kEditHandleExhaustedText = "Native edit handle exhausted";
inline constexpr std::string_view kEditExpiredDuringCheckText = "Native edit cancelled or expired during validation";

// Immutable once registered, shared between the registry and running checks; only the cancel
// flag changes.
struct EditContext {
    EditIdentity identity;
    // The radius of every point of the opening layout, in point order.
    std::vector<double> point_radii;
    MonotonicInstant created{};
    // Each selected point as it was sent when the context opened; empty for selections of more
    // than 128 stones.
    std::unordered_map<std::uint64_t, EditStone> selected_originals;
    CancelFlag cancel = make_cancel_flag();
    std::unordered_set<std::uint64_t> selection;
    double frame_width = 0;   // mm, as sent when the context opened
    double frame_height = 0;  // mm
    bool inspect = false;     // whole-layout inspection: larger change lists
    // The unselected stones indexed for the exact checks, with the frame, gap and density.
    std::shared_ptr<const EditCheckPreparation> prepared;
};

inline std::uint64_t resident_point_count(const EditContext& context) { return context.point_radii.size(); }

using EditContextMap = IdMap<std::shared_ptr<EditContext>>;

// Removes every context that is 120 s old or cancelled, raising its flag first so running checks
// stop.
void prune_edit_contexts(EditContextMap& contexts, MonotonicInstant now);

// Prunes, then the live context under `handle` when its identity equals `identity`.
std::expected<std::shared_ptr<EditContext>, std::string> find_edit_context(EditContextMap& contexts,
                                                                           std::uint64_t handle,
                                                                           const EditIdentity& identity,
                                                                           MonotonicInstant now);

// The managed registry of edit contexts; further[0] counts the contexts opened since start-up.
struct Editing : RetainedRegistry<EditContext> {};

// find_edit_context under the registry's lock.
std::expected<std::shared_ptr<EditContext>, std::string> lookup_edit_context(Editing& registry, std::uint64_t handle,
                                                                             const EditIdentity& identity,
                                                                             MonotonicInstant now);

// The context must still match `identity`, be younger than 120 s and not be cancelled; the list
// may hold at most 128 changes (100,000 for an inspection); each existing stone (i >= 0) must be
// selected, named once and keep its cutting radius exactly; i = -1 adds a stone; the first change
// that breaks a rule decides the failure.
std::expected<void, std::string> check_edit_changes(const EditContext& context, const EditIdentity& identity,
                                                    std::span<const EditChange> changes, MonotonicInstant now);

// The argument of an opening: the context's identity, the layout with its selection (`ignore`) and
// no changes, one protected flag per point, and whether the whole layout is being inspected (then
// protection is not enforced and a check may carry 100,000 changes).
struct EditBegin {
    EditIdentity identity;
    EditCheckRequest request;
    std::vector<bool> protected_points;
    bool inspect = false;
};
std::expected<EditBegin, std::string> read_edit_begin(const nlohmann::json& v, RepeatCursor at = {});

// The selected stones as sent, keyed by index, for the first entries of `ignore`: all of them when
// it names at most 128, none when it names more. Every index is below points.size().
std::unordered_map<std::uint64_t, EditStone> collect_selected_footprints(std::span<const std::uint64_t> ignore,
                                                                         std::span<const EditStone> points);

// Opens a context with the registry locked from pruning to the reply, the preparation of up to
// 100,000 stones included: {"contract", "handle", "points", "preparations", "schema"}.
std::expected<nlohmann::json, std::string> begin_edit_context(Editing& registry, const EditBegin& begin,
                                                              const MonotonicClock& clock);

// One check against an opened context, on a worker and without the registry lock: the change-list
// rules, then the exact clearance pass; a context cancelled or 120 s old by the time the pass ends
// never yields the computed {"comparisons", "errors", "pass"}.
std::expected<nlohmann::json, std::string> run_edit_check_task(const EditContext& context,
                                                               const EditIdentity& identity,
                                                               std::span<const EditChange> changes,
                                                               const MonotonicClock& clock);

// Finds the context (as find_edit_context), raises its flag and removes it.
std::expected<void, std::string> release_edit_context(Editing& registry, std::uint64_t handle,
                                                      const EditIdentity& identity, MonotonicInstant now);
// Raises every context's flag and removes them all; handles and preparations go on.
std::expected<void, std::string> clear_edit_contexts(Editing& registry);
// After pruning: {"liveContexts", "preparations", "residentPoints"}.
std::expected<nlohmann::json, std::string> edit_context_stats(Editing& registry, MonotonicInstant now);

}  // namespace corv
