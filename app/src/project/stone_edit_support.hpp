#pragma once
// The small steps the stone edits of an open project share: reaching the body and its arrays, the
// stones' order node, the outcome that replaces the stones, the exact mixed-size inspection of a
// stone list and the numbering of the program's own mixed-size stones.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "document/document_sessions.hpp"
#include "document/edit_outcome.hpp"
#include "document/shared_array.hpp"

namespace corv {

// Numbers of "s70a-" identities stay below 2^53 so the page reads them exactly.
inline constexpr std::uint64_t kLargestStableNumber = (std::uint64_t{1} << 53) - 1;
inline constexpr std::string_view kStableIdentityPrefix = "s70a-";

// The body with its stone and layer lists, in that order of checks: the body path's failure, then
// "Missing native points", then "Missing native layers".
struct StonesAndLayers {
    const nlohmann::json* body;
    const nlohmann::json* stones;
    const nlohmann::json* layers;
};
std::expected<StonesAndLayers, std::string> read_stones_and_layers(const DocumentSession& session);

// A JSON integer written without fraction or exponent, at or above zero.
std::optional<std::uint64_t> whole_index(const nlohmann::json* value);

// The children of the session's stones order node, copied, or `missing` when there is none.
std::expected<std::vector<OrderNodePtr>, std::string> stones_order_children(const DocumentSession& session,
                                                                            std::string_view missing);

// Target stones with the given value and order node.
EditOutcome stones_outcome(nlohmann::json stones, OrderNodePtr order);

// Target stones with the given value and a copy of the session's stones order node, or `missing`
// when there is none.
std::expected<EditOutcome, std::string> stones_outcome_in_session_order(const DocumentSession& session,
                                                                        nlohmann::json stones,
                                                                        std::string_view missing);

// Target stones and layers: `layers` with `order` (the colour state order, its layers already set)
// and `stones` with `change` called on every stone of `touched` (ascending indices; the others keep
// their text; `change` keeps every stone, answering true). Built on the session's shared stones when it holds them for these stones, so only
// the chunks of touched stones are copied; on a whole copy of the stones otherwise.
std::expected<EditOutcome, std::string> stones_and_layers_outcome(const DocumentSession& session,
                                                                  const nlohmann::json& stones,
                                                                  std::span<const std::size_t> touched,
                                                                  const ElementChange& change, nlohmann::json layers,
                                                                  OrderNodePtr order);

// {x, y} of every stone, copies of its members (null where absent or not an object).
nlohmann::json collect_stone_points(const nlohmann::json& stones);

// What a mixed-size inspection reads besides the stones: the effective options and the mixed-size
// record (null when the layout has none).
struct MixedInspection {
    const nlohmann::json& options;
    const nlohmann::json& model;
    const CancelFlag& cancel;
};

// The "radius70a-v1" inspection of the stones; a request its reader refuses gives `contract_failure`.
std::expected<nlohmann::json, std::string> inspect_mixed_stones(const MixedInspection& settings, nlohmann::json stones,
                                                                std::string_view contract_failure);

// The largest number of an "s70a-<digits>" identity among the stones (0 when none; leading zeros
// allowed), polling the cancel flag (a null flag never stops it) before each stone; a number that
// does not fit 64 bits or exceeds `limit` gives `unsafe`.
std::expected<std::uint64_t, std::string> highest_stable_identity(const nlohmann::json& stones,
                                                                  const CancelFlag& cancel, std::string_view unsafe,
                                                                  std::uint64_t limit = kLargestStableNumber);

}  // namespace corv
