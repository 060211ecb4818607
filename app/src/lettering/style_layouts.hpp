#pragma once
// The two layout builders of the style plan. Both work on copies of the requested text objects
// (generic JSON objects: every key they do not set stays as requested), size them from the page's
// measurements and answer none when a measurement is missing, after recording every key they
// lacked, so one needs reply lists them all.
//
// Stacked: the title above the optional subtitle, each centred in its own band, sized down from
// 60 mm until its measured block fits the band with one stone pitch to spare.
// Condensed: both objects in the condensed face, the title sized from its band's height, the
// subtitle in a fixed band at the bottom, either shrunk once when its widest line is too wide.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lettering/font_metrics.hpp"
#include "lettering/lettering_records.hpp"

namespace corv {

inline constexpr std::string_view kCondensedFont = "barlowcondensed";

enum class WrapMode : unsigned char { none, all, title };

// The request's objects and the rectangle the builders fill.
struct LayoutInput {
    const std::vector<nlohmann::json>& specs;  // title, then optionally the subtitle
    Region region;
    double pitch = 0;  // mm left between the lettering and the region's edges
};

// A measured line of a planned object, mm from its anchor, y downward.
struct PlannedLineBox {
    double left = 0;
    double right = 0;
    double top = 0;
    double bottom = 0;
    double width = 0;
};

// The lines of a text split at every line feed; a trailing line feed gives a last, empty line.
std::vector<std::string> split_text_lines(std::string_view text);

// The words balanced over two lines by UTF-16 length (the earliest break on a tie); a text that
// already holds a line feed, or has fewer than two words, comes back unchanged.
std::string wrap_title_two_lines(std::string_view text);

// Lines at a pitch of 1.3 em, the block centred on the anchor, measured on the middle baseline
// with centred alignment. Every line is looked up even after a miss.
std::optional<std::vector<PlannedLineBox>> measure_line_boxes(PlanContext& context, const nlohmann::json& object);

std::optional<std::vector<nlohmann::json>> plan_stacked_layout(PlanContext& context, const LayoutInput& input,
                                                               WrapMode wrap, double tracking_increase,
                                                               const std::optional<std::string>& title_font);

std::optional<std::vector<nlohmann::json>> plan_condensed_layout(PlanContext& context, const LayoutInput& input,
                                                                 bool title_two_lines);

}  // namespace corv
