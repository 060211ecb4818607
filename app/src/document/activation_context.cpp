/*
 * Snapshots a live document session for a job and hands the snapshot on. Both captures go through
 * capture_context, which finds the session, resolves the document body and merges the options, and
 * fills a context only once all three have succeeded. A context can then be cloned for separate
 * editing, or combined with stones and layers into an owner model that refers to the JSON values
 * instead of copying them.
 */
#include "document/activation_context.hpp"

#include <utility>

#include "common/json.hpp"

#include "document/default_project_options.hpp"
#include "document/editing_source.hpp"

namespace corv {

using nlohmann::json;

namespace {

std::expected<ActivationContext, std::string> capture_context(DocumentSessions& sessions, std::string_view owner,
                                                              std::uint64_t session_id, std::uint64_t revision,
                                                              bool copied) {
    // Each step passes its error on unchanged, so the order of the steps decides which message a
    // caller sees.
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    auto body = resolve_document_path(*session.document, session.body_path);
    if (!body) return std::unexpected(std::move(body.error()));

    auto options =
        effective_project_options(**body, "Invalid native activation defaults", "Missing native activation options");
    if (!options) return std::unexpected(std::move(options.error()));

    ActivationContext context;
    context.owner = std::string(owner);
    context.body_path = session.body_path;
    context.order = session.order;
    // The copy is a separate JSON tree, while the other arm only adds an owner to the session's
    // pointer. Writing through the context is therefore allowed only when `copied` is true.
    context.document = copied ? std::make_shared<json>(*session.document) : session.document;
    // A separate value in both modes, so even a view can change its options without reaching the
    // session.
    context.options = std::make_shared<json>(std::move(*options));
    context.session = session_id;
    context.revision = revision;
    return context;
}

}  // namespace

std::expected<ActivationContext, std::string> capture_activation_context(DocumentSessions& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session_id,
                                                                         std::uint64_t revision) {
    return capture_context(sessions, owner, session_id, revision, true);
}

std::expected<ActivationContext, std::string> capture_activation_view(DocumentSessions& sessions,
                                                                      std::string_view owner,
                                                                      std::uint64_t session_id,
                                                                      std::uint64_t revision) {
    return capture_context(sessions, owner, session_id, revision, false);
}

ActivationContext clone_owned_job_context(const ActivationContext& context) {
    ActivationContext copy;
    copy.owner = context.owner;
    copy.body_path = context.body_path;
    copy.order = context.order;
    // An unset document or options stays a null pointer in the copy, so the same pointer checks
    // work on both contexts.
    if (context.document) copy.document = std::make_shared<json>(*context.document);
    if (context.options) copy.options = std::make_shared<json>(*context.options);
    copy.session = context.session;
    copy.revision = context.revision;
    return copy;
}

DocumentOwnerModel borrowed_owner_model(const ActivationContext& context, const json& stones, const json& layers,
                                        const json* mixed) {
    DocumentOwnerModel model;
    model.owner = context.owner;
    model.session = context.session;
    model.revision = context.revision;
    model.stones = borrow_shared_json(stones);
    model.layers = borrow_shared_json(layers);
    // Options and the mixed record are left unset in the model when the context or the caller has
    // none.
    if (context.options) model.options = borrow_shared_json(*context.options);
    if (mixed != nullptr) model.mixed = borrow_shared_json(*mixed);
    return model;
}

}  // namespace corv
