#pragma once
// The document a project becomes when it switches to owned (mixed) editing: the mixed envelope
// that carries the body with its prepared stones, the retained typography, the colour integration
// with a backup of the document as it was, and the mixed model; its colour budget; and the key
// order it is written with, so that every member keeps its place and new members land in fixed
// places.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/order_tree.hpp"
#include "common/typed_reader.hpp"

namespace corv {

struct ActivatedDocumentInput {
    const nlohmann::json& root;                   // the document as captured
    const std::vector<std::string>& body_path;    // [] for a plain project, ["base"] for an envelope
    const ProjectOrderTree& order;                // the captured key order of the root
    const nlohmann::json& typography;             // the retained typography (new for a plain project)
    const nlohmann::json& stones;                 // the prepared stones
    const nlohmann::json& model;                  // the mixed model
};

struct ActivatedDocument {
    SharedJson document;
    ProjectOrderTree order;
};

// The value at an object path of a document, reached member by member; null where a member is
// missing.
const nlohmann::json& value_at_path(const nlohmann::json& root, std::span<const std::string> path);

// The project body of a captured root: the value at `body_path`.
const nlohmann::json& activation_body(const nlohmann::json& root, const std::vector<std::string>& body_path);

// Failures: "Invalid retained combined color budget", "Missing retained body order", "Missing
// retained stone order", "Native owner order encoding", and the order tree's own sentences.
std::expected<ActivatedDocument, std::string> build_activated_document(const ActivatedDocumentInput& input);

}  // namespace corv
