#pragma once
// Records other commands read from the page and whose members are fixed with the owned editing:
// the members of the edit action "align". (The text intent of the action "text" stands with the
// lettering, the artwork-setting intent and the layer visibility with the artwork settings and the
// project edit, where they are applied; the studio's intent stands with the studio's records.) The
// array form lists the tag first and then the members in order.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

// ---- the project edit action "align" (tag "action", read by the edit's own reader) ----
struct AlignEdit {
    std::vector<std::uint64_t> selected;  // stone indices in the page's order
    std::string mode;
};

// The members of an "align" edit: the tag member (or first element) is skipped.
std::expected<AlignEdit, std::string> read_align_edit(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
