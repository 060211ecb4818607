#pragma once
// The drop slot search: when dropped stones do not fit where the page put them, the nearest
// admissible spot within a small snap range, found by moving the whole group rigidly. The home
// proposal and the spot as requested come first; then three passes, the first that finds an
// admissible translation winning: pattern vacancy, edge vacancy with spread support within the
// pattern reach, and plain edge vacancy within the snap radius. Every candidate is decided by the
// exact clearance of the drop context.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "editing/drop_context.hpp"

namespace corv {

inline constexpr std::size_t kMaxEdgeObstaclesPaired = 192;
inline constexpr std::string_view kDropSearchContractText = "Unsupported native drop search contract";

// The raw reply: "valid", "home", "snap" (with its pass label) or "invalid". The spot as requested
// is judged as the passes judge a translation: each stone against the earlier ones where they will
// be kept (judged_drop_change). `steps_used`, when given, receives the search steps the
// passes took.
std::expected<nlohmann::json, std::string> resolve_drop_slot(const OrdinaryDropContext& context,
                                                             std::span<const nlohmann::json> changes, double zoom,
                                                             std::uint64_t* steps_used = nullptr);

// resolve_drop_slot, then coordinates rounded to 0.0001 mm (unless the context keeps fine
// positions), the applied offset, the requested changes, and for "invalid" the blockers and the
// reason sentence.
std::expected<nlohmann::json, std::string> search_drop_slot(const OrdinaryDropContext& context,
                                                            std::span<const nlohmann::json> changes, double zoom,
                                                            std::uint64_t* steps_used = nullptr);

// One edge pass within `radius`: translations on the exclusion circles of the obstacles and on the
// frame box, nearest first; with `require_support` a translation also needs a moved stone held from
// two spread directions. A "snap" reply or nothing.
std::expected<std::optional<nlohmann::json>, std::string> find_edge_vacancy(const OrdinaryDropContext& context,
                                                                            std::span<const nlohmann::json> changes,
                                                                            double radius, bool require_support,
                                                                            std::uint64_t& steps);

}  // namespace corv
