#pragma once
// The road of the repair apply for a retained mixed project: the retained records must still be the
// ones the preview rebuilt from, the rebuilt list must pass the geometry check once more, and the
// stone array is replaced in one undoable entry (or nothing happens when the rebuild changes nothing).

#include <expected>
#include <string>

#include "document/document_sessions.hpp"
#include "project/owned_applies.hpp"

namespace corv {

// Handed to apply_owned_repair_result_g153 as its mixed road, after the checks shared with the
// uniform road. The caller holds the sessions lock; the session is only read.
std::expected<ProjectTransaction, std::string> apply_mixed_repair_result_g153(DocumentSessions& sessions,
                                                                              OwnedRepairJob job);

}  // namespace corv
