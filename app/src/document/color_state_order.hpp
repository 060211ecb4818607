#pragma once
// The key order of a session's colour state: its body's "stones" and "layers" together, the part
// of the document a recolour replaces and its undo entry restores.

#include <expected>
#include <string>

#include "common/order_tree.hpp"

namespace corv {

struct DocumentSession;

// A new object node with exactly the members "stones" and "layers", each the session's node of
// that body member (children shared). "Missing native color state order" when either is absent.
std::expected<OrderNodePtr, std::string> capture_color_state_order(const DocumentSession& session);

}  // namespace corv
