#pragma once
// The text intent of the project edit action "text": recolour or remove one retained text object,
// tagged by "operation". The tag takes its name or its zero-based position; the array form lists
// the tag first and then the members in order.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

namespace text_intent {
struct Recolor {
    std::string id;   // the text object's id
    std::string hex;  // the new colour, checked by the edit
};
struct Remove {
    std::string id;
};
}  // namespace text_intent
using TextEditIntent = std::variant<text_intent::Recolor, text_intent::Remove>;

inline constexpr std::array<std::string_view, 2> kTextIntentOperations = {"recolor", "remove"};

std::expected<TextEditIntent, std::string> read_text_edit_intent(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
