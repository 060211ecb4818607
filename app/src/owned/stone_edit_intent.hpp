#pragma once
// The one stone edit a Repair Stones job performs, as the page names it in the begin request's
// `intent` (tag "kind"). The reader checks keys and types only: the edit itself bounds the
// selection, the coordinates, the colour and the capacity.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

namespace stone_intent {
struct Move {
    std::vector<std::uint64_t> selected;  // stone indices in the page's order
    double dx = 0;                        // mm
    double dy = 0;
};
struct Position {
    std::vector<std::uint64_t> selected;  // the first one lands on (x, y)
    double x = 0;
    double y = 0;
};
struct Add {
    double x = 0;
    double y = 0;
    std::uint64_t color = 0;  // palette index
};
struct Delete {
    std::vector<std::uint64_t> selected;
};
struct Even {
    std::vector<std::uint64_t> selected;
};
struct Reset {
    std::vector<std::uint64_t> selected;
};
struct Original {};
}  // namespace stone_intent

using Intent = std::variant<stone_intent::Move, stone_intent::Position, stone_intent::Add, stone_intent::Delete,
                            stone_intent::Even, stone_intent::Reset, stone_intent::Original>;

inline constexpr std::array<std::string_view, 7> kIntentKinds = {"move", "position", "add",     "delete",
                                                                 "even", "reset",    "original"};
static_assert(kIntentKinds.size() == std::variant_size_v<Intent>);

// "internally tagged enum Intent": "kind" anywhere in the object; every field required, no other
// member (only "original" ignores what else it carries).
std::expected<Intent, std::string> read_stone_intent(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
