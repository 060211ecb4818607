#pragma once
// What one project edit action hands back to the edit command: which part of the document it
// replaces and the replacement, value and key order together. Actions only read the session; the
// edit command compares the outcome with the document, records the history entry and commits.

#include <cstdint>

#include "common/order_tree.hpp"
#include "document/session_history.hpp"

namespace corv {

// The part of the document an edit replaces; the numbers are the history target kinds.
enum class EditTarget : std::uint8_t {
    project_name = 0,      // the body's "name"
    layer_visibility = 1,  // "hidden" of one layer of the body's "layers"
    stones = 2,            // the body's "stones"
    stones_and_layers = 3, // the body's "stones" and "layers" together
    body = 4,              // the whole body
    document = 6,          // the whole document
    project_machine = 8,   // the document's root kProjectMachineMember
};

struct EditOutcome {
    EditTarget target = EditTarget::project_name;
    std::uint64_t layer_index = 0;  // layer_visibility only
    HistoryValue value;             // nullptr: the target is removed (or stays absent)
    OrderNodePtr order;             // the key order of `value`; nullptr with a null `value`
    // Target stones only: the new stones built on the session's shared stones (chunks the action
    // did not touch are the session's own). When set it stands for `value`, which is then nullptr;
    // an action that builds a plain `value` is shared by the edit command instead.
    SharedJsonArrayPtr shared_value;
    // The action searched for places for the stones it was asked to move or copy and found none, so
    // they stay as they were: the reply says so, and the page need not work out itself whether the
    // stones were already where they were asked to go.
    bool found_no_placement = false;
};

}  // namespace corv
