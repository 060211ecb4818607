// Project documents from files: an opened document saves as the text it was opened from; and the
// document as an edited session writes it (the ordered writer with its order tree) passes the save
// check exactly when the opened text does, and then reopens to the same value, order tree and
// text. (The save check alone does not imply that a text opens: it checks less of the layers, and
// saving only ever sees documents that were opened.)

#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/json_equal.hpp"
#include "common/order_tree.hpp"
#include "common/ordered_json_writer.hpp"
#include "document/document_sessions.hpp"
#include "document/save_validation.hpp"
#include "fuzz_targets.hpp"

namespace corv::fuzz {

namespace {
constexpr std::string_view kName = "project_document";
constexpr std::string_view kOwner = "fuzz-owner";

void check(bool holds, std::string_view property) { fuzz_check(holds, kName, property); }
}  // namespace

void project_document_target(Input input) {
    const std::string text(reinterpret_cast<const char*>(input.data()), input.size());

    auto valid = validate_project_save_g139(text);
    auto parsed = parse_native_document(kOwner, text);
    if (!parsed) return;

    const nlohmann::json value = *parsed->document;
    const ProjectOrderTree order = parsed->order;
    DocumentSessions sessions;
    auto id = insert_document_session(sessions, std::move(*parsed));
    check(id.has_value(), "an opened document gets a session");

    auto ticket = session_save_text_g139(sessions, kOwner, *id, 0);
    check(ticket.has_value() == valid.has_value(), "the session saves exactly when its text passes the save check");
    if (ticket) check(ticket->text == text && ticket->format == *valid, "an unedited session saves its opened text");
    if (auto snapshot = project_session_snapshot(sessions, kOwner, *id, 0)) {
        check(snapshot->at("documentText").get<std::string>() == text, "the snapshot holds the opened text");
    }

    // The document as an edited session writes it.
    auto written = encode_ordered_project_json(value, &order);
    check(written.has_value(), "an opened document can be written");
    auto written_valid = validate_project_save_g139(*written);
    check(written_valid.has_value() == valid.has_value(), "writing the document changes nothing the save check sees");
    if (valid) check(*written_valid == *valid, "the written document keeps its save format");
    else check(written_valid.error() == valid.error(), "the written document fails the save check alike");
    if (!written_valid) return;

    auto reopened = parse_native_document(kOwner, *written);
    check(reopened.has_value(), "the saved text reopens");
    check(json_equal_exact(value, *reopened->document), "the saved text reopens to the same value");
    check(same_order_tree(order, reopened->order), "the saved text reopens to the same order tree");
    auto rewritten = encode_ordered_project_json(*reopened->document, &reopened->order);
    check(rewritten.has_value() && *rewritten == *written, "the reopened document writes the same text");
    auto second = insert_document_session(sessions, std::move(*reopened));
    check(second.has_value(), "the reopened document gets a session");
    auto second_ticket = session_save_text_g139(sessions, kOwner, *second, 0);
    check(second_ticket && second_ticket->text == *written && second_ticket->format == *valid,
          "the reopened document saves the same text in the same format");
}

}  // namespace corv::fuzz
