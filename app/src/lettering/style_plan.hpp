#pragma once
// The style plan: up to eight arrangements of a title and an optional subtitle that fit a chosen
// rectangle without losing wording. The request itself, four that keep the fonts exactly, one
// with a related title font and two condensed ones, each with the properties it changed and how
// far it departs from the requested style. While the page's measurements are incomplete the
// result lists the keys still to measure instead of plans.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "lettering/font_metrics.hpp"
#include "lettering/lettering_records.hpp"

namespace corv {

inline constexpr std::string_view kStylePlanAlgorithm = "style69-plans-v1";
inline constexpr std::string_view kStylePlanCancelled = "Native style plan cancelled";
inline constexpr std::string_view kStylePlanContract = "Unsupported native style plan contract";
inline constexpr std::string_view kStylePlanText = "Invalid style plan text";
inline constexpr std::string_view kMissingRelatedLabel = "Missing related font label";

struct StylePlanRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    SharedJson specs;  // a JSON array: the title, then optionally the subtitle
    PhysicalSettings physical;
    Region region;
    FontLabels labels;
    std::vector<std::string> supported_fonts;  // fonts that can render every character of the title
    std::string breadth = "compact";           // "compact" or "full"
    std::vector<Metric> metrics;
};

std::expected<StylePlanRequest, std::string> read_style_plan_request(const nlohmann::json& v, RepeatCursor at = {});

// {"needs", "ready": false} or {"plans", "ready": true}, or a failure sentence.
std::expected<nlohmann::json, std::string> run_style_plan(const StylePlanRequest& request, const CancelFlag& cancel);

std::optional<std::string_view> related_plan_font(std::string_view font) noexcept;

// Per object and property ("font", "text", "size", "x", "y", "spacing", "align", "rotation"),
// {object, property, before, after} where the planned value differs; numbers compare as doubles.
nlohmann::json list_style_changes(const std::vector<nlohmann::json>& requested, const std::vector<nlohmann::json>& planned);
bool any_font_changed(const std::vector<nlohmann::json>& planned, const std::vector<nlohmann::json>& requested);
bool is_compact_plan(const nlohmann::json& plan);

}  // namespace corv
