/*
 * Looks up the session's body in its order tree and gathers the nodes of two of its members under
 * a fresh object node.
 */
#include "document/color_state_order.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "document/document_sessions.hpp"

namespace corv {

std::expected<OrderNodePtr, std::string> capture_color_state_order(const DocumentSession& session) {
    const OrderNode* body = order_tree_get(session.order, session.body_path);
    auto state = std::make_shared<OrderNode>(OrderNode::object());
    for (const std::string_view key : {std::string_view("stones"), std::string_view("layers")}) {
        OrderNodePtr found;
        // A body that is absent or not an object leaves found empty, so it ends in the same
        // failure as a missing member. With duplicate keys the first one wins.
        if (body != nullptr && body->is_object()) {
            for (std::size_t i = 0; i < body->size(); ++i) {
                if (body->key_at(i) == key) {
                    found = body->child_ptr_at(i);
                    break;
                }
            }
        }
        if (!found) return fail("Missing native color state order");
        // The member's node is shared, not copied: nodes are copied on write.
        state->put(std::string(key), std::move(found));
    }
    return state;
}

}  // namespace corv
