/*
 * Builds the text of an empty project from a request, parses it into a session and registers that
 * session. A request is first read for its shape, then its name and sides are checked while the
 * text is made, so a bad value ends the work before anything is inserted. Creation and the
 * registration of documents parsed elsewhere meet in one helper, which inserts under one holding
 * of the sessions lock and takes the snapshot under the next. Adoption stops after the insert and
 * hands back the id. Failures travel as sentences in the returned value.
 */
#include "project/project_create.hpp"

#include <cmath>
#include <utility>

#include "common/json.hpp"

#include "common/failure.hpp"
#include "common/project_formats.hpp"
#include "document/default_project_options.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/utf8_text.hpp"
#include "project/cutting_machine.hpp"

namespace corv {
namespace {

using nlohmann::json;

// Refusals name the record "Request", the name the page reads in them.
const RecordDecl<NewProjectRequest, 3> kNewProjectRequest{
    "Request",
    {field<&NewProjectRequest::name, read_optional_string>("name", false),
     field<&NewProjectRequest::width, read_optional_f64>("width", false),
     field<&NewProjectRequest::height, read_optional_f64>("height", false)},
    3};

// An empty name and one of white space alone both fail, because neither ever sets `visible`.
bool acceptable_name(std::string_view name) {
    std::size_t units = 0;
    bool control = false;
    bool visible = false;
    for_each_code_point(name, [&](std::uint32_t c) {
        // A code point above 0xFFFF takes a surrogate pair in UTF-16, so it counts twice: 40 such
        // characters make 80 units and pass, 41 make 82 and fail.
        units += c > 0xFFFF ? 2 : 1;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
        if (!is_unicode_white_space(c)) visible = true;
    });
    return visible && !control && units <= kMaxNewProjectNameUnits;
}

// Both bounds are included: 10.0 and 600.0 pass, 9.99 and 600.01 do not. NaN and the infinities
// fail too.
bool acceptable_side(double millimetres) {
    return std::isfinite(millimetres) && millimetres >= kMinNewProjectSide && millimetres <= kMaxNewProjectSide;
}

// The id is all that links the two holdings. Other work may take the lock between them, so the
// snapshot finds the session again by owner and id instead of through a reference kept from the
// insert.
std::expected<JsonText, std::string> insert_and_snapshot(DocumentSessionsState& sessions, std::string_view owner,
                                                         DocumentSession parsed,
                                                         std::optional<ReplacedSession> replaced = std::nullopt,
                                                         std::span<const SnapshotMember> members = {}) {
    std::uint64_t id = 0;
    {
        auto guard = lock_document_sessions(sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // The insert and the new session's snapshot change nothing when they fail by an exception
        // (no memory): the lock is given back by hand instead of being poisoned.
        auto inserted = release_on_throw(
            *guard, [&] { return insert_document_session(sessions.data, std::move(parsed), replaced); });
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        id = *inserted;
    }
    auto guard = lock_document_sessions(sessions);
    if (!guard) return std::unexpected(std::move(guard.error()));
    return release_on_throw(*guard, [&] { return snapshot_new_session(sessions.data, owner, id, members); });
}

}  // namespace

// Ranges are not applied here: name length and side limits wait for new_project_document_text.
std::expected<NewProjectRequest, std::string> read_new_project_request(const json& v, RepeatCursor at) {
    return kNewProjectRequest.read(v, at);
}

std::expected<std::string, std::string> new_project_document_text(const NewProjectRequest& request,
                                                                  const json* machine) {
    // The default stands in only for an absent name. A name given as empty stays empty and is
    // refused below.
    const std::string name = request.name ? *request.name : std::string(kNewProjectDefaultName);
    if (!acceptable_name(name)) return fail("Unsupported new native project name");

    auto options = parse_default_project_options();
    if (!options) return fail("Invalid compiled native defaults");
    // Each key is paired with a pointer to its optional, so `*side` asks whether a value was given
    // and `**side` is the number.
    const std::pair<const char*, const std::optional<double>*> sides[] = {{"width", &request.width},
                                                                          {"height", &request.height}};
    for (const auto& [key, side] : sides) {
        // A side left out keeps the template's value: with width 100 and no height, only "width"
        // is overwritten.
        if (!*side) continue;
        if (!acceptable_side(**side)) return fail("Native new-project dimensions must be10–600mm");
        // Always a float, so the text shows a fraction (100.0) where the template shows 254.
        (*options)[key] = static_cast<double>(**side);
    }

    json layer = json::object();
    layer["color"] = kNewProjectLayerColor;
    layer["hidden"] = false;
    json document = json::object();
    document["format"] = kPlainProjectFormat;
    document["version"] = 1;
    document["appVersion"] = kNewProjectAppVersion;
    document["name"] = name;
    document["options"] = std::move(*options);
    document["palette"] = json::array();
    document["source"] = nullptr;
    document["layers"] = json::array({std::move(layer)});
    document["stones"] = json::array();
    // The machine goes in before the encoding, since the text is made from `document` as it stands
    // then.
    if (auto held = hold_page_machine(document, machine); !held) return std::unexpected(std::move(held.error()));

    // Without an order template every object is written in ascending byte order of its keys.
    auto text = encode_ordered_project_json(document, nullptr);
    if (!text) return fail("Native new-project serialization failed");
    return std::move(*text);
}

std::expected<JsonText, std::string> create_native_project(DocumentSessionsState& sessions, std::string_view owner,
                                                           const NewProjectRequest& request, const json* machine,
                                                           std::optional<ReplacedSession> replaced) {
    // Declared outside the block so that it outlives the guard. The block must end before
    // insert_and_snapshot, which takes the same lock itself.
    DocumentSession parsed;
    {
        // Building the document is serialised with every other session operation.
        auto guard = lock_document_sessions(sessions);
        if (!guard) return std::unexpected(std::move(guard.error()));
        // It writes only values of its own: one that fails by an exception (no memory for the text)
        // gives the lock back by hand.
        auto made = release_on_throw(*guard, [&]() -> std::expected<void, std::string> {
            auto text = new_project_document_text(request, machine);
            if (!text) return std::unexpected(std::move(text.error()));
            // The session is made by parsing the text just written, so its content comes from that
            // text and not from the JSON values above.
            auto session = parse_native_document(owner, std::move(*text));
            if (!session) return std::unexpected(std::move(session.error()));
            parsed = std::move(*session);
            return {};
        });
        if (!made) return std::unexpected(std::move(made.error()));
    }
    return insert_and_snapshot(sessions, owner, std::move(parsed), replaced);
}

std::expected<JsonText, std::string> register_parsed_session(DocumentSessionsState& sessions, std::string_view owner,
                                                             DocumentSession parsed,
                                                             std::optional<ReplacedSession> replaced,
                                                             std::span<const SnapshotMember> members) {
    return insert_and_snapshot(sessions, owner, std::move(parsed), replaced, members);
}

// Locks the mutex directly so that a broken lock answers with this function's own sentence, while
// a refused insert keeps the sentence it came with. No replaced session is passed, so none is
// counted as free.
std::expected<std::uint64_t, std::string> register_adopted_session(DocumentSessionsState& sessions,
                                                                   DocumentSession parsed) {
    auto guard = sessions.mutex.lock();
    if (!guard) return fail(kStudioProjectUnavailable);
    return release_on_throw(*guard, [&] { return insert_document_session(sessions.data, std::move(parsed)); });
}

}  // namespace corv
