/*
 * Reads a colour selection request from JSON through one static table, which ties each key to a
 * struct member and the reader for its type; the public function only hands the value and the
 * cursor on to that table.
 */
#include "project/layout_requests.hpp"

#include "common/json.hpp"

namespace corv {

using json = nlohmann::json;

namespace {

const RecordDecl<ColorSelectionRequest, 6> kSelection{
    "Request",
    {field<&ColorSelectionRequest::schema, read_u32>("schema"),
     field<&ColorSelectionRequest::algorithm, read_string>("algorithm"),
     field<&ColorSelectionRequest::colors, read_u64_sequence>("colors"),
     field<&ColorSelectionRequest::layers, read_any_sequence>("layers"),
     field<&ColorSelectionRequest::selected, read_u64_sequence>("selected"),
     field<&ColorSelectionRequest::hex, read_string>("hex")}};

}  // namespace

std::expected<ColorSelectionRequest, std::string> read_color_selection_request(const json& v, RepeatCursor at) {
    return kSelection.read(v, at);
}

}  // namespace corv
