#pragma once
// What an owned job that rebuilds a whole document captures from a live session when it begins:
// copies of the document, its key order and body path, and the project's effective options. The
// job works on them outside the sessions lock and later proves the session unchanged before it
// commits.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"
#include "document/document_sessions.hpp"
#include "document/owner_model.hpp"

namespace corv {

struct ActivationContext {
    std::string owner;
    std::vector<std::string> body_path;
    ProjectOrderTree order;  // the root node copied, children shared until written
    // The job's own copies (never shared with the session), except the document of a view
    // (capture_activation_view), which is the session's own value and only ever read.
    std::shared_ptr<nlohmann::json> document;
    std::shared_ptr<nlohmann::json> options;  // default options overlaid with the body's "options"
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
};

// The caller holds the sessions lock; nothing in the session changes. Failures, in check order:
// the session lookup's, "Native document path corrupted", "Invalid native activation defaults",
// "Missing native activation options".
std::expected<ActivationContext, std::string> capture_activation_context(DocumentSessions& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session_id,
                                                                         std::uint64_t revision);

// The same capture with the document not copied: `document` is the session's own value, which a
// commit copies before writing while anyone else holds it, so the job reads the document as it was
// at the capture without a lock. For a job that never writes it; it lets the context go before its
// own commit, which would otherwise make that copy.
std::expected<ActivationContext, std::string> capture_activation_view(DocumentSessions& sessions,
                                                                      std::string_view owner,
                                                                      std::uint64_t session_id,
                                                                      std::uint64_t revision);

// The owner model of a whole document a job made from its context: the context's owner, session,
// revision and options with the given stones, layers and mixed-size record (none for a uniform
// layout). Every value is borrowed: the caller keeps them, and the context, alive while the model
// is used.
// An independent copy of a captured context: the document and options are copied deeply, the key
// order's root is copied and its children stay shared until an edit writes them, so editing the copy
// never reaches the context it came from.
ActivationContext clone_owned_job_context(const ActivationContext& context);

DocumentOwnerModel borrowed_owner_model(const ActivationContext& context, const nlohmann::json& stones,
                                        const nlohmann::json& layers, const nlohmann::json* mixed);

}  // namespace corv
