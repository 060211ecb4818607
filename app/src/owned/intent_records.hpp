#pragma once
// Records other commands read from the page and whose members are fixed with the owned editing:
// the text intent of the project edit action "text" and the members of the edit action "align".
// (The artwork-setting intent and the layer visibility stand with the artwork settings and the
// project edit, where they are applied; the studio's intent stands with the studio's records.) The
// tags take their names or their zero-based positions; the array form lists the tag first and then
// the members in order.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// ---- the project edit action "text": its `intent` (tag "operation") ----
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

// ---- the project edit action "align" (tag "action", read by the edit's own reader) ----
struct AlignEdit {
    std::vector<std::uint64_t> selected;  // stone indices in the page's order
    std::string mode;
};

// The members of an "align" edit: the tag member (or first element) is skipped.
std::expected<AlignEdit, std::string> read_align_edit(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
