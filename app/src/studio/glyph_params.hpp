#pragma once
// The parameters of one piece of lettering placed into a project by the glyph jobs: the `params`
// member of their requests. A closed record read as strictly as the studio's records; the four
// trailing members take their values when absent (null is refused for them), and the dialog's
// bounds are the glyph job's to check.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/stone_sizes.hpp"
#include "common/typed_reader.hpp"

namespace corv {

// Member names in table order (also the order of the array form).
inline constexpr std::array<std::string_view, 11> kLetteringParamsKeys = {
    "text", "size", "extra", "em", "x", "y", "color", "font", "align", "spacing", "rotation"};

struct Params {
    std::string text;
    StoneSizeName size = StoneSizeName::SS6;
    double extra = 0;  // added to the stone's hole allowance, mm
    double em = 0;     // letter size, mm
    double x = 0;
    double y = 0;
    std::string color;
    std::string font = "sansbold";
    std::string align = "center";
    double spacing = 0;
    double rotation = 0;  // degrees

    bool operator==(const Params&) const = default;
};

std::expected<Params, std::string> read_glyph_params(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
