/*
 * Turns a reply value into its JSON text; a failure sentence is moved through and nothing is
 * written.
 */
#include "common/json_reply_text.hpp"

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"

namespace corv {

std::expected<JsonText, std::string> json_value_reply(std::expected<nlohmann::json, std::string> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return JsonText{reply_json_text(*value)};
}

}  // namespace corv
