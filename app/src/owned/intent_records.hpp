#pragma once
// Records other commands read from the page and whose members are fixed with the owned editing:
// the text intent of the project edit action "text", the members of the edit action "align", and
// the studio's "visibility" action with the member order of its "text" and "scatter" actions. (The
// artwork-setting intent and the layer visibility stand with the artwork settings and the project
// edit, where they are applied.) The tags and every enumerated member take their names or their
// zero-based positions; the array form lists the tag first and then the members in order.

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
#include "lettering/lettering_vocabularies.hpp"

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

// ---- the studio's intent (tag "action") ----
inline constexpr std::array<std::string_view, 6> kStudioActions = {"text",       "studio_text", "scatter",
                                                                   "visibility", "recolor",     "remove"};
// Member order of the studio's "text" and "scatter" actions, whose `settings` records belong to the
// studio.
inline constexpr std::array<std::string_view, 3> kStudioTextMembers = {"layer", "settings", "position"};
inline constexpr std::array<std::string_view, 2> kStudioScatterMembers = {"layer", "settings"};

// Null (no named position) or one of the five, by name or position.
std::expected<std::optional<StudioTextPosition>, std::string> read_studio_text_position(const nlohmann::json& v,
                                                                                       RepeatCursor at = {});

struct StudioVisibility {
    std::string layer;  // the layer id
    bool visible = false;
};

// The members of a studio "visibility" action: the tag member (or first element) is skipped.
std::expected<StudioVisibility, std::string> read_studio_visibility(const nlohmann::json& v, RepeatCursor at = {});

// The studio action's tag, by name or position ("internally tagged enum Intent").
std::expected<std::size_t, std::string> read_studio_action(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
