#pragma once
// The editor's two clean-ups of a finished layout of one stone size: "remove_overlap" drops every
// stone whose hole comes too close to a stone kept before it, "remove_isolated" drops every stone
// with no other stone within two and a half stone spacings. Neither moves a stone, and a protected
// stone that would have to go refuses the whole action. Each stone looks only at the nine grid
// cells around its own, so a layout of 50,000 stones needs no pairwise scan.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"

namespace corv {

inline constexpr std::string_view kEditorCleanupAlgorithm = "editor-cleanup-g63-v1";
inline constexpr std::size_t kMaxEditorCleanupStones = 50'000;
inline constexpr double kMaxEditorCleanupCoordinate = 1'000'000;
inline constexpr std::string_view kEditorActionCancelledText = "Native editor action cancelled";
inline constexpr std::string_view kProtectedStoneRemovedText = "Protected stone would be removed; no changes made";

struct CleanupStone {
    double x = 0;  // mm
    double y = 0;
    bool is_protected = false;
};

struct CleanupRequest {
    std::uint32_t schema = 1;
    std::string algorithm{kEditorCleanupAlgorithm};
    std::string operation;  // "remove_overlap" or "remove_isolated"
    std::vector<CleanupStone> stones;
    double diameter = 0;    // mm
    double hole_extra = 0;  // mm
    double gap = 0;         // mm
};

// The cancel check made before every stone: "Native editor action cancelled" once the flag is set;
// an absent flag never is.
std::expected<void, std::string> editor_action_cancelled_error(const CancelFlag& cancel);

// {schema 1, algorithm, operation, sourceCount, keptIndices (ascending), removedCount}, or the
// sentence of the first check or pass that refused. Also called `cleanup_editor_layout`.
std::expected<nlohmann::json, std::string> run_editor_cleanup(const CleanupRequest& request,
                                                              const CancelFlag& cancel = nullptr);

// The positions of the stones to keep, without the reply around them (same checks and sentences).
std::expected<std::vector<std::uint32_t>, std::string> editor_cleanup_kept(const CleanupRequest& request,
                                                                            const CancelFlag& cancel = nullptr);

// One pass of the benchmark's anchor: every stone into a cell grid of side `cell`, nothing asked.
// Returns the number of occupied cells.
std::size_t fill_editor_cell_grid(std::span<const CleanupStone> stones, double cell);

}  // namespace corv
