#pragma once
// Retained edit contexts of the stone editor: what a context keeps about the layout it was opened
// on, its lifetime, its lookup by handle and identity, and the rules a proposed change list must
// meet against it. The registry itself is the managed state `Editing`; every function here that
// takes the context map expects the caller to hold that registry's lock.
//
// Only the parts other subsystems consult are here; the clearance geometry of an edit check is
// kept with the edit commands.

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

#include "common/job_registry.hpp"
#include "common/session_table.hpp"
#include "common/shared_arg_records.hpp"

namespace corv {

inline constexpr std::chrono::seconds kEditContextLifetime{120};
inline constexpr std::size_t kMaxEditChanges = 128;
inline constexpr std::size_t kMaxInspectEditChanges = 100'000;

inline constexpr std::string_view kUnknownEditContextText = "Unknown native edit context";
inline constexpr std::string_view kEditIdentityMismatchText = "Native edit identity/revision mismatch";
inline constexpr std::string_view kStaleEditContextText = "Native edit context is stale, cancelled or expired";
inline constexpr std::string_view kEditSelectionLimitText = "Native edit selection limit exceeded";
inline constexpr std::string_view kUnselectedEditText = "Native edit changed an unselected identity or cutting radius";
inline constexpr std::string_view kNewStoneIdentityText = "Unsupported new-stone identity";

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
};

using EditContextMap = IdMap<std::shared_ptr<EditContext>>;

// Removes every context that is 120 s old or cancelled, raising its flag first so running checks
// stop.
void prune_edit_contexts(EditContextMap& contexts, MonotonicInstant now);

// Prunes, then the live context under `handle` when its identity equals `identity`.
std::expected<std::shared_ptr<EditContext>, std::string> find_edit_context(EditContextMap& contexts,
                                                                           std::uint64_t handle,
                                                                           const EditIdentity& identity,
                                                                           MonotonicInstant now);

// The managed registry of edit contexts.
struct Editing : SessionTable<EditContext, 1> {};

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

}  // namespace corv
