#pragma once
// The small steps every owned-job apply shares: order nodes of new values, the cancel check,
// comparing captured record values, reading a member of the session's document without copying it,
// and the transactions an apply hands to the commit.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"

namespace corv {

// order_node_of_value: common/ordered_json_writer.hpp.

// Both arrays of the same length whose elements are exactly equal (a missing value counts as an
// empty array).
bool shared_arrays_equal(const SharedJson& a, const SharedJson& b);

// A read-only view of a value inside the session's document that keeps the document alive. Valid
// only while the caller holds the sessions lock and the session is not changed.
SharedJson session_value_view(const DocumentSession& session, const nlohmann::json& inside);

// The object node under `key` of an object node, copied (children shared); a new empty object node
// when the child is missing or is not an object.
OrderNodePtr object_child_copy(const OrderNode& node, std::string_view key);

ProjectTransaction change_transaction(HistoryEntry entry, std::string owner, std::uint64_t session,
                                      std::uint64_t revision);
ProjectTransaction no_change_transaction(std::string owner, std::uint64_t session, std::uint64_t revision);

// A stone-array history entry from the array's order node before, the element nodes after and the
// array values before and after (a missing value after counts as an empty array), recorded and
// wrapped in a change transaction.
std::expected<ProjectTransaction, std::string> stone_array_transaction(const OrderNode& array_before,
                                                                       std::vector<OrderNodePtr> elements,
                                                                       SharedJson before, SharedJson after,
                                                                       std::string owner, std::uint64_t session,
                                                                       std::uint64_t revision);

// The body path plus one member name.
std::vector<std::string> body_member_path(std::span<const std::string> body_path, std::string_view member);

}  // namespace corv
