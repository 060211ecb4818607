/*
 * Finds the document's release text, parses it and the running one, then compares them; an
 * unparsable side yields nothing.
 */
#include "document/saving_release.hpp"

#include "common/json.hpp"
#include "common/json_access.hpp"
#include "common/release_version.hpp"

namespace corv {

std::optional<std::string> newer_saving_release(const DocumentSession& session, std::string_view running) {
    if (!session.document) return std::nullopt;
    const nlohmann::json* named = member(*session.document, "appVersion");
    // A root value of another type, say a number, also falls back to the body.
    if (named == nullptr || !named->is_string()) named = member(session_body_value(session), "appVersion");
    if (named == nullptr || !named->is_string()) return std::nullopt;
    const std::string& text = named->get_ref<const std::string&>();
    const auto saved = parse_release_version(text);
    const auto own = parse_release_version(running);
    // Equal precedence compares as 0, so 2.1.0 opened under 2.1.0 gives nothing.
    if (!saved || !own || compare_release_precedence(*saved, *own) <= 0) return std::nullopt;
    return text;
}

}  // namespace corv
