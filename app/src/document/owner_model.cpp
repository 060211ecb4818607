/*
 * Reads a session's document into the condensed form that export and the read reply work from, and
 * refuses one whose per-stone sizes have no clear owner. The session readers share one checking
 * step: it finds the session, walks from the root to the body, looks for the size record, scans
 * the stones, merges the options and, for a mixed-size layout, checks the text objects. That step
 * holds only pointers into the live document. Callers that need just the layout's kind stop there;
 * the others copy what they return before the call ends, so the document must not change
 * meanwhile.
 */
#include "document/owner_model.hpp"

#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "document/default_project_options.hpp"
#include "common/json_equal.hpp"
#include "document/document_sessions.hpp"
#include "document/grid_certification.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Applies to each typography block by itself: blocks at two levels may hold 12 objects each.
constexpr std::size_t kMaxMixedTextObjects = 12;

// The root and every level on the body path, root first.
std::expected<std::vector<const json*>, std::string> body_levels(const json& root,
                                                                 const std::vector<std::string>& path) {
    // The root goes in first, so the list is never empty and its last entry can be taken as the
    // body. An empty path gives the root alone; the path {"base"} gives the root and its "base".
    std::vector<const json*> levels{&root};
    const json* level = &root;
    for (const std::string& name : path) {
        const json* next = member(*level, name);
        if (next == nullptr) return fail(kDocumentPathCorrupted);
        level = next;
        levels.push_back(level);
    }
    // The entries borrow from `root` and are good only while it lives unchanged.
    return levels;
}

// Several copies of the record are accepted as long as they agree; the outermost one found is
// returned, with "mixed" tried before "mixed70a" at each level. A successful nullptr means a
// uniform layout, which is different from a failure.
std::expected<const json*, std::string> find_mixed_record(const std::vector<const json*>& levels) {
    const json* record = nullptr;
    for (const json* level : levels) {
        for (const char* key : {"mixed", "mixed70a"}) {
            const json* v = member(*level, key);
            // An explicit null counts as absent, so {"mixed": null} leaves the layout uniform,
            // while a string or an array there is refused by the next check.
            if (v == nullptr || v->is_null()) continue;
            if (!v->is_object()) return fail("Ambiguous retained mixed export owner model");
            if (record == nullptr) {
                record = v;
            } else if (!json_equal_exact(*record, *v)) {
                // Each later copy is compared with the first one only; if all equal the first,
                // they equal one another.
                return fail("Ambiguous retained mixed export owner model");
            }
        }
    }
    return record;
}

// Checks the text objects of every level, then the stones' references to them.
std::expected<void, std::string> check_retained_texts(const std::vector<const json*>& levels, const json& stones) {
    std::unordered_set<std::string> ids;
    for (const json* level : levels) {
        const json* typography = member(*level, "typography");
        // A level without typography is fine, but once it is there both "excluded" and "objects"
        // must be arrays.
        if (typography == nullptr) continue;
        const json* excluded = member(*typography, "excluded");
        // Only a present, empty list passes; a missing "excluded" is refused just like one with
        // entries.
        if (excluded == nullptr || !excluded->is_array() || !excluded->empty())
            return fail("Mixed export exclusions remain guarded");
        const json* objects = member(*typography, "objects");
        if (objects == nullptr || !objects->is_array() || objects->size() > kMaxMixedTextObjects)
            return fail("Invalid mixed text objects");
        for (const json& entry : *objects) {
            const json* id = member(entry, "id");
            if (id == nullptr || !id->is_string()) return fail("Missing mixed text identity");
            // The set spans all levels, so the same identity in the root's block and in the body's
            // block is a duplicate.
            if (!ids.insert(id->get<std::string>()).second) return fail("Duplicate mixed text identity");
        }
    }
    // This has to wait for the end of the loop: a stone may name a text object listed at any
    // level, and a check made earlier would report it missing.
    if (any_point_missing_text65(stones, ids)) return fail("Mixed point refers to missing retained text object");
    return {};
}

// Whether a stone object carries a size of its own that no mixed-size record owns. One pass over
// its few member names, compared by length first: on a large layout this scan runs for every stone
// while the sessions lock is held, and three lookups by name cost several times more.
bool has_own_size(const json& stone, bool mixed) {
    // An entry that is not an object has no members to own a size and passes this scan.
    if (!stone.is_object()) return false;
    for (const auto& entry : stone.get_ref<const json::object_t&>()) {
        const std::string_view key = entry.first;
        // Presence alone decides, whatever the value: {"radius": null} counts too. A size record
        // makes "size70a" legitimate, but it does not excuse "radius" or "holeDiameter".
        if (key == "radius" || key == "holeDiameter" || (!mixed && key == "size70a")) return true;
    }
    return false;
}

