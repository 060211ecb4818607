#pragma once
// Deleting stones, switching their repair protection and setting the centres of moved stones: the
// edits that change nothing but the body's "stones" array. Each reads the session the
// caller found (sessions lock held) and returns the new stones array with its key order; the order
// nodes of surviving stones stay shared with the session's tree.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"
#include "document/edit_outcome.hpp"

namespace corv {

struct DocumentSession;

inline constexpr std::size_t kMaxSelectedStones = 50'000;

// At most 50,000 indices, none repeated, each below `stone_count`. "Invalid native point selection".
std::expected<void, std::string> validate_point_selection(std::span<const std::uint64_t> selected,
                                                          std::size_t stone_count);

// The elements whose index is not marked in `removed` (indexed like `elements`), in their order.
nlohmann::json collect_kept_values(const nlohmann::json& elements, const std::vector<bool>& removed);
std::vector<OrderNodePtr> collect_kept_order_nodes(std::span<const OrderNodePtr> children,
                                                   const std::vector<bool>& removed);

// Both edits below answer with `shared_value` (and no `value`) when the session holds its stones
// shared: only the chunks holding selected stones are rebuilt.

// The stones without the selected ones. Failures, in check order: "Native document path corrupted",
// "Missing native points", "Unsupported native deletion selection", "Protected native stones cannot
// be deleted", "Missing native point order", "Native point order array missing".
std::expected<EditOutcome, std::string> delete_stones_g138(const DocumentSession& session,
                                                           std::span<const std::uint64_t> selected);

// Every selected stone's "repairProtected" set to false when all of them hold true, else to true.
// Failures: "Native document path corrupted", "Missing native points", "Invalid native point
// selection", "Missing native stone order".
std::expected<EditOutcome, std::string> toggle_repair_protection_g138(const DocumentSession& session,
                                                                      std::span<const std::uint64_t> selected);

// The selected stones with "x" and "y" set to copies of the same members of the change at the same
// position of `changes` (null where the change lacks one); nothing else changes, and a stone whose
// centre already is the change's, number for number (197 and 197.0 alike), keeps it as written
// (move_stone_centre), so that a drop back in place is no change. The caller has
// checked the selection against the stones and that `changes` is as long. Failures: "Native
// document path corrupted", "Missing native points", "Missing native point order".
std::expected<EditOutcome, std::string> move_selected_stones(const DocumentSession& session,
                                                             std::span<const std::uint64_t> selected,
                                                             std::span<const nlohmann::json> changes);

}  // namespace corv
