#pragma once
// A reply already written as JSON text: what a step answers when its text must exist before a
// change it makes counts (a commit's snapshot), and what the command boundary sends unchanged.

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace corv {

struct JsonText {
    std::string text;
};

// A reply text the work wrote, or the failure sentence it met instead.
inline std::expected<JsonText, std::string> json_text_reply(std::expected<std::string, std::string> text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return JsonText{std::move(*text)};
}

// The text a command answers a reply value with (reply_json_text's), or the failure sentence the
// step met instead: for a step that answers either a value or, on another road, a written text.
std::expected<JsonText, std::string> json_value_reply(std::expected<nlohmann::json, std::string> value);

}  // namespace corv
