#pragma once
// The value of a reply a step answered as written text (a commit's snapshot), read back with the
// program's own reader for checks on its members; the step's failure sentence passes on. A text that
// does not read is answered as a failure naming the reader's error, so that a check on the value
// fails.

#include <expected>
#include <string>
#include <utility>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/json_reply_text.hpp"

namespace corv::test {

inline std::expected<nlohmann::json, std::string> reply_value(std::expected<JsonText, std::string> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto value = read_json(reply->text);
    if (!value) return std::unexpected("the reply text does not read: " + value.error().text());
    return std::move(*value);
}

}  // namespace corv::test
