#pragma once
// Whether a portrait's stones come closer to the retained lettering they are merged with than the
// holes and the gap allow. The rule is the save check's own, hole against hole, asked only of the
// lettering and the portrait stones within reach of it, so the refusal can say which lettering is in
// the way, and say it before the whole new design is encoded, checked and exported.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/job_registry.hpp"

namespace corv {

// The texts of the lettering a portrait stone would crowd. `stones` is the merged design: its first
// `portrait_count` stones are the portrait's, the rest the retained lettering, each naming its text
// object in "text65"; `objects` is the project's list of text objects ("typography.objects"), whose
// order the answer keeps (an object without a text answers ""). `options` give the frame and the gap,
// `model` the mixed sizes. None when no portrait stone is too close, and also when the layout cannot
// be read: the save check then gives its own sentence.
std::optional<std::vector<std::string>> lettering_under_portrait(const nlohmann::json& stones,
                                                                 std::size_t portrait_count,
                                                                 const nlohmann::json& options,
                                                                 const nlohmann::json& model,
                                                                 const nlohmann::json& objects,
                                                                 const CancelFlag& cancel);

// The refusal for lettering in the portrait's way, naming it (quoted, in order; unnamed when every
// text is empty), with what the user can do about it in the portrait dialog or the editor.
std::string portrait_over_lettering_text(std::span<const std::string> names);

}  // namespace corv