// What reading the model decides, before anything is copied: the checks run in the model's order
// with its sentences, so a caller that needs only the layout's kind answers as a full read would.
struct CheckedOwnerModel {
    // The three pointers borrow from the session's document (`stones` may instead point at a
    // shared empty array); the options are the only part owned here.
    const json* body = nullptr;
    const json* stones = nullptr;
    const json* mixed = nullptr;  // the mixed-size record; nullptr for a uniform layout
    json options;                 // the defaults overlaid with the body's "options"
};

bool any_stone_has_own_size(const json& stones, bool mixed) {
    for (const json& stone : stones) {
        if (has_own_size(stone, mixed)) return true;
    }
    return false;
}

std::expected<CheckedOwnerModel, std::string> check_owner_model(const DocumentSession& session,
                                                                const OwnSizeScan& scan = any_stone_has_own_size) {
    // Static because the result may keep a pointer to it; a local array would leave that pointer
    // dangling after the return.
    static const json kNoStones = json::array();
    const json& root = *session.document;
    auto levels = body_levels(root, session.body_path);
    if (!levels) return std::unexpected(std::move(levels.error()));
    // This refers to the document's own node, not to the vector, so it stays valid when `levels`
    // goes away.
    const json& body = *levels->back();

    // The record is looked up before the stones are scanned because its presence decides whether
    // "size70a" is allowed on them.
    auto record = find_mixed_record(*levels);
    if (!record) return std::unexpected(std::move(record.error()));
    const bool mixed = *record != nullptr;

    const json* stones_member = member(body, "stones");
    // A missing or non-array "stones" is read as a layout with no stones, not as a failure.
    const json& stones = stones_member != nullptr && stones_member->is_array() ? *stones_member : kNoStones;
    if (scan(stones, mixed)) return fail("Unowned per-stone radii remain guarded");

    auto options = effective_project_options(body, "Invalid native export defaults", "Missing native export settings");
    if (!options) return std::unexpected(std::move(options.error()));

    if (mixed) {
        // A uniform layout skips this, so its typography is not looked at.
        if (auto texts = check_retained_texts(*levels, stones); !texts) return std::unexpected(std::move(texts.error()));
    }
    return CheckedOwnerModel{&body, &stones, *record, std::move(*options)};
}

// The session a caller names, found by owner, id and revision, with its owner model checked.
struct FoundOwnerModel {
    DocumentSession* session = nullptr;
    CheckedOwnerModel checked;
};

std::expected<FoundOwnerModel, std::string> find_checked_owner_model(DocumentSessions& sessions,
                                                                     std::string_view owner,
                                                                     std::uint64_t session_id,
                                                                     std::uint64_t revision,
                                                                     const OwnSizeScan& scan = any_stone_has_own_size) {
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    auto checked = check_owner_model(**found, scan);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return FoundOwnerModel{*found, std::move(*checked)};
}

// What `read` makes of the checked model, or the lookup's refusal.
template <class Read>
auto read_checked_owner_model(DocumentSessions& sessions, std::string_view owner, std::uint64_t session_id,
                              std::uint64_t revision, Read read)
    -> std::expected<std::invoke_result_t<Read&, FoundOwnerModel&>, std::string> {
    // `read` runs only on a model that passed, and gets the local result by reference so that it
    // may move parts out. What it returns must not point into that result, which ends with this
    // call.
    auto found = find_checked_owner_model(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    return read(*found);
}

}  // namespace

bool owner_models_equal(const DocumentOwnerModel& a, const DocumentOwnerModel& b) {
    // The cheap fields come first and && stops at the first difference, so the stones are compared
    // only when owner, session, revision and legacy mark agree.
    return a.owner == b.owner && a.session == b.session && a.revision == b.revision && a.legacy == b.legacy &&
           shared_json_equal(a.stones, b.stones) && shared_json_equal(a.layers, b.layers) &&
           shared_json_equal(a.options, b.options) && shared_json_equal(a.mixed, b.mixed);
}

std::expected<const json*, std::string> find_document_mixed_record(const json& root,
                                                                   const std::vector<std::string>& body_path) {
    // No session lookup, stone scan or options merge happens here, and the returned record points
    // into `root`.
    auto levels = body_levels(root, body_path);
    if (!levels) return std::unexpected(std::move(levels.error()));
    return find_mixed_record(*levels);
}

json reduced_uniform_stones(const json& stones) {
    json reduced = json::array();
    // The reserve goes through the underlying array type because the json class offers none
    // itself.
    reduced.get_ref<json::array_t&>().reserve(stones.size());
    for (const json& stone : stones) {
        json r = json::object();
        // Only these three members survive: {"x": 1, "y": 2, "id": "a"} becomes {"x": 1, "y": 2,
        // "color": null}.
        r["x"] = member_or_null(stone, "x");
        r["y"] = member_or_null(stone, "y");
        r["color"] = member_or_null(stone, "color");
        reduced.push_back(std::move(r));
    }
    return reduced;
}

bool any_point_missing_text65(const json& stones, const std::unordered_set<std::string>& text_ids) {
    if (!stones.is_array()) return false;
    for (const json& stone : stones) {
        const json* text = member(stone, "text65");
        if (text == nullptr || !text->is_string()) continue;
        const auto& id = text->get_ref<const std::string&>();
        // An empty string means the stone belongs to no text, so it is not looked up.
        if (!id.empty() && !text_ids.contains(id)) return true;
    }
    return false;
}

std::expected<bool, std::string> check_document_owner_model(DocumentSessions& sessions, std::string_view owner,
                                                            std::uint64_t session_id, std::uint64_t revision) {
    return read_checked_owner_model(sessions, owner, session_id, revision,
                                    [](const FoundOwnerModel& found) { return found.checked.mixed != nullptr; });
}

std::expected<bool, std::string> check_document_owner_model(DocumentSessions& sessions, std::string_view owner,
                                                            std::uint64_t session_id, std::uint64_t revision,
                                                            const OwnSizeScan& stones_have_own_size) {
    // The caller's scan runs only after the session, the path and the size record have passed, so
    // it may not be called at all; results gathered in it count only when this call succeeds.
    auto found = find_checked_owner_model(sessions, owner, session_id, revision, stones_have_own_size);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->checked.mixed != nullptr;
}

std::expected<DocumentOwnerSettings, std::string> read_document_owner_settings(DocumentSessions& sessions,
                                                                               std::string_view owner,
                                                                               std::uint64_t session_id,
                                                                               std::uint64_t revision) {
    return read_checked_owner_model(sessions, owner, session_id, revision, [](FoundOwnerModel& found) {
        CheckedOwnerModel& checked = found.checked;
        // The options are moved out because the checked model is about to end; the mixed record
        // still belongs to the document and has to be copied.
        return DocumentOwnerSettings{
            .options = std::make_shared<const json>(std::move(checked.options)),
            .mixed = checked.mixed != nullptr ? std::make_shared<const json>(*checked.mixed) : SharedJson{},
            .legacy = is_legacy_studio_document(*found.session->document)};
    });
}

std::expected<DocumentOwnerModel, std::string> read_document_owner_model(DocumentSessions& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session_id,
                                                                         std::uint64_t revision) {
    auto found = find_checked_owner_model(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    auto* checked = &found->checked;
    const json& body = *checked->body;
    const json& stones = *checked->stones;

    DocumentOwnerModel model;
    if (checked->mixed != nullptr) {
        // Mixed-size stones are copied whole since later steps read further members, such as
        // "id70a", "size70a" and "text65".
        model.stones = std::make_shared<const json>(stones);
        model.mixed = std::make_shared<const json>(*checked->mixed);
    } else {
        model.stones = std::make_shared<const json>(reduced_uniform_stones(stones));
    }

    // Rows are kept one for one and in order, as a stone's "color" is an index into them; dropping
    // a row would shift the colour of every later one. Without a layers array the list is empty.
    json layers = json::array();
    if (const json* body_layers = member(body, "layers"); body_layers != nullptr && body_layers->is_array()) {
        for (const json& layer : *body_layers) {
            json r = json::object();
            r["color"] = member_or_null(layer, "color");
            r["hidden"] = member_or_null(layer, "hidden");
            layers.push_back(std::move(r));
        }
    }
    model.layers = std::make_shared<const json>(std::move(layers));
    model.options = std::make_shared<const json>(std::move(checked->options));
    model.owner = std::string(owner);
    model.session = session_id;
    model.revision = revision;
    // The legacy mark is judged on the whole document, not on its body.
    model.legacy = is_legacy_studio_document(*found->session->document);
    return model;
}

}  // namespace corv
